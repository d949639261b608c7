#include "processors.h"

#include <thread>

#ifdef __linux__
#include <sched.h>
#endif

namespace frameburst {

unsigned usable_processors() {
#ifdef __linux__
    // The affinity mask, so that a run held to some processors (taskset, cgroups) counts those.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) {
            return static_cast<unsigned>(count);
        }
    }
#endif
    const unsigned count = std::thread::hardware_concurrency();
    return count > 0 ? count : 1;
}

}  // namespace frameburst
