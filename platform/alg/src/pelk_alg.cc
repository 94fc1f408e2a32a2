#include "alg/pelk_alg.h"

#include "alg_state.h"
#include "log/wlog.h"

namespace pelk {
namespace {

int32_t CmdKey(PelkCMDType opType) {
    return static_cast<int32_t>(opType);
}

}  // namespace

PelkAlg::PelkAlg(CCLBufferManager &cclBufferManager, PelkDispatcher dispatcher,
                 PelkDispatcher vDispatcher)
    : cclBufferManager_(cclBufferManager),
      dispatcher_(dispatcher),
      vDispatcher_(vDispatcher),
      instanceId_(alg_internal::RegisterInstance(this)) {}

PelkAlg::~PelkAlg() {
    alg_internal::UnregisterInstance(this);
}

PelkResult PelkAlg::Enter(const char *operation) {
    return alg_internal::RecordCall(this, operation);
}

bool PelkAlg::IsInitialized() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return initialized_;
}

PelkResult PelkAlg::Init(void *transportResourceInfoAddr, uint64_t transportResourceInfoSize,
                         WorkspaceResource *workSpaceRes, NotifyPool *notifyPool,
                         NetDevCtxMap &netDevCtxMap, QueueNotifyManager *queueNotifyManager,
                         const PelkAlgoAttrDef &algoAttr, const PelkTopoAttr &topoAttr,
                         bool isHeterogComm) {
    PelkResult ret = Enter("Init");
    if (ret != PELK_OK) {
        return ret;
    }
    (void)transportResourceInfoAddr;
    (void)transportResourceInfoSize;
    (void)workSpaceRes;
    (void)notifyPool;
    (void)netDevCtxMap;
    (void)queueNotifyManager;
    std::lock_guard<std::mutex> lock(mutex_);
    if (initialized_) {
        return PELK_E_INNER;
    }
    algoAttr_ = algoAttr;
    topoAttr_ = topoAttr;
    isHeterogComm_ = isHeterogComm;
    initialized_ = true;
    return PELK_OK;
}

