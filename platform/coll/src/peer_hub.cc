/*
 * Manages the connection to one peer process and runs a small control protocol on channel 0 that
 * pairs named bindings across the two ends. Bind gives each binding its own receive channel and
 * sends BIND with that channel and the name. The peer's BIND for the same name supplies the
 * channel to send on. Unmatched peer BINDs wait in peerBinds_ and unmatched local bindings in
 * waiting_, each first-in first-out per name, so the n-th binding of a name on one side pairs with
 * the n-th on the other. RELEASE withdraws an unpaired BIND, and ABORT flags a peer's failed
 * operation. Control traffic only moves when Pump is called. PeerHub keeps one PeerConn per key,
 * builds each wire on its own thread through the factory, and replaces connections that failed.
 */
#include "coll/peer_hub.h"

#include <cstring>
#include <system_error>
#include <utility>

#include "log/plat_log.h"

namespace pelk {
namespace coll {
namespace {

// Messages on the control channel without this value are rejected as malformed.
constexpr uint32_t CTRL_MAGIC = 0x434b4c50;  // "PLKC"
// A single receive buffer takes every control message; CTRL_NAME_MAX keeps outgoing messages
// within it.
constexpr uint64_t CTRL_BUF_BYTES = 4096;
constexpr int32_t CTRL_CHAN = 0;
// How long messages of a given-up operation are dropped after its channels were released.
constexpr auto DEAD_CHANNEL_TIME = std::chrono::seconds(30);

enum CtrlType : uint16_t {
    CTRL_BIND = 1,     // chan: the sender receives the name's data on it
    CTRL_RELEASE = 2,  // chan: the sender's receive channel of an unpaired binding it dropped
    CTRL_ABORT = 3,    // chan: the receiver's channel of a binding whose operation failed;
                       // code: what the operation answered
};

// Copied raw with memcpy, so both ends must share this layout and byte order. nameLen name bytes
// follow the header directly.
struct CtrlHeader {
    uint32_t magic;
    uint16_t type;
    uint16_t nameLen;
    int32_t chan;
    int32_t code;
};
static_assert(sizeof(CtrlHeader) == 16, "control header is 16 bytes");
// 4096 - 16 = 4080 bytes at most for a name.
constexpr uint64_t CTRL_NAME_MAX = CTRL_BUF_BYTES - sizeof(CtrlHeader);

}  // namespace

PeerConn::PeerConn(PeerSpec spec) : spec_(std::move(spec)) {}

PeerConn::~PeerConn() {
    Close();
}

// A READY state is also checked against the wire. A missing or broken wire is reported as FAILED
// with PELK_E_NET, but state_ is not changed.
PeerConn::State PeerConn::GetState(PelkResult *why) const {
    int s = state_.load(std::memory_order_acquire);
    if (s == READY) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (wire_ == nullptr || wire_->Broken()) {
            s = FAILED;
            if (why != nullptr) {
                *why = PELK_E_NET;
            }
            return FAILED;
        }
    }
    if (s == FAILED && why != nullptr) {
        *why = failure_.load();
    }
    return static_cast<State>(s);
}

void PeerConn::OnBuilt(std::shared_ptr<Wire> wire) {
    std::lock_guard<std::mutex> lock(mutex_);
    wire_ = std::move(wire);
    // The buffer is sized before the control receive is posted into it, and must not be resized
    // while ctrlRecv_ is pending.
    ctrlBuf_.assign(CTRL_BUF_BYTES, 0);
    const PelkResult ret = PostCtrlRecvLocked();
    if (ret != PELK_OK) {
        failure_.store(ret);
        state_.store(FAILED, std::memory_order_release);
        return;
    }
    PLAT_INFO("[Coll][Conn]connection to %s ready: %s", spec_.key.c_str(),
              wire_->Describe().c_str());
    // READY is published only after the control receive is posted, so a READY connection always
    // has one in flight for Pump.
    state_.store(READY, std::memory_order_release);
}

void PeerConn::OnBuildFailed(PelkResult why) {
    failure_.store(why);
    state_.store(FAILED, std::memory_order_release);
    if (why == PELK_E_RETRY) {
        return;  // the hub is going away
    }
    PLAT_WARNING("[Coll][Conn]connection to %s (%s:%u) could not be built, ret[%d]",
                 spec_.key.c_str(), spec_.remoteAddr.c_str(), spec_.remotePort, why);
}

void PeerConn::Close() {
    std::shared_ptr<Wire> wire;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The wire is copied out so that its Close runs without mutex_ held.
        wire = wire_;
    }
    if (wire != nullptr) {
        wire->Close();  // completes every pending request: the control ones are idle after
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (wire_ != nullptr) {
        if (ctrlRecv_.pending) {
            wire_->Cancel(ctrlRecv_);
        }
        for (auto &s : ctrlSends_) {
            if (s.req.pending) {
                wire_->Cancel(s.req);
            }
        }
    }
    ctrlSends_.clear();
    // An earlier failure reason is kept; only a connection not yet failed gets PELK_E_NET.
    if (state_.load() != FAILED) {
        failure_.store(PELK_E_NET);
        state_.store(FAILED, std::memory_order_release);
    }
}

PelkResult PeerConn::PostCtrlRecvLocked() {
    return wire_->Irecv(CTRL_CHAN, ctrlBuf_.data(), CTRL_BUF_BYTES, ctrlRecv_);
}

PelkResult PeerConn::SendCtrlLocked(uint16_t type, int32_t chan, const std::string &name,
                                    PelkResult code) {
    if (name.size() > CTRL_NAME_MAX) {
        PLAT_ERROR("[Coll][Conn]link name of %zu bytes is too long", name.size());
        return PELK_E_BAD_PARAM;
    }
    // The entry owns the message bytes and the request until Pump sees the send finish and pops
    // it.
    ctrlSends_.emplace_back();
    CtrlSend &s = ctrlSends_.back();
    // The cast cannot truncate, because the name is at most 4080 bytes.
    CtrlHeader h{CTRL_MAGIC, type, static_cast<uint16_t>(name.size()), chan, code};
    s.msg.resize(sizeof(h) + name.size());
    std::memcpy(s.msg.data(), &h, sizeof(h));
    std::memcpy(s.msg.data() + sizeof(h), name.data(), name.size());
    const PelkResult ret = wire_->Isend(CTRL_CHAN, s.msg.data(), s.msg.size(), s.req);
    if (ret != PELK_OK) {
        // A send that was never posted is dropped, so Pump does not wait on it.
        ctrlSends_.pop_back();
    }
    return ret;
}

bool PeerConn::HasWire() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return wire_ != nullptr;
}

