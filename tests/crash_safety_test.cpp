// A run killed in the middle: every TIFF file under an output name is complete and exact, a run
// that can react removes every file it was writing, and one that cannot leaves nothing where files
// are created unnamed, and elsewhere at most one unfinished file per worker, which the next run
// removes. Every test runs both ways of creating files.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "conversion.h"
#include "his_file.h"
#include "publish.h"
#include "test_support.h"

namespace {

using test_support::Bytes;
using test_support::TempDir;

bool is_tiff_name(const std::string& name) {
    return name.size() == 9 && name[0] == 'a' && name.compare(5, 4, ".tif") == 0;
}

// Whether `entry` is a temporary name of one of the TIFF files'.
bool is_temporary_tiff_name(const std::string& entry) {
    std::string_view stem;
    return frameburst::publish_temporary_parts(entry, stem) && is_tiff_name(std::string(stem));
}

struct Listing {
    int tiffs = 0;
    int temporaries = 0;     // files being written
    bool temporary = false;  // any of them
};

Listing list(const TempDir& dir) {
    Listing l;
    for (const auto& name : dir.entries()) {
        l.tiffs += is_tiff_name(name) ? 1 : 0;
        l.temporaries += is_tiff_name(name) ? 0 : 1;
    }
    l.temporary = l.temporaries > 0;
    return l;
}

// Whether process `pid` has a file open in `dir` that has no name (one created unnamed, not yet
// linked: the system shows it as "DIR/#N (deleted)").
bool writing_unnamed(pid_t pid, const TempDir& dir) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(fds.c_str());
    if (d == nullptr) {
        return false;
    }
    bool found = false;
    const std::string start = dir.path() + "/";
    const std::string end = " (deleted)";
    while (const dirent* e = ::readdir(d)) {
        char target[4096];
        const ssize_t n = ::readlink((fds + "/" + e->d_name).c_str(), target, sizeof target);
        const std::string t = n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "";
        found = found || (t.size() > start.size() + end.size() && t.rfind(start, 0) == 0 &&
                          t.compare(t.size() - end.size(), end.size(), end) == 0);
    }
    ::closedir(d);
    return found;
}

// Waits until the run in `dir` has stored `wanted` files, best while it is writing the next one
// (`writing`), a few frames later in any case. False when the run ended first.
bool wait_for_files(const TempDir& dir, pid_t pid, int wanted, bool* writing = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        const Listing l = list(dir);
        const bool busy = l.temporary || (l.tiffs >= wanted && writing_unnamed(pid, dir));
        if (l.tiffs >= wanted && (busy || l.tiffs >= wanted + 3)) {
            if (writing != nullptr) {
                *writing = busy;
            }
            return true;
        }
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

constexpr int FRAMES = 150;

// An input of 150 frames of 512 x 512 (512 KiB a frame: a signal mostly lands in a write), and the
// files a complete run makes of it. The parameter: whether the program creates its files unnamed.
class CrashSafety : public testing::TestWithParam<bool> {
  protected:
    static void SetUpTestSuite() {
        work_ = new TempDir;
        reference_ = new TempDir;
        test_support::write_file(work_->file("in.his"),
                                 test_support::his_sequence(512, 512, 2, FRAMES, "").bytes());
        ASSERT_EQ(test_support::run_frameburst({work_->file("in.his")}, reference_->path()).status,
                  0);
    }
    static void TearDownTestSuite() {
        delete work_;
        delete reference_;
    }
    static TempDir* work_;
    static TempDir* reference_;
};
TempDir* CrashSafety::work_ = nullptr;
TempDir* CrashSafety::reference_ = nullptr;

INSTANTIATE_TEST_SUITE_P(CrashSafety, CrashSafety, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "unnamed" : "named";
                         });

const char* program(bool unnamed) {
    return unnamed ? test_support::FRAMEBURST : test_support::FRAMEBURST_NAMED_TEMPORARIES;
}

TEST_P(CrashSafety, KilledRunLeavesOnlyWholeFiles) {
    const int frames = FRAMES;
    const TempDir& work = *work_;
    const TempDir& reference = *reference_;

    // Kill runs at several points until two kills have caught a file being written.
    int caught_writing = 0;
    for (int attempt = 0; attempt < 8 && caught_writing < 2; ++attempt) {
        SCOPED_TRACE(testing::Message() << "attempt " << attempt);
        TempDir dir;
        const pid_t pid =
            test_support::start_program(program(GetParam()), {work.file("in.his")}, dir.path());
        ASSERT_GT(pid, 0);
        const int wanted = 3 + (11 * attempt) % 40;
        bool writing = false;
        if (!wait_for_files(dir, pid, wanted, &writing)) {
            continue;  // on a busy machine the run ended before it could be killed: try again
        }
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        int wstatus = 0;
        ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
        const Listing after = list(dir);
        if (!WIFSIGNALED(wstatus) || after.tiffs == frames) {
            continue;  // the kill came after the last file: try again
        }
        ASSERT_EQ(WTERMSIG(wstatus), SIGKILL);
        caught_writing += writing ? 1 : 0;
        EXPECT_GE(after.tiffs, wanted);
        // Unnamed files end with the process; elsewhere each worker writes one file at a time.
        EXPECT_LE(after.temporaries, GetParam() ? 0 : static_cast<int>(frameburst::run_workers()));
        for (const auto& name : dir.entries()) {
            if (!is_tiff_name(name)) {
                // A file being written when the run died, under its temporary name: one of the
                // frames after those stored.
                EXPECT_TRUE(is_temporary_tiff_name(name)) << name;
                EXPECT_GT(std::stoi(name.substr(1, 4)), after.tiffs) << name;
                continue;
            }
            EXPECT_TRUE(test_support::read_file(dir.file(name)) ==
                        test_support::read_file(reference.file(name)))
                << name << " is not the complete file";
        }
    }
    EXPECT_GE(caught_writing, 1) << "no kill landed while a file was being written";
}

