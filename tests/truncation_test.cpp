// Files cut short: every cut of a valid sequence ends with the message for the place of the cut
// and a failure status (a clean end only exactly at a frame boundary), every frame wholly before
// the cut is stored byte for byte as in the uncut run, and nothing else is left.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "conversion.h"
#include "his_file.h"
#include "test_support.h"

namespace {

using frameburst::Fault;
using test_support::Bytes;
using test_support::his_sequence;
using test_support::HisFile;
using test_support::TempDir;

struct RunResult : test_support::InProcessResult {
    std::map<std::string, Bytes> files;  // every file the run left, by name
};

RunResult convert(const std::string& input) {
    TempDir dir;
    RunResult r;
    static_cast<test_support::InProcessResult&>(r) = test_support::run_in_process(dir, {input});
    for (const auto& name : dir.entries()) {
        r.files[name] = test_support::read_file(dir.file(name));
    }
    return r;
}

// Runs the conversion on the first `cut` bytes of `seq` and checks everything about its end.
void expect_cut(const HisFile& seq, std::size_t cut, const std::map<std::string, Bytes>& uncut,
                const TempDir& inputs) {
    SCOPED_TRACE(testing::Message() << "type " << seq.type << ", cut at " << cut);
    const std::string input = inputs.file("cut.his");
    HisFile damaged = seq;
    damaged.size = static_cast<long long>(cut);
    test_support::write_file(input, damaged.bytes());
    const RunResult r = convert(input);

    const std::size_t comment = seq.comment(0).size();
    const std::size_t whole = cut / seq.frame_bytes(0);
    const std::size_t rest = cut % seq.frame_bytes(0);
    std::string out;
    std::string err;
    int status = -1;
    if (cut < 64) {
        out = test_support::return_value_line(-21);
        err = test_support::message(Fault::first_header_short);
    } else if (cut < 64 + comment) {
        out = test_support::return_value_line(-13);
        err = test_support::message(Fault::comment_short);
    } else {
        out = (seq.type == 6 ? "12 bits " : "16 bits ") + std::to_string(seq.frames) +
              " images\nreading " + input + ".\n";
        for (std::size_t k = 0; k < whole; ++k) {
            out += test_support::tiff_name(static_cast<int>(k)) + " \r";
        }
        if (rest == 0) {
            status = 0;
            out += "\n";
        } else {
            out += test_support::return_value_line(-1);
            if (rest < 64) {
                err = test_support::message(Fault::header_short);
            } else if (rest < 64 + comment) {
                err = test_support::message(Fault::comment_short);
            } else {
                const std::size_t bytes = rest - 64 - comment;
                const auto at = static_cast<long long>(seq.type == 6 ? bytes : bytes / 2);
                err = test_support::message(Fault::pixels_short, "", {at});
            }
        }
    }
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, err);
    const std::size_t stored = cut < 64 + comment ? 0 : whole;
    ASSERT_EQ(r.files.size(), stored) << "only the whole frames before the cut are stored";
    for (std::size_t k = 0; k < stored; ++k) {
        const auto found = r.files.find(test_support::tiff_name(static_cast<int>(k)));
        ASSERT_NE(found, r.files.end()) << test_support::tiff_name(static_cast<int>(k));
        EXPECT_TRUE(found->second == uncut.at(test_support::tiff_name(static_cast<int>(k))))
            << test_support::tiff_name(static_cast<int>(k)) << " differs";
    }
}

// Converts the whole sequence, then its first `cut` bytes for every cut given, each checked by
// expect_cut against the whole sequence's files.
void expect_cuts(const HisFile& seq, const std::vector<std::size_t>& cuts) {
    TempDir inputs;
    const Bytes full = seq.bytes();
    ASSERT_EQ(full.size(), static_cast<std::size_t>(seq.frames) * seq.frame_bytes(0));
    test_support::write_file(inputs.file("full.his"), full);
    const RunResult uncut = convert(inputs.file("full.his"));
    ASSERT_EQ(uncut.status, 0);
    ASSERT_EQ(uncut.files.size(), static_cast<std::size_t>(seq.frames));
    for (const std::size_t cut : cuts) {
        expect_cut(seq, cut, uncut.files, inputs);
        if (testing::Test::HasFailure()) {
            return;  // one cut's report says it all
        }
    }
}

TEST(Truncation, EveryCutOfSmallSequences) {
    const HisFile sequences[] = {
        his_sequence(5, 3, 2, 3, "cut"),
        his_sequence(5, 3, 6, 3, "cut"),  // 15 packed 12-bit samples: 22 bytes, the last half one
    };
    for (const HisFile& seq : sequences) {
        std::vector<std::size_t> cuts;
        for (std::size_t cut = 0; cut <= 3 * seq.frame_bytes(0); ++cut) {
            cuts.push_back(cut);
        }
        expect_cuts(seq, cuts);
    }
}

// Frames larger than the reader's first 1 MiB request, cut around the places where its buffer
// grows, in the first frame and in the second, which reuses the grown buffer.
TEST(Truncation, CutsAroundTheReadersBufferGrowth) {
    const HisFile sequences[] = {
        his_sequence(1024, 520, 2, 2, "large"),  // 1,064,960 pixel bytes
        his_sequence(1023, 701, 6, 2, "large"),  // 717,123 samples, odd: 1,075,684 pixel bytes
    };
    const std::size_t mib = std::size_t{1} << 20;
    for (const HisFile& seq : sequences) {
        std::vector<std::size_t> cuts;
        for (int frame = 0; frame < 2; ++frame) {
            const std::size_t pixels = seq.pixels_at(frame);
            for (std::size_t offset :
                 {std::size_t{0}, std::size_t{1}, mib - 1, mib, mib + 1, seq.pixel_bytes() - 1}) {
                cuts.push_back(pixels + offset);
            }
        }
        expect_cuts(seq, cuts);
    }
}

// Frames large enough for the workers to read their pixel bytes at their offsets, where the
// headers and comments after the first are read at their offsets too, a block at a time: cuts in
// every byte of the later frames' headers, around the end of a block inside a long comment, and
// at the comment's end.
TEST(Truncation, CutsInTheHeadersOfFramesReadAtOffsets) {
    const HisFile sequences[] = {
        his_sequence(128, 128, 2, 3, "cut"),
        his_sequence(130, 129, 6, 3, std::string(5000, 'c')),  // 25,155 pixel bytes; a comment
                                                               // over a block
    };
    for (const HisFile& seq : sequences) {
        const std::size_t comment_end = 64 + seq.comment(0).size();
        std::vector<std::size_t> cuts;
        for (int frame = 1; frame < 3; ++frame) {
            const std::size_t start = seq.header_at(frame);
            for (std::size_t at = 0; at <= 66; ++at) {
                cuts.push_back(start + at);
            }
            for (std::size_t at = 4090; at <= 4100 && at < comment_end; ++at) {
                cuts.push_back(start + at);
            }
            for (std::size_t at = comment_end - 2; at <= comment_end + 2; ++at) {
                cuts.push_back(start + at);
            }
        }
        expect_cuts(seq, cuts);
    }
}

}  // namespace
