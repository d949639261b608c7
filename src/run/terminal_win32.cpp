#include <io.h>
#include <windows.h>

#include "terminal.h"

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

namespace frameburst {
namespace {

HANDLE console_of(std::FILE* stream) {
    const int fd = ::_fileno(stream);
    if (fd < 0 || ::_isatty(fd) == 0) {
        return nullptr;
    }
    const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    DWORD mode = 0;
    return ::GetConsoleMode(handle, &mode) != 0 ? handle : nullptr;
}

}  // namespace

// _isatty holds for every character device, the NUL device included; only a console has a
// console mode.
bool is_terminal(std::FILE* stream) {
    return console_of(stream) != nullptr;
}

// A process has one console: two streams that write to a console write to that one.
bool same_terminal(std::FILE* a, std::FILE* b) {
    return is_terminal(a) && is_terminal(b);
}

// A console takes escape codes in its virtual terminal mode (Windows 10 and later); older ones
// refuse the mode.
TerminalEscapes::TerminalEscapes(std::FILE* stream) {
    const HANDLE console = console_of(stream);
    DWORD mode = 0;
    if (console == nullptr || ::GetConsoleMode(console, &mode) == 0) {
        return;
    }
    if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) {
        on_ = true;
        return;
    }
    if (::SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) {
        on_ = true;
        restore_.console = console;
        restore_.mode = mode;
    }
}

TerminalEscapes::~TerminalEscapes() {
    if (restore_.console != nullptr) {
        ::SetConsoleMode(static_cast<HANDLE>(restore_.console), static_cast<DWORD>(restore_.mode));
    }
}

}  // namespace frameburst
