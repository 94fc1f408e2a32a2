/*
 * Pairs two ranks' connection requests into one in-memory pipe. Wires then carry messages between
 * the two ends by copying them under the pipe's mutex. The first rank to call Build for a pair
 * offers a MemPipe and waits; the second takes the offer, and each gets a MemWire on its own side
 * (0 for the one that offered, 1 for the one that took it). A send is copied into the oldest
 * receive posted on its channel, or queued until a receive arrives. Breaking a pipe, through
 * Close, the wire's destructor or BreakPair, fails every waiting receive on both sides with
 * PELK_E_NET. The fabric also counts data-channel sends and waiting receives; channel 0 is left
 * out of both counts.
 */
#include "mem_fabric.h"

#include <chrono>
#include <cstring>
#include <deque>
#include <set>

namespace alg_test {

using pelk::coll::PeerSpec;
using pelk::coll::Wire;
using pelk::coll::WireFactory;
using pelk::coll::WireReq;
using pelk::coll::WireReqState;

// State of one request, read and written only under the pipe's mutex. A waiting receive is
// referenced from its pipe's posted queue until a send matches it, Cancel removes it, or the pipe
// breaks.
struct MemReqState : WireReqState {
    bool isRecv = false;
    bool done = false;
    PelkResult error = PELK_OK;
    uint64_t bytes = 0;
    char *buf = nullptr;
    uint64_t cap = 0;
    int32_t chan = 0;
};

struct MemPipe {
    std::mutex mu;
    bool broken = false;  // guarded by mu
    // dir[i]: messages travelling to side i; guarded by mu.
    struct Dir {
        // Receives waiting on each channel, matched in posting order, and copies of messages that
        // arrived before any receive was posted.
        std::map<int32_t, std::deque<MemReqState *>> posted;
        std::map<int32_t, std::deque<std::vector<char>>> unexpected;
    } dir[2];

    // The caller holds mu. This fails and drops every waiting receive, but leaves queued
    // unexpected messages in place, so WaitingMessages still counts them.
    void BreakLocked() {
        broken = true;
        for (auto &d : dir) {
            for (auto &q : d.posted) {
                for (auto *st : q.second) {
                    st->done = true;
                    st->error = PELK_E_NET;
                }
            }
            d.posted.clear();
        }
    }
};

namespace {

class MemWire : public Wire {
public:
    MemWire(std::shared_ptr<MemPipe> pipe, int side, std::string local, const std::string &peer,
            MemFabric *fabric)
        : pipe_(std::move(pipe)),
          side_(side),
          local_(std::move(local)),
          name_(local_ + "<->" + peer),
          fabric_(fabric) {}
    ~MemWire() override { Close(); }

    // A send completes at once because its bytes are copied before returning. Failures reach the
    // sender only through Test: a broken pipe gives PELK_E_NET, while the return value is always
    // PELK_OK.
    PelkResult Isend(int32_t chan, const void *buf, uint64_t len, WireReq &req) override {
        MemReqState &st = Prepare(req);
        std::lock_guard<std::mutex> lock(pipe_->mu);
        st.isRecv = false;
        st.done = true;
        st.bytes = len;
        st.error = pipe_->broken ? PELK_E_NET : PELK_OK;
        req.pending = true;
        if (pipe_->broken) {
            return PELK_OK;
        }
        if (chan != 0) {
            fabric_->dataMessages_.fetch_add(1);
        }
        // Messages for the peer go to the other side's direction; this side's receives read
        // dir[side_].
        auto &d = pipe_->dir[1 - side_];
        auto q = d.posted.find(chan);
        if (q != d.posted.end() && !q->second.empty()) {
            MemReqState *r = q->second.front();
            q->second.pop_front();
            r->done = true;
            // An oversized message completes the receive with PELK_E_BAD_PARAM and is dropped. The
            // sender still sees success.
            if (len > r->cap) {
                r->error = PELK_E_BAD_PARAM;
            } else {
                if (len > 0) {
                    std::memcpy(r->buf, buf, len);
                }
                r->bytes = len;
                r->error = PELK_OK;
            }
            return PELK_OK;
        }
        const char *p = static_cast<const char *>(buf);
        d.unexpected[chan].emplace_back(p, p + len);
        return PELK_OK;
    }

