/*
 * Adapts a shared-memory or TCP TransportHeterog link to the Wire interface that the collectives
 * use. LinkWireFactory::Build fills a LinkSpec from the PeerSpec and the factory config, runs the
 * link's blocking Init while the link is registered so AbortBuilds can interrupt it from another
 * thread, and wraps the result in a LinkWire. LinkWire keeps the transport request of each WireReq
 * in its state object, created lazily by Prepare. When Test sees the request finish, it copies the
 * error and byte count into the WireReq.
 */
#include "coll/link_wire.h"

#include <chrono>
#include <thread>
#include <utility>

#include "infra/net/link_request.h"
#include "infra/net/transport_heterog_event_tcp.h"
#include "infra/net/transport_shm_event.h"
#include "log/plat_log.h"

namespace pelk {
namespace coll {
namespace {

// Per-request state. isSend lets Cancel drain a send instead of withdrawing it.
struct LinkReqState : WireReqState {
    LinkRequest lreq;
    bool isSend = false;
};

class LinkWire : public Wire {
public:
    LinkWire(std::unique_ptr<TransportHeterog> link, std::string name, int64_t timeOutMs)
        : link_(std::move(link)), name_(std::move(name)), timeOutMs_(timeOutMs) {}
    ~LinkWire() override { Close(); }

    PelkResult Isend(int32_t chan, const void *buf, uint64_t len, WireReq &req) override {
        LinkReqState &st = Prepare(req);
        st.isSend = true;
        const PelkResult ret = link_->Isend(chan, buf, len, st.lreq);
        // Only a request the link accepted is pending, so after a failed post Test reports it done
        // at once and Cancel does nothing.
        req.pending = ret == PELK_OK;
        return ret;
    }

    PelkResult Irecv(int32_t chan, void *buf, uint64_t cap, WireReq &req) override {
        LinkReqState &st = Prepare(req);
        st.isSend = false;
        const PelkResult ret = link_->Irecv(chan, buf, cap, st.lreq);
        req.pending = ret == PELK_OK;
        return ret;
    }

    PelkResult Test(WireReq &req, bool &done) override {
        // A request never posted, or already finished, counts as done without asking the link, and
        // its error and bytes keep their earlier values.
        if (!req.pending) {
            done = true;
            return PELK_OK;
        }
        auto &st = static_cast<LinkReqState &>(*req.state);
        // Every poll asks the link: on shared memory the polling thread reads what
        // arrived itself (see SetPolling).
        int flag = 0;
        const PelkResult ret = link_->Test(st.lreq, flag);
        if (ret != PELK_OK) {
            return ret;
        }
        // Status is copied exactly once; clearing pending makes later Tests return early.
        done = flag != 0;
        if (done) {
            req.pending = false;
            req.error = st.lreq.Status().error;
            req.bytes = st.lreq.Status().bytes;
        }
        return PELK_OK;
    }

