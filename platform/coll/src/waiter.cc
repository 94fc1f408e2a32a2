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
// A spinning wait reads the clock once every this many pauses (a read costs about as
// much as a poll of every request).
constexpr uint32_t CLOCK_EVERY = 32;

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
      timeoutResult_(timeoutResult) {}

PelkResult Waiter::Pause(bool progress) {
    if (Broken()) {
        return PELK_E_RETRY;
    }
    if (progress) {
        // The clock is read at the next look at it: a spinning wait reads it seldom.
        progressSeen_ = true;
        spins_ = 0;
        polling_ = true;
        return PELK_OK;
    }
    if (spinning_ && (++spins_ % CLOCK_EVERY) != 0) {
        CpuRelax();
        return PELK_OK;
    }
    const auto now = Clock::now();
    lastNow_ = now;
    if (!clockRead_) {
        // The first look at the clock starts the budget: a wait that ends within its
        // first polls never reads it.
        clockRead_ = true;
        lastProgress_ = now;
        lastEvery_ = now;
    }
    if (progressSeen_) {
        lastProgress_ = now;
        progressSeen_ = false;
    }
    const auto idle = now - lastProgress_;
    spinning_ = idle < SPIN_TIME;
    if (spinning_) {
        CpuRelax();
        return PELK_OK;
    }
    if (idle < YIELD_TIME) {
        sched_yield();
        return PELK_OK;
    }
    polling_ = false;
    if (idle >= std::chrono::milliseconds(idleTimeoutMs_)) {
        return timeoutResult_;
    }
    std::this_thread::sleep_for(idle < SHORT_SLEEP_TIME    ? SHORT_SLEEP
                                : idle < MEDIUM_SLEEP_TIME ? MEDIUM_SLEEP
                                                           : LONG_SLEEP);
    return PELK_OK;
}

bool Waiter::Every(int64_t ms) {
    if (lastNow_ - lastEvery_ >= std::chrono::milliseconds(ms)) {
        lastEvery_ = lastNow_;
        return true;
    }
    return false;
}

}  // namespace coll
}  // namespace pelk
