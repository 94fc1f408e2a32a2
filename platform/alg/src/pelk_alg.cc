/*
 * Implements the PelkAlg context, which maps the algorithm interface's collective and
 * point-to-point calls onto a per-context coll::CollComm engine. Init records topology and link
 * settings and, unless standIn_ is set, takes a hub from coll::AcquireProcessHub. The engine is
 * built lazily from the rank records on the first call that needs it, and it shares that hub.
 * mutex_ guards the init flag, the attributes and the tag tables, while engineMutex_ guards
 * engine_ and hub_. Every public method passes through Enter first. With standIn_ set, calls only
 * track tags locally and never reach an engine.
 */
#include "alg/pelk_alg.h"

#include <new>

#include "alg_state.h"
#include "coll/coll_comm.h"
#include "coll/process_hub.h"
#include "core/external_input.h"
#include "infra/net/transport_resource_info.h"
#include "log/plat_log.h"
#include "log/wlog.h"

namespace pelk {
namespace {

// Key for algTypes_: the command enum's integer value.
int32_t CmdKey(PelkCMDType opType) {
    return static_cast<int32_t>(opType);
}

// Host port of a rank whose record gives none.
constexpr uint32_t DEFAULT_HOST_PORT = 16666;
// TCP connections per process-to-process link: one stream tops out at about 4 GB/s.
constexpr uint32_t COLL_TCP_STREAMS = 4;

// A port of 0, or any value at or above PELK_RANK_TABLE_NO_PORT, falls back to DEFAULT_HOST_PORT,
// so a record with hostPort 0 yields 16666.
uint32_t PortOf(const TagRankInfo &rank) {
    return (rank.hostPort == 0 || rank.hostPort >= PELK_RANK_TABLE_NO_PORT) ? DEFAULT_HOST_PORT
                                                                            : rank.hostPort;
}

// Builds "ip:port" text, used as the key that identifies the local rank and each peer.
std::string EndPoint(const TagRankInfo &rank) {
    return std::string(rank.hostIp.GetReadableIP()) + ":" + std::to_string(PortOf(rank));
}

}  // namespace

PelkAlg::PelkAlg(CCLBufferManager &cclBufferManager, PelkDispatcher dispatcher,
                 PelkDispatcher vDispatcher)
    : cclBufferManager_(cclBufferManager),
      dispatcher_(dispatcher),
      vDispatcher_(vDispatcher),
      instanceId_(alg_internal::RegisterInstance(this)),
      standIn_(alg_internal::StandIn()) {}

// Engine and hub are swapped out under the lock and released after it, so their teardown runs
// without engineMutex_ held. The engine is dropped before the hub it was built with.
PelkAlg::~PelkAlg() {
    std::shared_ptr<coll::CollComm> engine;
    std::shared_ptr<coll::PeerHub> hub;
    {
        std::lock_guard<std::mutex> lock(engineMutex_);
        engine.swap(engine_);
        hub.swap(hub_);
    }
    engine.reset();  // frees the tags' links
    hub.reset();     // the last context of the process also closes the connections
    alg_internal::UnregisterInstance(this);
}

// Each public method returns this result at once when it is not PELK_OK. The exceptions are
// IsExistCommRes, which turns a failure into false, and Break, which carries on regardless.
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
    (void)workSpaceRes;
    (void)notifyPool;
    (void)netDevCtxMap;
    (void)queueNotifyManager;
    // A second Init on the same context fails with PELK_E_INNER and keeps the first settings.
    std::lock_guard<std::mutex> lock(mutex_);
    if (initialized_) {
        return PELK_E_INNER;
    }
    algoAttr_ = algoAttr;
    topoAttr_ = topoAttr;
    isHeterogComm_ = isHeterogComm;
    // The link settings: the communicator's transport-resource record when it hands one
    // over, the process settings otherwise.
    linkTimeOutMs_ = static_cast<int64_t>(GetExternalInputPelkLinkTimeOut()) * 1000;
    shmRingBytes_ = DEFAULT_SHM_RING_BYTES;
    tcpStreams_ = COLL_TCP_STREAMS;
    // The record is read only when its size matches this build's TransportResourceInfo exactly. A
    // field that is not positive keeps the default, and linkStreamNum can only raise the stream
    // count above 4, never lower it.
    if (transportResourceInfoAddr != nullptr &&
        transportResourceInfoSize == sizeof(TransportResourceInfo)) {
        const auto *res = static_cast<const TransportResourceInfo *>(transportResourceInfoAddr);
        if (res->linkTimeOutMs > 0) {
            linkTimeOutMs_ = res->linkTimeOutMs;
        }
        if (res->shmRingBytes > 0) {
            shmRingBytes_ = res->shmRingBytes;
        }
        if (res->linkStreamNum > COLL_TCP_STREAMS) {
            tcpStreams_ = res->linkStreamNum;
        }
    }
    // Catches a non-positive process setting, so the timeout handed on is always positive.
    if (linkTimeOutMs_ <= 0) {
        linkTimeOutMs_ = DEFAULT_LINK_TIME_OUT_MS;
    }
    // With standIn_ set no hub is taken and hub_ stays null. No engine is built either, because
    // every caller of Engine returns on standIn_ first.
    if (!standIn_) {
        coll::LinkWireConfig linkConfig;
        linkConfig.linkTimeOutMs = linkTimeOutMs_;
        linkConfig.tcpStreams = tcpStreams_;
        linkConfig.shmRingBytes = shmRingBytes_;
        std::lock_guard<std::mutex> engineLock(engineMutex_);
        // This is the one place both locks are held, in the order mutex_ then engineMutex_.
        hub_ = coll::AcquireProcessHub(linkConfig);
    }
    initialized_ = true;
    return PELK_OK;
}

