#include <unistd.h>

#include "terminal.h"

namespace frameburst {

bool is_terminal(std::FILE* stream) {
    return ::isatty(::fileno(stream)) != 0;
}

}  // namespace frameburst
