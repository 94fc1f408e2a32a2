// Point-to-point RDMA link of the embedding service's message passing (emulated over
// TCP): tagged messages plus remote writes and reads on registered memory.
//
// The constructor on a resource record alone makes an object that only posts receive
// work requests on the record's shared receive queues (InitSrqRecvWqe); it has no peer.
#ifndef PELK_PLATFORM_INFRA_NET_TRANSPORT_HETEROG_EVENT_ROCE_H
#define PELK_PLATFORM_INFRA_NET_TRANSPORT_HETEROG_EVENT_ROCE_H

#include <string>

#include "infra/net/transport_heterog.h"

namespace pelk {

class TransportHeterogEventRoce : public TransportHeterog {
public:
    TransportHeterogEventRoce(const std::string &name, const PelkIpAddress &localIp,
                              const PelkIpAddress &remoteIp, uint32_t remotePort,
                              uint32_t localPort, const TransportResourceInfo &res);
    explicit TransportHeterogEventRoce(const TransportResourceInfo &res);
    explicit TransportHeterogEventRoce(const LinkSpec &spec);
    ~TransportHeterogEventRoce() override;

    // Blocks until usable (0) or failed (PELK_E_LINK_SETUP).  An object without a peer:
    // PELK_E_NOT_READY.
    PelkResult Init() override;
    // Posts one receive work request per queue entry on both shared receive queues of
    // the resource record, on the RDMA handle the queues were created on.  Queues that
    // do not exist: PELK_E_MISSING.
    PelkResult InitSrqRecvWqe();

private:
    bool hasPeer_ = true;
    SrqInfoDef srq_[SRQ_NUM];
};

}  // namespace pelk

#endif
