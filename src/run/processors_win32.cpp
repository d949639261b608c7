#include <windows.h>

#include <bit>
#include <cstdint>
#include <thread>

#include "processors.h"

namespace frameburst {

// The affinity mask covers the processor group the process runs in, at most 64 processors.
unsigned usable_processors() {
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process != 0) {
        return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process)));
    }
    const unsigned machine = std::thread::hardware_concurrency();
    return machine > 0 ? machine : 1;
}

}  // namespace frameburst
