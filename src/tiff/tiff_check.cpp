#include "tiff_check.h"

#include <algorithm>
#include <array>
#include <vector>

namespace frameburst {
namespace {

// A classic TIFF file addresses its bytes with 32-bit offsets: anything said to reach beyond
// 2^32 bytes cannot be the start of a file cut short, only a wrong value.
constexpr std::uint64_t TIFF_ADDRESSABLE = std::uint64_t{1} << 32;
// Directories of more entries are not believed (libtiff refuses them too); 4096 entries are 48 KiB.
constexpr std::uint64_t MAX_ENTRIES = 4096;
// Strip table values read at a time: a few KiB of buffer whatever the file claims.
constexpr std::uint64_t TABLE_CHUNK = 1024;

constexpr std::uint16_t TYPE_SHORT = 3;
constexpr std::uint16_t TYPE_LONG = 4;

std::uint16_t le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Bytes per value of a TIFF field type; 0 for a type TIFF does not define.
std::uint64_t type_size(std::uint16_t type) {
    switch (type) {
        case 1:  // BYTE
        case 2:  // ASCII
        case 6:  // SBYTE
        case 7:  // UNDEFINED
            return 1;
        case 3:  // SHORT
        case 8:  // SSHORT
            return 2;
        case 4:   // LONG
        case 9:   // SLONG
        case 11:  // FLOAT
        case 13:  // IFD
            return 4;
        case 5:   // RATIONAL
        case 10:  // SRATIONAL
        case 12:  // DOUBLE
            return 8;
        default:
            return 0;
    }
}

// Reads exactly `bytes` bytes; false when fewer arrive.
bool read_exact(const TiffReadAt& read, std::uint64_t offset, void* dest, std::uint64_t bytes) {
    return read(offset, dest, bytes) == bytes;
}

enum class Span { inside, past_end, impossible };

// Where `bytes` bytes at `offset` lie (`offset` below 2^32, `bytes` below 2^36: no wrap-around).
Span span(std::uint64_t offset, std::uint64_t bytes, std::uint64_t file_size) {
    const std::uint64_t end = offset + bytes;
    if (end > TIFF_ADDRESSABLE) {
        return Span::impossible;
    }
    return end > file_size ? Span::past_end : Span::inside;
}

// One 12-byte directory entry.
struct Entry {
    std::uint16_t tag = 0;
    std::uint16_t type = 0;
    std::uint32_t count = 0;
    const std::uint8_t* field = nullptr;  // the 4-byte value or offset; null for an absent tag

