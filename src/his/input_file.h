// Opening the HIS input by its name as the command line gave it (UTF-8 on every system).
// input_file_posix.cpp and input_file_win32.cpp hold the two implementations.
#pragma once

#include <cstdio>

namespace frameburst {

// Opens the file `name` for binary reading; null when it cannot be opened.
std::FILE* his_open_input(const char* name);

}  // namespace frameburst
