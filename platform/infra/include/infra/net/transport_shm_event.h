// Shared-memory link between two processes (or threads) of one server: a POSIX
// shared-memory segment holding one ring per direction.  A waiting side spins for a
// few microseconds and then sleeps on a futex of the segment; a dead peer process is
// noticed within a fraction of a second.  Init blocks until both ends joined the
// segment or the link time-out passed; the segment's name is removed once joined, so
// nothing is left in /dev/shm.
#ifndef PELK_PLATFORM_INFRA_NET_TRANSPORT_SHM_EVENT_H
#define PELK_PLATFORM_INFRA_NET_TRANSPORT_SHM_EVENT_H

#include <mutex>
#include <vector>

#include "infra/device_mem.h"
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

    // The link's scratch buffers (two blocks of SHM_SCRATCH_BYTES device memory).  An
    // empty list receives new ones; a list that holds buffers already (those of an
    // earlier link of the same tag and peer) is taken over by this link.  0, or
    // PELK_E_NO_MEMORY when a buffer cannot be allocated (the list is left as it was).
    PelkResult GetScratchMem(std::vector<DeviceMem> &mems);

    void *RuntimeContext() const { return rtCtx_; }
    uint32_t IsWorker() const { return isWorker_; }

    static constexpr uint64_t SHM_SCRATCH_BYTES = 4096;
    static constexpr uint32_t SHM_SCRATCH_NUM = 2;

private:
    void *rtCtx_ = nullptr;
    uint32_t isWorker_ = 0;
    std::mutex scratchMutex_;
    std::vector<DeviceMem> scratch_;  // guarded by scratchMutex_
};

}  // namespace pelk

#endif
