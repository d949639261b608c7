// One TIFF file for the whole sequence (--stack): libtiff reads every page back as the frame it
// holds; the first page carries ImageJ's description and the comments as its slice labels; the
// uncompressed pixel data is one block in frame order; past the size of a part the stack goes on in
// parts that are each complete; the record and the stack rebuild the input; faults keep the pages
// before them; the parts and FILE are published as one output, FILE last; --no-clobber keeps a
// stack only when all of it stands; and no name of the stack, its parts or the record ever
// replaces the input, the stack or the record, however it is written.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "conversion.h"
#include "his_file.h"
#include "metadata_record.h"
#include "options.h"
#include "publish.h"
#include "test_support.h"
#include "tiff_directories.h"

namespace {

using frameburst::Fault;
using test_support::Bytes;
using test_support::his_sequence;
using test_support::HisField;
using test_support::HisFile;
using test_support::le;
using test_support::run_in_process;
using test_support::TempDir;
using test_support::tiff_directories;
using test_support::tiff_values;
using test_support::TiffDirectory;
using test_support::TiffEntry;

// ---- reading a stack's structure, independently of libtiff ----

// The slice labels of the first page as UTF-16 code units, one list per page; none without
// ImageJ's metadata.
std::vector<std::vector<std::uint16_t>> labels(const Bytes& file) {
    const auto pages = tiff_directories(file);
    std::vector<std::vector<std::uint16_t>> out;
    if (pages.empty() || !pages[0].has(50838)) {
        return out;
    }
    const std::vector<std::uint64_t> sizes = tiff_values(file, pages[0].entry(50838));
    const TiffEntry& data = pages[0].entry(50839);
    std::uint64_t at = data.values_at;
    EXPECT_EQ(sizes.at(0), 12u);
    EXPECT_EQ(le(file, at, 4), 0x494a494au);      // "IJIJ"
    EXPECT_EQ(le(file, at + 4, 4), 0x6c61626cu);  // "labl"
    EXPECT_EQ(le(file, at + 8, 4), sizes.size() - 1);
    at += 12;
    for (std::size_t i = 1; i < sizes.size(); ++i) {
        std::vector<std::uint16_t>& label = out.emplace_back();
        for (std::uint64_t j = 0; j < sizes[i]; j += 2) {
            label.push_back(static_cast<std::uint16_t>(le(file, at + j, 2)));
        }
        at += sizes[i];
    }
    EXPECT_EQ(at, data.values_at + data.count);
    return out;
}

std::vector<std::uint16_t> ascii_units(const std::string& text) {
    return std::vector<std::uint16_t>(text.begin(), text.end());
}

std::string imagej_description(int images, const std::string& interval = "") {
    std::string text = "ImageJ=1.11a\nimages=" + std::to_string(images) +
                       "\nframes=" + std::to_string(images) + "\nhyperstack=true\n";
    if (!interval.empty()) {
        text += "finterval=" + interval + "\n";
    }
    return text;
}

// ---- runs ----

// While it lives, files are written under temporary names, as on file systems without unnamed
// files (or unnamed, as by default).
class NamedTemporaries {
  public:
    explicit NamedTemporaries(bool on) { frameburst::publish_use_unnamed_files(!on); }
    NamedTemporaries(const NamedTemporaries&) = delete;
    NamedTemporaries& operator=(const NamedTemporaries&) = delete;
    ~NamedTemporaries() { frameburst::publish_use_unnamed_files(true); }
};

using RunResult = test_support::InProcessResult;

std::vector<std::string> numbered_comments(int frames) {
    std::vector<std::string> c;
    for (int k = 0; k < frames; ++k) {
        c.push_back("t=" + std::to_string(k * 50) + "ms");
    }
    return c;
}

std::string page_progress(const std::string& file, int first, int last) {
    std::string text;
    for (int p = first; p <= last; ++p) {
        text += file + " page " + std::to_string(p) + " \r";
    }
    return text;
}

// Checks that `file` holds exactly the frames `frames` (from 0) of a sequence made by
// his_sequence() with `comments`, one page each in order, as libtiff reads them, with ImageJ's
// description and the comments as labels on the first page.
void expect_stack(const std::string& file, int width, int height, int type,
                  const std::vector<std::string>& comments, const std::vector<int>& frames,
                  std::uint16_t compression, const std::string& interval = "") {
    const HisFile his = his_sequence(width, height, type, 1);
    const auto pages = static_cast<int>(frames.size());
    for (int p = 0; p < pages; ++p) {
        SCOPED_TRACE("page " + std::to_string(p + 1));
        const test_support::TiffImage page = test_support::read_tiff(file, p);
        ASSERT_TRUE(page.opened);
        EXPECT_TRUE(page.messages.empty()) << page.messages.front();
        EXPECT_EQ(page.directories, pages);
        EXPECT_EQ(page.width, static_cast<std::uint32_t>(width));
        EXPECT_EQ(page.height, static_cast<std::uint32_t>(height));
        EXPECT_EQ(page.bits_per_sample, 16);
        EXPECT_EQ(page.compression, compression);
        EXPECT_EQ(page.has_description, p == 0);
        if (p == 0) {
            EXPECT_EQ(page.description, imagej_description(pages, interval));
        }
        EXPECT_TRUE(page.samples == his.delivered(static_cast<std::uint32_t>(frames[p])))
            << "the pixels differ";
    }
    const Bytes bytes = test_support::read_file(file);
    const auto directory = tiff_directories(bytes);
    ASSERT_EQ(static_cast<int>(directory.size()), pages);
    if (compression == 1) {
        // One strip per page, the pages one block in frame order from offset 4096 on.
        const std::uint64_t header = 4096;
        const std::uint64_t frame_bytes =
            2 * static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
        for (int p = 0; p < pages; ++p) {
            EXPECT_EQ(
                tiff_values(bytes, directory[static_cast<std::size_t>(p)].entry(273)),
                std::vector<std::uint64_t>{header + static_cast<std::uint64_t>(p) * frame_bytes});
        }
    }
    std::vector<std::vector<std::uint16_t>> want;
    bool any = false;
    for (const int k : frames) {
        want.push_back(ascii_units(comments[static_cast<std::size_t>(k)]));
        any = any || !comments[static_cast<std::size_t>(k)].empty();
    }
    EXPECT_EQ(labels(bytes), any ? want : std::vector<std::vector<std::uint16_t>>{});
}

// Every page reads back as its frame, whatever the frame's size and pixel type, compressed or not,
// classic or BigTIFF, with one worker or several; the bytes do not depend on the workers.
TEST(Stack, EveryPageReadsBack) {
    struct Case {
        const char* name;
        int width;
        int height;
        int type;
        int frames;
        std::vector<std::string> options;
        std::uint16_t compression;
    };
    const Case cases[] = {
        {"16-bit", 64, 48, 2, 7, {}, 1},
        {"packed 12-bit, odd sample count", 7, 5, 6, 9, {}, 1},
        {"16-bit read in pieces", 1024, 300, 2, 4, {}, 1},
        {"one frame", 8, 6, 2, 1, {}, 1},
        {"compressed", 64, 48, 2, 7, {"--compress"}, 8},
        {"compressed, in pieces", 1024, 300, 2, 4, {"--compress=6"}, 8},
        {"BigTIFF", 64, 48, 2, 7, {"--bigtiff"}, 1},
        {"BigTIFF, compressed", 7, 5, 6, 9, {"--bigtiff", "--compress"}, 8},
        {"BigTIFF, compressed, two strips a page", 256, 256, 2, 3, {"--bigtiff", "--compress"}, 8},
        {"durable", 64, 48, 2, 3, {"--sync"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> comments = numbered_comments(c.frames);
        TempDir dir;
        test_support::write_file(dir.file("in.his"),
                                 his_sequence(c.width, c.height, c.type, comments).bytes());
        Bytes first;
        for (const unsigned workers : {1u, 3u}) {
            SCOPED_TRACE(std::to_string(workers) + " workers");
            std::vector<std::string> args = {"in.his", "--stack", "s.tif"};
            args.insert(args.end(), c.options.begin(), c.options.end());
            const RunResult r = run_in_process(dir, args, workers);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.out, std::string(c.type == 6 ? "12" : "16") + " bits " +
                                 std::to_string(c.frames) + " images\nreading in.his.\n" +
                                 page_progress("s.tif", 1, c.frames) + "\n");
            EXPECT_EQ(dir.entries(), (std::vector<std::string>{"in.his", "s.tif"}));
            std::vector<int> all(static_cast<std::size_t>(c.frames));
            for (int k = 0; k < c.frames; ++k) {
                all[static_cast<std::size_t>(k)] = k;
            }
            expect_stack(dir.file("s.tif"), c.width, c.height, c.type, comments, all,
                         c.compression);
            const Bytes bytes = test_support::read_file(dir.file("s.tif"));
            if (first.empty()) {
                first = bytes;
            } else {
                EXPECT_TRUE(bytes == first) << "the workers changed the file";
            }
        }
    }
}

// Compressed pages larger than a worker holds are placed at their turn and written on from there.
TEST(Stack, CompressedPagesLargerThanWhatAWorkerHolds) {
    // Noise does not compress: each page takes about its 9 MB.
    const int width = 2100;
    const int height = 2100;
    std::vector<std::vector<std::uint16_t>> frames;
    std::uint32_t state = 12345;
    for (int k = 0; k < 3; ++k) {
        std::vector<std::uint16_t>& s = frames.emplace_back();
        for (int i = 0; i < width * height; ++i) {
            state = state * 1664525u + 1013904223u;
            s.push_back(static_cast<std::uint16_t>(state >> 16));
        }
    }
    HisFile input = his_sequence(width, height, 2, {"big 0", "big 1", "big 2"});
    input.samples = [&](std::uint32_t k) { return frames[k]; };
    TempDir dir;
    test_support::write_file(dir.file("in.his"), input.bytes());
    for (const unsigned workers : {1u, 2u}) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        const RunResult r =
            run_in_process(dir, {"in.his", "--quiet", "--stack", "s.tif", "--compress"}, workers);
        ASSERT_EQ(r.status, 0) << r.err;
        for (int p = 0; p < 3; ++p) {
            const test_support::TiffImage page = test_support::read_tiff(dir.file("s.tif"), p);
            EXPECT_EQ(page.compression, 8);
            EXPECT_TRUE(page.samples == frames[static_cast<std::size_t>(p)]) << "page " << p;
        }
        EXPECT_EQ(labels(test_support::read_file(dir.file("s.tif"))),
                  (std::vector<std::vector<std::uint16_t>>{
                      ascii_units("big 0"), ascii_units("big 1"), ascii_units("big 2")}));
    }
}

// A page's label is its frame's comment in UTF-16: UTF-8 decoded (characters beyond U+FFFF as
// surrogate pairs), anything that is not UTF-8 read as Latin-1, NUL kept; a stack of frames
// without comments has no labels at all.
TEST(Stack, LabelsAreTheComments) {
    struct Case {
        std::string comment;
        std::vector<std::uint16_t> label;
    };
    const Case cases[] = {
        {"exposure=20ms", ascii_units("exposure=20ms")},
        {"", {}},
        {"5 \xc2\xb5s \xe2\x82\xac", {'5', ' ', 0x00B5, 's', ' ', 0x20AC}},
        {"\xf0\x9f\x94\xac", {0xD83D, 0xDD2C}},
        {"caf\xe9 \xff", {'c', 'a', 'f', 0x00E9, ' ', 0x00FF}},  // not UTF-8: Latin-1
        {"\xed\xa0\x80", {0x00ED, 0x00A0, 0x0080}},              // a surrogate is not UTF-8
        {std::string("a\0b", 3), {'a', 0, 'b'}},
    };
    std::vector<std::string> comments;
    std::vector<std::vector<std::uint16_t>> want;
    for (const Case& c : cases) {
        comments.push_back(c.comment);
        want.push_back(c.label);
    }
    TempDir dir;
    test_support::write_file(dir.file("in.his"), his_sequence(8, 6, 2, comments).bytes());
    ASSERT_EQ(run_in_process(dir, {"in.his", "--quiet", "--stack", "s.tif"}).status, 0);
    EXPECT_EQ(labels(test_support::read_file(dir.file("s.tif"))), want);

    test_support::write_file(dir.file("bare.his"),
                             his_sequence(8, 6, 2, std::vector<std::string>(3, "")).bytes());
    ASSERT_EQ(run_in_process(dir, {"bare.his", "--quiet", "--stack", "bare.tif"}).status, 0);
    const Bytes bare = test_support::read_file(dir.file("bare.tif"));
    EXPECT_FALSE(tiff_directories(bare).at(0).has(50838));
    EXPECT_FALSE(tiff_directories(bare).at(0).has(50839));
    expect_stack(dir.file("bare.tif"), 8, 6, 2, std::vector<std::string>(3, ""), {0, 1, 2}, 1);
}

// --frames and --every choose the pages, each with its own frame's comment; --frame-interval, the
// time between consecutive frames, makes ImageJ's finterval, the time between the pages.
TEST(Stack, ChosenFramesAndInterval) {
    const std::vector<std::string> comments = numbered_comments(10);
    TempDir dir;
    test_support::write_file(dir.file("in.his"), his_sequence(16, 4, 6, comments).bytes());
    struct Case {
        std::vector<std::string> options;
        std::vector<int> frames;
        std::string interval;  // as the description shows it
    };
    const Case cases[] = {
        {{"--frames", "3-8", "--every", "2"}, {2, 4, 6}, ""},
        {{"--frames", "10"}, {9}, ""},
        {{"--frame-interval", "0.05"}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, "0.05"},
        {{"--frame-interval=2.5e-3", "--every=4"}, {0, 4, 8}, "0.01"},
        {{"--frame-interval", "60", "--compress", "--frames=2-3"}, {1, 2}, "60"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.options));
        std::vector<std::string> args = {"in.his", "--quiet", "--stack", "s.tif"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const RunResult r = run_in_process(dir, args);
        ASSERT_EQ(r.status, 0) << r.err;
        expect_stack(dir.file("s.tif"), 16, 4, 6, comments, c.frames,
                     std::find(args.begin(), args.end(), "--compress") != args.end() ? 8 : 1,
                     c.interval);
    }
}

// ---- the record, and parts ----

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// Past the most a part may hold, the stack goes on in parts named after it, each a complete stack
// of its own pages; the record names each frame's part and page, and with the parts it rebuilds the
// input byte for byte. Compressed pages and BigTIFF alike; BigTIFF is one file however large.
TEST(Stack, PartsAndTheRecord) {
    const int width = 32;
    const int height = 16;
    const int frames = 11;
    const std::vector<std::string> comments = numbered_comments(frames);
    const Bytes input = his_sequence(width, height, 2, comments).bytes();
    const std::uint64_t page = 2 * width * height;
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::uint64_t part_bytes;  // 0: as large as classic TIFF allows
        std::vector<int> pages_per_part;
    };
    // Room for 4 uncompressed pages (from offset 4096 on) with their directories and labels, not
    // for 5; compressed pages are smaller, and as many go into a part as it has room for.
    const Case cases[] = {
        {"one part", {}, 0, {11}},
        {"parts", {}, 4096 + 4 * page + 1500, {4, 4, 3}},
        {"compressed parts", {"--compress"}, 4 * page + 1500, {}},
        {"BigTIFF", {"--bigtiff"}, 0, {11}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const unsigned workers : {1u, 3u}) {
            SCOPED_TRACE(std::to_string(workers) + " workers");
            TempDir dir;
            test_support::write_file(dir.file("in.his"), input);
            std::vector<std::string> args = {"in.his", "--stack", "s.tif", "--metadata",
                                             "record.jsonl"};
            args.insert(args.end(), c.options.begin(), c.options.end());
            const std::uint64_t part_bytes = c.part_bytes;
            const RunResult r = run_in_process(dir, args, workers, [&](frameburst::Options& o) {
                if (part_bytes != 0) {
                    o.stack_part_bytes = part_bytes;
                }
            });
            ASSERT_EQ(r.status, 0) << r.err;
            // The parts, in the order of their names.
            std::vector<std::string> names;
            std::vector<int> pages_per_part;
            for (int part = 1; test_support::file_exists(
                     dir.file(part == 1 ? "s.tif" : "s.tif.000" + std::to_string(part) + ".tif"));
                 ++part) {
                names.push_back(part == 1 ? "s.tif" : "s.tif.000" + std::to_string(part) + ".tif");
                pages_per_part.push_back(
                    test_support::read_tiff(dir.file(names.back())).directories);
            }
            if (!c.pages_per_part.empty()) {
                EXPECT_EQ(pages_per_part, c.pages_per_part);
            } else {
                EXPECT_GE(pages_per_part.size(), 2u);
            }
            std::string progress;
            std::vector<std::string> want_entries = {"in.his", "record.jsonl"};
            int k = 0;
            for (std::size_t part = 0; part < names.size(); ++part) {
                SCOPED_TRACE(names[part]);
                const int n = pages_per_part[part];
                std::vector<int> chosen;
                for (int i = 0; i < n; ++i) {
                    chosen.push_back(k + i);
                }
                expect_stack(dir.file(names[part]), width, height, 2, comments, chosen,
                             c.options.empty() || c.options[0] != "--compress" ? 1 : 8);
                if (part_bytes != 0) {
                    EXPECT_LE(test_support::read_file(dir.file(names[part])).size(), part_bytes);
                }
                progress += page_progress(names[part], 1, n);
                want_entries.push_back(names[part]);
                k += n;
            }
            EXPECT_EQ(k, frames);
            EXPECT_EQ(r.out, "16 bits 11 images\nreading in.his.\n" + progress + "\n");
            std::sort(want_entries.begin(), want_entries.end());
            EXPECT_EQ(dir.entries(), want_entries);
            // The parts' names sort as their frames do.
            EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));

