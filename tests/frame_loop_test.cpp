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
#include "his_synth.h"
#include "test_support.h"

namespace {

using test_support::Bytes;
using test_support::CapturedStream;
using test_support::InDirectory;
using test_support::progress;
using test_support::TempDir;
using test_support::tiff_name;

// A sequence of `frames` frames of the generator's pattern, optionally damaged.
struct Input {
    int type = 2;
    int width = 8;
    int height = 6;
    int frames = 1;
    int bad_mark_at = -1;    // this frame loses its "IM" mark
    int other_size_at = -1;  // this frame's header claims one more row
    long long cut_at = -1;   // the file ends after this many bytes of its frame `cut_frame`
    int cut_frame = 0;

    std::size_t pixel_bytes() const {
        const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
        return type == 6 ? 3 * n / 2 : 2 * n;
    }
    std::size_t frame_bytes() const { return 64 + 2 + pixel_bytes(); }  // comment "pl"

    Bytes bytes() const {
        Bytes b = his_synth::encode_sequence(
            his_synth::make_header(width, height, type, static_cast<std::uint32_t>(frames)), "pl",
            static_cast<std::uint32_t>(frames));
        if (bad_mark_at >= 0) {
            b[static_cast<std::size_t>(bad_mark_at) * frame_bytes()] = 'X';
        }
        if (other_size_at >= 0) {
            b[static_cast<std::size_t>(other_size_at) * frame_bytes() + 6] += 1;  // height, low
        }
        if (cut_at >= 0) {
            b.resize(static_cast<std::size_t>(cut_frame) * frame_bytes() +
                     static_cast<std::size_t>(cut_at));
        }
        return b;
    }
};

struct RunResult {
    int status = 0;
    std::string out;
    std::string err;
    std::vector<std::string> entries;    // every name in the output directory
    std::map<std::string, Bytes> files;  // the regular files among them
};

// Converts `input` in-process in a fresh directory, after making the directories `obstacles`.
RunResult convert(const Input& input, unsigned workers,
                  const std::vector<std::string>& obstacles = {}) {
    TempDir inputs;
    const std::string path = inputs.file("in.his");
    test_support::write_file(path, input.bytes());
    TempDir dir;
    for (const std::string& name : obstacles) {
        EXPECT_EQ(::mkdir(dir.file(name).c_str(), 0755), 0) << name;
    }
    RunResult r;
    {
        InDirectory here(dir.path());
        CapturedStream out, err;
        frameburst::Options options;
        options.input = path;
        options.workers = workers;
        r.status = frameburst::run_frameburst(options, out.get(), err.get());
        r.out = out.text();
        r.err = err.text();
    }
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
    const Input small{.frames = 300};
    const Input packed{.type = 6, .width = 333, .height = 901, .frames = 5};
    const Input wide{.width = 1024, .height = 300, .frames = 6};
    const long long piece_end = 3 * 392 * 333 / 2;  // bytes of the first 392 packed rows
    struct Case {
        const char* name;
        Input input;
        int status;  // of the run on one thread, with
        int stored;  // this many files stored
    };
    const auto with = [](Input in, auto change) {
        change(in);
        return in;
    };
    const Case cases[] = {
        {"small frames", small, 0, 300},
        {"cut in the pixels of frame 130",
         with(small, [](Input& i) { i.cut_frame = 130, i.cut_at = 64 + 2 + 33; }),
         frameburst::RUN_FAILED, 130},
        {"cut in the header at a block boundary",
         with(small, [](Input& i) { i.cut_frame = 64, i.cut_at = 10; }), frameburst::RUN_FAILED,
         64},
        {"cut in the comment of frame 199",
         with(small, [](Input& i) { i.cut_frame = 199, i.cut_at = 65; }), frameburst::RUN_FAILED,
         199},
        {"no mark on frame 200", with(small, [](Input& i) { i.bad_mark_at = 200; }),
         frameburst::RUN_FAILED, 200},
        {"frame 70 of another size", with(small, [](Input& i) { i.other_size_at = 70; }),
         frameburst::RUN_FAILED, 70},
        {"packed 12-bit in pieces", packed, 0, 5},
        {"packed cut at a piece boundary",
         with(packed, [&](Input& i) { i.cut_frame = 2, i.cut_at = 66 + piece_end; }),
         frameburst::RUN_FAILED, 2},
        {"packed cut one byte later",
         with(packed, [&](Input& i) { i.cut_frame = 2, i.cut_at = 66 + piece_end + 1; }),
         frameburst::RUN_FAILED, 2},
        {"packed cut before the last byte",
         with(packed,
              [](Input& i) {
                  i.cut_frame = 4, i.cut_at = static_cast<long long>(i.frame_bytes()) - 1;
              }),
         frameburst::RUN_FAILED, 4},
        {"wide frames", wide, 0, 6},
        {"wide frames cut in frame 3",
         with(wide, [](Input& i) { i.cut_frame = 3, i.cut_at = 66 + 300000; }),
         frameburst::RUN_FAILED, 3},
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
        const Input frames{.width = side, .height = side, .frames = 200};
        const RunResult reference = convert(frames, 1);
        ASSERT_EQ(reference.status, 0);
        const std::string head = "16 bits 200 images\nreading in.his.\n";
        const std::string store_fault = "a0100.tif : file not stored.\n";
        const std::string read_fault = "something wrong -- return value is -1";
        const auto with = [&](auto change) {
            Input in = frames;
            change(in);
            return in;
        };
        struct Case {
            const char* name;
            Input input;
            std::string obstacle;
            int status;
            int stored;
            std::string out_end;
            std::string err;
        };
        const Case cases[] = {
            {"a directory under the name", frames, "a0100.tif", 1, 99, "", store_fault},
            {"and a cut later", with([](Input& i) { i.cut_frame = 150, i.cut_at = 64 + 2 + 100; }),
             "a0100.tif", 1, 99, "", store_fault},
            {"and a frame without its mark later", with([](Input& i) { i.bad_mark_at = 150; }),
             "a0100.tif", 1, 99, "", store_fault},
            {"a cut before it", with([](Input& i) { i.cut_frame = 49, i.cut_at = 64 + 2 + 100; }),
             "a0100.tif", frameburst::RUN_FAILED, 49, read_fault, " Error reading at 50\n"},
            {"a frame without its mark before it", with([](Input& i) { i.bad_mark_at = 49; }),
             "a0100.tif", frameburst::RUN_FAILED, 49, read_fault, "This is not HIS image file.\n"},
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
