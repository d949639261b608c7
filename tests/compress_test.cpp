// --compress: every file read back by libtiff with the exact pixels and description of the
// uncompressed run, every strip decodable on its own, for the edge shapes and data that does not
// compress; faults end the run as they do without compression.
#include <gtest/gtest.h>
#include <signal.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "conversion.h"
#include "deflate.h"
#include "his_file.h"
#include "options.h"
#include "test_support.h"

namespace {

using frameburst::Fault;
using test_support::Bytes;
using test_support::his_sequence;
using test_support::HisFile;
using test_support::TempDir;

using Output = test_support::InProcessResult;

Output convert(const TempDir& dir, const std::string& input, int level, unsigned workers,
               const std::string& prefix = "a") {
    return test_support::run_in_process(dir, {input}, workers, [&](frameburst::Options& o) {
        o.prefix = prefix;
        o.compress_level = level;
    });
}

// Random 16-bit samples: data that Deflate cannot make smaller. Frames `first` on of `his` take
// them, one frame after the other from one generator.
void add_noise(HisFile& his, int first = 0) {
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    std::vector<std::vector<std::uint16_t>> noise;
    for (int k = first; k < his.frames; ++k) {
        std::vector<std::uint16_t>& samples = noise.emplace_back(
            static_cast<std::size_t>(his.width) * static_cast<std::size_t>(his.height));
        for (std::uint16_t& s : samples) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            s = static_cast<std::uint16_t>(state >> 24);
        }
    }
    HisFile before = his;
    his.samples = [before, first, noise](std::uint32_t k) {
        return static_cast<int>(k) < first ? before.frame_samples(k)
                                           : noise[k - static_cast<std::uint32_t>(first)];
    };
}

// `frames` frames of noise, with the comment "noise".
Bytes noise_sequence(int width, int height, int frames) {
    HisFile his = his_sequence(width, height, 2, frames, "noise");
    add_noise(his);
    return his.bytes();
}

// Decodes every strip on its own, last strip first, and returns the samples in file order.
std::vector<std::uint16_t> strips_backwards(const std::string& path) {
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    EXPECT_NE(tif, nullptr);
    if (tif == nullptr) {
        return {};
    }
    const tstrip_t strips = TIFFNumberOfStrips(tif);
    const tmsize_t strip_size = TIFFStripSize(tif);
    std::vector<std::vector<std::uint16_t>> decoded(strips);
    for (tstrip_t s = strips; s-- > 0;) {
        decoded[s].resize(static_cast<std::size_t>(strip_size) / 2);
        const tmsize_t n = TIFFReadEncodedStrip(tif, s, decoded[s].data(), strip_size);
        EXPECT_GT(n, 0) << "strip " << s;
        decoded[s].resize(n > 0 ? static_cast<std::size_t>(n) / 2 : 0);
    }
    TIFFClose(tif);
    std::vector<std::uint16_t> all;
    for (const auto& d : decoded) {
        all.insert(all.end(), d.begin(), d.end());
    }
    return all;
}

