// Network half of the implementation object: the TCP-or-RDMA choice and the NICs,
// listening servers and RDMA-adapter instance of the communicator.
//
// The start-ups record what they opened as they go (sides of the net layer, servers,
// net devices), so that the teardown closes exactly that, also after a start-up that
// failed half way.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "comm/pelk_impl_base.h"
#include "common/pelk_log.h"
#include "core/external_input.h"
#include "infra/device_family.h"
#include "infra/net/net_layer.h"
#include "infra/net/network_manager.h"
#include "infra/net/nic_port.h"
#include "infra/net/ra_function.h"
#include "infra/p2p_mgmt_pub.h"
#include "runtime/orla_runtime.h"

namespace pelk {
namespace {

const PelkIpAddress &NoAddress() {
    static const PelkIpAddress *none = new PelkIpAddress(std::string("0.0.0.0"));
    return *none;
}

// The rank table uses either 0 or PELK_RANK_TABLE_NO_PORT to mean "no port given". Both device
// ports and host ports are tested with it.
bool IsNoPort(uint32_t port) {
    return port == 0 || port == PELK_RANK_TABLE_NO_PORT;
}

}  // namespace

// ports is indexed by rank id. A rank that names its own device port keeps it. Every other rank
// gets the lowest free port from PELK_DEFAULT_DEVICE_PORT upward on its host, in ascending rank id
// order, skipping any device or host port a rank of that host names. Example with default D: host
// ranks 0 and 1 name no port and rank 2 names D+1. Rank 0 gets D, then D+1 is skipped, so rank 1
// gets D+2. Entries of rank ids that the table does not list keep their earlier values.
void FillRankDevicePorts(const tagRankTable &rankTable, std::vector<uint32_t> &ports) {
    // Ports every host's ranks name themselves, device and host ports alike.
    std::map<std::string, std::set<uint32_t>> taken;
    // Hosts are keyed by their readable address text. This holds for ranks whose id lies outside
    // ports too, so their ports still count as taken.
    for (const tagRankInfo &entry : rankTable.rankList) {
        std::set<uint32_t> &host = taken[entry.hostIp.GetReadableAddress()];
        if (!IsNoPort(entry.deviceInfo.port)) {
            host.insert(entry.deviceInfo.port);
        }
        if (!IsNoPort(entry.hostPort)) {
            host.insert(entry.hostPort);
        }
    }
    // Ranks without a device port, per host, in rank order.
    std::map<std::string, std::map<uint32_t, const tagRankInfo *>> unset;
    for (const tagRankInfo &entry : rankTable.rankList) {
        // A rank id past the end of the table is skipped rather than written, so a rank table
        // longer than ports cannot write out of range.
        if (entry.rankId >= ports.size()) {
            continue;
        }
        if (!IsNoPort(entry.deviceInfo.port)) {
            ports[entry.rankId] = entry.deviceInfo.port;
        } else {
            unset[entry.hostIp.GetReadableAddress()][entry.rankId] = &entry;
        }
    }
    // Every host in unset was also seen by the first loop, so looking up taken here finds the
    // host's set instead of creating one.
    for (const auto &host : unset) {
        const std::set<uint32_t> &hostTaken = taken[host.first];
        uint32_t next = PELK_DEFAULT_DEVICE_PORT;
        for (const auto &rank : host.second) {
            // Ports handed out here are not added to hostTaken. next is still increased after each
            // one, so two ranks of a host never get the same port.
            while (hostTaken.count(next) != 0) {
                ++next;
            }
            ports[rank.first] = next++;
        }
    }
}

// mrManager_ owns the manager. transportResourceInfo_ receives only raw pointers, to it and to
// four buffer members of this object, so those members must outlive every user of
// transportResourceInfo_. A repeat call replaces the manager and refreshes the pointer.
void PelkImplBase::CreateMrManager() {
    mrManager_.reset(new (std::nothrow) MrManager());
    if (mrManager_ == nullptr) {
        PELK_ERROR("new MrManager failed!");
    }
    transportResourceInfo_.mrManager = mrManager_.get();
    transportResourceInfo_.msgInfosMem = &pMsgInfosMem_;
    transportResourceInfo_.reqInfosMem = &pReqInfosMem_;
    transportResourceInfo_.recvWrInfosMem = &pRecvWrInfosMem_;
    transportResourceInfo_.memBlocksManager = &memBlocksManager_;
}

// Protocol type 1 forces TCP and 2 forces RDMA. Any other value derives the mode: TCP only when
// NICs are host-deployed and host RDMA is not enabled. The device-NIC-disable input is only
// logged. The mode is stored before the heterogeneous inputs are initialised.
PelkResult PelkImplBase::InitTcpMode(const tagRankTable &rankTable) const {
    const uint32_t protocolType = GetExternalInputProtocolType();
    PELK_INFO("[TcpMode][%u] [1:TCP, 2:RDMA, 3:RESERVED].", protocolType);
    bool isTcpMode = false;
    if (protocolType == 1) {
        isTcpMode = true;
    } else if (protocolType == 2) {
        isTcpMode = false;
    } else {
        const bool hostRdma = GetExternalInputPelkHostRdmaEnable();
        isTcpMode = rankTable.nicDeploy == NIC_DEPLOYMENT_HOST && !hostRdma;
        PELK_INFO(
            "[Init][TcpMode]isTcpMode[%d] nicDeploy[%d] pelkDeviceNicDisable[%d] "
            "pelkHostRdmaEnable[%d]",
            isTcpMode, static_cast<int32_t>(rankTable.nicDeploy),
            GetExternalInputPelkDeviceNicDisable(), hostRdma);
    }
    SetTcpMode(isTcpMode);
    PELK_CHK(InitExternalInputHeterog());
    return PELK_OK;
}

// DEV_TYPE_2 with the intra RoCE switch off follows multiModuleDiffDeviceNumMode_. With the switch
// on it is true unless the card is non-standard under single-mesh aggregation, in which case it
// again follows that mode. DEV_TYPE_4 depends only on the RDMA/SDMA concurrency input. Every other
// type needs a standard card and the switch on.
bool PelkImplBase::IsSupportEnableRoce() {
    PELK_INFO("[PelkImplBase]IsSupportEnableRoce log");
    const uint32_t roceSwitch = GetExternalInputIntraRoceSwitch();
    if (deviceType_ == DEV_TYPE_2) {
        if (roceSwitch == 0) {
            return multiModuleDiffDeviceNumMode_;
        }
        if (!isSingleMeshAggregation_ || isStandardCard_) {
            return true;
        }
        return multiModuleDiffDeviceNumMode_;
    }
    if (deviceType_ == DEV_TYPE_4) {
        return GetExternalInputEnableRdmaSdmaConcurrent();
    }
    return isStandardCard_ && roceSwitch != 0;
}

// A DEV_TYPE_4 device in a single super pod, with the inter switch not disabled, returns the
// supported value even when interServer_ is set. Otherwise interServer_ alone turns RoCE on.
bool PelkImplBase::IsEnableRoce() {
    const bool support = IsSupportEnableRoce();
    PELK_INFO("interServer_[%u] isSingleMeshAggregation_[%u] roceSwitch[%u].", interServer_,
              isSingleMeshAggregation_, support);
    if (deviceType_ == DEV_TYPE_4 && superPodNum_ == 1 && !GetExternalInputInterMirzDisable()) {
        PELK_INFO("IsEnableRoce isInnerSuperPodMirzMode set %d", 1);
        return support;
    }
    return interServer_ ? true : support;
}

// Every unset device address is logged, not just the first. An empty address list counts as all
// set, so the result then rests on the switch and the multi-module mode alone.
bool PelkImplBase::IsUsedRdmaLevel0AndIpInvalid() {
    bool anyUnset = false;
    for (size_t i = 0; i < devIpAddr_.size(); ++i) {
        if (IsUnset(devIpAddr_[i])) {
            PELK_INFO("[Init][Nic]nic num[%u] deviceip is invalid, total nicNum[%u]",
                      static_cast<uint32_t>(i), static_cast<uint32_t>(devIpAddr_.size()));
            anyUnset = true;
        }
    }
    return (GetExternalInputIntraRoceSwitch() != 0 || multiModuleDiffDeviceNumMode_) && !anyUnset;
}

// Neither NIC initialisation may have run yet, there must be more than one rank, and the ranks
// must not all sit in one mesh aggregation.
bool PelkImplBase::IsNeedNicInit() {
    if (nicInitialized_ || worldNicInitialized_) {
        return false;
    }
    if (userRankSize_ <= 1) {
        return false;
    }
    return !isSingleMeshAggregation_;
}

// The device type queried is that of device 0, whichever device this object uses. The query is
// made only when the host uses the device NIC.
PelkResult PelkImplBase::IsLocalDevNicInPlane(bool &inPlane) {
    if (!isHostUseDevNic_) {
        inPlane = false;
        return PELK_OK;
    }
    DevType type = DEV_TYPE_UNSET;
    PELK_CHK(orlaHalGetDeviceType(0, type));
    inPlane = type == DEV_TYPE_0;
    return PELK_OK;
}

// Same test as the local one, gated by the remote flag instead. It also asks for device 0's type.
PelkResult PelkImplBase::IsRemoteDevNicInPlane(bool &inPlane) {
    if (!GetRemoteIsVox()) {
        inPlane = false;
        return PELK_OK;
    }
    DevType type = DEV_TYPE_UNSET;
    PELK_CHK(orlaHalGetDeviceType(0, type));
    inPlane = type == DEV_TYPE_0;
    return PELK_OK;
}

// A failed device-type query counts as needing the global manager. So does a host that does not
// use the device NIC. An in-plane device NIC does not need it. In the remaining case it is needed
// only when no logical device id is set (-1).
bool PelkImplBase::IsNeedGlobalMrManager() {
    bool inPlane = false;
    const PelkResult ret = IsLocalDevNicInPlane(inPlane);
    if (ret != PELK_OK) {
        PELK_TRACE_RET(ret);
        return true;
    }
    if (!isHostUseDevNic_) {
        return true;
    }
    if (inPlane) {
        return false;
    }
    return deviceLogicId_ == -1;
}

// With a CPU rank present, isUseRankPort_ is latched to true as a side effect. Every later call,
// from any caller, then uses the rank port table.
uint32_t PelkImplBase::GetLocalNicPort() {
    if (isHaveCpuRank_) {
        isUseRankPort_ = true;
        return GetNicPort(devicePhyId_, ranksPort_, userRank_, true);
    }
    return GetNicPort(devicePhyId_, ranksPort_, userRank_, isUseRankPort_);
}

// ---- NICs and listening servers ----

namespace {

// The host side of the net layer is needed by host deployment with RoCE on a device
// rank, by Nora P host deployment and by communicators with host ranks.
bool NeedHostNet(int32_t devicePhyId, bool roce, NICDeployment deploy, uint32_t workmode,
                 bool haveCpuRank) {
    // Only a device rank (not HOST_DEVICE_ID) with RoCE on and host-deployed NICs qualifies in
    // this first case.
    if (devicePhyId != HOST_DEVICE_ID && roce && deploy == NIC_DEPLOYMENT_HOST) {
        return true;
    }
    if (IsNoraPDevice() && deploy == NIC_DEPLOYMENT_HOST) {
        return true;
    }
    // On Nora P devices, host ranks never open the host side by themselves, and neither does RPC
    // work mode in this case.
    return !IsNoraPDevice() && workmode != PELK_WORKMODE_RPC && haveCpuRank;
}

// A host rank maps to physical id 0 for net-layer calls. Init and deinit both map through this, so
// the host side that gets released is the same one that was initialised.
int32_t PhyOrZero(int32_t devicePhyId) {
    return devicePhyId == HOST_DEVICE_ID ? 0 : devicePhyId;
}

}  // namespace

// Opens a net device on `ip` (recorded in netDevCtxMap_ unless the address has one
// already, whose handle then serves) and starts a server on it.  The server is noted in
// `servers` as soon as it runs.
static PelkResult OpenAndServe(NetDevCtxMap &devs, PelkSocketManager &mgr, NicType type,
                               int32_t phyId, int32_t logicId, const PelkIpAddress &ip,
                               uint32_t port, bool reuseRecorded,
                               std::vector<std::pair<PelkIpAddress, uint32_t>> &servers) {
    // Every call in this file passes reuseRecorded as false. A fresh device is therefore always
    // opened, and it is kept only when the address has no recorded device yet.
    void *handle = nullptr;
    auto it = devs.find(ip);
    if (reuseRecorded && it != devs.end()) {
        handle = it->second;
    } else {
        PELK_CHK(PelkNetOpenDev(handle, type, phyId, logicId, ip, NoAddress()));
        if (it == devs.end()) {
            devs.emplace(ip, handle);
        } else {
            // The address had a device already: keep the recorded one, close this one.
            (void)PelkNetCloseDev(handle);
            handle = it->second;
        }
    }
    // it was looked up before the emplace. it == devs.end() therefore still means this call added
    // the device, and only such a device is closed and dropped when ServerInit fails.
    const PelkResult ret = mgr.ServerInit(handle, port);
    if (ret != PELK_OK) {
        // A device opened here for this server alone is closed again.
        if (!reuseRecorded && it == devs.end()) {
            (void)PelkNetCloseDev(handle);
            devs.erase(ip);
        }
        PELK_TRACE_RET(ret);
        return ret;
    }
    // A server is recorded only once it runs, so StopServers never deinitialises a server that did
    // not start.
    servers.emplace_back(ip, port);
    return PELK_OK;
}

// Stops every server of `servers` (last first) and closes their devices.
static PelkResult StopServers(NetDevCtxMap &devs, PelkSocketManager *mgr,
                              std::vector<std::pair<PelkIpAddress, uint32_t>> &servers) {
    // Entries are taken from the back. A device is closed only when no remaining earlier entry
    // shares its address. Example with [(A,p1),(A,p2)]: stopping p2 leaves A open for p1, and
    // stopping p1 closes A. A failed ServerDeInit returns with that entry still listed, so a later
    // call starts again from it. With mgr null the servers are not deinitialised, but their
    // devices are still closed.
    while (!servers.empty()) {
        const auto server = servers.back();
        auto it = devs.find(server.first);
        if (it != devs.end()) {
            if (mgr != nullptr) {
                PELK_CHK(mgr->ServerDeInit(it->second, server.second));
            }
            if (std::none_of(servers.begin(), servers.end() - 1,
                             [&](const std::pair<PelkIpAddress, uint32_t> &s) {
                                 return s.first == server.first;
                             })) {
                (void)PelkNetCloseDev(it->second);
                devs.erase(it);
            }
        }
        servers.pop_back();
    }
    return PELK_OK;
}

// The steps run in order: net-layer sides, then the VNIC server on a device rank, then NIC
// servers, then heterogeneous host servers. Each step records what it opened as soon as it
// succeeds, so DestroyNetworkResources can undo a start-up that failed part way. raResourceInit_
// is set only after every step succeeds.
PelkResult PelkImplBase::InitRaResource() {
    if (userRankSize_ <= 1) {
        PELK_INFO("user rank size <= 1, ra is not needed for single device");
        return PELK_OK;
    }
    socketManager_.reset(
        new (std::nothrow) PelkSocketManager(nicDeploy_, deviceLogicId_, devicePhyId_, userRank_));
    PELK_CHK_PTR(socketManager_);
    PELK_CHK(IsHostUseDevNic(isHostUseDevNic_));
    // netInitDevice_ and netInitHost_ are set right after their init succeeds. Teardown then
    // releases only the sides that were actually initialised.
    if (devicePhyId_ != HOST_DEVICE_ID) {
        PELK_CHK(PelkNetInit(NIC_DEPLOYMENT_DEVICE, devicePhyId_, deviceLogicId_, false, false));
        netInitDevice_ = true;
    }
    if (NeedHostNet(devicePhyId_, IsEnableRoce(), nicDeploy_, workmode_, isHaveCpuRank_)) {
        PELK_CHK(PelkNetInit(NIC_DEPLOYMENT_HOST, PhyOrZero(devicePhyId_), deviceLogicId_, false,
                             false));
        netInitHost_ = true;
    }
    socketManager_.reset(
        new (std::nothrow) PelkSocketManager(nicDeploy_, deviceLogicId_, devicePhyId_, userRank_));
    PELK_CHK_PTR(socketManager_);
    if (IsNoraPDevice()) {
        PELK_CHK(InitNic());
    } else if (devicePhyId_ != HOST_DEVICE_ID) {
        // The port is kept in nicPort_, so teardown stops the VNIC server on the same port it was
        // started on.
        nicPort_ = GetLocalNicPort();
        PELK_CHK(orlaRaGetSingleSocketVnicIpInfo(static_cast<uint32_t>(devicePhyId_), 0,
                                                 static_cast<uint32_t>(devicePhyId_), vnicIp_));
        void *handle = nullptr;
        PELK_CHK(PelkNetOpenDev(handle, NIC_TYPE_VNIC, devicePhyId_, deviceLogicId_, vnicIp_,
                                NoAddress()));
        // If the VNIC address already has a device, the new handle is closed and the recorded one
        // serves. This server is tracked by vnicServerStarted_, not in nicServers_.
        if (!netDevCtxMap_.emplace(vnicIp_, handle).second) {
            (void)PelkNetCloseDev(handle);
            handle = netDevCtxMap_[vnicIp_];
        }
        PELK_CHK(socketManager_->ServerInit(handle, nicPort_));
        vnicServerStarted_ = true;
        if (IsEnableRoce()) {
            PELK_CHK(InitNic());
        }
    }
    PELK_INFO("isUsedRdmaLevel0_[%u] nicNum[%u] hostIP[%s], nicDeployment[%d].", isUsedRdmaLevel0_,
              static_cast<uint32_t>(devIpAddr_.size()), hostIp_.GetReadableAddress(),
              static_cast<int32_t>(nicDeploy_));
    if (!IsNoraPDevice() && workmode_ != PELK_WORKMODE_RPC) {
        PELK_CHK(InitHeterogHostNic());
    }
    raResourceInit_ = true;
    return PELK_OK;
}

// The early return leaves nicInitialized_ unset. It happens when the intra RoCE switch is off,
// this communicator spans one server, and the device modules differ. Servers go into nicServers_
// as they start, so after a failure DeinitNic still stops the ones already running.
PelkResult PelkImplBase::InitNic() {
    if (GetExternalInputIntraRoceSwitch() == 0 && servRankInfo_.size() == 1 &&
        isDiffDeviceModule_) {
        return PELK_OK;
    }
    const uint32_t port = GetLocalNicPort();
    if (nicDeploy_ == NIC_DEPLOYMENT_DEVICE) {
        for (size_t i = 0; i < devIpAddr_.size(); ++i) {
            if (IsUnset(devIpAddr_[i])) {
                PELK_INFO("[Init][Nic]nic num[%u] deviceip is invalid, total nicNum[%u]",
                          static_cast<uint32_t>(i), static_cast<uint32_t>(devIpAddr_.size()));
                continue;
            }
            // The value is the same in every iteration. It stays unchanged when every device
            // address is unset.
            isUsedRdmaLevel0_ = IsSupportEnableRoce();
            PELK_CHK(OpenAndServe(netDevCtxMap_, *socketManager_, NIC_TYPE_DEVICE, devicePhyId_,
                                  deviceLogicId_, devIpAddr_[i], port, false, nicServers_));
        }
    } else if (nicDeploy_ == NIC_DEPLOYMENT_HOST) {
        // Host deployment serves on the host address alone. Without that address there is nothing
        // to open, so the call is refused.
        if (IsUnset(hostIp_)) {
            PELK_ERROR("[Init][Nic] host ip is invalid when NIC deployment is host. ");
            return PELK_E_BAD_PARAM;
        }
        isUsedRdmaLevel0_ = IsSupportEnableRoce();
        PELK_INFO("[Init][Nic], hostPort[%u], devicePhyID[%u]", port,
                  static_cast<uint32_t>(PhyOrZero(devicePhyId_)));
        PELK_CHK(OpenAndServe(netDevCtxMap_, *socketManager_, NIC_TYPE_HOST,
                              PhyOrZero(devicePhyId_), deviceLogicId_, hostIp_, port, false,
                              nicServers_));
    } else {
        PELK_ERROR("[Init][Nic]nic deployment[%d] is not supported",
                   static_cast<int32_t>(nicDeploy_));
        return PELK_E_BAD_PARAM;
    }
    nicInitialized_ = true;
    return PELK_OK;
}

// Without a host rank, nothing is opened but the step is still marked done. The host-address
// server starts only when that address has no device recorded yet, for example one opened by
// InitNic under host deployment. A second server listens on the loop-back address unless the host
// address is that address.
PelkResult PelkImplBase::InitHeterogHostNic() {
    const bool hasHostRank =
        std::any_of(rankInfoList_.begin(), rankInfoList_.end(),
                    [](const TagRankInfo &r) { return r.devicePhyId == HOST_DEVICE_ID; });
    if (!hasHostRank) {
        heterogHostNicInit_ = true;
        return PELK_OK;
    }
    PELK_INFO("[Init][HostNic], hostIp[%s] hostPort[%u] devLogicId[%d]",
              hostIp_.GetReadableAddress(), hostPort_, deviceLogicId_);
    if (netDevCtxMap_.find(hostIp_) == netDevCtxMap_.end()) {
        PELK_CHK(OpenAndServe(netDevCtxMap_, *socketManager_, NIC_TYPE_HOST, devicePhyId_,
                              deviceLogicId_, hostIp_, hostPort_, false, hostNicServers_));
    }
    if (hostIp_ != loopBackIp_) {
        PELK_CHK(OpenAndServe(netDevCtxMap_, *socketManager_, NIC_TYPE_HOST, devicePhyId_,
                              deviceLogicId_, loopBackIp_, hostPort_, false, hostNicServers_));
    }
    heterogHostNicInit_ = true;
    return PELK_OK;
}

// Teardown runs in reverse of InitRaResource. Each part is guarded by its flag or by a non-empty
// server list, so it works after a partial start-up and does nothing more on a second call. The
// single-rank early return mirrors the one in InitRaResource.
PelkResult PelkImplBase::DestroyNetworkResources() {
    if (userRankSize_ <= 1) {
        PELK_INFO("user rank size <= 1, ra is not needed for single device");
        return PELK_OK;
    }
    if (heterogHostNicInit_ || !hostNicServers_.empty()) {
        PELK_CHK(DeinitHeterogHostNic());
    }
    if (nicInitialized_ || !nicServers_.empty()) {
        PELK_CHK(DeinitNic());
    }
    const bool opened = raResourceInit_ || vnicServerStarted_ || netInitDevice_ || netInitHost_;
    if (!opened) {
        return PELK_OK;
    }
    // The VNIC device is closed whenever one is recorded under vnicIp_, even if its server never
    // started. A failed ServerDeInit returns before the close and leaves the flags set.
    if (devicePhyId_ != HOST_DEVICE_ID && netDevCtxMap_.count(vnicIp_) != 0) {
        void *handle = netDevCtxMap_[vnicIp_];
        if (vnicServerStarted_ && socketManager_ != nullptr) {
            PELK_CHK(socketManager_->ServerDeInit(handle, nicPort_));
            vnicServerStarted_ = false;
        }
        (void)PelkNetCloseDev(handle);
        netDevCtxMap_.erase(vnicIp_);
    }
    // The net layer is counted: release exactly the sides this object initialised.
    if (netInitDevice_) {
        (void)PelkNetDeInit(NIC_DEPLOYMENT_DEVICE, devicePhyId_, deviceLogicId_, false);
        netInitDevice_ = false;
    }
    if (netInitHost_) {
        (void)PelkNetDeInit(NIC_DEPLOYMENT_HOST, PhyOrZero(devicePhyId_), deviceLogicId_, false);
        netInitHost_ = false;
    }
    // The socket manager is released only now, because every ServerDeInit above goes through it.
    socketManager_.reset();
    raResourceInit_ = false;
    return PELK_OK;
}

// Unlike InitNic, an unset host address under host deployment fails before any server is stopped.
// The log call to GetLocalNicPort can latch isUseRankPort_ as well.
PelkResult PelkImplBase::DeinitNic() {
    if (nicDeploy_ == NIC_DEPLOYMENT_HOST) {
        if (IsUnset(hostIp_)) {
            PELK_ERROR("[DeInit][Nic] host ip is invalid when NIC deployment is host. ");
            return PELK_E_BAD_PARAM;
        }
        PELK_INFO("[Deinit][Nic], hostPort[%u]", GetLocalNicPort());
    } else if (nicDeploy_ != NIC_DEPLOYMENT_DEVICE) {
        PELK_ERROR("[Deinit][Nic]nic deployment[%d] is not supported",
                   static_cast<int32_t>(nicDeploy_));
        return PELK_E_BAD_PARAM;
    }
    PELK_CHK(StopServers(netDevCtxMap_, socketManager_.get(), nicServers_));
    nicInitialized_ = false;
    return PELK_OK;
}

// The flag is also cleared when the list is empty, which is the case InitHeterogHostNic leaves
// when there is no host rank.
PelkResult PelkImplBase::DeinitHeterogHostNic() {
    if (!heterogHostNicInit_ && hostNicServers_.empty()) {
        return PELK_OK;
    }
    if (!hostNicServers_.empty()) {
        PELK_INFO("[Deinit][HostNic], hostIp[%s] hostPort[%u]", hostIp_.GetReadableAddress(),
                  hostPort_);
        // Opened host first, loop-back second: closed loop-back first.
        PELK_CHK(StopServers(netDevCtxMap_, socketManager_.get(), hostNicServers_));
    }
    heterogHostNicInit_ = false;
    return PELK_OK;
}

// The physical ids of all device ranks of this server, this one included, are appended to
// p2pDevices_. P2P is enabled on a copy of that list. p2pEnabled_ is set only when enabling
// succeeds. A host rank skips all of this.
PelkResult PelkImplBase::InitPreResource(const tagRankTable &rankTable) {
    (void)rankTable;
    if (devicePhyId_ == HOST_DEVICE_ID) {
        return PELK_OK;
    }
    auto it = servRankInfo_.find(serverId_);
    if (it == servRankInfo_.end()) {
        PELK_ERROR("[Init][PreResource]can't find serverId[%s] in server map", serverId_.c_str());
        return PELK_E_MISSING;
    }
    for (const tagRankInfo &entry : it->second) {
        if (entry.deviceInfo.devicePhyId != HOST_DEVICE_ID) {
            p2pDevices_.push_back(static_cast<uint32_t>(entry.deviceInfo.devicePhyId));
        }
    }
    const PelkResult ret = P2PMgmtPub::EnableP2P(std::vector<uint32_t>(p2pDevices_));
    if (ret != PELK_OK) {
        PELK_ERROR("[Init][PreResource]Enable P2P Failed, deviceLogicId[%d], ret[%u]",
                   deviceLogicId_, static_cast<uint32_t>(ret));
        PELK_TRACE_RET(ret);
        return ret;
    }
    p2pEnabled_ = true;
    return PELK_OK;
}

// P2P is disabled on the list recorded by InitPreResource. The list is cleared only after success,
// so a failed disable keeps it for another try.
PelkResult PelkImplBase::DisablePreResource() {
    if (servRankInfo_.find(serverId_) == servRankInfo_.end()) {
        PELK_ERROR("[Disable][PreResource]can't find serverId[%s] in server map",
                   serverId_.c_str());
        return PELK_E_MISSING;
    }
    const PelkResult ret = P2PMgmtPub::DisableP2P(std::vector<uint32_t>(p2pDevices_));
    if (ret != PELK_OK) {
        PELK_ERROR("[Disable][PreResource]Disable all P2P Failed, deviceLogicId[%d], ret[%u]",
                   deviceLogicId_, static_cast<uint32_t>(ret));
        PELK_TRACE_RET(ret);
        return ret;
    }
    p2pDevices_.clear();
    return PELK_OK;
}

// ranksPort_ is resized to the rank count, which keeps its leading entries, and then filled from
// the table. heterogRaInit_ is set before HeterogInit runs, so DeinitHeterogRaResource calls
// HeterogDeinit even when HeterogInit fails. isPsRdmaHandleInit_ is set only outside TCP mode.
PelkResult PelkImplBase::InitHeterogRaResource(const tagRankTable &rankTable) {
    if (rankTable.rankList.size() != userRankSize_) {
        PELK_ERROR(
            "[Init][HeterogRaResourc] rank list size[%u] is different from user rank size[%u]",
            static_cast<uint32_t>(rankTable.rankList.size()), userRankSize_);
        return PELK_E_BAD_PARAM;
    }
    ranksPort_.resize(userRankSize_, 0);
    FillRankDevicePorts(rankTable, ranksPort_);
    const PelkIpAddress *devIp = nullptr;
    PELK_CHK(FirstNicAddress(devIpAddr_, "InitHeterogRaResource", devIp));
    if (userRank_ >= ranksPort_.size()) {
        PELK_ERROR("[Init][HeterogRaResourc] user rank[%u] is out of the port table of [%zu]",
                   userRank_, ranksPort_.size());
        return PELK_E_BAD_PARAM;
    }
    heterogRaInit_ = true;
    PELK_CHK(NetworkManager::GetInstance(deviceLogicId_)
                 .HeterogInit(devicePhyId_, *devIp, ranksPort_[userRank_]));
    if (!GetExternalInputPelkIsTcpMode()) {
        isPsRdmaHandleInit_ = true;
    }
    return PELK_OK;
}

// This mirrors init with the same first NIC address and this rank's port. The flag is cleared only
// when HeterogDeinit succeeds.
PelkResult PelkImplBase::DeinitHeterogRaResource() {
    if (!heterogRaInit_) {
        return PELK_OK;
    }
    PELK_INFO("deinit heterog ra resource!");
    const PelkIpAddress *devIp = nullptr;
    PELK_CHK(FirstNicAddress(devIpAddr_, "DeinitHeterogRaResource", devIp));
    if (userRank_ >= ranksPort_.size()) {
        PELK_ERROR("[Deinit][HeterogRaResource] user rank[%u] is out of the port table of [%zu]",
                   userRank_, ranksPort_.size());
        return PELK_E_BAD_PARAM;
    }
    PELK_CHK(NetworkManager::GetInstance(deviceLogicId_)
                 .HeterogDeinit(devicePhyId_, *devIp, ranksPort_[userRank_]));
    heterogRaInit_ = false;
    return PELK_OK;
}

// Any deployment other than host takes the rank's first device address, and a rank without one is
// refused. Host deployment takes its host address. Either way the address is appended to
// rankInfo.nicIp; earlier entries are kept.
PelkResult PelkImplBase::GetNicInfo(const NICDeployment &nicDeploy, uint32_t rankIndex,
                                    const std::vector<tagRankInfo> &serverRankList,
                                    TagRankInfo &rankInfo) const {
    if (serverRankList.empty()) {
        PELK_ERROR("[Get][NicInfo]errNo[0x%016llx] server rank list is empty",
                   PelkLibErrNo(PELK_E_BAD_PARAM));
        return PELK_E_BAD_PARAM;
    }
    rankInfo.nicDeploy = nicDeploy;
    if (nicDeploy != NIC_DEPLOYMENT_HOST) {
        if (rankIndex >= serverRankList.size()) {
            PELK_ERROR("[Get][NicInfo]rankindex[%u] invalid,rank list size is[%zu]", rankIndex,
                       serverRankList.size());
            return PELK_E_BAD_PARAM;
        }
        const tagRankInfo &entry = serverRankList[rankIndex];
        if (entry.deviceInfo.deviceIp.empty()) {
            PELK_ERROR("[Get][NicInfo]rankindex[%u] invalid,deviceIp is zero", rankIndex);
            return PELK_E_BAD_PARAM;
        }
        rankInfo.nicIp.push_back(entry.deviceInfo.deviceIp[0]);
        return PELK_OK;
    }
    if (rankIndex >= serverRankList.size()) {
        PELK_ERROR("[Get][NicInfo]rankindex[%u] invalid,rank list size is[%zu]", rankIndex,
                   serverRankList.size());
        return PELK_E_BAD_PARAM;
    }
    rankInfo.nicIp.push_back(serverRankList[rankIndex].hostIp);
    return PELK_OK;
}

// Runs once per host address text. A host already present, even one filled by SetWorldGroupInfo,
// is not scanned again. Each device rank of that host adds its first NIC address, and a later rank
// with the same physical id overwrites it. A host with no device rank gets no entry, so later
// calls scan again.
PelkResult PelkImplBase::GetDeviceNicInfo(TagRankInfo &hostRank) {
    const std::string hostText = hostRank.hostIp.GetReadableAddress();
    if (phyIdNicInfoMap_.count(hostText) != 0) {
        return PELK_OK;
    }
    for (const TagRankInfo &rank : rankInfoList_) {
        if (rank.hostIp != hostRank.hostIp || rank.devicePhyId == HOST_DEVICE_ID ||
            rank.nicIp.empty()) {
            continue;
        }
        phyIdNicInfoMap_[hostText][static_cast<uint32_t>(rank.devicePhyId)] = rank.nicIp[0];
        PELK_INFO("GetDeviceNicInfo ps ip[%s] get available nic ip[%s], key[%s][%u]",
                  hostRank.nicIp.empty() ? "" : hostRank.nicIp[0].GetReadableAddress(),
                  rank.nicIp[0].GetReadableAddress(), hostText.c_str(),
                  static_cast<uint32_t>(rank.devicePhyId));
    }
    return PELK_OK;
}

// Existing entries for the same host and device are overwritten. The world rank list and
// ranksPort_ are appended to, not replaced.
PelkResult PelkImplBase::SetWorldGroupInfo(PhyIdNicInfoMap phyIdNicInfoMap,
                                           std::vector<TagRankInfo> worldRankInfoList,
                                           std::vector<uint32_t> ranksPort) {
    for (const auto &host : phyIdNicInfoMap) {
        for (const auto &dev : host.second) {
            phyIdNicInfoMap_[host.first][dev.first] = dev.second;
            PELK_INFO("phyIdNicInfoMap print hostIp[%s] devId[%u] devIp[%s]", host.first.c_str(),
                      dev.first, dev.second.GetReadableAddress());
        }
    }
    for (TagRankInfo &rank : worldRankInfoList) {
        worldRankInfoList_.push_back(std::move(rank));
    }
    for (uint32_t port : ranksPort) {
        ranksPort_.push_back(port);
        PELK_INFO("ranksPort port[%u]", port);
    }
    return PELK_OK;
}

// Both the host and the physical id must be present; otherwise the call fails and devIp is left
// unchanged.
PelkResult PelkImplBase::GetDevIP(const PelkIpAddress &hostIp, const uint32_t &devicePhyId,
                                  PelkIpAddress &devIp) {
    auto host = phyIdNicInfoMap_.find(hostIp.GetReadableAddress());
    if (host != phyIdNicInfoMap_.end()) {
        auto dev = host->second.find(devicePhyId);
        if (dev != host->second.end()) {
            devIp = dev->second;
            PELK_INFO(
                "Get available device nic info success, hostIp[%s] devicePhyId[%u] device ip[%s]",
                hostIp.GetReadableAddress(), devicePhyId, devIp.GetReadableAddress());
            return PELK_OK;
        }
    }
    PELK_ERROR("Get available device nic info fail, hostIp[%s] devicePhyId[%u]",
               hostIp.GetReadableAddress(), devicePhyId);
    return PELK_E_BAD_PARAM;
}

// The PS ranks on hostIp are sorted by id, and psRankId's position among them picks a device
// round-robin in ascending physical id order. Example: ranks {3,7,9} with devices {0,1} give rank
// 9 position 2, and 2 % 2 = 0 selects device 0. A host missing from the map returns success with
// devicePhyId and devIp unchanged.
PelkResult PelkImplBase::GetDevIP(const uint32_t &psRankId, const PelkIpAddress &hostIp,
                                  uint32_t &devicePhyId, PelkIpAddress &devIp) {
    std::set<uint32_t> psRanks;
    for (const RoleTableNodeInfoTag &node : serversInfo_) {
        if (node.hostIp == hostIp) {
            psRanks.insert(node.rankId);
        }
    }
    auto pos = psRanks.find(psRankId);
    if (pos == psRanks.end()) {
        PELK_ERROR("psRankId[%u] not found in psRankIdSet", psRankId);
        return PELK_E_BAD_PARAM;
    }
    auto host = phyIdNicInfoMap_.find(hostIp.GetReadableAddress());
    if (host == phyIdNicInfoMap_.end()) {
        PELK_WARNING(
            "Get available device nic info map for hostIp[%s] fail,maybe node is general server, "
            "use "
            "host ipAddr",
            hostIp.GetReadableAddress());
        return PELK_OK;
    }
    if (host->second.empty()) {
        PELK_ERROR("Get device nic info for hostIp[%s] fail", hostIp.GetReadableAddress());
        return PELK_E_BAD_PARAM;
    }
    const size_t n = static_cast<size_t>(std::distance(psRanks.begin(), pos));
    auto dev = host->second.begin();
    std::advance(dev, static_cast<long>(n % host->second.size()));
    devicePhyId = dev->first;
    devIp = dev->second;
    PELK_INFO("Get device nic[%s] devicePhyId[%u] for hostIp[%s], psRankId[%u] success!",
              devIp.GetReadableAddress(), devicePhyId, hostIp.GetReadableAddress(), psRankId);
    return PELK_OK;
}

}  // namespace pelk
