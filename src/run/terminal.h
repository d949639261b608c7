// Whether a console stream is shown on a terminal (terminal_posix.cpp, terminal_win32.cpp).
#pragma once

#include <cstdio>

namespace frameburst {

// True when `stream` writes to a terminal or console window, where the progress line is flushed
// frame by frame.
bool is_terminal(std::FILE* stream);

// True when `a` and `b` write to one terminal, so that their lines share its screen.
bool same_terminal(std::FILE* a, std::FILE* b);

// Escape codes that move the cursor, on the terminal `stream` writes to, for as long as the object
// lives: on() tells whether the terminal takes them (a Windows console is switched to take them,
// and back at the end, where it can be).
class TerminalEscapes {
  public:
    explicit TerminalEscapes(std::FILE* stream);
    ~TerminalEscapes();
    TerminalEscapes(const TerminalEscapes&) = delete;
    TerminalEscapes& operator=(const TerminalEscapes&) = delete;
    bool on() const { return on_; }

  private:
    // What is set back at the end (Windows): a console's mode from before.
    struct Restore {
        void* console = nullptr;
        unsigned long mode = 0;
    };
    bool on_ = false;
    Restore restore_;
};

}  // namespace frameburst
