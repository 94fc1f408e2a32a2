// TCP link: tagged messages over one or more TCP connections.
//
// Built by the embedding service between a worker and a parameter server on different
// servers in TCP mode.  Init() matches the peer by end points; Init(localRank,
// remoteRank) by ranks.  Both block until the link is usable or the link time-out
// (TransportResourceInfo::linkTimeOutMs) has passed.
#ifndef PELK_PLATFORM_INFRA_NET_TRANSPORT_HETEROG_EVENT_TCP_H
#define PELK_PLATFORM_INFRA_NET_TRANSPORT_HETEROG_EVENT_TCP_H

#include <string>

#include "infra/net/transport_heterog.h"

namespace pelk {

class TransportHeterogEventTcp : public TransportHeterog {
public:
    TransportHeterogEventTcp(const std::string &tag, const PelkIpAddress &localIp,
                             const PelkIpAddress &remoteIp, uint32_t remotePort, uint32_t localPort,
                             int32_t devicePhyId, const TransportResourceInfo &res);
    explicit TransportHeterogEventTcp(const LinkSpec &spec);
    ~TransportHeterogEventTcp() override;

    PelkResult Init() override;
    PelkResult Init(uint32_t localRank, uint32_t remoteRank) override;
};

}  // namespace pelk

#endif
