// --zarr: the store holds every frame converted, exactly, whatever the shape, the pixel type, the
// chunks, the compression, the selection and the number of workers; a fault keeps the frames
// before it as a whole store; a run cut short leaves no .zarray and --no-clobber completes it with
// the bytes of one run; M processes of --part in any order make the bytes of one run; what stands
// under the name is refused, replaced or kept as the options say.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "his_file.h"
#include "metadata_record.h"
#include "test_support.h"

namespace {

using frameburst::Fault;
using test_support::Bytes;
using test_support::HisFile;
using test_support::run_in_process;
using test_support::TempDir;

struct Input {
    HisFile his;
    std::uint32_t frames = 0;
    Bytes bytes;
};

// `frames` frames of `width` x `height` samples of `pixel_type`, frame k holding the pattern of k
// and the comment "frame=k".
Input make_input(int width, int height, int pixel_type, std::uint32_t frames) {
    Input in;
    in.his = test_support::his_sequence(width, height, pixel_type, static_cast<int>(frames));
    in.his.comments.clear();
    for (std::uint32_t k = 0; k < frames; ++k) {
        in.his.comments.push_back("frame=" + std::to_string(k));
    }
    in.frames = frames;
    in.bytes = in.his.bytes();
    return in;
}

// The samples of the frames `picked` (from 0), one after the other, as the store must hold them.
std::vector<std::uint16_t> expected(const Input& in, const std::vector<std::uint32_t>& picked) {
    std::vector<std::uint16_t> all;
    for (const std::uint32_t k : picked) {
        const std::vector<std::uint16_t> s = in.his.delivered(k);
        all.insert(all.end(), s.begin(), s.end());
    }
    return all;
}

std::vector<std::uint32_t> first_frames(std::uint32_t n) {
    std::vector<std::uint32_t> v(n);
    for (std::uint32_t k = 0; k < n; ++k) {
        v[k] = k;
    }
    return v;
}

// Checks that `store` is a whole store of `picked` frames of `in`, chunked as `chunks` says.
void expect_store(const std::string& store, const Input& in,
                  const std::vector<std::uint32_t>& picked, std::vector<std::uint64_t> chunks,
                  bool zlib) {
    const test_support::ZarrArray a = test_support::read_zarr(store);
    ASSERT_TRUE(a.opened) << store;
    EXPECT_EQ(std::vector<std::uint64_t>(a.shape, a.shape + 3),
              (std::vector<std::uint64_t>{picked.size(), static_cast<std::uint64_t>(in.his.height),
                                          static_cast<std::uint64_t>(in.his.width)}));
    EXPECT_EQ(std::vector<std::uint64_t>(a.chunks, a.chunks + 3), chunks);
    EXPECT_EQ(a.zlib, zlib);
    EXPECT_TRUE(a.problems.empty()) << a.problems.front();
    EXPECT_TRUE(a.samples == expected(in, picked)) << "the samples differ";
    EXPECT_TRUE(test_support::file_exists(store + "/.zgroup"));
    EXPECT_TRUE(test_support::file_exists(store + "/.zattrs"));
}

// The store's files, the conversion's marker aside (it is the same for every process of one
// conversion, and is compared where it matters).
std::map<std::string, Bytes> store_files(const std::string& store) {
    return test_support::files_under(store);
}

// The store holds the frames exactly, for every shape, pixel type, chunking, compression and
// selection, with one worker or two; edge chunks are full size.
TEST(Zarr, HoldsTheFramesExactly) {
    struct Case {
        const char* name;
        int width, height, type;
        std::uint32_t frames;
        std::vector<std::string> options;
        std::vector<std::uint32_t> picked;  // empty: every frame
        std::vector<std::uint64_t> chunks;
    };
    const Case cases[] = {
        {"16-bit, default chunks: all frames in one", 33, 17, 2, 10, {}, {}, {10, 17, 33}},
        {"12-bit, odd sample count", 33, 17, 6, 7, {}, {}, {7, 17, 33}},
        {"edge chunks along every axis", 33, 17, 2, 10, {"--chunks", "3,5,7"}, {}, {3, 5, 7}},
        {"T alone: whole frames", 20, 9, 2, 5, {"--chunks", "2"}, {}, {2, 9, 20}},
        {"chunks larger than the array", 8, 4, 2, 3, {"--chunks", "5,6,9"}, {}, {5, 6, 9}},
        {"compressed, edge chunks",
         33,
         17,
         6,
         10,
         {"--compress", "--chunks", "4,8,16"},
         {},
         {4, 8, 16}},
        {"compressed at level 12, recorded as 9", 16, 16, 2, 4, {"--compress=12"}, {}, {4, 16, 16}},
        {"a selection",
         12,
         10,
         2,
         20,
         {"--frames", "3-16", "--every", "4", "--chunks", "3"},
         {2, 6, 10, 14},
         {3, 10, 12}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Input in = make_input(c.width, c.height, c.type, c.frames);
        const bool zlib =
            std::find(c.options.begin(), c.options.end(), "--compress") != c.options.end() ||
            std::find(c.options.begin(), c.options.end(), "--compress=12") != c.options.end();
        std::map<std::string, Bytes> first;
        for (const unsigned workers : {1u, 2u}) {
            SCOPED_TRACE(std::to_string(workers) + " workers");
            TempDir dir;
            test_support::write_file(dir.file("in.his"), in.bytes);
            std::vector<std::string> args = {"in.his", "--quiet", "--zarr", "st"};
            args.insert(args.end(), c.options.begin(), c.options.end());
            const auto r = run_in_process(dir, args, workers);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "");
            expect_store(dir.file("st"), in, c.picked.empty() ? first_frames(c.frames) : c.picked,
                         c.chunks, zlib);
            if (workers == 1) {
                first = store_files(dir.file("st"));
            } else {
                EXPECT_TRUE(store_files(dir.file("st")) == first) << "workers change the bytes";
            }
        }
    }
    // The zlib level the metadata records is one numcodecs accepts.
    TempDir dir;
    test_support::write_file(dir.file("in.his"), make_input(4, 4, 2, 2).bytes);
    ASSERT_EQ(run_in_process(dir, {"in.his", "--quiet", "--zarr", "st", "--compress=12"}).status,
              0);
    const Bytes meta = test_support::read_file(dir.file("st/0/.zarray"));
    EXPECT_NE(std::string(meta.begin(), meta.end()).find("\"level\": 9"), std::string::npos);
}

// A frame larger than a chunk may be is split along y by default; the bands of rows are written
// as their rows come, so a frame is never held whole.
TEST(Zarr, LargeFramesSplitAlongY) {
    const Input in = make_input(4096, 2100, 2, 2);  // 16.4 MiB a frame: five bands of rows
    TempDir dir;
    test_support::write_file(dir.file("in.his"), in.bytes);
    const auto r = run_in_process(dir, {"in.his", "--quiet", "--zarr", "st"});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_store(dir.file("st"), in, first_frames(2), {1, 512, 4096}, false);
}

// The t axis's scale is the time between the planes: --frame-interval times --every.
TEST(Zarr, TheScaleIsTheTimeBetweenPlanes) {
    TempDir dir;
    test_support::write_file(dir.file("in.his"), make_input(4, 3, 2, 12).bytes);
    const auto r = run_in_process(dir, {"in.his", "--quiet", "--zarr", "st", "--frame-interval",
                                        "0.05", "--every", "10", "--frames", "2-"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Bytes attributes = test_support::read_file(dir.file("st/.zattrs"));
    std::string text(attributes.begin(), attributes.end());
    text.erase(
        std::remove_if(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\n'; }),
        text.end());
    EXPECT_NE(text.find("\"scale\":[0.5,1,1]"), std::string::npos) << text;
}

// The record names the store and each frame's place along t, and with the store rebuilds the
// input byte for byte.
TEST(Zarr, TheRecordRebuildsTheInput) {
    const Input in = make_input(9, 5, 2, 6);
    TempDir dir;
    test_support::write_file(dir.file("in.his"), in.bytes);
    const auto r = run_in_process(
        dir, {"in.his", "--quiet", "--zarr", "st", "--metadata", "r.jsonl", "--chunks", "4"});
    ASSERT_EQ(r.status, 0) << r.err;
    const test_support::ZarrArray a = test_support::read_zarr(dir.file("st"));
    ASSERT_TRUE(a.opened);
    const std::vector<test_support::JsonLine> lines =
        test_support::read_record(dir.file("r.jsonl"));
    ASSERT_EQ(lines.size(), 6u);
    for (std::size_t k = 0; k < lines.size(); ++k) {
        EXPECT_EQ(lines[k].members.at("file"), "st");
        ASSERT_EQ(lines[k].members.count("page"), 1u);
        EXPECT_EQ(std::stoull(lines[k].members.at("page")), k + 1);
    }
    const std::uint64_t plane = 9 * 5;
    const Bytes rebuilt =
        test_support::rebuild_input(lines, [&](const test_support::JsonLine& line) {
            const std::uint64_t page = std::stoull(line.members.at("page"));
            const auto from = a.samples.begin() + static_cast<std::ptrdiff_t>((page - 1) * plane);
            return std::vector<std::uint16_t>(from, from + static_cast<std::ptrdiff_t>(plane));
        });
    EXPECT_TRUE(rebuilt == in.bytes) << "the rebuilt input differs";
}

// A frame cut short or damaged ends the run as it ends one that writes files of their own: same
// messages, same status; the store holds the frames before it, whole. A fault before the first
// frame stands leaves no store.
// A frame larger than one piece of the input is written row piece by row piece; when its pixel
// data turns out cut short, the rows already in its chunk must become zeros again, as a chunk at
// the array's edge holds beyond the frames that stand.
TEST(Zarr, TheRowsOfAFrameCutShortBecomeZeros) {
    const int width = 512;
    const int height = 400;  // 200 K samples: more than one piece
    const Input in = make_input(width, height, 2, 3);
    const std::uint64_t pixel_bytes = std::uint64_t{width} * height * 2;
    const std::uint64_t frame_bytes = 64 + 7 + pixel_bytes;
    const Bytes cut(
        in.bytes.begin(),
        in.bytes.begin() + static_cast<std::ptrdiff_t>(2 * frame_bytes + 71 + pixel_bytes * 3 / 4));
    for (const unsigned workers : {1u, 2u}) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        TempDir dir;
        test_support::write_file(dir.file("in.his"), cut);
        const auto r =
            run_in_process(dir, {"in.his", "--quiet", "--zarr", "st", "--chunks", "4"}, workers);
        EXPECT_NE(r.status, 0);
        const Bytes chunk = test_support::read_file(dir.file("st/0/0/0/0"));
        ASSERT_EQ(chunk.size(), 4 * pixel_bytes);
        const auto beyond = chunk.begin() + static_cast<std::ptrdiff_t>(2 * pixel_bytes);
        EXPECT_TRUE(std::all_of(beyond, chunk.end(), [](std::uint8_t b) { return b == 0; }));
        std::vector<std::uint16_t> standing(2 * pixel_bytes / 2);
        for (std::size_t i = 0; i < standing.size(); ++i) {
            standing[i] = static_cast<std::uint16_t>(chunk[2 * i] | chunk[2 * i + 1] << 8);
        }
        EXPECT_TRUE(standing == expected(in, first_frames(2)));
    }
}

TEST(Zarr, AFaultKeepsTheFramesBefore) {
    const Input in = make_input(40, 30, 2, 9);
    const std::uint64_t frame_bytes = 64 + 7 + 40 * 30 * 2;  // "frame=k" comments
    struct Case {
        const char* name;
        std::uint64_t cut;  // the input's bytes kept
        std::vector<std::string> options;
        std::uint32_t frames_before;
    };
    const Case cases[] = {
        {"cut in frame 6's pixels", 5 * frame_bytes + 100, {"--chunks", "4"}, 5},
        {"cut in frame 6's header", 5 * frame_bytes + 10, {"--chunks", "4,7,9"}, 5},
        {"cut at a chunk's end", 4 * frame_bytes + 300, {"--chunks", "2", "--compress"}, 4},
        {"cut in the first frame", 200, {}, 0},
        {"cut in a frame split along y, rows of it written",
         2 * frame_bytes + 2000,
         {"--chunks", "1,3,40"},
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HisFile damaged = in.his;
        damaged.size = static_cast<long long>(c.cut);
        const Bytes cut = damaged.bytes();
        TempDir files;
        test_support::write_file(files.file("in.his"), cut);
        const auto expected_run = run_in_process(files, {"in.his", "--quiet"});
        for (const unsigned workers : {1u, 2u}) {
            SCOPED_TRACE(std::to_string(workers) + " workers");
            TempDir dir;
            test_support::write_file(dir.file("in.his"), cut);
            std::vector<std::string> args = {"in.his", "--quiet", "--zarr", "st"};
            args.insert(args.end(), c.options.begin(), c.options.end());
            const auto r = run_in_process(dir, args, workers);
            EXPECT_EQ(r.status, expected_run.status);
            EXPECT_EQ(r.err, expected_run.err);
            if (c.frames_before == 0) {
                EXPECT_EQ(dir.entries(), (std::vector<std::string>{"in.his"}));
                continue;
            }
            // Run again with --no-clobber, the fault is met again, and the store stays.
            const auto store = store_files(dir.file("st"));
            std::vector<std::string> again = args;
            again.push_back("--no-clobber");
            const auto rerun = run_in_process(dir, again, workers);
            EXPECT_EQ(rerun.status, expected_run.status);
            EXPECT_EQ(rerun.err, expected_run.err);
            EXPECT_TRUE(store_files(dir.file("st")) == store);
            const test_support::ZarrArray a = test_support::read_zarr(dir.file("st"));
            ASSERT_TRUE(a.opened);
            EXPECT_EQ(a.shape[0], c.frames_before);
            EXPECT_TRUE(a.problems.empty());
            EXPECT_TRUE(a.samples == expected(in, first_frames(c.frames_before)));
            // No chunk of a frame that does not stand is left beyond the array.
            for (const auto& [name, bytes] : store_files(dir.file("st"))) {
                if (name.rfind("0/", 0) == 0 && name != "0/.zarray") {
                    EXPECT_LT(std::stoull(name.substr(2)) * a.chunks[0], a.shape[0]) << name;
                }
            }
        }
    }
}

// A run cut short leaves chunks without .zarray; --no-clobber keeps the chunks that stand and
// completes the store with the bytes one run writes. Without --no-clobber, or for another
// conversion, the store is replaced as a whole; with --no-clobber another conversion's store
// stays, and so does a finished one of this conversion.
TEST(Zarr, ResumeAndReplace) {
    const Input in = make_input(16, 8, 2, 12);
    TempDir reference;
    test_support::write_file(reference.file("in.his"), in.bytes);
    const std::vector<std::string> base = {"in.his", "--quiet",  "--zarr",
                                           "st",     "--chunks", "2,5,16"};
    ASSERT_EQ(run_in_process(reference, base).status, 0);
    const auto whole = store_files(reference.file("st"));

    {
        SCOPED_TRACE("resumed after a run cut short");
        TempDir dir;
        test_support::write_file(dir.file("in.his"), in.bytes);
        for (const auto& [name, bytes] : whole) {
            if (name != "0/.zarray" && name.rfind("0/3/", 0) != 0 && name.rfind("0/5/", 0) != 0) {
                std::filesystem::create_directories(
                    std::filesystem::path(dir.file("st/" + name)).parent_path());
                test_support::write_file(dir.file("st/" + name), bytes);
            }
        }
        // A chunk that stands is kept as it is, not written again.
        const std::string kept = dir.file("st/0/1/0/0");
        struct stat before;
        ASSERT_EQ(::stat(kept.c_str(), &before), 0);
        std::vector<std::string> args = base;
        args.push_back("--no-clobber");
        const auto r = run_in_process(dir, args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(store_files(dir.file("st")) == whole);
        struct stat after;
        ASSERT_EQ(::stat(kept.c_str(), &after), 0);
        EXPECT_EQ(before.st_ino, after.st_ino);
    }
    struct Case {
        const char* name;
        std::vector<std::string> earlier;  // the options of the run that made what stands
        bool no_clobber;
        int status;
        bool replaced;
    };
    const Case cases[] = {
        {"another chunking, replaced whole", {"--chunks", "3"}, false, 0, true},
        {"another selection, replaced whole",
         {"--chunks", "2,5,16", "--frames", "1-5"},
         false,
         0,
         true},
        {"another chunking, kept with --no-clobber", {"--chunks", "3"}, true, 1, false},
        {"this conversion, finished, kept with --no-clobber",
         {"--chunks", "2,5,16"},
         true,
         0,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        test_support::write_file(dir.file("in.his"), in.bytes);
        std::vector<std::string> earlier = {"in.his", "--quiet", "--zarr", "st"};
        earlier.insert(earlier.end(), c.earlier.begin(), c.earlier.end());
        ASSERT_EQ(run_in_process(dir, earlier).status, 0);
        const auto before = store_files(dir.file("st"));
        std::vector<std::string> args = base;
        if (c.no_clobber) {
            args.push_back("--no-clobber");
        }
        const auto r = run_in_process(dir, args);
        EXPECT_EQ(r.status, c.status);
        if (c.status != 0) {
            EXPECT_EQ(r.err, test_support::message(Fault::store_taken, "st"));
        }
        EXPECT_TRUE(store_files(dir.file("st")) == (c.replaced ? whole : before));
    }
}

// A run killed while it writes leaves chunks and no .zarray, and nothing of a file unfinished once
// a later run sweeps; --no-clobber then completes the store with the bytes of one run. Unnamed
// files and files under temporary names alike; a signal the program handles, and SIGKILL.
TEST(Zarr, AKilledRunResumes) {
    const Input in = make_input(96, 64, 2, 400);
    const std::vector<std::string> args = {"in.his",   "--quiet", "--zarr",      "st",
                                           "--chunks", "1",       "--compress=9"};
    TempDir reference;
    test_support::write_file(reference.file("in.his"), in.bytes);
    ASSERT_EQ(run_in_process(reference, args).status, 0);
    const auto whole = store_files(reference.file("st"));
    int killed = 0;
    for (const char* program :
         {test_support::FRAMEBURST, test_support::FRAMEBURST_NAMED_TEMPORARIES}) {
        for (const int signal_number : {SIGTERM, SIGKILL}) {
            SCOPED_TRACE(std::string(program) + " signal " + std::to_string(signal_number));
            TempDir dir;
            test_support::write_file(dir.file("in.his"), in.bytes);
            if (!test_support::interrupt_frameburst(args, dir, 2, signal_number, program)) {
                continue;  // it finished first: nothing to resume
            }
            ++killed;
            EXPECT_FALSE(test_support::file_exists(dir.file("st/0/.zarray")));
            std::vector<std::string> resume = args;
            resume.push_back("--no-clobber");
            const auto r = run_in_process(dir, resume);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(store_files(dir.file("st")) == whole);
        }
    }
    EXPECT_GT(killed, 0) << "every run finished before its signal";
}

// --part K/M: the M processes, in any order, make the bytes of one run, per-frame files and
// stores alike; each one's record lists its own share.
TEST(Zarr, PartsInEveryOrderMakeOneRun) {
    const Input in = make_input(10, 6, 6, 11);
    const std::vector<std::string> store = {"--zarr", "st", "--chunks", "2", "--compress"};
    TempDir reference;
    test_support::write_file(reference.file("in.his"), in.bytes);
    std::vector<std::string> args = {"in.his", "--quiet"};
    args.insert(args.end(), store.begin(), store.end());
    ASSERT_EQ(run_in_process(reference, args).status, 0);
    const auto whole = store_files(reference.file("st"));

    std::vector<int> order = {1, 2, 3};
    do {
        SCOPED_TRACE("parts in the order " + std::to_string(order[0]) + std::to_string(order[1]) +
                     std::to_string(order[2]));
        TempDir dir;
        test_support::write_file(dir.file("in.his"), in.bytes);
        std::uint64_t listed = 0;
        for (std::size_t i = 0; i < order.size(); ++i) {
            std::vector<std::string> part = args;
            std::string record = std::to_string(order[i]);
            record += ".jsonl";
            part.insert(part.end(),
                        {"--part", std::to_string(order[i]) + "/3", "--metadata", record});
            const auto r = run_in_process(dir, part);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(test_support::file_exists(dir.file("st/0/.zarray")), i + 1 == order.size());
            const Bytes lines = test_support::read_file(dir.file(record));
            listed += static_cast<std::uint64_t>(std::count(lines.begin(), lines.end(), '\n'));
        }
        EXPECT_EQ(listed, in.frames);
        EXPECT_TRUE(store_files(dir.file("st")) == whole);
    } while (std::next_permutation(order.begin(), order.end()));

    // More shares than chunks: a share with nothing to write succeeds, also after the others
    // finished the store.
    const Input two = make_input(8, 4, 2, 2);
    TempDir single;
    test_support::write_file(single.file("in.his"), two.bytes);
    const std::vector<std::string> small = {"in.his", "--quiet", "--zarr", "st", "--chunks", "1"};
    ASSERT_EQ(run_in_process(single, small).status, 0);
    order = {1, 2, 3};
    do {
        TempDir dir;
        test_support::write_file(dir.file("in.his"), two.bytes);
        for (const int k : order) {
            std::vector<std::string> part = small;
            part.insert(part.end(), {"--part", std::to_string(k) + "/3"});
            const auto r = run_in_process(dir, part);
            EXPECT_EQ(r.status, 0) << "part " << k << ": " << r.err;
        }
        EXPECT_TRUE(store_files(dir.file("st")) == store_files(single.file("st")));
    } while (std::next_permutation(order.begin(), order.end()));

    // Per-frame files: each process writes its own share, and the shares together are the files
    // of one run.
    TempDir files;
    test_support::write_file(files.file("in.his"), in.bytes);
    ASSERT_EQ(run_in_process(files, {"in.his", "--quiet", "--frames", "2-", "--every", "2"}).status,
              0);
    auto one_run = test_support::regular_files(files);
    one_run.erase("in.his");
    std::map<std::string, Bytes> together;
    for (const auto& [part, names] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"1/2", {"a0002.tif", "a0004.tif"}},
             {"2/2", {"a0006.tif", "a0008.tif", "a0010.tif"}}}) {
        SCOPED_TRACE(part);
        TempDir dir;
        test_support::write_file(dir.file("in.his"), in.bytes);
        const auto r = run_in_process(dir, {"in.his", "--quiet", "--frames", "2-", "--every", "2",
                                            "--part", part, "--metadata", "r.jsonl"});
        ASSERT_EQ(r.status, 0) << r.err;
        auto written = test_support::regular_files(dir);
        written.erase("in.his");
        const Bytes record = written["r.jsonl"];
        EXPECT_EQ(std::count(record.begin(), record.end(), '\n'),
                  static_cast<std::ptrdiff_t>(names.size()));
        written.erase("r.jsonl");
        std::vector<std::string> found;
        for (const auto& entry : written) {
            found.push_back(entry.first);
        }
        EXPECT_EQ(found, names);
        together.insert(written.begin(), written.end());
    }
    EXPECT_TRUE(together == one_run);
}

// Every part stops at the first fault in frame order, as one run does: the shares before it
// succeed, the others end with the fault's message and status; together they leave the store of
// one run.
TEST(Zarr, PartsStopAtTheFirstFault) {
    const Input in = make_input(10, 6, 2, 8);
    HisFile damaged = in.his;
    damaged.size = static_cast<long long>(damaged.header_at(5) + 50);
    const Bytes cut = damaged.bytes();
    TempDir reference;
    test_support::write_file(reference.file("in.his"), cut);
    const auto one =
        run_in_process(reference, {"in.his", "--quiet", "--zarr", "st", "--chunks", "1"});
    ASSERT_NE(one.status, 0);
    TempDir dir;
    test_support::write_file(dir.file("in.his"), cut);
    for (const char* part : {"4/4", "1/4", "3/4", "2/4"}) {
        SCOPED_TRACE(part);
        const auto r = run_in_process(
            dir, {"in.his", "--quiet", "--zarr", "st", "--chunks", "1", "--part", part});
        const bool before_fault = std::string(part) != "4/4";
        EXPECT_EQ(r.status, before_fault ? 0 : one.status);
        EXPECT_EQ(r.err, before_fault ? "" : one.err);
    }
    EXPECT_TRUE(store_files(dir.file("st")) == store_files(reference.file("st")));
}
// A chunk cut short under its name (a power cut without --sync, before its data reached the disk)
// does not stand: --no-clobber writes it again, and the store is one run's.
TEST(Zarr, AChunkCutShortIsWrittenAgain) {
    const Input in = make_input(16, 8, 2, 10);
    struct Case {
        const char* name;
        bool compressed;
        std::uint64_t kept_bytes;
    };
    const Case cases[] = {
        {"uncompressed, emptied", false, 0},
        {"uncompressed, half", false, 4 * 16 * 8},
        {"compressed, emptied", true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"in.his", "--quiet", "--zarr", "st", "--chunks", "4"};
        if (c.compressed) {
            args.emplace_back("--compress");
        }
        TempDir reference;
        test_support::write_file(reference.file("in.his"), in.bytes);
        ASSERT_EQ(run_in_process(reference, args).status, 0);
        TempDir dir;
        test_support::write_file(dir.file("in.his"), in.bytes);
        ASSERT_EQ(run_in_process(dir, args).status, 0);
        std::filesystem::remove(dir.file("st/0/.zarray"));
        std::filesystem::resize_file(dir.file("st/0/2/0/0"), c.kept_bytes);
        args.emplace_back("--no-clobber");
        const auto r = run_in_process(dir, args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(store_files(dir.file("st")) == store_files(reference.file("st")));
    }
}

// What cannot be a store, or would be lost, is refused before anything is read.
// A chunk that cannot be stored (here: larger than the files the process may write) ends the run
// as a file that cannot be stored does, and no array stands: compressed chunks, which are written
// once their frames' turns have passed, and uncompressed ones, written as their rows come.
TEST(Zarr, AChunkNotStoredEndsTheRun) {
    const Input in = make_input(64, 64, 2, 8);
    for (const bool compressed : {false, true}) {
        SCOPED_TRACE(compressed ? "--compress" : "uncompressed");
        std::vector<std::string> args = {"in.his", "--quiet", "--zarr", "st", "--chunks", "2"};
        if (compressed) {
            args.emplace_back("--compress");
        }
        TempDir reference;
        test_support::write_file(reference.file("in.his"), in.bytes);
        ASSERT_EQ(test_support::run_frameburst(args, reference.path()).status, 0);
        // Every metadata file fits under the limit, no chunk does.
        std::size_t metadata = 0;
        for (const char* name : {"st/.frameburst", "st/.zattrs", "st/.zgroup", "st/0/.zarray"}) {
            metadata = std::max(metadata, test_support::read_file(reference.file(name)).size());
        }
        const auto chunk = test_support::read_file(reference.file("st/0/1/0/0")).size();
        ASSERT_GT(chunk, metadata + 100);
        TempDir dir;
        test_support::write_file(dir.file("in.his"), in.bytes);
        test_support::RunOptions limited;
        limited.file_size_limit = static_cast<long long>(metadata + 100);
        const auto r = test_support::run_frameburst(args, dir.path(), limited);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "st : file not stored.\n");
        EXPECT_FALSE(std::filesystem::exists(dir.file("st/0/.zarray")));
        EXPECT_FALSE(std::filesystem::exists(dir.file("st/0/0/0/0")));
    }
}

TEST(Zarr, Refusals) {
    const Input in = make_input(4, 4, 2, 3);
    struct Case {
        const char* name;
        std::function<void(const TempDir&)> prepare;
        std::vector<std::string> args;
        Fault fault;
        std::string subject;
    };
    const auto file = [](const char* name) {
        return [name](const TempDir& d) { test_support::write_file(d.file(name), {'x'}); };
    };
    const auto finished = [&](const TempDir& d) {
        ASSERT_EQ(run_in_process(d, {"in.his", "--quiet", "--zarr", "st", "--chunks", "1"}).status,
                  0);
    };
    const auto foreign = [&](const TempDir& d) {
        ASSERT_EQ(run_in_process(d, {"in.his", "--quiet", "--zarr", "st", "--chunks", "2"}).status,
                  0);
    };
    const Case cases[] = {
        {"a file stands there", file("st"), {"--zarr", "st"}, Fault::store_not_directory, "st"},
        {"the input", {}, {"--zarr", "in.his"}, Fault::store_is_input, "in.his"},
        {"a directory of other files",
         [](const TempDir& d) {
             ::mkdir(d.file("st").c_str(), 0755);
             test_support::write_file(d.file("st/notes.txt"), {'x'});
         },
         {"--zarr", "st"},
         Fault::store_not_empty,
         "st"},
        {"the record inside the store",
         {},
         {"--zarr", "st", "--metadata", "st/r.jsonl"},
         Fault::record_in_store,
         "st/r.jsonl"},
        {"the record inside the store, written otherwise",
         {},
         {"--zarr", "st/", "--metadata", "./st//r.jsonl"},
         Fault::record_in_store,
         "./st//r.jsonl"},
        {"the record is the store",
         {},
         {"--zarr", "st", "--metadata", "st"},
         Fault::record_in_store,
         "st"},
        {"--part into a finished store",
         finished,
         {"--zarr", "st", "--chunks", "1", "--part", "1/2"},
         Fault::part_store_finished,
         "st"},
        {"--part into another conversion's store",
         foreign,
         {"--zarr", "st", "--part", "1/2"},
         Fault::part_store_foreign,
         "st"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        test_support::write_file(dir.file("in.his"), in.bytes);
        if (c.prepare) {
            c.prepare(dir);
        }
        const auto before = test_support::files_under(dir.path());
        std::vector<std::string> args = {"in.his", "--quiet"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = run_in_process(dir, args);
        EXPECT_EQ(r.status, frameburst::RUN_FAILED);
        std::string detail;
        const auto part = std::find(c.args.begin(), c.args.end(), "--part");
        if (part != c.args.end()) {
            detail = *(part + 1);
        }
        EXPECT_EQ(r.err, test_support::message(c.fault, c.subject, {}, detail));
        EXPECT_TRUE(test_support::files_under(dir.path()) == before) << "something changed";
    }
}

}  // namespace
