// The pause between two polls of an operation that waits on its peers.
//
// A wait spins briefly (a message between processes of one host arrives within
// microseconds), then yields, then sleeps in growing slices, and starts over whenever
// something completed.  Every pause checks the break counter and the time-out: a wait
// is abortable and bounded.
#ifndef PELK_PLATFORM_COLL_SRC_WAITER_H
#define PELK_PLATFORM_COLL_SRC_WAITER_H

#include <atomic>
#include <chrono>
#include <cstdint>

#include "pelk/pelk_result.h"

namespace pelk {
namespace coll {

class Waiter {
public:
    using Clock = std::chrono::steady_clock;

    // `breakEpoch` moving away from `epoch` breaks the wait; `idleTimeoutMs` bounds the
    // time without progress (the budget starts again at every progress).
    Waiter(const std::atomic<uint64_t> &breakEpoch, uint64_t epoch, int64_t idleTimeoutMs,
           PelkResult timeoutResult);

    // Call after each round of polls.  0: poll again; 20 (PELK_E_RETRY): broken;
    // the time-out result once no progress was made for the whole budget.
    PelkResult Pause(bool progress);
    // True while the wait polls without sleeping (since the last progress, or since it
    // began, less time passed than the spin and yield phases last).
    bool Polling() const { return polling_; }
    // True once the break counter moved away from the wait's epoch.
    bool Broken() const { return breakEpoch_.load(std::memory_order_acquire) != epoch_; }
    // True once at least `ms` milliseconds passed since the last call that answered true
    // (for work that is done now and then during a wait, such as control messages), by
    // the clock as the last pause read it.
    bool Every(int64_t ms);

private:
    const std::atomic<uint64_t> &breakEpoch_;
    const uint64_t epoch_;
    const int64_t idleTimeoutMs_;
    const PelkResult timeoutResult_;
    Clock::time_point lastProgress_{};
    Clock::time_point lastEvery_{};
    Clock::time_point lastNow_{};  // the clock at the last pause that read it
    bool clockRead_ = false;       // a pause read the clock (the budget started)
    bool progressSeen_ = false;    // progress came after the last read of the clock
    bool spinning_ = true;         // the last read of the clock found the wait in its spin
    uint32_t spins_ = 0;
    bool polling_ = true;
};

}  // namespace coll
}  // namespace pelk

#endif
