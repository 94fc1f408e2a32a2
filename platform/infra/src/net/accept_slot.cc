// The slot a link's build waits in for the streams the listener accepted for it.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "net/byte_stream.h"
#include "net/listener.h"
#include "net/shared_conn.h"

namespace pelk {
namespace fabric {

// Each stream index holds either an accepted descriptor with its token or a ready channel stream;
// an empty index holds -1 and null.
AcceptSlot::AcceptSlot(std::string key, uint16_t streamCount)
    : key_(std::move(key)),
      streamCount_(streamCount),
      fds_(streamCount, -1),
      tokens_(streamCount),
      chans_(streamCount) {}

AcceptSlot::~AcceptSlot() {
    std::lock_guard<std::mutex> lock(mutex_);
    ResetLocked();
}

// Closes every descriptor still held and drops tokens and channels, emptying the slot; callers
// hold mutex_. Wait sets handed-out descriptors to -1 first so they stay open.
void AcceptSlot::ResetLocked() {
    for (auto &fd : fds_) {
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
    }
    for (auto &t : tokens_) {
        t.reset();
    }
    for (auto &c : chans_) {
        c.reset();
    }
    got_ = 0;
    nonce_ = 0;
}

// Accepts a hello only when its stream count matches the slot and its index is in range. A
// repeated index replaces the old stream without counting again, so got_ counts distinct indexes:
// with 2 streams, hellos for 0, 0 and 1 end at got_ 2.
bool AcceptSlot::TakeLocked(const Hello &hello) {
    if (hello.streamCount != streamCount_ || hello.streamIdx >= streamCount_) {
        return false;
    }
    if (hello.nonce != nonce_) {
        // A newer build attempt of the peer: whatever the older one left is dead.
        ResetLocked();
        nonce_ = hello.nonce;
    }
    const uint16_t i = hello.streamIdx;
    if (fds_[i] >= 0 || chans_[i] != nullptr) {
        if (fds_[i] >= 0) {
            close(fds_[i]);
            fds_[i] = -1;
        }
        chans_[i].reset();
        tokens_[i].reset();
    } else {
        ++got_;
    }
    return true;
}

// Takes ownership of fd only when it returns true; on false the caller still owns it.
bool AcceptSlot::Offer(int fd, const Hello &hello, std::shared_ptr<ConnToken> token) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!TakeLocked(hello)) {
        return false;
    }
    fds_[hello.streamIdx] = fd;
    tokens_[hello.streamIdx] = std::move(token);
    if (got_ == streamCount_) {
        cv_.notify_all();
    }
    return true;
}

bool AcceptSlot::Offer(std::unique_ptr<ByteStream> stream, const Hello &hello, bool settles) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The settle is counted before the hello is checked, so unsettled_ falls even when this hello
    // is refused.
    if (settles) {
        --unsettled_;
        cv_.notify_all();
    }
    if (!TakeLocked(hello)) {
        return false;
    }
    chans_[hello.streamIdx] = std::move(stream);
    if (got_ == streamCount_) {
        cv_.notify_all();
    }
    return true;
}

// Answered pairs with Settled or with a settling Offer; unsettled_ counts channels whose peer has
// not yet said whether its build took them.
void AcceptSlot::Answered() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++unsettled_;
}

void AcceptSlot::Settled() {
    std::lock_guard<std::mutex> lock(mutex_);
    --unsettled_;
    cv_.notify_all();
}

PelkResult AcceptSlot::WaitLocked(std::unique_lock<std::mutex> &lock, const Deadline &deadline,
                                  const std::atomic<uint64_t> *abortEpoch, uint64_t epoch,
                                  int64_t settleMs) {
    // The settle window opens at the deadline: after it, the wait continues for up to settleMs
    // more, but only while some channel is unsettled.
    const Deadline settleBy(deadline.At() +
                            std::chrono::milliseconds(std::max<int64_t>(settleMs, 0)));
    while (got_ < streamCount_) {
        if (abortEpoch != nullptr && abortEpoch->load(std::memory_order_acquire) != epoch) {
            return PELK_E_RETRY;
        }
        if (!deadline.Expired()) {
            cv_.wait_for(lock, std::chrono::milliseconds(deadline.RemainingMs(20) + 1));
            continue;
        }
        // An answered channel's peer has not said yet whether its build took it.
        if (unsettled_ <= 0 || settleBy.Expired()) {
            return PELK_E_LINK_SETUP;
        }
        cv_.wait_for(lock, std::chrono::milliseconds(settleBy.RemainingMs(20) + 1));
    }
    return PELK_OK;
}

PelkResult AcceptSlot::Wait(const Deadline &deadline, const std::atomic<uint64_t> *abortEpoch,
                            uint64_t epoch, std::vector<int> &fds,
                            std::vector<std::shared_ptr<ConnToken>> &tokens) {
    std::unique_lock<std::mutex> lock(mutex_);
    const PelkResult ret = WaitLocked(lock, deadline, abortEpoch, epoch, 0);
    if (ret != PELK_OK) {
        return ret;
    }
    // This descriptor-only Wait cannot hand out channel streams, so any channel present empties
    // the slot and fails the link setup.
    for (const auto &c : chans_) {
        if (c != nullptr) {
            ResetLocked();
            return PELK_E_LINK_SETUP;
        }
    }
    fds = fds_;
    tokens = tokens_;
    // The handed-out descriptors are cleared so that ResetLocked does not close them; the tokens
    // were copied and are dropped here.
    for (auto &fd : fds_) {
        fd = -1;
    }
    ResetLocked();
    return PELK_OK;
}

PelkResult AcceptSlot::Wait(const Deadline &deadline, const std::atomic<uint64_t> *abortEpoch,
                            uint64_t epoch, std::vector<std::unique_ptr<ByteStream>> &streams,
                            int64_t settleMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    const PelkResult ret = WaitLocked(lock, deadline, abortEpoch, epoch, settleMs);
    if (ret != PELK_OK) {
        return ret;
    }
    for (int i = 0; i < streamCount_; ++i) {
        if (chans_[i] != nullptr) {
            streams.push_back(std::move(chans_[i]));
        } else {
            // An index without a channel holds an accepted descriptor, which the TCP stream now
            // owns.
            streams.push_back(MakeTcpStream(fds_[i], tokens_[i]));
            fds_[i] = -1;
        }
    }
    ResetLocked();
    return PELK_OK;
}

void AcceptSlot::Wake() {
    std::lock_guard<std::mutex> lock(mutex_);
    cv_.notify_all();
}

}  // namespace fabric
}  // namespace pelk