// A run ended by a signal it can catch removes every file it was writing: only whole files
// remain.
TEST_P(CrashSafety, InterruptedRunRemovesItsUnfinishedFiles) {
    int caught_writing = 0;
    // Every signal whose default action ends the process, not only the usual ones: a closed pipe
    // on standard output, the user's signals, timers, a CPU limit, a debugger's trap, a real-time
    // signal.
    //
    // ThreadSanitizer's runtime takes SIGPIPE and SIGTRAP for signals of the instruction that
    // raised them and runs the handler at once, even in the middle of its own bookkeeping of an
    // atomic operation, where the handler's own atomic operations then wait for it forever: under
    // it, those two are left out.
    const int signals[] = {
        SIGINT,
        SIGTERM,
        SIGHUP,
        SIGQUIT,
        SIGUSR1,
        SIGUSR2,
        SIGALRM,
        SIGXCPU,
        SIGVTALRM,
        SIGPROF,
#if !TEST_UNDER_TSAN
        SIGPIPE,
#ifdef SIGTRAP
        SIGTRAP,
#endif
#endif
        SIGRTMIN + 2,
    };
    for (const int signal_number : signals) {
        SCOPED_TRACE(strsignal(signal_number));
        // On a busy machine the run may finish before the signal is sent: then try again.
        bool interrupted = false;
        for (int attempt = 0; attempt < 5 && !interrupted; ++attempt) {
            TempDir dir;
            const pid_t pid = test_support::start_program(program(GetParam()),
                                                          {work_->file("in.his")}, dir.path());
            ASSERT_GT(pid, 0);
            bool writing = false;
            if (!wait_for_files(dir, pid, 3, &writing)) {
                continue;  // the run ended before it could be stopped
            }
            ASSERT_EQ(::kill(pid, signal_number), 0);
            int wstatus = 0;
            ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
            if (list(dir).tiffs == FRAMES) {
                continue;  // every file was published before the signal came
            }
            interrupted = true;
            caught_writing += writing ? 1 : 0;
            EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == signal_number);

            const Listing after = list(dir);
            EXPECT_FALSE(after.temporary) << testing::PrintToString(dir.entries());
            EXPECT_GE(after.tiffs, 3);
            EXPECT_LT(after.tiffs, FRAMES);
            for (const auto& name : dir.entries()) {
                EXPECT_TRUE(test_support::read_file(dir.file(name)) ==
                            test_support::read_file(reference_->file(name)))
                    << name << " is not the complete file";
            }
        }
        EXPECT_TRUE(interrupted) << "every run ended before the signal";
    }
    EXPECT_GE(caught_writing, 1) << "no signal landed while a file was being written";
}

