// The record of a run (--metadata): with the TIFF files it holds everything the HIS file held, so
// the input can be rebuilt from them byte for byte; it is published like the TIFF files, after a
// fault too, and lists exactly the frames whose files stand.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "conversion.h"
#include "frame_record.h"
#include "his_file.h"
#include "metadata_record.h"
#include "options.h"
#include "publish.h"
#include "test_support.h"

namespace {

using frameburst::Fault;
using test_support::Bytes;
using test_support::comment_bytes;
using test_support::his_sequence;
using test_support::HisField;
using test_support::HisFile;
using test_support::JsonLine;
using test_support::read_record;
using test_support::rebuild_input;
using test_support::run_in_process;
using test_support::TempDir;

const std::vector<std::string> COMMENTS = {
    "",
    "exposure=20ms gain=4 t=0.125s",
    "Messung \xc3\xa4 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x94\xac",  // UTF-8, up to 4 bytes
    "not \xe4 UTF-8 \xff\xfe",
    std::string("nul\0inside", 10),
    "quote \" backslash \\ tab \t cr \r lf \n end",
    "\xc3",               // a sequence cut short
    "\xed\xa0\x80",       // a surrogate, not UTF-8
    "\xc0\xaf overlong",  // an overlong form
    std::string(1, '\x7f') + "\x01\x1f",
};

using RunResult = test_support::InProcessResult;

std::vector<std::string> frames_listed(const TempDir& dir, const std::string& record) {
    std::vector<std::string> listed;
    for (const JsonLine& line : read_record(dir.file(record))) {
        listed.push_back(line.members.at("frame") + ":" + line.members.at("file"));
    }
    return listed;
}

// The TIFF files and the record hold everything the input held: rebuilt from them, it is the
// input byte for byte, for both pixel types, an odd count of 12-bit samples, and every kind of
// comment.
TEST(Record, RebuildsTheInput) {
    struct Case {
        const char* name;
        int width;
        int height;
        int type;
    };
    const Case cases[] = {
        {"16-bit", 7, 5, 2},
        {"packed 12-bit", 8, 5, 6},
        {"packed 12-bit, odd sample count", 7, 5, 6},
        {"16-bit in pieces", 1024, 300, 2},
    };
    for (const Case& c : cases) {
        for (const unsigned workers : {1u, 3u}) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(workers) + " workers");
            TempDir dir;
            const Bytes input = his_sequence(c.width, c.height, c.type, COMMENTS).bytes();
            test_support::write_file(dir.file("in.his"), input);
            const RunResult r =
                run_in_process(dir, {"in.his", "--metadata", "record.jsonl"}, workers);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(rebuild_input(dir, "record.jsonl") == input) << "the rebuilt input differs";
            const auto lines = read_record(dir.file("record.jsonl"));
            ASSERT_EQ(lines.size(), COMMENTS.size());
            for (std::size_t k = 0; k < lines.size(); ++k) {
                EXPECT_EQ(lines[k].members.at("frame"), std::to_string(k + 1));
                EXPECT_EQ(lines[k].order.front(), "frame");
                EXPECT_EQ(lines[k].members.count("comment_encoding") != 0,
                          !frameburst::record_valid_utf8(COMMENTS[k]))
                    << k;
            }
        }
    }
}