PelkResult PeerConn::Bind(const std::string &name, std::shared_ptr<Binding> &out) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (wire_ == nullptr) {
        return PELK_E_NOT_READY;
    }
    auto b = std::make_shared<Binding>();
    b->conn = shared_from_this();
    b->wire = wire_;
    b->name = name;
    // If the counter turns non-positive it restarts at 1, keeping channel 0 for control messages.
    b->rxChan = nextRxChan_++;
    if (nextRxChan_ <= 0) {
        nextRxChan_ = 1;
    }
    const PelkResult ret = SendCtrlLocked(CTRL_BIND, b->rxChan, name);
    // When the wire is already broken, the binding is still handed out; it just never pairs.
    if (ret != PELK_OK && !wire_->Broken()) {
        return ret;  // a peer that left needs no BIND
    }
    byRx_[b->rxChan] = b;
    // Pairs with the oldest unmatched peer BIND of this name, or else waits for one. For example,
    // if the peer bound "x" on channels 5 and then 7, the first local Bind of "x" sends on 5 and
    // the second on 7.
    auto pb = peerBinds_.find(name);
    if (pb != peerBinds_.end() && !pb->second.empty()) {
        b->txChan.store(pb->second.front(), std::memory_order_release);
        pb->second.pop_front();
        if (pb->second.empty()) {
            peerBinds_.erase(pb);
        }
    } else {
        waiting_[name].push_back(b);
    }
    out = std::move(b);
    return PELK_OK;
}

void PeerConn::Release(Binding &binding, bool outOfStep) {
    std::lock_guard<std::mutex> lock(mutex_);
    byRx_.erase(binding.rxChan);
    // For an abandoned operation, messages already queued on the receive channel are dropped, and
    // Pump keeps dropping them for DEAD_CHANNEL_TIME while the peer may still be sending. This
    // applies only to the current wire.
    if (outOfStep && wire_ != nullptr && wire_ == binding.wire) {
        wire_->DiscardChannel(binding.rxChan);
        deadChans_[binding.rxChan] = std::chrono::steady_clock::now() + DEAD_CHANNEL_TIME;
    }
    auto w = waiting_.find(binding.name);
    if (w != waiting_.end()) {
        auto &q = w->second;
        // Removes this binding and any expired entries from the queue of its name.
        for (auto it = q.begin(); it != q.end();) {
            auto live = it->lock();
            if (live == nullptr || live.get() == &binding) {
                it = q.erase(it);
            } else {
                ++it;
            }
        }
        if (q.empty()) {
            waiting_.erase(w);
        }
    }
    // A binding that paired needs no word to the peer: the peer's half paired with ours.
    // One that did not pair withdraws its BIND, so that the peer's next binding of the
    // name does not pair with it.
    if (!binding.Bound() && wire_ != nullptr && wire_ == binding.wire && !wire_->Broken()) {
        (void)SendCtrlLocked(CTRL_RELEASE, binding.rxChan, binding.name);
    }
}