// Returns the engine without building it. The result is null before the first Engine call, and
// always null with standIn_ set.
std::shared_ptr<coll::CollComm> PelkAlg::CurrentEngine() {
    std::lock_guard<std::mutex> lock(engineMutex_);
    return engine_;
}

// The fast path hands back an existing engine. Otherwise the spec is built under mutex_ alone, and
// engine_ is checked again under engineMutex_. If two first calls race, only one engine is created
// and the other spec is discarded.
PelkResult PelkAlg::Engine(const char *operation, std::shared_ptr<coll::CollComm> &engine) {
    {
        std::lock_guard<std::mutex> lock(engineMutex_);
        if (engine_ != nullptr) {
            engine = engine_;
            return PELK_OK;
        }
    }
    coll::CommSpec spec;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!initialized_) {
            PLAT_ERROR("[PelkAlg][%s]the context was not initialised", operation);
            return PELK_E_NOT_READY;
        }
        const auto &ranks = topoAttr_.rankInfoList;
        spec.rank = topoAttr_.userRank;
        spec.size = topoAttr_.userRankSize;
        spec.linkTimeoutMs = linkTimeOutMs_;
        // There must be exactly one record per rank. For example, userRank 3 of size 4 needs 4
        // records, and a size of 0 or a rank outside the size fails.
        if (spec.size == 0 || spec.rank >= spec.size || ranks.size() != spec.size) {
            PLAT_ERROR(
                "[PelkAlg][%s]rank[%u] of %u ranks with %zu rank records: the "
                "communicator's ranks are not known",
                operation, spec.rank, spec.size, ranks.size());
            return PELK_E_NOT_READY;
        }
        const TagRankInfo &me = ranks[spec.rank];
        for (uint32_t r = 0; r < spec.size; ++r) {
            const TagRankInfo &peer = ranks[r];
            // Record r must carry userRank r and a valid host address. Records out of order are
            // rejected rather than sorted.
            if (peer.userRank != r || peer.hostIp.IsInvalid()) {
                PLAT_ERROR("[PelkAlg][%s]rank record %u (userRank[%u]) has no host address",
                           operation, r, peer.userRank);
                return PELK_E_NOT_READY;
            }
            // One PeerSpec is made per rank, the local rank included. Its key is the peer's
            // endpoint, its localKey is this rank's, and sameServer compares serverIdx values.
            coll::PeerSpec p;
            p.key = EndPoint(peer);
            p.localKey = EndPoint(me);
            p.localWorldRank = me.worldRank;
            p.remoteWorldRank = peer.worldRank;
            p.localAddr = me.hostIp.GetReadableIP();
            p.localPort = PortOf(me);
            p.remoteAddr = peer.hostIp.GetReadableIP();
            p.remotePort = PortOf(peer);
            p.sameServer = peer.serverIdx == me.serverIdx;
            spec.peers.push_back(std::move(p));
            spec.serverOf.push_back(peer.serverIdx);
        }
    }
    std::lock_guard<std::mutex> lock(engineMutex_);
    if (engine_ == nullptr) {
        // The engine is given the hub_ taken in Init.
        engine_ = std::make_shared<coll::CollComm>(std::move(spec), hub_);
    }
    engine = engine_;
    return PELK_OK;
}

PelkResult PelkAlg::BytesOf(const char *operation, uint64_t count, PelkDataType dataType,
                            uint64_t &bytes) const {
    // Rejects data types of size 0 and counts whose byte size would overflow 64 bits. With size 8,
    // any count above UINT64_MAX / 8 fails, and count 0 gives 0 bytes.
    const uint64_t size = PelkDataTypeSize(dataType);
    if (size == 0 || (count != 0 && count > UINT64_MAX / size)) {
        PLAT_ERROR("[PelkAlg][%s]count[%llu] of data type[%d] is not a buffer size", operation,
                   static_cast<unsigned long long>(count), static_cast<int32_t>(dataType));
        return PELK_E_BAD_PARAM;
    }
    bytes = count * size;
    return PELK_OK;
}

