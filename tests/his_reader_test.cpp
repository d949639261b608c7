// HIS reading through the reader a conversion runs (HisInput, HisFrameStream), from a file and
// from a stream: the first header and comment, whole frames of both pixel types in one piece and in
// several, and every failure with its message.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "allocation_failure.h"
#include "his_file.h"
#include "his_frame_stream.h"
#include "his_frames.h"
#include "his_reader.h"
#include "test_support.h"

namespace {

using namespace frameburst;
using test_support::Bytes;
using test_support::his_sequence;
using test_support::HisField;
using test_support::HisFile;

// An in-memory input stream over a copy of `bytes`.
class MemoryStream {
  public:
    explicit MemoryStream(const Bytes& bytes) : data_(bytes) {
        data_.push_back(0);  // fmemopen wants a non-empty buffer
        file_ = ::fmemopen(data_.data(), bytes.size(), "rb");
        if (bytes.empty()) {
            std::fgetc(file_);  // make the stream sit at its end
        }
    }
    ~MemoryStream() { std::fclose(file_); }
    MemoryStream(const MemoryStream&) = delete;
    MemoryStream& operator=(const MemoryStream&) = delete;
    std::FILE* get() const { return file_; }

  private:
    Bytes data_;
    std::FILE* file_;
};

TEST(HisUnpack, GroupsAndTails) {
    struct Case {
        Bytes packed;
        std::vector<std::uint16_t> samples;
    };
    const Case cases[] = {
        {{0xAB, 0xCD, 0xEF}, {0xABC, 0xDEF}},
        {{0xFF, 0xF0, 0x0F}, {0xFFF, 0x00F}},
        {{0x12, 0x34, 0x56}, {0x123, 0x456}},
        {{0x12, 0x34, 0x56, 0xAB}, {0x123, 0x456, 0xAB0}},  // odd count: low nibble is 0
        {{0x12, 0x34, 0x56, 0xAB, 0xCD}, {0x123, 0x456, 0xABC}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(unpacked_sample_count(c.packed.size()), c.samples.size());
        // One guard cell after the samples shows nothing is written beyond them.
        std::vector<std::uint16_t> out(c.samples.size() + 1, 0x5A5A);
        unpack_12bit(c.packed.data(), c.packed.size(), out.data());
        EXPECT_EQ(std::vector<std::uint16_t>(out.begin(), out.end() - 1), c.samples);
        EXPECT_EQ(out.back(), 0x5A5A);
    }
}

// Where the reader takes the bytes from: a file, which it also reads at offsets, or a stream,
// which it reads only in order, as the standard input or a pipe.
enum class Source { file, stream };

const Source SOURCES[] = {Source::file, Source::stream};

const char* source_name(Source s) {
    return s == Source::file ? "file" : "stream";
}

// Reads the first header and comment of `bytes` from `source`, as a conversion begins.
Failure read_first(const Bytes& bytes, Source source, HIS_Header& header) {
    HisInput input;  // its stream buffer outlives the stream
    if (source == Source::stream) {
        MemoryStream in(bytes);
        input.adopt(in.get());
        return input.read_first(header);
    }
    test_support::TempDir dir;
    test_support::write_file(dir.file("in.his"), bytes);
    EXPECT_TRUE(input.open(dir.file("in.his"), false));
    return input.read_first(header);
}

// Reads every frame of `bytes` from `source` into `frames`; the failure that ended them.
Failure read_frames(const Bytes& bytes, Source source, std::vector<his_frames::Frame>& frames) {
    HisInput input;  // its stream buffer outlives the stream
    if (source == Source::stream) {
        MemoryStream in(bytes);
        input.adopt(in.get());
        return his_frames::read_all(input, "in.his", frames);
    }
    test_support::TempDir dir;
    test_support::write_file(dir.file("in.his"), bytes);
    EXPECT_TRUE(input.open(dir.file("in.his"), false));
    return his_frames::read_all(input, "in.his", frames);
}

TEST(HisReadFirst, DecodesTheFirstHeaderAndComment) {
    HisFile his = his_sequence(640, 480, 6, 1, "a comment");
    his.announced = 0x12345678;
    his.size = 64 + 9;  // the first header and comment need no pixel bytes
    const Bytes bytes = his.bytes();
    for (Source source : SOURCES) {
        SCOPED_TRACE(source_name(source));
        HIS_Header header;
        const Failure f = read_first(bytes, source, header);
        ASSERT_FALSE(f) << failure_text(f);
        EXPECT_TRUE(his_has_id(header));
        EXPECT_EQ(header.comment_length, 9);
        EXPECT_EQ(header.width, 640);
        EXPECT_EQ(header.height, 480);
        EXPECT_EQ(header.pixel_type, HIS_TYPE_12BIT_PACKED);
        EXPECT_EQ(his_frame_count(header), 0x12345678u);
        EXPECT_EQ(header.comment, "a comment");
        EXPECT_EQ(header.reserved_8[0], bytes[8]);
        EXPECT_EQ(header.reserved_18[45], bytes[63]);
    }
}

// Each failure of the first header, with its message and the reader's own code, which a
// conversion shows as its return value.
TEST(HisReadFirst, FailuresAndTheirMessages) {
    auto comment_of_length = [](int length, std::size_t present) {
        HisFile his = his_sequence(2, 2, 2, 1, std::string(std::max(length, 0), 'c'));
        if (length < 0) {
            his.changes = {{0, HisField::comment_length, length}};
        }
        his.size = static_cast<long long>(64 + present);
        return his.bytes();
    };
    struct Case {
        const char* name;
        Bytes file;
        Fault fault;
        int code;
        std::string text;
    };
    const Case cases[] = {
        {"short header", Bytes(63, 'I'), Fault::first_header_short, -21,
         test_support::message(Fault::first_header_short)},
        {"empty file", Bytes{}, Fault::first_header_short, -21,
         test_support::message(Fault::first_header_short)},
        {"comment length -1", comment_of_length(-1, 10), Fault::comment_length_negative, -12,
         test_support::message(Fault::comment_length_negative)},
        {"comment length -32768", comment_of_length(-32768, 10), Fault::comment_length_negative,
         -12, test_support::message(Fault::comment_length_negative)},
        {"comment cut", comment_of_length(20, 19), Fault::comment_short, -13,
         test_support::message(Fault::comment_short)},
        {"comment of 0", comment_of_length(0, 0), Fault::none, 0, ""},
        {"comment of 32767", comment_of_length(32767, 32767), Fault::none, 0, ""},
    };
    for (const Case& c : cases) {
        for (Source source : SOURCES) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << source_name(source));
            HIS_Header header;
            const Failure f = read_first(c.file, source, header);
            EXPECT_EQ(f.fault, c.fault);
            EXPECT_EQ(failure_text(f), c.text);
            EXPECT_EQ(failure_return_value(f.fault, true), c.code);
            EXPECT_FALSE(failure_on_standard_output(f.fault));
        }
    }

