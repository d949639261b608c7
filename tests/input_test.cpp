// Inputs of every kind: --info on sound and damaged files, standard input, pipes and FIFOs read
// once and exactly, a directory, and inputs that once crashed the run on one worker.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "conversion.h"
#include "his_file.h"
#include "options.h"
#include "test_support.h"

namespace {

using frameburst::Fault;
using test_support::Bytes;
using test_support::his_sequence;
using test_support::HisField;
using test_support::HisFile;
using test_support::TempDir;

using Output = test_support::InProcessResult;

// Runs `args` in-process in `dir` on one worker, reading the input `input` by its name, or as a
// stream read in order when `stream` is set.
Output run_in(const TempDir& dir, const std::vector<std::string>& args, const std::string& input,
              bool stream = false) {
    std::FILE* in = stream ? std::fopen(dir.file(input).c_str(), "rb") : nullptr;
    EXPECT_EQ(in != nullptr, stream);
    const Output r = test_support::run_in_process(dir, args, 1, {}, in);
    if (in != nullptr) {
        std::fclose(in);
    }
    return r;
}

// --info on `input`, run in-process in `dir` on one worker.
Output info_of(const TempDir& dir, const std::string& input, bool stream = false) {
    return run_in(dir, {"--info", input}, input, stream);
}

// --info on sound files: every line.
TEST(Info, SoundFiles) {
    TempDir dir;
    const Bytes packed = his_sequence(5, 3, 6, {"four", "four", "fourxxxxx", "four"})
                             .bytes();  // 15 samples in 22 bytes
    test_support::write_file(dir.file("packed.his"), packed);
    test_support::write_file(dir.file("plain.his"), his_sequence(300, 200, 2, 3, "").bytes());
    struct Case {
        const char* input;
        std::string lines;
    };
    const Case cases[] = {
        {"packed.his",
         "input: packed.his\npixel type: 6\nsample bits: 12\nwidth: 5\nheight: 3\n"
         "announced frames: 4\nframes present: 4\nshortest comment: 4\nlongest comment: 9\n"
         "input bytes: " +
             std::to_string(packed.size()) + "\nfault: none\n"},
        {"plain.his",
         "input: plain.his\npixel type: 2\nsample bits: 16\nwidth: 300\nheight: 200\n"
         "announced frames: 3\nframes present: 3\nshortest comment: 0\nlongest comment: 0\n"
         "input bytes: 360192\nfault: none\n"},
    };
    for (const Case& c : cases) {
        for (const bool stream : {false, true}) {
            SCOPED_TRACE(std::string(c.input) + (stream ? " as a stream" : ""));
            const Output r = info_of(dir, c.input, stream);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, c.lines);
            EXPECT_EQ(r.err, "");
        }
    }
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"packed.his", "plain.his"}));
}

// --info on damaged files ends with the status a conversion ends with, reports as its fault the
// very message the conversion prints, and counts as present the frames the conversion stores.
TEST(Info, DamagedFilesAsTheConversionSeesThem) {
    const HisFile sound = his_sequence(20, 10, 2, 4, "abc");
    const auto cut = [&](std::size_t size) {
        HisFile f = sound;
        f.size = static_cast<long long>(size);
        return f.bytes();
    };
    const auto changed = [&](int frame, HisField field, long long value) {
        HisFile f = sound;
        f.changes = {{frame, field, value}};
        return f.bytes();
    };
    struct Case {
        const char* name;
        Bytes input;
        int frame;  // the frame of the fault, from 1
    };
    const Case cases[] = {
        {"empty", {}, 1},
        {"shorter than a header", cut(30), 1},
        {"first comment cut", cut(66), 1},
        {"first comment length negative", changed(0, HisField::comment_length, -3), 1},
        {"first frame of zero width", changed(0, HisField::width, 0), 1},
        {"first frame of negative height", changed(0, HisField::height, -2), 1},
        {"first frame of negative width", changed(0, HisField::width, -2), 1},
        {"first frame of pixel type 4", changed(0, HisField::pixel_type, 4), 1},
        {"first frame without its mark", changed(0, HisField::mark, 0x4142), 1},
        {"cut in a later header", cut(sound.header_at(2) + 10), 3},
        {"cut in a later comment", cut(sound.comment_at(1) + 1), 2},
        {"cut in the pixels", cut(sound.pixels_at(3) + 31), 4},
        {"later frame not HIS", changed(2, HisField::mark, test_support::HIS_NOT_MARK), 3},
        {"later frame of another size", changed(1, HisField::width, 21), 2},
        {"later frame of pixel type 3", changed(2, HisField::pixel_type, 3), 3},
        {"later comment length negative", changed(3, HisField::comment_length, -1), 4},
    };
    for (const Case& c : cases) {
        for (const bool stream : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (stream ? " as a stream" : ""));
            TempDir dir;
            test_support::write_file(dir.file("in.his"), c.input);
            const Output info = info_of(dir, "in.his", stream);
            ASSERT_EQ(dir.entries(), std::vector<std::string>{"in.his"}) << "--info writes nothing";
            const Output conversion = run_in(dir, {"in.his"}, "in.his", stream);
            const int stored = static_cast<int>(dir.entries().size()) - 1;

            EXPECT_NE(conversion.status, 0);
            EXPECT_EQ(info.status, conversion.status);
            EXPECT_EQ(info.err, "");
            std::string faults;
            for (std::size_t at = info.out.find("fault: "); at != std::string::npos;
                 at = info.out.find("fault: ", at + 1)) {
                faults += info.out.substr(at + 7, info.out.find('\n', at) - at - 7) + "\n";
            }
            EXPECT_EQ(faults, conversion.err);
            EXPECT_NE(info.out.find("\nframes present: " + std::to_string(stored) + "\n"),
                      std::string::npos)
                << info.out;
            EXPECT_NE(info.out.find("\nfault frame: " + std::to_string(c.frame) + "\n"),
                      std::string::npos)
                << info.out;
            EXPECT_NE(info.out.find("\ninput bytes: " + std::to_string(c.input.size()) + "\n"),
                      std::string::npos)
                << info.out;
        }
    }
}

