#include "infra/net/transport_heterog_roce.h"

#include "net/link_args.h"

namespace pelk {

TransportHeterogRoce::TransportHeterogRoce(const std::string &tag, const PelkIpAddress &localIp,
                                           const PelkIpAddress &remoteIp, uint32_t remotePort,
                                           uint32_t localPort, const TransportResourceInfo &res)
    : TransportHeterog("TransportHeterogRoce", Road::RDMA,
                       fabric::MakeSpec(tag, localIp, localPort, remoteIp, remotePort, res)),
      qpMode_(res.qpMode),
      isHostUseDevNic_(res.isHostUseDevNic != 0),
      isRemoteVox_(res.isRemoteVox != 0) {}

TransportHeterogRoce::TransportHeterogRoce(const LinkSpec &spec)
    : TransportHeterog("TransportHeterogRoce", Road::RDMA, spec) {}

TransportHeterogRoce::~TransportHeterogRoce() = default;

PelkResult TransportHeterogRoce::Init() {
    return StartBuild();
}

PelkResult TransportHeterogRoce::Init(uint32_t localRank, uint32_t remoteRank) {
    SetRanks(localRank, remoteRank);
    return StartBuild();
}

}  // namespace pelk
