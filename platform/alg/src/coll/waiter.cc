/*
 * Paces a polling loop that waits on peers. Each Pause call says whether the caller made progress,
 * and while nothing moves the Waiter escalates from CPU-relax spins to sched_yield and then to
 * capped, doubling sleeps. Every call reads a shared break-epoch counter, so a break raised
 * elsewhere ends the wait with PELK_E_RETRY. After the spin phase, idle time since the last
 * progress is checked against the configured timeout. Every is an independent rate limiter kept in
 * the same object, with its own timestamp.
 */
#include "coll/waiter.h"

#include <sched.h>

#include <thread>

namespace pelk {
namespace coll {
namespace {

// Idle rounds 1 to 64 spin, rounds 65 to 320 yield, and every later round sleeps.
constexpr uint32_t SPIN_ROUNDS = 64;
constexpr uint32_t YIELD_ROUNDS = 256;
constexpr int64_t SLEEP_MIN_US = 20;
constexpr int64_t SLEEP_MAX_US = 500;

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
    // This runs before the progress check, so a break is seen even while work is moving. The epoch
    // is fixed at construction, so any later change of breakEpoch ends this waiter.
    if (breakEpoch_.load(std::memory_order_acquire) != epoch_) {
        return PELK_E_RETRY;
    }
    if (progress) {
        // Resets the escalation, so the next idle stretch starts spinning again.
        idleRounds_ = 0;
        lastProgress_ = Clock::now();
        return PELK_OK;
    }
    ++idleRounds_;
    if (idleRounds_ <= SPIN_ROUNDS) {
        for (int i = 0; i < 16; ++i) {
            CpuRelax();
        }
        return PELK_OK;
    }
    // The clock is not read while spinning, so a timeout can be noticed on round 65 at the
    // earliest.
    const auto now = Clock::now();
    if (now - lastProgress_ >= std::chrono::milliseconds(idleTimeoutMs_)) {
        return timeoutResult_;
    }
    if (idleRounds_ <= SPIN_ROUNDS + YIELD_ROUNDS) {
        sched_yield();
        return PELK_OK;
    }
    const uint32_t sleeps = idleRounds_ - SPIN_ROUNDS - YIELD_ROUNDS;
    // The sleep doubles each round from 20 µs. Round 321 has sleeps = 1 and waits 40 µs, then 80,
    // 160 and 320 µs. From round 325 the shift is 5, giving 640 µs, which is capped to 500.
    int64_t us = SLEEP_MIN_US << (sleeps < 5 ? sleeps : 5);
    if (us > SLEEP_MAX_US) {
        us = SLEEP_MAX_US;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(us));
    return PELK_OK;
}

// Returns true at most once per ms interval. The interval is measured from construction or from
// the last true result, so the first true comes ms after the Waiter is built.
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
