// The device communicator's one-sided service: made on first use through the installed
// factory, with its own socket manager, notify pool, net devices and trace store.
#include <mutex>

#include "core/external_input.h"
#include "core/one_sided_service.h"
#include "core/pelk_comm.h"
#include "core/rimo_context.h"
#include "core_api_faults.h"
#include "infra/net/net_layer.h"
#include "infra/net/pelk_socket_manager.h"
#include "infra/net/ra_function.h"
#include "infra/notify_pool.h"
#include "infra/trace_info.h"
#include "log/plat_log.h"

namespace pelk {

namespace {
// Port used when the rank's device port is 0 or 65536.
constexpr uint32_t DEFAULT_DEVICE_PORT = 16666;

// Clearing bit 16 leaves zero only for 0 and 65536, so those two map to 16666. Other ports pass
// through: 8000 stays 8000 and 65537 stays 65537.
uint32_t LinkPort(uint32_t port) {
    return (port & ~0x10000U) == 0 ? DEFAULT_DEVICE_PORT : port;
}
}  // namespace

// Declared in this order so that the service goes first, before the socket manager and
// the notify pool it refers to; the net devices are closed last.
struct pelkComm::OneSidedState {
    std::mutex mutex;  // guards the trace store's start-up; the rest is the caller's
    PelkTraceInfo trace;
    bool traceReady = false;  // guarded by mutex
    PelkNetDevCtx rdmaCtx = nullptr;
    PelkNetDevCtx ipcCtx = nullptr;
    std::unique_ptr<NotifyPool> notifyPool;
    std::unique_ptr<PelkSocketManager> socketManager;
    std::unique_ptr<IPelkOneSidedService> service;

