// RDMA road: the fabric's emulated RDMA link between the two ends of the data socket.
// The owner applies a remote write or read only inside a range it registered and with
// that range's key.
#include <sys/socket.h>

#include <mutex>
#include <vector>

#include "infra/net/link_request.h"
#include "infra/net/transport_roce.h"
#include "net/net_util.h"
#include "onesided/transport_mem_impl.h"

namespace pelk {
namespace onesided {
namespace {

// Fills out with this end's address (peer false) or the far end's (peer true); len must hold the
// buffer capacity on entry, because the call writes back the actual length.
bool EndPoint(int fd, bool peer, fabric::SockAddr &out) {
    out.len = sizeof(out.ss);
    const int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr *>(&out.ss), &out.len)
                        : getsockname(fd, reinterpret_cast<sockaddr *>(&out.ss), &out.len);
    return rc == 0;
}

class TransportMemRdma : public TransportMemBase {
public:
    TransportMemRdma(PelkNetDevCtx netDevCtx, const AttrInfo &attr)
        : TransportMemBase(true, netDevCtx, attr) {}
    // Tears down the link only if Connect left one initialized.
    ~TransportMemRdma() override {
        if (link_ != nullptr) {
            (void)link_->DeInit();
        }
    }

    PelkResult Connect(int32_t timeout) override {
        if (dataSocket_ == nullptr) {
            return PELK_E_NOT_READY;
        }
        fabric::SockAddr self;
        fabric::SockAddr peer;
        if (!EndPoint(dataSocket_->Fd(), false, self) || !EndPoint(dataSocket_->Fd(), true, peer)) {
            return PELK_E_LINK_SETUP;
        }
        // The accepting end listens where the data socket met; the other end connects there.
        const bool accepting = dataSocket_->GetLocalRole() == 1;
        const fabric::SockAddr &listenEp = accepting ? self : peer;
        const fabric::SockAddr &connectEp = accepting ? peer : self;
        LinkSpec spec;
        // Both ends build the same tag: the accepting end's self is the other end's peer, so
        // listenEp and connectEp name the same two addresses on each side.
        spec.tag = "onesided-mem:" + listenEp.Text() + ">" + connectEp.Text();
        spec.localIp = PelkIpAddress(self.HostText());
        // Only the accepting end names a local port and only the connecting end names a remote
        // port; 0 leaves the other one unset.
        spec.localPort = accepting ? self.Port() : 0;
        spec.remoteIp = PelkIpAddress(peer.HostText());
        spec.remotePort = accepting ? 0 : peer.Port();
        spec.localRank = attr_.localRankId;
        spec.remoteRank = attr_.remoteRankId;
        // A positive timeout is in seconds, so 5 gives 5000 ms; otherwise the data socket's own
        // timeout is used.
        spec.timeOutMs =
            timeout > 0 ? static_cast<int64_t>(timeout) * 1000 : dataSocket_->TimeOutMs();
        link_ = std::make_unique<TransportRoce>(spec);
        link_->SetOpTimeOut(dataSocket_->TimeOutMs());
        const PelkResult ret = link_->Init();
        if (ret != PELK_OK) {
            // A failed Init leaves no link, so later Moves return PELK_E_NOT_READY, and Connect
            // may be called again.
            link_.reset();
            return PELK_E_LINK_SETUP;
        }
        return PELK_OK;
    }

    // Posts the access; the fence waits for it, so the items of a batch are in flight
    // together.
    PelkResult Move(bool isWrite, void *local, uint64_t remoteAddr, uint64_t len,
                    const Range &range) override {
        if (link_ == nullptr) {
            return PELK_E_NOT_READY;
        }
        // The request must outlive the posted access, so it stays in pending_ until Drain waits on
        // it.
        auto req = std::make_unique<LinkRequest>();
        const PelkResult ret = isWrite ? link_->Write(local, remoteAddr, range.key, len, *req)
                                       : link_->Read(local, remoteAddr, range.key, len, *req);
        if (ret != PELK_OK) {
            return ret;
        }
        std::lock_guard<std::mutex> lock(pendingMutex_);
        pending_.push_back(std::move(req));
        return PELK_OK;
    }

    PelkResult Drain() override {
        std::vector<std::unique_ptr<LinkRequest>> reqs;
        {
            std::lock_guard<std::mutex> lock(pendingMutex_);
            // Swapping the list out under the lock lets new Moves queue while these are waited on;
            // the new ones wait for the next Drain.
            reqs.swap(pending_);
        }
        PelkResult first = PELK_OK;
        for (auto &req : reqs) {
            // Every request is waited on even after a failure, so none is freed while still in
            // flight; the first failure is the one returned.
            const PelkResult ret = link_->Wait(*req);
            if (first == PELK_OK) {
                first = ret;
            }
        }
        return first;
    }

protected:
    // Only descriptors exported for RDMA are admitted on this road.
    bool Admits(const PelkMemExportInfo &info) const override { return info.rdma; }
    uint32_t OpenToPeer(const PelkMemDesc &desc) const override {
        (void)desc;
        // Every local descriptor is offered; the peer's access is then bounded by the owner's
        // registered range and key.
        return 1;
    }

private:
    std::unique_ptr<TransportRoce> link_;
    std::mutex pendingMutex_;
    std::vector<std::unique_ptr<LinkRequest>> pending_;  // guarded by pendingMutex_
};

}  // namespace

std::shared_ptr<TransportMem> MakeRdmaTransport(PelkNetDevCtx netDevCtx,
                                                const TransportMem::AttrInfo &attr) {
    return std::make_shared<TransportMemRdma>(netDevCtx, attr);
}

}  // namespace onesided
}  // namespace pelk
