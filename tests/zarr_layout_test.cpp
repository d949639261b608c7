// The Zarr store's layout: the default chunks hold whole frames up to 16 MiB and split larger
// frames along y (and very wide rows along x), without overflow for any frame size; the metadata
// texts are the exact bytes readers get; the conversion marker reads back exactly what was
// written and nothing else, whatever the file on disk holds.
#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>

#include "zarr_layout.h"

namespace {

using frameburst::ZarrConversion;
using frameburst::ZarrExtent;

// Chunk sizes below are checked against a 4 MiB target: with 2-byte samples a 512 x 512 frame is
// 512 KiB, so 8 frames fill a chunk.
constexpr std::uint64_t MiB = std::uint64_t{1} << 20;
// The largest count and index are used to show that counts and keys neither wrap nor lose digits
// at the top of the range.
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// Extents are compared as text so that a failing row prints all three axes in gtest's message.
std::string extent_text(const ZarrExtent& e) {
    return std::to_string(e.t) + " x " + std::to_string(e.y) + " x " + std::to_string(e.x);
}

// Each row gives an input shape and the chunk extent expected, for example: 100 x 100 frames are
// 20,000 bytes, and 4,194,304 / 20,000 rounds down to 209 frames; 3000-sample rows are 6,000
// bytes, giving 699 rows.
TEST(ZarrLayout, Chunks) {
    struct Row {
        const char* what;
        // Zero frames stands for a count not known: t then takes the full 4 MiB share instead of
        // being clamped to the count, as the 6-frame row is.
        std::uint64_t frames;
        std::uint64_t height;
        std::uint64_t width;
        // A zero axis means not asked: {7, 0, 0} keeps whole frames along y and x, even for a
        // frame over 16 MiB, while given axes are taken as they are, even past the array's size.
        ZarrExtent asked;
        ZarrExtent chunks;
    };
    // In the 2^62-row case, height x width x 2 bytes is 2^64, one past what uint64 holds; the
    // expected 1 MiB rows of 4 bytes show that the size is reckoned without wrapping.
    const Row rows[] = {
        {"512 KiB frames: 8 to a chunk", 100000, 512, 512, {}, {8, 512, 512}},
        {"fewer frames than fill a chunk", 6, 512, 512, {}, {6, 512, 512}},
        {"frames not known", 0, 512, 512, {}, {8, 512, 512}},
        {"frame size not dividing 4 MiB", 0, 100, 100, {}, {209, 100, 100}},
        {"one frame, small", 1, 3, 5, {}, {1, 3, 5}},
        {"a frame of exactly 16 MiB", 5, 4096, 2048, {}, {1, 4096, 2048}},
        {"a frame of 8 MiB: one to a chunk", 5, 2048, 2048, {}, {1, 2048, 2048}},
        {"a frame over 16 MiB: split along y", 5, 4097, 2048, {}, {1, 1024, 2048}},
        {"split, rows not dividing 4 MiB", 0, 3000, 3000, {}, {1, 699, 3000}},
        {"a row of exactly 4 MiB", 0, 5, 2 * MiB, {}, {1, 1, 2 * MiB}},
        {"rows wider than 4 MiB: split along x", 0, 2, 5000000, {}, {1, 1, 2 * MiB}},
        {"2^31 x 2^31 samples",
         0,
         std::uint64_t{1} << 31,
         std::uint64_t{1} << 31,
         {},
         {1, 1, 2 * MiB}},
        {"2^62 rows of 2 samples", 0, std::uint64_t{1} << 62, 2, {}, {1, MiB, 2}},
        {"height 0 counts as 1", 0, 0, 8, {}, {MiB / 4, 1, 8}},
        {"asked t alone: whole frames", 0, 512, 256, {7, 0, 0}, {7, 512, 256}},
        {"asked t of a large frame", 0, 4097, 2048, {2, 0, 0}, {2, 4097, 2048}},
        {"asked t, y and x", 100, 512, 256, {3, 100, 200}, {3, 100, 200}},
        {"asked larger than the array", 4, 10, 10, {5, 1000, 1000}, {5, 1000, 1000}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const ZarrExtent chunks =
            frameburst::zarr_chunks(row.frames, row.height, row.width, row.asked);
        EXPECT_EQ(extent_text(chunks), extent_text(row.chunks));
    }
}

// The count is the ceiling of the length over the chunk: 9 over 4 gives 3, and U64_MAX over 2
// gives U64_MAX / 2 + 1, so the rounding up must not add before dividing.
TEST(ZarrLayout, ChunkCountAndKeys) {
    EXPECT_EQ(frameburst::zarr_chunk_count(0, 4), 0u);
    EXPECT_EQ(frameburst::zarr_chunk_count(8, 4), 2u);
    EXPECT_EQ(frameburst::zarr_chunk_count(9, 4), 3u);
    EXPECT_EQ(frameburst::zarr_chunk_count(U64_MAX, 1), U64_MAX);
    EXPECT_EQ(frameburst::zarr_chunk_count(U64_MAX, 2), U64_MAX / 2 + 1);
    // Keys are t/y/x chunk indices in decimal joined by slashes, matching the "/" dimension
    // separator the array text declares.
    EXPECT_EQ(frameburst::zarr_chunk_key(0, 0, 0), "0/0/0");
    EXPECT_EQ(frameburst::zarr_chunk_key(12, 3, U64_MAX), "12/3/18446744073709551615");
}

// The metadata texts are compared byte for byte: four-space indentation, keys in sorted order, a
// trailing newline, and "<u2" for little-endian 16-bit samples.
TEST(ZarrLayout, GroupAndArrayTexts) {
    EXPECT_EQ(frameburst::zarr_group_text(), "{\n    \"zarr_format\": 2\n}\n");
    EXPECT_EQ(frameburst::zarr_array_text({1000, 48, 64}, {32, 48, 64}, 0),
              R"({
    "chunks": [
        32,
        48,
        64
    ],
    "compressor": null,
    "dimension_separator": "/",
    "dtype": "<u2",
    "fill_value": 0,
    "filters": null,
    "order": "C",
    "shape": [
        1000,
        48,
        64
    ],
    "zarr_format": 2
}
)");
    struct Row {
        int level;
        const char* compressor;
    };
    // Levels of zero or below mean no compressor; levels above 9 are recorded as 9, the highest
    // zlib level.
    const Row rows[] = {
        {0, "null"},
        {-1, "null"},
        {1, "{\n        \"id\": \"zlib\",\n        \"level\": 1\n    }"},
        {9, "{\n        \"id\": \"zlib\",\n        \"level\": 9\n    }"},
        {12, "{\n        \"id\": \"zlib\",\n        \"level\": 9\n    }"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.level);
        const std::string text = frameburst::zarr_array_text({1, 2, 3}, {1, 2, 3}, row.level);
        // Searching for the compressor followed directly by the next key pins the whole compressor
        // value, not just its start.
        EXPECT_NE(text.find(std::string("\"compressor\": ") + row.compressor +
                            ",\n    \"dimension_separator\""),
                  std::string::npos)
            << text;
    }
}

// Without a usable interval (zero, negative, NaN or infinite) the t scale is 1 and no axis gets a
// unit.
TEST(ZarrLayout, AttributesWithoutInterval) {
    const std::string expected = R"({
    "multiscales": [
        {
            "axes": [
                {
                    "name": "t",
                    "type": "time"
                },
                {
                    "name": "y",
                    "type": "space"
                },
                {
                    "name": "x",
                    "type": "space"
                }
            ],
            "datasets": [
                {
                    "coordinateTransformations": [
                        {
                            "scale": [
                                1,
                                1,
                                1
                            ],
                            "type": "scale"
                        }
                    ],
                    "path": "0"
                }
            ],
            "version": "0.4"
        }
    ]
}
)";
    EXPECT_EQ(frameburst::zarr_attributes_text(0), expected);
    EXPECT_EQ(frameburst::zarr_attributes_text(-1), expected);
    EXPECT_EQ(frameburst::zarr_attributes_text(std::numeric_limits<double>::quiet_NaN()), expected);
    EXPECT_EQ(frameburst::zarr_attributes_text(std::numeric_limits<double>::infinity()), expected);
}

