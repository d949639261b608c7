// The command line's options: every usage error, option lines and what they run, and every
// selection checked against the files of a full run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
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
using test_support::CapturedStream;
using test_support::frame_names;
using test_support::his_sequence;
using test_support::HisFile;
using test_support::progress_lines;
using test_support::TempDir;

// A run in-process, and every entry it left in its directory.
struct RunResult : test_support::InProcessResult {
    // Keyed by file name, so a test can compare one output file byte for byte with the same name
    // in another run; directories and symbolic links are not in this map but do appear in entries.
    std::map<std::string, Bytes> files;  // every regular file in the directory
    // The sorted names of every entry in the directory, directories and links included; NoClobber
    // relies on the sorting when it places new names with std::upper_bound.
    std::vector<std::string> entries;
};

// Takes the directory listing after the run has ended, so the listing shows what the run left
// behind, including the record and any strays it removed.
RunResult collect(const TempDir& dir, test_support::InProcessResult run) {
    RunResult r;
    // Assigns only the InProcessResult base part of r, moving the run's status and captured
    // streams across; the directory fields are filled in after.
    static_cast<test_support::InProcessResult&>(r) = std::move(run);
    r.entries = dir.entries();
    r.files = test_support::regular_files(dir);
    return r;
}

// Runs the command line `args` in-process in `dir`; `workers` overrides the number of workers.
RunResult run_in(const TempDir& dir, const std::vector<std::string>& args, unsigned workers = 0,
                 std::FILE* stream = nullptr) {
    // Runs in-process rather than as a child program, so the status is the function's return value
    // and not an 8-bit exit status.
    return collect(dir, test_support::run_in_process(dir, args, workers, {}, stream));
}

// A copy of the usage line, used by OptionLines to check that the help text begins with it.
const std::string USAGE = frameburst::USAGE_LINE;