// The way to resume a killed run: the same command with --no-clobber converts exactly what is
// missing, removes the killed run's temporary files, and ends with every file complete.
TEST_P(CrashSafety, KilledRunResumedWithNoClobber) {
    TempDir dir;
    const pid_t pid =
        test_support::start_program(program(GetParam()), {work_->file("in.his")}, dir.path());
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(wait_for_files(dir, pid, 20)) << "the run ended before it could be killed";
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
    const Listing killed = list(dir);
    ASSERT_LT(killed.tiffs, FRAMES);

    test_support::RunOptions options;
    options.program = program(GetParam());
    const auto resumed =
        test_support::run_frameburst({work_->file("in.his"), "--no-clobber"}, dir.path(), options);
    EXPECT_EQ(resumed.status, 0) << resumed.err;
    // One progress line per file it converted: exactly those the killed run had not stored.
    std::size_t lines = 0;
    for (std::size_t at = resumed.out.find(" \r"); at != std::string::npos;
         at = resumed.out.find(" \r", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, static_cast<std::size_t>(FRAMES - killed.tiffs));
    EXPECT_EQ(dir.entries(), reference_->entries());
    for (const auto& name : reference_->entries()) {
        EXPECT_TRUE(test_support::read_file(dir.file(name)) ==
                    test_support::read_file(reference_->file(name)))
            << name;
    }
}

// Two runs on one prefix at once, one of them ended at a random moment: neither takes over,
// removes or publishes the other's unfinished file, the run left alone ends with status 0, and the
// name holds a complete file of one of them. Two --no-clobber resumes at once both succeed.
TEST_P(CrashSafety, TwoRunsOnOnePrefix) {
    TempDir input;
    // One large frame (32 MiB): the plain run ends while the compressing one is still writing.
    test_support::write_file(input.file("one.his"),
                             test_support::his_sequence(4096, 4096, 2, 1, "").bytes());
    TempDir reference;
    ASSERT_EQ(test_support::run_frameburst({input.file("one.his")}, reference.path()).status, 0);
    const test_support::TiffImage expected = test_support::read_tiff(reference.file("a0001.tif"));
    ASSERT_TRUE(expected.opened);

    const auto run = [&](const std::vector<std::string>& args, const TempDir& dir) {
        return test_support::start_program(program(GetParam()), args, dir.path());
    };
    const auto wait = [](pid_t pid) {
        int wstatus = 0;
        EXPECT_EQ(::waitpid(pid, &wstatus, 0), pid);
        return wstatus;
    };
    const auto only_complete_files = [&](const TempDir& dir, bool strays_allowed) {
        for (const std::string& name : dir.entries()) {
            if (name == "a0001.tif") {
                const test_support::TiffImage t = test_support::read_tiff(dir.file(name));
                EXPECT_TRUE(t.opened && t.messages.empty());
                EXPECT_EQ(t.samples, expected.samples) << "a0001.tif is not complete";
            } else {
                EXPECT_TRUE(strays_allowed && is_temporary_tiff_name(name)) << name;
            }
        }
        EXPECT_TRUE(test_support::file_exists(dir.file("a0001.tif")));
    };
    for (int attempt = 0; attempt < 4; ++attempt) {
        SCOPED_TRACE(testing::Message() << "attempt " << attempt);
        TempDir dir;
        const pid_t a = run({input.file("one.his"), "--quiet"}, dir);
        std::this_thread::sleep_for(std::chrono::milliseconds(attempt));
        const pid_t b = run({input.file("one.his"), "--compress=12", "--quiet"}, dir);
        // The plain run ends first: its status says its file stands, complete.
        const int status_a = wait(a);
        EXPECT_TRUE(WIFEXITED(status_a) && WEXITSTATUS(status_a) == 0);
        only_complete_files(dir, !GetParam());
        const int signal_number = attempt % 2 == 0 ? SIGTERM : SIGKILL;
        ::kill(b, signal_number);
        wait(b);
        // A run that could not clean up leaves its own temporary file where files have names.
        only_complete_files(dir, !GetParam() && signal_number == SIGKILL);
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
        SCOPED_TRACE(testing::Message() << "--no-clobber, attempt " << attempt);
        TempDir dir;
        const pid_t a = run({input.file("one.his"), "--no-clobber", "--quiet"}, dir);
        const pid_t b = run({input.file("one.his"), "--no-clobber", "--compress", "--quiet"}, dir);
        const int status_a = wait(a);
        const int status_b = wait(b);
        EXPECT_TRUE(WIFEXITED(status_a) && WEXITSTATUS(status_a) == 0);
        EXPECT_TRUE(WIFEXITED(status_b) && WEXITSTATUS(status_b) == 0);
        only_complete_files(dir, false);
    }
}

// Standard output closed early (the run piped into `head -c 1`): SIGPIPE ends the run, and the
// files it was writing go with it.
TEST(CrashSafetyPipe, ClosedStandardOutputLeavesNoUnfinishedFile) {
    constexpr int frames = 4000;  // small frames: the progress lines fill a pipe buffer early
    TempDir dir;
    test_support::write_file(dir.file("in.his"),
                             test_support::his_sequence(32, 32, 2, frames, "").bytes());
    TempDir reference;
    ASSERT_EQ(test_support::run_frameburst({dir.file("in.his")}, reference.path()).status, 0);
    for (int attempt = 0; attempt < 3; ++attempt) {
        TempDir out;
        const auto r = test_support::run_program(
            "/bin/bash",
            {"-c", "'" FRAMEBURST_BINARY "' '" + dir.file("in.his") +
                       "' | head -c 1 >/dev/null; echo \"${PIPESTATUS[0]}\""},
            out.path());
        const auto entries = out.entries();
        for (const auto& name : entries) {
            ASSERT_TRUE(is_tiff_name(name)) << name << " left behind";
            EXPECT_TRUE(test_support::read_file(out.file(name)) ==
                        test_support::read_file(reference.file(name)))
                << name;
        }
        if (static_cast<int>(entries.size()) < frames) {
            EXPECT_EQ(r.out, std::to_string(128 + SIGPIPE) + "\n");
            return;
        }
    }
    ADD_FAILURE() << "every run finished before its output was closed";
}

}  // namespace
