#include "allocation_failure.h"

#include <atomic>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_THREAD__)
#define REPLACE_OPERATOR_NEW 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define REPLACE_OPERATOR_NEW 0
#endif
#endif
#ifndef REPLACE_OPERATOR_NEW
#define REPLACE_OPERATOR_NEW 1
#endif

namespace {

std::atomic<std::size_t> g_fail_from{0};  // 0: every request is served
std::atomic<std::size_t> g_fail_below{0};

}  // namespace

namespace test_support {

bool allocation_failures_available() {
    return REPLACE_OPERATOR_NEW != 0;
}

FailAllocations::FailAllocations(std::size_t from, std::size_t below) {
    g_fail_below.store(below);
    g_fail_from.store(from);
}

FailAllocations::~FailAllocations() {
    g_fail_from.store(0);
}

}  // namespace test_support

#if REPLACE_OPERATOR_NEW
void* operator new(std::size_t bytes) {
    const std::size_t from = g_fail_from.load(std::memory_order_relaxed);
    if (from != 0 && bytes >= from && bytes < g_fail_below.load(std::memory_order_relaxed)) {
        throw std::bad_alloc();
    }
    if (void* p = std::malloc(bytes == 0 ? 1 : bytes)) {
        return p;
    }
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept {
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

// The other forms go through the one above, so that every allocation can be made to fail and every
// block is given back as it was taken (a sanitizer's own nothrow or array forms would otherwise
// meet the free() above).
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept {
    try {
        return ::operator new(bytes);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void* operator new[](std::size_t bytes) {
    return ::operator new(bytes);
}

void* operator new[](std::size_t bytes, const std::nothrow_t& tag) noexcept {
    return ::operator new(bytes, tag);
}

void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}

void operator delete[](void* p) noexcept {
    std::free(p);
}

void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}

void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
#endif
