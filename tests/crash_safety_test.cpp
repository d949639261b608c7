// A run killed in the middle: every TIFF file under an output name is complete and exact, a run
// that can react removes every file it was writing, and one that cannot leaves at most one
// unfinished file per worker.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "conversion.h"
#include "his_synth.h"
#include "test_support.h"

namespace {

using test_support::Bytes;
using test_support::TempDir;

bool is_tiff_name(const std::string& name) {
    return name.size() == 9 && name[0] == 'a' && name.compare(5, 4, ".tif") == 0;
}

// Starts the program on `input` in `cwd`, its console output discarded and without a core file
// (SIGQUIT would write one).
pid_t start_frameburst(const std::string& input, const std::string& cwd) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        const struct rlimit no_core = {0, 0};
        if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0 ||
            ::setrlimit(RLIMIT_CORE, &no_core) != 0 || ::chdir(cwd.c_str()) != 0) {
            ::_exit(127);
        }
        ::execl(FRAMEBURST_BINARY, "frameburst", input.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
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

// Waits until the run in `dir` has stored `wanted` files, best while it is writing the next one, a
// few frames later in any case. False when the run ended first.
bool wait_for_files(const TempDir& dir, pid_t pid, int wanted) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        const Listing l = list(dir);
        if (l.tiffs >= wanted && (l.temporary || l.tiffs >= wanted + 3)) {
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
// files a complete run makes of it.
class CrashSafety : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        work_ = new TempDir;
        reference_ = new TempDir;
        test_support::write_file(
            work_->file("in.his"),
            his_synth::encode_sequence(his_synth::make_header(512, 512, 2, FRAMES), "", FRAMES));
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

TEST_F(CrashSafety, KilledRunLeavesOnlyWholeFiles) {
    const int frames = FRAMES;
    const TempDir& work = *work_;
    const TempDir& reference = *reference_;

    // Kill runs at several points until two kills have caught a file being written.
    int caught_writing = 0;
    for (int attempt = 0; attempt < 8 && caught_writing < 2; ++attempt) {
        SCOPED_TRACE(testing::Message() << "attempt " << attempt);
        TempDir dir;
        const pid_t pid = start_frameburst(work.file("in.his"), dir.path());
        ASSERT_GT(pid, 0);
        const int wanted = 3 + (11 * attempt) % 40;
        ASSERT_TRUE(wait_for_files(dir, pid, wanted)) << "the run ended before it could be killed";
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        int wstatus = 0;
        ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGKILL);

        const Listing after = list(dir);
        caught_writing += after.temporary ? 1 : 0;
        EXPECT_GE(after.tiffs, wanted);
        EXPECT_LT(after.tiffs, frames);
        // Each worker writes one file at a time.
        EXPECT_LE(after.temporaries, static_cast<int>(frameburst::run_workers()));
        for (const auto& name : dir.entries()) {
            if (!is_tiff_name(name)) {
                // A file being written when the run died, under its temporary name: one of the
                // frames after those stored.
                EXPECT_EQ(name.size(), 14u) << name;
                EXPECT_EQ(name.substr(9), ".part") << name;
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
TEST_F(CrashSafety, InterruptedRunRemovesItsUnfinishedFiles) {
    int caught_writing = 0;
    // Every signal whose default action ends the process, not only the usual ones: a closed pipe
    // on standard output, the user's signals, timers, a CPU limit, a real-time signal.
    const int signals[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT,   SIGPIPE, SIGUSR1,
                           SIGUSR2, SIGALRM, SIGXCPU, SIGVTALRM, SIGPROF, SIGRTMIN + 2};
    for (const int signal_number : signals) {
        SCOPED_TRACE(strsignal(signal_number));
        // On a busy machine the run may finish before the signal is sent: then try again.
        for (int attempt = 0; attempt < 5; ++attempt) {
            TempDir dir;
            const pid_t pid = start_frameburst(work_->file("in.his"), dir.path());
            ASSERT_GT(pid, 0);
            ASSERT_TRUE(wait_for_files(dir, pid, 3)) << "the run ended before it could be stopped";
            const bool writing = list(dir).temporary;
            ASSERT_EQ(::kill(pid, signal_number), 0);
            int wstatus = 0;
            ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
            if (list(dir).tiffs == FRAMES) {
                continue;  // every file was published before the signal came
            }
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
            break;
        }
    }
    EXPECT_GE(caught_writing, 1) << "no signal landed while a file was being written";
}

// The way to resume a killed run: the same command with --no-clobber converts exactly what is
// missing, replaces the killed run's temporary files, and ends with every file complete.
TEST_F(CrashSafety, KilledRunResumedWithNoClobber) {
    TempDir dir;
    const pid_t pid = start_frameburst(work_->file("in.his"), dir.path());
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(wait_for_files(dir, pid, 20)) << "the run ended before it could be killed";
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
    const Listing killed = list(dir);
    ASSERT_LT(killed.tiffs, FRAMES);

    const auto resumed =
        test_support::run_frameburst({work_->file("in.his"), "--no-clobber"}, dir.path());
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

// Standard output closed early (the run piped into `head -c 1`): SIGPIPE ends the run, and the
// files it was writing go with it.
TEST(CrashSafetyPipe, ClosedStandardOutputLeavesNoUnfinishedFile) {
    constexpr int frames = 4000;  // small frames: the progress lines fill a pipe buffer early
    TempDir dir;
    test_support::write_file(
        dir.file("in.his"),
        his_synth::encode_sequence(his_synth::make_header(32, 32, 2, frames), "", frames));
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
