#include <cstddef>
#include <cstdint>

#include "tiff_writer.h"

namespace frameburst {

// Encodes one row of cells into exactly (bits * width + 7) / 8 bytes at `out`. Every width but
// 16 and 32 is one bit stream per row, most significant bit first: each cell gives its `bits` low
// bits (higher bits are dropped, never spilling into a neighbour) and the row's last byte is filled
// with 0 bits. 8 bits is that stream's byte-aligned fast path; 16 and 32 bits store each cell
// little-endian instead, 32 widened with zeros. (24 bits stays in the stream: most significant
// byte first.)
void tiff_encode_row(std::int32_t bits, const std::uint16_t* cells, std::int32_t width,
                     std::uint8_t* out) {
    const auto n = static_cast<std::size_t>(width);
    switch (bits) {
        case 8:
            for (std::size_t i = 0; i < n; ++i) {
                out[i] = static_cast<std::uint8_t>(cells[i]);
            }
            return;
        case 16:
            for (std::size_t i = 0; i < n; ++i) {
                out[2 * i] = static_cast<std::uint8_t>(cells[i]);
                out[2 * i + 1] = static_cast<std::uint8_t>(cells[i] >> 8);
            }
            return;
        case 32:
            for (std::size_t i = 0; i < n; ++i) {
                out[4 * i] = static_cast<std::uint8_t>(cells[i]);
                out[4 * i + 1] = static_cast<std::uint8_t>(cells[i] >> 8);
                out[4 * i + 2] = 0;
                out[4 * i + 3] = 0;
            }
            return;
        default:
            break;
    }
    const auto b = static_cast<unsigned>(bits);
    const std::uint64_t mask = (std::uint64_t{1} << b) - 1;
    std::uint64_t acc = 0;  // only its low `pending` bits are still to be emitted
    unsigned pending = 0;   // below 8 between cells, so pending + b stays below 40
    for (std::size_t i = 0; i < n; ++i) {
        acc = (acc << b) | (cells[i] & mask);
        pending += b;
        while (pending >= 8) {
            pending -= 8;
            *out++ = static_cast<std::uint8_t>(acc >> pending);
        }
    }
    if (pending > 0) {
        *out = static_cast<std::uint8_t>(acc << (8 - pending));
    }
}

}  // namespace frameburst
