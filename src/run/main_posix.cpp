#include <signal.h>

#include <cerrno>

#include "conversion.h"
#include "publish.h"

namespace {

// A run ended from outside (Ctrl-C, kill, a closed pipe on standard output, a timer) removes the
// files it was writing, then ends through the signal as it would have without the handler.
extern "C" void on_terminating_signal(int signal_number) {
    // The removals may fail (a file renamed into place meanwhile): the interrupted code's errno
    // stays as it was.
    const int saved_errno = errno;
    frameburst::publish_discard_unfinished();
    errno = saved_errno;
    ::raise(signal_number);  // the handler was reset to the default action on entry
}

// Every signal whose default action ends the process (SIGKILL aside, which cannot be caught), the
// faults of the program's own instructions included.
constexpr int TERMINATING_SIGNALS[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGILL,  SIGABRT, SIGBUS,  SIGFPE,    SIGUSR1,
    SIGSEGV,   SIGUSR2, SIGPIPE, SIGALRM, SIGTERM, SIGXCPU, SIGVTALRM,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGPOLL
    SIGPOLL,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGTRAP
    SIGTRAP,  // a breakpoint left in, or a debugger's signal sent by hand
#endif
    SIGPROF,   SIGSYS,
};

void install(int signal_number, void (*handler)(int), int flags) {
    struct sigaction previous {};
    // A signal the caller chose to ignore stays ignored.
    if (::sigaction(signal_number, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) {
        return;
    }
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_flags = flags;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal_number, &action, nullptr);
}

void remove_unfinished_files_on_signals() {
    for (const int signal_number : TERMINATING_SIGNALS) {
        install(signal_number, on_terminating_signal, SA_RESETHAND);
    }
#ifdef SIGRTMIN
    for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) {
        install(signal_number, on_terminating_signal, SA_RESETHAND);
    }
#endif
    // A file beyond the file-size limit is a file that cannot be stored: the write fails and the
    // run reports it, instead of being ended by SIGXFSZ.
    install(SIGXFSZ, SIG_IGN, 0);
}

}  // namespace

int main(int argc, char** argv) {
#ifdef FRAMEBURST_NAMED_TEMPORARIES
    // A build for the tests: every file is written under a temporary name, as on file systems
    // without unnamed files.
    frameburst::publish_use_unnamed_files(false);
#endif
    remove_unfinished_files_on_signals();
    return frameburst::run_frameburst(argc, argv);
}
