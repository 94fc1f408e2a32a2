// Network half: RDMA-adapter resources of the parameter server and the worker roles.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "comm/pelk_impl_base.h"
#include "common/pelk_log.h"
#include "core/es_settings.h"
#include "core/external_input.h"
#include "infra/net/net_layer.h"
#include "infra/net/network_manager.h"
#include "infra/net/ra_function.h"
#include "runtime/orla_runtime.h"

namespace pelk {
namespace {

// A worker with no port of its own listens on this base plus its physical device id.
constexpr uint32_t WORKER_DEFAULT_PORT_BASE = 60008;
// If a base port is configured, the worker uses that base plus this offset plus its physical
// device id.
constexpr uint32_t WORKER_PORT_OFFSET = 8;
// NetWorkRdmaSetQpDepth rejects a computed depth above this limit. It raises a nonzero depth below
// QP_DEPTH_MIN up to that minimum, and uses the default when the computed depth is 0.
constexpr uint32_t QP_DEPTH_MAX = 4096;
constexpr uint32_t QP_DEPTH_MIN = 8;
constexpr uint32_t QP_DEPTH_DEFAULT = 512;

const std::map<uint32_t, PelkIpAddress> &HostDevices(PhyIdNicInfoMap &map,
                                                     const PelkIpAddress &hostIp) {
    // operator[] inserts an empty entry for a host that is not in the map, which is why the map is
    // taken by non-const reference. The loops over the result then do nothing.
    return map[hostIp.GetReadableAddress()];
}

}  // namespace

// ---- parameter server ----

PelkResult PelkImplBase::InitPsRaResource() {
    if (IsUnset(hostIp_)) {
        PELK_ERROR("[Init][Nic] host ip is invalid when NIC deployment is host. ");
        return PELK_E_BAD_PARAM;
    }
    // Uses the rank's own port from ranksPort_, or 0 when the rank has no entry.
    const uint32_t ownPort = userRank_ < ranksPort_.size() ? ranksPort_[userRank_] : 0;
    PELK_INFO("[Init][PsRaResource], hostPort[%u], localRank_[%u].", ownPort, localRank_);
    bool loopBackDone = false;
    bool otherDone = false;
    // Each kind of resource is opened at most once. A same-server worker opens the loopback
    // resource, passing true as the last argument. The first remote worker opens the host
    // resource, or the per-device ones. Every later worker goes down the loopback branch. For
    // workers [remote, remote], the second one therefore opens the loopback resource.
    for (const RoleTableNodeInfoTag &worker : clientsInfo_) {
        if (worker.serverId == serverId_ || otherDone) {
            if (!loopBackDone) {
                PELK_CHK(InitPsRaResource(static_cast<uint32_t>(deviceLogicId_), devicePhyId_,
                                          loopBackIp_, ownPort, false, true));
                loopBackDone = true;
            }
        } else {
            if (isHostUseDevNic_) {
                PELK_CHK(InitPsVoxRaResource());
                PELK_CHK(InitVoxWhlistAdd());
            } else {
                PELK_CHK(InitPsRaResource(static_cast<uint32_t>(deviceLogicId_), devicePhyId_,
                                          hostIp_, ownPort, false, false));
            }
            otherDone = true;
        }
    }
    isPsRaInit_ = true;
    return PELK_OK;
}

// Forwards to the device's NetworkManager together with GetRemoteIsVox(). The last flag is true
// only for the loopback call above.
PelkResult PelkImplBase::InitPsRaResource(uint32_t deviceLogicId, int32_t devicePhyId,
                                          const PelkIpAddress &ipAddr, uint32_t port,
                                          bool isHostUseDevNic, bool flag) {
    PELK_INFO("Init ipAddr[%s], devicePhyId[%u], deviceLogicId_[%d], port[%u], isHostUseDevNic[%u]",
              ipAddr.GetReadableAddress(), static_cast<uint32_t>(devicePhyId),
              static_cast<int32_t>(deviceLogicId), port, isHostUseDevNic);
    PELK_CHK(
        NetworkManager::GetInstance(static_cast<int32_t>(deviceLogicId))
            .PsWorkerRaInit(devicePhyId, ipAddr, port, isHostUseDevNic, GetRemoteIsVox(), flag));
    return PELK_OK;
}

PelkResult PelkImplBase::InitPsVoxRaResource() {
    // Uses the port of realUserRank_, not userRank_. It is 0 when that rank has no entry.
    const uint32_t ownWorldPort = realUserRank_ < ranksPort_.size() ? ranksPort_[realUserRank_] : 0;
    // Walks each device of this host in phyIdNicInfoMap_, which maps a physical id to its NIC
    // address. Each device gets RA resources under its own logic id and an opened network device.
    for (const auto &dev : HostDevices(phyIdNicInfoMap_, hostIp_)) {
        int32_t logicId = -1;
        PELK_CHK(orlaGetDeviceIndexByPhyId(dev.first, logicId));
        PELK_CHK(InitPsRaResource(static_cast<uint32_t>(logicId), static_cast<int32_t>(dev.first),
                                  dev.second, ownWorldPort, true, false));
        PelkNetDevCtx handle = nullptr;
        PELK_CHK(PelkNetOpenDev(handle, NIC_TYPE_DEVICE, static_cast<int32_t>(dev.first), logicId,
                                dev.second, PelkIpAddress(std::string("0.0.0.0"))));
        // The handle is recorded by NIC address. If the address is already recorded, the handle
        // just opened is closed and the recorded one is kept.
        if (!netDevCtxMap_.emplace(dev.second, handle).second) {
            (void)PelkNetCloseDev(handle);  // the address's recorded device serves
        }
        // Set only inside the loop, so a host with no listed devices leaves the flag unchanged.
        isVoxPsRaInit_ = true;
    }
    return PELK_OK;
}

PelkResult PelkImplBase::InitVoxWhlistAdd() {
    // The world rank list is preferred when it is filled; otherwise the communicator's list is
    // used.
    const std::vector<TagRankInfo> &source =
        worldRankInfoList_.empty() ? rankInfoList_ : worldRankInfoList_;
    std::vector<socket_wlist_info_t> entries;
    for (const TagRankInfo &rank : source) {
        socket_wlist_info_t e;
        std::memset(&e, 0, sizeof(e));
        if (!rank.nicIp.empty()) {
            std::memcpy(e.remoteIp, &rank.nicIp[0].GetBinaryAddress(), sizeof(e.remoteIp));
            PELK_DEBUG("InitVoxWhlistAdd ip[%s]", rank.nicIp[0].GetReadableAddress());
        }
        // One entry is made per rank, and a rank without a NIC address gets an all-zero remote
        // address.
        e.connLimit = WLIST_DEFAULT_CONN_LIMIT;
        entries.push_back(e);
    }
    // A device-side worker adds the list only on its own first NIC, and only with RoCE enabled.
    // With RoCE disabled it returns success without adding anything.
    if (isEsWorker_ != 0 && devicePhyId_ != HOST_DEVICE_ID) {
        if (!IsEnableRoce()) {
            return PELK_OK;
        }
        const PelkIpAddress *devIp = nullptr;
        PELK_CHK(FirstNicAddress(devIpAddr_, "InitVoxWhlistAdd", devIp));
        return InitVoxWhlistAddImpl(deviceLogicId_, *devIp, entries);
    }
    // Otherwise the same entries go onto the socket of each rank that sits on this host, has a
    // device and has a NIC address.
    for (const TagRankInfo &rank : rankInfoList_) {
        if (rank.hostIp != hostIp_ || rank.devicePhyId == HOST_DEVICE_ID || rank.nicIp.empty()) {
            continue;
        }
        int32_t logicId = -1;
        PELK_CHK(orlaGetDeviceIndexByPhyId(static_cast<uint32_t>(rank.devicePhyId), logicId));
        PELK_CHK(InitVoxWhlistAddImpl(logicId, rank.nicIp[0], entries));
    }
    return PELK_OK;
}

PelkResult PelkImplBase::InitVoxWhlistAddImpl(int32_t deviceLogicId, const PelkIpAddress &ipAddr,
                                              const std::vector<socket_wlist_info_t> &entries) {
    TagRaResourceInfo info;
    PELK_CHK(NetworkManager::GetInstance(deviceLogicId).GetRaResourceInfo(info));
    // Unlike the handle lookup used by the SRQ code, a missing address here is an error.
    auto it = info.nicSocketMap.find(ipAddr);
    if (it == info.nicSocketMap.end()) {
        PELK_ERROR("Get socket handle for ip[%s] failed", ipAddr.GetReadableAddress());
        return PELK_E_BAD_PARAM;
    }
    PELK_CHK(orlaRaSocketWhiteListAdd(it->second.nicSocketHandle, entries.data(),
                                      static_cast<uint32_t>(entries.size())));
    PELK_INFO("InitVoxWhlistAdd nicSocketHandle for ip[%s], deviceLogicId[%d] success",
              ipAddr.GetReadableAddress(), deviceLogicId);
    return PELK_OK;
}

// The teardown repeats the walk of InitPsRaResource. It depends on clientsInfo_ and ranksPort_
// being unchanged since the start-up, so the same resources are closed on the same ports.
PelkResult PelkImplBase::DeinitPsRaResource() {
    if (!isPsRaInit_) {
        return PELK_OK;
    }
    PELK_INFO("deinit ps ra resource!");
    const uint32_t ownPort = userRank_ < ranksPort_.size() ? ranksPort_[userRank_] : 0;
    bool loopBackDone = false;
    bool otherDone = false;
    for (const RoleTableNodeInfoTag &worker : clientsInfo_) {
        if (worker.serverId == serverId_ || otherDone) {
            if (!loopBackDone) {
                PELK_CHK(DeinitPsRaResource(static_cast<uint32_t>(deviceLogicId_), devicePhyId_,
                                            loopBackIp_, ownPort));
                loopBackDone = true;
            }
        } else {
            if (isHostUseDevNic_) {
                PELK_CHK(DeinitVoxPsRaResource());
            } else {
                PELK_CHK(DeinitPsRaResource(static_cast<uint32_t>(deviceLogicId_), devicePhyId_,
                                            hostIp_, ownPort));
            }
            otherDone = true;
        }
    }
    isPsRaInit_ = false;
    return PELK_OK;
}

PelkResult PelkImplBase::DeinitPsRaResource(uint32_t deviceLogicId, int32_t devicePhyId,
                                            const PelkIpAddress &ipAddr, uint32_t port) {
    PELK_INFO("DeInit ipAddr[%s], devicePhyId[%u], deviceLogicId_[%d], port[%u]",
              ipAddr.GetReadableAddress(), static_cast<uint32_t>(devicePhyId),
              static_cast<int32_t>(deviceLogicId), port);
    PELK_CHK(NetworkManager::GetInstance(static_cast<int32_t>(deviceLogicId))
                 .PsWorkerRaDeinit(devicePhyId, ipAddr, port));
    return PELK_OK;
}

PelkResult PelkImplBase::DeinitVoxPsRaResource() {
    const uint32_t ownWorldPort = realUserRank_ < ranksPort_.size() ? ranksPort_[realUserRank_] : 0;
    for (const auto &dev : HostDevices(phyIdNicInfoMap_, hostIp_)) {
        int32_t logicId = -1;
        PELK_CHK(orlaGetDeviceIndexByPhyId(dev.first, logicId));
        // Each device's network context is closed and forgotten before its RA resources are
        // released. A device with no recorded context is skipped.
        auto it = netDevCtxMap_.find(dev.second);
        if (it != netDevCtxMap_.end()) {
            (void)PelkNetCloseDev(it->second);
            netDevCtxMap_.erase(it);
        }
        PELK_CHK(DeinitPsRaResource(static_cast<uint32_t>(logicId), static_cast<int32_t>(dev.first),
                                    dev.second, ownWorldPort));
    }
    // Cleared only after every device was released. An earlier failure leaves the flag set.
    isVoxPsRaInit_ = false;
    return PELK_OK;
}

// ---- worker ----

PelkResult PelkImplBase::InitWorkerRaResource() {
    // Uses the rank's own port when ranksPort_ gives one. Otherwise, with no base configured,
    // physical id 3 gets 60008 + 3 = 60011; with a base of 16000 it gets 16000 + 8 + 3 = 16011.
    // The host rank counts as physical id 0.
    uint32_t port = userRank_ < ranksPort_.size() ? ranksPort_[userRank_] : 0;
    if (port == 0) {
        const uint32_t base = GetExternalInputPelkIfBasePort();
        const uint32_t phy =
            static_cast<uint32_t>(devicePhyId_ == HOST_DEVICE_ID ? 0 : devicePhyId_);
        port = base == PELK_BASE_PORT_UNSET ? WORKER_DEFAULT_PORT_BASE + phy
                                            : base + WORKER_PORT_OFFSET + phy;
    }
    if (IsUnset(hostIp_)) {
        PELK_ERROR("[Init][Nic] host ip is invalid when NIC deployment is host. ");
        return PELK_E_BAD_PARAM;
    }
    PELK_INFO("[Init][WorkerRaResource], hostPort[%d], localRank_[%u], devicePhyId_[%u].",
              static_cast<int32_t>(port), localRank_, static_cast<uint32_t>(devicePhyId_));
    PELK_INFO("Init loopBackIp_[%s], deviceLogicId_[%d]!", loopBackIp_.GetReadableAddress(),
              deviceLogicId_);
    PELK_CHK(NetworkManager::GetInstance(deviceLogicId_)
                 .PsWorkerRaInit(devicePhyId_, loopBackIp_, port, false, false, false));
    // Saved so that DeinitWorkerRaResource closes the port actually opened here.
    workerRaPort_ = port;
    isWorkerRaInit_ = true;
    return PELK_OK;
}

PelkResult PelkImplBase::DeinitWorkerRaResource() {
    if (!isWorkerRaInit_) {
        return PELK_OK;
    }
    PELK_INFO("deinit worker ra resource!");
    PELK_INFO("Deinit loopBackIp[%s], devicePhyId_[%u], deviceLogicId_[%d]!",
              loopBackIp_.GetReadableAddress(), static_cast<uint32_t>(devicePhyId_),
              deviceLogicId_);
    // Close what the start-up opened: the port it used, not one computed again.
    PELK_CHK(NetworkManager::GetInstance(deviceLogicId_)
                 .PsWorkerRaDeinit(devicePhyId_, loopBackIp_, workerRaPort_));
    isWorkerRaInit_ = false;
    return PELK_OK;
}

// ---- RDMA handles ----

PelkResult PelkImplBase::InitPsRdmaHandle() {
    if (isPsRdmaHandleInit_) {
        return PELK_OK;
    }
    // The handles are built only if at least one worker is on another server. Otherwise the flag
    // stays false, so later calls check again and RegisterMemory stays a quiet success.
    bool remoteWorker = false;
    for (const RoleTableNodeInfoTag &worker : clientsInfo_) {
        remoteWorker = remoteWorker || worker.serverId != serverId_;
    }
    if (!remoteWorker) {
        return PELK_OK;
    }
    if (isHostUseDevNic_) {
        PELK_CHK(InitVoxPsRdmaHandle());
    } else {
        PELK_CHK(InitPsRdmaHandle(static_cast<uint32_t>(deviceLogicId_), devicePhyId_, hostIp_,
                                  false, false));
    }
    // The order matters: the MR manager looks up the RDMA handle that the handle set-up above
    // creates, and the memory blocks come last.
    if (IsNeedGlobalMrManager()) {
        PELK_CHK(MrManagerInit());
    }
    PELK_CHK(InitMemBlocksAndRecvWrMem());
    isTransportMemInit_ = true;
    isPsRdmaHandleInit_ = true;
    return PELK_OK;
}

PelkResult PelkImplBase::InitPsRdmaHandle(uint32_t deviceLogicId, int32_t devicePhyId,
                                          const PelkIpAddress &ipAddr, bool disabledLiteThread,
                                          bool enableVexaALite) {
    PELK_INFO(
        "devicePhyId[%d] logicId[%d] ipAddr[%s], disabledLiteThread[%u], enableVexaALite[%u].",
        devicePhyId, static_cast<int32_t>(deviceLogicId), ipAddr.GetReadableAddress(),
        disabledLiteThread, enableVexaALite);
    PELK_CHK(NetworkManager::GetInstance(static_cast<int32_t>(deviceLogicId))
                 .InitRdmaHandle(devicePhyId, ipAddr, disabledLiteThread, enableVexaALite));
    return PELK_OK;
}

PelkResult PelkImplBase::InitVoxPsRdmaHandle() {
    for (const auto &dev : HostDevices(phyIdNicInfoMap_, hostIp_)) {
        int32_t logicId = -1;
        PELK_CHK(orlaGetDeviceIndexByPhyId(dev.first, logicId));
        // Device NIC handles are created with the lite thread disabled and VexaALite enabled.
        PELK_CHK(InitPsRdmaHandle(static_cast<uint32_t>(logicId), static_cast<int32_t>(dev.first),
                                  dev.second, true, true));
    }
    return PELK_OK;
}

PelkResult PelkImplBase::NetWorkRdmaSetQpDepth() {
    TagRaResourceInfo info;
    PELK_CHK(NetworkManager::GetInstance(deviceLogicId_).GetRaResourceInfo(info));
    auto it = devIpAddr_.empty() ? info.nicSocketMap.end() : info.nicSocketMap.find(devIpAddr_[0]);
    if (it == info.nicSocketMap.end()) {
        PELK_ERROR("[GetRaResourceInfo]nic socket handle did not found");
        return PELK_E_BAD_PARAM;
    }
    void *nicRdmaHandle = it->second.nicRdmaHandle;
    PELK_CHK_PTR(nicRdmaHandle);
    // The target depth is twice the tables per stream, rounded up. For example, 100 tables over 8
    // streams gives ceil(12.5) = 13, so 26. 3 tables over 4 streams gives 1, so 2, which is raised
    // to 8. 0 tables gives 0, so the default of 512. 2049 tables on 1 stream gives 4098, which is
    // rejected.
    const uint32_t tables = GetEsMaxPsTable();
    const uint32_t streams = GetEsStreamNum();
    if (streams == 0) {
        PELK_ERROR("esStreamNum[%u] cannot be 0", streams);
        return PELK_E_BAD_PARAM;
    }
    const uint32_t perStream = static_cast<uint32_t>(
        std::ceil(static_cast<double>(tables) / static_cast<double>(streams)));
    const uint32_t optimal = perStream * 2U;
    PELK_INFO("esMaxRemoteopNumPerStream[%u], optimalQpDepth[%u]", perStream, optimal);
    if (optimal > QP_DEPTH_MAX) {
        PELK_ERROR("optimalQpDepth[%u] cannot exceed %u", optimal, QP_DEPTH_MAX);
        return PELK_E_BAD_PARAM;
    }
    const uint32_t depth = optimal == 0 ? QP_DEPTH_DEFAULT : std::max(optimal, QP_DEPTH_MIN);
    PELK_INFO("Final optimalQpDepth[%u]", depth);
    uint32_t current = 0;
    uint32_t qpNum = 0;
    // The QP count that was read back is passed unchanged to the set call. The set is skipped when
    // the current depth already matches.
    PELK_CHK(OrlaRaGetQpDepth(nicRdmaHandle, current, qpNum));
    PELK_INFO("GetQpDepth: qpDepth %u qpNum %u", current, qpNum);
    if (current == depth) {
        return PELK_OK;
    }
    PELK_CHK(OrlaRaSetQpDepth(nicRdmaHandle, depth, qpNum));
    PELK_INFO("SetQpDepth: qp depth %u qpNUm %u", depth, qpNum);
    return PELK_OK;
}

}  // namespace pelk
