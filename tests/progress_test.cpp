// --progress: the meter driven by a clock of the test's own (how often it draws on a terminal and
// elsewhere, what its line and summary say), and whole runs in-process (standard output as without
// the option, the count and position a run gives the meter, the summary after a failure).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "his_file.h"
#include "progress.h"
#include "test_support.h"

namespace {

using frameburst::ProgressMeter;
using frameburst::ProgressStyle;
using std::chrono::milliseconds;
using std::chrono::seconds;
using test_support::CapturedStream;
using test_support::HisFile;
using test_support::TempDir;
using Clock = std::chrono::steady_clock;

// A clock that stands still until the test moves it.
struct FakeClock {
    Clock::time_point now{};
    // The returned function reads `now` on every call, so later moves of the clock are seen; the
    // FakeClock must outlive any meter holding it.
    frameburst::ProgressClock clock() {
        return [this] { return now; };
    }
};

// Frames of 1 MB each, one every `step` for `frames` frames; returns what the meter wrote.
std::string drive(ProgressMeter& meter, FakeClock& clock, const CapturedStream& err,
                  Clock::duration step, int frames) {
    // The clock moves before each frame, so frame k arrives at k·step. The frame number is passed
    // as the position, and every frame counts 1,000,000 bytes.
    for (int k = 1; k <= frames; ++k) {
        clock.now += step;
        meter.frame_converted(static_cast<std::uint64_t>(k), 1000000);
    }
    // Returns everything captured so far, not only what this call added.
    return err.text();
}

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    // The search resumes one character after each hit, so overlapping occurrences are counted too.
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// Both terminal styles are checked: in_place redraws one line, while below draws under the cursor
// and moves back up.
TEST(ProgressMeter, DrawsAtMostSixTimesASecondOnATerminal) {
    for (const ProgressStyle style : {ProgressStyle::in_place, ProgressStyle::below}) {
        FakeClock clock;
        CapturedStream err;
        ProgressMeter meter(err.get(), style, clock.clock());
        meter.set_total(1000);
        // A frame every 10 ms for 2 s: due at 1/6 s after the start and after every line.
        const std::string text = drive(meter, clock, err, milliseconds(10), 200);
        // The expectation counts two carriage returns for each in-place draw and one line feed for
        // each draw below.
        const std::size_t draws = count_of(text, style == ProgressStyle::below ? "\n" : "\r") /
                                  (style == ProgressStyle::below ? 1 : 2);
        // Draws fall due 1/6 s (about 166.7 ms) after the start or after the last draw. With 10 ms
        // frames, the first due frame is at 170 ms, the next at 340 ms, and so on; the twelfth
        // would be at 2040 ms, past the 2 s run.
        EXPECT_EQ(draws, 11u) << text;  // at 170, 340, ..., 1870 ms
        // Only the below style moves the cursor up, once per draw.
        EXPECT_EQ(count_of(text, "\x1b[A"), style == ProgressStyle::below ? 11u : 0u);
        if (style == ProgressStyle::in_place) {
            EXPECT_EQ(text.find('\n'), std::string::npos) << text;
        }
    }
}

TEST(ProgressMeter, PlainLinesEveryFiveSecondsWithoutControlCharacters) {
    FakeClock clock;
    CapturedStream err;
    ProgressMeter meter(err.get(), ProgressStyle::plain, clock.clock());
    meter.set_total(200);
    // Lines fall due every 5 s, so they come at frame 50 (5 s) and frame 100 (10 s); 12 s never
    // reaches 15. At 5 s the meter shows 50 MB / 5 s = 10 MB/s, and 150 frames left at 10 frames/s
    // gives an ETA of 15 s.
    const std::string text = drive(meter, clock, err, milliseconds(100), 120);  // 12 s
    EXPECT_EQ(text,
              "50/200 frames 25.0% 50.0 MB 10.0 MB/s 10.0 frames/s 0:00:05 ETA 0:00:15\n"
              "100/200 frames 50.0% 100 MB 10.0 MB/s 10.0 frames/s 0:00:10 ETA 0:00:10\n");
    // The summary counts the 120 frames converted, not the total of 200 that was set: 120 MB over
    // 12 s.
    meter.summary();
    EXPECT_EQ(err.text(), text +
                              "converted 120 frames, 120000000 bytes (120 MB) in 0:00:12, "
                              "10.0 MB/s, 10.0 frames/s\n");
}

TEST(ProgressMeter, Line) {
    struct Case {
        const char* name;
        long long total;  // negative: unknown
        std::uint64_t position;
        int converted;  // frames of 2 MB each, the last at `at`
        Clock::duration at;
        const char* line;
    };
    const Case cases[] = {
        {"counted", 1000, 250, 250, seconds(10),
         "250/1000 frames 25.0% 500 MB 50.0 MB/s 25.0 frames/s 0:00:10 ETA 0:00:30"},
        {"unknown count: no share, no time left", -1, 250, 250, seconds(10),
         "250 frames 500 MB 50.0 MB/s 25.0 frames/s 0:00:10"},
        {"count outgrown: no share, no time left", 100, 250, 250, seconds(10),
         "250 frames 500 MB 50.0 MB/s 25.0 frames/s 0:00:10"},
        {"kept frames ahead: position beyond the frames converted", 1000, 600, 100, seconds(20),
         "600/1000 frames 60.0% 200 MB 10.0 MB/s 5.00 frames/s 0:00:20 ETA 0:00:14"},
        {"share rounded down, time left up", 3, 2, 2, milliseconds(1500),
         "2/3 frames 66.6% 4.00 MB 2.67 MB/s 1.33 frames/s 0:00:01 ETA 0:00:01"},
        {"hours", 100000, 1, 1, seconds(100000),
         "1/100000 frames 0.0% 2.00 MB 20 B/s 0.00 frames/s "
         "27:46:40 ETA 2777750:00:00"},
    };
    for (const Case& c : cases) {
        FakeClock clock;
        CapturedStream err;
        // An interval of 1,000,000 s keeps the meter from drawing on its own; each line is
        // requested directly, so standard error must stay empty.
        ProgressMeter meter(err.get(), ProgressStyle::plain, clock.clock(), seconds(1000000));
        if (c.total >= 0) {
            meter.set_total(static_cast<std::uint64_t>(c.total));
        }
        // Each frame reports the same position, so the position can run ahead of the number of
        // frames converted, as in the case of kept frames.
        for (int k = 0; k < c.converted; ++k) {
            meter.frame_converted(c.position, 2000000);
        }
        clock.now += c.at;
        // The expected lines trace as follows. With a total of 3, 2 frames in 1.5 s gives 66.67%,
        // shown rounded down as 66.6; the elapsed time shows as 0:00:01; 4 MB / 1.5 s = 2.67 MB/s;
        // one frame left at 1.33 frames/s takes 0.75 s, shown rounded up as 0:00:01. In the hours
        // case, 100000 s shows as 27:46:40, without wrapping at 24 hours.
        EXPECT_EQ(meter.line(clock.now), c.line) << c.name;
        EXPECT_EQ(err.text(), "") << c.name;
    }
}

TEST(ProgressMeter, Units) {
    // Byte counts below 1000 are shown as whole bytes. Above that, three significant digits are
    // shown, and the unit steps up once rounding reaches 1000: 999499 is 999 kB but 999500 is 1.00
    // MB. Past EB the number simply grows, as in 1500 EB.
    EXPECT_EQ(frameburst::progress_bytes(0), "0 B");
    EXPECT_EQ(frameburst::progress_bytes(999), "999 B");
    EXPECT_EQ(frameburst::progress_bytes(1000), "1.00 kB");
    EXPECT_EQ(frameburst::progress_bytes(999499), "999 kB");
    EXPECT_EQ(frameburst::progress_bytes(999500), "1.00 MB");
    EXPECT_EQ(frameburst::progress_bytes(200e9), "200 GB");
    EXPECT_EQ(frameburst::progress_bytes(1.5e21), "1500 EB");
    // Hours are not limited to two digits.
    EXPECT_EQ(frameburst::progress_time(0), "0:00:00");
    EXPECT_EQ(frameburst::progress_time(83), "0:01:23");
    EXPECT_EQ(frameburst::progress_time(36000), "10:00:00");
}

// A line drawn in place is covered when a shorter one follows and cleared before other output;
// the summary takes its place.
TEST(ProgressMeter, InPlaceRedrawClearAndSummary) {
    FakeClock clock;
    CapturedStream err;
    // Both frames, at 1 s and at 3 s, fall due under the 1 s interval and draw.
    ProgressMeter meter(err.get(), ProgressStyle::below, clock.clock(), seconds(1));
    meter.set_total(2);
    clock.now += seconds(1);
    meter.frame_converted(1, 1000);  // 1/2 frames 50.0% 1.00 kB 1.00 kB/s 1.00 frames/s ...
    clock.now += seconds(2);
    // After this frame the totals are 1100 bytes over 3 s, or 367 B/s, and 2 frames over 3 s, or
    // 0.67 frames/s.
    meter.frame_converted(2, 100);  // a shorter line
    const std::string first =
        "1/2 frames 50.0% 1.00 kB 1.00 kB/s 1.00 frames/s 0:00:01 ETA 0:00:01";
    const std::string second =
        "2/2 frames 100.0% 1.10 kB 367 B/s 0.67 frames/s 0:00:03 ETA 0:00:00";
    ASSERT_LT(second.size(), first.size());
    // Below the cursor: a line feed, the line, blanks over the rest of the longer line before it,
    // back to the start of the line and up.
    const auto below = [](const std::string& text, std::size_t blanks) {
        std::string drawn(1, '\n');
        drawn += text;
        drawn.append(blanks, ' ');
        drawn += "\r\x1b[A";
        return drawn;
    };
    std::string expected = below(first, 0);
    // The shorter second line is padded with as many blanks as the first line was longer, so no
    // characters of the first line stay visible.
    expected += below(second, first.size() - second.size());
    EXPECT_EQ(err.text(), expected);
    meter.clear();
    // Clearing redraws an empty line padded over the full length of the last line drawn.
    expected += below("", second.size());
    EXPECT_EQ(err.text(), expected);
    meter.clear();  // nothing drawn: nothing to clear
    meter.summary();
    meter.summary();  // once
    // Neither the second clear nor the second summary adds anything to the captured text.
    EXPECT_EQ(err.text(), expected +
                              "converted 2 frames, 1100 bytes (1.10 kB) in 0:00:03, "
                              "367 B/s, 0.67 frames/s\n");
}

// With no time elapsed, the summary leaves out both rates and uses the singular "frame".
TEST(ProgressMeter, SummaryOfAnInstantRunHasNoRate) {
    FakeClock clock;
    CapturedStream err;
    ProgressMeter meter(err.get(), ProgressStyle::in_place, clock.clock());
    meter.frame_converted(1, 96);
    meter.summary();
    EXPECT_EQ(err.text(), "converted 1 frame, 96 bytes (96 B) in 0:00:00\n");
}

// ---- whole runs -----------------------------------------------------------------------------

const std::regex SUMMARY(
    R"(converted (\d+) frames?, (\d+) bytes \([0-9.]+ (B|kB|MB|GB)\) in \d+:\d\d:\d\d(, [0-9.]+ (B|kB|MB|GB)/s, [0-9.]+ frames/s)?
)");

// The frames and bytes of the summary `err` ends with; {-1, -1} when it ends with none.
std::pair<long long, long long> summary_of(const std::string& err) {
    // Only the last "converted " counts. The regex must match the whole tail, trailing newline
    // included, so any text after the summary gives {-1, -1}.
    const std::size_t at = err.rfind("converted ");
    std::smatch m;
    const std::string tail = at == std::string::npos ? std::string() : err.substr(at);
    if (!std::regex_match(tail, m, SUMMARY)) {
        return {-1, -1};
    }
    return {std::stoll(m[1].str()), std::stoll(m[2].str())};
}

// Standard output, the files and the status are those of the run without --progress; standard
// error is the same followed by the summary (no line due within a short run).
TEST(ProgressRun, StandardOutputAndFilesUnchanged) {
    HisFile his = test_support::his_sequence(8, 6, 2, 5, "c");
    HisFile cut = his;
    // The input ends 5 bytes into the pixels of the fourth frame, so frames 0 to 2 are whole: 3
    // frames.
    cut.size = static_cast<long long>(his.pixels_at(3) + 5);  // frame 4 cut in its pixels
    const std::vector<std::vector<std::string>> commands = {
        {"in.his"},
        {"in.his", "--quiet"},
        {"in.his", "--stack", "s.tif"},
        {"in.his", "--zarr", "z.zarr"},
        {"in.his", "--frames", "2-5", "--every", "2", "--metadata", "m.jsonl"},
        {"cut.his"},
        {"cut.his", "--quiet"},
        {"cut.his", "--stack", "s.tif"},
    };
    for (const auto& command : commands) {
        // When stream is true, the input is opened here and handed to the run as a stream; when
        // false, no stream is passed.
        for (const bool stream : {false, true}) {
            TempDir plain_dir, progress_dir;
            // Both directories get identical inputs, so their outputs can be compared file by
            // file.
            for (const TempDir* dir : {&plain_dir, &progress_dir}) {
                test_support::write_file(dir->file("in.his"), his.bytes());
                test_support::write_file(dir->file("cut.his"), cut.bytes());
            }
            const auto run = [&](const TempDir& dir, bool progress) {
                std::vector<std::string> args = command;
                if (progress) {
                    args.push_back("--progress");
                }
                std::FILE* in = stream ? std::fopen(dir.file(command[0]).c_str(), "rb") : nullptr;
                const test_support::InProcessResult r =
                    test_support::run_in_process(dir, args, 2, {}, in);
                if (in != nullptr) {
                    std::fclose(in);
                }
                return r;
            };
            const auto without = run(plain_dir, false);
            const auto with = run(progress_dir, true);
            const std::string what =
                command[0] + " " + command.back() + (stream ? " (stream)" : "");
            EXPECT_EQ(with.out, without.out) << what;
            EXPECT_EQ(with.status, without.status) << what;
            // --progress may only append to standard error, never change what comes before.
            ASSERT_GE(with.err.size(), without.err.size()) << what;
            EXPECT_EQ(with.err.substr(0, without.err.size()), without.err) << what;
            const bool whole = command[0] == "in.his";
            // Only the selection command has more than four words; it keeps frames 2 and 4. Each
            // frame is 8·6 pixels of 2 bytes, so 96 bytes.
            const long long frames = command.size() > 4 ? 2 : whole ? 5 : 3;
            EXPECT_EQ(summary_of(with.err.substr(without.err.size())),
                      std::make_pair(frames, frames * 8 * 6 * 2))
                << what << ": " << with.err;
            EXPECT_EQ(test_support::regular_files(progress_dir),
                      test_support::regular_files(plain_dir))
                << what;
        }
    }
}

// A line at every frame: its count is the announced one within the selection, from a file; from a
// stream it is unknown. Frames --no-clobber keeps count as done.
TEST(ProgressRun, CountAndPosition) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool stream;
        long long announced;
        std::vector<std::string> kept;  // frame files standing before the run
        std::vector<std::string> lines;
    };
    // An announcement of -1 keeps the count that his_sequence writes. In every other case the
    // value written replaces it.
    const std::vector<Case> cases = {
        {"a file",
         {"in.his"},
         false,
         -1,
         {},
         {"1/4 frames 25.0%", "2/4 frames 50.0%", "3/4 frames 75.0%", "4/4 frames 100.0%"}},
        {"a stream", {"in.his"}, true, -1, {}, {"1 frames", "2 frames", "3 frames", "4 frames"}},
        {"a selection",
         {"in.his", "--frames", "2-", "--every", "2"},
         false,
         -1,
         {},
         {"1/2 frames 50.0%", "2/2 frames 100.0%"}},
        {"an announcement the file outgrows",
         {"in.his"},
         false,
         2,
         {},
         {"1/2 frames 50.0%", "2/2 frames 100.0%", "3 frames", "4 frames"}},
        {"no announcement",
         {"in.his"},
         false,
         0,
         {},
         {"1 frames", "2 frames", "3 frames", "4 frames"}},
        {"a negative announcement",
         {"in.his"},
         false,
         0xFFFFFFFF,
         {},
         {"1 frames", "2 frames", "3 frames", "4 frames"}},
        {"an announcement beyond the file",
         {"in.his"},
         false,
         8,
         {},
         {"1/8 frames 12.5%", "2/8 frames 25.0%", "3/8 frames 37.5%", "4/8 frames 50.0%"}},
        {"frames kept",
         {"in.his", "--no-clobber"},
         false,
         -1,
         {"a0001.tif", "a0002.tif"},
         {"3/4 frames 75.0%", "4/4 frames 100.0%"}},
    };
    for (const Case& c : cases) {
        TempDir dir;
        // Each frame is 4·3 pixels of 2 bytes, so 24 bytes, which is the factor the summary check
        // uses.
        HisFile his = test_support::his_sequence(4, 3, 2, 4);
        his.announced = c.announced;
        test_support::write_file(dir.file("in.his"), his.bytes());
        if (!c.kept.empty()) {
            // A preliminary run converts frames 1 and 2, creating the kept files; the --no-clobber
            // run then skips them, and its positions start at 3.
            ASSERT_EQ(test_support::run_in_process(dir, {"in.his", "--frames", "1-2"}).status, 0);
        }
        std::vector<std::string> args = c.args;
        args.push_back("--progress");
        std::FILE* in = c.stream ? std::fopen(dir.file("in.his").c_str(), "rb") : nullptr;
        const test_support::InProcessResult r = test_support::run_in_process(
            dir, args, 1, [](frameburst::Options& o) { o.progress_every_frame = true; }, in);
        if (in != nullptr) {
            std::fclose(in);
        }
        EXPECT_EQ(r.status, 0) << c.name;
        std::vector<std::string> lines;
        // Every piece of standard error, including the last, must end with a line feed.
        for (std::size_t at = 0; at < r.err.size();) {
            const std::size_t end = r.err.find('\n', at);
            ASSERT_NE(end, std::string::npos) << c.name << ": " << r.err;
            lines.push_back(r.err.substr(at, end - at));
            at = end + 1;
        }
        // The one extra line is the summary.
        ASSERT_EQ(lines.size(), c.lines.size() + 1) << c.name << ": " << r.err;
        for (std::size_t i = 0; i < c.lines.size(); ++i) {
            const std::string& l = lines[i];
            // Matching the prefix together with the following space keeps "1 frames" from matching
            // the start of a longer count.
            EXPECT_EQ(l.substr(0, c.lines[i].size() + 1), c.lines[i] + " ") << c.name << ": " << l;
            // An ETA appears exactly when a share, marked by %, is shown.
            EXPECT_EQ(l.find("ETA") != std::string::npos, c.lines[i].find('%') != std::string::npos)
                << c.name << ": " << l;
        }
        const long long converted = static_cast<long long>(c.lines.size());
        // The summary counts only the frames converted in this run; kept frames are not included,
        // so the case with two kept frames expects 2 frames and 48 bytes.
        EXPECT_EQ(summary_of(lines.back() + "\n"), std::make_pair(converted, converted * 24))
            << c.name;
    }
}

}  // namespace
