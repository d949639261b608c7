#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "conversion.h"
#include "publish.h"
#include "wide_path.h"

namespace {

// A run interrupted from the console (Ctrl-C, Ctrl-Break, closing the window, logging off, shutting
// down) removes the file it was writing, then ends with the status the system's default handler
// gives such an end, STATUS_CONTROL_C_EXIT. The system calls this on a thread of its own while
// the run goes on.
BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            frameburst::publish_discard_unfinished();
            ::ExitProcess(STATUS_CONTROL_C_EXIT);
        default:
            return FALSE;
    }
}

}  // namespace

// The command line arrives as UTF-16 and is handed to the run as UTF-8, the form every name and
// message of the program has; the console streams are binary, so that what the run prints
// reaches them byte for byte (no "\r\n" for "\n", the progress line's "\r" as it is).
int wmain(int argc, wchar_t** argv) {
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stderr), _O_BINARY);
    std::vector<std::string> arguments;
    std::vector<const char*> pointers;
    try {
        arguments.reserve(static_cast<std::size_t>(argc));
        for (int i = 0; i < argc; ++i) {
            arguments.push_back(frameburst::win32_utf8(argv[i]));
        }
        for (const std::string& argument : arguments) {
            pointers.push_back(argument.c_str());
        }
        pointers.push_back(nullptr);
    } catch (const std::bad_alloc&) {
        const frameburst::Failure f = frameburst::failure(frameburst::Fault::arguments_memory);
        frameburst::print_failure(f, stdout, stderr);
        return frameburst::failure_status(f.fault);
    }
    ::SetConsoleCtrlHandler(on_console_event, TRUE);
    return frameburst::run_frameburst(argc, pointers.data());
}