    // The body resets the service, then the socket manager, then closes whichever device contexts
    // were opened. The notify pool is destroyed with the members afterwards.
    ~OneSidedState() {
        service.reset();
        socketManager.reset();
        for (PelkNetDevCtx ctx : {rdmaCtx, ipcCtx}) {
            if (ctx != nullptr) {
                (void)PelkNetCloseDev(ctx);
            }
        }
    }
};

// Builds the shared state and the service on the first call that gets past the checks. Later calls
// return the same service pointer, which stays owned by the state.
PelkResult pelkComm::GetOneSidedService(IPelkOneSidedService *&service) {
    const PelkResult fault = core_faults::Take("pelkComm::GetOneSidedService");
    if (fault != PELK_OK) {
        return fault;
    }
    if (!IsInitialized()) {
        return PELK_E_NOT_READY;
    }
    if (oneSided_ == nullptr) {
        oneSided_ = std::make_shared<OneSidedState>();
    }
    OneSidedState &s = *oneSided_;
    if (s.service == nullptr) {
        const PelkOneSidedServiceBuildCallback build = PelkGetOneSidedServiceCallback();
        if (build == nullptr) {
            PLAT_ERROR("[pelkComm][GetOneSidedService]no one-sided service factory is installed");
            return PELK_E_UNSUPPORTED;
        }
        if (userRank_ >= rankTable_.rankList.size()) {
            return PELK_E_BAD_PARAM;
        }
        const tagRankInfo &self = rankTable_.rankList[userRank_];
        const int32_t phyId = self.deviceInfo.devicePhyId;
        // Made once: when the factory fails, the socket manager and notify pool remain, and a
        // later call reuses them for its next attempt.
        if (s.socketManager == nullptr) {
            s.socketManager = std::make_unique<PelkSocketManager>(rankTable_.nicDeploy, deviceId_,
                                                                  phyId, userRank_);
            // The configured link time-out is widened to 64 bits before the factor of 1000, so the
            // product cannot wrap.
            s.socketManager->SetLinkTimeOut(
                static_cast<int64_t>(GetExternalInputPelkLinkTimeOut()) * 1000);
            s.notifyPool = std::make_unique<NotifyPool>();
            (void)s.notifyPool->Init(phyId);
        }
        const PelkResult ret = build(s.service, s.socketManager, s.notifyPool);
        // A factory that returns PELK_OK but leaves the service empty is reported as PELK_E_PTR.
        if (ret != PELK_OK || s.service == nullptr) {
            PLAT_ERROR("[pelkComm][GetOneSidedService]the factory failed, ret[%d]", ret);
            return ret != PELK_OK ? ret : PELK_E_PTR;
        }
        PelkRankLinkInfoDef rdma;
        rdma.rank = userRank_;
        rdma.devicePhyId = static_cast<uint32_t>(phyId);
        // The rank's first device address, or its host address when the device lists none.
        rdma.ip = self.deviceInfo.deviceIp.empty() ? self.hostIp : self.deviceInfo.deviceIp[0];
        rdma.port = LinkPort(self.deviceInfo.port);
        PelkRankLinkInfoDef ipc = rdma;
        (void)orlaRaGetSingleSocketVnicIpInfo(rdma.devicePhyId, 0, rdma.devicePhyId, ipc.ip);
        (void)s.service->Config(rdma, ipc, rankTable_, nullptr);
        // Device contexts that were opened before this service existed are handed to it here.
        if (s.rdmaCtx != nullptr) {
            (void)s.service->SetNetDevCtx(s.rdmaCtx, true);
        }
        if (s.ipcCtx != nullptr) {
            (void)s.service->SetNetDevCtx(s.ipcCtx, false);
        }
    }
    service = s.service.get();
    return PELK_OK;
}

// Opens this rank's RDMA device and starts its socket server, then opens its VNIC device, each at
// most once. remoteRank appears only in the error log. If the RDMA step succeeds and the VNIC step
// fails, the RDMA context is kept and a retry opens only the VNIC.
PelkResult pelkComm::InitOneSidedServiceNetDevCtx(uint32_t remoteRank) {
    PelkResult ret = core_faults::Take("pelkComm::InitOneSidedServiceNetDevCtx");
    if (ret != PELK_OK) {
        return ret;
    }
    IPelkOneSidedService *service = nullptr;
    ret = GetOneSidedService(service);
    if (ret != PELK_OK) {
        return ret;
    }
    OneSidedState &s = *oneSided_;
    const tagRankInfo &self = rankTable_.rankList[userRank_];
    const int32_t phyId = self.deviceInfo.devicePhyId;
    if (s.rdmaCtx == nullptr) {
        const PelkIpAddress ip =
            self.deviceInfo.deviceIp.empty() ? self.hostIp : self.deviceInfo.deviceIp[0];
        const uint32_t port = LinkPort(self.deviceInfo.port);
        // LinkPort's result must lie in 1024 to 65535, so a table port of 80 is refused.
        if (port < 1024 || port > 65535) {
            PLAT_ERROR("[pelkComm][InitOneSidedServiceNetDevCtx]device port[%u] is out of range",
                       port);
            return PELK_E_BAD_PARAM;
        }
        PelkNetDevCtx ctx = nullptr;
        ret = PelkNetOpenDev(ctx, NIC_TYPE_DEVICE, phyId, deviceId_, ip, PelkIpAddress());
        if (ret == PELK_OK) {
            ret = s.socketManager->ServerInit(ctx, port);
            // A device whose socket server fails to start is closed at once, so rdmaCtx never
            // holds a half-set-up context.
            if (ret != PELK_OK) {
                (void)PelkNetCloseDev(ctx);
            }
        }
        if (ret != PELK_OK) {
            PLAT_ERROR(
                "[pelkComm][InitOneSidedServiceNetDevCtx]rank[%u] cannot open its RDMA "
                "device for remote rank[%u], ret[%d]",
                userRank_, remoteRank, ret);
            return ret;
        }
        s.rdmaCtx = ctx;
        (void)service->SetNetDevCtx(ctx, true);
    }
    if (s.ipcCtx == nullptr) {
        PelkIpAddress vnic;
        ret = orlaRaGetSingleSocketVnicIpInfo(static_cast<uint32_t>(phyId), 0,
                                              static_cast<uint32_t>(phyId), vnic);
        PelkNetDevCtx ctx = nullptr;
        if (ret == PELK_OK) {
            ret = PelkNetOpenDev(ctx, NIC_TYPE_VNIC, phyId, deviceId_, vnic, PelkIpAddress());
        }
        if (ret != PELK_OK) {
            return ret;
        }
        s.ipcCtx = ctx;
        (void)service->SetNetDevCtx(ctx, false);
    }
    return PELK_OK;
}

// Starts the trace store once, named after the identifier, or "pelkComm" when the identifier is
// empty. Only the start-up is under the mutex, not the save.
PelkResult pelkComm::SaveTraceInfo(const std::string &text) {
    if (oneSided_ == nullptr) {
        oneSided_ = std::make_shared<OneSidedState>();
    }
    OneSidedState &s = *oneSided_;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!s.traceReady) {
            (void)s.trace.Init(identifier_.empty() ? "pelkComm" : identifier_);
            s.traceReady = true;
        }
    }
    return s.trace.SaveTraceInfo(text, KTRACE_OPTION_SAVE);
}

// Returns an empty list while no one-sided state exists.
std::vector<std::string> pelkComm::GetTraceInfo() const {
    return oneSided_ == nullptr ? std::vector<std::string>() : oneSided_->trace.Lines();
}

}  // namespace pelk
