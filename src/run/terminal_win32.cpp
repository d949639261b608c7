#include <io.h>
#include <windows.h>

#include "terminal.h"

namespace frameburst {

// _isatty holds for every character device, the NUL device included; only a console has a
// console mode.
bool is_terminal(std::FILE* stream) {
    const int fd = ::_fileno(stream);
    if (fd < 0 || ::_isatty(fd) == 0) {
        return false;
    }
    DWORD mode = 0;
    return ::GetConsoleMode(reinterpret_cast<HANDLE>(::_get_osfhandle(fd)), &mode) != 0;
}

}  // namespace frameburst
