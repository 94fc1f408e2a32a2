// The common half of both memory transports: descriptor exchange, the ranges enabled on
// the transport, the range test and the hand-over of transfers to a stream.  The two
// roads supply how a checked range is reached (Move).
#ifndef PELK_PLATFORM_INFRA_SRC_ONESIDED_TRANSPORT_MEM_IMPL_H
#define PELK_PLATFORM_INFRA_SRC_ONESIDED_TRANSPORT_MEM_IMPL_H

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "infra/net/mem_region.h"
#include "infra/net/transport_mem.h"
#include "infra/pelk_socket.h"

namespace pelk {
namespace onesided {

// Descriptors one exchange accepts from a peer at most.
constexpr uint32_t EXCHANGE_MAX_DESCS = 65536;

class TransportMemBase : public TransportMem,
                         public std::enable_shared_from_this<TransportMemBase> {
public:
    TransportMemBase(bool rdma, PelkNetDevCtx netDevCtx, const AttrInfo &attr)
        : rdma_(rdma), netDevCtx_(netDevCtx), attr_(attr) {}

    PelkResult ExchangeMemDesc(const PelkMemDescs &local, PelkMemDescs &remote,
                               uint32_t &actualNum) override;
    PelkResult EnableMemAccess(const PelkMemDesc &desc, PelkMem &mem) override;
    PelkResult DisableMemAccess(const PelkMemDesc &desc) override;
    PelkResult SetDataSocket(const std::shared_ptr<PelkSocket> &socket) override;
    PelkResult SetQpSocket(const std::shared_ptr<PelkSocket> &socket) override;
    PelkResult WriteAsync(const Buffer &remoteBuf, const Buffer &localBuf, void *stream) override;
    PelkResult ReadAsync(const Buffer &localBuf, const Buffer &remoteBuf, void *stream) override;
    PelkResult AddOpFence(void *stream) override;

    // One checked transfer: `len` bytes between local memory and the peer's `remoteAddr`
    // inside `range`.
    struct Range {
        uint64_t addr = 0;
        uint64_t size = 0;
        uint32_t key = 0;
        uint32_t pid = 0;
        bool arena = false;
        uint64_t enabledAt = 0;  // order of enabling on this transport: later is newer
    };
    virtual PelkResult Move(bool isWrite, void *local, uint64_t remoteAddr, uint64_t len,
                            const Range &range) = 0;

protected:
    // Whether the peer's descriptor may be enabled here (the road's own test).
    virtual bool Admits(const PelkMemExportInfo &info) const = 0;
    // Readies the road for an admitted descriptor (maps what must be mapped).  0 or why not.
    virtual PelkResult Prepare(const PelkMemExportInfo &info) {
        (void)info;
        return PELK_OK;
    }
    // Waits for the accesses Move left in flight; the first failure among them.
    virtual PelkResult Drain() { return PELK_OK; }
    // False once the road knows the peer is gone (checked before every move and at every
    // fence).
    virtual bool PeerAlive() const { return true; }
    // The flag sent with a local descriptor: 1 when the peer may use it.
    virtual uint32_t OpenToPeer(const PelkMemDesc &desc) const = 0;

    const bool rdma_;
    const PelkNetDevCtx netDevCtx_;
    const AttrInfo attr_;
    std::shared_ptr<PelkSocket> dataSocket_;
    std::shared_ptr<PelkSocket> qpSocket_;

private:
    PelkResult Issue(bool isWrite, void *local, uint64_t remoteAddr, uint64_t len, void *stream);
    static void RunOnStream(void *arg);

    std::mutex mutex_;
    std::map<std::string, uint32_t> received_;   // guarded by mutex_; text to open flag
    std::map<std::string, Range> enabled_;       // guarded by mutex_; text to range
    uint64_t enables_ = 0;                       // guarded by mutex_; enables so far
    std::atomic<int32_t> streamError_{PELK_OK};  // first failure on a stream since the fence
};

std::shared_ptr<TransportMem> MakeIpcTransport(PelkNetDevCtx netDevCtx,
                                               const TransportMem::AttrInfo &attr);
std::shared_ptr<TransportMem> MakeRdmaTransport(PelkNetDevCtx netDevCtx,
                                                const TransportMem::AttrInfo &attr);

}  // namespace onesided
}  // namespace pelk

#endif