    // Takes the oldest queued message on chan if there is one. If that message exceeds cap, it is
    // consumed anyway and the receive fails with PELK_E_BAD_PARAM.
    PelkResult Irecv(int32_t chan, void *buf, uint64_t cap, WireReq &req) override {
        MemReqState &st = Prepare(req);
        std::lock_guard<std::mutex> lock(pipe_->mu);
        st.isRecv = true;
        st.done = false;
        st.buf = static_cast<char *>(buf);
        st.cap = cap;
        st.chan = chan;
        req.pending = true;
        if (pipe_->broken) {
            st.done = true;
            st.error = PELK_E_NET;
            return PELK_OK;
        }
        auto &d = pipe_->dir[side_];
        auto u = d.unexpected.find(chan);
        if (u != d.unexpected.end() && !u->second.empty()) {
            std::vector<char> msg = std::move(u->second.front());
            u->second.pop_front();
            st.done = true;
            if (msg.size() > cap) {
                st.error = PELK_E_BAD_PARAM;
            } else {
                if (!msg.empty()) {
                    std::memcpy(buf, msg.data(), msg.size());
                }
                st.bytes = msg.size();
                st.error = PELK_OK;
            }
            return PELK_OK;
        }
        // The queue keeps a raw pointer to req.state. That state must stay alive until Test
        // reports the receive done, Cancel removes it, or the pipe breaks.
        d.posted[chan].push_back(&st);
        if (chan != 0) {
            fabric_->NoteWaitingReceive(local_);
        }
        return PELK_OK;
    }

    // A request that is not pending reports done and is left unchanged. On completion, error and
    // bytes are copied into req once and pending is cleared.
    PelkResult Test(WireReq &req, bool &done) override {
        if (!req.pending) {
            done = true;
            return PELK_OK;
        }
        auto *st = static_cast<MemReqState *>(req.state.get());
        std::lock_guard<std::mutex> lock(pipe_->mu);
        done = st->done;
        if (done) {
            req.pending = false;
            req.error = st->error;
            req.bytes = st->bytes;
        }
        return PELK_OK;
    }

    // Only a still-waiting receive needs unlinking from the queue. Every cancelled request ends
    // with PELK_E_RETRY, even one whose state had already completed.
    void Cancel(WireReq &req) override {
        if (!req.pending) {
            return;
        }
        auto *st = static_cast<MemReqState *>(req.state.get());
        std::lock_guard<std::mutex> lock(pipe_->mu);
        if (st->isRecv && !st->done) {
            auto &q = pipe_->dir[side_].posted[st->chan];
            for (auto it = q.begin(); it != q.end(); ++it) {
                if (*it == st) {
                    q.erase(it);
                    break;
                }
            }
        }
        req.pending = false;
        req.error = PELK_E_RETRY;
    }

    // Drops messages queued for this side on chan. Receives already posted on chan stay posted.
    void DiscardChannel(int32_t chan) override {
        std::lock_guard<std::mutex> lock(pipe_->mu);
        pipe_->dir[side_].unexpected.erase(chan);
    }

    bool Broken() const override {
        std::lock_guard<std::mutex> lock(pipe_->mu);
        return pipe_->broken;
    }

    // Breaks the shared pipe, so the peer's end sees it broken too. A second call does nothing.
    void Close() override {
        std::lock_guard<std::mutex> lock(pipe_->mu);
        if (!pipe_->broken) {
            pipe_->BreakLocked();
        }
    }

    std::string Describe() const override { return "mem " + name_; }

private:
    // State is reused only when this wire prepared it last. A request last used on another wire
    // gets new state.
    MemReqState &Prepare(WireReq &req) {
        if (req.owner != this || req.state == nullptr) {
            req.state = std::make_unique<MemReqState>();
            req.owner = this;
        }
        return *static_cast<MemReqState *>(req.state.get());
    }