            const Bytes record = test_support::read_file(dir.file("record.jsonl"));
            const std::vector<std::string> lines =
                split_lines(std::string(record.begin(), record.end()));
            ASSERT_EQ(lines.size(), static_cast<std::size_t>(frames));
            EXPECT_EQ(lines[0].rfind("{\"frame\":1,\"file\":\"s.tif\",\"page\":1,\"offset\":0,", 0),
                      0u)
                << lines[0];
            EXPECT_TRUE(test_support::rebuild_input(dir, "record.jsonl") == input)
                << "the rebuilt input differs";
        }
    }
}

// ---- faults ----

// A damaged or cut frame ends the run as it ends a run of files, with the same messages and
// status; the stack holds the pages before it. A first frame that cannot be read leaves no stack.
TEST(Stack, FaultsKeepThePagesBefore) {
    const std::vector<std::string> comments = numbered_comments(6);
    const HisFile his = his_sequence(20, 10, 2, comments);
    const Bytes input = his.bytes();
    const auto cut = [&](std::size_t size) {
        HisFile b = his;
        b.size = static_cast<long long>(size);
        return b.bytes();
    };
    HisFile damaged = his;  // the fourth frame's header loses its mark
    damaged.changes = {{3, HisField::mark, test_support::HIS_NOT_MARK}};
    struct Case {
        const char* name;
        Bytes input;
        int pages;
    };
    const Case cases[] = {
        {"cut in the third frame's pixels", cut(his.header_at(3) - 7), 2},
        {"cut in the fourth frame's pixels", cut(his.header_at(4) - 300), 3},
        {"damaged fourth header", damaged.bytes(), 3},
        {"cut in the first frame", cut(his.frame_bytes(0) / 2), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool compress : {false, true}) {
            SCOPED_TRACE(compress ? "compressed" : "uncompressed");
            TempDir files;
            TempDir stack;
            test_support::write_file(files.file("in.his"), c.input);
            test_support::write_file(stack.file("in.his"), c.input);
            std::vector<std::string> args = {"in.his"};
            if (compress) {
                args.push_back("--compress");
            }
            const RunResult by_file = run_in_process(files, args, 3);
            args.insert(args.end(), {"--stack", "s.tif"});
            const RunResult r = run_in_process(stack, args, 3);
            EXPECT_EQ(r.status, by_file.status);
            EXPECT_EQ(r.err, by_file.err);
            std::string files_progress;
            for (int k = 0; k < c.pages; ++k) {
                files_progress += test_support::tiff_name(k) + " \r";
            }
            std::string out = by_file.out;
            ASSERT_NE(out.find(files_progress), std::string::npos);
            out.replace(out.find(files_progress), files_progress.size(),
                        page_progress("s.tif", 1, c.pages));
            EXPECT_EQ(r.out, out);
            if (c.pages == 0) {
                EXPECT_EQ(stack.entries(), std::vector<std::string>{"in.his"});
                continue;
            }
            EXPECT_EQ(stack.entries(), (std::vector<std::string>{"in.his", "s.tif"}));
            std::vector<int> chosen;
            for (int k = 0; k < c.pages; ++k) {
                chosen.push_back(k);
            }
            expect_stack(stack.file("s.tif"), 20, 10, 2, comments, chosen, compress ? 8 : 1);
        }
    }
}