    HisInput input;
    EXPECT_FALSE(input.open("/nonexistent/in.his", false));
}

// Frames small enough to be read whole with their header, and frames read in pieces: at their
// offsets from a file, through a stream otherwise.
TEST(HisReadFrames, ReadsWholeSequencesOfBothTypes) {
    struct Case {
        int width, height, type;
        const char* comment;
    };
    const Case cases[] = {
        {5, 3, 2, "sixteen"}, {7, 3, 6, "twelve, odd sample count"}, {4, 4, 6, ""}, {1, 1, 6, "x"},
        {300, 200, 2, ""},    // one piece
        {700, 400, 2, "16"},  // three pieces
        {1001, 301, 6, ""},   // three pieces of odd rows, the last ending on half a group
    };
    for (const Case& c : cases) {
        const HisFile seq = his_sequence(c.width, c.height, c.type, 3, c.comment);
        const Bytes bytes = seq.bytes();
        const std::size_t frame_bytes = seq.frame_bytes(0);
        for (Source source : SOURCES) {
            SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " type " << c.type
                                            << ", " << source_name(source));
            std::vector<his_frames::Frame> frames;
            const Failure failed = read_frames(bytes, source, frames);
            EXPECT_EQ(failure_text(failed), "");
            ASSERT_EQ(frames.size(), 3u);
            for (std::size_t k = 0; k < frames.size(); ++k) {
                const HisFrameHead& head = frames[k].head;
                EXPECT_EQ(head.offset, k * frame_bytes);
                EXPECT_TRUE(std::equal(head.bytes.begin(), head.bytes.end(),
                                       bytes.begin() + static_cast<long>(k * frame_bytes)));
                EXPECT_EQ(head.header.comment, c.comment);
                EXPECT_EQ(head.header.width, c.width);
                EXPECT_EQ(frames[k].samples, seq.delivered(static_cast<std::uint32_t>(k)))
                    << "frame " << k;
            }
        }
    }
}

