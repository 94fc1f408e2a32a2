// Completion records of the link classes' data operations.
//
// LinkRequest: one non-blocking send, receive, remote write or remote read.  The caller
// owns it (a pool of them is the intended use: the record is reusable once it completed)
// and keeps it, and the memory the operation names, alive until Test answered done or
// Wait returned.  After that the link never touches either again.
//
// LinkMessage: one message that arrived and was handed out by Improbe.  The link owns
// it; it stays valid until Imrecv's request completed or Discard was called.
//
// LinkNotifier: lets one thread wait for many links at once.  A request given a notifier
// signals it when it completes (or, for a receive of a probed message, when its bytes
// are there and the next Test finishes it); a link given one signals it whenever a
// message arrives that no posted receive takes, and when the link fails.  The waiter
// reads Seq(), tests and probes its links, and only when nothing is ready blocks in
// WaitPast with the Seq() it read: a signal between its tests and its wait is never lost.
// A notifier may be destroyed at any time, also while requests given to it are pending
// and links still hold it: they share its state (LinkNotifier::Core) and keep it alive
// as long as they may signal it, so a late signal never reaches freed memory.
#ifndef PELK_PLATFORM_INFRA_NET_LINK_REQUEST_H
#define PELK_PLATFORM_INFRA_NET_LINK_REQUEST_H

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "pelk/pelk_result.h"

namespace pelk {

namespace fabric {
class LinkEngine;
}

// Message tag that matches every tag (probe and receive only).
constexpr int32_t LINK_ANY_TAG = INT32_MIN;
// Bytes of user header that may ride with one message (an embedding-service envelope).
constexpr uint32_t LINK_HEADER_MAX = 128;
// Bytes of one message at most (64 GiB).  A larger send is refused with PELK_E_BAD_PARAM;
// a peer that announces a larger message breaks the link, so that no size a peer names
// makes the receiving side reserve more memory than this.
constexpr uint64_t LINK_MESSAGE_MAX = 1ULL << 36;

// What a completed operation reports.
struct LinkStatus {
    uint32_t peerRank = 0xFFFFFFFFu;  // the link's remote rank
    int32_t tag = 0;                  // the message tag
    PelkResult error = PELK_OK;       // 0, or why the operation failed
    uint64_t bytes = 0;               // bytes sent or received
};

class LinkNotifier {
public:
    LinkNotifier();
    ~LinkNotifier();
    LinkNotifier(const LinkNotifier &) = delete;
    LinkNotifier &operator=(const LinkNotifier &) = delete;

    // Signals so far.
    uint64_t Seq() const { return core_->seq.load(std::memory_order_seq_cst); }
    // Blocks until Seq() differs from `seen` or `timeoutMs` passed (negative: no wait);
    // answers Seq().  Any number of threads may wait.
    uint64_t WaitPast(uint64_t seen, int64_t timeoutMs);
    // Counts one signal and wakes the waiters (cheap when nobody waits).
    void Notify() { core_->Notify(); }

    // The state a notifier shares with the requests and links it was given; each holds it
    // for as long as it may signal, so the state outlives the notifier when they do.
    struct Core {
        std::atomic<uint64_t> seq{0};
        std::atomic<int> waiters{0};
        std::mutex mutex;            // orders a waiter's last look at seq before it sleeps
        std::condition_variable cv;  // signalled under mutex
        void Notify();
    };
    // The shared state, for the links that are given this notifier.
    const std::shared_ptr<Core> &Shared() const { return core_; }

private:
    const std::shared_ptr<Core> core_;
};

class LinkRequest {
public:
    enum State : uint32_t { FREE = 0, PENDING = 1, DONE = 2 };

    LinkRequest() = default;
    LinkRequest(const LinkRequest &) = delete;
    LinkRequest &operator=(const LinkRequest &) = delete;

    // True once the operation completed (successfully or not).
    bool Done() const { return state_.load(std::memory_order_acquire) == DONE; }
    // Valid once Done() answers true.
    const LinkStatus &Status() const { return status_; }
    // The notifier this request signals when it completes (null: none).  Kept across
    // reuses; set it while the request is not pending.  The request holds the notifier's
    // state: the notifier may be destroyed before the request completes.
    void SetNotifier(LinkNotifier *notifier) {
        notifier_ = notifier == nullptr ? nullptr : notifier->Shared();
    }

private:
    friend class fabric::LinkEngine;
    std::atomic<uint32_t> state_{FREE};
    LinkStatus status_;
    std::atomic<uint32_t> partsLeft_{0};
    std::atomic<int32_t> firstError_{PELK_OK};
    std::atomic<void *> op_{nullptr};  // the link's record of the pending operation
    uint64_t epoch_ = 0;
    std::shared_ptr<LinkNotifier::Core> notifier_;
};

class LinkMessage {
public:
    LinkMessage(const LinkMessage &) = delete;
    LinkMessage &operator=(const LinkMessage &) = delete;

    int32_t Tag() const { return tag_; }
    uint64_t Size() const { return size_; }
    // The user header the sender attached (HeaderLen() bytes, at most LINK_HEADER_MAX).
    const uint8_t *Header() const { return header_; }
    uint32_t HeaderLen() const { return headerLen_; }

private:
    friend class fabric::LinkEngine;
    LinkMessage() = default;
    ~LinkMessage() = default;
    int32_t tag_ = 0;
    uint64_t size_ = 0;
    uint32_t headerLen_ = 0;
    uint8_t header_[LINK_HEADER_MAX] = {0};
};

}  // namespace pelk

#endif