TEST(Compress, ExactPixelsForEveryShape) {
    if (!frameburst::deflate_available()) {
        GTEST_SKIP() << "built without a Deflate library";
    }
    struct Case {
        const char* name;
        Bytes input;
        int frames;
    };
    const auto pattern = [](int width, int height, int type, int frames) {
        return his_sequence(width, height, type, frames, "shape").bytes();
    };
    const Case cases[] = {
        {"one sample", pattern(1, 1, 2, 3), 3},
        {"one row", pattern(5000, 1, 2, 3), 3},
        {"one column", pattern(1, 3000, 6, 3), 3},
        {"odd width, packed 12-bit", pattern(333, 61, 6, 4), 4},
        {"odd sample count, packed 12-bit", pattern(513, 401, 6, 3), 3},
        {"widest row", pattern(32767, 3, 2, 2), 2},
        {"several strips read in pieces", pattern(1024, 300, 2, 4), 4},
        {"noise", noise_sequence(700, 500, 3), 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir plain;
        test_support::write_file(plain.file("in.his"), c.input);
        ASSERT_EQ(convert(plain, "in.his", 0, 1).status, 0);
        // The default, and the levels on either side of the step from one engine to the other.
        for (const int level :
             {frameburst::DEFAULT_COMPRESS_LEVEL, 2, 3, frameburst::MAX_COMPRESS_LEVEL}) {
            for (const unsigned workers : {1u, 2u}) {
                SCOPED_TRACE("level " + std::to_string(level) + ", " + std::to_string(workers) +
                             " workers");
                TempDir dir;
                test_support::write_file(dir.file("in.his"), c.input);
                const Output r = convert(dir, "in.his", level, workers);
                ASSERT_EQ(r.status, 0) << r.err;
                ASSERT_EQ(dir.entries(), plain.entries());
                for (int k = 0; k < c.frames; ++k) {
                    const std::string name = test_support::tiff_name(k);
                    const auto want = test_support::read_tiff(plain.file(name));
                    const auto got = test_support::read_tiff(dir.file(name));
                    ASSERT_TRUE(got.opened) << name;
                    EXPECT_TRUE(got.messages.empty()) << got.messages.front();
                    EXPECT_EQ(got.compression, 8);
                    EXPECT_EQ(got.predictor, 1);
                    EXPECT_EQ(got.width, want.width);
                    EXPECT_EQ(got.height, want.height);
                    EXPECT_EQ(got.bits_per_sample, 16);
                    EXPECT_EQ(got.photometric, 1);
                    EXPECT_EQ(got.directories, 1);
                    EXPECT_EQ(got.description, want.description);
                    EXPECT_TRUE(got.samples == want.samples) << name << ": other pixels";
                    EXPECT_TRUE(strips_backwards(dir.file(name)) == want.samples)
                        << name << ": a strip does not decode on its own";
                    const auto plain_size = test_support::read_file(plain.file(name)).size();
                    const auto size = test_support::read_file(dir.file(name)).size();
                    // Data that does not compress grows a little, never much.
                    EXPECT_LE(size, plain_size + plain_size / 100 + 256) << name;
                }
            }
        }
    }
}

// Faults with --compress end the run as without it: a full disk, a cut frame, a signal.
TEST(Compress, Faults) {
    if (!frameburst::deflate_available()) {
        GTEST_SKIP() << "built without a Deflate library";
    }
    TempDir inputs;
    // Two flat frames that compress to little, then four of noise that do not, whose headers
    // announce four frames.
    HisFile his = his_sequence(300, 200, 2, 6, "f");
    his.samples = [](std::uint32_t) { return std::vector<std::uint16_t>(60000, 7); };
    his.comments = {"f", "f", "noise"};
    add_noise(his, 2);
    for (int k = 2; k < 6; ++k) {
        his.changes.push_back({k, test_support::HisField::frame_count, 4});
    }
    const Bytes sound = his.bytes();
    test_support::write_file(inputs.file("in.his"), sound);
    TempDir reference;
    ASSERT_EQ(test_support::run_frameburst({inputs.file("in.his"), "--compress"}, reference.path())
                  .status,
              0);
    const auto size_of = [&](int k) {
        return static_cast<long long>(
            test_support::read_file(reference.file(test_support::tiff_name(k))).size());
    };

    // The disk fills while the third file is written.
    {
        TempDir dir;
        test_support::RunOptions limit;
        limit.file_size_limit = std::max(size_of(0), size_of(1)) + 10;
        ASSERT_LT(limit.file_size_limit, size_of(2));
        const auto r =
            test_support::run_frameburst({inputs.file("in.his"), "--compress"}, dir.path(), limit);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.err, test_support::message(frameburst::Fault::not_stored, "a0003.tif"));
        EXPECT_EQ(dir.entries(), (std::vector<std::string>{"a0001.tif", "a0002.tif"}));
        for (int k = 0; k < 2; ++k) {
            EXPECT_TRUE(test_support::read_file(dir.file(test_support::tiff_name(k))) ==
                        test_support::read_file(reference.file(test_support::tiff_name(k))));
        }
    }
    // A cut frame: the message and the frames before it, as without compression.
    {
        TempDir dir;
        HisFile cut = his;
        cut.size = static_cast<long long>(his.whole_size()) - 1000;
        test_support::write_file(dir.file("cut.his"), cut.bytes());
        const auto r = test_support::run_frameburst({"cut.his", "--compress"}, dir.path());
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, test_support::message(Fault::pixels_short, "", {59500}));
        EXPECT_EQ(dir.entries(), (std::vector<std::string>{"a0001.tif", "a0002.tif", "a0003.tif",
                                                           "a0004.tif", "a0005.tif", "cut.his"}));
    }
    // A signal: no unfinished file is left.
    TempDir big;
    test_support::write_file(big.file("in.his"), his_sequence(512, 512, 2, 300, "").bytes());
    for (int attempt = 0; attempt < 5; ++attempt) {
        TempDir dir;
        if (!test_support::interrupt_frameburst({"--compress", big.file("in.his")}, dir, 5,
                                                SIGINT)) {
            continue;  // the run finished first
        }
        for (const std::string& name : dir.entries()) {
            EXPECT_EQ(name.size(), 9u) << name << " left behind";
        }
        return;
    }
    ADD_FAILURE() << "every run finished before the signal";
}

}  // namespace
