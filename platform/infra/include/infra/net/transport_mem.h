// Memory transport of a one-sided connection: moves bytes to and from memory a peer
// registered, without the peer's participation.
//
// Two kinds: IPC (one host; the peer's memory is reached with process_vm_readv and
// process_vm_writev, and only memory the peer granted to this process) and RDMA (the
// fabric's emulated RDMA link; the owner applies an access only inside a range it
// registered and with that range's key).  Life:
//   Create -> SetDataSocket [-> SetQpSocket] -> Connect -> ExchangeMemDesc ->
//   EnableMemAccess -> WriteAsync / ReadAsync / AddOpFence ... -> DisableMemAccess
// Every transfer must lie, with its length, inside a range enabled on this transport;
// otherwise it answers 1 and no byte moves.  Transfers on a null stream run on the
// caller's thread and answer their own result; on a stream they run in order on the
// stream's thread and a failure there is answered by the fence.  IPC memory in the
// peer's shared device-memory arena is reached through a mapping of that arena (each
// range checked against the peer's live allocations); other IPC memory with
// process_vm_readv / process_vm_writev.  Every wait on the peer ends at the link
// time-out (PELK_E_NET).
//
// Threads: the owner's thread calls everything; the stream thread only runs transfers.
#ifndef PELK_PLATFORM_INFRA_NET_TRANSPORT_MEM_H
#define PELK_PLATFORM_INFRA_NET_TRANSPORT_MEM_H

#include <cstdint>
#include <memory>

#include "infra/net/net_layer.h"
#include "pelk/pelk_one_sided.h"
#include "pelk/pelk_result.h"

namespace pelk {

class NotifyPool;
class PelkSocket;

class TransportMem {
public:
    enum TpType : int32_t { IPC = 0, ROCE = 1 };
    struct AttrInfo {
        uint32_t localRankId = 0;
        uint32_t remoteRankId = 0;
        uint32_t sdid = 0;      // super-device word
        uint32_t serverId = 0;  // server index word
    };
    struct Buffer {
        void *addr = nullptr;
        uint64_t size = 0;
    };

    // A transport of `type`; null for an unknown type.
    static std::shared_ptr<TransportMem> Create(TpType type,
                                                std::unique_ptr<NotifyPool> &notifyPool,
                                                PelkNetDevCtx netDevCtx, void *transportCtx,
                                                const AttrInfo &attr);
    virtual ~TransportMem() = default;
    TransportMem(const TransportMem &) = delete;
    TransportMem &operator=(const TransportMem &) = delete;

    // Sends every descriptor of `local` and receives the peer's; at most
    // remote.arrayLength are written to remote.array, actualNum tells how many.  The end
    // of local role 1 receives first.  No data socket: 7; peer gone or silent: 19; the
    // peer sends more than 65536 descriptors: 19.
    virtual PelkResult ExchangeMemDesc(const PelkMemDescs &local, PelkMemDescs &remote,
                                       uint32_t &actualNum) = 0;
    // Enables a descriptor received on this transport; mem tells where it is reached.
    // Never received here: 6; not open to this process (not granted, another process's
    // or another road's memory): 1.
    virtual PelkResult EnableMemAccess(const PelkMemDesc &desc, PelkMem &mem) = 0;
    // Not enabled: 6.
    virtual PelkResult DisableMemAccess(const PelkMemDesc &desc) = 0;
    virtual PelkResult SetDataSocket(const std::shared_ptr<PelkSocket> &socket) = 0;
    virtual PelkResult SetQpSocket(const std::shared_ptr<PelkSocket> &socket) = 0;
    // IPC: 0.  RDMA: builds the emulated link within `timeout` seconds (<= 0: the link
    // time-out); PELK_E_LINK_SETUP when it could not.
    virtual PelkResult Connect(int32_t timeout) = 0;
    virtual PelkResult WriteAsync(const Buffer &remoteBuf, const Buffer &localBuf,
                                  void *stream) = 0;
    virtual PelkResult ReadAsync(const Buffer &localBuf, const Buffer &remoteBuf, void *stream) = 0;
    // Waits until the transfers issued before it on `stream` ran; answers the first
    // failure among them, or PELK_E_NET when the peer is known to be gone.
    virtual PelkResult AddOpFence(void *stream) = 0;

protected:
    TransportMem() = default;
};

}  // namespace pelk

#endif
