#include "crew.h"

#include <chrono>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace frameburst {
namespace {

// How long a worker whose turn has not come keeps checking before it sleeps. Workers finish their
// pieces one after another, so the wait is usually shorter than putting a thread to sleep and
// waking it up again.
constexpr auto SPIN_LIMIT = std::chrono::microseconds(50);

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

}  // namespace

void Turns::set(std::uint64_t value) {
    {
        // Sleepers check the turn under the lock: storing it under the lock means none misses it.
        const std::lock_guard<std::mutex> lock(mutex_);
        turn_.store(value);
    }
    changed_.notify_all();
}

bool Turns::wait(std::uint64_t t) {
    const auto spin_end = std::chrono::steady_clock::now() + SPIN_LIMIT;
    for (unsigned i = 1;; ++i) {
        const std::uint64_t now = turn_.load();
        if (now == t || now == STOPPED) {
            return now == t;
        }
        cpu_relax();
        if (i % 64 == 0 && std::chrono::steady_clock::now() > spin_end) {
            break;
        }
    }
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] {
        const std::uint64_t now = turn_.load();
        return now == t || now == STOPPED;
    });
    return turn_.load() == t;
}

void Turns::pass_to(std::uint64_t t) {
    set(t);
}

void Turns::stop() {
    set(STOPPED);
}

void run_crew(unsigned workers, const std::function<void(unsigned)>& work) {
    std::vector<std::thread> threads;
    try {
        for (unsigned i = 1; i < workers; ++i) {
            threads.emplace_back(work, i);
        }
    } catch (const std::system_error&) {
        // The crew goes on with the workers it has.
    } catch (const std::bad_alloc&) {
        // The same.
    }
    work(0);
    for (std::thread& t : threads) {
        t.join();
    }
}

}  // namespace frameburst
