// The run with worker threads: whatever the number of workers, the files, the lines on both
// streams and the exit status are those of the run on one thread, for clean and for damaged
// input; and the first fault in frame order decides, even when workers had already written later
// frames.
#include <gtest/gtest.h>
#include <sys/stat.h>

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
using test_support::HisField;
using test_support::HisFile;
using test_support::progress;
using test_support::TempDir;
using test_support::tiff_name;

// A sequence of `frames` frames of the generator's pattern, each with the comment "pl".
HisFile sequence(int width, int height, int type, int frames) {
    return test_support::his_sequence(width, height, type, frames, "pl");
}

// `input` with this frame's "IM" mark lost.
HisFile without_mark(HisFile input, int frame) {
    input.changes.push_back({frame, HisField::mark, test_support::HIS_NOT_MARK});
    return input;
}

// `input` with this frame's header claiming one more row.
HisFile other_size(HisFile input, int frame) {
    input.changes.push_back({frame, HisField::height, input.height + 1});
    return input;
}

// `input` ending after `bytes` bytes of this frame.
HisFile cut(HisFile input, int frame, std::size_t bytes) {
    input.size = static_cast<long long>(input.header_at(frame) + bytes);
    return input;
}

struct RunResult : test_support::InProcessResult {
    std::vector<std::string> entries;    // every name in the output directory
    std::map<std::string, Bytes> files;  // the regular files among them
};

// Converts `input` in-process in a fresh directory, after making the directories `obstacles`.
RunResult convert(const HisFile& input, unsigned workers,
                  const std::vector<std::string>& obstacles = {}) {
    TempDir inputs;
    const std::string path = inputs.file("in.his");
    test_support::write_file(path, input.bytes());
    TempDir dir;
    for (const std::string& name : obstacles) {
        EXPECT_EQ(::mkdir(dir.file(name).c_str(), 0755), 0) << name;
    }
    RunResult r;
    static_cast<test_support::InProcessResult&>(r) =
        test_support::run_in_process(dir, {path}, workers);
    // The console lines name the input: make them independent of its directory.
    const std::string reading = "reading " + path + ".\n";
    const std::size_t at = r.out.find(reading);
    if (at != std::string::npos) {
        r.out.replace(at, reading.size(), "reading in.his.\n");
    }
    r.entries = dir.entries();
    r.files = test_support::regular_files(dir);
    return r;
}