PelkResult PelkAlg::GetAlgType(TagAlgType &algType, PelkCMDType opType) {
    PelkResult ret = Enter("GetAlgType");
    if (ret != PELK_OK) {
        return ret;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = algTypes_.find(CmdKey(opType));
    if (it != algTypes_.end()) {
        algType = it->second;
    } else {
        algType.algoLevel0 = 0;
        algType.algoLevel1 = 0;
        algType.algoLevel2 = 0;
    }
    return PELK_OK;
}

PelkResult PelkAlg::SetAlgType(TagAlgType algType, PelkCMDType opType) {
    PelkResult ret = Enter("SetAlgType");
    if (ret != PELK_OK) {
        return ret;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    algTypes_[CmdKey(opType)] = algType;
    return PELK_OK;
}

PelkResult PelkAlg::SetVOXModeInfo(const PhyIdNicInfoMap &phyIdNicInfoMap,
                                   const std::vector<uint32_t> &ranksPort, bool isNetworkStarted,
                                   bool useRankPort) {
    (void)phyIdNicInfoMap;
    (void)ranksPort;
    (void)isNetworkStarted;
    (void)useRankPort;
    return Enter("SetVOXModeInfo");
}

PelkResult PelkAlg::CreateComm(const std::string &tag, DeviceMem &inputMem, DeviceMem &outputMem,
                               TagAlgType algType, uint32_t root, bool isP2p) {
    (void)inputMem;
    (void)outputMem;
    (void)algType;
    (void)root;
    (void)isP2p;
    PelkResult ret = Enter("CreateComm");
    if (ret != PELK_OK) {
        return ret;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialized_) {
        return PELK_E_NOT_READY;
    }
    commTags_.insert(tag);
    return PELK_OK;
}

bool PelkAlg::IsExistCommRes(const std::string &tag) {
    if (Enter("IsExistCommRes") != PELK_OK) {
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    return commTags_.count(tag) != 0;
}

PelkResult PelkAlg::Broadcast(const std::string &tag, void *ptr, uint64_t count,
                              PelkDataType dataType, uint32_t root, Stream &stream) {
    (void)ptr;
    (void)count;
    (void)dataType;
    (void)root;
    (void)stream;
    PelkResult ret = Enter("Broadcast");
    if (ret != PELK_OK) {
        return ret;
    }
    if (breakRequested_.load()) {
        return PELK_E_RETRY;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    return commTags_.count(tag) != 0 ? PELK_OK : PELK_E_UNSUPPORTED;
}

PelkResult PelkAlg::Gather(const std::string &tag, void *inputPtr, void *outputPtr, uint32_t root,
                           uint64_t count, PelkDataType dataType, Stream &stream) {
    (void)inputPtr;
    (void)outputPtr;
    (void)root;
    (void)count;
    (void)dataType;
    (void)stream;
    PelkResult ret = Enter("Gather");
    if (ret != PELK_OK) {
        return ret;
    }
    if (breakRequested_.load()) {
        return PELK_E_RETRY;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    return commTags_.count(tag) != 0 ? PELK_OK : PELK_E_UNSUPPORTED;
}

PelkResult PelkAlg::CreateP2PCommAsync(const std::string &tag, DeviceMem &mem, uint32_t peerRank,
                                       uint32_t &status) {
    (void)mem;
    (void)peerRank;
    PelkResult ret = Enter("CreateP2PCommAsync");
    if (ret != PELK_OK) {
        return ret;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialized_) {
        return PELK_E_NOT_READY;
    }
    p2pTags_[tag] = PELK_P2P_STATUS_CONNECTING;
    status = PELK_P2P_STATUS_CONNECTING;
    return PELK_OK;
}

PelkResult PelkAlg::CreateP2PCommQuerry(const std::string &tag, uint32_t &status) {
    PelkResult ret = Enter("CreateP2PCommQuerry");
    if (ret != PELK_OK) {
        return ret;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = p2pTags_.find(tag);
    if (it == p2pTags_.end()) {
        return PELK_E_MISSING;
    }
    it->second = PELK_P2P_STATUS_READY;  // the stand-in's link is ready at the first query
    status = it->second;
    return PELK_OK;
}

PelkResult PelkAlg::Send(const std::string &tag, void *ptr, uint64_t count, PelkDataType dataType,
                         uint32_t peerRank, Stream &stream) {
    (void)ptr;
    (void)count;
    (void)dataType;
    (void)peerRank;
    (void)stream;
    PelkResult ret = Enter("Send");
    if (ret != PELK_OK) {
        return ret;
    }
    if (breakRequested_.load()) {
        return PELK_E_RETRY;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = p2pTags_.find(tag);
    return (it != p2pTags_.end() && it->second == PELK_P2P_STATUS_READY) ? PELK_OK
                                                                         : PELK_E_UNSUPPORTED;
}

PelkResult PelkAlg::Receive(const std::string &tag, void *ptr, uint64_t count,
                            PelkDataType dataType, uint32_t peerRank, Stream &stream) {
    (void)ptr;
    (void)count;
    (void)dataType;
    (void)peerRank;
    (void)stream;
    PelkResult ret = Enter("Receive");
    if (ret != PELK_OK) {
        return ret;
    }
    if (breakRequested_.load()) {
        return PELK_E_RETRY;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = p2pTags_.find(tag);
    return (it != p2pTags_.end() && it->second == PELK_P2P_STATUS_READY) ? PELK_OK
                                                                         : PELK_E_UNSUPPORTED;
}

PelkResult PelkAlg::SupportDeterministicOptim(bool &isSupport) {
    PelkResult ret = Enter("SupportDeterministicOptim");
    if (ret != PELK_OK) {
        return ret;
    }
    isSupport = false;
    return PELK_OK;
}

PelkResult PelkAlg::ReleaseCommInfos() {
    PelkResult ret = Enter("ReleaseCommInfos");
    if (ret != PELK_OK) {
        return ret;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    commTags_.clear();
    p2pTags_.clear();
    return PELK_OK;
}

PelkResult PelkAlg::ClearOpResource(const std::string &tag) {
    PelkResult ret = Enter("ClearOpResource");
    if (ret != PELK_OK) {
        return ret;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    commTags_.erase(tag);
    p2pTags_.erase(tag);
    return PELK_OK;
}

PelkResult PelkAlg::Break() {
    PelkResult ret = Enter("Break");
    breakRequested_.store(true);
    return ret;
}

PelkResult GetBandWidthPerNPU(uint32_t level, uint32_t userRankSize,
                              uint32_t deviceNumPerAggregation, float &bandWidth) {
    // GB/s of one NPU: inside an aggregation, between aggregations, between servers.
    static const float kLevelBandWidth[] = {30.0F, 12.5F, 12.5F};
    if (level >= sizeof(kLevelBandWidth) / sizeof(kLevelBandWidth[0])) {
        if (PelkCheckLogLevel(WLOG_ERROR, WLOG_MODULE_PELK)) {
            WlogRecord(WLOG_MODULE_PELK, WLOG_ERROR,
                       "[GetBandWidthPerNPU]level[%u] is invalid, rankSize[%u] devices[%u]", level,
                       userRankSize, deviceNumPerAggregation);
        }
        return PELK_E_BAD_PARAM;
    }
    bandWidth = kLevelBandWidth[level];
    return PELK_OK;
}

uint64_t CalculatePiplineSliceNum(PelkCMDType opType, uint64_t dataSize, const TagAlgType &algType,
                                  DevType deviceType, uint32_t deviceNumPerServer,
                                  uint32_t serverNum) {
    // Large broadcasts and all-reduces across servers of multi-device servers are cut
    // into 4 slices; everything else runs whole.
    constexpr uint64_t kMinPipelineBytes = 1024ULL * 1024ULL;
    const bool multiServer = serverNum > 1 && deviceNumPerServer > 1;
    const bool pipelinedOp = opType == PELK_CMD_ALLREDUCE || opType == PELK_CMD_BROADCAST;
    (void)algType;
    (void)deviceType;
    return (multiServer && pipelinedOp && dataSize >= kMinPipelineBytes) ? 4 : 1;
}

}  // namespace pelk
