// The usable processor count follows the process's CPU affinity.
#include "processors.h"

#include <gtest/gtest.h>

#ifdef __linux__
#include <sched.h>
#endif

#include <thread>

namespace {

TEST(Processors, AtLeastOneAndNoMoreThanTheMachineHas) {
    const unsigned usable = frameburst::usable_processors();
    EXPECT_GE(usable, 1u);
    if (std::thread::hardware_concurrency() > 0) {
        EXPECT_LE(usable, std::thread::hardware_concurrency());
    }
}

#ifdef __linux__
// Restricted to one processor, the thread counts one; the affinity it had comes back afterwards.
TEST(Processors, FollowsTheAffinity) {
    cpu_set_t original;
    ASSERT_EQ(::sched_getaffinity(0, sizeof original, &original), 0);
    int first = -1;
    for (int cpu = 0; cpu < CPU_SETSIZE && first < 0; ++cpu) {
        if (CPU_ISSET(cpu, &original)) {
            first = cpu;
        }
    }
    ASSERT_GE(first, 0);
    EXPECT_EQ(frameburst::usable_processors(), static_cast<unsigned>(CPU_COUNT(&original)));

    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    const unsigned restricted = frameburst::usable_processors();
    ASSERT_EQ(::sched_setaffinity(0, sizeof original, &original), 0);
    EXPECT_EQ(restricted, 1u);
}
#endif

}  // namespace
