// End to end: the built program run in a fresh directory, its console output, exit status and
// files, every TIFF read back with libtiff.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "allocation_failure.h"
#include "conversion.h"
#include "deflate.h"
#include "his_file.h"
#include "options.h"
#include "test_support.h"
#include "tiff_writer.h"

namespace {

using frameburst::Fault;
using test_support::Bytes;
using test_support::ProcessResult;
using test_support::TempDir;

using test_support::HisField;
using test_support::HisFile;

// The input most cases convert: frames of 8 x 6 16-bit samples, all with one comment.
HisFile test_file() {
    return test_support::his_sequence(8, 6, 2, 1, "test sequence");
}

// The bytes of `count` frames of `his`.
Bytes frames_of(HisFile his, int count) {
    his.frames = count;
    return his.bytes();
}

// The progress lines of the frames `first` to `last` (from 1) under `prefix` and `digits`.
std::string progress(int first, int last, const std::string& prefix = "a", int digits = 4) {
    return test_support::progress_lines(test_support::frame_numbers(first, last), prefix, digits);
}

// The names of the first `count` frames under `prefix` and `digits`.
std::vector<std::string> tiff_names(int count, const std::string& prefix = "a", int digits = 4) {
    return test_support::frame_names(test_support::frame_numbers(1, count), prefix, digits);
}

// The TIFF of frame k (from 0) opens without a message and holds that frame.
void expect_frame(const std::string& path, const HisFile& his, std::uint32_t k,
                  std::int32_t announced) {
    SCOPED_TRACE(path);
    const auto t = test_support::read_tiff(path);
    ASSERT_TRUE(t.opened);
    EXPECT_TRUE(t.messages.empty()) << t.messages.front();
    EXPECT_EQ(t.width, static_cast<std::uint32_t>(his.width));
    EXPECT_EQ(t.height, static_cast<std::uint32_t>(his.height));
    EXPECT_EQ(t.bits_per_sample, 16);
    EXPECT_EQ(t.samples_per_pixel, 1);
    EXPECT_EQ(t.compression, 1);
    EXPECT_EQ(t.photometric, 1);
    EXPECT_EQ(t.directories, 1);
    EXPECT_EQ(t.description,
              "frameburst\t" + std::to_string(k) + "\t/\t" + std::to_string(announced));
    EXPECT_EQ(t.samples, his.delivered(k));
}

struct Outcome {
    TempDir dir;
    ProcessResult result;
    std::vector<std::string> outputs;  // the directory's entries but the input
};

Outcome convert(const Bytes& input, const std::string& name = "in.his") {
    Outcome run;
    test_support::write_file(run.dir.file(name), input);
    run.result = test_support::run_frameburst({name}, run.dir.path());
    for (const auto& e : run.dir.entries()) {
        if (e != name) {
            run.outputs.push_back(e);
        }
    }
    return run;
}

TEST(Conversion, ThreeFramesOfEachType) {
    for (int type : {2, 6}) {
        SCOPED_TRACE(type);
        HisFile his = test_file();
        his.type = type;
        his.width = type == 2 ? 64 : 65;  // 65 x 7 packed 12-bit: an odd sample count
        his.height = type == 2 ? 48 : 7;
        const Outcome run = convert(frames_of(his, 3));
        EXPECT_EQ(run.result.status, 0);
        EXPECT_EQ(run.result.out, std::string(type == 2 ? "16" : "12") +
                                      " bits 3 images\nreading in.his.\n" + progress(1, 3) + "\n");
        EXPECT_EQ(run.result.err, "");
        ASSERT_EQ(run.outputs, tiff_names(3));
        for (std::uint32_t k = 0; k < 3; ++k) {
            expect_frame(run.dir.file(run.outputs[k]), his, k, 3);
        }
    }
}

// The announced count names the files and fills the description; it never limits the frames.
TEST(Conversion, AnnouncedCountVersusFramesPresent) {
    struct Case {
        std::uint32_t announced;
        int present;
        int digits;
        const char* count_text;
    };
    const Case cases[] = {
        {5, 7, 4, "5"},
        {7, 5, 4, "7"},
        {9999, 2, 4, "9999"},
        {10000, 2, 5, "10000"},
        {0xFFFFFFFFu, 2, 5, "-1"},  // printed as a signed 32-bit number
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.announced);
        HisFile his = test_file();
        his.announced = c.announced;
        const Outcome run = convert(frames_of(his, c.present));
        EXPECT_EQ(run.result.status, 0);
        EXPECT_EQ(run.result.out, std::string("16 bits ") + c.count_text +
                                      " images\nreading in.his.\n" +
                                      progress(1, c.present, "a", c.digits) + "\n");
        EXPECT_EQ(run.result.err, "");
        ASSERT_EQ(run.outputs, tiff_names(c.present, "a", c.digits));
        for (int k = 0; k < c.present; ++k) {
            expect_frame(run.dir.file(run.outputs[static_cast<std::size_t>(k)]), his,
                         static_cast<std::uint32_t>(k), static_cast<std::int32_t>(c.announced));
        }
    }
}