    std::shared_ptr<MemPipe> pipe_;
    const int side_;
    const std::string local_;
    const std::string name_;
    MemFabric *const fabric_;
};

class MemFactory : public WireFactory {
public:
    MemFactory(std::shared_ptr<MemFabric> fabric, std::string local)
        : fabric_(std::move(fabric)), local_(std::move(local)) {}
    PelkResult Build(const PeerSpec &peer, int64_t timeoutMs, const std::atomic<bool> &cancel,
                     std::shared_ptr<Wire> &out) override {
        return fabric_->Build(local_, peer, timeoutMs, cancel, out);
    }

private:
    std::shared_ptr<MemFabric> fabric_;
    std::string local_;
};

}  // namespace

std::shared_ptr<WireFactory> MemFabric::Factory(const std::string &localKey) {
    return std::make_shared<MemFactory>(shared_from_this(), localKey);
}

// Rendezvous: for ranks r0 and r1, if r0 calls first it stores offers_[(r0,r1)]. r1 then finds
// that key as {peer.key, local}, removes it and builds side 1. Only the taker increments builds_,
// so each connected pair counts once.
PelkResult MemFabric::Build(const std::string &local, const PeerSpec &peer, int64_t timeoutMs,
                            const std::atomic<bool> &cancel, std::shared_ptr<Wire> &out) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto theirs = offers_.find({peer.key, local});
    if (theirs != offers_.end()) {
        auto pipe = theirs->second;
        offers_.erase(theirs);
        live_[{local, peer.key}] = pipe;
        ++builds_;
        cv_.notify_all();
        out = std::make_shared<MemWire>(pipe, 1, local, peer.key, this);
        return PELK_OK;
    }
    auto pipe = std::make_shared<MemPipe>();
    const auto key = std::make_pair(local, peer.key);
    offers_[key] = pipe;
    // The offerer polls every 5 ms, because wait_for releases mutex_ so the taker can run. An
    // offer that is gone or replaced means it was taken. Cancel and timeout both withdraw the
    // offer first.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
        auto it = offers_.find(key);
        if (it == offers_.end() || it->second != pipe) {
            live_[key] = pipe;
            out = std::make_shared<MemWire>(pipe, 0, local, peer.key, this);
            return PELK_OK;
        }
        if (cancel.load()) {
            offers_.erase(it);
            return PELK_E_RETRY;
        }
        if (std::chrono::steady_clock::now() >= end) {
            offers_.erase(it);
            return PELK_E_LINK_SETUP;
        }
        cv_.wait_for(lock, std::chrono::milliseconds(5));
    }
}

// live_ holds one entry per side of a pair, so both orderings are tried. Entries are weak, so
// pipes whose wires are all destroyed are skipped.
void MemFabric::BreakPair(const std::string &a, const std::string &b) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto &key : {std::make_pair(a, b), std::make_pair(b, a)}) {
        auto it = live_.find(key);
        if (it == live_.end()) {
            continue;
        }
        if (auto pipe = it->second.lock()) {
            std::lock_guard<std::mutex> pl(pipe->mu);
            pipe->BreakLocked();
        }
    }
}

// Counts queued messages on nonzero channels only. Each pipe is visited once, although both of its
// ends are listed in live_.
size_t MemFabric::WaitingMessages() {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    std::set<MemPipe *> seen;  // both ends name the same pipe
    for (auto &entry : live_) {
        auto pipe = entry.second.lock();
        if (pipe != nullptr && seen.insert(pipe.get()).second) {
            std::lock_guard<std::mutex> pl(pipe->mu);
            for (auto &d : pipe->dir) {
                for (auto &q : d.unexpected) {
                    n += q.first != 0 ? q.second.size() : 0;
                }
            }
        }
    }
    return n;
}

// This count only ever grows, so AwaitWaitingReceive succeeds once any such receive has happened
// since the fabric was created.
void MemFabric::NoteWaitingReceive(const std::string &rankKey) {
    std::lock_guard<std::mutex> lock(waitingMutex_);
    ++waitingReceives_[rankKey];
    waitingCv_.notify_all();
}

bool MemFabric::AwaitWaitingReceive(const std::string &rankKey,
                                    std::chrono::milliseconds deadline) {
    std::unique_lock<std::mutex> lock(waitingMutex_);
    // operator[] inserts a zero count for a key not seen yet, so the predicate is safe for unknown
    // ranks.
    return waitingCv_.wait_for(lock, deadline, [&] { return waitingReceives_[rankKey] > 0; });
}

int MemFabric::BuildCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return builds_;
}

std::string RankKey(uint32_t rank) {
    return "r" + std::to_string(rank);
}

// The peer list covers every rank, including the local rank itself. A non-empty serverOf needs at
// least size entries, because it is indexed by every rank.
pelk::coll::CommSpec MakeSpec(uint32_t rank, uint32_t size, const std::vector<uint32_t> &serverOf,
                              int64_t linkTimeoutMs) {
    pelk::coll::CommSpec spec;
    spec.rank = rank;
    spec.size = size;
    spec.linkTimeoutMs = linkTimeoutMs;
    spec.serverOf = serverOf.empty() ? std::vector<uint32_t>(size, 0) : serverOf;
    for (uint32_t r = 0; r < size; ++r) {
        PeerSpec p;
        p.key = RankKey(r);
        p.localKey = RankKey(rank);
        p.localWorldRank = rank;
        p.remoteWorldRank = r;
        p.sameServer = spec.serverOf[r] == spec.serverOf[rank];
        spec.peers.push_back(p);
    }
    return spec;
}

}  // namespace alg_test