    bool present() const { return field != nullptr; }
    std::uint64_t value_bytes() const { return type_size(type) * count; }
    bool inline_values() const { return value_bytes() <= 4; }
};

// The single value of `e` when it is one SHORT, or, with `long_allowed`, one LONG.
bool single_value(const Entry& e, bool long_allowed, std::uint32_t& value) {
    if (!e.present() || e.count != 1) {
        return false;
    }
    if (e.type == TYPE_SHORT) {
        value = le16(e.field);
        return true;
    }
    if (e.type == TYPE_LONG && long_allowed) {
        value = le32(e.field);
        return true;
    }
    return false;
}

// Values [first, first + n) of the SHORT or LONG array `e`, which lies within the file, into
// `out`; false when the read comes back short.
bool read_values(const TiffReadAt& read, const Entry& e, std::uint64_t first, std::uint64_t n,
                 std::vector<std::uint8_t>& buffer, std::uint32_t* out) {
    const std::uint64_t size = type_size(e.type);
    const std::uint8_t* p = nullptr;
    if (e.inline_values()) {
        p = e.field + first * size;
    } else {
        buffer.resize(static_cast<std::size_t>(n * size));
        if (!read_exact(read, le32(e.field) + first * size, buffer.data(), n * size)) {
            return false;
        }
        p = buffer.data();
    }
    for (std::uint64_t i = 0; i < n; ++i) {
        out[i] = size == 2 ? le16(p + 2 * i) : le32(p + 4 * i);
    }
    return true;
}

bool short_or_long(const Entry& e) {
    return e.type == TYPE_SHORT || e.type == TYPE_LONG;
}

// The tags the check reads, each at most once in the directory.
enum Slot : std::size_t {
    IMAGE_WIDTH,
    IMAGE_LENGTH,
    BITS_PER_SAMPLE,
    COMPRESSION,
    PHOTOMETRIC,
    STRIP_OFFSETS,
    SAMPLES_PER_PIXEL,
    ROWS_PER_STRIP,
    STRIP_BYTE_COUNTS,
    SLOTS,
    OTHER_TAG = SLOTS,
};

Slot slot_of(std::uint16_t tag) {
    switch (tag) {
        case 256:
            return IMAGE_WIDTH;
        case 257:
            return IMAGE_LENGTH;
        case 258:
            return BITS_PER_SAMPLE;
        case 259:
            return COMPRESSION;
        case 262:
            return PHOTOMETRIC;
        case 273:
            return STRIP_OFFSETS;
        case 277:
            return SAMPLES_PER_PIXEL;
        case 278:
            return ROWS_PER_STRIP;
        case 279:
            return STRIP_BYTE_COUNTS;
        default:
            return OTHER_TAG;
    }
}

// TileWidth, TileLength, TileOffsets, TileByteCounts: a tiled image, which readers read through
// its tiles, not its strips.
bool tile_tag(std::uint16_t tag) {
    return tag >= 322 && tag <= 325;
}

}  // namespace

TiffStanding tiff_check_structure(const TiffReadAt& read, std::uint64_t file_size,
                                  std::int32_t width, std::int32_t height) {
    // The header, or what there is of it.
    if (file_size == 0) {
        return TiffStanding::cut;
    }
    std::array<std::uint8_t, 8> head{};
    const std::uint64_t head_size = std::min<std::uint64_t>(8, file_size);
    if (!read_exact(read, 0, head.data(), head_size)) {
        return TiffStanding::cut;
    }
    const auto head_end = head.begin() + static_cast<std::ptrdiff_t>(head_size);
    if (std::all_of(head.begin(), head_end, [](std::uint8_t b) { return b == 0; })) {
        return TiffStanding::cut;
    }
    if (file_size < 8) {
        // A header cut short: its first bytes are those of "II", 42.
        static constexpr std::array<std::uint8_t, 4> MAGIC = {'I', 'I', 42, 0};
        const auto compared = static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(4, head_size));
        return std::equal(head.begin(), head.begin() + compared, MAGIC.begin())
                   ? TiffStanding::cut
                   : TiffStanding::foreign;
    }
    if (head[0] != 'I' || head[1] != 'I' || le16(&head[2]) != 42) {
        return TiffStanding::foreign;  // not TIFF, big-endian TIFF or BigTIFF
    }
    if (width < 1 || height < 1) {
        return TiffStanding::foreign;
    }

    // The first directory: its entry count, its entries and the next directory's offset.
    const std::uint64_t ifd = le32(&head[4]);
    if (ifd < 8) {
        return TiffStanding::foreign;
    }
    if (ifd + 2 > file_size) {
        return TiffStanding::cut;
    }
    std::array<std::uint8_t, 2> count_bytes{};
    if (!read_exact(read, ifd, count_bytes.data(), 2)) {
        return TiffStanding::cut;
    }
    const std::uint64_t entry_count = le16(count_bytes.data());
    if (entry_count == 0) {
        // A directory of no entries is what a power cut leaves of one never written: zeros.
        return TiffStanding::cut;
    }
    if (entry_count > MAX_ENTRIES) {
        return TiffStanding::foreign;
    }
    if (ifd + 2 + 12 * entry_count + 4 > file_size) {
        return TiffStanding::cut;
    }
    std::vector<std::uint8_t> directory(static_cast<std::size_t>(12 * entry_count));
    if (!read_exact(read, ifd + 2, directory.data(), directory.size())) {
        return TiffStanding::cut;
    }

    // Where the directory's values lie: an array past the end is a file cut short; one beyond
    // what 32-bit offsets reach is a wrong value. The tags the check reads are collected.
    std::array<Entry, SLOTS> fields{};
    bool array_past_end = false;
    bool directory_wrong = false;
    for (std::uint64_t i = 0; i < entry_count; ++i) {
        const std::uint8_t* p = directory.data() + 12 * i;
        Entry e;
        e.tag = le16(p);
        e.type = le16(p + 2);
        e.count = le32(p + 4);
        e.field = p + 8;
        if (type_size(e.type) != 0 && !e.inline_values()) {
            switch (span(le32(e.field), e.value_bytes(), file_size)) {
                case Span::impossible:
                    return TiffStanding::foreign;
                case Span::past_end:
                    array_past_end = true;
                    break;
                case Span::inside:
                    break;
            }
        }
        const Slot slot = slot_of(e.tag);
        if (tile_tag(e.tag)) {
            directory_wrong = true;
        } else if (slot != OTHER_TAG) {
            // A tag given twice: readers differ about which one counts.
            directory_wrong = directory_wrong || fields[slot].present();
            fields[slot] = e;
        }
    }
    if (array_past_end) {
        return TiffStanding::cut;
    }
    if (directory_wrong) {
        return TiffStanding::foreign;
    }