// An op with no SetAlgType entry reports all three levels as 0 instead of failing.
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
    // Overwrites any earlier setting for the same op.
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
    // All arguments are ignored; the result is only Enter's.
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
    // Only records the tag, which later lets Broadcast and Gather on that tag return PELK_OK.
    if (standIn_) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!initialized_) {
            return PELK_E_NOT_READY;
        }
        commTags_.insert(tag);
        return PELK_OK;
    }
    std::shared_ptr<coll::CollComm> engine;
    // CreateComm may be the call that builds the engine, so bad rank records surface here as
    // PELK_E_NOT_READY.
    ret = Engine("CreateComm", engine);
    if (ret != PELK_OK) {
        return ret;
    }
    return engine->CreateComm(tag);
}

bool PelkAlg::IsExistCommRes(const std::string &tag) {
    if (Enter("IsExistCommRes") != PELK_OK) {
        return false;
    }
    if (standIn_) {
        std::lock_guard<std::mutex> lock(mutex_);
        return commTags_.count(tag) != 0;
    }
    // Never builds the engine, so this reports false until some call has built it.
    std::lock_guard<std::mutex> lock(engineMutex_);
    return engine_ != nullptr && engine_->IsExist(tag);
}

// A break outranks the tag lookup. An unknown tag gives PELK_E_UNSUPPORTED.
PelkResult PelkAlg::StandInCollOutcome(const std::string &tag) {
    if (breakRequested_.load()) {
        return PELK_E_RETRY;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    return commTags_.count(tag) != 0 ? PELK_OK : PELK_E_UNSUPPORTED;
}

PelkResult PelkAlg::Broadcast(const std::string &tag, void *ptr, uint64_t count,
                              PelkDataType dataType, uint32_t root, Stream &stream) {
    (void)stream;  // runs on the caller's thread
    PelkResult ret = Enter("Broadcast");
    if (ret != PELK_OK) {
        return ret;
    }
    if (standIn_) {
        return StandInCollOutcome(tag);
    }
    // The count is checked before the engine is built, so a bad count fails with PELK_E_BAD_PARAM
    // without creating one.
    uint64_t bytes = 0;
    std::shared_ptr<coll::CollComm> engine;
    if ((ret = BytesOf("Broadcast", count, dataType, bytes)) != PELK_OK ||
        (ret = Engine("Broadcast", engine)) != PELK_OK) {
        return ret;
    }
    return engine->Broadcast(tag, ptr, bytes, root);
}

PelkResult PelkAlg::Gather(const std::string &tag, void *inputPtr, void *outputPtr, uint32_t root,
                           uint64_t count, PelkDataType dataType, Stream &stream) {
    (void)stream;
    PelkResult ret = Enter("Gather");
    if (ret != PELK_OK) {
        return ret;
    }
    if (standIn_) {
        return StandInCollOutcome(tag);
    }
    uint64_t bytes = 0;
    std::shared_ptr<coll::CollComm> engine;
    if ((ret = BytesOf("Gather", count, dataType, bytes)) != PELK_OK ||
        (ret = Engine("Gather", engine)) != PELK_OK) {
        return ret;
    }
    return engine->Gather(tag, inputPtr, outputPtr, bytes, root);
}

PelkResult PelkAlg::CreateP2PCommAsync(const std::string &tag, DeviceMem &mem, uint32_t peerRank,
                                       uint32_t &status) {
    (void)mem;
    PelkResult ret = Enter("CreateP2PCommAsync");
    if (ret != PELK_OK) {
        return ret;
    }
    if (standIn_) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!initialized_) {
            return PELK_E_NOT_READY;
        }
        // Status starts as CONNECTING. Repeating the call for a tag already READY resets it to
        // CONNECTING.
        p2pTags_[tag] = PELK_P2P_STATUS_CONNECTING;
        status = PELK_P2P_STATUS_CONNECTING;
        return PELK_OK;
    }
    std::shared_ptr<coll::CollComm> engine;
    ret = Engine("CreateP2PCommAsync", engine);
    if (ret != PELK_OK) {
        return ret;
    }
    return engine->StartP2P(tag, peerRank, status);
}

PelkResult PelkAlg::CreateP2PCommQuerry(const std::string &tag, uint32_t &status) {
    PelkResult ret = Enter("CreateP2PCommQuerry");
    if (ret != PELK_OK) {
        return ret;
    }
    if (standIn_) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = p2pTags_.find(tag);
        // An unknown tag gives PELK_E_MISSING.
        if (it == p2pTags_.end()) {
            return PELK_E_MISSING;
        }
        it->second = PELK_P2P_STATUS_READY;  // the stand-in's link is ready at the first query
        status = it->second;
        return PELK_OK;
    }
    // Queries never build the engine, so a query before any engine-building call gives
    // PELK_E_MISSING.
    std::shared_ptr<coll::CollComm> engine = CurrentEngine();
    if (engine == nullptr) {
        return PELK_E_MISSING;
    }
    return engine->QueryP2P(tag, status);
}