// The digits of a name are a minimum: frame 10000 of a file announcing fewer is a10000.tif.
TEST(Conversion, TenThousandthFrameOfASmallAnnouncement) {
    HisFile his = test_file();
    his.width = 1;
    his.height = 1;
    his.comments = {""};
    his.announced = 3;
    const Outcome run = convert(frames_of(his, 10001));
    EXPECT_EQ(run.result.status, 0);
    ASSERT_EQ(run.outputs.size(), 10001u);
    for (const char* name : {"a0001.tif", "a9999.tif", "a10000.tif", "a10001.tif"}) {
        EXPECT_TRUE(test_support::file_exists(run.dir.file(name))) << name;
    }
    EXPECT_NE(run.result.out.find("a9999.tif \ra10000.tif \ra10001.tif \r\n"), std::string::npos);
    expect_frame(run.dir.file("a10000.tif"), his, 9999, 3);
}

TEST(Conversion, CommandLine) {
    TempDir dir;
    const auto none = test_support::run_frameburst({}, dir.path());
    EXPECT_EQ(none.status, 255);
    EXPECT_EQ(none.out, frameburst::USAGE_LINE);
    EXPECT_EQ(none.err, "");

    const auto missing = test_support::run_frameburst({"missing.his"}, dir.path());
    EXPECT_EQ(missing.status, 255);
    EXPECT_EQ(missing.out, test_support::message(Fault::input_unopenable, "missing.his") +
                               test_support::return_value_line(-10));
    EXPECT_EQ(missing.err, "");

    // Operands beyond the second are ignored.
    HisFile his = test_file();
    test_support::write_file(dir.file("in.his"), frames_of(his, 2));
    const auto extra = test_support::run_frameburst({"in.his", "b", "more"}, dir.path());
    EXPECT_EQ(extra.status, 0);
    EXPECT_EQ(extra.out, "16 bits 2 images\nreading in.his.\n" + progress(1, 2, "b") + "\n");
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"b0001.tif", "b0002.tif", "in.his"}));
}