// "fields" comes only with a comment made of KEY=VALUE items, and never changes "comment".
TEST(Record, Fields) {
    struct Case {
        std::string comment;
        std::map<std::string, std::string> fields;  // empty: no "fields"
    };
    const Case cases[] = {
        {"exposure=20ms gain=4", {{"exposure", "20ms"}, {"gain", "4"}}},
        {"  a=1\tb=\r\nc.d-e_f=x=y  ", {{"a", "1"}, {"b", ""}, {"c.d-e_f", "x=y"}}},
        {"t=\xc3\xa4\"\\", {{"t", "\xc3\xa4\"\\"}}},
        {"a=1 a=2", {}},
        {"=1", {}},
        {"a=1 b", {}},
        {"a b=1", {}},
        {"k\xc3\xa4=1", {}},
        {"a:1", {}},
        {"", {}},
        {"   ", {}},
        {std::string("a=\xff", 3), {}},
        {std::string("a=1\0b=2", 7), {}},
    };
    std::uint8_t header[64] = {'I', 'M'};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.comment));
        std::string line;
        frameburst::record_line(frameburst::FrameRecord{3, "a0003.tif", 640, header, c.comment},
                                line);
        ASSERT_EQ(line.back(), '\n');
        const JsonLine json(line.substr(0, line.size() - 1));
        EXPECT_EQ(json.members.at("file"), "a0003.tif");
        EXPECT_EQ(json.members.at("offset"), "640");
        EXPECT_EQ(comment_bytes(json), c.comment);
        std::map<std::string, std::string> fields;
        for (const auto& [name, value] : json.members) {
            if (name.rfind("fields.", 0) == 0) {
                fields[name.substr(7)] = value;
            }
        }
        EXPECT_EQ(fields, c.fields);
        EXPECT_EQ(json.members.count("fields"), c.fields.empty() ? 0u : 1u);
    }
}

// The record lists exactly the frames whose files stand at the end: after a fault, with a
// selection, with --no-clobber (those found there included), and with --info every frame present.
TEST(Record, ListsTheFramesThatStand) {
    HisFile his = his_sequence(6, 4, 2, {"a", "b", "c", "d", "e"});
    const Bytes sound = his.bytes();
    his.size = static_cast<long long>(his.header_at(4)) - 3;
    const Bytes cut = his.bytes();
    struct Case {
        const char* name;
        const Bytes* input;
        std::vector<std::string> args;
        int status;
        std::vector<std::string> listed;
    };
    const Case cases[] = {
        {"a sound file",
         &sound,
         {},
         0,
         {"1:a0001.tif", "2:a0002.tif", "3:a0003.tif", "4:a0004.tif", "5:a0005.tif"}},
        {"cut in frame 4", &cut, {}, -1, {"1:a0001.tif", "2:a0002.tif", "3:a0003.tif"}},
        {"a selection",
         &sound,
         {"--frames", "2-5", "--every", "2"},
         0,
         {"2:a0002.tif", "4:a0004.tif"}},
        {"a selection up to the cut", &cut, {"--frames", "3-"}, -1, {"3:a0003.tif"}},
        {"--no-clobber",
         &sound,
         {"--no-clobber"},
         1,
         {"1:a0001.tif", "2:a0002.tif", "3:a0003.tif", "5:a0005.tif"}},
        {"--no-clobber, a selection",
         &sound,
         {"--no-clobber", "--frames", "2-3"},
         0,
         {"2:a0002.tif", "3:a0003.tif"}},
        {"--no-clobber, a selection over a name taken",
         &sound,
         {"--no-clobber", "--frames", "3-4"},
         1,
         {"3:a0003.tif"}},
        {"--info",
         &sound,
         {"--info"},
         0,
         {"1:x0001.tif", "2:x0002.tif", "3:x0003.tif", "4:x0004.tif", "5:x0005.tif"}},
        {"--info, cut", &cut, {"--info"}, -1, {"1:x0001.tif", "2:x0002.tif", "3:x0003.tif"}},
    };
    for (const Case& c : cases) {
        for (const unsigned workers : {1u, 2u}) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(workers) + " workers");
            TempDir dir;
            test_support::write_file(dir.file("in.his"), *c.input);
            if (c.args.size() > 0 && c.args[0] == "--no-clobber") {
                // Found there: the complete file of an earlier run, one cut short, and a
                // directory, which holds no frame.
                const RunResult earlier = run_in_process(dir, {"in.his", "--frames", "2"});
                ASSERT_EQ(earlier.status, 0);
                const Bytes whole = test_support::read_file(dir.file("a0002.tif"));
                test_support::write_file(dir.file("a0003.tif"),
                                         Bytes(whole.begin(), whole.begin() + 20));
                ASSERT_EQ(::mkdir(dir.file("a0004.tif").c_str(), 0755), 0);
            }
            const bool info = !c.args.empty() && c.args[0] == "--info";
            std::vector<std::string> args = {"in.his", info ? "x" : "a", "--metadata", "rec.jsonl"};
            args.insert(args.end(), c.args.begin(), c.args.end());
            const RunResult r = run_in_process(dir, args, workers);
            EXPECT_EQ(r.status, c.status) << r.err;
            EXPECT_EQ(frames_listed(dir, "rec.jsonl"), c.listed);
            for (const std::string& entry : dir.entries()) {
                std::string_view stem;
                EXPECT_FALSE(frameburst::publish_temporary_parts(entry, stem)) << entry;
            }
        }
    }
}

