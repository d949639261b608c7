#include "tiff_directory.h"

#include <cstring>

namespace frameburst {
namespace {

constexpr std::uint16_t TYPE_ASCII = 2;
constexpr std::uint16_t TYPE_SHORT = 3;
constexpr std::uint16_t TYPE_LONG = 4;

// One entry whose value fits in its 4-byte field.
void put_entry(std::vector<std::uint8_t>& v, std::uint16_t tag, std::uint16_t type,
               std::uint32_t count, std::uint32_t value) {
    tiff_put16(v, tag);
    tiff_put16(v, type);
    tiff_put32(v, count);
    if (type == TYPE_SHORT) {
        tiff_put16(v, value);
        tiff_put16(v, 0);
    } else {
        tiff_put32(v, value);
    }
}

std::uint64_t entry_count(const TiffPage& page) {
    return page.has_description ? 11 : 10;
}

}  // namespace

void tiff_put16(std::vector<std::uint8_t>& v, std::uint32_t x) {
    v.push_back(static_cast<std::uint8_t>(x));
    v.push_back(static_cast<std::uint8_t>(x >> 8));
}

void tiff_put32(std::vector<std::uint8_t>& v, std::uint32_t x) {
    tiff_put16(v, x & 0xFFFFu);
    tiff_put16(v, x >> 16);
}

void tiff_append_header(std::uint32_t first_directory, std::vector<std::uint8_t>& out) {
    out.push_back('I');
    out.push_back('I');
    tiff_put16(out, 42);
    tiff_put32(out, first_directory);
}

std::uint64_t tiff_directory_bytes(const TiffPage& page) {
    const std::uint64_t tables = page.strip_count > 1 ? 8 * std::uint64_t{page.strip_count} : 0;
    return tables + 2 + 12 * entry_count(page) + 4;
}

std::uint64_t tiff_append_directory(const TiffPage& page, std::uint64_t at, std::uint32_t next,
                                    std::vector<std::uint8_t>& out) {
    const std::uint32_t K = page.strip_count;
    const auto tables = static_cast<std::uint32_t>(at);
    if (K > 1) {
        for (std::uint32_t i = 0; i < K; ++i) {
            tiff_put32(out, page.strip_offsets[i]);
        }
        for (std::uint32_t i = 0; i < K; ++i) {
            tiff_put32(out, page.strip_counts[i]);
        }
    }
    const std::uint32_t w = page.width;
    const std::uint32_t h = page.height;
    const std::uint16_t bits = page.bits_per_sample;
    tiff_put16(out, static_cast<std::uint32_t>(entry_count(page)));
    put_entry(out, 256, w <= 0xFFFF ? TYPE_SHORT : TYPE_LONG, 1, w);
    put_entry(out, 257, h <= 0xFFFF ? TYPE_SHORT : TYPE_LONG, 1, h);
    put_entry(out, 258, TYPE_SHORT, 1, bits);
    put_entry(out, 259, TYPE_SHORT, 1, page.compression);
    put_entry(out, 262, TYPE_SHORT, 1, bits == 1 ? 0 : 1);
    if (page.has_description) {
        const auto D = static_cast<std::uint32_t>(page.description.size() + 1);  // with its NUL
        tiff_put16(out, 270);
        tiff_put16(out, TYPE_ASCII);
        tiff_put32(out, D);
        if (D > 4) {
            tiff_put32(out, page.description_offset);
        } else {
            std::uint8_t inline_text[4] = {0, 0, 0, 0};
            std::memcpy(inline_text, page.description.data(), D - 1);
            out.insert(out.end(), inline_text, inline_text + 4);
        }
    }
    put_entry(out, 273, TYPE_LONG, K, K == 1 ? page.strip_offsets[0] : tables);
    put_entry(out, 277, TYPE_SHORT, 1, 1);
    put_entry(out, 278, TYPE_LONG, 1, page.rows_per_strip);
    put_entry(out, 279, TYPE_LONG, K, K == 1 ? page.strip_counts[0] : tables + 4 * K);
    put_entry(out, 284, TYPE_SHORT, 1, 1);
    tiff_put32(out, next);
    return K > 1 ? at + 8 * std::uint64_t{K} : at;
}

}  // namespace frameburst
