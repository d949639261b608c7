// A TIFF file's directories read by hand from its bytes, independently of libtiff: classic TIFF or
// BigTIFF, every value little-endian. For the tests that check the layout the program writes, and
// for those that find an entry to change it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "test_support.h"

namespace test_support {

// The little-endian number of `bytes` bytes (1 to 8) at `at`.
std::uint64_t le(const Bytes& b, std::uint64_t at, int bytes);

struct TiffEntry {
    std::uint16_t tag = 0;
    std::uint16_t type = 0;
    std::uint64_t count = 0;
    std::uint64_t at = 0;         // where the entry lies
    std::uint64_t field_at = 0;   // where its value field lies
    std::uint64_t values_at = 0;  // where its values lie: in the field when they fit there
};

struct TiffDirectory {
    std::uint64_t at = 0;            // where the directory lies
    std::vector<TiffEntry> entries;  // in file order
    std::uint64_t next = 0;          // the offset of the next directory, 0 after the last
    std::uint64_t next_at = 0;       // where that offset lies

    // The entry of `tag`, or null.
    const TiffEntry* find(std::uint16_t tag) const;
    bool has(std::uint16_t tag) const { return find(tag) != nullptr; }
    // The entry of `tag`; std::out_of_range when there is none.
    const TiffEntry& entry(std::uint16_t tag) const;
};

// Whether the file is a BigTIFF file (version 43).
bool is_bigtiff(const Bytes& file);

// The directory at `at`.
TiffDirectory tiff_directory_at(const Bytes& file, std::uint64_t at);

// Every directory of the file, in the order of their chain from the header, at most `most`.
std::vector<TiffDirectory> tiff_directories(const Bytes& file, std::size_t most = 100000);

// The values of an entry of numbers (BYTE, SHORT, LONG, LONG8).
std::vector<std::uint64_t> tiff_values(const Bytes& file, const TiffEntry& e);

}  // namespace test_support