// A record that cannot be stored is a file not stored, status 1: where it cannot be created,
// before anything is converted; where it cannot be renamed into place, at the end.
TEST(Record, CannotBeStored) {
    const Bytes input = his_sequence(6, 4, 2, {"a", "b"}).bytes();
    {
        TempDir dir;
        test_support::write_file(dir.file("in.his"), input);
        const RunResult r = run_in_process(dir, {"in.his", "--metadata", "missing/rec.jsonl"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, test_support::message(Fault::not_stored, "missing/rec.jsonl"));
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"in.his"});
    }
    // Names that can never hold the record fail before the first frame.
    for (const char* name : {"rec.jsonl", "loop.jsonl", "long"}) {
        SCOPED_TRACE(name);
        TempDir dir;
        test_support::write_file(dir.file("in.his"), input);
        ASSERT_EQ(::mkdir(dir.file("rec.jsonl").c_str(), 0755), 0);
        ASSERT_EQ(::symlink("loop.jsonl", dir.file("loop.jsonl").c_str()), 0);
        const std::string record = std::string(name) == "long" ? std::string(256, 'r') : name;
        const std::vector<std::string> before = dir.entries();
        const RunResult r = run_in_process(dir, {"in.his", "--metadata", record});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, record + test_support::message(Fault::not_stored));
        EXPECT_EQ(dir.entries(), before);
    }
    // A record that cannot be written at the end (beyond the file-size limit; the TIFF files are
    // smaller) fails a run whose frames all stand.
    {
        TempDir dir;
        test_support::write_file(dir.file("in.his"), input);
        test_support::RunOptions options;
        options.file_size_limit = 300;
        const auto r = test_support::run_frameburst({"in.his", "--metadata", "rec.jsonl"},
                                                    dir.path(), options);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, test_support::message(Fault::not_stored, "rec.jsonl"));
        EXPECT_EQ(dir.entries(), (std::vector<std::string>{"a0001.tif", "a0002.tif", "in.his"}));
    }
}

// A record that fails in the middle of a run (its buffer of lines cannot be written) ends the run
// with status 1; every TIFF file that stands had its progress line, in order, and the frames
// before it stand.
TEST(Record, FailsInTheMiddleOfARun) {
    constexpr int frames = 60;
    const std::string comment(3000, 'c');  // 60 lines of 3 KB: the buffer is written mid-run
    TempDir dir;
    test_support::write_file(dir.file("in.his"), his_sequence(8, 4, 2, frames, comment).bytes());
    test_support::RunOptions options;
    options.file_size_limit = 100'000;  // one buffer of lines fits, the second does not
    const auto r =
        test_support::run_frameburst({"in.his", "--metadata", "rec.jsonl"}, dir.path(), options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, test_support::message(Fault::not_stored, "rec.jsonl"));
    std::vector<std::string> tiffs;
    for (const std::string& e : dir.entries()) {
        if (e != "in.his") {
            tiffs.push_back(e);
        }
    }
    ASSERT_GT(tiffs.size(), 20u);
    ASSERT_LT(tiffs.size(), static_cast<std::size_t>(frames));
    std::string announced;
    for (int k = 0; k < static_cast<int>(tiffs.size()); ++k) {
        EXPECT_EQ(tiffs[static_cast<std::size_t>(k)], test_support::tiff_name(k));
        announced += test_support::tiff_name(k) + " \r";
    }
    EXPECT_EQ(r.out, "16 bits 60 images\nreading in.his.\n" + announced);
}

