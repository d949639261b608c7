// The TIFF writer: exact bytes of small files, the strip arithmetic, and libtiff's reading of them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "deflate.h"
#include "test_support.h"
#include "tiff_directories.h"
#include "tiff_file.h"
#include "tiff_sink.h"
#include "tiff_writer.h"

namespace {

using frameburst::Fault;
using frameburst::write_tiff;
using test_support::Bytes;
using test_support::le16;
using test_support::le32;

// An image as the writer takes it: a row table over one block of cells.
struct Image {
    // The cells are 16-bit samples in row-major order; width and height stay int because
    // write_tiff takes them as int.
    int width;
    int height;
    std::vector<std::uint16_t> cells;
    std::vector<const std::uint16_t*> rows;

    // The product is taken in size_t so width times height is not computed in int. Each cell gets
    // i * 0x0123 + 0x4567 cut to 16 bits; the step is odd, so values repeat only every 65536 cells
    // and a misplaced sample shows up in a comparison.
    Image(int w, int h) : width(w), height(h), cells(static_cast<std::size_t>(w) * h) {
        for (std::size_t i = 0; i < cells.size(); ++i) {
            cells[i] = static_cast<std::uint16_t>(i * 0x0123 + 0x4567);
        }
        // Row r points at cells[r * w], so the row table aliases cells; cells must not grow or be
        // reassigned after this.
        for (int r = 0; r < h; ++r) {
            rows.push_back(cells.data() + static_cast<std::size_t>(r) * w);
        }
    }
};

// Expected bytes, spelled out field by field.
struct Expect {
    Bytes b;
    // Bytes are appended in call order, and each call returns *this so a whole file can be spelled
    // as one chain.
    Expect& u8(std::uint8_t x) {
        b.push_back(x);
        return *this;
    }
    // Little-endian, low byte first, matching the "II" byte order the files declare.
    Expect& u16(std::uint16_t x) { return u8(x & 0xFF).u8(x >> 8); }
    Expect& u32(std::uint32_t x) { return u16(x & 0xFFFF).u16(x >> 16); }
    // Exactly n bytes are copied, so passing strlen + 1 includes the terminating NUL as the file
    // stores it.
    Expect& text(const char* s, std::size_t n) {
        b.insert(b.end(), s, s + n);
        return *this;
    }
    // One 12-byte directory entry. For type 3 (16-bit) the value takes the first two bytes of the
    // 4-byte value field and two zero bytes pad it; other types fill the field with a 32-bit
    // value.
    Expect& entry(std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t value) {
        u16(tag).u16(type).u32(count);
        return type == 3 ? u16(static_cast<std::uint16_t>(value)).u16(0) : u32(value);
    }
    // Each sample is written as two little-endian bytes, which is how uncompressed 16-bit strip
    // data appears.
    Expect& samples(const std::vector<std::uint16_t>& s) {
        for (auto v : s) {
            u16(v);
        }
        return *this;
    }
};

// 5 x 2 samples make 20 bytes at offset 8, so the directory starts at 28. It holds 2 + 11 * 12 + 4
// = 138 bytes, and 28 + 138 = 166. Rows per strip is 8192 / 10 = 819, not cut down to the height
// of 2. "abc" with its NUL is 4 bytes and fits in the value field.
TEST(TiffWriter, InlineDescriptionFileIsExactly166Bytes) {
    test_support::TempDir dir;
    Image img(5, 2);
    const std::string path = dir.file("inline.tif");
    ASSERT_FALSE(write_tiff(path.c_str(), 5, 2, 16, img.rows.data(), "abc"));

    Expect e;
    e.text("II", 2).u16(42).u32(28).samples(img.cells);
    e.u16(11)
        .entry(256, 3, 1, 5)
        .entry(257, 3, 1, 2)
        .entry(258, 3, 1, 16)
        .entry(259, 3, 1, 1)
        .entry(262, 3, 1, 1)
        .u16(270)
        .u16(2)
        .u32(4)
        .text("abc", 4)
        .entry(273, 4, 1, 8)
        .entry(277, 3, 1, 1)
        .entry(278, 4, 1, 819)
        .entry(279, 4, 1, 20)
        .entry(284, 3, 1, 1)
        .u32(0);
    ASSERT_EQ(e.b.size(), 166u);
    EXPECT_EQ(test_support::read_file(path), e.b);
}

// The 17-byte description fills 8..24 and one zero byte pads it to 26, an even offset, where the 8
// data bytes start; the directory then sits at 34, and 34 + 138 = 172. Rows per strip is 8192 / 4
// = 2048.
TEST(TiffWriter, OddDescriptionAtOffset8IsPaddedFileIs172Bytes) {
    test_support::TempDir dir;
    Image img(2, 2);
    const char* desc = "frameburst\t0\t/\t1";
    ASSERT_EQ(std::strlen(desc), 16u);
    const std::string path = dir.file("first.tif");
    ASSERT_FALSE(write_tiff(path.c_str(), 2, 2, 16, img.rows.data(), desc));

    Expect e;
    e.text("II", 2).u16(42).u32(34).text(desc, 17).u8(0).samples(img.cells);
    e.u16(11)
        .entry(256, 3, 1, 2)
        .entry(257, 3, 1, 2)
        .entry(258, 3, 1, 16)
        .entry(259, 3, 1, 1)
        .entry(262, 3, 1, 1)
        .entry(270, 2, 17, 8)
        .entry(273, 4, 1, 26)
        .entry(277, 3, 1, 1)
        .entry(278, 4, 1, 2048)
        .entry(279, 4, 1, 8)
        .entry(284, 3, 1, 1)
        .u32(0);
    ASSERT_EQ(e.b.size(), 172u);
    EXPECT_EQ(test_support::read_file(path), e.b);
}

// Where the description goes for each size: inline up to 4 bytes with its NUL, else at offset 8.
TEST(TiffWriter, DescriptionPlacement) {
    // data_offset is where the first sample must land; entries is 10 without a description and 11
    // with one.
    struct Case {
        const char* description;  // nullptr: none
        std::uint32_t data_offset;
        std::uint16_t entries;
    };
    // "abcd" takes 5 bytes at 8..12 and is padded to 14; "abcde" takes 6 and ends at 14 with no
    // pad; "" and up to "abc" fit inline, so data stays at 8.
    const Case cases[] = {
        {nullptr, 8, 10}, {"", 8, 11},      {"ab", 8, 11},
        {"abc", 8, 11},   {"abcd", 14, 11}, {"abcde", 14, 11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description != nullptr ? c.description : "(none)");
        test_support::TempDir dir;
        Image img(3, 1);
        const std::string path = dir.file("d.tif");
        ASSERT_FALSE(write_tiff(path.c_str(), 3, 1, 16, img.rows.data(), c.description));
        const Bytes b = test_support::read_file(path);
        const std::vector<test_support::TiffDirectory> directories =
            test_support::tiff_directories(b);
        ASSERT_EQ(directories.size(), 1u);
        const test_support::TiffDirectory& ifd = directories[0];
        ASSERT_EQ(ifd.entries.size(), c.entries);
        // A 3 x 1 image is one 6-byte strip, and the directory follows it directly.
        EXPECT_EQ(ifd.at, c.data_offset + 6);  // one 6-byte strip after the description
        // The directory ends the file: a 2-byte count, 12 bytes per entry and the 4-byte
        // next-directory offset.
        EXPECT_EQ(b.size(), ifd.at + 2 + 12u * c.entries + 4);
        EXPECT_EQ(le16(b, c.data_offset), img.cells[0]);
        const test_support::TiffEntry* description = ifd.find(270);
        EXPECT_EQ(description != nullptr, c.description != nullptr);
        if (description != nullptr) {
            const auto count = static_cast<std::uint32_t>(description->count);
            const auto field = static_cast<long>(description->field_at);
            EXPECT_EQ(count, std::strlen(c.description) + 1);
            // Inline text is padded with zeros to four bytes; want starts as four zeros and takes
            // count - 1 characters, so the NUL and the pad both compare as zero.
            if (count <= 4) {
                Bytes inline_value(b.begin() + field, b.begin() + field + 4);
                Bytes want(4, 0);
                std::memcpy(want.data(), c.description, count - 1);
                EXPECT_EQ(inline_value, want);
            } else {
                // Longer text is stored out of line, and the field holds its offset, 8; the memcmp
                // over count bytes checks the NUL too.
                EXPECT_EQ(le32(b, static_cast<std::size_t>(field)), 8u);
                EXPECT_EQ(0, std::memcmp(b.data() + 8, c.description, count));
            }
        }

        // The file is read back through libtiff, which must accept it without warnings and give
        // back the same samples and description.
        const auto img_read = test_support::read_tiff(path);
        ASSERT_TRUE(img_read.opened);
        // The streamed text is only evaluated when the expectation fails, so front() is reached
        // only when messages is not empty.
        EXPECT_TRUE(img_read.messages.empty()) << img_read.messages.front();
        EXPECT_EQ(img_read.has_description, c.description != nullptr);
        if (c.description != nullptr) {
            EXPECT_EQ(img_read.description, c.description);
        }
        EXPECT_EQ(img_read.samples, img.cells);
    }
}

// The strip rule at 16 bits: strips of at most 8192 bytes, a longer row on its own, and the
// offset and count arrays after the data when there is more than one strip.
TEST(TiffWriter, StripArithmetic) {
    // rows_per_strip is 8192 / (2 * width), at least 1. It is not capped at the height: 64 x 48
    // gives 128-byte rows and 64 rows per strip, so a single strip.
    struct Case {
        int width, height;
        std::uint32_t rows_per_strip, strips;
    };
    // 4096 wide makes 8192-byte rows, one per strip; 2048 x 5 takes 2 rows per strip in 3 strips;
    // 5000 wide makes a 10000-byte row, alone in its strip; 1 x 9000 takes 4096 rows per strip,
    // and ceil(9000 / 4096) = 3.
    const Case cases[] = {
        {4096, 3, 1, 3}, {4096, 1, 1, 1}, {4095, 2, 1, 2},    {2048, 5, 2, 3},
        {2048, 4, 2, 2}, {5000, 2, 1, 2}, {1, 9000, 4096, 3}, {64, 48, 64, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
        test_support::TempDir dir;
        Image img(c.width, c.height);
        const std::string path = dir.file("s.tif");
        ASSERT_FALSE(write_tiff(path.c_str(), c.width, c.height, 16, img.rows.data(), "xy"));
        const Bytes b = test_support::read_file(path);
        const std::vector<test_support::TiffDirectory> directories =
            test_support::tiff_directories(b);
        ASSERT_EQ(directories.size(), 1u);
        const test_support::TiffDirectory& directory = directories[0];
        const auto ifd = static_cast<std::uint32_t>(directory.at);
        const std::uint32_t data_bytes = 2u * c.width * c.height;
        // The value field of an entry as a number: the value itself, or where the values lie.
        const auto field = [&](std::uint16_t tag) {
            const test_support::TiffEntry* e = directory.find(tag);
            return e == nullptr ? 0u : le32(b, static_cast<std::size_t>(e->field_at));
        };
        const std::uint32_t offsets_at = field(273);
        const std::uint32_t counts_at = field(279);
        const std::uint32_t rows_per_strip = field(278);
        const test_support::TiffEntry* offsets = directory.find(273);
        // The strip count is the value count of the offsets entry (273).
        const auto strips = static_cast<std::uint32_t>(offsets == nullptr ? 0 : offsets->count);
        EXPECT_EQ(rows_per_strip, c.rows_per_strip);
        ASSERT_EQ(strips, c.strips);
        // With one strip the 4-byte field holds the offset and byte count themselves, and the
        // directory follows the data.
        if (c.strips == 1) {
            EXPECT_EQ(offsets_at, 8u);
            EXPECT_EQ(counts_at, data_bytes);
            EXPECT_EQ(ifd, 8 + data_bytes);
        } else {
            // With more strips the layout is data, the offsets array, the counts array and then
            // the directory, each array 4 bytes per strip.
            EXPECT_EQ(offsets_at, 8 + data_bytes);  // the arrays follow the data
            EXPECT_EQ(counts_at, offsets_at + 4 * c.strips);
            EXPECT_EQ(ifd, counts_at + 4 * c.strips);
            std::uint32_t expect_offset = 8, total = 0;
            for (std::uint32_t s = 0; s < c.strips; ++s) {
                // The last strip may be short: 2048 x 5 gives 2, 2 and 1 rows, so counts of 8192,
                // 8192 and 4096 bytes.
                const std::uint32_t rows =
                    std::min<std::uint32_t>(c.rows_per_strip, c.height - s * c.rows_per_strip);
                EXPECT_EQ(le32(b, offsets_at + 4 * s), expect_offset);
                EXPECT_EQ(le32(b, counts_at + 4 * s), rows * 2u * c.width);
                expect_offset += rows * 2u * c.width;
                total += le32(b, counts_at + 4 * s);
            }
            EXPECT_EQ(total, data_bytes);
        }
        const auto t = test_support::read_tiff(path);
        ASSERT_TRUE(t.opened);
        EXPECT_TRUE(t.messages.empty()) << t.messages.front();
        EXPECT_EQ(t.strip_count, c.strips);
        EXPECT_EQ(t.samples, img.cells);
    }
}

// Rows that lie apart in memory are written as well as rows of one block.
TEST(TiffWriter, RowsNeedNotBeContiguous) {
    test_support::TempDir dir;
    const int width = 3000, height = 7;
    std::vector<std::vector<std::uint16_t>> storage;
    std::vector<const std::uint16_t*> rows;
    std::vector<std::uint16_t> all;
    // All row vectors are created before any data pointer is taken, and row r lives in
    // storage[height - 1 - r], so the rows lie in reverse order in separate blocks.
    for (int r = height - 1; r >= 0; --r) {
        storage.emplace_back(width);
    }
    for (int r = 0; r < height; ++r) {
        auto& row = storage[static_cast<std::size_t>(height - 1 - r)];
        for (int x = 0; x < width; ++x) {
            // The largest value, 6 * 1000 + 2999, fits in 16 bits. Rows of 6000 bytes give one row
            // per strip, so seven strips.
            row[static_cast<std::size_t>(x)] = static_cast<std::uint16_t>(r * 1000 + x);
        }
        rows.push_back(row.data());
        all.insert(all.end(), row.begin(), row.end());
    }
    const std::string path = dir.file("apart.tif");
    ASSERT_FALSE(write_tiff(path.c_str(), width, height, 16, rows.data(), nullptr));
    const auto t = test_support::read_tiff(path);
    ASSERT_TRUE(t.opened);
    EXPECT_TRUE(t.messages.empty());
    EXPECT_EQ(t.samples, all);
}

// Rows handed over in pieces of any size, empty ones included, make the file that one call
// makes, byte for byte, with and without compression.
TEST(TiffWriter, PiecesOfAnySizeMakeTheSameFile) {
    test_support::TempDir dir;
    Image img(5, 9);
    frameburst::Deflater deflater(1);
    // The empty initializer is the uncompressed case. The deflate case is added only where deflate
    // is available: 20 bytes per strip is two 10-byte rows.
    std::vector<frameburst::TiffCompression> compressions = {{}};
    if (frameburst::deflate_available()) {
        compressions.push_back(frameburst::TiffCompression{&deflater, 20});  // strips of 2 rows
    }
    // Each cut adds up to the nine rows and puts zero-row calls first, between pieces and last.
    const std::vector<std::vector<int>> cuts = {
        {0, 9}, {0, 0, 4, 0, 5, 0}, {1, 1, 1, 1, 1, 1, 1, 1, 1, 0}};
    for (const frameburst::TiffCompression& compression : compressions) {
        SCOPED_TRACE(compression.deflater != nullptr ? "compressed" : "uncompressed");
        // A fatal assertion in this lambda returns from the lambda only, not from the test.
        const auto write = [&](const std::string& path, const std::vector<int>& pieces) {
            frameburst::TiffPieceWriter writer;
            ASSERT_FALSE(writer.begin(path.c_str(), 5, 9, 16, "d", compression));
            int row = 0;
            for (const int n : pieces) {
                ASSERT_FALSE(writer.write_rows(img.rows.data() + row, n));
                row += n;
            }
            ASSERT_FALSE(writer.publish());
        };
        // whole.tif is the one-call reference for this compression; pieces.tif is overwritten for
        // each cut and compared against it byte for byte.
        write(dir.file("whole.tif"), {9});
        for (const auto& pieces : cuts) {
            SCOPED_TRACE(testing::PrintToString(pieces));
            write(dir.file("pieces.tif"), pieces);
            EXPECT_EQ(test_support::read_file(dir.file("pieces.tif")),
                      test_support::read_file(dir.file("whole.tif")));
        }
        // Only the last cut's file is read back through libtiff, after every cut was already shown
        // equal to the reference.
        const auto t = test_support::read_tiff(dir.file("pieces.tif"));
        EXPECT_TRUE(t.opened && t.messages.empty());
        EXPECT_EQ(t.samples, img.cells);
    }
}

// Into a sink in memory the encoder writes exactly the file the writer publishes, so encoding needs
// no file.
TEST(TiffWriter, EncoderIntoAnySink) {
    test_support::TempDir dir;
    Image img(301, 47);
    frameburst::Deflater deflater(3);
    std::vector<frameburst::TiffCompression> compressions = {{}};
    if (frameburst::deflate_available()) {
        compressions.push_back(frameburst::TiffCompression{&deflater, 4096});
    }
    for (const frameburst::TiffCompression& compression : compressions) {
        SCOPED_TRACE(compression.deflater != nullptr ? "compressed" : "uncompressed");
        const std::string path = dir.file("file.tif");
        frameburst::TiffPieceWriter writer;
        ASSERT_FALSE(writer.begin(path.c_str(), 301, 47, 16, "described", compression));
        ASSERT_FALSE(writer.write_rows(img.rows.data(), 47));
        ASSERT_FALSE(writer.publish());

        // The same image, description and compression go into a memory sink, so the encoder's
        // bytes can be compared with the published file.
        frameburst::TiffMemorySink sink;
        frameburst::TiffEncoder encoder;
        ASSERT_FALSE(encoder.begin(sink, "memory", 301, 47, 16, "described", compression));
        EXPECT_TRUE(sink.bytes.empty()) << "nothing is written before the first rows";
        // The rows arrive in two calls, 20 and then 27. complete() stays false until all 47 rows
        // have been given.
        ASSERT_FALSE(encoder.write_rows(img.rows.data(), 20));
        EXPECT_FALSE(encoder.complete());
        ASSERT_FALSE(encoder.write_rows(img.rows.data() + 20, 27));
        EXPECT_TRUE(encoder.complete());
        EXPECT_EQ(sink.bytes, test_support::read_file(path));
    }
}

// Failures leave nothing under the output name nor beside it, and an existing file stays.
TEST(TiffWriter, FailuresLeaveNoFile) {
    test_support::TempDir dir;
    Image img(4, 4);
    // Refused arguments.
    const std::string refused = dir.file("refused.tif");
    // A zero width and a negative height are refused, and a refused call is expected to create no
    // file.
    EXPECT_TRUE(write_tiff(refused.c_str(), 0, 4, 16, img.rows.data(), nullptr));
    EXPECT_TRUE(write_tiff(refused.c_str(), 4, -1, 16, img.rows.data(), nullptr));
    // A directory that does not exist.
    const std::string nowhere = dir.file("missing/a0001.tif");
    // The failure text names the fault and the path that could not be stored.
    const auto r = write_tiff(nowhere.c_str(), 4, 4, 16, img.rows.data(), nullptr);
    EXPECT_EQ(frameburst::failure_text(r), test_support::message(Fault::not_stored, nowhere));
    // A directory standing under the output name.
    const std::string taken = dir.file("a0001.tif");
    // A directory standing under the output name has to make the write fail.
    ASSERT_EQ(0, ::mkdir(taken.c_str(), 0755));
    const auto t = write_tiff(taken.c_str(), 4, 4, 16, img.rows.data(), "x");
    EXPECT_EQ(frameburst::failure_text(t), test_support::message(Fault::not_stored, taken));
    // Only that directory remains, so neither refused.tif nor any temporary file beside the output
    // name was left behind.
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"a0001.tif"});
}

}  // namespace

