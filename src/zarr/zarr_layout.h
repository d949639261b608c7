// The store --zarr writes: one OME-Zarr image (NGFF 0.4) on Zarr version 2, every key a file.
//
//   DIR/.zgroup          {"zarr_format":2}
//   DIR/.zattrs          "multiscales": version "0.4", axes t (time; unit "second" when the
//                        frame interval is known), y and x (space), one dataset "0" whose scale
//                        is [interval or 1, 1, 1]
//   DIR/0/.zarray        shape [frames, height, width], chunks [T, Y, X], dtype "<u2", order "C",
//                        fill value 0, compressor null or {"id":"zlib","level":L}, filters null,
//                        dimension_separator "/"
//   DIR/0/i/j/k          chunk (i, j, k): T x Y x X samples, little-endian, x fastest; chunks at
//                        the edges hold the full size, what lies beyond the array being zeros
//   DIR/.frameburst      the conversion that writes the store (see ZarrConversion), so that the
//                        processes of one conversion (--part) recognise each other's work
//
// The array's .zarray is its commit file: it is published last, once every chunk stands, so that
// no reader takes a store with chunks missing for one of zeros.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace frameburst {

// The default chunk holds whole frames, as many as make at most ZARR_CHUNK_BYTES, at least one
// (all of them when they hold less together); a frame larger than ZARR_FRAME_CHUNK_BYTES is split
// along y into chunks of at most ZARR_CHUNK_BYTES. Chunks of about 4 MiB are read about as fast
// as larger ones by Dask over a whole array, a compressed one decodes in a few hundredths of a
// second for a viewer's step along t, and they are written while still near the processor.
inline constexpr std::uint64_t ZARR_CHUNK_BYTES = std::uint64_t{4} << 20;
inline constexpr std::uint64_t ZARR_FRAME_CHUNK_BYTES = std::uint64_t{16} << 20;

// The highest level the zlib codec records (and numcodecs accepts).
inline constexpr int ZARR_MAX_ZLIB_LEVEL = 9;

// Sizes along t, y and x.
struct ZarrExtent {
    std::uint64_t t = 0;
    std::uint64_t y = 0;
    std::uint64_t x = 0;
};

bool operator==(const ZarrExtent& a, const ZarrExtent& b);

// The chunks of a store of `frames` frames of `height` x `width` samples (frames 0: not known)
// when --chunks gives `asked` (zeros: the default; t alone: whole frames). A height or width of
// 0 counts as 1: no chunk side is 0.
ZarrExtent zarr_chunks(std::uint64_t frames, std::uint64_t height, std::uint64_t width,
                       const ZarrExtent& asked);

// How many chunks cover `size` samples along an axis of chunks of `chunk`.
inline std::uint64_t zarr_chunk_count(std::uint64_t size, std::uint64_t chunk) {
    return size / chunk + (size % chunk != 0 ? 1 : 0);
}

// The texts of the store's metadata files, each ending in a newline.
std::string zarr_group_text();
std::string zarr_attributes_text(double frame_interval);  // 0 or less: not known
// `level` 0 (or less): no compressor; otherwise the zlib codec at min(level, ZARR_MAX_ZLIB_LEVEL).
std::string zarr_array_text(const ZarrExtent& shape, const ZarrExtent& chunks, int level);

// The key of chunk (i, j, k) under the array's directory: "i/j/k".
std::string zarr_chunk_key(std::uint64_t i, std::uint64_t j, std::uint64_t k);

// What one conversion is: the processes of one conversion write the same bytes, and only they
// share a store.
struct ZarrConversion {
    std::uint64_t input_bytes = 0;  // the input's size
    std::uint64_t input_hash = 0;   // a hash of its first and last 64 KiB (zarr_hash)
    std::uint64_t first = 1;        // the selection, as Options has it
    std::uint64_t last = 0;         // the last frame of the range (or TO_THE_END)
    std::uint64_t every = 1;
    ZarrExtent shape;
    ZarrExtent chunks;
    int level = 0;  // the Deflate level of --compress; 0: none
    double frame_interval = 0;
};

// Every field; the frame interval bit for bit, as its text tells it.
bool operator==(const ZarrConversion& a, const ZarrConversion& b);

// The marker's text, and the conversion read back from it; false for a text that is not one
// (`c` is left as it was then).
std::string zarr_conversion_text(const ZarrConversion& c);
bool zarr_parse_conversion(std::string_view text, ZarrConversion& c);

// A 64-bit FNV-1a hash of `size` bytes, continued from `hash` (start with ZARR_HASH_START).
inline constexpr std::uint64_t ZARR_HASH_START = 0xcbf29ce484222325ULL;
std::uint64_t zarr_hash(const void* data, std::size_t size, std::uint64_t hash = ZARR_HASH_START);

}  // namespace frameburst
