// TIFF's structure, byte by byte, as this program writes it (little-endian, offsets of 32 bits):
//
//   header     "II", 42 (16 bits), the offset of the first page's directory (32 bits)
//   directory  the number of entries N (16 bits), N entries of 12 bytes in ascending tag order
//              (tag 16 bits, type 16 bits, count 32 bits, the value itself when it fits in 4
//              bytes, else the offset of the values), then the offset of the next page's
//              directory, 0 after the last page
//
// A page's strip tables (StripOffsets, StripByteCounts), when it has more than one strip, lie just
// before its directory; its description lies wherever the caller put it, or in its entry when it
// takes 4 bytes or fewer. One page after another chains its directories, for a file of several
// pages; the pixel data lies wherever the strip offsets say.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace frameburst {

inline constexpr std::uint64_t TIFF_MAX_OFFSET = 0xFFFFFFFFu;

// One page, as its directory describes it.
struct TiffPage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint16_t bits_per_sample = 16;
    std::uint16_t compression = 1;  // 1: none; 8: Deflate, zlib-wrapped
    std::uint32_t rows_per_strip = 0;
    const std::uint32_t* strip_offsets = nullptr;
    const std::uint32_t* strip_counts = nullptr;  // bytes, pads not counted
    std::uint32_t strip_count = 0;
    // The description (ImageDescription), its NUL not included, and where it lies when it does not
    // fit in its entry (more than 3 bytes).
    bool has_description = false;
    std::string_view description;
    std::uint32_t description_offset = 0;
};

// Appends the header, with the offset of the first page's directory.
void tiff_append_header(std::uint32_t first_directory, std::vector<std::uint8_t>& out);

// The bytes tiff_append_directory appends for `page`: strip tables and directory.
std::uint64_t tiff_directory_bytes(const TiffPage& page);

// Appends the strip tables of `page` (when it has more than one strip) and its directory, as they
// lie from offset `at` of the file on, with `next` as the offset of the next page's directory (0
// for none). Returns the offset of the directory.
std::uint64_t tiff_append_directory(const TiffPage& page, std::uint64_t at, std::uint32_t next,
                                    std::vector<std::uint8_t>& out);

// Little-endian stores, for the encoders.
void tiff_put16(std::vector<std::uint8_t>& v, std::uint32_t x);
void tiff_put32(std::vector<std::uint8_t>& v, std::uint32_t x);

}  // namespace frameburst
