// The collective engine's view of the fabric.
//
// A Wire is one ordered, reliable message connection between this process and one
// peer process.  Messages carry a channel number; a receive posted on a channel takes
// the oldest message of that channel that no earlier receive took, so each channel is
// an ordered queue of its own and channels never block one another.  Channel 0 is the
// engine's control channel; every other channel is handed out by the receiving side.
//
// Posted sends and receives complete asynchronously and are polled with Test.  Until a
// request completed or Cancel returned, the wire may read (send) or write (receive)
// the memory the request names; afterwards it never touches it again.
//
// Threads that may call: any thread may post, test and cancel on any wire at the same
// time; one request is used by one thread at a time.  Close comes from the owner.
#ifndef PELK_PLATFORM_COLL_INCLUDE_COLL_WIRE_H
#define PELK_PLATFORM_COLL_INCLUDE_COLL_WIRE_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "pelk/pelk_result.h"

namespace pelk {
namespace coll {

class Wire;

// State a wire keeps for one request; made by the wire the request is first posted on.
class WireReqState {
public:
    virtual ~WireReqState() = default;
};

// One send or receive.  Reusable once it is no longer pending.  Owned by the caller,
// who keeps it (and the memory it names) alive while it is pending.
struct WireReq {
    WireReq() = default;
    WireReq(const WireReq &) = delete;
    WireReq &operator=(const WireReq &) = delete;
    WireReq(WireReq &&) = default;
    WireReq &operator=(WireReq &&) = default;

    bool pending = false;   // posted and neither completed nor cancelled
    PelkResult error = 0;   // valid once completed: 0, or why it failed
    uint64_t bytes = 0;     // valid once completed: bytes moved
    Wire *owner = nullptr;  // the wire it was last posted on
    std::unique_ptr<WireReqState> state;
};

class Wire {
public:
    virtual ~Wire() = default;

    // Posts a send of `len` bytes on `chan`.  0: posted (req.pending); otherwise the
    // request was not posted.
    virtual PelkResult Isend(int32_t chan, const void *buf, uint64_t len, WireReq &req) = 0;
    // Posts a receive of at most `cap` bytes on `chan`.  A longer message completes the
    // request with an error.
    virtual PelkResult Irecv(int32_t chan, void *buf, uint64_t cap, WireReq &req) = 0;
    // Non-blocking: `done` true once the request completed (req.error, req.bytes set and
    // req.pending cleared).  A request that is not pending answers done at once.
    virtual PelkResult Test(WireReq &req, bool &done) = 0;
    // Withdraws a pending request.  When it returns the wire no longer touches the
    // request's memory; the request is no longer pending.  A send whose bytes are being
    // written is waited for (bounded by the wire's own time-out).
    virtual void Cancel(WireReq &req) = 0;
    // Drops every message of `chan` that arrived and was not taken by a receive (the
    // channel is no longer listened on).
    virtual void DiscardChannel(int32_t chan) = 0;
    // The calling thread polls its requests on this wire with Test for a while (true),
    // then stops (false); calls pair up.  Meanwhile what arrives may be left for the
    // poller to take, instead of being handed over by another thread.
    virtual void SetPolling(bool on) { (void)on; }
    // True once the connection failed or the peer ended it; every pending and later
    // request then completes with an error.
    virtual bool Broken() const = 0;
    // Ends the connection; pending requests complete with an error.  Idempotent.
    virtual void Close() = 0;
    virtual std::string Describe() const = 0;
};

// Who a peer process is and how to reach it.
struct PeerSpec {
    std::string key;       // names the peer process on the fabric
    std::string localKey;  // names this process
    uint32_t localWorldRank = 0xFFFFFFFFU;
    uint32_t remoteWorldRank = 0xFFFFFFFFU;
    std::string localAddr;  // address text of this process's end point
    uint32_t localPort = 0;
    std::string remoteAddr;  // address text of the peer's end point
    uint32_t remotePort = 0;
    bool sameServer = false;  // shared memory instead of TCP
};

// Builds wires.  Both processes of a pair call Build for each other at about the same
// time; each call returns its end of the same connection.
class WireFactory {
public:
    virtual ~WireFactory() = default;
    // Blocks until the connection exists, `timeoutMs` passed (PELK_E_LINK_SETUP) or
    // `cancel` became true (PELK_E_RETRY).  Success: 0 and `out` set.
    virtual PelkResult Build(const PeerSpec &peer, int64_t timeoutMs,
                             const std::atomic<bool> &cancel, std::shared_ptr<Wire> &out) = 0;
    // Makes the builds running now give up soon (after `cancel` was set).
    virtual void AbortBuilds() {}
};

}  // namespace coll
}  // namespace pelk

#endif
