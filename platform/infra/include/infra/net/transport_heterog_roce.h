// RDMA link of the embedding service (emulated over TCP): tagged messages plus remote
// writes and reads on registered memory.
//
// Init starts the build and answers at once (0, or PELK_E_LINK_SETUP when it could not
// be started); WaitBuildLinkComplete waits for it.  Data operations on a link still
// being built wait for the build first (bounded by the link time-out).
#ifndef PELK_PLATFORM_INFRA_NET_TRANSPORT_HETEROG_ROCE_H
#define PELK_PLATFORM_INFRA_NET_TRANSPORT_HETEROG_ROCE_H

#include <string>

#include "infra/net/transport_heterog.h"

namespace pelk {

class TransportHeterogRoce : public TransportHeterog {
public:
    TransportHeterogRoce(const std::string &tag, const PelkIpAddress &localIp,
                         const PelkIpAddress &remoteIp, uint32_t remotePort, uint32_t localPort,
                         const TransportResourceInfo &res);
    explicit TransportHeterogRoce(const LinkSpec &spec);
    ~TransportHeterogRoce() override;

    PelkResult Init() override;
    PelkResult Init(uint32_t localRank, uint32_t remoteRank) override;

    // What the resource record said when the link was made.
    uint32_t QpMode() const { return qpMode_; }
    bool IsHostUseDevNic() const { return isHostUseDevNic_; }
    bool IsRemoteVox() const { return isRemoteVox_; }

private:
    uint32_t qpMode_ = NORMAL_QP_MODE;
    bool isHostUseDevNic_ = false;
    bool isRemoteVox_ = false;
};

}  // namespace pelk

#endif
