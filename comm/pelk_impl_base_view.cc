// What an implementation object shows of itself, and the description that stands in for
// a start-up.
#include "comm/pelk_impl_base.h"

namespace pelk {

// GetLayout copies each layout member into a fresh snapshot and takes no lock. SetLayout writes
// back the same members, except worldRankCount, so a snapshot taken from one object can describe
// another.
PelkImplLayout PelkImplBase::GetLayout() const {
    PelkImplLayout l;
    l.userRank = userRank_;
    l.realUserRank = realUserRank_;
    l.rankSize = userRankSize_;
    l.identifier = commIdentifier_;
    l.deviceType = deviceType_;
    l.devicePhyId = devicePhyId_;
    l.deviceLogicId = deviceLogicId_;
    l.serverId = serverId_;
    l.superPodId = superPodId_;
    l.localRank = localRank_;
    l.hostIp = hostIp_;
    l.hostPort = hostPort_;
    l.devIpAddr = devIpAddr_;
    l.isHostRank = isHostRank_;
    l.collectiveId = collectiveId_;
    l.isHeterogComm = isHeterogComm_;
    l.workmode = workmode_;
    l.algSwitchOn = algSwitchOn_;
    l.profilingOption = profilingOption_;
    l.profilingMode = profilingMode_;
    l.serverNum = serverNum_;
    l.moduleNum = moduleNum_;
    l.deviceNumPerServer = deviceNumPerServer_;
    l.deviceNumPerAggregation = deviceNumPerAggregation_;
    l.meshAggregationRankSize = meshAggregationRankSize_;
    l.superPodNum = superPodNum_;
    l.isHaveCpuRank = isHaveCpuRank_;
    l.interServer = interServer_;
    l.isServerInter = isServerInter_;
    l.isUseRankPort = isUseRankPort_;
    l.isSingleMeshAggregation = isSingleMeshAggregation_;
    l.isAllRankSamePlane = isAllRankSamePlane_;
    l.isStandardCard = isStandardCard_;
    l.isDiffDeviceModule = isDiffDeviceModule_;
    l.multiModuleDiffDeviceNumMode = multiModuleDiffDeviceNumMode_;
    l.useSuperPodMode = useSuperPodMode_;
    l.nicDeploy = nicDeploy_;
    l.nicList = nicList_;
    l.rankInfoList = rankInfoList_;
    l.servRankInfo = servRankInfo_;
    l.ranksPort = ranksPort_;
    l.groupRanksPort = groupRanksPort_;
    // Only the number of the world's rank records goes out, not the records. SetLayout has no
    // matching step, so a round trip leaves worldRankInfoList_ as it was.
    l.worldRankCount = worldRankInfoList_.size();
    l.phyIdNicInfoMap = phyIdNicInfoMap_;
    l.linkTypeCounter = linkTypeCounter_;
    l.linkTypeRankPeers = linkTypeRankPeers_;
    return l;
}

// Each flag is true when the matching member pointer is set or the matching start-up flag is on.
// The snapshot owns nothing, and the flags can change as soon as it is returned.
PelkImplOpened PelkImplBase::GetOpened() const {
    PelkImplOpened o;
    o.algContext = implAlg_ != nullptr;
    o.dispatcher = dispatcher_ != nullptr;
    o.vDispatcher = vDispatcher_ != nullptr;
    o.notifyPool = notifyPool_ != nullptr;
    o.queueNotifyManager = queueNotifyManager_ != nullptr;
    o.callbackTask = callbackTask_ != nullptr;
    o.workspace = workSpaceRes_ != nullptr;
    o.traceInfo = opBaseKtraceInfo_ != nullptr;
    o.profiler = profilerManager_ != nullptr;
    o.profilingInitiated = profilingInitiated_;
    o.profilingStarted = profilingStarted_;
    o.raResource = raResourceInit_;
    o.heterogRa = heterogRaInit_;
    o.mrManager = mrManagerInit_;
    o.srq = srqCreated_;
    o.messagePool = pMsgInfosMem_ != nullptr;
    o.requestPool = pReqInfosMem_ != nullptr;
    o.recvWrPool = pRecvWrInfosMem_ != nullptr;
    o.memBlocks = memBlocksManager_ != nullptr;
    return o;
}

// Only plain assignments: nothing is opened or closed, so GetOpened answers the same before and
// after. Any member the layout names is overwritten, including lists such as rankInfoList_ and
// ranksPort_.
void PelkImplBase::SetLayout(const PelkImplLayout &l) {
    userRank_ = l.userRank;
    realUserRank_ = l.realUserRank;
    userRankSize_ = l.rankSize;
    commIdentifier_ = l.identifier;
    deviceType_ = l.deviceType;
    devicePhyId_ = l.devicePhyId;
    deviceLogicId_ = l.deviceLogicId;
    serverId_ = l.serverId;
    superPodId_ = l.superPodId;
    localRank_ = l.localRank;
    hostIp_ = l.hostIp;
    hostPort_ = l.hostPort;
    devIpAddr_ = l.devIpAddr;
    isHostRank_ = l.isHostRank;
    collectiveId_ = l.collectiveId;
    isHeterogComm_ = l.isHeterogComm;
    workmode_ = l.workmode;
    algSwitchOn_ = l.algSwitchOn;
    profilingOption_ = l.profilingOption;
    profilingMode_ = l.profilingMode;
    serverNum_ = l.serverNum;
    moduleNum_ = l.moduleNum;
    deviceNumPerServer_ = l.deviceNumPerServer;
    deviceNumPerAggregation_ = l.deviceNumPerAggregation;
    meshAggregationRankSize_ = l.meshAggregationRankSize;
    superPodNum_ = l.superPodNum;
    isHaveCpuRank_ = l.isHaveCpuRank;
    interServer_ = l.interServer;
    isServerInter_ = l.isServerInter;
    isUseRankPort_ = l.isUseRankPort;
    isSingleMeshAggregation_ = l.isSingleMeshAggregation;
    isAllRankSamePlane_ = l.isAllRankSamePlane;
    isStandardCard_ = l.isStandardCard;
    isDiffDeviceModule_ = l.isDiffDeviceModule;
    multiModuleDiffDeviceNumMode_ = l.multiModuleDiffDeviceNumMode;
    useSuperPodMode_ = l.useSuperPodMode;
    nicDeploy_ = l.nicDeploy;
    nicList_ = l.nicList;
    rankInfoList_ = l.rankInfoList;
    servRankInfo_ = l.servRankInfo;
    ranksPort_ = l.ranksPort;
    groupRanksPort_ = l.groupRanksPort;
    phyIdNicInfoMap_ = l.phyIdNicInfoMap;
    linkTypeCounter_ = l.linkTypeCounter;
    linkTypeRankPeers_ = l.linkTypeRankPeers;
}

// Each tag of tagStreamInfo_ is mapped to the number of notifies its stream info holds, read
// without a lock. For example, tag "a" with three notifies and tag "b" with none give {"a": 3,
// "b": 0}.
std::map<std::string, size_t> PelkImplBase::GetTagStreamNotifies() const {
    std::map<std::string, size_t> notifies;
    for (const auto &entry : tagStreamInfo_) {
        notifies[entry.first] = entry.second.notifies.size();
    }
    return notifies;
}

// The walk runs under transferMemMutex_, so no tag is added or removed while the list is built. A
// tag in the answer may already be gone by the time the caller uses it.
std::vector<int32_t> PelkImplBase::GetTransferMemTags() const {
    MutexLock lock(transferMemMutex_);
    std::vector<int32_t> tags;
    for (const auto &entry : transferMemMap_) {
        tags.push_back(entry.first);
    }
    return tags;
}

// The vector of the tag's allocations is copied under the same mutex. An unknown tag gives an
// empty vector, just as a tag with no allocations does, so the answer cannot tell the two apart.
std::vector<DeviceMem> PelkImplBase::GetTransferMems(int32_t tag) const {
    MutexLock lock(transferMemMutex_);
    auto it = transferMemMap_.find(tag);
    return it == transferMemMap_.end() ? std::vector<DeviceMem>() : it->second;
}

PelkImplNetState PelkImplBase::GetNetState() const {
    PelkImplNetState s;
    s.nicInitialized = nicInitialized_;
    s.worldNicInitialized = worldNicInitialized_;
    s.heterogHostNicInit = heterogHostNicInit_;
    s.isHostUseDevNic = isHostUseDevNic_;
    s.raResourceInit = raResourceInit_;
    s.isPsRaInit = isPsRaInit_;
    s.isWorkerRaInit = isWorkerRaInit_;
    s.isPsRdmaHandleInit = isPsRdmaHandleInit_;
    s.mrManagerInit = mrManagerInit_;
    s.srqCreated = srqCreated_;
    s.isWorker = isEsWorker_;
    s.serversInfo = serversInfo_;
    s.clientsInfo = clientsInfo_;
    return s;
}

// Only flags, the role and the node lists are assigned; no NIC, RA resource or queue is opened or
// closed. The snapshot's isWorker lands in isEsWorker_.
void PelkImplBase::SetNetState(const PelkImplNetState &s) {
    nicInitialized_ = s.nicInitialized;
    worldNicInitialized_ = s.worldNicInitialized;
    heterogHostNicInit_ = s.heterogHostNicInit;
    isHostUseDevNic_ = s.isHostUseDevNic;
    raResourceInit_ = s.raResourceInit;
    isPsRaInit_ = s.isPsRaInit;
    isWorkerRaInit_ = s.isWorkerRaInit;
    isPsRdmaHandleInit_ = s.isPsRdmaHandleInit;
    mrManagerInit_ = s.mrManagerInit;
    srqCreated_ = s.srqCreated;
    isEsWorker_ = s.isWorker;
    serversInfo_ = s.serversInfo;
    clientsInfo_ = s.clientsInfo;
}

// peers is cleared first, so it is empty whenever the answer is false. Under the shared lock of
// transportHeterogMap_, each peer of the tag maps to whether its link is set. For example, tag 5
// with peer 1 linked and peer 2 not yet linked gives {1: true, 2: false} and true.
bool PelkImplBase::GetTagLinks(int32_t tag, std::map<uint32_t, bool> &peers) const {
    peers.clear();
    ReaderLock lock(transportHeterogMap_.rwLock);
    auto t = transportHeterogMap_.map.find(tag);
    if (t == transportHeterogMap_.map.end()) {
        return false;
    }
    for (const auto &entry : t->second) {
        peers[entry.first] = entry.second.link != nullptr;
    }
    return true;
}

// Absent tags and absent peers both give an empty vector. The addresses are gathered under the
// shared scratchMemMapLock_, which is released once they are returned.
std::vector<const void *> PelkImplBase::GetScratchBuffers(int32_t tag, uint32_t peer) const {
    std::vector<const void *> buffers;
    ReaderLock lock(scratchMemMapLock_);
    // scratchMemMap_ is keyed by an unsigned tag, so a negative tag is reinterpreted: -1 looks up
    // 0xFFFFFFFF.
    auto t = scratchMemMap_.find(static_cast<uint32_t>(tag));
    if (t == scratchMemMap_.end()) {
        return buffers;
    }
    auto p = t->second.find(peer);
    if (p == t->second.end()) {
        return buffers;
    }
    for (const DeviceMem &mem : p->second) {
        buffers.push_back(mem.ptr());
    }
    return buffers;
}

}  // namespace pelk