// Every way a later frame can fail, each with its message; the frame before it reads normally.
TEST(HisReadFrames, FailuresAndTheirMessages) {
    const HisFile good = his_sequence(40, 30, 2, 1, "ok");
    const HisFile good12 = his_sequence(41, 30, 6, 1, "ok");
    const HisFile large = his_sequence(1001, 300, 2, 1, "");  // pieces of 130 rows
    // `first` and a second frame of its size and type with `comment`, changed by `changes` and
    // cut `cut` bytes after its start (negative: whole).
    auto second = [](const HisFile& first, const std::string& comment,
                     std::vector<HisFile::Change> changes, long long cut = -1) {
        HisFile his = first;
        his.frames = 2;
        his.comments = {first.comment(0), comment};
        his.changes = std::move(changes);
        if (cut >= 0) {
            his.size = static_cast<long long>(his.header_at(1)) + cut;
        }
        return his.bytes();
    };

    struct Case {
        const char* name;
        const HisFile* first;
        Bytes input;
        std::string err;
    };
    const Case cases[] = {
        {"header cut after 10 bytes", &good, second(good, "", {}, 10),
         test_support::message(Fault::header_short)},
        {"no IM mark", &good, second(good, "", {{1, HisField::mark, test_support::HIS_NOT_MARK}}),
         test_support::message(Fault::not_his)},
        {"comment length -1", &good, second(good, "", {{1, HisField::comment_length, -1}}),
         test_support::message(Fault::comment_length_negative)},
        {"comment cut", &good, second(good, "twelve chars", {}, 64 + 5),
         test_support::message(Fault::comment_short)},
        // 1000 whole samples and half of the next one.
        {"16-bit pixels cut", &good, second(good, "c", {}, 64 + 1 + 2001),
         test_support::message(Fault::pixels_short, "", {1000})},
        {"12-bit pixels cut", &good12, second(good12, "", {}, 64 + 1234),
         test_support::message(Fault::pixels_short, "", {1234})},
        // In the second piece, which begins at byte 260260.
        {"pixels cut in a later piece", &large, second(large, "", {}, 64 + 300001),
         test_support::message(Fault::pixels_short, "", {150000})},
        {"other width", &good, second(good, "", {{1, HisField::width, 41}}),
         test_support::message(Fault::frame_changed, "", {41, 30, 2, 40, 30, 2})},
        {"other height", &good, second(good, "", {{1, HisField::height, 29}}),
         test_support::message(Fault::frame_changed, "", {40, 29, 2, 40, 30, 2})},
        {"other pixel type", &good, second(good, "", {{1, HisField::pixel_type, 6}}),
         test_support::message(Fault::frame_changed, "", {40, 30, 6, 40, 30, 2})},
        {"unknown pixel type", &good, second(good, "", {{1, HisField::pixel_type, 5}}),
         test_support::message(Fault::pixel_type_changed, "", {5})},
    };
    for (const Case& c : cases) {
        for (Source source : SOURCES) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << source_name(source));
            std::vector<his_frames::Frame> frames;
            const Failure failed = read_frames(c.input, source, frames);
            EXPECT_EQ(failure_text(failed), c.err);
            ASSERT_EQ(frames.size(), 1u);
            EXPECT_EQ(frames[0].samples, c.first->delivered(0));
        }
    }
}

// A header that claims the largest frame sizes is sized in 64 bits and fails on the bytes that
// are actually there, without obtaining memory for the bytes that are not.
TEST(HisReadFrames, LargestFramesAreSizedWithoutOverflow) {
    for (int type : {2, 6}) {
        HIS_Header h;
        h.width = 32767;
        h.height = 32767;
        h.pixel_type = static_cast<std::int16_t>(type);
        const HisFrameShape shape = his_frame_shape(h);
        EXPECT_EQ(shape.sample_count, 32767ull * 32767ull);
        EXPECT_EQ(shape.pixel_bytes,
                  type == 2 ? 2 * 32767ull * 32767ull : 3 * 32767ull * 32767ull / 2);

        HisFile his = his_sequence(32767, 32767, type, 1);
        his.size = 64 + 101;
        const Bytes b = his.bytes();
        for (Source source : SOURCES) {
            SCOPED_TRACE(testing::Message() << "type " << type << ", " << source_name(source));
            std::vector<his_frames::Frame> frames;
            Failure failed;
            {
                // Memory for the whole frame would be gigabytes: any request of 16 MiB fails.
                std::unique_ptr<test_support::FailAllocations> limit;
                if (test_support::allocation_failures_available()) {
                    limit = std::make_unique<test_support::FailAllocations>(std::size_t{16} << 20);
                }
                failed = read_frames(b, source, frames);
            }
            EXPECT_EQ(failure_text(failed),
                      type == 2 ? test_support::message(Fault::pixels_short, "", {50})
                                : test_support::message(Fault::pixels_short, "", {101}));
            EXPECT_TRUE(frames.empty());
        }
    }
}

}  // namespace