// A link under the output name (hard or symbolic, to another file) is replaced by the new file,
// never written through: the file it links to stays as it was. So does whatever stands under the
// names of temporary files of another form.
TEST(TiffWriter, LinksUnderTheNameAreReplacedNotWrittenThrough) {
    test_support::TempDir dir;
    Image img(4, 3);
    const Bytes kept(50, 0x33);
    test_support::write_file(dir.file("kept.dat"), kept);
    // a0001.tif is a hard link and a0002.tif a symbolic link to kept.dat. a0003.tif.part is a
    // symbolic link under a temporary-looking name beside a0003.tif.
    ASSERT_EQ(0, ::link(dir.file("kept.dat").c_str(), dir.file("a0001.tif").c_str()));
    ASSERT_EQ(0, ::symlink("kept.dat", dir.file("a0002.tif").c_str()));
    ASSERT_EQ(0, ::symlink("kept.dat", dir.file("a0003.tif.part").c_str()));
    for (const char* name : {"a0001.tif", "a0002.tif", "a0003.tif"}) {
        SCOPED_TRACE(name);
        const std::string path = dir.file(name);
        ASSERT_FALSE(write_tiff(path.c_str(), 4, 3, 16, img.rows.data(), nullptr));
        const auto t = test_support::read_tiff(path);
        EXPECT_TRUE(t.opened && t.messages.empty());
        EXPECT_EQ(t.samples, img.cells);
        // lstat does not follow a symbolic link, so a regular file with one link shows that the
        // name now holds its own new file.
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_nlink, 1u);
    }
    // The link target must be byte-for-byte unchanged after all three writes.
    EXPECT_EQ(test_support::read_file(dir.file("kept.dat")), kept);
    // a0003.tif.part is still listed, so the writer neither wrote through it nor removed it.
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"a0001.tif", "a0002.tif", "a0003.tif",
                                                       "a0003.tif.part", "kept.dat"}));
}
