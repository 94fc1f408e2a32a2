// Core library: the base of a communicator's one-sided memory service.
//
// The communicator makes the service through the factory the heterogeneous library
// installs, then fills the base: the local RDMA and IPC end points, the rank table and
// the transport context (Config) and the two net devices (SetNetDevCtx).  The service
// keeps references to the communicator's socket manager and notify pool, which outlive
// it.  One caller at a time.
#ifndef PELK_PLATFORM_CORE_ONE_SIDED_SERVICE_H
#define PELK_PLATFORM_CORE_ONE_SIDED_SERVICE_H

#include <memory>

#include "infra/net/net_layer.h"
#include "infra/net/rank_link_info.h"
#include "pelk/pelk_rank_table.h"
#include "pelk/pelk_result.h"

namespace pelk {

class PelkSocketManager;
class NotifyPool;

class IPelkOneSidedService {
public:
    IPelkOneSidedService(std::unique_ptr<PelkSocketManager> &socketManager,
                         std::unique_ptr<NotifyPool> &notifyPool)
        : socketManager_(socketManager), notifyPool_(notifyPool) {}
    virtual ~IPelkOneSidedService() = default;
    IPelkOneSidedService(const IPelkOneSidedService &) = delete;
    IPelkOneSidedService &operator=(const IPelkOneSidedService &) = delete;

    // Copies the local end points, the rank table and the transport context.  0.
    virtual PelkResult Config(const PelkRankLinkInfoDef &localRdmaInfo,
                              const PelkRankLinkInfoDef &localIpcInfo,
                              const tagRankTable &rankTable, void *transportCtx);
    // The net device of RDMA (useRdma) or IPC links.  0.
    virtual PelkResult SetNetDevCtx(PelkNetDevCtx netDevCtx, bool useRdma);
    // The net device set for that kind, null when none is set.  0.
    virtual PelkResult GetNetDevCtx(PelkNetDevCtx &netDevCtx, bool useRdma);

protected:
    PelkNetDevCtx rdmaNetDevCtx_ = nullptr;
    PelkNetDevCtx ipcNetDevCtx_ = nullptr;
    void *transportCtx_ = nullptr;
    PelkRankLinkInfoDef localRdmaInfo_;
    PelkRankLinkInfoDef localIpcInfo_;
    tagRankTable rankTable_;
    std::unique_ptr<PelkSocketManager> &socketManager_;
    std::unique_ptr<NotifyPool> &notifyPool_;
};

}  // namespace pelk

#endif
