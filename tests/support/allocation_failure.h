// Allocations that fail on demand, for the tests of what a run does when memory runs out where
// no address-space limit can reach it precisely: the test binary's operator new throws
// std::bad_alloc for every request of the armed sizes, on every thread, until disarmed.
#pragma once

#include <cstddef>

namespace test_support {

// Whether this build can make allocations fail: not under ThreadSanitizer, whose runtime brings its
// own operator new.
bool allocation_failures_available();

class FailAllocations {
  public:
    // From now on, requests of at least `from` bytes and fewer than `below` fail.
    explicit FailAllocations(std::size_t from, std::size_t below = static_cast<std::size_t>(-1));
    ~FailAllocations();
    FailAllocations(const FailAllocations&) = delete;
    FailAllocations& operator=(const FailAllocations&) = delete;
};

}  // namespace test_support