TEST(ZarrLayout, AttributesWithInterval) {
    const std::string text = frameburst::zarr_attributes_text(0.05);
    EXPECT_NE(text.find("\"name\": \"t\",\n                    \"type\": \"time\",\n"
                        "                    \"unit\": \"second\"\n"),
              std::string::npos)
        << text;
    // find and rfind agree only if "unit" occurs at most once, and the check above has shown it
    // occurs, so t carries the only one.
    EXPECT_EQ(text.find("\"unit\""), text.rfind("\"unit\"")) << "only t has a unit";
    // The scale's first value reads back as exactly the interval.
    for (const double interval : {0.05, 0.1, 1.0 / 3, 2e-3, 1e-7, 12.5, 86400.0, 5e-324}) {
        SCOPED_TRACE(interval);
        const std::string scale = frameburst::zarr_attributes_text(interval);
        const std::string opening = "\"scale\": [\n                                ";
        const std::size_t at = scale.find(opening);
        ASSERT_NE(at, std::string::npos) << scale;
        const char* first = scale.data() + at + opening.size();
        double read = 0;
        const auto result = std::from_chars(first, scale.data() + scale.size(), read);
        ASSERT_EQ(result.ec, std::errc{});
        EXPECT_EQ(read, interval);
        // The number must end right at the ",\n" that follows it, so from_chars consumed the whole
        // written value.
        EXPECT_EQ(std::string_view(result.ptr, 2), ",\n");
    }
}

