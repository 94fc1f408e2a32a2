// Replacements of the global allocation functions with a one-shot failure switch.  They
// are kept out of line so that the compiler never pairs an inlined free with a new
// expression; the no-throw forms come from the same heap, so every delete meets a block
// this file allocated (a sanitizer's own no-throw form would not match them).
#include "harness/alloc_failure.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<bool> g_failNextAllocation{false};

}  // namespace

namespace pelk_test {

void FailNextAllocation() {
    g_failNextAllocation = true;
}

bool AllocationFailed() {
    return !g_failNextAllocation.exchange(false);
}

}  // namespace pelk_test

__attribute__((noinline)) void *operator new(std::size_t size) {
    if (g_failNextAllocation.exchange(false, std::memory_order_relaxed)) {
        throw std::bad_alloc();
    }
    void *p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}

__attribute__((noinline)) void operator delete(void *p) noexcept {
    std::free(p);
}

__attribute__((noinline)) void operator delete(void *p, std::size_t) noexcept {
    std::free(p);
}

__attribute__((noinline)) void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
    if (g_failNextAllocation.exchange(false, std::memory_order_relaxed)) {
        return nullptr;
    }
    return std::malloc(size == 0 ? 1 : size);
}

__attribute__((noinline)) void operator delete(void *p, const std::nothrow_t &) noexcept {
    std::free(p);
}