void PeerConn::SendAbort(const Binding &binding, PelkResult why) {
    // txChan is positive only once paired; an unpaired binding has no peer channel to abort.
    const int32_t tx = binding.txChan.load(std::memory_order_acquire);
    std::lock_guard<std::mutex> lock(mutex_);
    if (tx > 0 && wire_ != nullptr && wire_ == binding.wire && !wire_->Broken()) {
        (void)SendCtrlLocked(CTRL_ABORT, tx, binding.name, why);
    }
}

void PeerConn::HandleCtrlLocked(const char *msg, uint64_t len) {
    CtrlHeader h{};
    if (len < sizeof(h)) {
        PLAT_ERROR("[Coll][Conn]short control message of %llu bytes from %s",
                   static_cast<unsigned long long>(len), spec_.key.c_str());
        return;
    }
    std::memcpy(&h, msg, sizeof(h));
    // Rejects a bad magic, a name running past the received bytes, and channel 0 or negative.
    if (h.magic != CTRL_MAGIC || sizeof(h) + h.nameLen > len || h.chan <= 0) {
        PLAT_ERROR("[Coll][Conn]malformed control message from %s", spec_.key.c_str());
        return;
    }
    const std::string name(msg + sizeof(h), h.nameLen);
    switch (h.type) {
        case CTRL_BIND: {
            auto w = waiting_.find(name);
            // Expired waiting entries are skipped, and the first live binding takes the channel.
            // If none is live, the BIND is stored for a later local Bind.
            while (w != waiting_.end() && !w->second.empty()) {
                auto b = w->second.front().lock();
                w->second.pop_front();
                if (b != nullptr) {
                    b->txChan.store(h.chan, std::memory_order_release);
                    if (w->second.empty()) {
                        waiting_.erase(w);
                    }
                    return;
                }
            }
            if (w != waiting_.end()) {
                waiting_.erase(w);
            }
            peerBinds_[name].push_back(h.chan);
            return;
        }
        case CTRL_RELEASE: {
            // Removes the withdrawn BIND from the queue of its name; if it is not there, it
            // already paired.
            auto pb = peerBinds_.find(name);
            if (pb != peerBinds_.end()) {
                for (auto it = pb->second.begin(); it != pb->second.end(); ++it) {
                    if (*it == h.chan) {
                        pb->second.erase(it);
                        if (pb->second.empty()) {
                            peerBinds_.erase(pb);
                        }
                        return;
                    }
                }
            }
            // Paired already: the peer gave up a binding whose operations this end will
            // never run either (it was released before its links were complete).
            return;
        }
        case CTRL_ABORT: {
            auto it = byRx_.find(h.chan);
            auto b = it == byRx_.end() ? nullptr : it->second.lock();
            // The abort is applied only when the channel still maps to a live binding of the same
            // name.
            if (b != nullptr && b->name == name) {
                // The code is stored before the flag is released, so a reader that acquires
                // peerAborted == true sees the code.
                b->peerAbortCode.store(h.code, std::memory_order_relaxed);
                b->peerAborted.store(true, std::memory_order_release);
                PLAT_WARNING("[Coll][Conn]peer %s gave up an operation of tag[%s], ret[%d]",
                             spec_.key.c_str(), name.c_str(), h.code);
            }
            return;
        }
        default:
            PLAT_ERROR("[Coll][Conn]unknown control message type[%u] from %s", h.type,
                       spec_.key.c_str());
            return;
    }
}

