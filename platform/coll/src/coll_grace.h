// The grace period of a caller's polling.
//
// While an operation waits, its thread reads the wires it waits on itself and the peers'
// writes ring no doorbell (Wire::SetPolling).  A caller that runs operations back to
// back (a send and a receive, a loop of small broadcasts) would turn that on and off
// around every operation, and a peer whose message lands in the gap pays for the
// doorbell and for waking this process's reader pool.  So an operation that ended well
// leaves the wires it polled polled: the next operation of the tag within the grace
// period finds its message read by its own polls, and the polling is handed back to the
// reader pool once the tag saw no operation for the whole period.
//
// The hand-back runs on the keeper's thread with the tag's operation lock held, through
// the wire's usual protocol (the last poller to stop reads what arrived without a ring),
// so no wake-up is lost; a tag whose operation runs at that moment is looked at again
// later.  The keeper sleeps while no tag is held.  A tag that it finds in use at every
// look (a caller that runs operations back to back) is looked at less and less often,
// every 2 ms at least: the keeper costs a loop of operations a few hundred wake-ups a
// second, and a tag stays polled at most that long after its caller's last operation.
// A caller never spins between its operations.
#ifndef PELK_PLATFORM_COLL_SRC_COLL_GRACE_H
#define PELK_PLATFORM_COLL_SRC_COLL_GRACE_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace pelk {
namespace coll {

struct TagRes;

// The grace period now (microseconds; 0: none, every operation hands its polling back as
// it ends).  Tests change it through coll_testing.
int64_t PollGraceUs();
void SetPollGraceUs(int64_t us);

// The steady clock in nanoseconds (what a tag's grace deadline is kept in).
int64_t GraceNowNs();

// Hands the polling of a tag's wires back to the reader pool (SetPolling(false) on every
// polled wire).  Call with the tag's opMutex held.
void ReleasePolled(TagRes &res);

// The keeper of one communicator's held tags.  Owned by the communicator, which stops it
// (joining its thread) before it frees its tags.
class PollGrace {
public:
    PollGrace() = default;
    ~PollGrace();
    PollGrace(const PollGrace &) = delete;
    PollGrace &operator=(const PollGrace &) = delete;

    // An operation of `res` ended well with wires polled (call with its opMutex held):
    // they stay polled until `res` saw no operation for a grace period.
    void Hold(const std::shared_ptr<TagRes> &res);
    // Hands every held tag back and ends the thread.  Later Holds hand back at once.
    void Stop();

private:
    void Run();

    struct Held {
        std::weak_ptr<TagRes> res;
        int64_t lookAt = 0;   // GraceNowNs of the next look
        uint32_t streak = 0;  // looks in a row that found the tag in use
    };

    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Held> held_;  // guarded by mutex_; tags to look at
    bool stop_ = false;       // guarded by mutex_
    bool started_ = false;    // guarded by mutex_
    std::thread thread_;      // started by the first Hold; joined by Stop
};

}  // namespace coll
}  // namespace pelk

#endif
