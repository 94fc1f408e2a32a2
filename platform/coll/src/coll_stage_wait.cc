// Sleeping on a staging area's wake word, and waking its sleepers (coll_stage.h).
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>

#include "coll_stage.h"

namespace pelk {
namespace coll {
namespace {

// The word lies in memory several processes map: the futex calls are the shared kind.
long Futex(std::atomic<uint32_t> &word, int cmd, uint32_t val, const timespec *ts) {
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "a futex word is 32 bits");
    return syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), cmd, val, ts, nullptr, 0);
}

}  // namespace

void StageWakeReaders(StageHeader &h) {
    // Looked at first, so that the line stays shared while nobody sleeps.
    if (h.wanted.load(std::memory_order_seq_cst) == 0 ||
        h.wanted.exchange(0, std::memory_order_seq_cst) == 0) {
        return;
    }
    h.wake.fetch_add(1, std::memory_order_seq_cst);
    (void)Futex(h.wake, FUTEX_WAKE, INT_MAX, nullptr);
}

void StageSleep(StageHeader &h, uint32_t seen, int64_t maxUs) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(maxUs / 1000000);
    ts.tv_nsec = static_cast<long>(maxUs % 1000000) * 1000;
    // EAGAIN (the word moved on already), EINTR and ETIMEDOUT all end the sleep alike:
    // the caller looks at the area again.
    (void)Futex(h.wake, FUTEX_WAIT, seen, &ts);
}

}  // namespace coll
}  // namespace pelk