    void Cancel(WireReq &req) override {
        if (!req.pending) {
            return;
        }
        auto &st = static_cast<LinkReqState &>(*req.state);
        if (st.isSend) {
            // A send completes once its bytes left: the peer's link drains them whether
            // or not the peer still waits for them.  Withdrawing one that is being
            // written would end the link every communicator shares with that peer.
            const auto end =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(timeOutMs_);
            bool done = false;
            // Polls every 100 µs until the send finishes, Test fails, or timeOutMs_ has passed.
            // For example, with timeOutMs_ 5000 a stuck send is waited on for about five seconds
            // before it is withdrawn below.
            while (Test(req, done) == PELK_OK && !done && std::chrono::steady_clock::now() < end) {
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
            if (done) {
                return;
            }
        }
        (void)link_->Cancel(st.lreq);
        // A withdrawn request reads as finished with PELK_E_RETRY, so callers do not take its
        // buffer as filled or sent.
        req.pending = false;
        req.error = PELK_E_RETRY;
    }

    void DiscardChannel(int32_t chan) override {
        int flag = 1;
        LinkMessage *msg = nullptr;
        // Each probe yields one queued message on chan, which is discarded. The loop ends when the
        // probe fails or finds nothing, so every message already queued is dropped.
        while (link_->Improbe(chan, flag, msg) == PELK_OK && flag != 0 && msg != nullptr) {
            (void)link_->Discard(msg);
            msg = nullptr;
        }
    }

    bool Broken() const override {
        const int32_t s = link_->GetState();
        // Only failed or closed counts as broken; any other link state does not.
        return s == LINK_STATE_FAILED || s == LINK_STATE_CLOSED;
    }

    void Close() override { (void)link_->DeInit(); }

    void SetPolling(bool on) override { link_->SetCallerPolling(on); }

    std::string Describe() const override { return name_; }

private:
    // State is reused only when this wire created it, which keeps the static_cast valid. A WireReq
    // that is new or was last used on another wire gets fresh state.
    LinkReqState &Prepare(WireReq &req) {
        if (req.owner != this || req.state == nullptr) {
            req.state = std::make_unique<LinkReqState>();
            req.owner = this;
        }
        return static_cast<LinkReqState &>(*req.state);
    }

    std::unique_ptr<TransportHeterog> link_;
    const std::string name_;
    const int64_t timeOutMs_;
};

}  // namespace

LinkWireFactory::LinkWireFactory(LinkWireConfig config) : config_(std::move(config)) {}

PelkResult LinkWireFactory::Build(const PeerSpec &peer, int64_t timeoutMs,
                                  const std::atomic<bool> &cancel, std::shared_ptr<Wire> &out) {
    LinkSpec spec;
    spec.tag = config_.linkTag;
    if (spec.localIp.SetReadableAddress(peer.localAddr) != PELK_OK ||
        spec.remoteIp.SetReadableAddress(peer.remoteAddr) != PELK_OK) {
        PLAT_ERROR("[Coll][Link]bad end points %s and %s", peer.localAddr.c_str(),
                   peer.remoteAddr.c_str());
        return PELK_E_BAD_PARAM;
    }
    spec.localPort = peer.localPort;
    spec.remotePort = peer.remotePort;
    spec.localRank = peer.localWorldRank;
    spec.remoteRank = peer.remoteWorldRank;
    // A non-positive timeout falls back to the configured link timeout.
    spec.timeOutMs = timeoutMs > 0 ? timeoutMs : config_.linkTimeOutMs;
    spec.streamNum = config_.tcpStreams;
    spec.shmRingBytes = config_.shmRingBytes;
    std::unique_ptr<TransportHeterog> link;
    if (peer.sameServer) {
        link = std::make_unique<TransportShmEvent>(spec);
    } else {
        link = std::make_unique<TransportHeterogEventTcp>(spec);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The cancel check and the insert share the mutex with AbortBuilds. Either the cancel is
        // seen here, or the link is in building_ before AbortBuilds walks the set and gets
        // aborted.
        if (cancel.load()) {
            return PELK_E_RETRY;
        }
        building_.insert(link.get());
    }
    const PelkResult ret = link->Init(peer.localWorldRank, peer.remoteWorldRank);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Removed before DeInit or wrapping, so AbortBuilds never touches a link that has left
        // this function.
        building_.erase(link.get());
    }
    if (ret != PELK_OK) {
        (void)link->DeInit();
        // A failure while cancellation is set is reported as PELK_E_RETRY, which the hub treats as
        // shutting down rather than as a link fault.
        return cancel.load() ? PELK_E_RETRY : ret;
    }
    // The wire is shared by every operation between the two processes; each operation
    // bounds its own waits.
    link->SetOpTimeOut(config_.linkTimeOutMs);
    // The name has the form "shm|tcp local:port<->remote:port" and is returned only by Describe,
    // for logs.
    const std::string name = std::string(peer.sameServer ? "shm " : "tcp ") + peer.localAddr + ":" +
                             std::to_string(peer.localPort) + "<->" + peer.remoteAddr + ":" +
                             std::to_string(peer.remotePort);
    out = std::make_shared<LinkWire>(std::move(link), name, config_.linkTimeOutMs);
    return PELK_OK;
}

// Aborts links whose Init is still running, so those Build calls return instead of waiting out
// their timeout.
void LinkWireFactory::AbortBuilds() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto *link : building_) {
        link->Abort();
    }
}

}  // namespace coll
}  // namespace pelk
