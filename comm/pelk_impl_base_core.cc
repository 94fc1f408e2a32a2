// Core half of the implementation object: construction, identity, world and group
// start-up, the prepare thread's stop, and the ordered teardown.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <mutex>
#include <string>

#include "comm/pelk_impl_base.h"
#include "common/pelk_log.h"
#include "core/external_input.h"
#include "infra/dl_functions.h"
#include "infra/net/network_manager.h"
#include "infra/sal.h"
#include "infra/stream_active_manager.h"
#include "infra/tcp_send_thread_pool.h"
#include "pelk/pelk_constants.h"
#include "runtime/orla_runtime.h"

namespace pelk {
namespace {

// Serialises, across the communicators of the process, the task-exception registration
// and the creation of the algorithm context on the device branch of the world start-up.
Mutex g_rimoInitMutex;

// Process-wide counter of GetUniqueId.
std::atomic<uint32_t> g_idCounter{0};

}  // namespace

// CreateMrManager runs at construction, ahead of the MrManagerInit calls made by both world
// start-up branches and the group path's caller, and of the MrManagerDeInit in the destructor.
PelkImplBase::PelkImplBase() : loopBackIp_(std::string(LOOPBACK_IP)) {
    CreateMrManager();
}

// Teardown runs in a fixed order: the prepare thread, then algorithm and per-tag state, then
// transports, memory regions and network resources, then profiling and trace, and the dispatchers
// last. Each release result is discarded with (void), so a failing step does not keep the later
// steps from running.
PelkImplBase::~PelkImplBase() {
    // The prepare thread uses the algorithm context: stop it before anything goes.
    StopPrepareComm();
    implAlg_.reset();
    tagWorkSpaceMem_.clear();
    {
        // The executor map is cleared under its writer lock and the pending-op map under its
        // mutex, so a thread holding either lock finishes its access before the entries are
        // destroyed.
        WriterLock lock(tagOpExecutorLock_);
        tagOpExecutorMap_.clear();
    }
    {
        MutexLock lock(tagPendingOpMutex_);
        tagPendingOpMap_.clear();
    }
    (void)CsDeInit();
    // All three conditions must hold: a CPU rank exists in this communicator, its VOX PS RA
    // resource was initialised, and this rank sits on the host device id.
    if (isHaveCpuRank_ && isVoxPsRaInit_ && devicePhyId_ == HOST_DEVICE_ID) {
        (void)DeinitVoxPsRaResource();
    }
    // When realUserRank_ lies outside ranksPort_, the port falls back to 0. For example, a port
    // table of 4 entries and realUserRank_ 4 gives port 0 instead of an out-of-range read.
    if (isHostPsRaInit_) {
        // The host branch of a CPU collective prepare opened one adapter instance at the
        // host address and the rank's world port, and the RDMA handle of that address.
        const uint32_t port = realUserRank_ < ranksPort_.size() ? ranksPort_[realUserRank_] : 0;
        (void)DeinitPsRaResource(static_cast<uint32_t>(deviceLogicId_), devicePhyId_, hostIp_,
                                 port);
        (void)NetworkManager::GetInstance(deviceLogicId_).DeinitRdmaHandle(devicePhyId_, hostIp_);
        // Clearing the flag here means this host adapter and RDMA handle are released at most
        // once.
        isHostPsRaInit_ = false;
    }
    (void)UnRegistTaskExceptionHandler();
    // Exactly the shares this object took of the process's TCP send pool are returned,
    // so the teardown of one communicator cannot stop the sends of another.
    for (; tcpSendPoolShares_ > 0; --tcpSendPoolShares_) {
        // Each pass returns one share, so tcpSendPoolShares_ 2 calls Deinit twice. A throw from
        // GetSendPoolInstance or Deinit is logged, and the loop stops with the remaining count
        // left as it was.
        try {
            (void)TcpSendThreadPool::GetSendPoolInstance()->Deinit();
        } catch (const std::exception &e) {
            PELK_ERROR("[%s]Failed, exception caught:%s", __func__, e.what());
            break;
        }
    }
    (void)DestroyHeterogTransport();
    (void)DestroySrq();
    (void)DeInitTransportMem();
    (void)MrManagerDeInit();
    (void)DestroyNetworkResources();
    (void)DeinitHeterogRaResource();
    // DisablePreResource is called only when p2p was enabled. A failure is only logged, and
    // teardown goes on.
    if (p2pEnabled_ && DisablePreResource() != PELK_OK) {
        PELK_ERROR("driver resource is not released successfully");
    }
    if (profilingStarted_) {
        (void)DeinitProfiling();
    }
    // InitCommunicatorParams creates the trace object only for non-heterogeneous communicators, so
    // this guard matches that rule and the null check covers a start-up that failed early.
    if (!isHeterogComm_ && opBaseKtraceInfo_ != nullptr) {
        (void)opBaseKtraceInfo_->DeInit();
        opBaseKtraceInfo_.reset();
    }
    ReleaseWorkSpacebuffer();
    // Each dispatcher is destroyed only if it was created, and its pointer is nulled after the
    // destroy call.
    if (dispatcher_ != nullptr) {
        (void)PelkDispatcherDestroy(dispatcher_);
        dispatcher_ = nullptr;
    }
    if (vDispatcher_ != nullptr) {
        (void)PelkDispatcherDestroy(vDispatcher_);
        vDispatcher_ = nullptr;
    }
}

PelkResult PelkImplBase::AtomicInitSet() {
    // exchange returns the previous value. The first caller sees false and succeeds; any later or
    // concurrent caller sees true and gets PELK_E_INNER until AtomicInitClear resets the flag.
    if (initialized_.exchange(true)) {
        PELK_ERROR(
            "[PelkImplBase][AtomicInitSet]errNo[0x%016llx] instance already been "
            "initialized",
            PelkLibErrNo(PELK_E_INNER));
        return PELK_E_INNER;
    }
    return PELK_OK;
}

void PelkImplBase::AtomicInitClear() {
    // The release store lets a later AtomicInitSet succeed again, and it makes writes made before
    // the clear visible to a thread that reads the flag with acquire or stronger ordering.
    initialized_.store(false, std::memory_order_release);
}

bool PelkImplBase::IsAtomicInit() const {
    return initialized_.load();
}

PelkResult PelkImplBase::GetDeviceId(int32_t &deviceId) const {
    deviceId = deviceLogicId_;
    return PELK_OK;
}

PelkResult PelkImplBase::SetDevicePid(int32_t devicePid) {
    devicePid_ = devicePid;
    return PELK_OK;
}

// The id is the process id, the counter value and the system time written back to back as decimal
// text in a 64-byte buffer, which snprintf truncates if it runs over. fetch_add gives each call in
// the process its own counter value, even when calls run concurrently.
std::string PelkImplBase::GetUniqueId() {
    char text[64] = {};
    const uint32_t count = g_idCounter.fetch_add(1);
    (void)std::snprintf(text, sizeof(text), "%d%u%lld", SalGetPid(), count, SalGetSysTime());
    return text;
}

// All identity fields are copied before the heterogeneous early return. For heterogeneous
// communicators opBaseKtraceInfo_ therefore stays empty, which is what the destructor checks for.
PelkResult PelkImplBase::InitCommunicatorParams(const TagPELKCollectiveParams &params) {
    userRank_ = params.rank;
    realUserRank_ = params.realUserRank;
    userRankSize_ = params.totalRanks;
    deviceLogicId_ = params.logicDevId;
    profilingOption_ = params.profilingOption;
    profilingInitiated_ = params.profilingInitiated;
    deviceType_ = params.deviceType;
    isHeterogComm_ = params.isHeterogComm;
    workmode_ = params.workmode;
    worldNicInitialized_ = params.nicInitialized;
    commIdentifier_ = params.identifier;
    rankTableCrc_ = params.rankTableCrc;
    if (isHeterogComm_) {
        return PELK_OK;
    }
    const std::string traceName =
        "PELK_" + std::to_string(SalGetTid()) + "_" + std::to_string(deviceLogicId_);
    // The trace name joins the thread id and the logic device id; thread 1234 on device 2 gives
    // "PELK_1234_2". The nothrow allocation turns out-of-memory into an error return through
    // PELK_CHK_PTR.
    opBaseKtraceInfo_.reset(new (std::nothrow) PelkTraceInfo());
    PELK_CHK_PTR(opBaseKtraceInfo_);
    PELK_CHK(opBaseKtraceInfo_->Init(traceName));
    return PELK_OK;
}

// ---- World start-up ----

PelkResult PelkImplBase::Init(TagPELKCollectiveParams &params, const tagRankTable &rankTable) {
    // Parameters come first because the later steps read userRank_, userRankSize_, isHeterogComm_
    // and workmode_. The server id is resolved before ranks are grouped by server.
    PELK_CHK(InitCommunicatorParams(params));
    PELK_CHK(InitTcpMode(rankTable));
    PELK_CHK(GetServerId(rankTable));
    PELK_CHK(GetServerNum(rankTable.rankList));
    PELK_CHK(GetInnerServerAverageDevice(rankTable));
    PELK_CHK(TransformRankInfoByServerId(rankTable.rankList, servRankInfo_));
    PELK_CHK(GetModuleInfo(rankTable.rankList));
    // BuildNicList reads servRankInfo_ by serverId_, so it must follow TransformRankInfoByServerId
    // and GetServerId. ParseWorldTopology then checks the list it builds.
    BuildNicList();
    // Topology parsing is skipped for heterogeneous communicators, for the RPC work mode and for a
    // host rank.
    if (!isHeterogComm_ && workmode_ != PELK_WORKMODE_RPC && !isHostRank_) {
        PELK_CHK(ParseWorldTopology(rankTable));
    }
    PELK_CHK(CheckSingleServerComm(rankTable.rankList));
    PELK_CHK(GetRankInfoList(rankTable));
    // SetOwnRankInfo searches rankInfoList_, so it must follow GetRankInfoList. It sets
    // devicePhyId_, hostIp_ and devIpAddr_, which both branches and the destructor read.
    SetOwnRankInfo();
    PELK_CHK(BuildRanksPort(rankTable));
    // Only ranks on the host device id have their NIC info completed here.
    for (TagRankInfo &rank : rankInfoList_) {
        if (rank.devicePhyId == HOST_DEVICE_ID) {
            PELK_CHK(GetDeviceNicInfo(rank));
        }
    }
    PELK_DEBUG("PelkImplBase::Init deviceType[%u].", static_cast<uint32_t>(deviceType_));
    if (isHeterogComm_) {
        return InitHeterogBranch(params, rankTable);
    }
    return InitDeviceBranch(params, rankTable);
}

void PelkImplBase::BuildNicList() {
    // Only ranks of this server count, and only those with a valid host IP or a valid first device
    // IP, excluding the host device id. The list is sorted ascending; for example, phy ids 3 and 1
    // give [1, 3]. If serverId_ has no entry, the list stays empty.
    nicList_.clear();
    auto it = servRankInfo_.find(serverId_);
    if (it == servRankInfo_.end()) {
        return;
    }
    for (const tagRankInfo &entry : it->second) {
        const bool hostIpSet = !entry.hostIp.IsInvalid();
        const bool devIpSet =
            !entry.deviceInfo.deviceIp.empty() && !entry.deviceInfo.deviceIp[0].IsInvalid();
        if ((hostIpSet || devIpSet) && entry.deviceInfo.devicePhyId != HOST_DEVICE_ID) {
            nicList_.push_back(static_cast<uint32_t>(entry.deviceInfo.devicePhyId));
        }
    }
    std::sort(nicList_.begin(), nicList_.end());
}

// Init must precede the queries. isStandardCard_ is evaluated after the mesh and plane flags are
// filled, and ParseAndCheck validates the nicList_ built by BuildNicList.
PelkResult PelkImplBase::ParseWorldTopology(const tagRankTable &rankTable) {
    topoInfoParse_.reset(new (std::nothrow) TopoInfoParse());
    PELK_CHK_PTR(topoInfoParse_);
    PELK_CHK(topoInfoParse_->Init(rankTable, serverId_, deviceNumPerServer_));
    PELK_CHK(topoInfoParse_->GetServerInnerLinkInfo(linkTypeCounter_, linkTypeRankPeers_));
    PELK_CHK(topoInfoParse_->IsSingleMeshAggregation(isSingleMeshAggregation_));
    PELK_CHK(topoInfoParse_->IsAllRankSamePlane(isAllRankSamePlane_));
    isStandardCard_ = IsStandardCard();
    PELK_CHK(topoInfoParse_->ParseAndCheck(nicList_));
    return PELK_OK;
}

// The first entry whose userRank equals userRank_ wins. If none matches, the own-rank fields keep
// their earlier values.
void PelkImplBase::SetOwnRankInfo() {
    for (const TagRankInfo &rank : rankInfoList_) {
        PELK_DEBUG(" host ip: %s host port: %u dev phy id: %d.", rank.hostIp.GetReadableAddress(),
                   rank.hostPort, rank.devicePhyId);
        if (rank.userRank == userRank_) {
            devIpAddr_ = rank.nicIp;
            devicePhyId_ = rank.devicePhyId;
            hostIp_ = rank.hostIp;
            hostPort_ = rank.hostPort;
            localRank_ = rank.localRank;
            PELK_DEBUG("localRank_[%u].", localRank_);
            break;
        }
    }
}

PelkResult PelkImplBase::BuildRanksPort(const tagRankTable &rankTable) {
    // The table has one zeroed slot per rank, sized from the rank count in the parameters. Every
    // rankId is checked before FillRankDevicePorts writes anything; with 4 ranks, a rankId of 4 is
    // refused with PELK_E_BAD_PARAM.
    ranksPort_.assign(userRankSize_, 0);
    for (const tagRankInfo &entry : rankTable.rankList) {
        // A table with more ranks than the record's rank count would index past the
        // port table: refuse it.
        if (entry.rankId >= ranksPort_.size()) {
            PELK_ERROR(
                "[PelkImplBase][Init]errNo[0x%016llx] rankId[%u] is out of the port table "
                "of [%zu] ranks",
                PelkLibErrNo(PELK_E_BAD_PARAM), entry.rankId, ranksPort_.size());
            return PELK_E_BAD_PARAM;
        }
    }
    FillRankDevicePorts(rankTable, ranksPort_);
    return PELK_OK;
}

PelkResult PelkImplBase::InitHeterogBranch(const TagPELKCollectiveParams &params,
                                           const tagRankTable &rankTable) {
    PELK_CHK(DlHalFunction::GetInstance().DlHalFunctionInit());
    PELK_INFO("init heterog comm, rank id[%u] device id[%u]", userRank_,
              static_cast<uint32_t>(devicePhyId_));
    PelkResult ret = InitPara(rankTable.collectiveId);
    if (ret != PELK_OK) {
        PELK_ERROR(
            "[PelkImplBase][Init]errNo[0x%016llx] collectiveid[%s] parameter initialization "
            "failed",
            PelkLibErrNo(ret), rankTable.collectiveId.c_str());
        return ret;
    }
    // devIpAddr_ comes from the own rank's nicIp. It is empty when no rank matched userRank_ or
    // when that rank has no NIC address.
    if (devIpAddr_.empty()) {
        PELK_ERROR("[PelkImplBase][Init]devIpAddr_ size[%llu] should be greater than 0.",
                   static_cast<unsigned long long>(devIpAddr_.size()));
        return PELK_E_NOT_READY;
    }
    // RA, memory-region, receive-buffer and SRQ set-up run only outside the PS and Q_CPU modes, in
    // this order.
    if (params.attr.mode != PELK_MODE_PS && params.attr.mode != PELK_MODE_Q_CPU) {
        PELK_DEBUG("attr mode is not PELK_MODE_Q_CPU nor PELK_MODE_PS");
        PELK_CHK(InitHeterogRaResource(rankTable));
        PELK_CHK(MrManagerInit());
        PELK_CHK(InitRecvMsgAndRequestBuffer());
        PELK_CHK(InitMemBlocksAndRecvWrMem());
        PELK_CHK(CreateSrq());
    }
    // A share is counted only when the pool's Init returns PELK_OK, and the destructor returns
    // exactly that many. A throw only logs a warning, and start-up still succeeds.
    if (GetExternalInputPelkIsTcpMode()) {
        try {
            if (TcpSendThreadPool::GetSendPoolInstance()->Init(
                    static_cast<uint32_t>(devicePhyId_)) == PELK_OK) {
                ++tcpSendPoolShares_;
            }
        } catch (const std::exception &e) {
            PELK_WARNING("[%s]TCP send pool not started, exception caught:%s", __func__, e.what());
        }
    }
    return PELK_OK;
}

PelkResult PelkImplBase::InitDeviceBranch(const TagPELKCollectiveParams &params,
                                          const tagRankTable &rankTable) {
    // The host device forces logic id 0; any other device takes the id the runtime reports as
    // current.
    if (devicePhyId_ == HOST_DEVICE_ID) {
        deviceLogicId_ = 0;
    } else {
        PELK_CHK(orlaGetDevice(deviceLogicId_));
    }
    PELK_CHK(InitPreResource(rankTable));
    interServer_ = rankTable.serverNum > 1;
    nicDeploy_ = rankTable.nicDeploy;
    PELK_CHK(InitRaResource());
    PELK_CHK(InitProfiling());
    {
        // One process-wide lock covers both the exception-handler registration and InitPara. The
        // collective id falls back to params.commId when the rank table's id is empty.
        MutexLock lock(g_rimoInitMutex);
        PELK_CHK(RegistTaskExceptionHandler());
        const std::string collectiveId =
            rankTable.collectiveId.empty() ? std::string(params.commId) : rankTable.collectiveId;
        PelkResult ret = InitPara(collectiveId);
        if (ret != PELK_OK) {
            PELK_ERROR(
                "[PelkImplBase][Init]errNo[0x%016llx] collectiveid[%s] parameter "
                "initialization failed",
                PelkLibErrNo(ret), params.commId);
            return ret;
        }
    }
    // A host-device rank stops here, without the stream active manager, the MR init or the receive
    // buffers.
    if (devicePhyId_ == HOST_DEVICE_ID) {
        return PELK_OK;
    }
    PELK_DEBUG("PelkImplBase::Init devicePhyId[%u] != HOST_DEVICE_ID.",
               static_cast<uint32_t>(devicePhyId_));
    PELK_CHK(StreamActiveManager::GetInstance(deviceLogicId_).Init());
    PELK_CHK(MrManagerInit());
    // The receive-message and memory-block buffers are set up only for multi-server tables that
    // are not in TCP mode.
    if (rankTable.serverNum == 1 || GetExternalInputPelkIsTcpMode()) {
        return PELK_OK;
    }
    PELK_CHK(InitRecvMsgAndRequestBuffer());
    PELK_CHK(InitMemBlocksAndRecvWrMem());
    return PELK_OK;
}

// ---- Group start-up ----

PelkResult PelkImplBase::Init(TagPELKCollectiveParams &params,
                              const std::vector<TagRankInfo> &ranks,
                              worldGroupInfo &groupCommonData) {
    // groupCommonData carries the world communicator's state as exported by GetGroupCommonData.
    // SetWorldGroupInfo stores it, including ranksPort_, before the group's own data is derived.
    PELK_CHK(InitCommunicatorParams(params));
    serverId_ = groupCommonData.serverId;
    PELK_CHK(SetWorldGroupInfo(groupCommonData.phyIdNicInfoMap, groupCommonData.worldRankInfoList,
                               groupCommonData.ranksPort));
    // isHaveCpuRank_ marks a host-device rank inside the group and gates the VOX PS RA release in
    // the destructor. isUseRankPort_ instead looks at the whole world list.
    for (const TagRankInfo &rank : ranks) {
        if (rank.devicePhyId == HOST_DEVICE_ID) {
            isHaveCpuRank_ = true;
        }
    }
    for (const TagRankInfo &rank : worldRankInfoList_) {
        if (rank.devicePhyId == HOST_DEVICE_ID) {
            isUseRankPort_ = true;
        }
    }
    PELK_CHK(IsHostUseDevNic(isHostUseDevNic_));
    PELK_CHK(GetInnerServerAverageDevice(ranks));
    std::vector<tagRankInfo> entries;
    PELK_CHK(TransformRankList(ranks, entries));
    PELK_CHK(GetServerNum(entries));
    PELK_CHK(GetModuleInfo(entries));
    PELK_CHK(TransformRankInfoByServerId(entries, servRankInfo_));
    // The own rank's nicList_ is taken as given and later narrowed to the group's devices on this
    // server.
    rankInfoList_ = ranks;
    for (const TagRankInfo &rank : rankInfoList_) {
        if (rank.userRank == userRank_) {
            devIpAddr_ = rank.nicIp;
            devicePhyId_ = rank.devicePhyId;
            isHostRank_ = rank.devicePhyId == HOST_DEVICE_ID;
            hostIp_ = rank.hostIp;
            hostPort_ = rank.hostPort;
            nicList_ = rank.nicList;
            nicDeploy_ = rank.nicDeploy;
            break;
        }
    }
    if (!isHeterogComm_ && workmode_ != PELK_WORKMODE_RPC && !isHostRank_) {
        PELK_CHK(ParseGroupTopology(ranks));
    }
    algSwitchOn_ = groupCommonData.algSwitchOn;
    // The group port table depends on the world ranksPort_ stored by SetWorldGroupInfo above.
    BuildGroupRanksPort(ranks);
    // A single rank whose host IP differs from this rank's is enough to mark the group as spanning
    // servers.
    for (const TagRankInfo &rank : ranks) {
        if (rank.hostIp != hostIp_) {
            isServerInter_ = true;
            PELK_DEBUG(" isServerInter_ is true");
            break;
        }
    }
    NarrowGroupNicList(ranks);
    // serverNum_ comes from GetServerNum over the group's own entries, not from the world.
    interServer_ = serverNum_ > 1;
    PELK_CHK(InitRaResource());
    PelkResult ret = InitPara(params.commId);
    if (ret != PELK_OK) {
        PELK_ERROR(
            "[PelkImplBase][Init]errNo[0x%016llx] collectiveid[%s] parameter initialization "
            "failed",
            PelkLibErrNo(ret), params.commId);
        return ret;
    }
    if (IsEnableRoce() && workmode_ != PELK_WORKMODE_RPC) {
        isUsedRdmaLevel0_ = IsUsedRdmaLevel0AndIpInvalid();
    }
    return PELK_OK;
}

// Unlike the world path, which always runs ParseAndCheck, the group path runs Check only for cards
// that are not standard.
PelkResult PelkImplBase::ParseGroupTopology(const std::vector<TagRankInfo> &ranks) {
    topoInfoParse_.reset(new (std::nothrow) TopoInfoParse());
    PELK_CHK_PTR_SP(topoInfoParse_);
    PELK_CHK(topoInfoParse_->Init(ranks, serverId_, deviceNumPerServer_));
    PELK_CHK(topoInfoParse_->GetServerInnerLinkInfo(linkTypeCounter_, linkTypeRankPeers_));
    PELK_CHK(topoInfoParse_->IsSingleMeshAggregation(isSingleMeshAggregation_));
    PELK_CHK(topoInfoParse_->IsAllRankSamePlane(isAllRankSamePlane_));
    isStandardCard_ = IsStandardCard();
    if (!isStandardCard_) {
        PELK_CHK(topoInfoParse_->Check());
    }
    return PELK_OK;
}

void PelkImplBase::BuildGroupRanksPort(const std::vector<TagRankInfo> &ranks) {
    // Every slot starts at 0 and stays 0 when the world table is empty. A group rank with userRank
    // 1 and worldRank 5 gets ranksPort_[5]; out-of-range indices keep 0.
    groupRanksPort_.assign(ranks.size(), 0);
    if (ranksPort_.empty()) {
        return;
    }
    for (const TagRankInfo &rank : ranks) {
        // Records come sorted with user ranks 0..n-1; a world rank outside the world's
        // port table has no port.
        if (rank.userRank >= groupRanksPort_.size() || rank.worldRank >= ranksPort_.size()) {
            continue;
        }
        groupRanksPort_[rank.userRank] = ranksPort_[rank.worldRank];
        PELK_INFO(
            "hostIp[%s], nicIp[%s], rankInfo.userRank[%u], rankInfo.worldRank[%u], "
            "port[%u], devicePhyId[%d]",
            rank.hostIp.GetReadableAddress(),
            rank.nicIp.empty() ? "" : rank.nicIp[0].GetReadableAddress(), rank.userRank,
            rank.worldRank, groupRanksPort_[rank.userRank], rank.devicePhyId);
    }
}

void PelkImplBase::NarrowGroupNicList(const std::vector<TagRankInfo> &ranks) {
    // Formats ids separated by spaces for the debug log; [0, 2] gives "0 2 ".
    auto listText = [](const std::vector<uint32_t> &list) {
        std::string text;
        for (uint32_t id : list) {
            text += std::to_string(id) + " ";
        }
        return text;
    };
    PELK_DEBUG("[PelkImplBase][Init] The original nicList_: %s", listText(nicList_).c_str());
    std::vector<uint32_t> narrowed;
    // The result keeps group ranks on this server that are not on the host device and whose phy id
    // is already in nicList_. Order follows ranks: a list of [0, 1, 2, 3] with group phy ids 2
    // then 0 gives [2, 0].
    for (const TagRankInfo &rank : ranks) {
        if (rank.serverId != serverId_ || rank.devicePhyId == HOST_DEVICE_ID) {
            continue;
        }
        const uint32_t id = static_cast<uint32_t>(rank.devicePhyId);
        if (std::find(nicList_.begin(), nicList_.end(), id) != nicList_.end()) {
            narrowed.push_back(id);
        }
    }
    nicList_ = narrowed;
    PELK_DEBUG("[PelkImplBase][Init] The subcommunication domain related nicList_: %s",
               listText(nicList_).c_str());
}

// The world's rankInfoList_ is exported as worldRankInfoList, which the group Init passes to
// SetWorldGroupInfo.
PelkResult PelkImplBase::GetGroupCommonData(worldGroupInfo &groupCommonData) const {
    groupCommonData.algSwitchOn = algSwitchOn_;
    groupCommonData.deviceType = deviceType_;
    groupCommonData.deviceLogicId = deviceLogicId_;
    groupCommonData.profilingInitiated = profilingInitiated_;
    groupCommonData.serverId = serverId_;
    groupCommonData.phyIdNicInfoMap = phyIdNicInfoMap_;
    groupCommonData.worldRankInfoList = rankInfoList_;
    groupCommonData.ranksPort = ranksPort_;
    return PELK_OK;
}

PelkResult PelkImplBase::GetGroupRanksInfo(const std::vector<uint32_t> &groupRanks,
                                           std::vector<TagRankInfo> &groupRanksInfo) {
    groupRanksInfo.clear();
    // Renumbering works on a copy, so the world list is unchanged. For groupRanks [5, 2], world
    // rank 5 becomes user rank 0 and world rank 2 becomes user rank 1.
    std::vector<TagRankInfo> world = rankInfoList_;
    for (uint32_t i = 0; i < groupRanks.size(); ++i) {
        const uint32_t r = groupRanks[i];
        if (r >= world.size()) {
            PELK_ERROR(
                "[Get][GroupRanksInfo]errNo[0x%016llx] groupRanks[%u]=[%u], >= rankinfolist "
                "size[%zu]",
                PelkLibErrNo(PELK_E_BAD_PARAM), i, r, world.size());
            return PELK_E_BAD_PARAM;
        }
        world[r].userRank = i;
        groupRanksInfo.push_back(world[r]);
    }
    std::sort(groupRanksInfo.begin(), groupRanksInfo.end(), CompareWithUserRank);
    // After sorting, every position must hold the user rank equal to its index, or the call fails
    // with PELK_E_BAD_PARAM.
    for (uint32_t i = 0; i < groupRanksInfo.size(); ++i) {
        if (groupRanksInfo[i].userRank != i) {
            PELK_ERROR("[Get][GroupRanksInfo]errNo[0x%016llx] index[%u] !=  user rank[%u]",
                       PelkLibErrNo(PELK_E_BAD_PARAM), i, groupRanksInfo[i].userRank);
            return PELK_E_BAD_PARAM;
        }
    }
    return PELK_OK;
}

PelkResult PelkImplBase::TransformRankList(const std::vector<TagRankInfo> &rankList,
                                           std::vector<tagRankInfo> &rankTableList) {
    // Entries are appended without clearing rankTableList, and only identity, server and host
    // fields plus the phy id are copied. Device IPs stay at their defaults.
    for (const TagRankInfo &rank : rankList) {
        tagRankInfo entry;
        entry.rankId = rank.userRank;
        entry.localRank = rank.localRank;
        entry.serverId = rank.serverId;
        entry.serverIdx = rank.serverIdx;
        entry.superPodId = rank.superPodId;
        entry.hostIp = rank.hostIp;
        entry.hostPort = rank.hostPort;
        entry.deviceInfo.devicePhyId = rank.devicePhyId;
        rankTableList.push_back(std::move(entry));
    }
    return PELK_OK;
}

// ---- Prepare thread ----

void PelkImplBase::NotifyPrepareComm() {
    {
        // The flag is set under the mutex before notifying, so a waiter that checks the predicate
        // cannot miss the wake.
        MutexLock lock(prepareWakeMutex_);
        prepareWake_ = true;
    }
    prepareWakeCond_.notify_all();
}

void PelkImplBase::WaitPrepareComm(uint64_t timeoutUs) {
    MutexLock lock(prepareWakeMutex_);
    // The wait ends on a wake flag, on stop, or when timeoutUs elapses. The wake flag is then
    // consumed so the next wait blocks again, while prepareStop_ is never reset here.
    lock.WaitFor(
        prepareWakeCond_, std::chrono::microseconds(timeoutUs),
        [this]() PELK_REQUIRES(prepareWakeMutex_) { return prepareWake_ || prepareStop_.load(); });
    prepareWake_ = false;
}

void PelkImplBase::StopPrepareComm() {
    // Stop is set before the notify so the woken thread's predicate sees it. The null and joinable
    // checks let this run when no thread was started or it was already joined.
    prepareStop_.store(true);
    NotifyPrepareComm();
    if (prepareThread_ != nullptr && prepareThread_->joinable()) {
        prepareThread_->join();
    }
    prepareThread_.reset();
}

}  // namespace pelk
