// Turns a link constructor's arguments into a LinkSpec.
#ifndef PELK_PLATFORM_INFRA_SRC_NET_LINK_ARGS_H
#define PELK_PLATFORM_INFRA_SRC_NET_LINK_ARGS_H

#include <string>

#include "infra/net/transport_heterog.h"

namespace pelk {
namespace fabric {

// Takes the tag and both endpoints as they are given. From res it takes only the timeout, the
// stream count, the ring size and the two pool memories. Every other LinkSpec field keeps its
// default value.
inline LinkSpec MakeSpec(const std::string &tag, const PelkIpAddress &localIp, uint32_t localPort,
                         const PelkIpAddress &remoteIp, uint32_t remotePort,
                         const TransportResourceInfo &res) {
    LinkSpec s;
    s.tag = tag;
    s.localIp = localIp;
    s.localPort = localPort;
    s.remoteIp = remoteIp;
    s.remotePort = remotePort;
    s.timeOutMs = res.linkTimeOutMs;
    s.streamNum = res.linkStreamNum;
    s.shmRingBytes = res.shmRingBytes;
    s.msgPool = res.msgInfosMem;
    s.reqPool = res.reqInfosMem;
    return s;
}

}  // namespace fabric
}  // namespace pelk

#endif
