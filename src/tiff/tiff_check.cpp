#include "tiff_check.h"

#include <algorithm>
#include <array>
#include <vector>

namespace frameburst {
namespace {

// The two forms of TIFF file: classic TIFF addresses its bytes with 32-bit offsets, BigTIFF with
// 64-bit ones. Anything said to reach beyond what the form addresses cannot be the start of a file
// cut short, only a wrong value.
struct Form {
    bool big = false;
    std::uint64_t header_bytes = 8;
    std::uint64_t count_bytes = 2;  // of a directory's entry count
    std::uint64_t entry_bytes = 12;
    std::uint64_t field_bytes = 4;  // of an entry's value field, and of an offset
    std::uint64_t addressable = std::uint64_t{1} << 32;
};
constexpr Form CLASSIC{};
constexpr Form BIG{true, 16, 8, 20, 8, std::uint64_t{1} << 62};
// Directories of more entries are not believed (libtiff refuses them too); 4096 entries are 48 KiB.
constexpr std::uint64_t MAX_ENTRIES = 4096;
// Strip table values read at a time: a few KiB of buffer whatever the file claims.
constexpr std::uint64_t TABLE_CHUNK = 1024;

constexpr std::uint16_t TYPE_SHORT = 3;
constexpr std::uint16_t TYPE_LONG = 4;
constexpr std::uint16_t TYPE_LONG8 = 16;

std::uint16_t le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t le64(const std::uint8_t* p) {
    return le32(p) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}
// A count or an offset of 2, 4 or 8 bytes.
std::uint64_t le_bytes(const std::uint8_t* p, std::uint64_t bytes) {
    return bytes == 8 ? le64(p) : bytes == 4 ? le32(p) : le16(p);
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
        case 16:  // LONG8 (BigTIFF)
        case 17:  // SLONG8
        case 18:  // IFD8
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

// Where `bytes` bytes at `offset` lie, in a file of the form.
Span span(const Form& form, std::uint64_t offset, std::uint64_t bytes, std::uint64_t file_size) {
    if (offset > form.addressable || bytes > form.addressable - offset) {
        return Span::impossible;
    }
    return offset + bytes > file_size ? Span::past_end : Span::inside;
}

// One directory entry.
struct Entry {
    std::uint16_t tag = 0;
    std::uint16_t type = 0;
    std::uint64_t count = 0;
    const std::uint8_t* field = nullptr;  // the value or its offset; null for an absent tag
    std::uint64_t field_bytes = 4;

    bool present() const { return field != nullptr; }
    // The bytes of the values; more than any file holds when the count is absurd.
    std::uint64_t value_bytes() const {
        return count > (std::uint64_t{1} << 56) ? ~std::uint64_t{0} : type_size(type) * count;
    }
    bool inline_values() const { return value_bytes() <= field_bytes; }
    std::uint64_t offset() const { return field_bytes == 8 ? le64(field) : le32(field); }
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

// Values [first, first + n) of the SHORT, LONG or LONG8 array `e`, which lies within the file,
// into `out`; false when the read comes back short.
bool read_values(const TiffReadAt& read, const Entry& e, std::uint64_t first, std::uint64_t n,
                 std::vector<std::uint8_t>& buffer, std::uint64_t* out) {
    const std::uint64_t size = type_size(e.type);
    const std::uint8_t* p = nullptr;
    if (e.inline_values()) {
        p = e.field + first * size;
    } else {
        buffer.resize(static_cast<std::size_t>(n * size));
        if (!read_exact(read, e.offset() + first * size, buffer.data(), n * size)) {
            return false;
        }
        p = buffer.data();
    }
    for (std::uint64_t i = 0; i < n; ++i) {
        out[i] = size == 2 ? le16(p + 2 * i) : size == 4 ? le32(p + 4 * i) : le64(p + 8 * i);
    }
    return true;
}

// A table of strips' offsets or sizes: SHORT or LONG, or LONG8 in BigTIFF.
bool table_type(const Form& form, const Entry& e) {
    return e.type == TYPE_SHORT || e.type == TYPE_LONG || (form.big && e.type == TYPE_LONG8);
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

// The form of the file from its header, which holds at least 8 bytes: null when it is neither
// little-endian TIFF nor BigTIFF; `first` gets the first directory's offset.
const Form* header_form(const TiffReadAt& read, std::uint64_t file_size,
                        const std::array<std::uint8_t, 8>& head, std::uint64_t& first, bool& cut) {
    cut = false;
    if (head[0] != 'I' || head[1] != 'I') {
        return nullptr;  // not TIFF, or big-endian TIFF
    }
    if (le16(&head[2]) == 42) {
        first = le32(&head[4]);
        return &CLASSIC;
    }
    if (le16(&head[2]) != 43 || le16(&head[4]) != 8 || le16(&head[6]) != 0) {
        return nullptr;
    }
    std::array<std::uint8_t, 8> offset{};
    if (file_size < 16 || !read_exact(read, 8, offset.data(), 8)) {
        cut = true;
        return &BIG;
    }
    first = le64(offset.data());
    return &BIG;
}

// What the header says: the form and the first directory's offset (`checked` true), or the file's
// standing when the header alone decides it.
struct Header {
    const Form* form = nullptr;
    std::uint64_t first = 0;
    TiffStanding standing = TiffStanding::foreign;
    bool checked = false;
};

Header read_header(const TiffReadAt& read, std::uint64_t file_size, std::int32_t width,
                   std::int32_t height) {
    Header header;
    // The header, or what there is of it.
    if (file_size == 0) {
        header.standing = TiffStanding::cut;
        return header;
    }
    std::array<std::uint8_t, 8> head{};
    const std::uint64_t head_size = std::min<std::uint64_t>(8, file_size);
    if (!read_exact(read, 0, head.data(), head_size)) {
        header.standing = TiffStanding::cut;
        return header;
    }
    const auto head_end = head.begin() + static_cast<std::ptrdiff_t>(head_size);
    if (std::all_of(head.begin(), head_end, [](std::uint8_t b) { return b == 0; })) {
        header.standing = TiffStanding::cut;
        return header;
    }
    if (file_size < 8) {
        // A header cut short: its first bytes are those of "II", 42 or of "II", 43, 8, 0.
        static constexpr std::array<std::uint8_t, 4> MAGIC = {'I', 'I', 42, 0};
        static constexpr std::array<std::uint8_t, 6> BIG_MAGIC = {'I', 'I', 43, 0, 8, 0};
        const auto compared = static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(4, head_size));
        const auto compared_big =
            static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(6, head_size));
        header.standing =
            std::equal(head.begin(), head.begin() + compared, MAGIC.begin()) ||
                    std::equal(head.begin(), head.begin() + compared_big, BIG_MAGIC.begin())
                ? TiffStanding::cut
                : TiffStanding::foreign;
        return header;
    }
    bool header_cut = false;
    header.form = header_form(read, file_size, head, header.first, header_cut);
    if (header.form == nullptr) {
        return header;
    }
    if (header_cut) {
        header.standing = TiffStanding::cut;
        return header;
    }
    header.checked = width >= 1 && height >= 1;
    return header;
}

// The buffers of a check, used again for every page: a few KiB beyond the largest directory
// believed, whatever the file claims.
struct Scratch {
    std::vector<std::uint8_t> directory;
    std::vector<std::uint8_t> buffer;
    std::vector<std::uint64_t> strip_offsets;
    std::vector<std::uint64_t> strip_bytes;
};

// Judges the directory at `ifd`, which lies past the header, as the page of `w` x `h` samples
// tiff_check_structure describes. With `next`, the next directory's offset is read along with the
// entries, into `*next`, when the page is complete.
TiffStanding check_directory(const TiffReadAt& read, const Form& form, std::uint64_t file_size,
                             std::uint64_t ifd, std::uint64_t w, std::uint64_t h, Scratch& scratch,
                             std::uint64_t* next) {
    // The directory: its entry count, its entries and the next directory's offset.
    if (ifd > form.addressable) {
        return TiffStanding::foreign;
    }
    if (ifd + form.count_bytes > file_size) {
        return TiffStanding::cut;
    }
    std::array<std::uint8_t, 8> count_bytes{};
    if (!read_exact(read, ifd, count_bytes.data(), form.count_bytes)) {
        return TiffStanding::cut;
    }
    const std::uint64_t entry_count = le_bytes(count_bytes.data(), form.count_bytes);
    if (entry_count == 0) {
        // A directory of no entries is what a power cut leaves of one never written: zeros.
        return TiffStanding::cut;
    }
    if (entry_count > MAX_ENTRIES) {
        return TiffStanding::foreign;
    }
    if (ifd + form.count_bytes + form.entry_bytes * entry_count + form.field_bytes > file_size) {
        return TiffStanding::cut;
    }
    const std::uint64_t entries_bytes = form.entry_bytes * entry_count;
    std::vector<std::uint8_t>& directory = scratch.directory;
    directory.resize(static_cast<std::size_t>(entries_bytes + form.field_bytes));
    const std::uint64_t read_bytes = entries_bytes + (next != nullptr ? form.field_bytes : 0);
    if (!read_exact(read, ifd + form.count_bytes, directory.data(), read_bytes)) {
        return TiffStanding::cut;
    }

    // Where the directory's values lie: an array past the end is a file cut short; one beyond
    // what the form's offsets reach is a wrong value. The tags the check reads are collected.
    std::array<Entry, SLOTS> fields{};
    bool array_past_end = false;
    bool directory_wrong = false;
    for (std::uint64_t i = 0; i < entry_count; ++i) {
        const std::uint8_t* p = directory.data() + form.entry_bytes * i;
        Entry e;
        e.tag = le16(p);
        e.type = le16(p + 2);
        e.count = form.big ? le64(p + 4) : le32(p + 4);
        e.field = p + 4 + form.field_bytes;
        e.field_bytes = form.field_bytes;
        if (type_size(e.type) != 0 && !e.inline_values()) {
            switch (span(form, e.offset(), e.value_bytes(), file_size)) {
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
    if (!offsets.present() || !counts.present() || !table_type(form, offsets) ||
        !table_type(form, counts) || offsets.count != strip_count || counts.count != strip_count) {
        return TiffStanding::foreign;
    }

    // The strips, a chunk of each table at a time. Every strip is looked at, so that one lying
    // beyond the form's offsets makes the file foreign wherever it stands in the table.
    const std::uint64_t row_bytes = 2 * w;
    const auto chunk = static_cast<std::size_t>(std::min(TABLE_CHUNK, strip_count));
    scratch.strip_offsets.resize(std::max(scratch.strip_offsets.size(), chunk));
    scratch.strip_bytes.resize(scratch.strip_offsets.size());
    bool strip_past_end = false;
    bool strip_wrong = false;
    for (std::uint64_t first = 0; first < strip_count; first += TABLE_CHUNK) {
        const std::uint64_t n = std::min(TABLE_CHUNK, strip_count - first);
        if (!read_values(read, offsets, first, n, scratch.buffer, scratch.strip_offsets.data()) ||
            !read_values(read, counts, first, n, scratch.buffer, scratch.strip_bytes.data())) {
            return TiffStanding::cut;
        }
        for (std::uint64_t i = 0; i < n; ++i) {
            const std::uint64_t offset = scratch.strip_offsets[static_cast<std::size_t>(i)];
            const std::uint64_t bytes = scratch.strip_bytes[static_cast<std::size_t>(i)];
            switch (span(form, offset, bytes, file_size)) {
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
            // An offset within the header is wrong.
            strip_wrong = strip_wrong || offset < form.header_bytes || !size_right;
        }
    }
    if (strip_past_end) {
        return TiffStanding::cut;
    }
    if (strip_wrong) {
        return TiffStanding::foreign;
    }
    if (next != nullptr) {
        *next = le_bytes(directory.data() + entries_bytes, form.field_bytes);
    }
    return TiffStanding::complete;
}

}  // namespace

TiffStanding tiff_check_structure(const TiffReadAt& read, std::uint64_t file_size,
                                  std::int32_t width, std::int32_t height) {
    const Header header = read_header(read, file_size, width, height);
    if (!header.checked) {
        return header.standing;
    }
    if (header.first < header.form->header_bytes) {
        return TiffStanding::foreign;
    }
    Scratch scratch;
    return check_directory(read, *header.form, file_size, header.first,
                           static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height),
                           scratch, nullptr);
}

TiffPages tiff_check_pages(const TiffReadAt& read, std::uint64_t file_size, std::int32_t width,
                           std::int32_t height, std::uint64_t most_pages) {
    TiffPages result;
    const Header header = read_header(read, file_size, width, height);
    if (!header.checked) {
        result.standing = header.standing;
        return result;
    }
    if (header.first < header.form->header_bytes) {
        return result;
    }
    // The chain, page by page. This program writes every page's directory after the one before;
    // an offset that does not go forward is another writer's file, or a loop.
    Scratch scratch;
    std::uint64_t directory = header.first;
    std::uint64_t previous = 0;
    std::uint64_t pages = 0;
    while (directory != 0) {
        if (directory <= previous || pages == most_pages) {
            return result;
        }
        std::uint64_t next = 0;
        const TiffStanding page = check_directory(
            read, *header.form, file_size, directory, static_cast<std::uint64_t>(width),
            static_cast<std::uint64_t>(height), scratch, &next);
        if (page != TiffStanding::complete) {
            result.standing = page;
            return result;
        }
        ++pages;
        previous = directory;
        directory = next;
    }
    result.standing = TiffStanding::complete;
    result.pages = pages;
    return result;
}

}  // namespace frameburst