// A record named as the input, or as one of the run's TIFF files, would replace it (and share its
// temporary name), as would a TIFF file under the input's name: the run refuses them as usage
// errors, before reading or writing anything.
TEST(Record, NamesThatWouldReplaceTheInputOrAnOutput) {
    const Bytes input = his_sequence(6, 4, 2, {"a", "b", "c"}).bytes();
    struct Case {
        std::vector<std::string> args;
        std::string refusal;  // the usage error; empty: the record is written
    };
    const Case cases[] = {
        {{"in.his", "--metadata", "in.his"},
         test_support::message(Fault::record_is_input, "in.his")},
        {{"in.his", "--metadata", "./in.his"},
         test_support::message(Fault::record_is_input, "./in.his")},
        {{"in.his", "--metadata", "link.his"},
         test_support::message(Fault::record_is_input, "link.his")},
        {{"--info", "in.his", "--metadata", "in.his"},
         test_support::message(Fault::record_is_input, "in.his")},
        {{"in.his", "--metadata", "a0002.tif"},
         test_support::message(Fault::record_is_output, "a0002.tif")},
        {{"in.his", "--no-clobber", "--metadata", "./a0002.tif"},
         test_support::message(Fault::record_is_output, "./a0002.tif")},
        {{"in.his", "sub/p_", "--metadata", "sub/../sub/p_0003.tif"},
         test_support::message(Fault::record_is_output, "sub/../sub/p_0003.tif")},
        {{"in.his", "sub/", "--metadata", "sub/00001.tif"},
         test_support::message(Fault::record_is_output, "sub/00001.tif")},
        {{"in.his", "--metadata", "a123456.tif"},
         test_support::message(Fault::record_is_output, "a123456.tif")},
        {{"in.his", "--metadata", "to-output.json"},
         test_support::message(Fault::record_is_output, "to-output.json")},
        {{"a0001.tif"}, test_support::message(Fault::input_is_output, "a0001.tif")},
        {{"./a0001.tif", "--frames", "2-"},
         test_support::message(Fault::input_is_output, "./a0001.tif")},
        {{"a0001.tif", "b"}, {}},
        {{"--info", "a0001.tif"}, {}},
        {{"in.his", "--metadata", "a0002.tif.json"}, {}},
        {{"in.his", "--metadata", "sub/a0002.tif"}, {}},
        {{"in.his", "sub/", "--metadata", "a0002.tif"}, {}},
        {{"--info", "in.his", "--metadata", "a0001.tif"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        TempDir dir;
        test_support::write_file(dir.file("in.his"), input);
        ASSERT_EQ(::link(dir.file("in.his").c_str(), dir.file("link.his").c_str()), 0);
        ASSERT_EQ(::mkdir(dir.file("sub").c_str(), 0755), 0);
        test_support::write_file(dir.file("a0002.tif"), Bytes{'k', 'e', 'p', 't'});
        test_support::write_file(dir.file("a0001.tif"), input);  // an input named as an output
        // A link whose target, where a record would be published, is a TIFF file's name.
        ASSERT_EQ(::symlink("a0002.tif", dir.file("to-output.json").c_str()), 0);
        const std::vector<std::string> before = dir.entries();
        const RunResult r = run_in_process(dir, c.args);
        EXPECT_EQ(test_support::read_file(dir.file("in.his")), input);
        if (!c.refusal.empty() || c.args[0] == "a0001.tif" || c.args[1] == "a0001.tif") {
            EXPECT_EQ(test_support::read_file(dir.file("a0001.tif")), input);
        }
        if (!c.refusal.empty()) {
            EXPECT_EQ(r.status, -1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, c.refusal);
            EXPECT_EQ(dir.entries(), before);
            EXPECT_EQ(test_support::read_file(dir.file("a0002.tif")), (Bytes{'k', 'e', 'p', 't'}));
        } else {
            EXPECT_EQ(r.status, 0) << r.err;
            if (c.args.size() > 2 && c.args[c.args.size() - 2] == "--metadata") {
                EXPECT_FALSE(read_record(dir.file(c.args.back())).empty());
            }
        }
    }
}

// The input however it is reached (the standard input, a link under one of the run's output
// names) is never replaced: by the record, or by a TIFF file. Such runs are usage errors, refused
// before anything is written.
TEST(Record, InputReachedUnderAnotherNameIsRefused) {
    const Bytes input = his_sequence(6, 4, 2, {"a", "b", "c"}).bytes();
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* stdin_name;  // the file the standard input reads, or nullptr
        std::string refusal;     // the usage error; empty: none
    };
    const Case cases[] = {
        {"the standard input named as the record",
         {"-", "--metadata", "movie.his"},
         "movie.his",
         test_support::message(Fault::record_is_input, "movie.his")},
        {"the same with --info",
         {"--info", "-", "--metadata", "movie.his"},
         "movie.his",
         test_support::message(Fault::record_is_input, "movie.his")},
        {"the standard input named through /dev/stdin",
         {"-", "--metadata", "/dev/stdin"},
         "movie.his",
         test_support::message(Fault::record_is_input, "/dev/stdin")},
        {"an input that is a link to an output name",
         {"link.his"},
         nullptr,
         test_support::message(Fault::input_is_output, "link.his")},
        {"the standard input read from an output name",
         {"-"},
         "a0001.tif",
         test_support::message(Fault::input_is_output, "-")},
        {"an output name reached through the directory", {"sub/../a0001.tif", "x"}, nullptr, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        test_support::write_file(dir.file("movie.his"), input);
        test_support::write_file(dir.file("a0001.tif"), input);  // HIS data under an output name
        ASSERT_EQ(::symlink("a0001.tif", dir.file("link.his").c_str()), 0);
        ASSERT_EQ(::mkdir(dir.file("sub").c_str(), 0755), 0);
        const std::vector<std::string> before = dir.entries();
        test_support::RunOptions options;
        if (c.stdin_name != nullptr) {
            options.stdin_path = dir.file(c.stdin_name);
        }
        const auto r = test_support::run_frameburst(c.args, dir.path(), options);
        EXPECT_EQ(test_support::read_file(dir.file("movie.his")), input);
        EXPECT_EQ(test_support::read_file(dir.file("a0001.tif")), input);
        if (c.refusal.empty()) {
            EXPECT_EQ(r.status, 0) << r.err;
            continue;
        }
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.refusal);
        EXPECT_EQ(dir.entries(), before);
    }
}

// A record named by a symbolic link is published at the link's target, and the link stays; one
// named by a FIFO or a descriptor of the process's (/dev/fd/1: the standard output) is written
// straight into, and nothing is published in its place.
TEST(Record, WrittenThroughLinksAndStreams) {
    const Bytes input = his_sequence(6, 4, 2, {"a", "b", "c"}).bytes();
    TempDir dir;
    test_support::write_file(dir.file("in.his"), input);
    const auto ran = run_in_process(dir, {"--info", "in.his", "--metadata", "expected.jsonl"});
    ASSERT_EQ(ran.status, 0) << ran.err;
    const Bytes expected = test_support::read_file(dir.file("expected.jsonl"));
    ASSERT_FALSE(expected.empty());
    const std::string expected_text(expected.begin(), expected.end());

    // Links, to a file that exists, to one that does not yet, and a chain of them.
    ASSERT_EQ(::mkdir(dir.file("sub").c_str(), 0755), 0);
    test_support::write_file(dir.file("sub/target.jsonl"), {'o', 'l', 'd'});
    ASSERT_EQ(::symlink("sub/target.jsonl", dir.file("link.jsonl").c_str()), 0);
    ASSERT_EQ(::symlink("new.jsonl", dir.file("sub/dangling.jsonl").c_str()), 0);
    ASSERT_EQ(::symlink("link.jsonl", dir.file("chain.jsonl").c_str()), 0);
    struct Linked {
        const char* link;
        const char* target;
    };
    for (const Linked& l :
         {Linked{"link.jsonl", "sub/target.jsonl"}, Linked{"sub/dangling.jsonl", "sub/new.jsonl"},
          Linked{"chain.jsonl", "sub/target.jsonl"}}) {
        SCOPED_TRACE(l.link);
        test_support::write_file(dir.file("sub/target.jsonl"), {'o', 'l', 'd'});
        const auto r = run_in_process(dir, {"--info", "in.his", "--metadata", l.link});
        EXPECT_EQ(r.status, 0) << r.err;
        struct stat st {};
        ASSERT_EQ(::lstat(dir.file(l.link).c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays";
        EXPECT_EQ(test_support::read_file(dir.file(l.target)), expected);
    }

    // A FIFO, read by another thread while the run writes.
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0644), 0);
    std::string from_fifo;
    std::thread reader([&] {
        std::FILE* f = std::fopen(dir.file("fifo").c_str(), "rb");
        if (f != nullptr) {
            char buffer[4096];
            for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) {
                from_fifo.append(buffer, n);
            }
            std::fclose(f);
        }
    });
    const auto through_fifo = run_in_process(dir, {"--info", "in.his", "--metadata", "fifo"});
    reader.join();
    EXPECT_EQ(through_fifo.status, 0) << through_fifo.err;
    EXPECT_EQ(from_fifo, expected_text);
    struct stat st {};
    ASSERT_EQ(::lstat(dir.file("fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));

    // The standard output, a file here, through a descriptor's name: the record goes into it,
    // beside the report, and the file stays the one the standard output writes; with --sync no
    // directory of the descriptor's name is synced.
    for (const char* name : {"/dev/fd/1", "/proc/self/fd/1"}) {
        SCOPED_TRACE(name);
        const auto r = test_support::run_frameburst(
            {"--info", "in.his", "--metadata", name, "--sync"}, dir.path());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(expected_text), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("input: in.his\n"), std::string::npos) << r.out;
    }

    // A link to the standard output, which appends to a file: the record is written through the
    // descriptor, after what the file held, and neither the file nor the link is replaced.
    ASSERT_EQ(::symlink("/dev/stdout", dir.file("out.jsonl").c_str()), 0);
    test_support::write_file(dir.file("log.txt"), {'l', 'o', 'g', '\n'});
    const auto appended =
        test_support::run_program("/bin/sh",
                                  {"-c", std::string("exec '") + test_support::FRAMEBURST +
                                             "' --info in.his --metadata out.jsonl >> log.txt"},
                                  dir.path());
    EXPECT_EQ(appended.status, 0) << appended.err;
    const Bytes log = test_support::read_file(dir.file("log.txt"));
    const std::string log_text(log.begin(), log.end());
    EXPECT_EQ(log_text.rfind("log\n", 0), 0u) << log_text;
    EXPECT_NE(log_text.find(expected_text), std::string::npos) << log_text;
    struct stat link {};
    ASSERT_EQ(::lstat(dir.file("out.jsonl").c_str(), &link), 0);
    EXPECT_TRUE(S_ISLNK(link.st_mode));
    ASSERT_EQ(::lstat("/dev/stdout", &link), 0);
    EXPECT_TRUE(S_ISLNK(link.st_mode)) << "/dev/stdout is what it was";
}

// A run that lists no frame in the record (no frame selected, a first frame that holds no image or
// is cut in its pixels, an input shorter than a header or that is not an HIS file) writes no record
// and leaves one already there alone, with --info too.
TEST(Record, NoneWhenTheRunEndsBeforeItsFrames) {
    struct Case {
        const char* what;
        Bytes input;
        std::vector<std::string> options;
        int status;
        bool published;
    };
    Bytes no_image = his_sequence(0, 3, 2, 1, "").bytes();
    HisFile his = his_sequence(6, 4, 2, {"a", "b"});
    const Bytes two = his.bytes();
    his.size = static_cast<long long>(his.pixels_at(0) + 10);
    const Bytes cut_pixels = his.bytes();
    HisFile no_mark = his_sequence(4, 4, 2, 1, std::string(16, '\0'));
    no_mark.changes = {{0, HisField::mark, 'X' | ('X' << 8)}};
    no_mark.size = 208;
    const Bytes not_his = no_mark.bytes();
    const Case cases[] = {
        {"no frame selected", two, {"--frames", "5-"}, 1, false},
        {"no image", no_image, {}, 1, false},
        {"no image, --info", no_image, {"--info"}, 1, false},
        {"short header", Bytes(30, 'I'), {}, -1, false},
        {"short header, --info", Bytes(30, 'I'), {"--info"}, -1, false},
        {"first frame cut in its pixels", cut_pixels, {}, -1, false},
        {"not an HIS file", not_his, {}, -1, false},
        {"not an HIS file, --info", not_his, {"--info"}, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        test_support::write_file(dir.file("in.his"), c.input);
        const Bytes old = {'o', 'l', 'd', '\n'};
        test_support::write_file(dir.file("rec.jsonl"), old);
        std::vector<std::string> args = {"in.his", "--metadata", "rec.jsonl"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const RunResult r = run_in_process(dir, args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(test_support::read_file(dir.file("rec.jsonl")), c.published ? Bytes{} : old);
        EXPECT_EQ(dir.entries(), (std::vector<std::string>{"in.his", "rec.jsonl"}));
    }
}

// A run ended by a signal removes the record's temporary file with the TIFF files it was writing.
TEST(Record, RemovedOnASignal) {
    constexpr int frames = 400;
    TempDir dir;
    test_support::write_file(dir.file("in.his"), his_sequence(512, 256, 2, frames, "t=1").bytes());
    for (int attempt = 0; attempt < 5; ++attempt) {
        TempDir out;
        if (!test_support::interrupt_frameburst({dir.file("in.his"), "--metadata", "rec.jsonl"},
                                                out, 6, SIGTERM)) {
            continue;  // the run finished first
        }
        for (const std::string& name : out.entries()) {
            EXPECT_EQ(name.size(), 9u) << name << " left behind";
        }
        return;
    }
    ADD_FAILURE() << "every run finished before the signal";
}

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TEST_UNDER_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define TEST_UNDER_TSAN 1
#endif
#ifndef TEST_UNDER_TSAN
#define TEST_UNDER_TSAN 0
#endif

// The lines of a log written by the preloaded library.
std::vector<std::string> logged_calls(const std::string& log) {
    const Bytes bytes = test_support::read_file(log);
    std::vector<std::string> calls;
    for (std::size_t at = 0; at < bytes.size();) {
        const auto end = std::find(bytes.begin() + static_cast<long>(at), bytes.end(), '\n');
        calls.emplace_back(bytes.begin() + static_cast<long>(at), end);
        at = static_cast<std::size_t>(end - bytes.begin()) + 1;
    }
    return calls;
}

// The words of a logged call.
std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> w;
    std::size_t at = 0;
    while (at < line.size()) {
        const std::size_t end = std::min(line.find(' ', at), line.size());
        w.push_back(line.substr(at, end - at));
        at = end + 1;
    }
    return w;
}

// --sync, observed: every file (the TIFF files and the record) is flushed before it gets its name,
// and the directory after the last name is given; without --sync nothing is flushed. Files
// created unnamed and files written under a temporary name alike.
TEST(Sync, FlushBeforeRenameObserved) {
    if (TEST_UNDER_ASAN || TEST_UNDER_TSAN) {
        GTEST_SKIP() << "a sanitizer's runtime must come first among the preloaded libraries";
    }
    TempDir dir;
    test_support::write_file(dir.file("in.his"),
                             his_sequence(300, 200, 2, {"a", "b", "c", "d", "e", "f"}).bytes());
    const std::vector<std::string> outputs = {"a0001.tif", "a0002.tif", "a0003.tif", "a0004.tif",
                                              "a0005.tif", "a0006.tif", "rec.jsonl"};
    for (const char* program :
         {test_support::FRAMEBURST, test_support::FRAMEBURST_NAMED_TEMPORARIES}) {
        for (const bool replacing : {false, true}) {
            for (const bool sync : {true, false}) {
                SCOPED_TRACE(std::string(program) + (replacing ? ", replacing" : "") +
                             (sync ? ", --sync" : ", without --sync"));
                TempDir out;
                if (replacing) {
                    for (const std::string& name : outputs) {
                        test_support::write_file(out.file(name), {'o', 'l', 'd'});
                    }
                }
                test_support::RunOptions options;
                options.program = program;
                const std::string log = out.file("calls.log");
                options.environment = {"LD_PRELOAD=" FILE_CALLS_LOG_LIBRARY,
                                       "FRAMEBURST_CALL_LOG=" + log};
                std::vector<std::string> args = {dir.file("in.his"), "--metadata", "rec.jsonl"};
                if (sync) {
                    args.push_back("--sync");
                }
                const auto r = test_support::run_frameburst(args, out.path(), options);
                ASSERT_EQ(r.status, 0) << r.err;
                const std::vector<std::string> calls = logged_calls(log);
                long last_naming = -1;
                for (const std::string& name : outputs) {
                    SCOPED_TRACE(name);
                    // The call that gave the name, and the file it gave it to.
                    long named = -1;
                    std::string inode;
                    for (std::size_t i = 0; i < calls.size(); ++i) {
                        const std::vector<std::string> w = words(calls[i]);
                        if (w.size() == 4 && w[0] != "fsync" && w[0] != "fdatasync" &&
                            w[3] == name) {
                            named = static_cast<long>(i);
                            inode = w[1];
                        }
                    }
                    ASSERT_GE(named, 0) << testing::PrintToString(calls);
                    last_naming = std::max(last_naming, named);
                    long flushed = -1;
                    for (std::size_t i = 0; i < calls.size(); ++i) {
                        if (calls[i].rfind("fdatasync " + inode + " ", 0) == 0) {
                            flushed = static_cast<long>(i);
                            break;
                        }
                    }
                    if (sync) {
                        ASSERT_GE(flushed, 0) << testing::PrintToString(calls);
                        EXPECT_LT(flushed, named);
                    } else {
                        EXPECT_LT(flushed, 0);
                    }
                }
                long directory = -1;
                for (std::size_t i = 0; i < calls.size(); ++i) {
                    const std::vector<std::string> w = words(calls[i]);
                    if (w.size() == 3 && w[0] == "fsync" && w[2] == out.path()) {
                        directory = static_cast<long>(i);
                    }
                }
                if (sync) {
                    EXPECT_GT(directory, last_naming) << testing::PrintToString(calls);
                } else {
                    EXPECT_LT(directory, 0);
                }
            }
        }
    }
}

// --info --sync writes only the record: its directory is synced, the TIFF files' is not, so a
// directory the user may not read or sync does not fail a run that writes nothing there.
TEST(Sync, InfoSyncsTheRecordsDirectoryAlone) {
    if (TEST_UNDER_ASAN || TEST_UNDER_TSAN) {
        GTEST_SKIP() << "a sanitizer's runtime must come first among the preloaded libraries";
    }
    TempDir dir;
    test_support::write_file(dir.file("in.his"), his_sequence(6, 4, 2, {"a", "b"}).bytes());
    ASSERT_EQ(::mkdir(dir.file("sub").c_str(), 0755), 0);
    test_support::RunOptions options;
    const std::string log = dir.file("calls.log");
    options.environment = {"LD_PRELOAD=" FILE_CALLS_LOG_LIBRARY, "FRAMEBURST_CALL_LOG=" + log};
    const auto r = test_support::run_frameburst(
        {"--info", "--sync", "in.his", "--metadata", "sub/rec.jsonl"}, dir.path(), options);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> calls = logged_calls(log);
    const auto logged = [&](const std::string& directory) {
        return std::any_of(calls.begin(), calls.end(), [&](const std::string& call) {
            const std::vector<std::string> w = words(call);
            return w.size() == 3 && w[0] == "fsync" && w[2] == directory;
        });
    };
    EXPECT_TRUE(logged(dir.file("sub"))) << testing::PrintToString(calls);
    EXPECT_FALSE(logged(dir.path())) << testing::PrintToString(calls);
}

}  // namespace
