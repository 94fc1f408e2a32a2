/*
 * TCP variant of the heterogeneous transport: the constructors only give the base class a link
 * spec, and the physical device id is ignored. Init builds the link with StartBuild followed by
 * AwaitBuild.
 */
#include "infra/net/transport_heterog_event_tcp.h"

#include "net/link_args.h"

namespace pelk {

TransportHeterogEventTcp::TransportHeterogEventTcp(
    const std::string &tag, const PelkIpAddress &localIp, const PelkIpAddress &remoteIp,
    uint32_t remotePort, uint32_t localPort, int32_t devicePhyId, const TransportResourceInfo &res)
    : TransportHeterog("TransportHeterogEventTcp", Road::TCP,
                       fabric::MakeSpec(tag, localIp, localPort, remoteIp, remotePort, res)) {
    (void)devicePhyId;
}

TransportHeterogEventTcp::TransportHeterogEventTcp(const LinkSpec &spec)
    : TransportHeterog("TransportHeterogEventTcp", Road::TCP, spec) {}

TransportHeterogEventTcp::~TransportHeterogEventTcp() = default;

PelkResult TransportHeterogEventTcp::Init() {
    const PelkResult ret = StartBuild();
    return ret != PELK_OK ? ret : AwaitBuild();
}

// Ranks are set before the build starts, so the build and later envelope rank checks see them.
PelkResult TransportHeterogEventTcp::Init(uint32_t localRank, uint32_t remoteRank) {
    SetRanks(localRank, remoteRank);
    return Init();
}

}  // namespace pelk