    // The image the directory describes.
    const auto w = static_cast<std::uint64_t>(width);
    const auto h = static_cast<std::uint64_t>(height);
    std::uint32_t value = 0;
    if (!single_value(fields[IMAGE_WIDTH], true, value) || value != w ||
        !single_value(fields[IMAGE_LENGTH], true, value) || value != h ||
        !single_value(fields[BITS_PER_SAMPLE], false, value) || value != 16 ||
        !single_value(fields[PHOTOMETRIC], false, value) || value > 1) {
        return TiffStanding::foreign;
    }
    if (fields[SAMPLES_PER_PIXEL].present() &&
        (!single_value(fields[SAMPLES_PER_PIXEL], false, value) || value != 1)) {
        return TiffStanding::foreign;
    }
    std::uint32_t compression = 1;  // TIFF's default
    if (fields[COMPRESSION].present() && (!single_value(fields[COMPRESSION], false, compression) ||
                                          (compression != 1 && compression != 8))) {
        return TiffStanding::foreign;
    }
    std::uint64_t rows_per_strip = h;  // absent: the whole image in one strip
    if (fields[ROWS_PER_STRIP].present()) {
        if (!single_value(fields[ROWS_PER_STRIP], true, value) || value == 0) {
            return TiffStanding::foreign;
        }
        rows_per_strip = std::min<std::uint64_t>(value, h);
    }
    const std::uint64_t strip_count = (h + rows_per_strip - 1) / rows_per_strip;
    const Entry& offsets = fields[STRIP_OFFSETS];
    const Entry& counts = fields[STRIP_BYTE_COUNTS];
    if (!offsets.present() || !counts.present() || !short_or_long(offsets) ||
        !short_or_long(counts) || offsets.count != strip_count || counts.count != strip_count) {
        return TiffStanding::foreign;
    }

    // The strips, a chunk of each table at a time. Every strip is looked at, so that one lying
    // beyond 32-bit offsets makes the file foreign wherever it stands in the table.
    const std::uint64_t row_bytes = 2 * w;
    std::vector<std::uint8_t> buffer;
    std::vector<std::uint32_t> strip_offsets(
        static_cast<std::size_t>(std::min(TABLE_CHUNK, strip_count)));
    std::vector<std::uint32_t> strip_bytes(strip_offsets.size());
    bool strip_past_end = false;
    bool strip_wrong = false;
    for (std::uint64_t first = 0; first < strip_count; first += TABLE_CHUNK) {
        const std::uint64_t n = std::min(TABLE_CHUNK, strip_count - first);
        if (!read_values(read, offsets, first, n, buffer, strip_offsets.data()) ||
            !read_values(read, counts, first, n, buffer, strip_bytes.data())) {
            return TiffStanding::cut;
        }
        for (std::uint64_t i = 0; i < n; ++i) {
            const std::uint64_t offset = strip_offsets[static_cast<std::size_t>(i)];
            const std::uint64_t bytes = strip_bytes[static_cast<std::size_t>(i)];
            switch (span(offset, bytes, file_size)) {
                case Span::impossible:
                    return TiffStanding::foreign;
                case Span::past_end:
                    strip_past_end = true;
                    break;
                case Span::inside:
                    break;
            }
            const std::uint64_t strip = first + i;
            const std::uint64_t rows = std::min(rows_per_strip, h - strip * rows_per_strip);
            const bool size_right = compression == 1 ? bytes == rows * row_bytes : bytes != 0;
            strip_wrong = strip_wrong || offset < 8 || !size_right;  // offset < 8: in the header
        }
    }
    if (strip_past_end) {
        return TiffStanding::cut;
    }
    return strip_wrong ? TiffStanding::foreign : TiffStanding::complete;
}

bool tiff_directories_within(const TiffReadAt& read, std::uint64_t file_size,
                             std::uint64_t most_pages) {
    std::uint8_t header[8];
    if (!read_exact(read, 0, header, 8)) {
        return false;
    }
    std::uint64_t directory = le32(header + 4);
    for (std::uint64_t pages = 0; directory != 0; ++pages) {
        std::uint8_t count[2];
        if (pages == most_pages || span(directory, 2, file_size) != Span::inside ||
            !read_exact(read, directory, count, 2)) {
            return false;
        }
        const std::uint64_t next_field = directory + 2 + 12 * std::uint64_t{le16(count)};
        std::uint8_t next[4];
        if (span(next_field, 4, file_size) != Span::inside ||
            !read_exact(read, next_field, next, 4)) {
            return false;
        }
        directory = le32(next);
    }
    return true;
}

}  // namespace frameburst
