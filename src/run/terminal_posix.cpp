#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "terminal.h"

namespace frameburst {

bool is_terminal(std::FILE* stream) {
    return ::isatty(::fileno(stream)) != 0;
}

bool same_terminal(std::FILE* a, std::FILE* b) {
    struct stat sa {};
    struct stat sb {};
    return is_terminal(a) && is_terminal(b) && ::fstat(::fileno(a), &sa) == 0 &&
           ::fstat(::fileno(b), &sb) == 0 && sa.st_rdev == sb.st_rdev;
}

// Every terminal in use takes the cursor's escape codes but one that says it is dumb.
TerminalEscapes::TerminalEscapes(std::FILE* stream) {
    const char* term = std::getenv("TERM");
    on_ = is_terminal(stream) && !(term != nullptr && std::strcmp(term, "dumb") == 0);
}

TerminalEscapes::~TerminalEscapes() = default;

}  // namespace frameburst