// A stack that cannot be stored leaves nothing under its name, and no record: a directory that
// does not exist, a page larger than a part, a disk that fills.
TEST(Stack, StoreFailures) {
    TempDir dir;
    test_support::write_file(dir.file("in.his"),
                             his_sequence(64, 48, 2, numbered_comments(5)).bytes());
    {
        const RunResult r = run_in_process(dir, {"in.his", "--stack", "none/s.tif"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, test_support::message(Fault::not_stored, "none/s.tif"));
    }
    {
        const RunResult r =
            run_in_process(dir, {"in.his", "--quiet", "--stack", "s.tif", "--metadata", "r.jsonl"},
                           0, [](frameburst::Options& o) { o.stack_part_bytes = 4000; });
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, test_support::message(Fault::page_too_large, "s.tif", {64, 48}));
    }
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"in.his"});
    for (const char* compress : {"", "--compress"}) {
        SCOPED_TRACE(compress);
        TempDir full;
        test_support::RunOptions limit;
        limit.file_size_limit = 10000;  // the disk fills in the second page
        std::vector<std::string> args = {"--quiet",    "--stack", "s.tif",
                                         "--metadata", "r.jsonl", dir.file("in.his")};
        if (*compress != '\0') {
            args.push_back(compress);
            limit.file_size_limit = 1200;
        }
        const auto r = test_support::run_frameburst(args, full.path(), limit);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.err, test_support::message(Fault::not_stored, "s.tif"));
        EXPECT_EQ(full.entries(), std::vector<std::string>{});
    }
}

