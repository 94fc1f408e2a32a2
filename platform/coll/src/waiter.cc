#include "waiter.h"

#include <sched.h>

#include <thread>

namespace pelk {
namespace coll {
namespace {

// Phases of a wait, by the time since the last progress: spin, then yield the processor,
// then sleep in slices that grow with the wait.
constexpr auto SPIN_TIME = std::chrono::microseconds(50);
constexpr auto YIELD_TIME = std::chrono::microseconds(1000);
constexpr auto SHORT_SLEEP_TIME = std::chrono::milliseconds(10);
constexpr auto MEDIUM_SLEEP_TIME = std::chrono::milliseconds(100);
constexpr auto SHORT_SLEEP = std::chrono::microseconds(50);
constexpr auto MEDIUM_SLEEP = std::chrono::microseconds(200);
constexpr auto LONG_SLEEP = std::chrono::microseconds(1000);

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

}  // namespace

Waiter::Waiter(const std::atomic<uint64_t> &breakEpoch, uint64_t epoch, int64_t idleTimeoutMs,
               PelkResult timeoutResult)
    : breakEpoch_(breakEpoch),
      epoch_(epoch),
      idleTimeoutMs_(idleTimeoutMs),
      timeoutResult_(timeoutResult),
      lastProgress_(Clock::now()),
      lastEvery_(lastProgress_) {}

PelkResult Waiter::Pause(bool progress) {
    if (Broken()) {
        return PELK_E_RETRY;
    }
    const auto now = Clock::now();
    if (progress) {
        lastProgress_ = now;
        return PELK_OK;
    }
    const auto idle = now - lastProgress_;
    if (idle < SPIN_TIME) {
        for (int i = 0; i < 16; ++i) {
            CpuRelax();
        }
        return PELK_OK;
    }
    if (idle < YIELD_TIME) {
        sched_yield();
        return PELK_OK;
    }
    if (idle >= std::chrono::milliseconds(idleTimeoutMs_)) {
        return timeoutResult_;
    }
    std::this_thread::sleep_for(idle < SHORT_SLEEP_TIME    ? SHORT_SLEEP
                                : idle < MEDIUM_SLEEP_TIME ? MEDIUM_SLEEP
                                                           : LONG_SLEEP);
    return PELK_OK;
}

bool Waiter::Every(int64_t ms) {
    const auto now = Clock::now();
    if (now - lastEvery_ >= std::chrono::milliseconds(ms)) {
        lastEvery_ = now;
        return true;
    }
    return false;
}

}  // namespace coll
}  // namespace pelk