// Every run with workers gives what the run on one thread gives, byte for byte and line for line.
TEST(FrameLoop, SameRunWithAnyNumberOfWorkers) {
    // 8 x 6 frames come whole with their headers; the 333-sample rows of packed 12-bit frames
    // are decoded in pieces of 392 rows, the last frame sample (333 x 901 is odd) from one byte;
    // 16-bit frames of 1024 x 300 are read in pieces of 128 rows on one thread.
    const HisFile small = sequence(8, 6, 2, 300);
    const HisFile packed = sequence(333, 901, 6, 5);
    const HisFile wide = sequence(1024, 300, 2, 6);
    const std::size_t piece_end = 3 * 392 * 333 / 2;  // bytes of the first 392 packed rows
    struct Case {
        const char* name;
        HisFile input;
        int status;  // of the run on one thread, with
        int stored;  // this many files stored
    };
    const Case cases[] = {
        {"small frames", small, 0, 300},
        {"cut in the pixels of frame 130", cut(small, 130, 64 + 2 + 33), frameburst::RUN_FAILED,
         130},
        {"cut in the header at a block boundary", cut(small, 64, 10), frameburst::RUN_FAILED, 64},
        {"cut in the comment of frame 199", cut(small, 199, 65), frameburst::RUN_FAILED, 199},
        {"no mark on frame 200", without_mark(small, 200), frameburst::RUN_FAILED, 200},
        {"frame 70 of another size", other_size(small, 70), frameburst::RUN_FAILED, 70},
        {"packed 12-bit in pieces", packed, 0, 5},
        {"packed cut at a piece boundary", cut(packed, 2, 66 + piece_end), frameburst::RUN_FAILED,
         2},
        {"packed cut one byte later", cut(packed, 2, 66 + piece_end + 1), frameburst::RUN_FAILED,
         2},
        {"packed cut before the last byte", cut(packed, 4, packed.frame_bytes(4) - 1),
         frameburst::RUN_FAILED, 4},
        {"wide frames", wide, 0, 6},
        {"wide frames cut in frame 3", cut(wide, 3, 66 + 300000), frameburst::RUN_FAILED, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult one = convert(c.input, 1);
        ASSERT_EQ(one.status, c.status) << one.err;
        ASSERT_EQ(one.files.size(), static_cast<std::size_t>(c.stored));
        for (const unsigned workers : {2u, 3u}) {
            SCOPED_TRACE(testing::Message() << workers << " workers");
            const RunResult many = convert(c.input, workers);
            EXPECT_EQ(many.status, one.status);
            EXPECT_EQ(many.out, one.out);
            EXPECT_EQ(many.err, one.err);
            EXPECT_EQ(many.entries, one.entries);
            EXPECT_TRUE(many.files == one.files) << "the files differ";
        }
    }
}

// The first fault in frame order decides. A directory standing under the name of frame 100 (or
// under its temporary name) stops a long run there, however far the workers had got: frames 1 to
// 99 stand, complete, and nothing of frame 100 or later, even when later frames could not have
// been read either. A frame that cannot be read before frame 100 is reported instead.
TEST(FrameLoop, FirstFaultInFrameOrderDecides) {
    // Frames of 8 KiB come whole with their header; frames of 32 KiB are read by their workers.
    for (const int side : {64, 128}) {
        SCOPED_TRACE(testing::Message() << side << " x " << side);
        const HisFile frames = sequence(side, side, 2, 200);
        const RunResult reference = convert(frames, 1);
        ASSERT_EQ(reference.status, 0);
        const std::string head = "16 bits 200 images\nreading in.his.\n";
        const std::string store_fault = test_support::message(Fault::not_stored, "a0100.tif");
        const std::string read_fault = test_support::return_value_line(-1);
        struct Case {
            const char* name;
            HisFile input;
            std::string obstacle;
            int status;
            int stored;
            std::string out_end;
            std::string err;
        };
        const Case cases[] = {
            {"a directory under the name", frames, "a0100.tif", 1, 99, "", store_fault},
            {"and a cut later", cut(frames, 150, 64 + 2 + 100), "a0100.tif", 1, 99, "",
             store_fault},
            {"and a frame without its mark later", without_mark(frames, 150), "a0100.tif", 1, 99,
             "", store_fault},
            {"a cut before it", cut(frames, 49, 64 + 2 + 100), "a0100.tif", frameburst::RUN_FAILED,
             49, read_fault, test_support::message(Fault::pixels_short, "", {50})},
            {"a frame without its mark before it", without_mark(frames, 49), "a0100.tif",
             frameburst::RUN_FAILED, 49, read_fault, test_support::message(Fault::not_his)},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            for (const unsigned workers : {1u, 2u, 4u}) {
                SCOPED_TRACE(testing::Message() << workers << " workers");
                const RunResult r = convert(c.input, workers, {c.obstacle});
                EXPECT_EQ(r.status, c.status);
                EXPECT_EQ(r.out, head + progress(c.stored) + c.out_end);
                EXPECT_EQ(r.err, c.err);
                std::vector<std::string> want{c.obstacle};
                for (int k = 0; k < c.stored; ++k) {
                    want.push_back(tiff_name(k));
                }
                std::sort(want.begin(), want.end());
                EXPECT_EQ(r.entries, want);
                for (int k = 0; k < c.stored; ++k) {
                    const auto found = r.files.find(tiff_name(k));
                    ASSERT_NE(found, r.files.end()) << tiff_name(k);
                    EXPECT_TRUE(found->second == reference.files.at(tiff_name(k)))
                        << tiff_name(k) << " differs";
                }
            }
        }
    }
}

}  // namespace