// Names of every entry below `dir`, as paths relative to it, sorted.
std::vector<std::string> tree(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        names.push_back(std::filesystem::relative(e.path(), dir).string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The second argument begins every output name, literally; the rest of the run is unchanged.
TEST(Conversion, OutputPrefix) {
    struct Case {
        const char* name;
        std::string prefix;
        std::uint32_t announced;  // 0: the number of frames
        int status;
        std::vector<std::string> files;  // everything below the directory afterwards but in.his
        std::string progress;
        std::string err;
    };
    const Case cases[] = {
        {"plain",
         "frame_",
         0,
         0,
         {"frame_0001.tif", "frame_0002.tif"},
         "frame_0001.tif \rframe_0002.tif \r\n",
         ""},
        {"into a directory",
         "out/movie_",
         0,
         0,
         {"out", "out/movie_0001.tif", "out/movie_0002.tif"},
         "out/movie_0001.tif \rout/movie_0002.tif \r\n",
         ""},
        {"a printf directive is text",
         "%d%s%n%",
         0,
         0,
         {"%d%s%n%0001.tif", "%d%s%n%0002.tif"},
         "%d%s%n%0001.tif \r%d%s%n%0002.tif \r\n",
         ""},
        {"empty", "", 0, 0, {"0001.tif", "0002.tif"}, "0001.tif \r0002.tif \r\n", ""},
        {"bytes of any kind",
         "Bild \xc3\xa4\t*?_",
         0,
         0,
         {"Bild \xc3\xa4\t*?_0001.tif", "Bild \xc3\xa4\t*?_0002.tif"},
         "Bild \xc3\xa4\t*?_0001.tif \rBild \xc3\xa4\t*?_0002.tif \r\n",
         ""},
        {"five digits",
         "p",
         10000,
         0,
         {"p00001.tif", "p00002.tif"},
         "p00001.tif \rp00002.tif \r\n",
         ""},
        {"a directory that does not exist",
         "missing/m_",
         0,
         1,
         {},
         "",
         test_support::message(Fault::not_stored, "missing/m_0001.tif")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HisFile his = test_file();
        if (c.announced != 0) {
            his.announced = c.announced;
        }
        TempDir dir;
        test_support::write_file(dir.file("in.his"), frames_of(his, 2));
        if (c.prefix.rfind("out/", 0) == 0) {
            ASSERT_EQ(0, ::mkdir(dir.file("out").c_str(), 0755));
        }
        const auto r = test_support::run_frameburst({"in.his", c.prefix}, dir.path());
        EXPECT_EQ(r.status, c.status);
        const std::string count = c.announced != 0 ? std::to_string(c.announced) : "2";
        EXPECT_EQ(r.out, "16 bits " + count + " images\nreading in.his.\n" + c.progress);
        EXPECT_EQ(r.err, c.err);
        auto files = tree(dir.path());
        files.erase(std::find(files.begin(), files.end(), "in.his"));
        EXPECT_EQ(files, c.files);
        for (std::uint32_t k = 0; k < 2 && c.status == 0; ++k) {
            expect_frame(dir.file(c.files[c.files.size() - 2 + k]), his, k,
                         static_cast<std::int32_t>(c.announced != 0 ? c.announced : 2));
        }
    }
}

// Input that fails: its message, the closing line on standard output, and the exit status.
// Frames before the fault stay written.
TEST(Conversion, InputFailures) {
    HisFile his = test_file();
    const auto damaged = [&](int frames, long long size, std::vector<HisFile::Change> changes) {
        HisFile b = his;
        b.frames = frames;
        b.announced = 1;  // a frame appended to a file of one
        b.size = size;
        b.changes = std::move(changes);
        return b.bytes();
    };
    const long long one = static_cast<long long>(his.frame_bytes(0));
    const std::string head = "16 bits 1 images\nreading in.his.\n";

    struct Case {
        const char* name;
        Bytes input;
        int status;
        std::string out;
        std::string err;
        int tiffs;
    };
    const Case cases[] = {
        {"second header cut after 10 bytes", damaged(2, one + 10, {}), 255,
         head + progress(1, 1) + test_support::return_value_line(-1),
         test_support::message(Fault::header_short), 1},
        {"shorter than a header", damaged(1, 40, {}), 255, test_support::return_value_line(-21),
         test_support::message(Fault::first_header_short), 0},
        {"not an HIS file", damaged(1, -1, {{0, HisField::mark, 'P' | ('M' << 8)}}), 255,
         head + test_support::return_value_line(-1), test_support::message(Fault::not_his), 0},
        {"comment length -1", damaged(1, -1, {{0, HisField::comment_length, -1}}), 255,
         test_support::return_value_line(-12),
         test_support::message(Fault::comment_length_negative), 0},
        {"comment cut", damaged(1, 70, {}), 255, test_support::return_value_line(-13),
         test_support::message(Fault::comment_short), 0},
        {"second frame of another width", damaged(2, -1, {{1, HisField::width, 9}}), 255,
         head + progress(1, 1) + test_support::return_value_line(-1),
         test_support::message(Fault::frame_changed, "", {9, 6, 2, 8, 6, 2}), 1},
        {"second frame of another pixel type", damaged(2, -1, {{1, HisField::pixel_type, 6}}), 255,
         head + progress(1, 1) + test_support::return_value_line(-1),
         test_support::message(Fault::frame_changed, "", {8, 6, 6, 8, 6, 2}), 1},
        {"second frame cut in its pixels", damaged(2, 2 * one - 3, {}), 255,
         head + progress(1, 1) + test_support::return_value_line(-1),
         test_support::message(Fault::pixels_short, "", {46}), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome run = convert(c.input);
        EXPECT_EQ(run.result.status, c.status);
        EXPECT_EQ(run.result.out, c.out);
        EXPECT_EQ(run.result.err, c.err);
        ASSERT_EQ(run.outputs, tiff_names(c.tiffs));
        for (int k = 0; k < c.tiffs; ++k) {
            expect_frame(run.dir.file(run.outputs[static_cast<std::size_t>(k)]), his,
                         static_cast<std::uint32_t>(k), 1);
        }
    }
}

// A first frame the run cannot use stops it before any file is written, with status 1.
TEST(Conversion, UnusableFirstFrame) {
    auto first = [](int width, int height, int type) {
        HisFile his = test_support::his_sequence(width, height, type, 1);
        his.size = 128;  // a few bytes behind the header
        return his.bytes();
    };
    struct Case {
        Bytes input;
        std::string out;
        std::string err;
    };
    const std::string reading = "reading in.his.\n";
    const Case cases[] = {
        {first(4, -3, 2), "16 bits 1 images\n" + reading,
         test_support::message(Fault::height_negative)},
        {first(-4, -3, 6), "12 bits 1 images\n" + reading,
         test_support::message(Fault::height_negative)},
        {first(-4, 3, 2), "16 bits 1 images\n" + reading,
         test_support::message(Fault::width_negative)},
        {first(-4, 3, 9), reading, test_support::message(Fault::width_negative)},
        {first(0, 3, 2), "16 bits 1 images\n" + reading,
         test_support::message(Fault::first_frame_empty, "in.his", {0, 3})},
        {first(5, 0, 6), "12 bits 1 images\n" + reading,
         test_support::message(Fault::first_frame_empty, "in.his", {5, 0})},
        {first(-5, 0, 6), "12 bits 1 images\n" + reading,
         test_support::message(Fault::first_frame_empty, "in.his", {-5, 0})},
        {first(4, 3, 3), reading, test_support::message(Fault::first_frame_type, "in.his", {3})},
        {first(4, 3, -2), reading, test_support::message(Fault::first_frame_type, "in.his", {-2})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        const Outcome run = convert(c.input);
        EXPECT_EQ(run.result.status, 1);
        EXPECT_EQ(run.result.out, c.out);
        EXPECT_EQ(run.result.err, c.err);
        EXPECT_TRUE(run.outputs.empty());
    }
}

// The largest frame a header can describe is sized in 64 bits: its missing pixel bytes are a
// reading failure, counted from the bytes that are there.
TEST(Conversion, LargestFrameWithItsPixelsMissing) {
    for (int type : {2, 6}) {
        SCOPED_TRACE(type);
        HisFile his = test_support::his_sequence(32767, 32767, type, 1);
        his.size = 64 + 1001;
        const Outcome run = convert(his.bytes());
        EXPECT_EQ(run.result.status, 255);
        EXPECT_EQ(run.result.err, type == 2
                                      ? test_support::message(Fault::pixels_short, "", {500})
                                      : test_support::message(Fault::pixels_short, "", {1001}));
        EXPECT_TRUE(run.outputs.empty());
        EXPECT_LT(run.result.max_rss_kib, 512 * 1024) << "memory follows the bytes present";
    }
}

// Frames are read, decoded and written in pieces: a frame larger than all the memory the process
// may have converts, and the file is complete.
TEST(Conversion, FrameLargerThanTheAddressSpaceLimit) {
    if (TEST_UNDER_ASAN) {
        GTEST_SKIP() << "address space limits do not apply under AddressSanitizer";
    }
    TempDir dir;
    HisFile header = test_support::his_sequence(8192, 8192, 2, 1);
    header.size = 64;  // 128 MiB of pixel bytes, present in a sparse file
    test_support::write_file(dir.file("in.his"), header.bytes());
    const std::uint64_t pixel_bytes = 2ull * 8192 * 8192;
    ASSERT_EQ(0, ::truncate(dir.file("in.his").c_str(), static_cast<off_t>(64 + pixel_bytes)));
    const auto r = test_support::run_program(
        "/usr/bin/prlimit", {"--as=100663296", "--", FRAMEBURST_BINARY, "in.his"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "16 bits 1 images\nreading in.his.\na0001.tif \r\n");
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(dir.entries(), (std::vector<std::string>{"a0001.tif", "in.his"}));
    // The pixel data lies between the description and the strip tables; all of it is there.
    const std::string description = "frameburst\t0\t/\t1";
    frameburst::TiffLayout layout;
    ASSERT_TRUE(frameburst::tiff_layout(8192, 8192, 16, description.size(), true, layout));
    EXPECT_EQ(std::filesystem::file_size(dir.file("a0001.tif")), layout.file_size);
    EXPECT_EQ(layout.arrays_offset - layout.data_offset, pixel_bytes);
    const Bytes tiff = test_support::read_file(dir.file("a0001.tif"));
    EXPECT_EQ(std::string(tiff.begin() + 8, tiff.begin() + 8 + 17),
              description + std::string(1, 0));
    EXPECT_EQ(test_support::le32(tiff, 4), layout.ifd_offset);
}

// With --compress a run holds one strip per worker, before and after compression, whatever the
// frame size: a frame of 32 MiB that does not compress converts within an address space that
// could not hold its compressed strips, into the file the run without a limit writes.
TEST(Conversion, CompressedFrameWithinTheAddressSpaceLimit) {
    if (TEST_UNDER_ASAN) {
        GTEST_SKIP() << "address space limits do not apply under AddressSanitizer";
    }
    if (!frameburst::deflate_available()) {
        GTEST_SKIP() << "built without compression";
    }
    TempDir dir;
    HisFile noise = test_support::his_sequence(4096, 4096, 2, 1);
    noise.samples = [](std::uint32_t) {
        std::vector<std::uint16_t> samples(4096 * 4096);
        std::uint64_t x = 0x9E3779B97F4A7C15ull;
        const auto next = [&x] {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            return static_cast<std::uint8_t>(x);
        };
        for (std::uint16_t& s : samples) {
            const std::uint8_t low = next();
            s = static_cast<std::uint16_t>(low | (next() << 8));
        }
        return samples;
    };
    test_support::write_file(dir.file("in.his"), noise.bytes());
    TempDir unlimited;
    ASSERT_EQ(
        test_support::run_frameburst({dir.file("in.his"), "--compress"}, unlimited.path()).status,
        0);
    TempDir out;
    const auto r = test_support::run_program(
        "/usr/bin/prlimit",
        {"--as=50331648", "--", FRAMEBURST_BINARY, dir.file("in.his"), "--compress"}, out.path());
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(out.entries(), std::vector<std::string>{"a0001.tif"});
    EXPECT_TRUE(test_support::read_file(out.file("a0001.tif")) ==
                test_support::read_file(unlimited.file("a0001.tif")));
}

// Memory that runs out for a frame's compressed strips is reported as a memory error, not as a
// file that cannot be stored, and leaves no file; the same run uncompressed converts.
TEST(Conversion, CompressedStripWithoutMemory) {
    if (!test_support::allocation_failures_available() || !frameburst::deflate_available()) {
        GTEST_SKIP() << "this build cannot make allocations fail, or has no compression";
    }
    TempDir dir;
    // Frames of 1024 x 64: strips of 64 KiB, where every other buffer is larger or far smaller.
    test_support::write_file(dir.file("in.his"),
                             test_support::his_sequence(1024, 64, 2, 2, "c").bytes());
    for (const bool compress : {false, true}) {
        for (const unsigned workers : {1u, 2u}) {
            SCOPED_TRACE(testing::Message()
                         << (compress ? "--compress, " : "") << workers << " workers");
            TempDir out;
            const std::string input_name = dir.file("in.his");
            const std::string prefix = out.path() + "/a";
            std::vector<std::string> args = {input_name, prefix};
            if (compress) {
                args.push_back("--compress");
            }
            test_support::InProcessResult r;
            {
                const test_support::FailAllocations fail(64 << 10, 66 << 10);
                r = test_support::run_in_process(out, args, workers);
            }
            if (!compress) {
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(out.entries(), (std::vector<std::string>{"a0001.tif", "a0002.tif"}));
                continue;
            }
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, test_support::message(Fault::frame_memory));
            EXPECT_EQ(out.entries(), std::vector<std::string>{});
        }
    }
}

// Memory that runs out for a frame's line of the record (a long comment of control characters,
// six bytes each in JSON) ends the run as a memory error at that frame, on whichever worker
// formats it, instead of ending the process; the frames before it stand.
TEST(Conversion, RecordLineWithoutMemory) {
    if (!test_support::allocation_failures_available()) {
        GTEST_SKIP() << "this build cannot make allocations fail";
    }
    TempDir dir;
    const std::string comment(32767, '\x01');  // a line of 197 KB
    test_support::write_file(dir.file("in.his"),
                             test_support::his_sequence(8, 4, 2, {"c", "c", comment}).bytes());
    for (const unsigned workers : {1u, 2u}) {
        SCOPED_TRACE(testing::Message() << workers << " workers");
        TempDir out;
        const std::string input_name = dir.file("in.his");
        const std::string record = out.file("rec.jsonl");
        const std::string prefix = out.path() + "/a";
        test_support::InProcessResult r;
        {
            const test_support::FailAllocations fail(160 << 10);
            r = test_support::run_in_process(out, {input_name, prefix, "--metadata", record},
                                             workers);
        }
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, test_support::message(Fault::frame_memory));
        EXPECT_EQ(out.entries(), (std::vector<std::string>{"a0001.tif", "a0002.tif", "rec.jsonl"}));
    }
}

// An output that cannot be stored stops the run with status 1 and leaves no partial file.
TEST(Conversion, OutputNameTakenByADirectory) {
    HisFile his = test_file();
    TempDir dir;
    test_support::write_file(dir.file("in.his"), frames_of(his, 3));
    ASSERT_EQ(0, ::mkdir(dir.file("a0002.tif").c_str(), 0755));
    const auto r = test_support::run_frameburst({"in.his"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "16 bits 3 images\nreading in.his.\n" + progress(1, 1));
    EXPECT_EQ(r.err, test_support::message(Fault::not_stored, "a0002.tif"));
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"a0001.tif", "a0002.tif", "in.his"}));
    expect_frame(dir.file("a0001.tif"), his, 0, 3);
}

// An existing file under an output name is replaced.
TEST(Conversion, ReplacesExistingOutputs) {
    HisFile his = test_file();
    TempDir dir;
    test_support::write_file(dir.file("in.his"), frames_of(his, 1));
    test_support::write_file(dir.file("a0001.tif"), Bytes(100000, 0x77));
    const auto r = test_support::run_frameburst({"in.his"}, dir.path());
    EXPECT_EQ(r.status, 0);
    expect_frame(dir.file("a0001.tif"), his, 0, 1);
}

}  // namespace

// The bundled examples convert into TIFF files that libtiff and tiffinfo read without a word.
TEST(Conversion, BundledExamplesReadCleanly) {
    struct Case {
        const char* file;
        const char* first_line;
        int frames;
    };
    const Case cases[] = {
        {"sample16.his", "16 bits 12 images\n", 12},
        {"sample12.his", "12 bits 6 images\n", 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        TempDir dir;
        const std::string input = std::string(FRAMEBURST_SOURCE_DIR) + "/examples/" + c.file;
        const auto r = test_support::run_frameburst({input}, dir.path());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, std::string(c.first_line) + "reading " + input + ".\n" +
                             progress(1, c.frames) + "\n");
        ASSERT_EQ(dir.entries(), tiff_names(c.frames));
        for (const auto& name : dir.entries()) {
            const auto t = test_support::read_tiff(dir.file(name));
            EXPECT_TRUE(t.opened && t.messages.empty()) << name;
            const auto info =
                test_support::run_program("/usr/bin/tiffinfo", {"-d", name}, dir.path());
            EXPECT_EQ(info.status, 0) << name;
            EXPECT_EQ(info.err, "") << name;
        }
    }
}