// Frames 5 to 905 every 10 give (905 - 5) / 10 + 1 = 91 planes, matching shape t; the hash's zero
// high byte tests the padding to 16 hex digits.
ZarrConversion sample_conversion() {
    ZarrConversion c;
    c.input_bytes = 123456789;
    c.input_hash = 0x00ab0000000000cdULL;
    c.first = 5;
    c.last = 905;
    c.every = 10;
    c.shape = {91, 480, 640};
    c.chunks = {27, 480, 640};
    c.level = 6;
    c.frame_interval = 0.05;
    return c;
}

// The marker is one compact JSON line with a fixed key order and the hash as 16 lowercase hex
// digits.
TEST(ZarrLayout, ConversionRoundTrip) {
    EXPECT_EQ(frameburst::zarr_conversion_text(sample_conversion()),
              "{\"frameburst_conversion\":1,\"input_bytes\":123456789,\"input_hash\":"
              "\"00ab0000000000cd\",\"first\":5,\"last\":905,\"every\":10,\"shape\":[91,480,640],"
              "\"chunks\":[27,480,640],\"level\":6,\"frame_interval\":0.05}\n");

    ZarrConversion largest;
    largest.input_bytes = largest.input_hash = largest.first = largest.last = largest.every =
        U64_MAX;
    largest.shape = largest.chunks = {U64_MAX, U64_MAX, U64_MAX};
    largest.level = std::numeric_limits<int>::max();
    largest.frame_interval = std::numeric_limits<double>::max();
    ZarrConversion smallest;  // the defaults, with a negative level and -0
    smallest.level = std::numeric_limits<int>::min();
    smallest.frame_interval = -0.0;
    ZarrConversion odd_interval = sample_conversion();
    odd_interval.frame_interval = 1.0 / 3;
    ZarrConversion tiny_interval = sample_conversion();
    tiny_interval.frame_interval = 5e-324;

    for (const ZarrConversion& c :
         {sample_conversion(), ZarrConversion{}, largest, smallest, odd_interval, tiny_interval}) {
        const std::string text = frameburst::zarr_conversion_text(c);
        SCOPED_TRACE(text);
        EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line";
        ZarrConversion read;
        // Starting `read` from a value unlike the written one shows whether the parse fills every
        // field rather than leaving one untouched.
        read.first = 77;
        ASSERT_TRUE(frameburst::zarr_parse_conversion(text, read));
        EXPECT_TRUE(read == c);
        // A file cut anywhere is no marker.
        for (std::size_t size = 0; size < text.size(); ++size) {
            // Every strict prefix is refused, even the text missing only its final newline.
            ZarrConversion cut;
            EXPECT_FALSE(
                frameburst::zarr_parse_conversion(std::string_view(text).substr(0, size), cut))
                << size;
        }
    }
}

