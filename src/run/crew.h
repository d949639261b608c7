// The ordered crew: workers that each take the next piece of work in order (a frame) and settle it
// (publish its file, print its line) at its turn, the turns coming in the order the work was taken,
// whichever worker finishes first. One worker is the calling thread; one worker alone settles every
// piece as it takes it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace frameburst {

// The turn of the piece of work that may be settled now; pieces take turns 0, 1, 2, ... in the
// order they are taken.
class Turns {
  public:
    // Waits until turn t comes; false when the crew stopped first.
    bool wait(std::uint64_t t);

    // Gives the turn to t: the piece before it is settled.
    void pass_to(std::uint64_t t);

    // Stops the crew: every wait returns false, now and later.
    void stop();

    bool stopped() const { return turn_.load() == STOPPED; }

  private:
    static constexpr std::uint64_t STOPPED = ~std::uint64_t{0};
    void set(std::uint64_t value);
    std::atomic<std::uint64_t> turn_{0};
    std::mutex mutex_;
    std::condition_variable changed_;
};

// Runs work(0) on the calling thread and work(1) to work(workers - 1) on threads of their own, and
// returns when all have returned. A worker whose thread cannot be started is left out; the others
// do its share.
void run_crew(unsigned workers, const std::function<void(unsigned)>& work);

}  // namespace frameburst
