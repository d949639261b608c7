// Allocations that fail on demand, for the tests of what a run does when memory runs out where
// no address-space limit can reach it precisely: the test binary's operator new throws
// std::bad_alloc for every request of at least the armed size, on every thread, until disarmed.
#pragma once

#include <cstddef>

namespace test_support {

// Whether this build can make allocations fail: not under ThreadSanitizer, whose runtime brings its
// own operator new.
bool allocation_failures_available();

class FailLargeAllocations {
  public:
    // From now on, requests of `bytes` bytes or more fail.
    explicit FailLargeAllocations(std::size_t bytes);
    ~FailLargeAllocations();
    FailLargeAllocations(const FailLargeAllocations&) = delete;
    FailLargeAllocations& operator=(const FailLargeAllocations&) = delete;
};

}  // namespace test_support