TEST(ZarrLayout, ConversionRefusesOtherTexts) {
    const std::string valid = frameburst::zarr_conversion_text(sample_conversion());
    // The first occurrence of `from` is replaced, giving a text that is valid except for one
    // token.
    auto replaced = [&](std::string_view from, std::string_view to) {
        std::string text = valid;
        const std::size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return text.replace(at, from.size(), to);
    };
    // Each text differs from the writer's output in one way: 2^64 (18446744073709551616) just past
    // uint64, a sign, a leading zero, a space, another spelling of the same interval (0.050,
    // 5e-2), uppercase or resized hex, a reordered key, or a trailing "\r\n". The parse accepts
    // only the writer's exact form.
    const std::string texts[] = {
        "",
        "{}\n",
        std::string("\0\0\0\0", 4),
        std::string(valid.size(), '\xff'),
        valid + valid,
        valid + " ",
        " " + valid,
        valid.substr(0, valid.size() - 1) + "\r\n",
        replaced("\"frameburst_conversion\":1", "\"frameburst_conversion\":2"),
        replaced("\"input_bytes\":123456789", "\"input_bytes\":18446744073709551616"),
        replaced("\"input_bytes\":123456789", "\"input_bytes\":99999999999999999999999"),
        replaced("\"input_bytes\":123456789", "\"input_bytes\":-1"),
        replaced("\"input_bytes\":123456789", "\"input_bytes\":+123456789"),
        replaced("\"first\":5", "\"first\":05"),
        replaced("\"first\":5", "\"first\": 5"),
        replaced("\"first\":5", "\"first\":5.0"),
        replaced("00ab0000000000cd", "00AB0000000000CD"),
        replaced("00ab0000000000cd", "ab0000000000cd"),
        replaced("00ab0000000000cd", "100ab0000000000cd"),
        replaced("00ab0000000000cd", "0x00ab00000000cd"),
        replaced("[91,480,640]", "[91,480]"),
        replaced("[91,480,640]", "[91,480,640,1]"),
        replaced("\"level\":6", "\"level\":99999999999"),
        replaced("0.05}", "0.050}"),
        replaced("0.05}", "5e-2}"),
        replaced("0.05}", "nan}"),
        replaced("0.05}", "inf}"),
        replaced("0.05}", "null}"),
        replaced("0.05}", "1e999}"),
        replaced("\"first\":5,\"last\":905", "\"last\":905,\"first\":5"),
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        ZarrConversion c = sample_conversion();
        EXPECT_FALSE(frameburst::zarr_parse_conversion(text, c));
        // A refused text must leave the target exactly as it was, so a failed read never
        // half-fills it.
        EXPECT_TRUE(c == sample_conversion()) << "left as it was";
    }
    // A frame interval JSON has no number for is written so that it never reads back.
    ZarrConversion nan = sample_conversion();
    nan.frame_interval = std::numeric_limits<double>::quiet_NaN();
    ZarrConversion c;
    EXPECT_FALSE(frameburst::zarr_parse_conversion(frameburst::zarr_conversion_text(nan), c));
}

// Every field takes part both in == and in the text, so any single change is seen as a different
// conversion.
TEST(ZarrLayout, ConversionsDifferInAnyField) {
    using Change = void (*)(ZarrConversion&);
    const Change changes[] = {
        [](ZarrConversion& c) { ++c.input_bytes; },
        [](ZarrConversion& c) { c.input_hash ^= std::uint64_t{1} << 63; },
        [](ZarrConversion& c) { ++c.first; },
        [](ZarrConversion& c) { ++c.last; },
        [](ZarrConversion& c) { ++c.every; },
        [](ZarrConversion& c) { ++c.shape.t; },
        [](ZarrConversion& c) { ++c.shape.y; },
        [](ZarrConversion& c) { ++c.shape.x; },
        [](ZarrConversion& c) { ++c.chunks.t; },
        [](ZarrConversion& c) { ++c.chunks.y; },
        [](ZarrConversion& c) { ++c.chunks.x; },
        [](ZarrConversion& c) { ++c.level; },
        [](ZarrConversion& c) { c.frame_interval = 0.05000000000000001; },
    };
    const ZarrConversion base = sample_conversion();
    // The base must equal a fresh copy first; otherwise the checks below that it differs would
    // prove nothing.
    EXPECT_TRUE(base == sample_conversion());
    for (std::size_t i = 0; i < std::size(changes); ++i) {
        SCOPED_TRACE(i);
        ZarrConversion changed = base;
        changes[i](changed);
        EXPECT_FALSE(changed == base);
        EXPECT_NE(frameburst::zarr_conversion_text(changed),
                  frameburst::zarr_conversion_text(base));
    }
    ZarrConversion zero;
    ZarrConversion negative_zero;
    negative_zero.frame_interval = -0.0;
    // Equality tells -0.0 from 0.0, which double's own == treats as equal, so a marker written
    // with -0 is not mistaken for one written with 0.
    EXPECT_FALSE(zero == negative_zero);
}

TEST(ZarrLayout, Hash) {
    // FNV-1a's published values.
    EXPECT_EQ(frameburst::zarr_hash(nullptr, 0), 0xcbf29ce484222325ULL);
    EXPECT_EQ(frameburst::zarr_hash("a", 1), 0xaf63dc4c8601ec8cULL);
    EXPECT_EQ(frameburst::zarr_hash("foobar", 6), 0x85944171f73967e8ULL);
    // The third argument continues from an earlier hash: "bar" after the hash of "foo" equals the
    // hash of "foobar", so input can be hashed in pieces.
    EXPECT_EQ(frameburst::zarr_hash("bar", 3, frameburst::zarr_hash("foo", 3)),
              0x85944171f73967e8ULL);
    // Bytes above 0x7f as they are, not sign-extended.
    const unsigned char high[] = {0xff, 0x80};
    EXPECT_EQ(frameburst::zarr_hash(high, 2), 0x0a9a2607b6f6e56aULL);
}

}  // namespace