// With --no-clobber, a whole stack under the name (every page there, as many as the frames) is kept
// as it is and nothing is converted; a stack cut short or of other frames' count is replaced;
// anything else is left alone and named, with status 1.
TEST(Stack, NoClobber) {
    TempDir dir;
    test_support::write_file(dir.file("in.his"),
                             his_sequence(8, 6, 2, numbered_comments(4)).bytes());
    ASSERT_EQ(run_in_process(dir, {"in.his", "--quiet", "--stack", "made.tif"}).status, 0);
    const Bytes made = test_support::read_file(dir.file("made.tif"));
    // Stacks of other frames of this size: as many pages as the input's frames, and fewer.
    const auto stack_of = [](int frames, const std::string& comment, const char* form) {
        TempDir other;
        test_support::write_file(
            other.file("in.his"),
            his_sequence(8, 6, 2, std::vector<std::string>(frames, comment)).bytes());
        std::vector<std::string> args = {"in.his", "--quiet", "--stack", "s.tif"};
        if (*form != '\0') {
            args.push_back(form);
        }
        EXPECT_EQ(run_in_process(other, args).status, 0);
        return test_support::read_file(other.file("s.tif"));
    };
    const Bytes other_stack = stack_of(4, "other", "");
    const Bytes fewer_pages = stack_of(2, "other", "");
    struct Case {
        const char* name;
        Bytes standing;
        bool kept;
        int status;
        std::string err;
    };
    const Case cases[] = {
        {"a whole stack of as many pages", other_stack, true, 0, ""},
        {"a whole stack of fewer pages", fewer_pages, false, 0, ""},
        {"zeros", Bytes(500, 0), false, 0, ""},
        {"a stack cut short", Bytes(made.begin(), made.end() - 100), false, 0, ""},
        {"a text", Bytes{'h', 'i', '\n'}, true, 1,
         test_support::message(Fault::stack_taken, "s.tif")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::write_file(dir.file("s.tif"), c.standing);
        const RunResult r = run_in_process(dir, {"in.his", "--no-clobber", "--stack", "s.tif"});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(test_support::read_file(dir.file("s.tif")) == (c.kept ? c.standing : made));
        EXPECT_EQ(dir.entries(), (std::vector<std::string>{"in.his", "made.tif", "s.tif"}));
    }
    std::remove(dir.file("s.tif").c_str());
    ASSERT_EQ(run_in_process(dir, {"in.his", "--no-clobber", "--stack", "s.tif"}).status, 0);
    EXPECT_TRUE(test_support::read_file(dir.file("s.tif")) == made);

    // A BigTIFF stack is judged as a classic one: kept when complete, replaced when cut short.
    ASSERT_EQ(run_in_process(dir, {"in.his", "--quiet", "--bigtiff", "--stack", "big.tif"}).status,
              0);
    const Bytes big = test_support::read_file(dir.file("big.tif"));
    const Bytes other_big = stack_of(4, "other", "--bigtiff");
    struct BigCase {
        const char* name;
        Bytes standing;
        Bytes after;
    };
    const BigCase big_cases[] = {
        {"a whole BigTIFF stack", other_big, other_big},
        {"a BigTIFF stack of fewer pages", stack_of(2, "other", "--bigtiff"), big},
        {"a BigTIFF stack cut short", Bytes(big.begin(), big.end() - 30), big},
    };
    for (const BigCase& c : big_cases) {
        SCOPED_TRACE(c.name);
        test_support::write_file(dir.file("s.tif"), c.standing);
        const RunResult r =
            run_in_process(dir, {"in.his", "--no-clobber", "--bigtiff", "--stack", "s.tif"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(test_support::read_file(dir.file("s.tif")) == c.after);
    }
}

// The offsets of a file's directories, in chain order.
std::vector<std::uint64_t> directory_offsets(const Bytes& file) {
    std::vector<std::uint64_t> offsets;
    for (const TiffDirectory& d : tiff_directories(file, 1000)) {
        offsets.push_back(d.at);
    }
    return offsets;
}

std::uint64_t inode_of(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_ino) : 0;
}

// With --no-clobber a stack in parts is kept only when all of it stands: every part there and
// whole, every page's directory in its file, the pages of all parts as many as the frames. A stack
// torn in any part is replaced whole, and so are parts that stand without FILE (a run ended
// between the publications), with or without --no-clobber; FILE that is not a stack is left
// alone.
TEST(Stack, NoClobberJudgesTheWholeStack) {
    const Bytes input = his_sequence(32, 16, 2, numbered_comments(11)).bytes();
    const auto small_parts = [](frameburst::Options& o) {
        o.stack_part_bytes = 4096 + 4 * 1024 + 1500;  // parts of 4, 4 and 3 pages
    };
    const std::vector<std::string> names = {"s.tif", "s.tif.0002.tif", "s.tif.0003.tif"};
    std::map<std::string, Bytes> made;
    {
        TempDir dir;
        test_support::write_file(dir.file("in.his"), input);
        ASSERT_EQ(
            run_in_process(dir, {"in.his", "--quiet", "--stack", "s.tif"}, 0, small_parts).status,
            0);
        for (const std::string& name : names) {
            made[name] = test_support::read_file(dir.file(name));
        }
        ASSERT_EQ(directory_offsets(made["s.tif"]).size(), 4u);
    }
    const auto zero_directories_from = [&](std::size_t page) {
        Bytes b = made["s.tif"];
        const std::uint64_t at = directory_offsets(b).at(page);
        std::fill(b.begin() + static_cast<std::ptrdiff_t>(at), b.end(), 0);
        return b;
    };
    const Bytes text = {'m', 'i', 'n', 'e'};
    struct Case {
        const char* name;
        std::map<std::string, Bytes> standing;  // what stands before the run
        bool no_clobber;
        int status;  // 0: the stack stands whole afterwards; 1: left alone (FILE not a stack)
        bool kept;   // the files standing were kept, not replaced
    };
    std::map<std::string, Bytes> part2_empty = made;
    part2_empty["s.tif.0002.tif"] = {};
    std::map<std::string, Bytes> part2_zeros = made;
    part2_zeros["s.tif.0002.tif"] = Bytes(made["s.tif.0002.tif"].size(), 0);
    std::map<std::string, Bytes> part3_missing = made;
    part3_missing.erase("s.tif.0003.tif");
    std::map<std::string, Bytes> later_directories_zero = made;
    later_directories_zero["s.tif"] = zero_directories_from(2);
    std::map<std::string, Bytes> parts_without_file = made;
    parts_without_file.erase("s.tif");
    std::map<std::string, Bytes> file_not_a_stack = parts_without_file;
    file_not_a_stack["s.tif"] = text;
    std::map<std::string, Bytes> foreign_part = parts_without_file;
    foreign_part["s.tif.0002.tif"] = text;
    const Case cases[] = {
        {"the whole stack", made, true, 0, true},
        {"part 2 empty", part2_empty, true, 0, false},
        {"part 2 zeros", part2_zeros, true, 0, false},
        {"part 3 missing", part3_missing, true, 0, false},
        {"FILE's later directories zeros", later_directories_zero, true, 0, false},
        {"parts without FILE", parts_without_file, true, 0, false},
        {"parts without FILE, replacing", parts_without_file, false, 0, false},
        {"a file of its own under a part's name, without FILE", foreign_part, true, 0, false},
        {"FILE not a stack", file_not_a_stack, true, 1, true},
    };
    for (const Case& c : cases) {
        for (const bool named_temporaries : {false, true}) {
            SCOPED_TRACE(c.name);
            SCOPED_TRACE(named_temporaries ? "temporary names" : "unnamed files");
            const NamedTemporaries named(named_temporaries);
            TempDir dir;
            test_support::write_file(dir.file("in.his"), input);
            std::map<std::string, std::uint64_t> inodes;
            for (const auto& [name, bytes] : c.standing) {
                test_support::write_file(dir.file(name), bytes);
                inodes[name] = inode_of(dir.file(name));
            }
            std::vector<std::string> args = {"in.his", "--stack", "s.tif"};
            if (c.no_clobber) {
                args.push_back("--no-clobber");
            }
            const RunResult r = run_in_process(dir, args, 0, small_parts);
            EXPECT_EQ(r.status, c.status) << r.err;
            EXPECT_EQ(r.err,
                      c.status == 0 ? "" : test_support::message(Fault::stack_taken, "s.tif"));
            if (c.kept) {
                // Nothing converted: no page's progress line, every file as it was.
                EXPECT_EQ(r.out.find(" page "), std::string::npos) << r.out;
                for (const auto& [name, bytes] : c.standing) {
                    EXPECT_TRUE(test_support::read_file(dir.file(name)) == bytes) << name;
                    EXPECT_EQ(inode_of(dir.file(name)), inodes[name]) << name;
                }
                continue;
            }
            EXPECT_EQ(dir.entries(), (std::vector<std::string>{"in.his", "s.tif", "s.tif.0002.tif",
                                                               "s.tif.0003.tif"}));
            for (const std::string& name : names) {
                EXPECT_TRUE(test_support::read_file(dir.file(name)) == made[name]) << name;
            }
        }
    }
}

// Parts beyond the last of a new stack are an earlier stack's under the same name: they go once
// the new stack stands, also past a part that is missing.
TEST(Stack, EarlierPartsBeyondTheLastGo) {
    TempDir dir;
    test_support::write_file(dir.file("in.his"),
                             his_sequence(32, 16, 2, numbered_comments(11)).bytes());
    ASSERT_EQ(
        run_in_process(dir, {"in.his", "--quiet", "--stack", "s.tif"}, 0,
                       [](frameburst::Options& o) { o.stack_part_bytes = 4096 + 4 * 1024 + 1500; })
            .status,
        0);
    ASSERT_EQ(dir.entries(),
              (std::vector<std::string>{"in.his", "s.tif", "s.tif.0002.tif", "s.tif.0003.tif"}));
    ASSERT_EQ(std::remove(dir.file("s.tif.0002.tif").c_str()), 0);
    test_support::write_file(dir.file("s.tif.0002.tif.x"), {'x'});  // no part's name
    const RunResult r = run_in_process(dir, {"in.his", "--quiet", "--stack", "s.tif"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"in.his", "s.tif", "s.tif.0002.tif.x"}));
    expect_stack(dir.file("s.tif"), 32, 16, 2, numbered_comments(11),
                 {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 1);
}

// With --no-clobber the pages a whole stack must hold are the frames the run selects: a stack made
// with the same --frames and --every is kept, one of another selection is replaced. An input read
// in order (the standard input) cannot be counted before the run: a stack there is replaced.
TEST(Stack, NoClobberCountsTheSelectedFrames) {
    TempDir dir;
    test_support::write_file(dir.file("in.his"),
                             his_sequence(8, 6, 2, numbered_comments(12)).bytes());
    struct Case {
        std::vector<std::string> made;  // the selection the stack standing was made with
        std::vector<std::string> run;   // and the run's
        bool kept;
    };
    const Case cases[] = {
        {{}, {}, true},
        {{"--frames", "2-9", "--every", "3"}, {"--frames", "2-9", "--every", "3"}, true},
        {{"--frames", "2-9", "--every", "3"}, {"--frames", "5-12", "--every", "3"}, true},
        {{"--frames", "2-9", "--every", "3"}, {"--every", "3"}, false},
        {{"--frames", "3-"}, {"--frames", "3-40"}, true},
        {{}, {"--frames", "1-11"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.made) + " then " + testing::PrintToString(c.run));
        std::vector<std::string> made = {"in.his", "--quiet", "--stack", "s.tif"};
        made.insert(made.end(), c.made.begin(), c.made.end());
        ASSERT_EQ(run_in_process(dir, made).status, 0);
        const std::uint64_t before = inode_of(dir.file("s.tif"));
        std::vector<std::string> run = {"in.his", "--quiet", "--no-clobber", "--stack", "s.tif"};
        run.insert(run.end(), c.run.begin(), c.run.end());
        const RunResult r = run_in_process(dir, run);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(inode_of(dir.file("s.tif")) == before, c.kept);
    }
    const std::uint64_t before = inode_of(dir.file("s.tif"));
    test_support::RunOptions from_stdin;
    from_stdin.stdin_path = dir.file("in.his");
    const auto r = test_support::run_frameburst(
        {"-", "--quiet", "--no-clobber", "--stack", "s.tif", "--frames", "1-11"}, dir.path(),
        from_stdin);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(inode_of(dir.file("s.tif")), before) << "converted again";
}

// Runs `args` in-process in `dir` on `input` sent through a pipe, as the standard input is read:
// `midway` runs while the run waits for the second half of the input.
RunResult run_piped(const TempDir& dir, const std::vector<std::string>& args, const Bytes& input,
                    const std::function<void()>& midway,
                    const std::function<void(frameburst::Options&)>& adjust) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    RunResult r;
    std::thread run([&] {
        std::FILE* in = ::fdopen(fds[0], "rb");
        r = run_in_process(dir, args, 0, adjust, in);
        std::fclose(in);
    });
    const auto send = [&](std::size_t from, std::size_t to) {
        while (from < to) {
            const ssize_t n = ::write(fds[1], input.data() + from, to - from);
            if (n <= 0) {
                break;
            }
            from += static_cast<std::size_t>(n);
        }
    };
    send(0, input.size() / 2);
    midway();
    send(input.size() / 2, input.size());
    ::close(fds[1]);
    run.join();
    return r;
}

// A stack is published as one output: its parts, then FILE. When FILE cannot be published at the
// end (a directory appeared under its name), no part stays; with --no-clobber, a FILE that another
// run published meanwhile stays, no part of this run is published beside it, the run says so with
// status 1 and its record, which would list pages that stand nowhere, is not published.
TEST(Stack, PublishedAsOne) {
    // Half of the input is far more than a pipe and the input's buffer hold: once it is sent, the
    // run has resolved its names and is writing pages.
    const Bytes input = his_sequence(256, 128, 2, numbered_comments(32)).bytes();
    const auto small_parts = [](frameburst::Options& o) {
        o.stack_part_bytes = 4096 + 4 * 65536 + 1500;  // 8 parts of 4 pages
    };
    TempDir other;
    test_support::write_file(other.file("in.his"), his_sequence(32, 16, 2, {"x"}).bytes());
    ASSERT_EQ(run_in_process(other, {"in.his", "--quiet", "--stack", "s.tif"}).status, 0);
    const Bytes theirs = test_support::read_file(other.file("s.tif"));
    struct Case {
        const char* name;
        bool no_clobber;
        bool directory;  // what appears under FILE: a directory, or another run's stack
        Fault fault;
    };
    const Case cases[] = {
        {"a directory appears", false, true, Fault::not_stored},
        {"another run's stack appears", true, false, Fault::stack_taken},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One worker with unnamed files; two with files under temporary names.
        for (const unsigned workers : {1u, 2u}) {
            SCOPED_TRACE(std::to_string(workers) + " workers");
            const NamedTemporaries named(workers == 2);
            TempDir dir;
            test_support::write_file(dir.file("r.jsonl"), {'o', 'l', 'd', '\n'});
            std::vector<std::string> args = {"-",     "--quiet",    "--stack",
                                             "s.tif", "--metadata", "r.jsonl"};
            if (c.no_clobber) {
                args.push_back("--no-clobber");
            }
            const RunResult r = run_piped(
                dir, args, input,
                [&] {
                    if (c.directory) {
                        ASSERT_EQ(::mkdir(dir.file("s.tif").c_str(), 0755), 0);
                    } else {
                        test_support::write_file(dir.file("s.tif"), theirs);
                    }
                },
                [&](frameburst::Options& o) {
                    small_parts(o);
                    o.workers = workers;
                });
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, test_support::message(c.fault, "s.tif"));
            EXPECT_EQ(dir.entries(), (std::vector<std::string>{"r.jsonl", "s.tif"}));
            EXPECT_TRUE(test_support::read_file(dir.file("r.jsonl")) ==
                        (Bytes{'o', 'l', 'd', '\n'}));
            if (!c.directory) {
                EXPECT_TRUE(test_support::read_file(dir.file("s.tif")) == theirs);
            }
        }
    }
}

