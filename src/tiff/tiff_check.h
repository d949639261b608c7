// What a file standing under an output name holds, judged from its structure alone: a whole
// 16-bit grayscale little-endian TIFF file of the frame (complete), what an interrupted write or a
// power cut leaves (cut), or anything else (foreign). Only the header, the first directory, the
// strip tables and where the strips lie are looked at, never the pixels; the file is read through
// the caller's function in a handful of reads, and memory stays bounded whatever the file claims.
#pragma once

#include <cstdint>
#include <functional>

namespace frameburst {

enum class TiffStanding {
    // A whole TIFF file of this frame's geometry: keep it.
    complete,
    // What an interrupted write or a power cut leaves: empty, zero-filled at its start, or a TIFF
    // file cut short: replace it.
    cut,
    // Anything else: leave it alone and report it.
    foreign,
};

// Reads `bytes` bytes at `offset` of the file into `dest`; returns how many arrived (fewer only at
// the end of the file or on an error).
using TiffReadAt =
    std::function<std::uint64_t(std::uint64_t offset, void* dest, std::uint64_t bytes)>;

// Classifies the regular file of `file_size` bytes that `read` reads, for a frame of `width` x
// `height` 16-bit samples.
//
// Little-endian TIFF files of either form are judged alike: classic TIFF ("II", 42, offsets of 32
// bits) and BigTIFF ("II", 43, offsets of 64 bits).
//
// cut: an empty file; one whose first 8 bytes (all of it when shorter) are zero; one shorter than
// 8 bytes that is the start of a little-endian TIFF header (or a BigTIFF header shorter than its
// 16 bytes); a little-endian TIFF file whose first directory, a value array the directory points
// to, or a strip lies wholly or partly past its end, or whose first directory holds no entry
// (zeros where it was never written); or a file that `read` finds shorter than `file_size` (it
// shrank, or could not be read).
// complete: a little-endian TIFF file whose first directory describes `width` x `height` samples
// of 16 bits, one sample per pixel, compression 1 (none) or 8 (Deflate), photometric 0 or 1, with
// as many strips as RowsPerStrip makes, all within the file, and for compression 1 each strip
// exactly as large as its rows. Other tags are not looked at, beyond where their values lie.
// foreign: everything else, including values no TIFF file of the form's offsets can hold; a width
// or height below 1 makes every TIFF file foreign.
TiffStanding tiff_check_structure(const TiffReadAt& read, std::uint64_t file_size,
                                  std::int32_t width, std::int32_t height);

// What a file of pages holds, for pages of `width` x `height` 16-bit samples: complete (every
// directory of the chain is a whole page of that geometry, as tiff_check_structure judges the
// first, and `pages` is their number), cut (what an interrupted write or a power cut leaves: the
// first page cut as tiff_check_structure says, or a later directory, its value arrays or its
// strips past the end of the file, or a later directory of zeros, which holds no entry) or foreign
// (anything else, a later page of another geometry included, and a chain that does not go
// forward: this program writes every page's directory after the one before, so a directory offset
// not greater than the one before, which is how a loop shows, is another writer's file; more than
// `most_pages` directories are foreign too).
//
// The chain is walked once, in a handful of reads per page (its directory and its strip tables,
// never its pixels), and memory stays bounded whatever the file claims.
struct TiffPages {
    TiffStanding standing = TiffStanding::foreign;
    std::uint64_t pages = 0;  // for complete
};
TiffPages tiff_check_pages(const TiffReadAt& read, std::uint64_t file_size, std::int32_t width,
                           std::int32_t height, std::uint64_t most_pages);

}  // namespace frameburst
