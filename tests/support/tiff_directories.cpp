/*
 * Walks the directories of a TIFF or BigTIFF file straight from its bytes, independently of
 * libtiff. le() reads each field as a little-endian integer of 2 to 8 bytes; tiff_directories()
 * starts from the offset in the header and follows each directory's next offset through
 * tiff_directory_at(), which records every entry with the offsets of its fields and values.
 * tiff_values() then reads an entry's values from those offsets. Offsets beyond the file make
 * Bytes::at throw std::out_of_range.
 */
#include "tiff_directories.h"

#include <stdexcept>
#include <string>

namespace test_support {

std::uint64_t le(const Bytes& b, std::uint64_t at, int bytes) {
    std::uint64_t v = 0;
    // Works from the highest byte down, so bytes {0x2A, 0x00} with bytes = 2 give 42.
    for (int i = bytes - 1; i >= 0; --i) {
        v = (v << 8) | b.at(static_cast<std::size_t>(at) + static_cast<std::size_t>(i));
    }
    return v;
}

const TiffEntry* TiffDirectory::find(std::uint16_t tag) const {
    // Returns the first entry with the tag; the pointer refers into `entries` and stays valid only
    // while that vector is unchanged.
    for (const TiffEntry& e : entries) {
        if (e.tag == tag) {
            return &e;
        }
    }
    return nullptr;
}

const TiffEntry& TiffDirectory::entry(std::uint16_t tag) const {
    const TiffEntry* e = find(tag);
    if (e == nullptr) {
        throw std::out_of_range("no entry of tag " + std::to_string(tag));
    }
    return *e;
}

bool is_bigtiff(const Bytes& file) {
    // The two-byte version field at offset 2 selects the layout.
    return le(file, 2, 2) == 43;
}

namespace {

// The size of one value of a TIFF type.
std::uint64_t type_size(std::uint16_t type) {
    switch (type) {
        case 3:  // SHORT
        case 8:  // SSHORT
            return 2;
        case 4:   // LONG
        case 9:   // SLONG
        case 11:  // FLOAT
            return 4;
        case 5:   // RATIONAL
        case 10:  // SRATIONAL
        case 12:  // DOUBLE
        case 16:  // LONG8
        case 17:  // SLONG8
            return 8;
        default:  // BYTE, ASCII, SBYTE, UNDEFINED
            return 1;
    }
}

}  // namespace

TiffDirectory tiff_directory_at(const Bytes& file, std::uint64_t at) {
    const bool big = is_bigtiff(file);
    const int field = big ? 8 : 4;
    TiffDirectory d;
    d.at = at;
    // Classic TIFF counts entries in 2 bytes and makes each 12 bytes long; BigTIFF uses 8 and 20.
    const std::uint64_t n = le(file, at, big ? 8 : 2);
    std::uint64_t e_at = at + (big ? 8 : 2);
    for (std::uint64_t i = 0; i < n; ++i, e_at += big ? 20 : 12) {
        TiffEntry e;
        e.tag = static_cast<std::uint16_t>(le(file, e_at, 2));
        e.type = static_cast<std::uint16_t>(le(file, e_at + 2, 2));
        e.count = le(file, e_at + 4, field);
        e.at = e_at;
        e.field_at = e_at + 4 + static_cast<std::uint64_t>(field);
        // Values that fit the field are stored in it, e.g. two SHORTs in a classic 4-byte field;
        // otherwise the field holds their offset.
        e.values_at = e.count * type_size(e.type) <= static_cast<std::uint64_t>(field)
                          ? e.field_at
                          : le(file, e.field_at, field);
        d.entries.push_back(e);
    }
    d.next_at = e_at;
    d.next = le(file, e_at, field);
    return d;
}

std::vector<TiffDirectory> tiff_directories(const Bytes& file, std::size_t most) {
    std::vector<TiffDirectory> directories;
    const bool big = is_bigtiff(file);
    // The first directory's offset sits at byte 4 in 4 bytes, or at byte 8 in 8 bytes for BigTIFF;
    // `most` stops a chain of directories that loops.
    for (std::uint64_t at = le(file, big ? 8 : 4, big ? 8 : 4);
         at != 0 && directories.size() < most; at = directories.back().next) {
        directories.push_back(tiff_directory_at(file, at));
    }
    return directories;
}

std::vector<std::uint64_t> tiff_values(const Bytes& file, const TiffEntry& e) {
    const auto size = static_cast<int>(type_size(e.type));
    std::vector<std::uint64_t> v;
    for (std::uint64_t i = 0; i < e.count; ++i) {
        // Every value is read as one unsigned integer of its type's size, so signed values are not
        // sign-extended and a RATIONAL comes back as one 8-byte number.
        v.push_back(le(file, e.values_at + i * static_cast<std::uint64_t>(size), size));
    }
    return v;
}

}  // namespace test_support
