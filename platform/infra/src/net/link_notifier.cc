// One thread waiting for many links: the notifier that requests and links signal.
#include <chrono>

#include "infra/net/link_request.h"

namespace pelk {

LinkNotifier::LinkNotifier() : core_(std::make_shared<Core>()) {}

// The requests and links that were given the notifier hold its state for themselves.
LinkNotifier::~LinkNotifier() = default;

uint64_t LinkNotifier::WaitPast(uint64_t seen, int64_t timeoutMs) {
    Core &c = *core_;
    uint64_t now = c.seq.load(std::memory_order_seq_cst);
    if (now != seen || timeoutMs < 0) {
        return now;
    }
    // Counted before the last look: a Notify after that look sees the waiter and takes
    // the mutex, which it cannot get before this thread sleeps.
    c.waiters.fetch_add(1, std::memory_order_seq_cst);
    {
        std::unique_lock<std::mutex> lock(c.mutex);
        (void)c.cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                            [&] { return c.seq.load(std::memory_order_seq_cst) != seen; });
    }
    c.waiters.fetch_sub(1, std::memory_order_seq_cst);
    return c.seq.load(std::memory_order_seq_cst);
}

void LinkNotifier::Core::Notify() {
    seq.fetch_add(1, std::memory_order_seq_cst);
    if (waiters.load(std::memory_order_seq_cst) > 0) {
        std::lock_guard<std::mutex> lock(mutex);
        cv.notify_all();
    }
}

}  // namespace pelk
