// TIFF's structure, byte by byte, as this program writes it (little-endian):
//
//   classic TIFF (offsets of 32 bits)
//     header     "II", 42 (16 bits), the offset of the first page's directory (32 bits)
//     directory  the number of entries N (16 bits), N entries of 12 bytes in ascending tag order
//                (tag 16 bits, type 16 bits, count 32 bits, the value itself when it fits in 4
//                bytes, else the offset of the values), then the offset of the next page's
//                directory, 0 after the last page
//   BigTIFF (offsets of 64 bits)
//     header     "II", 43 (16 bits), 8 and 0 (16 bits each), the first directory's offset (64 bits)
//     directory  N (64 bits), N entries of 20 bytes (tag 16 bits, type 16 bits, count 64 bits, the
//                value when it fits in 8 bytes, else its offset), the next directory's offset
//
// A page's strip offsets and strip byte counts lie in their entries when they fit there (4 bytes
// classic, 8 BigTIFF: one offset, one count, or two counts of BigTIFF), else in tables just before
// its directory, the offsets' table first; its description and its ImageJ metadata lie wherever
// the caller put them, or in their entries when they fit. One page after another chains its
// directories, for a file of several pages; the pixel data lies wherever the strip offsets say.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace frameburst {

inline constexpr std::uint64_t TIFF_MAX_OFFSET = 0xFFFFFFFFu;

enum class TiffForm { classic, big };

// ImageJ's own metadata: IJMetadataByteCounts (50838, LONG: the size of each block) and
// IJMetadata (50839, BYTE: the blocks, one after another).
inline constexpr std::uint16_t TIFF_TAG_IJ_COUNTS = 50838;
inline constexpr std::uint16_t TIFF_TAG_IJ_DATA = 50839;

// One page, as its directory describes it.
struct TiffPage {
    TiffForm form = TiffForm::classic;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint16_t bits_per_sample = 16;
    std::uint16_t compression = 1;  // 1: none; 8: Deflate, zlib-wrapped
    std::uint32_t rows_per_strip = 0;
    const std::uint64_t* strip_offsets = nullptr;
    const std::uint32_t* strip_counts = nullptr;  // bytes, pads not counted
    std::uint32_t strip_count = 0;
    // The description (ImageDescription), its NUL not included, and where it lies when it does not
    // fit in its entry.
    bool has_description = false;
    std::string_view description;
    std::uint64_t description_offset = 0;
    // ImageJ's metadata, when ij_blocks > 0: the block sizes (ij_blocks LONG values) at
    // ij_counts_offset unless they fit in the entry, and ij_bytes bytes of blocks at
    // ij_data_offset unless they fit.
    std::uint32_t ij_blocks = 0;
    const std::uint32_t* ij_counts = nullptr;
    std::uint64_t ij_counts_offset = 0;
    std::uint64_t ij_bytes = 0;
    const std::uint8_t* ij_data = nullptr;
    std::uint64_t ij_data_offset = 0;
};

// Appends the header, with the offset of the first page's directory.
void tiff_append_header(TiffForm form, std::uint64_t first_directory,
                        std::vector<std::uint8_t>& out);
// The header's size, and where in it the first directory's offset lies.
std::uint64_t tiff_header_bytes(TiffForm form);
std::uint64_t tiff_first_directory_field(TiffForm form);

// Bytes of an entry's value field: 4 (classic) or 8 (BigTIFF). A value no larger lies in its
// entry; a larger one lies elsewhere, the field holding its offset.
std::uint64_t tiff_field_bytes(TiffForm form);

// The bytes of the strip tables before the directory of a page of `strips` strips: those of the
// offsets and of the byte counts that do not fit in their entries.
std::uint64_t tiff_strip_tables_bytes(TiffForm form, std::uint64_t strips);

// Where the directory of a page of `strips` strips lies when its strip tables begin at `at`.
std::uint64_t tiff_directory_offset(TiffForm form, std::uint64_t strips, std::uint64_t at);

// The bytes tiff_append_directory appends for `page`: strip tables and directory.
std::uint64_t tiff_directory_bytes(const TiffPage& page);

// The most bytes tiff_append_directory appends for a page of `strips` strips, whatever entries it
// has (a description and ImageJ's metadata included).
std::uint64_t tiff_directory_bound(TiffForm form, std::uint64_t strips);

// Appends the strip tables of `page` (those that do not fit in their entries) and its directory, as
// they lie from offset `at` of the file on. The directories of a file's pages are chained: with
// `next_strips` above 0 the next page's directory follows right after, past its own strip tables
// (of a page of `next_strips` strips), and this one's last field holds its offset; with 0 the
// chain ends here (the field holds 0, for the caller to fill when the next directory lies
// elsewhere). Returns the offset of the directory; its next directory's field is the last 4
// (classic) or 8 (BigTIFF) bytes appended.
std::uint64_t tiff_append_directory(const TiffPage& page, std::uint64_t at,
                                    std::uint64_t next_strips, std::vector<std::uint8_t>& out);

// Little-endian stores, for the encoders.
void tiff_put16(std::vector<std::uint8_t>& v, std::uint32_t x);
void tiff_put32(std::vector<std::uint8_t>& v, std::uint32_t x);
void tiff_put64(std::vector<std::uint8_t>& v, std::uint64_t x);

}  // namespace frameburst