PelkResult PeerConn::Pump() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (wire_ == nullptr) {
        return state_.load() == FAILED ? failure_.load() : PELK_E_NOT_READY;
    }
    // Finished sends are popped in order, and the first unfinished one stops the sweep. Test
    // errors here are ignored.
    while (!ctrlSends_.empty()) {
        bool done = false;
        (void)wire_->Test(ctrlSends_.front().req, done);
        if (!done) {
            break;
        }
        ctrlSends_.pop_front();
    }
    // What arrived before the connection ended is handled first: a peer may bind a tag
    // and end the connection right after (it finished and left).
    PelkResult ret = PELK_OK;
    // Each finished receive is handled and then reposted, so every message already arrived is
    // processed. A Test, receive or repost error ends the loop and is returned.
    while (ret == PELK_OK) {
        bool done = false;
        ret = wire_->Test(ctrlRecv_, done);
        if (ret != PELK_OK || !done) {
            break;
        }
        if (ctrlRecv_.error != PELK_OK) {
            ret = ctrlRecv_.error;
            break;
        }
        HandleCtrlLocked(ctrlBuf_.data(), ctrlRecv_.bytes);
        ret = PostCtrlRecvLocked();
    }
    if (!deadChans_.empty()) {
        const auto now = std::chrono::steady_clock::now();
        // Every dead channel is drained on each Pump until its deadline passes, then forgotten.
        for (auto it = deadChans_.begin(); it != deadChans_.end();) {
            wire_->DiscardChannel(it->first);
            it = now >= it->second ? deadChans_.erase(it) : std::next(it);
        }
    }
    // No control error, but a broken wire still fails the connection.
    if (ret == PELK_OK && wire_->Broken()) {
        ret = PELK_E_NET;
    }
    return ret;
}

PeerHub::PeerHub(std::shared_ptr<WireFactory> factory) : factory_(std::move(factory)) {}

PeerHub::~PeerHub() {
    // Set before AbortBuilds, so a Build interrupted in Init sees the cancel and returns
    // PELK_E_RETRY.
    stopping_.store(true);
    factory_->AbortBuilds();
    std::list<std::unique_ptr<Builder>> builders;
    std::map<std::string, std::shared_ptr<PeerConn>> conns;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Taken out under the lock; the threads are joined and connections closed after it is
        // released.
        builders.swap(builders_);
        conns.swap(conns_);
    }
    for (auto &b : builders) {
        if (b->thread.joinable()) {
            b->thread.join();
        }
    }
    for (auto &c : conns) {
        c.second->Close();
    }
}

// Joins builder threads that set done. done is their last step, so each join returns promptly.
void PeerHub::ReapLocked() {
    for (auto it = builders_.begin(); it != builders_.end();) {
        if ((*it)->done.load(std::memory_order_acquire)) {
            if ((*it)->thread.joinable()) {
                (*it)->thread.join();
            }
            it = builders_.erase(it);
        } else {
            ++it;
        }
    }
}

std::shared_ptr<PeerConn> PeerHub::Get(const PeerSpec &spec, int64_t timeoutMs) {
    std::shared_ptr<PeerConn> stale;
    std::shared_ptr<PeerConn> conn;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ReapLocked();
        auto it = conns_.find(spec.key);
        if (it != conns_.end()) {
            // A cached connection is returned even while it is still building. Callers then see no
            // wire and Pump returns PELK_E_NOT_READY.
            if (it->second->GetState() != PeerConn::FAILED) {
                return it->second;
            }
            stale = it->second;
        }
        // The new connection replaces a failed one in the map. Holders of the old one keep seeing
        // FAILED, and it is closed after the lock is released.
        conn = std::make_shared<PeerConn>(spec);
        conns_[spec.key] = conn;
        auto builder = std::make_unique<Builder>();
        Builder *raw = builder.get();
        try {
            // The lambda copies conn and spec, so both outlive the call. The hub's destructor
            // joins the thread before the hub is gone.
            builder->thread = std::thread([this, conn, spec, timeoutMs, raw] {
                std::shared_ptr<Wire> wire;
                const PelkResult ret = factory_->Build(spec, timeoutMs, stopping_, wire);
                if (ret == PELK_OK && wire != nullptr) {
                    conn->OnBuilt(std::move(wire));
                } else if (stopping_.load()) {
                    conn->OnBuildFailed(PELK_E_RETRY);
                } else {
                    conn->OnBuildFailed(ret == PELK_OK ? PELK_E_LINK_SETUP : ret);
                }
                raw->done.store(true, std::memory_order_release);
            });
            builders_.push_back(std::move(builder));
        } catch (const std::system_error &e) {
            PLAT_ERROR("[Coll][Hub]cannot start the build of the connection to %s: %s",
                       spec.key.c_str(), e.what());
            // The connection is marked failed and the builder is discarded, so the next Get for
            // this key tries again.
            conn->OnBuildFailed(PELK_E_INNER);
        }
    }
    if (stale != nullptr) {
        stale->Close();
    }
    return conn;
}

size_t PeerHub::ConnCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return conns_.size();
}

}  // namespace coll
}  // namespace pelk
