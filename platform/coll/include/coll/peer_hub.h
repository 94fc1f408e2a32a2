// The process's connections to its peer processes, and the named channels on them.
//
// One PeerConn per peer process carries every link of every communicator and operation
// tag between the two processes: a tag's link to a peer is a Binding, a pair of
// channels on the connection (one per direction).  Both ends bind the same name; each
// end picks the channel it receives on and tells the other in a BIND message on the
// control channel.  Bindings of one name pair up in the order they were made, so a
// name that is released and bound again (a group destroyed and created again) pairs
// with the peer's next binding of it, never with an old one.
//
// Building a connection runs on a thread of the hub (a build waits for the peer) so
// that asking for a connection never blocks.  A connection lives as long as the hub:
// releasing a tag's binding frees the channels, not the connection, so preparing a new
// tag every step costs one control message per peer and no new socket.
//
// Threads: any thread may call every operation; PeerConn serialises its control state
// with one mutex.  The hub joins its build threads before it is destroyed.
#ifndef PELK_PLATFORM_COLL_INCLUDE_COLL_PEER_HUB_H
#define PELK_PLATFORM_COLL_INCLUDE_COLL_PEER_HUB_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "coll/wire.h"

namespace pelk {
namespace coll {

class PeerConn;

// One tag's channels with one peer.  Owned by the tag's resources; shared with nobody
// else.  The connection keeps only a weak reference.
struct Binding {
    std::shared_ptr<PeerConn> conn;
    std::shared_ptr<Wire> wire;
    std::string name;
    int32_t rxChan = 0;                    // this end receives on it
    std::atomic<int32_t> txChan{0};        // the peer receives on it; 0 until its BIND came
    std::atomic<bool> peerAborted{false};  // the peer gave up an operation of this tag
    // What the peer's given-up operation answered (20: its group was aborted); valid once
    // peerAborted reads true.
    std::atomic<PelkResult> peerAbortCode{0};

    bool Bound() const { return txChan.load(std::memory_order_acquire) > 0; }
};

class PeerConn : public std::enable_shared_from_this<PeerConn> {
public:
    enum State : int { BUILDING = 0, READY = 1, FAILED = 2 };

    explicit PeerConn(PeerSpec spec);
    ~PeerConn();
    PeerConn(const PeerConn &) = delete;
    PeerConn &operator=(const PeerConn &) = delete;

    const PeerSpec &Spec() const { return spec_; }
    // BUILDING while the build runs; READY with a live wire; FAILED when the build failed
    // or the wire broke (`why` tells the code).
    State GetState(PelkResult *why = nullptr) const;
    // True once the build succeeded (also after the connection ended).
    bool HasWire() const;

    // Starts this end of the channel `name` (the connection must have been built): picks
    // the receive channel and sends BIND.  The binding is complete once Bound() answers
    // true after some Pump.  On a connection the peer has ended, the binding can still
    // pair with a BIND the peer sent before it left.
    PelkResult Bind(const std::string &name, std::shared_ptr<Binding> &out);
    // Drops a binding: its channels are forgotten; a binding that never paired tells the
    // peer, so that the BIND of ours it has not paired yet is withdrawn.
    // `outOfStep`: an operation of the binding was given up, so messages of it may still
    // arrive; they are dropped as they come, for a while.
    void Release(Binding &binding, bool outOfStep = false);
    // Tells the peer that this end gave up an operation on the binding, and what the
    // operation answered.
    void SendAbort(const Binding &binding, PelkResult why);
    // Handles the control messages that arrived and reaps finished control sends.
    // Non-blocking.  Fails when the connection failed or ended (after handling what
    // arrived before that).
    PelkResult Pump();

    // Hub side.
    void OnBuilt(std::shared_ptr<Wire> wire);
    void OnBuildFailed(PelkResult why);
    void Close();

private:
    struct CtrlSend {
        std::vector<char> msg;
        WireReq req;
    };

    PelkResult SendCtrlLocked(uint16_t type, int32_t chan, const std::string &name,
                              PelkResult code = 0);
    PelkResult PostCtrlRecvLocked();
    void HandleCtrlLocked(const char *msg, uint64_t len);

    const PeerSpec spec_;
    std::atomic<int> state_{BUILDING};
    std::atomic<PelkResult> failure_{0};

    mutable std::mutex mutex_;
    std::shared_ptr<Wire> wire_;                                         // guarded by mutex_
    int32_t nextRxChan_ = 1;                                             // guarded by mutex_
    std::vector<char> ctrlBuf_;                                          // guarded by mutex_
    WireReq ctrlRecv_;                                                   // guarded by mutex_
    std::list<CtrlSend> ctrlSends_;                                      // guarded by mutex_
    std::map<std::string, std::deque<int32_t>> peerBinds_;               // guarded by mutex_
    std::map<std::string, std::deque<std::weak_ptr<Binding>>> waiting_;  // guarded by mutex_
    std::map<int32_t, std::weak_ptr<Binding>> byRx_;                     // guarded by mutex_
    // Receive channels of given-up operations, and until when late messages are dropped.
    std::map<int32_t, std::chrono::steady_clock::time_point> deadChans_;  // guarded by mutex_
};

class PeerHub {
public:
    explicit PeerHub(std::shared_ptr<WireFactory> factory);
    ~PeerHub();
    PeerHub(const PeerHub &) = delete;
    PeerHub &operator=(const PeerHub &) = delete;

    // The connection to the peer `spec.key`: the live one, or a new one whose build
    // (bounded by `timeoutMs`) starts on a hub thread now.  Never blocks on the peer.
    std::shared_ptr<PeerConn> Get(const PeerSpec &spec, int64_t timeoutMs);
    // Connections the hub holds (live or building).
    size_t ConnCount();

private:
    struct Builder {
        std::thread thread;
        std::atomic<bool> done{false};
    };
    void ReapLocked();

    const std::shared_ptr<WireFactory> factory_;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<PeerConn>> conns_;  // guarded by mutex_
    std::list<std::unique_ptr<Builder>> builders_;            // guarded by mutex_
};

}  // namespace coll
}  // namespace pelk

#endif