// A record whose name comes to reach the stack during the run (a directory on its way re-pointed
// to the stack's) does not replace the stack: a file other than the one that stood under the
// record's name when the run began is left alone, and the record is not stored.
TEST(Stack, RecordNeverReplacesWhatTheRunWrote) {
    const Bytes input = his_sequence(256, 128, 2, numbered_comments(32)).bytes();
    TempDir dir;
    ASSERT_EQ(::mkdir(dir.file("elsewhere").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("elsewhere", dir.file("d").c_str()), 0);
    const RunResult r = run_piped(
        dir, {"-", "--quiet", "--stack", "s.tif", "--metadata", "d/s.tif"}, input,
        [&] {
            ASSERT_EQ(::symlink(".", dir.file("d.new").c_str()), 0);
            ASSERT_EQ(std::rename(dir.file("d.new").c_str(), dir.file("d").c_str()), 0);
        },
        [](frameburst::Options&) {});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, test_support::message(Fault::not_stored, "d/s.tif"));
    std::vector<int> all(32);
    for (int k = 0; k < 32; ++k) {
        all[static_cast<std::size_t>(k)] = k;
    }
    expect_stack(dir.file("s.tif"), 256, 128, 2, numbered_comments(32), all, 1);
}

// The temporary files that runs which could not clean up left (where files cannot be created
// unnamed) are removed for FILE and every name its parts can take; others stay.
TEST(Stack, StraysOfEveryPartGo) {
    TempDir dir;
    test_support::write_file(dir.file("in.his"),
                             his_sequence(8, 6, 2, numbered_comments(2)).bytes());
    const std::vector<std::string> strays = {
        frameburst::publish_temporary_name("s.tif", 0xa1),
        frameburst::publish_temporary_name("s.tif.0002.tif", 0xa2),
        frameburst::publish_temporary_name("s.tif.0917.tif", 0xa3),
    };
    const std::vector<std::string> others = {
        frameburst::publish_temporary_name("t.tif.0002.tif", 0xb1),
        frameburst::publish_temporary_name("s.tif.x0002.tif", 0xb2),
    };
    for (const std::string& name : strays) {
        test_support::write_file(dir.file(name), {'s'});
    }
    for (const std::string& name : others) {
        test_support::write_file(dir.file(name), {'o'});
    }
    const RunResult r = run_in_process(dir, {"in.his", "--quiet", "--stack", "s.tif"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> want = {"in.his", "s.tif"};
    want.insert(want.end(), others.begin(), others.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(dir.entries(), want);
}

// A run ended by a signal leaves nothing under the stack's name: a catchable signal removes the
// stack being written; after SIGKILL, the next run with the same name removes what the killed run
// left (where files cannot be created unnamed) and publishes its own.
TEST(Stack, SignalsLeaveNoStack) {
    TempDir inputs;
    test_support::write_file(inputs.file("in.his"),
                             his_sequence(512, 512, 2, std::vector<std::string>(300, "t")).bytes());
    for (const int signal_number : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(signal_number == SIGTERM ? "SIGTERM" : "SIGKILL");
        bool interrupted = false;
        for (int attempt = 0; attempt < 5 && !interrupted; ++attempt) {
            TempDir dir;
            // The stack's temporary file is the one entry that appears while the run goes on.
            interrupted = test_support::interrupt_frameburst(
                {"--stack", "s.tif", inputs.file("in.his")}, dir, 1, signal_number,
                test_support::FRAMEBURST_NAMED_TEMPORARIES);
            if (!interrupted) {
                continue;  // the run finished first
            }
            const std::vector<std::string> left = dir.entries();
            EXPECT_EQ(std::count(left.begin(), left.end(), "s.tif"), 0);
            if (signal_number == SIGTERM) {
                EXPECT_EQ(left, std::vector<std::string>{});
                continue;
            }
            const RunResult again =
                run_in_process(dir, {inputs.file("in.his"), "--quiet", "--stack", "s.tif"});
            EXPECT_EQ(again.status, 0) << again.err;
            EXPECT_EQ(dir.entries(), std::vector<std::string>{"s.tif"});
        }
        EXPECT_TRUE(interrupted) << "every run finished before the signal";
    }
}

// The stack never takes the place of the input or of the record, however they are named: every
// name is resolved (the directory, and a link's target, also a dangling one's) before anything is
// read, and the names a part can take count as the stack's. Refusals name what the user typed.
TEST(Stack, RefusesToReplaceTheInputOrTheRecord) {
    TempDir dir;
    const Bytes input = his_sequence(8, 6, 2, numbered_comments(2)).bytes();
    test_support::write_file(dir.file("in.his"), input);
    test_support::write_file(dir.file("in.tif.0002.tif"), input);
    ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dir.file("sub").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("s.tif", dir.file("dangling.jsonl").c_str()), 0);
    ASSERT_EQ(::symlink("in.his", dir.file("soft.tif").c_str()), 0);
    const std::vector<std::string> entries = {"dangling.jsonl",  "folder",   "in.his",
                                              "in.tif.0002.tif", "soft.tif", "sub"};
    struct Case {
        std::vector<std::string> args;
        Fault fault;
        std::string subject;
        std::string detail;
    };
    const Case cases[] = {
        {{"in.his", "--stack", "in.his"}, Fault::stack_is_input, "in.his", ""},
        {{"in.his", "--stack", "./in.his"}, Fault::stack_is_input, "./in.his", ""},
        {{"in.his", "--stack", "soft.tif"}, Fault::stack_is_input, "soft.tif", ""},
        {{"in.tif.0002.tif", "--stack", "in.tif"},
         Fault::stack_part_is_input,
         "in.tif",
         "in.tif.0002.tif"},
        {{"in.his", "--stack", "s.tif", "--metadata", "s.tif"},
         Fault::record_is_stack,
         "s.tif",
         ""},
        {{"in.his", "--stack", "s.tif", "--metadata", "./s.tif"},
         Fault::record_is_stack,
         "./s.tif",
         ""},
        {{"in.his", "--stack", "s.tif", "--metadata", dir.file("s.tif")},
         Fault::record_is_stack,
         dir.file("s.tif"),
         ""},
        {{"in.his", "--stack", "s.tif", "--metadata", "sub/../s.tif"},
         Fault::record_is_stack,
         "sub/../s.tif",
         ""},
        {{"in.his", "--stack", "s.tif", "--metadata", "dangling.jsonl"},
         Fault::record_is_stack,
         "dangling.jsonl",
         ""},
        {{"in.his", "--stack", "s.tif", "--metadata", "s.tif.0002.tif"},
         Fault::record_is_stack,
         "s.tif.0002.tif",
         ""},
        {{"in.his", "--stack", "s.tif", "--metadata", "sub/../s.tif.10000.tif"},
         Fault::record_is_stack,
         "sub/../s.tif.10000.tif",
         ""},
        // A stack is written into a file, never into a device, a stream or a directory.
        {{"in.his", "--stack", "/dev/null"}, Fault::stack_not_file, "/dev/null", ""},
        {{"in.his", "--stack", "/dev/stdout"}, Fault::stack_not_file, "/dev/stdout", ""},
        {{"in.his", "--stack", "/proc/thread-self/fd/1"},
         Fault::stack_not_file,
         "/proc/thread-self/fd/1",
         ""},
        {{"in.his", "--stack", "/proc/self/fd/../fd/1"},
         Fault::stack_not_file,
         "/proc/self/fd/../fd/1",
         ""},
        {{"in.his", "--stack", "folder"}, Fault::stack_not_file, "folder", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const auto r = test_support::run_frameburst(c.args, dir.path());
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "") << "refused before anything is read";
        EXPECT_EQ(r.err, test_support::message(c.fault, c.subject, {}, c.detail));
        EXPECT_EQ(dir.entries(), entries);
        EXPECT_TRUE(test_support::read_file(dir.file("in.his")) == input);
        EXPECT_TRUE(test_support::read_file(dir.file("in.tif.0002.tif")) == input);
    }
    struct stat null_device {};
    ASSERT_EQ(::stat("/dev/null", &null_device), 0);
    EXPECT_TRUE(S_ISCHR(null_device.st_mode));

    // The standard output, whatever it leads to, is a stream: a file it appends to is not replaced.
    test_support::write_file(dir.file("log.txt"), {'l', 'o', 'g', '\n'});
    for (const std::string name : {"/dev/stdout", "/proc/thread-self/fd/1", "/dev/fd/1"}) {
        SCOPED_TRACE(name);
        const auto appended =
            test_support::run_program("/bin/sh",
                                      {"-c", std::string("exec '") + test_support::FRAMEBURST +
                                                 "' in.his --stack " + name + " >> log.txt"},
                                      dir.path());
        EXPECT_EQ(appended.status, 255);
        EXPECT_EQ(appended.err, test_support::message(Fault::stack_not_file, name));
        EXPECT_TRUE(test_support::read_file(dir.file("log.txt")) == (Bytes{'l', 'o', 'g', '\n'}));
    }
    std::remove(dir.file("log.txt").c_str());

    // A link is followed: the stack is published at its target, and the link stays.
    ASSERT_EQ(::symlink("target.tif", dir.file("link.tif").c_str()), 0);
    const auto r =
        test_support::run_frameburst({"in.his", "--quiet", "--stack", "link.tif"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> after = entries;
    after.push_back("link.tif");
    after.push_back("target.tif");
    std::sort(after.begin(), after.end());
    EXPECT_EQ(dir.entries(), after);
    expect_stack(dir.file("link.tif"), 8, 6, 2, numbered_comments(2), {0, 1}, 1);
}

}  // namespace
