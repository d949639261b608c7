// The structural check of a file standing under an output name: files of our own writer are
// complete, the same files cut short at any length (or zero-filled) are cut, and anything that is
// not a TIFF file of the frame, or that a reader would fail on, is foreign. Files of pages are
// judged page by page, their pages counted, and a chain that loops is foreign at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "deflate.h"
#include "his_file.h"
#include "test_support.h"
#include "tiff_check.h"
#include "tiff_directories.h"
#include "tiff_directory.h"
#include "tiff_file.h"
#include "tiff_writer.h"

namespace {

using frameburst::TiffStanding;
using test_support::Bytes;
using test_support::le16;
using test_support::le32;

const char* name(TiffStanding s) {
    switch (s) {
        case TiffStanding::complete:
            return "complete";
        case TiffStanding::cut:
            return "cut";
        case TiffStanding::foreign:
            return "foreign";
    }
    return "?";
}

// The number of reads of the last check(), and the bytes they asked for.
struct ReadLog {
    int reads = 0;
    std::uint64_t bytes = 0;
};

// Checks the first `size` bytes of `file` as a file of that size.
TiffStanding check(const Bytes& file, std::size_t size, int width, int height,
                   ReadLog* log = nullptr) {
    const frameburst::TiffReadAt read = [&](std::uint64_t offset, void* dest,
                                            std::uint64_t bytes) -> std::uint64_t {
        if (log != nullptr) {
            ++log->reads;
            log->bytes += bytes;
        }
        if (offset >= size) {
            return 0;
        }
        const std::uint64_t n = std::min<std::uint64_t>(bytes, size - offset);
        std::memcpy(dest, file.data() + offset, static_cast<std::size_t>(n));
        return n;
    };
    return frameburst::tiff_check_structure(read, size, width, height);
}

TiffStanding check(const Bytes& file, int width, int height) {
    return check(file, file.size(), width, height);
}

// A frame as our writer stores it, and the bytes of the file it wrote.
struct Shape {
    const char* label;
    int width;
    int height;
    const char* description;  // null: none
    bool compressed;
    std::uint64_t strip_bytes;  // compressed: uncompressed bytes per strip, about
};

Bytes frame_file(const Shape& s) {
    std::vector<std::uint16_t> cells(static_cast<std::size_t>(s.width) *
                                     static_cast<std::size_t>(s.height));
    std::uint32_t state = 12345;
    for (std::uint16_t& c : cells) {
        state = state * 1103515245u + 12345u;
        c = static_cast<std::uint16_t>(state >> 16);
    }
    std::vector<const std::uint16_t*> rows;
    for (int r = 0; r < s.height; ++r) {
        rows.push_back(cells.data() + static_cast<std::size_t>(r) * s.width);
    }
    test_support::TempDir dir;
    const std::string path = dir.file("frame.tif");
    frameburst::Deflater deflater(6);
    frameburst::TiffCompression compression;
    if (s.compressed) {
        compression.deflater = &deflater;
        compression.strip_bytes = s.strip_bytes;
    }
    frameburst::TiffPieceWriter writer;
    frameburst::Failure failed =
        writer.begin(path.c_str(), s.width, s.height, 16, s.description, compression);
    if (!failed) {
        failed = writer.write_rows(rows.data(), s.height);
    }
    if (!failed) {
        failed = writer.publish();
    }
    EXPECT_FALSE(failed) << frameburst::failure_text(failed);
    return test_support::read_file(path);
}

// Test names and failures show the shape by its label.
void PrintTo(const Shape& s, std::ostream* os) {
    *os << s.label;
}

bool skip_compressed(const Shape& s) {
    return s.compressed && !frameburst::deflate_available();
}

// The first directory of one of our files, for finding and changing its entries.
std::size_t ifd_of(const Bytes& f) {
    return le32(f, 4);
}
std::size_t entry_of(const Bytes& f, std::uint16_t tag) {
    const test_support::TiffDirectory directory = test_support::tiff_directory_at(f, ifd_of(f));
    const test_support::TiffEntry* e = directory.find(tag);
    if (e == nullptr) {
        ADD_FAILURE() << "no tag " << tag;
        return 0;
    }
    return static_cast<std::size_t>(e->at);
}
void put16(Bytes& f, std::size_t at, std::uint16_t v) {
    f[at] = static_cast<std::uint8_t>(v);
    f[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(Bytes& f, std::size_t at, std::uint32_t v) {
    put16(f, at, static_cast<std::uint16_t>(v));
    put16(f, at + 2, static_cast<std::uint16_t>(v >> 16));
}
// Changes the type, count and value field of the entry of `tag`.
void set_entry(Bytes& f, std::uint16_t tag, std::uint16_t type, std::uint32_t count,
               std::uint32_t value) {
    const std::size_t at = entry_of(f, tag);
    put16(f, at + 2, type);
    put32(f, at + 4, count);
    put32(f, at + 8, value);
}
void set_value(Bytes& f, std::uint16_t tag, std::uint32_t value) {
    put32(f, entry_of(f, tag) + 8, value);
}
void set_short(Bytes& f, std::uint16_t tag, std::uint16_t value) {
    set_entry(f, tag, 3, 1, value);
}
// Removes the entry of `tag`; our directories end the file, so the file gets 12 bytes shorter.
void remove_entry(Bytes& f, std::uint16_t tag) {
    const std::size_t at = entry_of(f, tag);
    const std::size_t ifd = ifd_of(f);
    f.erase(f.begin() + static_cast<std::ptrdiff_t>(at),
            f.begin() + static_cast<std::ptrdiff_t>(at + 12));
    put16(f, ifd, static_cast<std::uint16_t>(le16(f, ifd) - 1));
}
// Where strip `i` of a file of several strips has its offset and its byte count.
std::size_t strip_offset_at(const Bytes& f, std::size_t i) {
    return le32(f, entry_of(f, 273) + 8) + 4 * i;
}
std::size_t strip_count_at(const Bytes& f, std::size_t i) {
    return le32(f, entry_of(f, 279) + 8) + 4 * i;
}

const Shape SHAPES[] = {
    {"one_sample", 1, 1, nullptr, false, 0},
    {"odd_width", 7, 3, nullptr, false, 0},
    {"inline_description", 3, 5, "ab", false, 0},
    {"description", 5, 4, "frame 0001 of 0012", false, 0},
    {"empty_description", 2, 2, "", false, 0},
    {"three_strips", 1000, 10, "frame 7", false, 0},  // 4 rows a strip, the last holds 2
    {"one_row_strips", 4097, 12, nullptr, false, 0},  // a row beyond 8192 bytes
    {"long_width", 70000, 1, nullptr, false, 0},      // ImageWidth as LONG
    {"compressed_one_sample", 1, 1, nullptr, true, 1 << 16},
    {"compressed_strips", 300, 50, "compressed", true, 2000},
    {"compressed_many_strips", 3, 1500, nullptr, true, 6},  // more strips than one table read
};

class TiffCheckShape : public ::testing::TestWithParam<Shape> {};

TEST_P(TiffCheckShape, WholeFileIsCompleteOnlyForItsOwnGeometry) {
    const Shape& s = GetParam();
    if (skip_compressed(s)) {
        GTEST_SKIP() << "built without a Deflate library";
    }
    const Bytes f = frame_file(s);
    ASSERT_FALSE(f.empty());
    EXPECT_EQ(check(f, s.width, s.height), TiffStanding::complete);
    EXPECT_EQ(check(f, s.width + 1, s.height), TiffStanding::foreign);
    EXPECT_EQ(check(f, s.width, s.height + 1), TiffStanding::foreign);
    EXPECT_EQ(check(f, s.height, s.width),
              s.width == s.height ? TiffStanding::complete : TiffStanding::foreign);
    if (s.width > 1) {
        EXPECT_EQ(check(f, s.width - 1, s.height), TiffStanding::foreign);
    }
    EXPECT_EQ(check(f, 0, s.height), TiffStanding::foreign);
    EXPECT_EQ(check(f, s.width, -1), TiffStanding::foreign);
}

// Every length from 0 to size - 1 for small files; for larger ones every length near the header,
// the ends of the strips and the directory, and a stride through the rest.
TEST_P(TiffCheckShape, FileCutShortAtAnyLengthIsCut) {
    const Shape& s = GetParam();
    if (skip_compressed(s)) {
        GTEST_SKIP() << "built without a Deflate library";
    }
    const Bytes f = frame_file(s);
    ASSERT_FALSE(f.empty());
    std::vector<std::size_t> lengths;
    if (f.size() <= 40000) {
        for (std::size_t n = 0; n < f.size(); ++n) {
            lengths.push_back(n);
        }
    } else {
        auto near = [&](std::size_t at) {
            for (std::size_t n = at > 16 ? at - 16 : 0; n <= at + 16 && n < f.size(); ++n) {
                lengths.push_back(n);
            }
        };
        near(0);
        near(ifd_of(f));
        near(f.size() - 16);
        const std::size_t strips = le32(f, entry_of(f, 273) + 4);
        for (std::size_t i = 0; i < strips; ++i) {
            const std::size_t offset =
                strips == 1 ? le32(f, entry_of(f, 273) + 8) : le32(f, strip_offset_at(f, i));
            const std::size_t bytes =
                strips == 1 ? le32(f, entry_of(f, 279) + 8) : le32(f, strip_count_at(f, i));
            near(offset);
            near(offset + bytes);
        }
        for (std::size_t n = 0; n < f.size(); n += 997) {
            lengths.push_back(n);
        }
    }
    for (const std::size_t n : lengths) {
        ASSERT_EQ(check(f, n, s.width, s.height), TiffStanding::cut)
            << "cut to " << n << " of " << f.size() << " bytes";
    }
}

// The file zero-filled from its start (a power cut after the name but before the data).
TEST_P(TiffCheckShape, FileZeroFilledAtItsStartIsCut) {
    const Shape& s = GetParam();
    if (skip_compressed(s)) {
        GTEST_SKIP() << "built without a Deflate library";
    }
    Bytes f = frame_file(s);
    ASSERT_GE(f.size(), 16u);
    std::fill(f.begin(), f.begin() + 8, 0);
    EXPECT_EQ(check(f, s.width, s.height), TiffStanding::cut);
    std::fill(f.begin(), f.end(), 0);
    EXPECT_EQ(check(f, s.width, s.height), TiffStanding::cut);
}

// A handful of reads, whatever the number of strips; the pixels are never read.
TEST_P(TiffCheckShape, ReadsTheStructureOnly) {
    const Shape& s = GetParam();
    if (skip_compressed(s)) {
        GTEST_SKIP() << "built without a Deflate library";
    }
    const Bytes f = frame_file(s);
    ReadLog log;
    ASSERT_EQ(check(f, f.size(), s.width, s.height, &log), TiffStanding::complete);
    EXPECT_LE(log.reads, 7);
    const std::size_t strips = le32(f, entry_of(f, 273) + 4);
    const std::size_t structure = 8 + 2 + 12 * le16(f, ifd_of(f)) + (strips > 1 ? 8 * strips : 0);
    EXPECT_LE(log.bytes, structure);
}

INSTANTIATE_TEST_SUITE_P(TiffCheck, TiffCheckShape, ::testing::ValuesIn(SHAPES),
                         [](const auto& info) { return std::string(info.param.label); });

// One change to a file of three strips with an out-of-line description (and the standing it
// must give).
struct Change {
    const char* label;
    std::function<void(Bytes&)> apply;
    TiffStanding expected;
};

void PrintTo(const Change& c, std::ostream* os) {
    *os << c.label;
}

const Shape THREE_STRIPS = {"three_strips", 1000, 10, "frame 7", false, 0};

const Change CHANGES[] = {
    // Not a TIFF file we can take as ours.
    {"big_endian_header", [](Bytes& f) { f[0] = f[1] = 'M'; }, TiffStanding::foreign},
    {"bigtiff_version", [](Bytes& f) { put16(f, 2, 43); }, TiffStanding::foreign},
    {"directory_offset_zero", [](Bytes& f) { put32(f, 4, 0); }, TiffStanding::foreign},
    {"directory_inside_header", [](Bytes& f) { put32(f, 4, 4); }, TiffStanding::foreign},
    {"no_entries", [](Bytes& f) { put16(f, ifd_of(f), 0); }, TiffStanding::cut},
    {"zero_filled_directory",
     [](Bytes& f) { std::fill(f.begin() + static_cast<long>(ifd_of(f)), f.end(), 0); },
     TiffStanding::cut},
    {"huge_entry_count", [](Bytes& f) { put16(f, ifd_of(f), 0xFFFF); }, TiffStanding::foreign},
    {"bits_8", [](Bytes& f) { set_short(f, 258, 8); }, TiffStanding::foreign},
    {"bits_as_long", [](Bytes& f) { set_entry(f, 258, 4, 1, 16); }, TiffStanding::foreign},
    {"bits_count_2", [](Bytes& f) { set_entry(f, 258, 3, 2, 16 | 16 << 16); },
     TiffStanding::foreign},
    {"bits_given_twice",  // 8 first, then 16: readers differ about which one counts
     [](Bytes& f) {
         set_short(f, 258, 8);
         set_short(f, 284, 16);
         put16(f, entry_of(f, 284), 258);
     },
     TiffStanding::foreign},
    {"bits_missing", [](Bytes& f) { remove_entry(f, 258); }, TiffStanding::foreign},
    {"three_samples", [](Bytes& f) { set_short(f, 277, 3); }, TiffStanding::foreign},
    {"compression_lzw", [](Bytes& f) { set_short(f, 259, 5); }, TiffStanding::foreign},
    {"photometric_rgb", [](Bytes& f) { set_short(f, 262, 2); }, TiffStanding::foreign},
    {"photometric_missing", [](Bytes& f) { remove_entry(f, 262); }, TiffStanding::foreign},
    {"width_as_ascii", [](Bytes& f) { set_entry(f, 256, 2, 1, 1000); }, TiffStanding::foreign},
    {"tiled", [](Bytes& f) { put16(f, entry_of(f, 284), 322); }, TiffStanding::foreign},
    {"rows_per_strip_0", [](Bytes& f) { set_value(f, 278, 0); }, TiffStanding::foreign},
    {"rows_per_strip_5", [](Bytes& f) { set_value(f, 278, 5); }, TiffStanding::foreign},
    {"rows_per_strip_missing", [](Bytes& f) { remove_entry(f, 278); }, TiffStanding::foreign},
    {"offsets_missing", [](Bytes& f) { remove_entry(f, 273); }, TiffStanding::foreign},
    {"offsets_one_short", [](Bytes& f) { put32(f, entry_of(f, 273) + 4, 2); },
     TiffStanding::foreign},
    {"counts_one_more", [](Bytes& f) { put32(f, entry_of(f, 279) + 4, 4); }, TiffStanding::foreign},
    {"offsets_as_rational", [](Bytes& f) { put16(f, entry_of(f, 273) + 2, 5); },
     TiffStanding::foreign},
    {"strip_count_2_bytes_more", [](Bytes& f) { put32(f, strip_count_at(f, 1), 8002); },
     TiffStanding::foreign},
    {"last_strip_short", [](Bytes& f) { put32(f, strip_count_at(f, 2), 3998); },
     TiffStanding::foreign},
    {"strip_in_header", [](Bytes& f) { put32(f, strip_offset_at(f, 0), 2); },
     TiffStanding::foreign},
    // Offsets whose sums wrap around in 32 bits: no file cut short says that.
    {"strip_beyond_4_gib", [](Bytes& f) { put32(f, strip_offset_at(f, 1), 0xFFFFF000u); },
     TiffStanding::foreign},
    {"offsets_table_beyond_4_gib", [](Bytes& f) { set_value(f, 273, 0xFFFFFFFCu); },
     TiffStanding::foreign},
    {"description_beyond_4_gib", [](Bytes& f) { set_value(f, 270, 0xFFFFFFF9u); },
     TiffStanding::foreign},
    {"other_array_beyond_4_gib", [](Bytes& f) { set_entry(f, 284, 5, 1, 0xFFFFFFFCu); },
     TiffStanding::foreign},
    // Parts past the end of the file: what a file cut short says.
    {"directory_past_end", [](Bytes& f) { put32(f, 4, static_cast<std::uint32_t>(f.size())); },
     TiffStanding::cut},
    {"one_entry_more",
     [](Bytes& f) { put16(f, ifd_of(f), static_cast<std::uint16_t>(le16(f, ifd_of(f)) + 1)); },
     TiffStanding::cut},
    {"strip_past_end",
     [](Bytes& f) { put32(f, strip_offset_at(f, 2), static_cast<std::uint32_t>(f.size() - 100)); },
     TiffStanding::cut},
    {"counts_table_past_end",
     [](Bytes& f) { set_value(f, 279, static_cast<std::uint32_t>(f.size() - 4)); },
     TiffStanding::cut},
    {"description_past_end",
     [](Bytes& f) { set_value(f, 270, static_cast<std::uint32_t>(f.size())); }, TiffStanding::cut},
    {"description_longer_than_file", [](Bytes& f) { put32(f, entry_of(f, 270) + 4, 1u << 30); },
     TiffStanding::cut},
    // What TIFF allows and readers read: still complete.
    {"width_as_long", [](Bytes& f) { set_entry(f, 256, 4, 1, 1000); }, TiffStanding::complete},
    {"height_as_long", [](Bytes& f) { set_entry(f, 257, 4, 1, 10); }, TiffStanding::complete},
    {"rows_per_strip_as_short", [](Bytes& f) { set_short(f, 278, 4); }, TiffStanding::complete},
    {"samples_per_pixel_missing", [](Bytes& f) { remove_entry(f, 277); }, TiffStanding::complete},
    {"compression_missing", [](Bytes& f) { remove_entry(f, 259); }, TiffStanding::complete},
    {"photometric_white_is_zero", [](Bytes& f) { set_short(f, 262, 0); }, TiffStanding::complete},
    {"description_missing", [](Bytes& f) { remove_entry(f, 270); }, TiffStanding::complete},
    {"unknown_tag",
     [](Bytes& f) {
         set_entry(f, 284, 7, 3, 0x00414243);
         put16(f, entry_of(f, 284), 65000);
     },
     TiffStanding::complete},
};

class TiffCheckChange : public ::testing::TestWithParam<Change> {
  protected:
    static void SetUpTestSuite() { file_ = new Bytes(frame_file(THREE_STRIPS)); }
    static void TearDownTestSuite() {
        delete file_;
        file_ = nullptr;
    }
    static Bytes* file_;
};
Bytes* TiffCheckChange::file_ = nullptr;

TEST_P(TiffCheckChange, GivesItsStanding) {
    const Change& c = GetParam();
    Bytes f = *file_;
    ASSERT_EQ(le32(f, entry_of(f, 273) + 4), 3u);  // the shape the changes are made for
    ASSERT_EQ(check(f, THREE_STRIPS.width, THREE_STRIPS.height), TiffStanding::complete);
    c.apply(f);
    EXPECT_EQ(name(check(f, THREE_STRIPS.width, THREE_STRIPS.height)), name(c.expected));
}

INSTANTIATE_TEST_SUITE_P(TiffCheck, TiffCheckChange, ::testing::ValuesIn(CHANGES),
                         [](const auto& info) { return std::string(info.param.label); });

// Files of one strip keep their strip's offset and byte count in the entries themselves.
TEST(TiffCheck, OneStripTablesInTheirEntries) {
    const Shape shape = {"one_strip", 7, 3, "x", false, 0};
    const Bytes original = frame_file(shape);
    ASSERT_EQ(check(original, 7, 3), TiffStanding::complete);
    const std::uint32_t offset = le32(original, entry_of(original, 273) + 8);

    Bytes f = original;
    set_entry(f, 273, 3, 1, offset);  // SHORT tables
    set_entry(f, 279, 3, 1, 42);
    EXPECT_EQ(check(f, 7, 3), TiffStanding::complete);

    f = original;
    set_value(f, 279, 40);
    EXPECT_EQ(check(f, 7, 3), TiffStanding::foreign) << "byte count of 20 samples";
    f = original;
    set_value(f, 273, 0xFFFFFFF0u);  // offset + 42 wraps around to 26 in 32 bits
    EXPECT_EQ(check(f, 7, 3), TiffStanding::foreign);
    f = original;
    set_value(f, 273, static_cast<std::uint32_t>(f.size() - 41));
    EXPECT_EQ(check(f, 7, 3), TiffStanding::cut);
    f = original;
    put32(f, entry_of(f, 273) + 4, 2);  // two offsets, out of line at `offset`, one count
    EXPECT_EQ(check(f, 7, 3), TiffStanding::foreign);
}

// A directory of far too many entries is foreign even when the file holds them all.
TEST(TiffCheck, AbsurdEntryCountInAFileThatHoldsIt) {
    Bytes f = frame_file({"small", 2, 2, nullptr, false, 0});
    const std::size_t ifd = ifd_of(f);
    put16(f, ifd, 60000);
    f.resize(ifd + 2 + 12 * 60000 + 4);
    EXPECT_EQ(check(f, 2, 2), TiffStanding::foreign);
}

// A frame of a strip per row whose strip tables the small file claims to hold: tables beyond
// 4 GiB are foreign, tables past the end of the file are cut, and neither is read.
TEST(TiffCheck, HugeStripTablesAreNotRead) {
    const Bytes original = frame_file({"small", 1, 1, nullptr, false, 0});
    for (const int height : {0x7FFFFFFF, 1 << 20}) {
        Bytes f = original;
        set_entry(f, 257, 4, 1, static_cast<std::uint32_t>(height));
        set_value(f, 278, 1);
        put32(f, entry_of(f, 273) + 4, static_cast<std::uint32_t>(height));
        put32(f, entry_of(f, 279) + 4, static_cast<std::uint32_t>(height));
        ReadLog log;
        EXPECT_EQ(name(check(f, f.size(), 1, height, &log)),
                  name(height == 0x7FFFFFFF ? TiffStanding::foreign : TiffStanding::cut))
            << height << " rows";
        EXPECT_LE(log.bytes, f.size());
    }
}

// Strips on either side of where the tables are read in pieces: each strip is looked at.
TEST(TiffCheck, EveryStripOfALongTable) {
    const Shape shape = {"compressed_many_strips", 3, 1500, nullptr, true, 6};
    if (skip_compressed(shape)) {
        GTEST_SKIP() << "built without a Deflate library";
    }
    const Bytes original = frame_file(shape);
    ASSERT_EQ(le32(original, entry_of(original, 273) + 4), 1500u);
    for (const std::size_t strip : {0, 1, 511, 512, 1023, 1024, 1025, 1498, 1499}) {
        Bytes f = original;
        put32(f, strip_count_at(f, strip), 0);
        EXPECT_EQ(check(f, 3, 1500), TiffStanding::foreign) << "strip " << strip << " empty";
        f = original;
        put32(f, strip_offset_at(f, strip), static_cast<std::uint32_t>(f.size() - 2));
        EXPECT_EQ(check(f, 3, 1500), TiffStanding::cut) << "strip " << strip << " past the end";
        f = original;
        put32(f, strip_offset_at(f, strip), 0xFFFFFFFEu);
        EXPECT_EQ(check(f, 3, 1500), TiffStanding::foreign) << "strip " << strip << " at 4 GiB";
    }
}

// Compression 8: any byte count but 0 is a strip's, and the byte counts of compression 1 are
// those of the rows.
TEST(TiffCheck, CompressedStrips) {
    const Shape shape = {"compressed_strips", 300, 50, "compressed", true, 2000};
    if (skip_compressed(shape)) {
        GTEST_SKIP() << "built without a Deflate library";
    }
    const Bytes original = frame_file(shape);
    ASSERT_EQ(le16(original, entry_of(original, 259) + 8), 8);
    ASSERT_EQ(check(original, 300, 50), TiffStanding::complete);
    Bytes f = original;
    put32(f, strip_count_at(f, 1), 0);
    EXPECT_EQ(check(f, 300, 50), TiffStanding::foreign);
    f = original;
    set_short(f, 259, 1);
    EXPECT_EQ(check(f, 300, 50), TiffStanding::foreign);
}

TEST(TiffCheck, ShortFiles) {
    struct Case {
        std::string bytes;
        TiffStanding expected;
    };
    const Case cases[] = {
        {"", TiffStanding::cut},
        {std::string(1, '\0'), TiffStanding::cut},
        {std::string(7, '\0'), TiffStanding::cut},
        {"I", TiffStanding::cut},
        {"II", TiffStanding::cut},
        {"II*", TiffStanding::cut},
        {std::string("II*\0", 4), TiffStanding::cut},
        {std::string("II*\0\x88\x01\0", 7), TiffStanding::cut},
        {"M", TiffStanding::foreign},
        {"MM", TiffStanding::foreign},
        {std::string("MM\0*", 4), TiffStanding::foreign},
        {"IX", TiffStanding::foreign},
        // The start of a BigTIFF header, and one of another offset size.
        {std::string("II+\0", 4), TiffStanding::cut},
        {std::string("II+\0\x08\0", 6), TiffStanding::cut},
        {std::string("II+\0\x04\0", 6), TiffStanding::foreign},
        {std::string("II+\0\x08\0\0\0", 8), TiffStanding::cut},  // its first offset missing
        {std::string("\0\0\0\0\0\0\x01", 7), TiffStanding::foreign},
        {"hello", TiffStanding::foreign},
        {std::string("II*\0\x08\0\0\0", 8), TiffStanding::cut},  // directory past the end
    };
    for (const Case& c : cases) {
        const Bytes f(c.bytes.begin(), c.bytes.end());
        EXPECT_EQ(name(check(f, 1, 1)), name(c.expected)) << "file of " << f.size() << " bytes";
    }
}

TEST(TiffCheck, ZeroFilledFilesAreCut) {
    for (const std::size_t size : {1u, 2u, 7u, 8u, 9u, 136u, 4096u, 65536u}) {
        const Bytes f(size, 0);
        EXPECT_EQ(check(f, 1, 1), TiffStanding::cut) << size << " zero bytes";
    }
    // Zero-filled blocks at the start of anything, the rest of the file whatever it holds.
    Bytes f(4096, 0xAB);
    std::fill(f.begin(), f.begin() + 8, 0);
    EXPECT_EQ(check(f, 1, 1), TiffStanding::cut);
}

TEST(TiffCheck, OtherFilesAreForeign) {
    std::uint32_t state = 99;
    for (const std::size_t size : {1u, 3u, 8u, 9u, 100u, 5000u}) {
        Bytes f(size);
        for (std::uint8_t& b : f) {
            state = state * 1103515245u + 12345u;
            b = static_cast<std::uint8_t>(state >> 16);
        }
        f[0] = 'x';
        EXPECT_EQ(check(f, 1, 1), TiffStanding::foreign) << size << " random bytes";
    }
    const std::string text = "P5\n1 1\n65535\n\x12\x34";
    EXPECT_EQ(check(Bytes(text.begin(), text.end()), 1, 1), TiffStanding::foreign);
}

// A file that shrinks while it is read, or cannot be read: the read comes back short.
TEST(TiffCheck, ShortReadIsCut) {
    const Bytes f = frame_file(THREE_STRIPS);
    for (const std::size_t readable : {std::size_t{0}, std::size_t{5}, f.size() - 20}) {
        const frameburst::TiffReadAt read = [&](std::uint64_t offset, void* dest,
                                                std::uint64_t bytes) -> std::uint64_t {
            if (offset >= readable) {
                return 0;
            }
            const std::uint64_t n = std::min<std::uint64_t>(bytes, readable - offset);
            std::memcpy(dest, f.data() + offset, static_cast<std::size_t>(n));
            return n;
        };
        EXPECT_EQ(frameburst::tiff_check_structure(read, f.size(), THREE_STRIPS.width,
                                                   THREE_STRIPS.height),
                  TiffStanding::cut)
            << readable << " bytes readable";
    }
}

// ---- files of pages ----

using frameburst::TiffForm;
using frameburst::TiffPage;

// A file of pages laid out with the program's directory builder, and where each page's directory
// and the field of its next directory's offset lie.
struct PagesFile {
    TiffForm form = TiffForm::classic;
    Bytes bytes;
    std::vector<std::size_t> directories;
    std::vector<std::size_t> next_fields;
};

struct Layout {
    TiffForm form = TiffForm::classic;
    int pages = 5;
    std::uint32_t width = 6;
    std::uint32_t height = 4;
    std::uint32_t rows_per_strip = 4;
    std::uint16_t compression = 1;  // 8: strips of 10 bytes each, never inflated
    // As the stack lays them out, the pixel data before the directories; or the directories first.
    bool directories_first = false;
    // Changes page k before the file is laid out.
    std::function<void(int, TiffPage&)> change;
};

void put_offset(Bytes& f, TiffForm form, std::size_t at, std::uint64_t value) {
    for (int b = 0; b < (form == TiffForm::big ? 8 : 4); ++b) {
        f[at + static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(value >> (8 * b));
    }
}

PagesFile pages_file(const Layout& l) {
    const std::string description = "ImageJ=1.11a\nimages=" + std::to_string(l.pages) + "\n";
    std::vector<TiffPage> pages(static_cast<std::size_t>(l.pages));
    std::vector<std::vector<std::uint64_t>> offsets(pages.size());
    std::vector<std::vector<std::uint32_t>> counts(pages.size());
    for (std::size_t k = 0; k < pages.size(); ++k) {
        TiffPage& p = pages[k];
        p.form = l.form;
        p.width = l.width;
        p.height = l.height;
        p.compression = l.compression;
        p.rows_per_strip = l.rows_per_strip;
        p.has_description = k == 0;
        p.description = description;
        if (l.change) {
            l.change(static_cast<int>(k), p);
        }
        p.strip_count = (p.height + p.rows_per_strip - 1) / p.rows_per_strip;
        for (std::uint32_t i = 0; i < p.strip_count; ++i) {
            const std::uint32_t rows = std::min(p.rows_per_strip, p.height - i * p.rows_per_strip);
            counts[k].push_back(p.compression == 8 ? 10 : rows * p.width * p.bits_per_sample / 8);
        }
        offsets[k].resize(p.strip_count);
        p.strip_offsets = offsets[k].data();
        p.strip_counts = counts[k].data();
    }
    PagesFile f;
    f.form = l.form;
    frameburst::tiff_append_header(l.form, 0, f.bytes);
    pages[0].description_offset = f.bytes.size();
    f.bytes.insert(f.bytes.end(), description.begin(), description.end());
    f.bytes.push_back(0);
    std::uint64_t pixel_bytes = 0;
    std::uint64_t directory_bytes = 0;
    for (std::size_t k = 0; k < pages.size(); ++k) {
        for (const std::uint32_t c : counts[k]) {
            pixel_bytes += c;
        }
        directory_bytes += frameburst::tiff_directory_bytes(pages[k]);
    }
    std::uint64_t pixels_at = f.bytes.size() + (l.directories_first ? directory_bytes : 0);
    for (std::size_t k = 0; k < pages.size(); ++k) {
        for (std::uint32_t i = 0; i < pages[k].strip_count; ++i) {
            offsets[k][i] = pixels_at;
            pixels_at += counts[k][i];
        }
    }
    const auto append_pixels = [&] { f.bytes.insert(f.bytes.end(), pixel_bytes, 0x5A); };
    if (!l.directories_first) {
        append_pixels();
    }
    const std::size_t field = l.form == TiffForm::big ? 8 : 4;
    for (const TiffPage& p : pages) {
        f.directories.push_back(static_cast<std::size_t>(
            frameburst::tiff_append_directory(p, f.bytes.size(), 0, f.bytes)));
        f.next_fields.push_back(f.bytes.size() - field);
    }
    if (l.directories_first) {
        append_pixels();
    }
    put_offset(f.bytes, l.form, frameburst::tiff_first_directory_field(l.form), f.directories[0]);
    for (std::size_t k = 0; k + 1 < pages.size(); ++k) {
        put_offset(f.bytes, l.form, f.next_fields[k], f.directories[k + 1]);
    }
    return f;
}

struct PagesCheck {
    frameburst::TiffPages result;
    int reads = 0;
};

PagesCheck check_pages(const Bytes& file, int width, int height,
                       std::uint64_t most_pages = std::uint64_t{1} << 24) {
    PagesCheck c;
    const frameburst::TiffReadAt read = [&](std::uint64_t offset, void* dest,
                                            std::uint64_t bytes) -> std::uint64_t {
        ++c.reads;
        if (offset >= file.size()) {
            return 0;
        }
        const std::uint64_t n = std::min<std::uint64_t>(bytes, file.size() - offset);
        std::memcpy(dest, file.data() + offset, static_cast<std::size_t>(n));
        return n;
    };
    c.result = frameburst::tiff_check_pages(read, file.size(), width, height, most_pages);
    return c;
}

struct PagesCase {
    const char* label;
    Layout layout;
    std::function<void(PagesFile&)> apply;  // none: the file as laid out
    TiffStanding expected;
    std::uint64_t pages;  // for complete
};

void PrintTo(const PagesCase& c, std::ostream* os) {
    *os << c.label;
}

Layout big() {
    Layout l;
    l.form = TiffForm::big;
    return l;
}
Layout strips_of(std::uint32_t rows, std::uint16_t compression = 1, TiffForm form = {}) {
    Layout l;
    l.form = form;
    l.rows_per_strip = rows;
    l.compression = compression;
    return l;
}
Layout directories_first(TiffForm form) {
    Layout l = strips_of(1, 1, form);
    l.directories_first = true;
    return l;
}
Layout page_changed(int page, std::function<void(TiffPage&)> change, TiffForm form = {}) {
    Layout l;
    l.form = form;
    l.change = [page, change](int k, TiffPage& p) {
        if (k == page) {
            change(p);
        }
    };
    return l;
}
Layout pages_of(int n) {
    Layout l;
    l.pages = n;
    return l;
}

// Zeros from page k's directory to the end of its next directory's offset.
void zero_directory(PagesFile& f, std::size_t k) {
    const std::size_t end = f.next_fields[k] + (f.form == TiffForm::big ? 8 : 4);
    std::fill(f.bytes.begin() + static_cast<std::ptrdiff_t>(f.directories[k]),
              f.bytes.begin() + static_cast<std::ptrdiff_t>(end), 0);
}
void link(PagesFile& f, std::size_t from, std::uint64_t to) {
    put_offset(f.bytes, f.form, f.next_fields[from], to);
}

const PagesCase PAGES_CASES[] = {
    {"classic", {}, {}, TiffStanding::complete, 5},
    {"bigtiff", big(), {}, TiffStanding::complete, 5},
    {"one_page", pages_of(1), {}, TiffStanding::complete, 1},
    {"many_pages", pages_of(300), {}, TiffStanding::complete, 300},
    {"strip_tables", strips_of(1), {}, TiffStanding::complete, 5},
    {"bigtiff_strip_tables", strips_of(3, 1, TiffForm::big), {}, TiffStanding::complete, 5},
    {"compressed", strips_of(2, 8), {}, TiffStanding::complete, 5},
    {"directories_first", directories_first(TiffForm::classic), {}, TiffStanding::complete, 5},
    // What an interrupted write or a power cut leaves.
    {"later_directory_zeroed",
     {},
     [](PagesFile& f) { zero_directory(f, 2); },
     TiffStanding::cut,
     0},
    {"last_directory_zeroed", big(), [](PagesFile& f) { zero_directory(f, 4); }, TiffStanding::cut,
     0},
    {"later_directory_no_entries", strips_of(1),
     [](PagesFile& f) { f.bytes[f.directories[3]] = f.bytes[f.directories[3] + 1] = 0; },
     TiffStanding::cut, 0},
    {"cut_in_last_directory",
     {},
     [](PagesFile& f) { f.bytes.resize(f.directories[4] + 20); },
     TiffStanding::cut,
     0},
    {"bigtiff_cut_in_last_strip_tables", strips_of(1, 1, TiffForm::big),
     [](PagesFile& f) { f.bytes.resize(f.directories[4] - 10); }, TiffStanding::cut, 0},
    {"later_strip_table_past_the_end", strips_of(1),
     [](PagesFile& f) {
         // Page 2's StripOffsets, its sixth entry: the offset of its table.
         put32(f.bytes, f.directories[2] + 2 + 12 * 5 + 8,
               static_cast<std::uint32_t>(f.bytes.size() - 8));
     },
     TiffStanding::cut, 0},
    {"later_directory_past_the_end",
     {},
     [](PagesFile& f) { link(f, 1, f.bytes.size() + 100); },
     TiffStanding::cut,
     0},
    {"cut_in_last_page_strips", directories_first(TiffForm::classic),
     [](PagesFile& f) { f.bytes.resize(f.bytes.size() - 6 * 2 - 5); }, TiffStanding::cut, 0},
    {"bigtiff_cut_in_last_page_strips", directories_first(TiffForm::big),
     [](PagesFile& f) { f.bytes.resize(f.bytes.size() - 1); }, TiffStanding::cut, 0},
    {"first_directory_zeroed",
     {},
     [](PagesFile& f) { zero_directory(f, 0); },
     TiffStanding::cut,
     0},
    // A chain that does not go forward: a loop, or another writer's order.
    {"points_to_itself",
     {},
     [](PagesFile& f) { link(f, 2, f.directories[2]); },
     TiffStanding::foreign,
     0},
    {"bigtiff_points_to_itself", big(), [](PagesFile& f) { link(f, 4, f.directories[4]); },
     TiffStanding::foreign, 0},
    {"first_points_to_itself",
     {},
     [](PagesFile& f) { link(f, 0, f.directories[0]); },
     TiffStanding::foreign,
     0},
    {"points_back_to_the_first",
     {},
     [](PagesFile& f) { link(f, 4, f.directories[0]); },
     TiffStanding::foreign,
     0},
    {"points_backwards", strips_of(1), [](PagesFile& f) { link(f, 3, f.directories[2]); },
     TiffStanding::foreign, 0},
    // A later page that is not one of these frames: judged as the first.
    {"later_page_wider",
     page_changed(2, [](TiffPage& p) { p.width = 7; }),
     {},
     TiffStanding::foreign,
     0},
    {"last_page_taller",
     page_changed(
         4, [](TiffPage& p) { p.height = 5; }, TiffForm::big),
     {},
     TiffStanding::foreign,
     0},
    {"later_page_8_bits",
     page_changed(1, [](TiffPage& p) { p.bits_per_sample = 8; }),
     {},
     TiffStanding::foreign,
     0},
    {"later_page_lzw",
     page_changed(3, [](TiffPage& p) { p.compression = 5; }),
     {},
     TiffStanding::foreign,
     0},
    {"later_strip_short",
     {},
     [](PagesFile& f) {
         // Page 3's one strip: its byte count lies in its entry, the ninth, after 6 x 4 x 2.
         const std::size_t count = f.directories[3] + 2 + 12 * 8 + 8;
         ASSERT_EQ(le32(f.bytes, count), 48u);
         put32(f.bytes, count, 46);
     },
     TiffStanding::foreign,
     0},
};

class TiffCheckPages : public ::testing::TestWithParam<PagesCase> {};

// Each file gets its standing, and its pages are counted, in a handful of reads per page whatever
// the chain says.
TEST_P(TiffCheckPages, GivesItsStanding) {
    const PagesCase& c = GetParam();
    PagesFile f = pages_file(c.layout);
    ASSERT_EQ(f.directories.size(), static_cast<std::size_t>(c.layout.pages));
    if (c.apply) {
        c.apply(f);
    }
    const PagesCheck check = check_pages(f.bytes, 6, 4);
    EXPECT_EQ(name(check.result.standing), name(c.expected));
    if (c.expected == TiffStanding::complete) {
        EXPECT_EQ(check.result.pages, c.pages);
    }
    EXPECT_LE(check.reads, 4 + 5 * c.layout.pages);
}

INSTANTIATE_TEST_SUITE_P(TiffCheck, TiffCheckPages, ::testing::ValuesIn(PAGES_CASES),
                         [](const auto& info) { return std::string(info.param.label); });

// More directories than the most allowed are foreign; as many are complete.
TEST(TiffCheck, PagesBeyondTheMost) {
    const PagesFile f = pages_file({});
    EXPECT_EQ(name(check_pages(f.bytes, 6, 4, 5).result.standing), name(TiffStanding::complete));
    EXPECT_EQ(name(check_pages(f.bytes, 6, 4, 4).result.standing), name(TiffStanding::foreign));
}

// The header and the first page decide as they do for a file of one frame.
TEST(TiffCheck, PagesOfFilesThatAreNoStack) {
    const PagesFile f = pages_file({});
    EXPECT_EQ(name(check_pages(f.bytes, 7, 4).result.standing), name(TiffStanding::foreign));
    EXPECT_EQ(name(check_pages(f.bytes, 6, 0).result.standing), name(TiffStanding::foreign));
    EXPECT_EQ(name(check_pages(Bytes(), 6, 4).result.standing), name(TiffStanding::cut));
    EXPECT_EQ(name(check_pages(Bytes(4096, 0), 6, 4).result.standing), name(TiffStanding::cut));
    EXPECT_EQ(name(check_pages(Bytes(f.bytes.begin(), f.bytes.begin() + 5), 6, 4).result.standing),
              name(TiffStanding::cut));
    const std::string text = "P5\n6 4\n65535\n";
    EXPECT_EQ(name(check_pages(Bytes(text.begin(), text.end()), 6, 4).result.standing),
              name(TiffStanding::foreign));
}

// The stacks the program writes, classic and BigTIFF, uncompressed and compressed in strips:
// complete with a page per frame; zeros from the last page's directory on (a power cut) leave a
// cut stack.
TEST(TiffCheck, StacksOfTheProgram) {
    constexpr int FRAMES = 6;
    for (const bool bigtiff : {false, true}) {
        for (const bool compress : {false, true}) {
            if (compress && !frameburst::deflate_available()) {
                continue;
            }
            SCOPED_TRACE(std::string(bigtiff ? "BigTIFF" : "classic") +
                         (compress ? ", compressed" : ""));
            test_support::TempDir dir;
            test_support::write_file(
                dir.file("in.his"),
                test_support::his_sequence(40, 30, 2, FRAMES, "comment").bytes());
            std::vector<std::string> args = {"in.his", "--quiet", "--stack", "s.tif"};
            if (bigtiff) {
                args.push_back("--bigtiff");
            }
            if (compress) {
                args.push_back("--compress");
            }
            ASSERT_EQ(test_support::run_in_process(dir, args).status, 0);
            Bytes f = test_support::read_file(dir.file("s.tif"));
            const PagesCheck whole = check_pages(f, 40, 30);
            EXPECT_EQ(name(whole.result.standing), name(TiffStanding::complete));
            EXPECT_EQ(whole.result.pages, static_cast<std::uint64_t>(FRAMES));
            EXPECT_LE(whole.reads, 4 + 5 * FRAMES);
            EXPECT_EQ(name(check_pages(f, 30, 40).result.standing), name(TiffStanding::foreign));

            // The last directory: the last one the chain reaches (offsets below 4 GiB).
            std::size_t field = bigtiff ? 8 : 4;
            std::size_t last = 0;
            for (int k = 0; k < FRAMES; ++k) {
                last = le32(f, field);
                const std::size_t entries = bigtiff ? le32(f, last) : le16(f, last);
                field = last + (bigtiff ? 8 + 20 * entries : 2 + 12 * entries);
            }
            ASSERT_EQ(le32(f, field), 0u) << "the chain ends after the last frame";
            std::fill(f.begin() + static_cast<std::ptrdiff_t>(last), f.end(), 0);
            EXPECT_EQ(name(check_pages(f, 40, 30).result.standing), name(TiffStanding::cut));
        }
    }
}

}  // namespace