// A device that never ends (/dev/zero), named or as the standard input: --info ends at the fault
// like the conversion, without reading the rest, and says how much it read.
TEST(Info, EndlessDevice) {
    TempDir dir;
    for (const bool from_stdin : {false, true}) {
        SCOPED_TRACE(from_stdin ? "standard input" : "named");
        test_support::RunOptions options;
        if (from_stdin) {
            options.stdin_path = "/dev/zero";
        }
        const auto r = test_support::run_frameburst({"--info", from_stdin ? "-" : "/dev/zero"},
                                                    dir.path(), options);
        EXPECT_EQ(r.status, 255);
        EXPECT_NE(r.out.find("\ninput bytes: at least 64\nfault: " +
                             test_support::message(Fault::not_his)),
                  std::string::npos)
            << r.out;
    }
}

// A pipe, a FIFO, /dev/stdin and "-" are opened once and read once: every frame exact, whatever
// the frame size, and a cut reported as from a file.
TEST(StreamInput, PipesAndFifos) {
    struct Input {
        const char* name;
        Bytes bytes;
    };
    HisFile large = his_sequence(300, 300, 2, 6, "large");
    const Input inputs[] = {
        {"6 large frames", large.bytes()},
        {"40 small frames", his_sequence(8, 8, 2, 40, "").bytes()},
        {"packed 12-bit in pieces", his_sequence(513, 401, 6, 3, "p").bytes()},
        {"cut in the pixels",
         [&] {
             large.size = static_cast<long long>(large.whole_size()) - 1000;
             return large.bytes();
         }()},
    };
    for (const Input& input : inputs) {
        SCOPED_TRACE(input.name);
        TempDir reference;
        test_support::write_file(reference.file("in.his"), input.bytes);
        const auto full = test_support::run_frameburst({"in.his", "b"}, reference.path());
        const std::vector<std::string> shell_lines = {
            "cat in.his | '" FRAMEBURST_BINARY "' - b",
            "cat in.his | '" FRAMEBURST_BINARY "' /dev/stdin b",
            "mkfifo fifo && { cat in.his > fifo & } && '" FRAMEBURST_BINARY
            "' fifo b; s=$?; "
            "rm fifo; exit $s",
        };
        for (const std::string& line : shell_lines) {
            SCOPED_TRACE(line);
            TempDir dir;
            test_support::write_file(dir.file("in.his"), input.bytes);
            const auto r = test_support::run_program("/bin/sh", {"-c", line}, dir.path());
            EXPECT_EQ(r.status, full.status);
            const std::size_t reading = r.out.find("reading ");
            const std::string named = r.out.substr(reading, r.out.find('\n', reading) - reading);
            std::string out = r.out;
            out.replace(reading, named.size(), "reading in.his.");
            EXPECT_EQ(out, full.out);
            EXPECT_EQ(r.err, full.err);
            EXPECT_EQ(dir.entries(), reference.entries());
            for (const std::string& name : reference.entries()) {
                EXPECT_TRUE(test_support::read_file(dir.file(name)) ==
                            test_support::read_file(reference.file(name)))
                    << name;
            }
        }
    }
}

// "-" reads the standard input also when it is a file, from where it stands.
TEST(StreamInput, StandardInputFromAFile) {
    TempDir dir;
    const Bytes input = his_sequence(200, 100, 2, 3, "std").bytes();
    test_support::write_file(dir.file("in.his"), input);
    test_support::RunOptions options;
    options.stdin_path = dir.file("in.his");
    const auto r = test_support::run_frameburst({"-", "s_"}, dir.path(), options);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "16 bits 3 images\nreading -.\ns_0001.tif \rs_0002.tif \rs_0003.tif \r\n");
    const auto info = test_support::run_frameburst({"--info", "-"}, dir.path(), options);
    EXPECT_EQ(info.status, 0);
    EXPECT_NE(info.out.find("\nframes present: 3\n"), std::string::npos) << info.out;
}

// Inputs that are not sequences at all end with their message on one worker as on several, never
// with a crash; a directory is a read error.
TEST(StreamInput, InputsThatAreNoSequence) {
    TempDir dir;
    test_support::write_file(dir.file("z.his"), Bytes(64, 0));
    ASSERT_EQ(::mkdir(dir.file("dir.his").c_str(), 0755), 0);
    struct Case {
        const char* input;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        {"z.his", "reading z.his.\n" + test_support::return_value_line(-1),
         test_support::message(Fault::not_his)},
        {"/dev/zero", "reading /dev/zero.\n" + test_support::return_value_line(-1),
         test_support::message(Fault::not_his)},
        {"dir.his", test_support::return_value_line(-21),
         test_support::message(Fault::first_header_short, "", {}, "", EISDIR)},
    };
    for (const Case& c : cases) {
        for (const unsigned workers : {1u, 2u}) {
            SCOPED_TRACE(std::string(c.input) + " with " + std::to_string(workers) + " workers");
            const Output r = test_support::run_in_process(dir, {c.input}, workers);
            EXPECT_EQ(r.status, -1);
            EXPECT_EQ(r.out, c.out);
            EXPECT_EQ(r.err, c.err);
        }
    }
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"dir.his", "z.his"}));
}

}  // namespace