// Each wrong command line names what is wrong on one line, then the usage line, on standard
// error, writes nothing and ends with status 255; the program run as a program, as users run it.
TEST(Options, UsageErrors) {
    TempDir dir;
    test_support::write_file(dir.file("in.his"), his_sequence(8, 6, 2, 3, "c").bytes());
    struct Case {
        std::vector<std::string> args;
        std::string err;  // the message, then the usage line
    };
    // Builds the expected standard error for a fault: the subject is the option named, values are
    // numbers the message carries, and detail is the value echoed back.
    const auto usage = [](Fault fault, const std::string& subject = {},
                          std::initializer_list<long long> values = {},
                          const std::string& detail = {}) {
        return test_support::message(fault, subject, values, detail);
    };
    // Each case names the one fault expected; where a command line has several faults, the order
    // of the later cases fixes which one is reported.
    std::vector<Case> cases = {
        {{"in.his", "--bogus"}, usage(Fault::unknown_option, "--bogus")},
        {{"-x", "in.his"}, usage(Fault::unknown_option, "-x")},
        {{"-odd.his"}, usage(Fault::unknown_option, "-odd.his")},
        {{"in.his", "--fram", "1-2"}, usage(Fault::unknown_option, "--fram")},
        {{"in.his", "--frames"}, usage(Fault::needs_value, "--frames")},
        {{"in.his", "--every"}, usage(Fault::needs_value, "--every")},
        {{"in.his", "--quiet=yes"}, usage(Fault::takes_no_value, "--quiet")},
        {{"in.his", "--no-clobber=1"}, usage(Fault::takes_no_value, "--no-clobber")},
        {{"in.his", "--frames", "0-2"}, usage(Fault::frames_invalid, "", {}, "0-2")},
        {{"in.his", "--frames", "3-2"}, usage(Fault::frames_invalid, "", {}, "3-2")},
        {{"in.his", "--frames=-4"}, usage(Fault::frames_invalid, "", {}, "-4")},
        {{"in.his", "--frames", "1-2-3"}, usage(Fault::frames_invalid, "", {}, "1-2-3")},
        {{"in.his", "--frames", "99999999999999999999-5"},
         usage(Fault::frames_invalid, "", {}, "99999999999999999999-5")},
        {{"in.his", "--frames="}, usage(Fault::frames_invalid, "", {}, "")},
        {{"in.his", "--every", "0"}, usage(Fault::every_invalid, "", {}, "0")},
        {{"in.his", "--every", "+2"}, usage(Fault::every_invalid, "", {}, "+2")},
        {{"in.his", "--every=two"}, usage(Fault::every_invalid, "", {}, "two")},
        {{"--info", "in.his", "--frames", "1-2"}, usage(Fault::info_conflict, "--frames")},
        {{"in.his", "--every", "2", "--info"}, usage(Fault::info_conflict, "--every")},
        {{"--no-clobber", "--info", "in.his"}, usage(Fault::info_conflict, "--no-clobber")},
        {{"--quiet", "--info", "in.his"}, usage(Fault::info_conflict, "--quiet")},
        {{"--compress", "--info", "in.his"}, usage(Fault::info_conflict, "--compress")},
        {{"--info", "in.his", "--progress"}, usage(Fault::info_conflict, "--progress")},
        {{"in.his", "--progress=1"}, usage(Fault::takes_no_value, "--progress")},
        {{"in.his", "--compress=0"},
         usage(Fault::compress_invalid, "", {frameburst::MAX_COMPRESS_LEVEL}, "0")},
        {{"in.his", "--compress="},
         usage(Fault::compress_invalid, "", {frameburst::MAX_COMPRESS_LEVEL}, "")},
        {{"in.his", "--compress=13"}, usage(Fault::compress_invalid, "", {12}, "13")},
        {{"in.his", "--metadata="}, usage(Fault::needs_file_name, "--metadata")},
        {{"in.his", "--sync=1"}, usage(Fault::takes_no_value, "--sync")},
        {{"in.his", "--stack"}, usage(Fault::needs_value, "--stack")},
        {{"in.his", "--stack="}, usage(Fault::needs_file_name, "--stack")},
        // "-" is the standard input as the hisfile, never a file to write.
        {{"in.his", "--stack", "-"}, usage(Fault::needs_file_name, "--stack")},
        {{"in.his", "--stack=-"}, usage(Fault::needs_file_name, "--stack")},
        {{"-", "--stack", "-"}, usage(Fault::needs_file_name, "--stack")},
        {{"in.his", "--metadata", "-"}, usage(Fault::needs_file_name, "--metadata")},
        {{"in.his", "--metadata=-"}, usage(Fault::needs_file_name, "--metadata")},
        {{"in.his", "b", "--stack", "s.tif"}, usage(Fault::stack_with_head, "", {}, "b")},
        {{"--stack", "s.tif", "--info", "in.his"}, usage(Fault::info_conflict, "--stack")},
        {{"in.his", "--bigtiff"}, usage(Fault::stack_only, "--bigtiff")},
        {{"in.his", "--bigtiff=1", "--stack", "s.tif"}, usage(Fault::takes_no_value, "--bigtiff")},
        {{"in.his", "--frame-interval", "0.5"},
         usage(Fault::stack_or_zarr_only, "--frame-interval")},
        {{"in.his", "--zarr"}, usage(Fault::needs_value, "--zarr")},
        {{"in.his", "--zarr="}, usage(Fault::needs_file_name, "--zarr")},
        {{"in.his", "--zarr", "-"}, usage(Fault::needs_file_name, "--zarr")},
        {{"in.his", "--zarr=-"}, usage(Fault::needs_file_name, "--zarr")},
        {{"in.his", "b", "--zarr", "z"}, usage(Fault::zarr_with_head, "", {}, "b")},
        {{"--zarr=z", "in.his", "--stack", "s.tif"}, usage(Fault::zarr_conflict, "--stack")},
        {{"in.his", "--bigtiff", "--zarr", "z"}, usage(Fault::zarr_conflict, "--bigtiff")},
        {{"--zarr", "z", "--info", "in.his"}, usage(Fault::info_conflict, "--zarr")},
        {{"in.his", "--chunks", "4"}, usage(Fault::zarr_only, "--chunks")},
        {{"in.his", "--stack", "s.tif", "--chunks=4,8,8"}, usage(Fault::zarr_only, "--chunks")},
        {{"in.his", "--chunks"}, usage(Fault::needs_value, "--chunks")},
        {{"--info", "in.his", "--chunks", "4"}, usage(Fault::info_conflict, "--chunks")},
        {{"in.his", "--part"}, usage(Fault::needs_value, "--part")},
        {{"in.his", "--stack", "s.tif", "--part", "1/2"}, usage(Fault::part_conflict, "--stack")},
        {{"--part=2/2", "--info", "in.his"}, usage(Fault::info_conflict, "--part")},
        // Which error wins: one in an option's value as it comes; then --info's conflict (the
        // last option it cannot go with), a missing hisfile, a head operand with --stack, then
        // with --zarr; --zarr with --stack, then with --bigtiff; --part with --stack; the options
        // that need --stack (or --zarr), the last of them; those that need --zarr.
        {{"in.his", "b", "--zarr", "z", "--stack", "s.tif", "--chunks", "0"},
         usage(Fault::chunks_invalid, "", {}, "0")},
        {{"--info", "--stack", "s.tif", "--zarr", "z", "in.his"},
         usage(Fault::info_conflict, "--zarr")},
        {{"--zarr", "z"}, usage(Fault::no_hisfile)},
        {{"in.his", "b", "--zarr", "z", "--stack", "s.tif"},
         usage(Fault::stack_with_head, "", {}, "b")},
        {{"in.his", "b", "--zarr", "z", "--bigtiff", "--part", "1/2"},
         usage(Fault::zarr_with_head, "", {}, "b")},
        {{"in.his", "--bigtiff", "--zarr", "z", "--stack", "s.tif"},
         usage(Fault::zarr_conflict, "--stack")},
        {{"in.his", "--part", "1/2", "--zarr", "z", "--stack", "s.tif"},
         usage(Fault::zarr_conflict, "--stack")},
        {{"in.his", "--chunks", "2", "--part", "1/2", "--stack", "s.tif", "--bigtiff"},
         usage(Fault::part_conflict, "--stack")},
        {{"in.his", "--frame-interval", "1", "--bigtiff"}, usage(Fault::stack_only, "--bigtiff")},
        {{"in.his", "--bigtiff", "--frame-interval", "1"},
         usage(Fault::stack_or_zarr_only, "--frame-interval")},
        {{"in.his", "--chunks", "2", "--bigtiff"}, usage(Fault::stack_only, "--bigtiff")},
        {{"in.his", "--chunks", "2", "--frame-interval", "1"},
         usage(Fault::stack_or_zarr_only, "--frame-interval")},
        {{"--info", "in.his", "--frame-interval", "0.5"},
         usage(Fault::info_conflict, "--frame-interval")},
        {{"in.his", "--stack=s.tif", "--frame-interval"},
         usage(Fault::needs_value, "--frame-interval")},
        {{"--quiet"}, usage(Fault::no_hisfile)},
        {{"--"}, usage(Fault::no_hisfile)},
        // The first error decides, even before --help.
        {{"--bogus", "--help"}, usage(Fault::unknown_option, "--bogus")},
    };
    // Intervals that are no number of seconds above 0.
    for (const char* seconds :
         {"0", "-1", "+1", "abc", "1s", "", "nan", "inf", "1e999", "0x10", " 1", "1e-999"}) {
        // --stack is given so that the interval's value is the only fault; without it,
        // --frame-interval would be refused as stack_or_zarr_only before its value mattered.
        cases.push_back({{"in.his", "--stack", "s.tif", "--frame-interval", seconds},
                         usage(Fault::interval_invalid, "", {}, seconds)});
    }
    // Sizes of chunks that are not T or T,Y,X, each a whole number from 1 to 2^63 - 1.
    for (const char* chunks :
         {"0", "", "-1", "+1", " 1", "1 ", "a", "1.5", "0x10", "1,2", "1,2,3,4", "1,,3", ",1", "1,",
          "1,2,3,", "1,0,1", "1,2,-3", "9223372036854775808", "99999999999999999999,1,1"}) {
        // --zarr is given so that --chunks is allowed and only the chunk text is at fault; for
        // example "1,0,1" fails because a size of 0 is below 1.
        cases.push_back({{"in.his", "--zarr", "z", "--chunks", chunks},
                         usage(Fault::chunks_invalid, "", {}, chunks)});
    }
    // Shares that are not K/M with 1 <= K <= M, whole numbers below 2^63; K past M stays refused
    // when both are past 2^63.
    const std::string past = "9223372036854775808";  // 2^63
    // The last entry is "92233720368547758081/9223372036854775808": K is larger than M and both
    // exceed 2^63, so a comparison of clamped or wrapped values could wrongly accept it.
    const std::string bad_parts[] = {"0/1",   "2/1",  "0/0",  "1/0",       "1",
                                     "",      "/",    "1/",   "/1",        "1/2/3",
                                     "+1/2",  "1/+2", "-1/2", " 1/2",      "1/2 ",
                                     "1.0/2", "a/b",  "1,2",  "1/" + past, past + "1/" + past};
    // Each share is tried alone, without --stack or --zarr, so part_invalid cannot lose to a
    // conflict.
    for (const std::string& part : bad_parts) {
        cases.push_back({{"in.his", "--part", part}, usage(Fault::part_invalid, "", {}, part)});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        // Runs the program as a separate process in the directory, as a user would, so the status
        // checked below is the process exit status.
        const auto r = test_support::run_frameburst(c.args, dir.path());
        // A failing status of -1 shows as 255 in the process's 8-bit exit status.
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        // Nothing may be created on any usage error, not even an empty output file.
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"in.his"});
    }
}

