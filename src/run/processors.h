// The number of processors this process may run on (processors_posix.cpp, processors_win32.cpp).
#pragma once

namespace frameburst {

// The processors the process may use: its CPU affinity where the system has one (Linux,
// Windows), otherwise the processors of the machine. At least 1.
unsigned usable_processors();

}  // namespace frameburst