PelkResult PelkAlg::Transfer(const char *operation, bool isSend, const std::string &tag, void *ptr,
                             uint64_t count, PelkDataType dataType, uint32_t peerRank) {
    PelkResult ret = Enter(operation);
    if (ret != PELK_OK) {
        return ret;
    }
    // Send and Receive succeed only on a tag that a query has already moved to READY, so
    // CreateP2PCommAsync alone is not enough.
    if (standIn_) {
        if (breakRequested_.load()) {
            return PELK_E_RETRY;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = p2pTags_.find(tag);
        return (it != p2pTags_.end() && it->second == PELK_P2P_STATUS_READY) ? PELK_OK
                                                                             : PELK_E_UNSUPPORTED;
    }
    uint64_t bytes = 0;
    std::shared_ptr<coll::CollComm> engine;
    // The same size check and engine lookup serve both directions; only the final engine call
    // differs.
    if ((ret = BytesOf(operation, count, dataType, bytes)) != PELK_OK ||
        (ret = Engine(operation, engine)) != PELK_OK) {
        return ret;
    }
    return isSend ? engine->Send(tag, ptr, bytes, peerRank)
                  : engine->Receive(tag, ptr, bytes, peerRank);
}

PelkResult PelkAlg::Send(const std::string &tag, void *ptr, uint64_t count, PelkDataType dataType,
                         uint32_t peerRank, Stream &stream) {
    (void)stream;
    return Transfer("Send", true, tag, ptr, count, dataType, peerRank);
}

PelkResult PelkAlg::Receive(const std::string &tag, void *ptr, uint64_t count,
                            PelkDataType dataType, uint32_t peerRank, Stream &stream) {
    (void)stream;
    return Transfer("Receive", false, tag, ptr, count, dataType, peerRank);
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
    {
        // Local tag tables are cleared first, then the engine if one exists; none is built for
        // this.
        std::lock_guard<std::mutex> lock(mutex_);
        commTags_.clear();
        p2pTags_.clear();
    }
    std::shared_ptr<coll::CollComm> engine = CurrentEngine();
    return engine == nullptr ? PELK_OK : engine->ClearAll();
}

PelkResult PelkAlg::ClearOpResource(const std::string &tag) {
    PelkResult ret = Enter("ClearOpResource");
    if (ret != PELK_OK) {
        return ret;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Removes the tag from both local tables, whichever one it was in.
        commTags_.erase(tag);
        p2pTags_.erase(tag);
    }
    std::shared_ptr<coll::CollComm> engine = CurrentEngine();
    return engine == nullptr ? PELK_OK : engine->Clear(tag);
}

// Sets the flag and forwards to an existing engine even when Enter fails, then returns Enter's
// result. None of these methods clears the flag, so afterwards every Broadcast, Gather, Send and
// Receive with standIn_ set returns PELK_E_RETRY.
PelkResult PelkAlg::Break() {
    PelkResult ret = Enter("Break");
    breakRequested_.store(true);
    std::shared_ptr<coll::CollComm> engine = CurrentEngine();
    if (engine != nullptr) {
        engine->Break();
    }
    return ret;
}

PelkResult GetBandWidthPerNPU(uint32_t level, uint32_t userRankSize,
                              uint32_t deviceNumPerAggregation, float &bandWidth) {
    // GB/s of one NPU: inside an aggregation, between aggregations, between servers.
    static const float kLevelBandWidth[] = {30.0F, 12.5F, 12.5F};
    // level indexes the table: 0 gives 30 GB/s, while 1 and 2 give 12.5 GB/s. Rank size and device
    // count only appear in the error log.
    if (level >= sizeof(kLevelBandWidth) / sizeof(kLevelBandWidth[0])) {
        PLAT_ERROR("[GetBandWidthPerNPU]level[%u] is invalid, rankSize[%u] devices[%u]", level,
                   userRankSize, deviceNumPerAggregation);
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
    // For example, a 2 MiB all-reduce over 2 servers of 8 devices yields 4. The same op on one
    // server, or at 512 KiB, yields 1. algType and deviceType do not affect the result.
    const bool multiServer = serverNum > 1 && deviceNumPerServer > 1;
    const bool pipelinedOp = opType == PELK_CMD_ALLREDUCE || opType == PELK_CMD_BROADCAST;
    (void)algType;
    (void)deviceType;
    return (multiServer && pipelinedOp && dataSize >= kMinPipelineBytes) ? 4 : 1;
}

}  // namespace pelk
