/*
 * Writes the little-endian TIFF header and one page's directory into byte vectors, for classic
 * TIFF (32-bit offsets) and BigTIFF (64-bit). Each entry is a head of tag, type and count, then a
 * value field of tiff_field_bytes bytes that holds the value zero-padded, or the offset of a table
 * when the values do not fit. tiff_append_directory appends the strip offsets table, then the byte
 * counts table, then the directory. The size functions compute those same byte counts, so a caller
 * can place every part before appending a byte.
 */
#include "tiff_directory.h"

#include <cstring>

namespace frameburst {
namespace {

constexpr std::uint16_t TYPE_BYTE = 1;
constexpr std::uint16_t TYPE_ASCII = 2;
constexpr std::uint16_t TYPE_SHORT = 3;
constexpr std::uint16_t TYPE_LONG = 4;
constexpr std::uint16_t TYPE_LONG8 = 16;

bool big(const TiffPage& page) {
    return page.form == TiffForm::big;
}

std::uint64_t field_bytes(const TiffPage& page) {
    return tiff_field_bytes(page.form);
}

// Every page has 10 entries; a description adds one, ImageJ's metadata two.
constexpr std::uint64_t MOST_ENTRIES = 13;

std::uint64_t entry_count(const TiffPage& page) {
    // Must match the entries tiff_append_directory writes, or the count it stores and
    // tiff_directory_bytes disagree with the bytes it appends; with a description and ImageJ
    // metadata it is 10 + 1 + 2 = 13, MOST_ENTRIES.
    return 10 + (page.has_description ? 1 : 0) + (page.ij_blocks > 0 ? 2 : 0);
}

// The bytes of a directory of `entries` entries, its strip tables not counted.
std::uint64_t directory_bytes(TiffForm form, std::uint64_t entries) {
    const std::uint64_t entry = form == TiffForm::big ? 20 : 12;
    const std::uint64_t count = form == TiffForm::big ? 8 : 2;
    // Count field, entries, then the next-directory offset: classic with 10 entries takes 2 + 120
    // + 4 = 126 bytes, BigTIFF with 13 takes 8 + 260 + 8 = 276.
    return count + entry * entries + tiff_field_bytes(form);
}

// An entry's tag, type and count.
void put_entry_head(const TiffPage& page, std::vector<std::uint8_t>& v, std::uint16_t tag,
                    std::uint16_t type, std::uint64_t count) {
    tiff_put16(v, tag);
    tiff_put16(v, type);
    if (big(page)) {
        tiff_put64(v, count);
    } else {
        tiff_put32(v, static_cast<std::uint32_t>(count));
    }
}

// A value field holding `bytes`, zero-filled to its size.
void put_inline(const TiffPage& page, std::vector<std::uint8_t>& v, const void* bytes,
                std::size_t size) {
    const auto* b = static_cast<const std::uint8_t*>(bytes);
    v.insert(v.end(), b, b + size);
    // Callers pass at most field_bytes(page) bytes; the field's remaining bytes are zeros.
    v.insert(v.end(), static_cast<std::size_t>(field_bytes(page)) - size, 0);
}

// A value field holding an offset.
void put_offset(const TiffPage& page, std::vector<std::uint8_t>& v, std::uint64_t offset) {
    if (big(page)) {
        tiff_put64(v, offset);
    } else {
        tiff_put32(v, static_cast<std::uint32_t>(offset));
    }
}

// A value of `size` bytes (2, 4 or 8).
void put_sized(std::vector<std::uint8_t>& v, std::uint64_t x, std::uint64_t size) {
    if (size == 2) {
        tiff_put16(v, static_cast<std::uint32_t>(x));
    } else if (size == 4) {
        tiff_put32(v, static_cast<std::uint32_t>(x));
    } else {
        tiff_put64(v, x);
    }
}

// The table of an array of `count` values of `size` bytes (`value(i)` gives value i) when they do
// not fit in their entry's field: appended, and `end` moved past it. Returns where it lies.
template <typename Value>
std::uint64_t put_table(const TiffPage& page, std::vector<std::uint8_t>& v, std::uint64_t count,
                        std::uint64_t size, Value value, std::uint64_t& end) {
    const std::uint64_t at = end;
    // Only an array larger than the field gets a table; otherwise nothing is appended, `end` stays
    // and the offset returned goes unused. In classic TIFF one 4-byte offset fits, while two need
    // an 8-byte table; in BigTIFF two 4-byte counts fit in 8.
    if (count * size > field_bytes(page)) {
        for (std::uint64_t i = 0; i < count; ++i) {
            put_sized(v, value(i), size);
        }
        end += count * size;
    }
    return at;
}

// The value field of such an array: the values themselves when they fit in it (zero-filled to its
// size), else `table`, where they lie.
template <typename Value>
void put_array(const TiffPage& page, std::vector<std::uint8_t>& v, std::uint64_t count,
               std::uint64_t size, Value value, std::uint64_t table) {
    // The same test as put_table, so a table exists exactly when its offset is written here.
    if (count * size > field_bytes(page)) {
        put_offset(page, v, table);
        return;
    }
    const std::size_t at = v.size();
    for (std::uint64_t i = 0; i < count; ++i) {
        put_sized(v, value(i), size);
    }
    v.insert(v.end(), static_cast<std::size_t>(field_bytes(page)) - (v.size() - at), 0);
}

// An entry of one number that fits in its field.
void put_number(const TiffPage& page, std::vector<std::uint8_t>& v, std::uint16_t tag,
                std::uint16_t type, std::uint64_t value) {
    put_entry_head(page, v, tag, type, 1);
    const std::size_t at = v.size();
    // SHORT fills 2 of the field's bytes and LONG 4, the rest zeroed below; any other type writes
    // 8.
    if (type == TYPE_SHORT) {
        tiff_put16(v, static_cast<std::uint32_t>(value));
    } else if (type == TYPE_LONG) {
        tiff_put32(v, static_cast<std::uint32_t>(value));
    } else {
        tiff_put64(v, value);
    }
    v.insert(v.end(), static_cast<std::size_t>(field_bytes(page)) - (v.size() - at), 0);
}

}  // namespace

void tiff_put16(std::vector<std::uint8_t>& v, std::uint32_t x) {
    // Low byte first: 0x1234 is stored as 34 12.
    v.push_back(static_cast<std::uint8_t>(x));
    v.push_back(static_cast<std::uint8_t>(x >> 8));
}

void tiff_put32(std::vector<std::uint8_t>& v, std::uint32_t x) {
    tiff_put16(v, x & 0xFFFFu);
    tiff_put16(v, x >> 16);
}

void tiff_put64(std::vector<std::uint8_t>& v, std::uint64_t x) {
    tiff_put32(v, static_cast<std::uint32_t>(x));
    tiff_put32(v, static_cast<std::uint32_t>(x >> 32));
}

void tiff_append_header(TiffForm form, std::uint64_t first_directory,
                        std::vector<std::uint8_t>& out) {
    out.push_back('I');
    out.push_back('I');
    if (form == TiffForm::big) {
        // BigTIFF: version 43, offset size 8, a zero word, then the 64-bit offset, 16 bytes in
        // all; classic takes 2 + 2 + 4 = 8, as tiff_header_bytes says.
        tiff_put16(out, 43);
        tiff_put16(out, 8);
        tiff_put16(out, 0);
        tiff_put64(out, first_directory);
    } else {
        tiff_put16(out, 42);
        tiff_put32(out, static_cast<std::uint32_t>(first_directory));
    }
}

std::uint64_t tiff_header_bytes(TiffForm form) {
    return form == TiffForm::big ? 16 : 8;
}

std::uint64_t tiff_first_directory_field(TiffForm form) {
    return form == TiffForm::big ? 8 : 4;
}

std::uint64_t tiff_field_bytes(TiffForm form) {
    return form == TiffForm::big ? 8 : 4;
}

std::uint64_t tiff_strip_tables_bytes(TiffForm form, std::uint64_t strips) {
    const std::uint64_t field = tiff_field_bytes(form);
    const std::uint64_t offsets = strips * field;
    const std::uint64_t counts = strips * 4;
    // Byte counts are LONGs in both forms, and each table counts only when it does not fit its
    // field. Classic with 3 strips gives 12 + 12 = 24; BigTIFF with 2 strips gives 16 + 0, its
    // counts fitting in 8 bytes; one strip gives 0.
    return (offsets > field ? offsets : 0) + (counts > field ? counts : 0);
}

std::uint64_t tiff_directory_offset(TiffForm form, std::uint64_t strips, std::uint64_t at) {
    return at + tiff_strip_tables_bytes(form, strips);
}

std::uint64_t tiff_directory_bytes(const TiffPage& page) {
    return tiff_strip_tables_bytes(page.form, page.strip_count) +
           directory_bytes(page.form, entry_count(page));
}

std::uint64_t tiff_directory_bound(TiffForm form, std::uint64_t strips) {
    // Sized for MOST_ENTRIES, the entry count with every optional entry present.
    return tiff_strip_tables_bytes(form, strips) + directory_bytes(form, MOST_ENTRIES);
}

std::uint64_t tiff_append_directory(const TiffPage& page, std::uint64_t at,
                                    std::uint64_t next_strips, std::vector<std::uint8_t>& out) {
    const std::uint32_t K = page.strip_count;
    const std::uint64_t offset_bytes = field_bytes(page);
    const auto offset = [&page](std::uint64_t i) { return page.strip_offsets[i]; };
    const auto count = [&page](std::uint64_t i) { return std::uint64_t{page.strip_counts[i]}; };
    // The tables of the values that do not fit in their entries, one after the other.
    std::uint64_t end = at;
    const std::uint64_t offsets_table = put_table(page, out, K, offset_bytes, offset, end);
    const std::uint64_t counts_table = put_table(page, out, K, 4, count, end);
    // Offsets table first, counts second; `end` has passed both, so the directory lies at
    // tiff_directory_offset(form, K, at).
    const std::uint64_t directory = end;
    const std::uint32_t w = page.width;
    const std::uint32_t h = page.height;
    const std::uint16_t bits = page.bits_per_sample;
    if (big(page)) {
        tiff_put64(out, entry_count(page));
    } else {
        tiff_put16(out, static_cast<std::uint32_t>(entry_count(page)));
    }
    // Entries go in ascending tag order. Width and height are SHORT when they fit in 16 bits, else
    // LONG.
    put_number(page, out, 256, w <= 0xFFFF ? TYPE_SHORT : TYPE_LONG, w);
    put_number(page, out, 257, h <= 0xFFFF ? TYPE_SHORT : TYPE_LONG, h);
    put_number(page, out, 258, TYPE_SHORT, bits);
    put_number(page, out, 259, TYPE_SHORT, page.compression);
    // Photometric 0 for 1-bit samples, else 1.
    put_number(page, out, 262, TYPE_SHORT, bits == 1 ? 0 : 1);
    if (page.has_description) {
        const std::uint64_t D = page.description.size() + 1;  // with its NUL
        put_entry_head(page, out, 270, TYPE_ASCII, D);
        // A description of up to 3 characters (7 in BigTIFF) fits in the field, and the zero
        // padding put_inline adds supplies its NUL.
        if (D > field_bytes(page)) {
            put_offset(page, out, page.description_offset);
        } else {
            put_inline(page, out, page.description.data(), page.description.size());
        }
    }
    const std::uint16_t offset_type = big(page) ? TYPE_LONG8 : TYPE_LONG;
    put_entry_head(page, out, 273, offset_type, K);
    put_array(page, out, K, offset_bytes, offset, offsets_table);
    // SamplesPerPixel 1, then RowsPerStrip; tag 284 below is PlanarConfiguration 1.
    put_number(page, out, 277, TYPE_SHORT, 1);
    put_number(page, out, 278, TYPE_LONG, page.rows_per_strip);
    put_entry_head(page, out, 279, TYPE_LONG, K);
    put_array(page, out, K, 4, count, counts_table);
    put_number(page, out, 284, TYPE_SHORT, 1);
    if (page.ij_blocks > 0) {
        // The ImageJ tags, 50838 and 50839, come last to keep the tags ascending.
        put_entry_head(page, out, TIFF_TAG_IJ_COUNTS, TYPE_LONG, page.ij_blocks);
        put_array(
            page, out, page.ij_blocks, 4,
            [&page](std::uint64_t i) { return std::uint64_t{page.ij_counts[i]}; },
            page.ij_counts_offset);
        put_entry_head(page, out, TIFF_TAG_IJ_DATA, TYPE_BYTE, page.ij_bytes);
        if (page.ij_bytes <= field_bytes(page)) {
            put_inline(page, out, page.ij_data, static_cast<std::size_t>(page.ij_bytes));
        } else {
            put_offset(page, out, page.ij_data_offset);
        }
    }
    // The next page's strip tables start right after this page's bytes, and its directory follows
    // them. For example, a classic page of one strip and 10 entries at 1000 takes 126 bytes, so a
    // next page of 3 strips has its tables at 1126 and its directory at 1150.
    const std::uint64_t next =
        next_strips > 0
            ? tiff_directory_offset(page.form, next_strips, at + tiff_directory_bytes(page))
            : 0;
    put_offset(page, out, next);
    // The directory's own offset, past the tables, not `at`.
    return directory;
}

}  // namespace frameburst