// A value echoed in a usage error shows its first 64 bytes, then "..." when it is longer, and
// never half a UTF-8 character: one line a terminal can show, whatever was given.
TEST(Options, LongValuesAreShortenedInTheirMessage) {
    TempDir dir;
    test_support::write_file(dir.file("in.his"), his_sequence(8, 6, 2, 3, "c").bytes());
    // 64 bytes is exactly the length kept, so this value is echoed whole and one more byte brings
    // in the "...".
    const std::string x64(64, 'x');
    const std::string e_acute = "\xC3\xA9";        // 2 bytes
    const std::string euro = "\xE2\x82\xAC";       // 3 bytes
    const std::string smile = "\xF0\x9F\x98\x80";  // 4 bytes
    struct Case {
        const char* label;
        std::vector<std::string> args;
        Fault fault;
        std::string subject;  // as the message shows them
        std::string detail;
    };
    // A 102-byte option name; the subject shows only its first 64 bytes and then "...", and the
    // "=1" is not echoed.
    const std::string long_name = "--" + std::string(100, 'o');
    // For the multi-byte cases, the kept text is cut back to the last whole character that fits in
    // 64 bytes. For example, 62 'a' plus the 2-byte e_acute is exactly 64 bytes and is kept whole.
    // 63 'a' plus the same character would need 65 bytes, so the text stops after the 63 'a' and
    // "..." follows.
    std::vector<Case> cases = {
        {"short", {"in.his", "--frames", "abc"}, Fault::frames_invalid, "", "abc"},
        {"64 bytes", {"in.his", "--frames", x64}, Fault::frames_invalid, "", x64},
        {"65 bytes", {"in.his", "--frames=" + x64 + "y"}, Fault::frames_invalid, "", x64 + "..."},
        {"100 KB",
         {"in.his", "--every", x64 + std::string(100000, 'z')},
         Fault::every_invalid,
         "",
         x64 + "..."},
        {"64 bytes ending in a whole character",
         {"in.his", "--every", std::string(62, 'a') + e_acute},
         Fault::every_invalid,
         "",
         std::string(62, 'a') + e_acute},
        {"a whole character at the end of the 64 bytes",
         {"in.his", "--every", std::string(62, 'a') + e_acute + "b"},
         Fault::every_invalid,
         "",
         std::string(62, 'a') + e_acute + "..."},
        {"byte 64 starts a character",
         {"in.his", "--every", std::string(63, 'a') + e_acute + "b"},
         Fault::every_invalid,
         "",
         std::string(63, 'a') + "..."},
        {"byte 64 the middle of 3",
         {"in.his", "--stack", "s.tif", "--frame-interval", std::string(62, 'c') + euro + "1"},
         Fault::interval_invalid,
         "",
         std::string(62, 'c') + "..."},
        {"byte 64 the last of 4",
         {"in.his", "--frames", std::string(61, 'd') + smile + smile},
         Fault::frames_invalid,
         "",
         std::string(61, 'd') + "..."},
        {"unknown option",
         {"in.his", long_name + "=1"},
         Fault::unknown_option,
         long_name.substr(0, 64) + "...",
         ""},
        {"head operand",
         {"in.his", x64 + "/head", "--stack", "s.tif"},
         Fault::stack_with_head,
         "",
         x64 + "..."},
        {"head operand with --zarr",
         {"in.his", x64 + "/head", "--zarr", "z"},
         Fault::zarr_with_head,
         "",
         x64 + "..."},
        {"chunks",
         {"in.his", "--zarr=z", "--chunks", x64 + ",1"},
         Fault::chunks_invalid,
         "",
         x64 + "..."},
        {"part", {"in.his", "--part=" + x64 + "/1"}, Fault::part_invalid, "", x64 + "..."},
    };
    // The compress-level case is added only when deflate_available() is true; otherwise it is not
    // checked.
    if (frameburst::deflate_available()) {
        cases.push_back({"compress level",
                         {"in.his", "--compress=" + std::string(200, '9')},
                         Fault::compress_invalid,
                         "",
                         std::string(64, '9') + "..."});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const RunResult r = run_in(dir, c.args);
        // In-process, a usage error returns RUN_FAILED, the value a process run reports as 255 in
        // UsageErrors.
        EXPECT_EQ(r.status, frameburst::RUN_FAILED);
        // One values list serves every case; it carries the maximum compress level that the
        // compress_invalid message names, as in UsageErrors.
        const std::initializer_list<long long> values = {frameburst::MAX_COMPRESS_LEVEL};
        EXPECT_EQ(r.err, test_support::message(c.fault, c.subject, values, c.detail));
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"in.his"});
    }
}

