// Whether a console stream is shown on a terminal (terminal_posix.cpp, terminal_win32.cpp).
#pragma once

#include <cstdio>

namespace frameburst {

// True when `stream` writes to a terminal or console window, where the progress line is flushed
// frame by frame.
bool is_terminal(std::FILE* stream);

}  // namespace frameburst
