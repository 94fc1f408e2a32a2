// A one-byte spin lock for critical sections of a single hash lookup or insertion.
//
// 0 = free, 1 = held.  lock() loops on a sequentially consistent compare-and-swap from
// 0 to 1 until it succeeds (no sleep, no back-off); unlock() stores 0.  Nothing that
// can block may run while it is held.
#ifndef PELK_ES_SPIN_MUTEX_H
#define PELK_ES_SPIN_MUTEX_H

#include <atomic>
#include <cstdint>
#include <system_error>

#include "common/pelk_mutex.h"

namespace pelk {

class PELK_CAPABILITY("mutex") SpinMutex {
public:
    SpinMutex() = default;
    SpinMutex(const SpinMutex &) = delete;
    SpinMutex &operator=(const SpinMutex &) = delete;

    void lock() PELK_ACQUIRE() {
        uint8_t expected = 0;
        while (!state_.compare_exchange_weak(expected, 1, std::memory_order_seq_cst)) {
            expected = 0;
        }
    }
    bool try_lock() PELK_THREAD_ANNOTATION(try_acquire_capability(true)) {
        uint8_t expected = 0;
        return state_.compare_exchange_strong(expected, 1, std::memory_order_seq_cst);
    }
    void unlock() PELK_RELEASE() { state_.store(0, std::memory_order_seq_cst); }

private:
    std::atomic<uint8_t> state_{0};
};
static_assert(sizeof(SpinMutex) == 1, "the spin lock is one byte");

// Holds a SpinMutex for its scope, or until Unlock.  Unlocking a lock this wrapper does
// not hold is an error (std::system_error, as std::unique_lock reports it).
class PELK_SCOPED_CAPABILITY SpinMutexLock {
public:
    explicit SpinMutexLock(SpinMutex &m) PELK_ACQUIRE(m) : m_(m) {
        m_.lock();
        owns_ = true;
    }
    ~SpinMutexLock() PELK_RELEASE() {
        if (owns_) {
            m_.unlock();
        }
    }
    SpinMutexLock(const SpinMutexLock &) = delete;
    SpinMutexLock &operator=(const SpinMutexLock &) = delete;

    void Unlock() PELK_RELEASE() {
        if (!owns_) {
            throw std::system_error(std::make_error_code(std::errc::operation_not_permitted),
                                    "SpinMutexLock: unlock of a lock not held");
        }
        owns_ = false;
        m_.unlock();
    }

private:
    SpinMutex &m_;
    bool owns_ = false;
};

}  // namespace pelk

#endif