// Options stand anywhere, "--" ends them, --help and --version win wherever they stand, "-" alone
// is an operand, and a third operand is ignored.
TEST(Options, OptionLines) {
    // What a run of the three-frame test input prints first: the bit depth and frame count, then
    // the name being read. The progress lines follow this.
    const std::string opening = "16 bits 3 images\nreading in.his.\n";
    struct Case {
        std::vector<std::string> args;
        std::string out;  // "HELP" for the help text
        std::vector<std::string> files;
    };
    // The first four cases show that --help wins over a run and over --version; --version wins
    // over a run. The remaining cases cover operands that start with "-" after "--", "./-" naming
    // the file "-", and the last --frames replacing an earlier one (1-3 then 3- keeps frame 3).
    const Case cases[] = {
        {{"in.his", "--help"}, "HELP", {}},
        {{"--frames", "2", "--help", "in.his"}, "HELP", {}},
        {{"in.his", "b", "--version"}, "frameburst " FRAMEBURST_VERSION "\n", {}},
        {{"--help", "--version"}, "HELP", {}},
        {{"in.his", "b", "--quiet"}, "", frame_names({1, 2, 3}, "b")},
        {{"--quiet", "in.his"}, "", frame_names({1, 2, 3})},
        {{"--", "-odd.his", "--x_"},
         "16 bits 3 images\nreading -odd.his.\n" + progress_lines({1, 2, 3}, "--x_") + "\n",
         frame_names({1, 2, 3}, "--x_")},
        {{"--quiet", "--", "in.his", "--frames"}, "", frame_names({1, 2, 3}, "--frames")},
        {{"./-", "d_"},
         "16 bits 3 images\nreading ./-.\n" + progress_lines({1, 2, 3}, "d_") + "\n",
         frame_names({1, 2, 3}, "d_")},
        {{"in.his", "--frames=2-3"}, opening + progress_lines({2, 3}) + "\n", frame_names({2, 3})},
        {{"--frames", "2-", "in.his"},
         opening + progress_lines({2, 3}) + "\n",
         frame_names({2, 3})},
        {{"in.his", "--frames", "2"}, opening + progress_lines({2}) + "\n", frame_names({2})},
        {{"in.his", "--every", "2"}, opening + progress_lines({1, 3}) + "\n", frame_names({1, 3})},
        {{"in.his", "--every", "99999999999999999999"},
         opening + progress_lines({1}) + "\n",
         frame_names({1})},
        {{"in.his", "--frames", "1-3", "--frames", "3-"},
         opening + progress_lines({3}) + "\n",
         frame_names({3})},
        {{"in.his", "b", "ignored"},
         opening + progress_lines({1, 2, 3}, "b") + "\n",
         frame_names({1, 2, 3}, "b")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        TempDir dir;
        const Bytes input = his_sequence(8, 6, 2, 3, "c").bytes();
        // The operands used by the cases are all real files: "-odd.his" is reachable only after
        // "--", and "./-" reads the file named "-" rather than standard input.
        for (const char* name : {"in.his", "-odd.his", "-"}) {
            test_support::write_file(dir.file(name), input);
        }
        const RunResult r = run_in(dir, c.args);
        EXPECT_EQ(r.status, 0);
        if (c.out == "HELP") {
            // rfind with position 0 matches only at the start, so this checks that the help text
            // begins with the usage line.
            EXPECT_EQ(r.out.rfind(USAGE, 0), 0u) << r.out;
            for (const char* option : {"--frames", "--every", "--no-clobber", "--info", "--quiet",
                                       "--progress", "--stack", "--zarr", "--chunks", "--part",
                                       "--frame-interval", "--help", "--version", "Exit status"}) {
                EXPECT_NE(r.out.find(option), std::string::npos) << option;
            }
        } else {
            EXPECT_EQ(r.out, c.out);
        }
        EXPECT_EQ(r.err, "");
        std::vector<std::string> want = c.files;
        // The three inputs stay in every case, so they are added to the expected frame files
        // before sorting to match entries.
        want.insert(want.end(), {"-", "-odd.his", "in.his"});
        std::sort(want.begin(), want.end());
        // Help and version cases expect only the inputs, so they must not write any frame file.
        EXPECT_EQ(r.entries, want);
    }
}

// The values --zarr, --chunks and --part give the run, in either form, the last of each deciding;
// --part goes with a store and with a file per frame, head operand or not, and --frame-interval
// with a store as with a stack.
TEST(Options, StoreChunksAndShares) {
    struct Case {
        std::vector<std::string> args;
        std::string zarr;
        std::uint64_t chunks[3];  // frames, rows, columns
        std::uint64_t part, parts;
        std::string part_given;
        std::string prefix;
        double frame_interval;
    };
    // The largest value accepted for a chunk size or for a share; it must parse exactly, with no
    // overflow.
    const std::string most = "9223372036854775807";  // 2^63 - 1
    const std::uint64_t most_value = (std::uint64_t{1} << 63) - 1;
    // A zero in chunks means the size was not given; one value such as "16" sets only the frame
    // chunk. A later --chunks replaces all three sizes, so "4,8,9" then "2" gives 2,0,0. Leading
    // zeros are accepted ("0003" is 3; "007/0010" is part 7 of 10), while part_given keeps the
    // text as typed. The default prefix is "a", and a head operand such as "b" replaces it.
    const Case cases[] = {
        {{"in.his", "--zarr", "z"}, "z", {0, 0, 0}, 0, 0, "", "a", 0},
        {{"--zarr=out/z.zarr", "in.his", "--chunks=16"},
         "out/z.zarr",
         {16, 0, 0},
         0,
         0,
         "",
         "a",
         0},
        {{"in.his", "--zarr", "z", "--chunks", "4,8,9"}, "z", {4, 8, 9}, 0, 0, "", "a", 0},
        {{"in.his", "--zarr", "z", "--chunks", "4,8,9", "--chunks", "2"},
         "z",
         {2, 0, 0},
         0,
         0,
         "",
         "a",
         0},
        {{"in.his", "--zarr", "z", "--chunks", "1," + most + ",0003"},
         "z",
         {1, most_value, 3},
         0,
         0,
         "",
         "a",
         0},
        {{"in.his", "--zarr", "z", "--part", "2/3", "--frame-interval", "0.5"},
         "z",
         {0, 0, 0},
         2,
         3,
         "2/3",
         "a",
         0.5},
        {{"in.his", "b", "--part=1/1"}, "", {0, 0, 0}, 1, 1, "1/1", "b", 0},
        {{"--part", "1/4", "in.his", "--part", "007/0010"},
         "",
         {0, 0, 0},
         7,
         10,
         "007/0010",
         "a",
         0},
        {{"in.his", "--part", most + "/" + most},
         "",
         {0, 0, 0},
         most_value,
         most_value,
         most + "/" + most,
         "a",
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        // argv[0] stands for the program name, as in main, so the options begin at index 1.
        std::vector<const char*> argv = {"frameburst"};
        for (const std::string& a : c.args) {
            argv.push_back(a.c_str());
        }
        const frameburst::CommandLine cl =
            frameburst::parse_command_line(static_cast<int>(argv.size()), argv.data());
        // On a parse failure, the error's text is printed, so a rejected line shows why instead of
        // only the kind that was returned.
        ASSERT_EQ(cl.kind, frameburst::CommandLine::Kind::run)
            << frameburst::failure_text(cl.error);
        const frameburst::Options& o = cl.options;
        EXPECT_EQ(o.action, frameburst::Options::Action::convert);
        EXPECT_EQ(o.zarr, c.zarr);
        EXPECT_EQ(o.chunk_frames, c.chunks[0]);
        EXPECT_EQ(o.chunk_rows, c.chunks[1]);
        EXPECT_EQ(o.chunk_columns, c.chunks[2]);
        EXPECT_EQ(o.part, c.part);
        EXPECT_EQ(o.parts, c.parts);
        EXPECT_EQ(o.part_given, c.part_given);
        EXPECT_EQ(o.prefix, c.prefix);
        EXPECT_EQ(o.frame_interval, c.frame_interval);
        EXPECT_EQ(o.input, "in.his");
    }
}

// --frame-interval is the time between consecutive frames of the sequence: the frames converted
// with --every N lie N times as far apart, however large (a product beyond a double's range is
// the largest double, never infinity).
TEST(Options, ConvertedFrameInterval) {
    struct Case {
        std::vector<std::string> args;
        double interval;
    };
    // The expected value is the given interval times the --every step. For example, 2.5e-3 × 4 =
    // 0.01, and --frames does not change it. 1e308 × 10 exceeds the double range and must come
    // back as the largest double. With no interval given, the result is 0.
    const Case cases[] = {
        {{}, 0},
        {{"--frame-interval", "0.05"}, 0.05},
        {{"--frame-interval", "0.05", "--every", "10"}, 0.5},
        {{"--frame-interval", "2.5e-3", "--every", "4", "--frames", "3-"}, 0.01},
        {{"--frame-interval", "1e308", "--every", "10"}, std::numeric_limits<double>::max()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        // --stack is always present because --frame-interval is refused without a stack or store.
        std::vector<std::string> args = {"frameburst", "--stack", "s.tif"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.emplace_back("in.his");
        std::vector<const char*> argv;
        for (const std::string& a : args) {
            argv.push_back(a.c_str());
        }
        const frameburst::CommandLine cl =
            frameburst::parse_command_line(static_cast<int>(argv.size()), argv.data());
        ASSERT_EQ(cl.kind, frameburst::CommandLine::Kind::run)
            << frameburst::failure_text(cl.error);
        // Exact equality is checked, so any rounding of the multiplication would show up here.
        EXPECT_EQ(frameburst::converted_frame_interval(cl.options), c.interval);
    }
}

// Every selection writes exactly the files a full run writes under the same names, byte for byte,
// for small frames read whole, packed 12-bit frames and 16-bit frames read in pieces, with one
// worker and several.
TEST(Options, SelectionMatchesTheFullRun) {
    struct Input {
        const char* name;
        Bytes bytes;
        int frames;
    };
    // Three inputs, each read in a different way. The third arguments are 2 and 6, matching the
    // "16 bits" and "12 bits" openings seen elsewhere in these tests.
    const Input inputs[] = {
        {"small 16-bit", his_sequence(8, 6, 2, 13, "c").bytes(), 13},
        {"packed 12-bit", his_sequence(333, 61, 6, 13, "twelve").bytes(), 13},
        {"16-bit in pieces", his_sequence(1024, 300, 2, 7, "").bytes(), 7},
    };
    struct Selection {
        std::vector<std::string> args;
        std::vector<int> frames;  // of a 13-frame file; a 7-frame one keeps those up to 7
    };
    // --every counts from the first frame of the range: 2-11 with --every 4 gives 2, 6, 10. A
    // range past the file's end, such as 6-40, is cut at the last frame.
    const Selection selections[] = {
        {{"--frames", "2-4"}, {2, 3, 4}},
        {{"--frames", "5-"}, {5, 6, 7, 8, 9, 10, 11, 12, 13}},
        {{"--every", "3"}, {1, 4, 7, 10, 13}},
        {{"--frames", "2-11", "--every", "4"}, {2, 6, 10}},
        {{"--frames", "7"}, {7}},
        {{"--frames", "6-40", "--every", "5"}, {6, 11}},
    };
    for (const Input& input : inputs) {
        SCOPED_TRACE(input.name);
        TempDir full;
        test_support::write_file(full.file("in.his"), input.bytes);
        // One worker gives the reference files, and each selection's files must match them byte
        // for byte.
        const RunResult reference = run_in(full, {"in.his"}, 1);
        ASSERT_EQ(reference.status, 0);
        for (const Selection& s : selections) {
            std::vector<int> frames;
            // Drops the frames that the 7-frame input lacks. For example, {6, 11} becomes {6}, and
            // --every 3 keeps 1, 4, 7.
            std::copy_if(s.frames.begin(), s.frames.end(), std::back_inserter(frames),
                         [&](int n) { return n <= input.frames; });
            // Three workers check that sharing the frames between workers changes neither the
            // names nor the contents.
            for (const unsigned workers : {1u, 3u}) {
                SCOPED_TRACE(testing::PrintToString(s.args) + " with " + std::to_string(workers) +
                             " workers");
                TempDir dir;
                test_support::write_file(dir.file("in.his"), input.bytes);
                std::vector<std::string> args = {"in.his"};
                args.insert(args.end(), s.args.begin(), s.args.end());
                const RunResult r = run_in(dir, args, workers);
                EXPECT_EQ(r.status, 0);
                EXPECT_EQ(r.err, "");
                char opening[64];
                // The opening names the frame count of the whole file, not of the selection.
                std::snprintf(opening, sizeof opening, "16 bits %d images\nreading in.his.\n",
                              input.frames);
                std::string out = r.out;
                // For the input whose byte 12 is 6, the opening reports a different bit depth; its
                // first two characters are overwritten with "16" so that one expected opening fits
                // all three inputs.
                if (input.bytes[12] == 6) {
                    out.replace(0, 2, "16");
                }
                EXPECT_EQ(out, opening + progress_lines(frames) + "\n");
                std::vector<std::string> want = frame_names(frames);
                want.push_back("in.his");
                std::sort(want.begin(), want.end());
                EXPECT_EQ(r.entries, want);
                for (const std::string& name : frame_names(frames)) {
                    // at() throws if a frame is missing from either run, so a missing file fails
                    // the test as well as a differing one.
                    EXPECT_TRUE(r.files.at(name) == reference.files.at(name)) << name;
                }
            }
        }
    }
}

// A range reads no further than its last frame; a fault before or inside it ends the run as
// ever; a range beyond the file is an error of its own. Read from a file (frames before the range
// passed over by their size) and from a stream (read and dropped).
TEST(Options, RangesAndFaults) {
    // Six frames, so a range from 7 onward selects nothing, and the cut version ends inside frame
    // 5.
    HisFile his = his_sequence(16, 16, 2, 6, "c");
    const Bytes sound = his.bytes();
    // Cut in frame 5's pixel data, after 10 of its samples.
    his.size = static_cast<long long>(his.pixels_at(4) + 20);
    const Bytes cut = his.bytes();
    const std::string cut_message = test_support::message(Fault::pixels_short, "", {10});
    const std::string wrong = test_support::return_value_line(-1);
    struct Case {
        const char* name;
        const Bytes* input;
        std::string frames;
        int status;
        std::vector<int> stored;
        std::string err;
    };
    // A cut after the range's last frame is never read, so 1-4 succeeds. A cut inside the range,
    // or before its first frame, fails the run, and any frames before the cut are still written. A
    // range that starts past the file ends with status 1 and nothing_selected, naming the count 6;
    // a range whose end lies past the file is cut at frame 6.
    const Case cases[] = {
        {"range ends before the cut", &cut, "1-4", 0, {1, 2, 3, 4}, ""},
        {"range ends before the cut, every other", &cut, "2-4", 0, {2, 3, 4}, ""},
        {"cut inside the range", &cut, "2-5", 255, {2, 3, 4}, cut_message},
        {"cut at the range's first frame", &cut, "5-", 255, {}, cut_message},
        {"cut before the range", &cut, "6-", 255, {}, cut_message},
        {"range beyond the file",
         &sound,
         "7-9",
         1,
         {},
         test_support::message(Fault::nothing_selected, "in.his", {6}, "7-9")},
        {"range from beyond the file",
         &sound,
         "8-",
         1,
         {},
         test_support::message(Fault::nothing_selected, "in.his", {6}, "8-")},
        {"range past the end", &sound, "5-100", 0, {5, 6}, ""},
        {"range to a number past any count", &sound, "5-99999999999999999999", 0, {5, 6}, ""},
        {"range from a number past any count",
         &sound,
         "99999999999999999999-",
         1,
         {},
         test_support::message(Fault::nothing_selected, "in.his", {6}, "99999999999999999999-")},
        {"one frame beyond the file",
         &sound,
         "7",
         1,
         {},
         test_support::message(Fault::nothing_selected, "in.his", {6}, "7")},
    };
    // Each case runs twice: once reading the named file, where frames before the range are skipped
    // by their size, and once through an already open stream, where they must be read and dropped.
    for (const bool stream : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (stream ? ", from a stream" : ", from a file"));
            TempDir dir;
            test_support::write_file(dir.file("in.his"), *c.input);
            // In stream mode the open stream is handed to the run, while "in.his" is still given
            // as the operand, so the opening still reads "reading in.his.".
            std::FILE* in = stream ? std::fopen(dir.file("in.his").c_str(), "rb") : nullptr;
            ASSERT_EQ(in != nullptr, stream);
            const RunResult r = run_in(dir, {"in.his", "--frames", c.frames}, 0, in);
            if (in != nullptr) {
                std::fclose(in);
            }
            // The table gives a failure as 255, the way a process would report it; in-process, the
            // same failure returns -1.
            EXPECT_EQ(r.status, c.status == 255 ? -1 : c.status);
            EXPECT_EQ(r.err, c.err);
            const std::string opening = "16 bits 6 images\nreading in.his.\n";
            // After the progress lines, standard output ends with a blank line on success, with
            // the return-value line of -1 on a failure, and with nothing on status 1.
            EXPECT_EQ(r.out, opening + progress_lines(c.stored) +
                                 (c.status == 0     ? "\n"
                                  : c.status == 255 ? wrong
                                                    : ""));
            std::vector<std::string> want = frame_names(c.stored);
            want.push_back("in.his");
            // Frame names begin with "a0", which sorts before "in.his", so appending keeps the
            // list in the sorted order of entries.
            EXPECT_EQ(r.entries, want);
        }
    }
}

// --no-clobber keeps a name only when it holds this frame's complete TIFF file; an empty,
// zero-filled or cut file (what a killed copy or a power cut leaves) is replaced like a missing
// one; anything else is left alone, named on standard error, and the run goes on to end with
// status 1. The record lists exactly the frames whose names hold complete files. Strays of ended
// runs go; files that are not temporary files of ours stay.
TEST(Options, NoClobber) {
    const Bytes input = his_sequence(40, 30, 6, 10, "keep").bytes();
    TempDir full;
    test_support::write_file(full.file("in.his"), input);
    const RunResult reference = run_in(full, {"in.his"});
    ASSERT_EQ(reference.status, 0);
    // Same frame count with the width and height swapped, so its a0009.tif is a complete TIFF file
    // but not this frame's; it must be left alone, not kept.
    TempDir other_size;
    test_support::write_file(other_size.file("in.his"),
                             his_sequence(30, 40, 6, 10, "keep").bytes());
    ASSERT_EQ(run_in(other_size, {"in.his"}).status, 0);

    const Bytes mine = {'m', 'i', 'n', 'e'};
    // A complete frame file, used to make the cut copy (its first 1500 bytes) and the zero-filled
    // copy of the same size.
    const Bytes& seventh = reference.files.at("a0007.tif");
    struct Standing {
        const char* name;
        std::function<void(const TempDir&, const std::string&)> make;
        enum { converted, kept, left_alone } outcome;
    };
    // One standing entry per frame, 1 to 10. Missing, empty, cut and zero-filled names are
    // converted. A foreign file, a directory, a dangling link and another size's TIFF are left
    // alone. An exact copy is kept, and so is a link to one.
    const Standing standing[] = {
        {"a0001.tif", [](const TempDir&, const std::string&) {}, Standing::converted},
        {"a0002.tif",
         [&](const TempDir&, const std::string& n) { test_support::write_file(n, mine); },
         Standing::left_alone},
        {"a0003.tif", [](const TempDir&, const std::string& n) { test_support::write_file(n, {}); },
         Standing::converted},
        {"a0004.tif", [](const TempDir&, const std::string& n) { ::mkdir(n.c_str(), 0755); },
         Standing::left_alone},
        {"a0005.tif", [](const TempDir&, const std::string& n) { ::symlink("nowhere", n.c_str()); },
         Standing::left_alone},
        {"a0006.tif",
         [&](const TempDir&, const std::string& n) {
             test_support::write_file(n, reference.files.at("a0006.tif"));
         },
         Standing::kept},
        {"a0007.tif",
         [&](const TempDir&, const std::string& n) {
             test_support::write_file(n, Bytes(seventh.begin(), seventh.begin() + 1500));
         },
         Standing::converted},
        {"a0008.tif",
         [&](const TempDir&, const std::string& n) {
             test_support::write_file(n, Bytes(seventh.size(), 0));
         },
         Standing::converted},
        {"a0009.tif",
         [&](const TempDir&, const std::string& n) {
             test_support::write_file(n, test_support::read_file(other_size.file("a0009.tif")));
         },
         Standing::left_alone},
        {"a0010.tif",
         [&](const TempDir& d, const std::string& n) {
             test_support::write_file(d.file("elsewhere.tif"), reference.files.at("a0010.tif"));
             ::symlink("elsewhere.tif", n.c_str());
         },
         Standing::kept},
    };
    const std::string opening = "12 bits 10 images\nreading in.his.\n";
    std::string left_alone_lines;
    std::vector<int> converted;
    std::vector<int> listed;
    // Builds the expectations in frame order. Frames 2, 4, 5 and 9 give a name_taken line each;
    // the record lists 1, 3, 6, 7, 8 and 10; only 1, 3, 7 and 8 print progress.
    for (int k = 0; k < 10; ++k) {
        if (standing[k].outcome == Standing::left_alone) {
            left_alone_lines += test_support::message(Fault::name_taken, standing[k].name);
        } else {
            listed.push_back(k + 1);
        }
        if (standing[k].outcome == Standing::converted) {
            converted.push_back(k + 1);
        }
    }
    for (const unsigned workers : {1u, 3u}) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        TempDir dir;
        test_support::write_file(dir.file("in.his"), input);
        for (const Standing& st : standing) {
            st.make(dir, dir.file(st.name));
        }
        // A stray temporary file of a killed run, and files that only look alike.
        test_support::write_file(dir.file("a0003.tif.0123456789ab.part"), mine);
        test_support::write_file(dir.file("a0002.tif.part"), mine);
        test_support::write_file(dir.file("b0003.tif.0123456789ab.part"), mine);
        const std::vector<std::string> before = dir.entries();

        // Left-alone names end the run with status 1 even though every other frame converts.
        const RunResult r =
            run_in(dir, {"in.his", "--no-clobber", "--metadata", "rec.jsonl"}, workers);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, left_alone_lines);
        EXPECT_EQ(r.out, opening + progress_lines(converted) + "\n");
        for (int k = 0; k < 10; ++k) {
            SCOPED_TRACE(standing[k].name);
            const std::string name = standing[k].name;
            switch (standing[k].outcome) {
                case Standing::converted:
                case Standing::kept:
                    EXPECT_TRUE(test_support::read_file(dir.file(name)) ==
                                reference.files.at(name));
                    break;
                case Standing::left_alone:
                    break;
            }
        }
        EXPECT_TRUE(r.files.at("a0002.tif") == mine);
        EXPECT_TRUE(r.files.at("a0009.tif") ==
                    test_support::read_file(other_size.file("a0009.tif")));
        struct stat st {};
        ASSERT_EQ(::lstat(dir.file("a0005.tif").c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        ASSERT_EQ(::lstat(dir.file("a0010.tif").c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << "a kept file stays as it stands";
        ASSERT_EQ(::lstat(dir.file("a0004.tif").c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        // Only a0001.tif (which was missing) and the record are new names; the converted a0003,
        // a0007 and a0008 already existed. The stray .part file is the only name that goes.
        std::vector<std::string> expected_entries = before;
        expected_entries.erase(std::find(expected_entries.begin(), expected_entries.end(),
                                         "a0003.tif.0123456789ab.part"));
        // Inserting at std::upper_bound keeps the list sorted, the order in which entries()
        // reports names.
        for (const char* added : {"a0001.tif", "rec.jsonl"}) {
            expected_entries.insert(
                std::upper_bound(expected_entries.begin(), expected_entries.end(), added), added);
        }
        EXPECT_EQ(r.entries, expected_entries);
        // The record: the frames whose names hold their complete files.
        std::vector<int> recorded;
        const Bytes rec = r.files.at("rec.jsonl");
        const std::string text(rec.begin(), rec.end());
        // Finds each record line's frame key in turn; searching again from at + 1 moves past the
        // match just found.
        for (std::size_t at = text.find("{\"frame\":"); at != std::string::npos;
             at = text.find("{\"frame\":", at + 1)) {
            // 9 is the length of {"frame": and std::stoi reads the digits that follow, stopping at
            // the first non-digit.
            recorded.push_back(std::stoi(text.substr(at + 9)));
        }
        EXPECT_EQ(recorded, listed);

        // A second run has nothing left to convert, and reports the same names again.
        const RunResult again =
            run_in(dir, {"in.his", "--no-clobber", "--quiet", "--metadata", "rec.jsonl"}, workers);
        EXPECT_EQ(again.status, 1);
        EXPECT_EQ(again.out, opening);
        EXPECT_EQ(again.err, left_alone_lines);
        EXPECT_EQ(again.entries, r.entries);
        // The record is rewritten identical to the first one, because the same frames hold
        // complete files.
        EXPECT_TRUE(again.files.at("rec.jsonl") == rec);
    }
}

// --quiet silences a run that succeeds; one that fails prints what it prints without it, the
// progress lines aside.
TEST(Options, QuietFailures) {
    HisFile his = his_sequence(8, 6, 2, 3, "c");
    const Bytes sound = his.bytes();
    // Removes the last 5 bytes, so the third frame's pixel data is short.
    his.size = static_cast<long long>(his.whole_size()) - 5;
    const Bytes cut = his.bytes();
    TempDir dir;
    test_support::write_file(dir.file("in.his"), cut);
    const RunResult r = run_in(dir, {"--quiet", "in.his"});
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.out, "16 bits 3 images\nreading in.his.\n" + test_support::return_value_line(-1));
    // The fault carries 45, the count of the cut frame's samples that remain, as pixels_short
    // carries 10 in RangesAndFaults.
    EXPECT_EQ(r.err, test_support::message(Fault::pixels_short, "", {45}));

    // An input that cannot be opened fails with -1. Its message goes to standard output, followed
    // by a return-value line of -10.
    const RunResult missing = run_in(dir, {"--quiet", "missing.his"});
    EXPECT_EQ(missing.status, -1);
    // Nothing comes on standard error for this failure; the message appears only in standard
    // output.
    EXPECT_EQ(missing.out, test_support::message(Fault::input_unopenable, "missing.his") +
                               test_support::return_value_line(-10));

    // A record that cannot be stored at the end (a device that refuses every write) fails a run
    // whose frames all stand.
    TempDir sound_dir;
    test_support::write_file(sound_dir.file("in.his"), sound);
    // Every write to /dev/full fails with ENOSPC, so the record fails only at the end, after all
    // three frames are written; hence status 1 and no -1 line.
    const RunResult unstored = run_in(sound_dir, {"--quiet", "in.his", "--metadata", "/dev/full"});
    EXPECT_EQ(unstored.status, 1);
    EXPECT_EQ(unstored.out, "16 bits 3 images\nreading in.his.\n");
    EXPECT_EQ(unstored.err, test_support::message(Fault::not_stored, "/dev/full"));
    EXPECT_EQ(unstored.entries,
              (std::vector<std::string>{"a0001.tif", "a0002.tif", "a0003.tif", "in.his"}));

    // One that cannot be stored at all (a directory) is found before the first frame.
    TempDir empty_dir;
    test_support::write_file(empty_dir.file("in.his"), sound);
    ASSERT_EQ(::mkdir(empty_dir.file("rec").c_str(), 0755), 0);
    // A record named by a directory is refused before the input is read. Even the opening is
    // missing and no frame is written.
    const RunResult refused = run_in(empty_dir, {"--quiet", "in.his", "--metadata", "rec"});
    EXPECT_EQ(refused.status, 1);
    // Even with --quiet a failing run prints its output, but this failure comes before there is
    // any.
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, test_support::message(Fault::not_stored, "rec"));
    EXPECT_EQ(refused.entries, (std::vector<std::string>{"in.his", "rec"}));
}

// --info, --help and --version print their whole product: one that cannot be written (a full
// disk) is a failure, status 1, with the reason on standard error.
TEST(Options, ReportThatCannotBeWritten) {
    TempDir dir;
    test_support::write_file(dir.file("in.his"), his_sequence(8, 6, 2, 3, "c").bytes());
    const std::string input = dir.file("in.his");
    // Each command line is built with the full path of the input, because this run is given no
    // working directory.
    const std::vector<std::vector<const char*>> cases = {
        {"frameburst", "--info", input.c_str()},
        {"frameburst", "--help"},
        {"frameburst", "--version"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args[1]);
        // Used as the program's standard output, so the report, help or version text fails when it
        // is written.
        std::FILE* full = std::fopen("/dev/full", "w");
        ASSERT_NE(full, nullptr);
        CapturedStream err;
        std::vector<const char*> argv = args;
        // A null entry ends argv as it ends main's argv; argc, taken from args.size(), does not
        // count it.
        argv.push_back(nullptr);
        const int status =
            frameburst::run_frameburst(static_cast<int>(args.size()), argv.data(), full, err.get());
        std::fclose(full);
        // The write failure is reported with status 1 and an error built from ENOSPC, not with the
        // usage error's status.
        EXPECT_EQ(status, 1);
        EXPECT_EQ(err.text(), test_support::message(Fault::report_unwritable, "", {}, "", ENOSPC));
    }
}

}  // namespace
