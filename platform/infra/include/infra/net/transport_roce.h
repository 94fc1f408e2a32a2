// RDMA link over the host NIC (emulated over TCP): tagged messages plus remote writes
// and reads on registered memory.  Init blocks until usable or the time-out.
#ifndef PELK_PLATFORM_INFRA_NET_TRANSPORT_ROCE_H
#define PELK_PLATFORM_INFRA_NET_TRANSPORT_ROCE_H

#include "infra/net/transport_heterog.h"

namespace pelk {

struct TagMachinePara;
class NotifyPool;

class TransportRoce : public TransportHeterog {
public:
    // The link of para.tag between para.localUserRank and para.remoteUserRank.
    TransportRoce(void *dispatcher, NotifyPool *notifyPool, TagMachinePara &para,
                  int64_t linkTimeOutMs, const PelkIpAddress &localIp,
                  const PelkIpAddress &remoteIp, uint32_t localPort, uint32_t remotePort,
                  const TransportResourceInfo &res, uint32_t qpFlag, bool flag0, bool flag1);
    explicit TransportRoce(const LinkSpec &spec);
    ~TransportRoce() override;

    PelkResult Init() override;
};

}  // namespace pelk

#endif
