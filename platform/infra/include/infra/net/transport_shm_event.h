// Shared-memory link between two processes (or threads) of one server: a POSIX
// shared-memory segment holding one ring per direction.  A waiting side spins for a
// few microseconds and then sleeps on a futex of the segment; a dead peer process is
// noticed within a fraction of a second.  Init blocks until both ends joined the
// segment or the link time-out passed; the segment's name is removed once joined, so
// nothing is left in /dev/shm.
#ifndef PELK_PLATFORM_INFRA_NET_TRANSPORT_SHM_EVENT_H
#define PELK_PLATFORM_INFRA_NET_TRANSPORT_SHM_EVENT_H

#include "infra/net/transport_heterog.h"

namespace pelk {

struct TagMachinePara;
class NotifyPool;

class TransportShmEvent : public TransportHeterog {
public:
    // The link of para.tag between para.localUserRank and para.remoteUserRank; the two
    // ports tell links of the same ranks and tag apart.
    TransportShmEvent(void *dispatcher, NotifyPool *notifyPool, TagMachinePara &para,
                      int64_t linkTimeOutMs, const PelkIpAddress &localIp,
                      const PelkIpAddress &remoteIp, uint32_t remotePort, uint32_t localPort,
                      uint32_t deviceLogicId, uint32_t isWorker, const TransportResourceInfo &res,
                      void *rtCtx);
    explicit TransportShmEvent(const LinkSpec &spec);
    ~TransportShmEvent() override;

    PelkResult Init() override;

    void *RuntimeContext() const { return rtCtx_; }
    uint32_t IsWorker() const { return isWorker_; }

private:
    void *rtCtx_ = nullptr;
    uint32_t isWorker_ = 0;
};

}  // namespace pelk

#endif
