// The Deflate engine: at every level, for every kind of strip, a zlib stream that zlib itself
// inflates to the input, written into no more than bound() bytes; strips that do not compress are
// where an engine's bound is tight (stored blocks of 65535 bytes).
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "deflate.h"
#include "options.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes noise(std::size_t size, std::uint64_t seed) {
    Bytes v(size);
    for (std::uint8_t& b : v) {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        b = static_cast<std::uint8_t>(seed >> 24);
    }
    return v;
}

// 16-bit samples of a dark background with a little noise, little-endian: what cameras record.
Bytes camera_like(std::size_t samples) {
    Bytes v;
    std::uint64_t seed = 0x2545F4914F6CDD1Dull;
    for (std::size_t i = 0; i < samples; ++i) {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        const auto value =
            static_cast<std::uint16_t>(100 + (seed >> 59) + (i % 512 == 7 ? 900 : 0));
        v.push_back(static_cast<std::uint8_t>(value & 0xFF));
        v.push_back(static_cast<std::uint8_t>(value >> 8));
    }
    return v;
}

// What zlib reads back from `stream`, or a note on why it read nothing.
Bytes inflate_all(const Bytes& stream, std::size_t expected, std::string& problem) {
    Bytes out(expected + 1);
    uLongf size = static_cast<uLongf>(out.size());
    const int r = uncompress(out.data(), &size, stream.data(), static_cast<uLong>(stream.size()));
    if (r != Z_OK) {
        problem = "zlib says " + std::to_string(r);
        return {};
    }
    out.resize(size);
    return out;
}

TEST(Deflate, EveryLevelWritesStreamsZlibReadsBack) {
    if (!frameburst::deflate_available()) {
        GTEST_SKIP() << "built without a Deflate library";
    }
    struct Case {
        const char* name;
        Bytes input;
    };
    const Case cases[] = {
        {"one sample", Bytes{0x34, 0x12}},
        {"one byte", Bytes{7}},
        {"zeros", Bytes(65536, 0)},
        {"camera-like strip", camera_like(32768)},
        {"camera-like row of 32767 samples", camera_like(32767)},
        {"noise, one stored block", noise(65535, 1)},
        {"noise, one byte over a stored block", noise(65536, 2)},
        {"noise, two stored blocks and a bit", noise(2 * 65535 + 3, 3)},
        {"noise, a small strip", noise(100, 4)},
    };
    for (int level = 1; level <= frameburst::MAX_COMPRESS_LEVEL + 1; ++level) {
        frameburst::Deflater deflater(level);
        ASSERT_TRUE(deflater.usable()) << "level " << level;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", level " + std::to_string(level));
            // Exactly the bound, with a guard behind it that must stay untouched.
            const std::size_t bound = deflater.bound(c.input.size());
            Bytes out(bound + 64, 0xA5);
            const std::size_t written =
                deflater.compress(c.input.data(), c.input.size(), out.data(), bound);
            ASSERT_GT(written, 0u);
            ASSERT_LE(written, bound);
            EXPECT_EQ(Bytes(out.begin() + static_cast<std::ptrdiff_t>(bound), out.end()),
                      Bytes(64, 0xA5))
                << "wrote past the bound";
            out.resize(written);
            std::string problem;
            const Bytes back = inflate_all(out, c.input.size(), problem);
            ASSERT_TRUE(problem.empty()) << problem;
            EXPECT_TRUE(back == c.input) << "other bytes read back";
        }
    }
}

// One compressor serves strip after strip: nothing of one strip reaches the next one's stream.
TEST(Deflate, StripsAfterEachOtherStandAlone) {
    if (!frameburst::deflate_available()) {
        GTEST_SKIP() << "built without a Deflate library";
    }
    const Bytes strips[] = {camera_like(20000), noise(70000, 5), Bytes(3, 9), camera_like(20000)};
    for (const int level : {1, 2, frameburst::DEFAULT_COMPRESS_LEVEL, 3, 9}) {
        SCOPED_TRACE("level " + std::to_string(level));
        frameburst::Deflater deflater(level);
        ASSERT_TRUE(deflater.usable());
        std::vector<Bytes> streams;
        for (const Bytes& strip : strips) {
            Bytes out(deflater.bound(strip.size()));
            out.resize(deflater.compress(strip.data(), strip.size(), out.data(), out.size()));
            ASSERT_FALSE(out.empty());
            std::string problem;
            EXPECT_TRUE(inflate_all(out, strip.size(), problem) == strip) << problem;
            streams.push_back(out);
        }
        // The same strip compresses to the same stream wherever it comes.
        EXPECT_TRUE(streams[0] == streams[3]);
    }
}

// Too little room is a failure (0), never a stream cut short.
TEST(Deflate, TooLittleRoomFails) {
    if (!frameburst::deflate_available()) {
        GTEST_SKIP() << "built without a Deflate library";
    }
    const Bytes input = noise(10000, 6);
    for (const int level : {1, 2, 3, 12}) {
        SCOPED_TRACE("level " + std::to_string(level));
        frameburst::Deflater deflater(level);
        ASSERT_TRUE(deflater.usable());
        Bytes out(input.size() / 2);
        EXPECT_EQ(deflater.compress(input.data(), input.size(), out.data(), out.size()), 0u);
    }
}

// The map of the levels: each level's streams no larger than the level before's (but for a few
// bytes, as neighbouring levels of one engine may differ), the highest level's clearly smaller than
// the lowest's, and levels past the engine's last compressing as that one. zlib's own levels grow
// and shrink on such data (its level 5 makes larger streams than its level 4), so the order is held
// where libdeflate serves the high levels.
TEST(Deflate, LevelsGoFromFasterToSmaller) {
    if (!frameburst::deflate_available()) {
        GTEST_SKIP() << "built without a Deflate library";
    }
    constexpr std::size_t strip = 65536;
    const Bytes frame = camera_like(4 * strip / 2);
    std::vector<std::size_t> sizes(frameburst::MAX_COMPRESS_LEVEL + 1);
    for (int level = 1; level <= frameburst::MAX_COMPRESS_LEVEL; ++level) {
        frameburst::Deflater deflater(level);
        ASSERT_TRUE(deflater.usable());
        for (std::size_t at = 0; at < frame.size(); at += strip) {
            Bytes out(deflater.bound(strip));
            const std::size_t n =
                deflater.compress(frame.data() + at, strip, out.data(), out.size());
            ASSERT_GT(n, 0u);
            sizes[static_cast<std::size_t>(level)] += n;
        }
    }
    const int last = frameburst::deflate_max_level();
    for (int level = last + 1; level <= frameburst::MAX_COMPRESS_LEVEL; ++level) {
        EXPECT_EQ(sizes[static_cast<std::size_t>(level)], sizes[static_cast<std::size_t>(last)])
            << "level " << level << " does not compress as level " << last;
    }
    if (last < 10) {
        return;  // without libdeflate's levels 10 to 12
    }
    for (std::size_t level = 2; level < sizes.size(); ++level) {
        EXPECT_LE(sizes[level], sizes[level - 1] + sizes[level - 1] / 1000)
            << "level " << level << " makes larger streams than level " << level - 1;
    }
    EXPECT_LT(sizes.back(), sizes[1] - sizes[1] / 20) << "level 12 is hardly smaller than 1";
}

}  // namespace
