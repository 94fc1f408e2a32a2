// One thread waiting for many links: the notifier that requests and links signal.
#include <chrono>
#include <thread>

#include "infra/net/link_request.h"

namespace pelk {

LinkNotifier::~LinkNotifier() {
    // A hold lasts one Notify: a few instructions, or one short lock when somebody waits.
    while (holds_.load(std::memory_order_seq_cst) != 0) {
        std::this_thread::yield();
    }
}

uint64_t LinkNotifier::WaitPast(uint64_t seen, int64_t timeoutMs) {
    uint64_t now = seq_.load(std::memory_order_seq_cst);
    if (now != seen || timeoutMs < 0) {
        return now;
    }
    // Counted before the last look: a Notify after that look sees the waiter and takes
    // the mutex, which it cannot get before this thread sleeps.
    waiters_.fetch_add(1, std::memory_order_seq_cst);
    {
        std::unique_lock<std::mutex> lock(mutex_);
        (void)cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return seq_.load(std::memory_order_seq_cst) != seen; });
    }
    waiters_.fetch_sub(1, std::memory_order_seq_cst);
    return seq_.load(std::memory_order_seq_cst);
}

void LinkNotifier::Notify() {
    seq_.fetch_add(1, std::memory_order_seq_cst);
    if (waiters_.load(std::memory_order_seq_cst) > 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        cv_.notify_all();
    }
}

}  // namespace pelk
