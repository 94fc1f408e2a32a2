// pelkComm: workspaces, bandwidth, topology, settings and forwarded requests.
#include <algorithm>

#include "core/pelk_comm.h"
#include "core/process_settings.h"
#include "core_api_faults.h"
#include "log/plat_log.h"

namespace pelk {

namespace {

// a x b, false when the product does not fit in 64 bits.
bool MulU64(uint64_t a, uint64_t b, uint64_t &out) {
    // Returns false when a times b does not fit in 64 bits; out then holds the wrapped product, so
    // callers read it only on true.
    return !__builtin_mul_overflow(a, b, &out);
}

// Largest displacement + count of `n` entries, times the element size.
PelkResult StagedSide(const uint64_t *counts, const uint64_t *displs, size_t n, PelkDataType type,
                      uint64_t &bytes) {
    const uint32_t size = PelkDataTypeSize(type);
    if (size == 0) {
        PLAT_ERROR("[pelkComm][AlltoAllStaged]data type[%d] has no size", type);
        return PELK_E_BAD_PARAM;
    }
    // elems is the furthest element any entry reaches. For counts {2, 3} and displs {0, 4} the
    // ends are 2 and 7, so elems is 7 and a 4-byte type gives 28 bytes. With n == 0 the result is
    // 0 bytes.
    uint64_t elems = 0;
    for (size_t i = 0; i < n; ++i) {
        uint64_t end = 0;
        // A displacement plus count past 2^64 - 1 is a bad parameter, not a small wrapped end.
        if (__builtin_add_overflow(displs[i], counts[i], &end)) {
            return PELK_E_BAD_PARAM;
        }
        elems = std::max(elems, end);
    }
    return MulU64(elems, size, bytes) ? PELK_OK : PELK_E_BAD_PARAM;
}

// Workspace for a staged all-to-all is the send side's span plus the receive side's span, each
// sized by StagedSide with its own type. A failure on either side, or a sum that overflows, gives
// PELK_E_BAD_PARAM.
PelkResult StagedBytes(const uint64_t *sendCounts, const uint64_t *sdispls, size_t sendN,
                       PelkDataType sendType, const uint64_t *recvCounts, const uint64_t *rdispls,
                       size_t recvN, PelkDataType recvType, uint64_t &memSize) {
    uint64_t sendBytes = 0;
    uint64_t recvBytes = 0;
    PelkResult ret = StagedSide(sendCounts, sdispls, sendN, sendType, sendBytes);
    if (ret == PELK_OK) {
        ret = StagedSide(recvCounts, rdispls, recvN, recvType, recvBytes);
    }
    if (ret != PELK_OK || __builtin_add_overflow(sendBytes, recvBytes, &memSize)) {
        return PELK_E_BAD_PARAM;
    }
    return PELK_OK;
}

// True for the four mesh level-0 algorithms; GetWorkspaceSubStreamNum bases its sub-stream count
// on this.
bool IsMeshLevel0(uint32_t level0) {
    return level0 == ALG_LEVEL0_MESH_2 || level0 == ALG_LEVEL0_MESH_3 ||
           level0 == ALG_LEVEL0_MESH_4 || level0 == ALG_LEVEL0_MESH_8;
}

}  // namespace

// Returns early from the enclosing function with whatever non-OK result core_faults::Take gives
// for the site string. The do/while(0) makes the macro a single statement after an if.
#define PELK_COMM_FAULT(site)                              \
    do {                                                   \
        const PelkResult fault_ = core_faults::Take(site); \
        if (fault_ != PELK_OK) {                           \
            return fault_;                                 \
        }                                                  \
    } while (0)

// count x element size x rankSize, with each step checked for 64-bit overflow: 1024 elements of a
// 4-byte type over 8 ranks give 32768 bytes. opType only appears in the error log, and rankSize is
// read but not changed.
PelkResult pelkComm::GetWorkspaceMemSize(const std::string &opType, uint64_t count,
                                         PelkDataType dataType, uint32_t &rankSize,
                                         uint64_t &memSize) const {
    PELK_COMM_FAULT("pelkComm::GetWorkspaceMemSize");
    const uint32_t size = PelkDataTypeSize(dataType);
    uint64_t bytes = 0;
    uint64_t total = 0;
    if (size == 0 || !MulU64(count, size, bytes) || !MulU64(bytes, rankSize, total)) {
        PLAT_ERROR("[pelkComm][GetWorkspaceMemSize]op[%s] count[%llu] type[%d] rankSize[%u]",
                   opType.c_str(), static_cast<unsigned long long>(count), dataType, rankSize);
        return PELK_E_BAD_PARAM;
    }
    memSize = total;
    return PELK_OK;
}

// Replaces any entry already stored under tag. An empty tag is refused, so no entry is ever kept
// under the empty string.
PelkResult pelkComm::SetWorkspaceResource(const std::string &tag, void *memPtr, uint64_t &maxSize,
                                          std::vector<void *> &stream) {
    PELK_COMM_FAULT("pelkComm::SetWorkspaceResource");
    if (tag.empty()) {
        PLAT_ERROR("[pelkComm][SetWorkspaceResource]tag is empty");
        return PELK_E_BAD_PARAM;
    }
    std::lock_guard<std::mutex> lock(mgmtMutex_);
    tagWorkspaces_[tag] = TagWorkspace{memPtr, maxSize, stream};
    return PELK_OK;
}

// Has no fault hook. On an unknown tag it returns PELK_E_MISSING and leaves all three outputs as
// they were.
PelkResult pelkComm::GetWorkspaceResource(const std::string &tag, void *&memPtr, uint64_t &maxSize,
                                          std::vector<void *> &stream) const {
    std::lock_guard<std::mutex> lock(mgmtMutex_);
    auto it = tagWorkspaces_.find(tag);
    if (it == tagWorkspaces_.end()) {
        return PELK_E_MISSING;
    }
    memPtr = it->second.memPtr;
    maxSize = it->second.maxSize;
    stream = it->second.streams;
    return PELK_OK;
}

// Erasing a tag that has no entry is not an error; the call still returns PELK_OK.
PelkResult pelkComm::ClearOpResource(const std::string &tag) {
    PELK_COMM_FAULT("pelkComm::ClearOpResource");
    std::lock_guard<std::mutex> lock(mgmtMutex_);
    tagWorkspaces_.erase(tag);
    return PELK_OK;
}

// The count is one fewer than the devices per aggregation when level 0 is a mesh algorithm (8
// devices give 7), and 0 otherwise, including when there is a single device. dataSize plays no
// part.
PelkResult pelkComm::GetWorkspaceSubStreamNum(uint64_t &streamNum, uint64_t dataSize,
                                              PelkCMDType opType) const {
    (void)dataSize;
    PELK_COMM_FAULT("pelkComm::GetWorkspaceSubStreamNum");
    TagAlgType algType;
    const PelkResult ret = GetAlgType(algType, opType);
    if (ret != PELK_OK) {
        return ret;
    }
    streamNum = (IsMeshLevel0(algType.algoLevel0) && deviceNumPerAggregation_ > 1)
                    ? deviceNumPerAggregation_ - 1
                    : 0;
    return PELK_OK;
}

// Twice count elements of the type, with count widened to 64 bits before multiplying: 1000
// elements of a 2-byte type give 4000 bytes.
PelkResult pelkComm::GetAllReduceScratchSize(uint32_t count, PelkDataType dataType,
                                             uint64_t &scratchSize) const {
    PELK_COMM_FAULT("pelkComm::GetAllReduceScratchSize");
    const uint32_t size = PelkDataTypeSize(dataType);
    if (size == 0) {
        PLAT_ERROR("[pelkComm][GetAllReduceScratchSize]data type[%d] has no size", dataType);
        return PELK_E_BAD_PARAM;
    }
    scratchSize = static_cast<uint64_t>(count) * size * 2;
    return PELK_OK;
}

// Each of the four arrays must hold at least rankSize_ entries, because both sides are read for
// every rank of the communicator.
PelkResult pelkComm::GetAlltoAllStagedWorkSpaceMemSize(
    const uint64_t *sendCounts, const uint64_t *sdispls, PelkDataType sendType,
    const uint64_t *recvCounts, const uint64_t *rdispls, PelkDataType recvType,
    uint64_t &memSize) const {
    PELK_COMM_FAULT("pelkComm::GetAlltoAllStagedWorkSpaceMemSize");
    if (sendCounts == nullptr || sdispls == nullptr || recvCounts == nullptr ||
        rdispls == nullptr) {
        PLAT_ERROR("[pelkComm][AlltoAllStaged]null count or displacement array");
        return PELK_E_PTR;
    }
    return StagedBytes(sendCounts, sdispls, rankSize_, sendType, recvCounts, rdispls, rankSize_,
                       recvType, memSize);
}

// Sizes every aggregation entry as StagedBytes does and keeps the largest, so one workspace fits
// any of them. An empty list yields 0, and the first failing entry ends the scan with its error.
PelkResult pelkComm::GetAlltoAllStagedWorkSpaceMemSize(
    const std::vector<SendRecvInfo> &allMeshAggregation, uint64_t &memSize) const {
    PELK_COMM_FAULT("pelkComm::GetAlltoAllStagedWorkSpaceMemSize(vc)");
    uint64_t largest = 0;
    for (const SendRecvInfo &info : allMeshAggregation) {
        // Displacements are read at each count's index, so a displacement list shorter than its
        // count list is rejected before any read.
        if (info.sendDispls.size() < info.sendCounts.size() ||
            info.recvDispls.size() < info.recvCounts.size()) {
            PLAT_ERROR("[pelkComm][AlltoAllStaged]fewer displacements than counts");
            return PELK_E_BAD_PARAM;
        }
        uint64_t bytes = 0;
        const PelkResult ret =
            StagedBytes(info.sendCounts.data(), info.sendDispls.data(), info.sendCounts.size(),
                        info.sendType, info.recvCounts.data(), info.recvDispls.data(),
                        info.recvCounts.size(), info.recvType, bytes);
        if (ret != PELK_OK) {
            return ret;
        }
        largest = std::max(largest, bytes);
    }
    memSize = largest;
    return PELK_OK;
}

PelkResult pelkComm::GetBandWidthPerNPU(uint32_t level, float &bandWidth) const {
    PELK_COMM_FAULT("pelkComm::GetBandWidthPerNPU");
    // Per-device bandwidth is indexed by level 0, 1 or 2; any higher level is rejected.
    static constexpr float BANDWIDTH_GBPS[] = {100.0F, 25.0F, 12.5F};
    if (level >= sizeof(BANDWIDTH_GBPS) / sizeof(BANDWIDTH_GBPS[0])) {
        PLAT_ERROR("[pelkComm][GetBandWidthPerNPU]level[%u] is not 0, 1 or 2", level);
        return PELK_E_BAD_PARAM;
    }
    bandWidth = BANDWIDTH_GBPS[level];
    return PELK_OK;
}

PelkResult pelkComm::GetTopoDesc(PelkTopoDescs *topoDescs, uint32_t topoSize) const {
    PELK_COMM_FAULT("pelkComm::GetTopoDesc");
    if (topoDescs == nullptr) {
        PLAT_ERROR("[pelkComm][GetTopoDesc]topoDescs is null");
        return PELK_E_PTR;
    }
    TagAlgType algType;
    const PelkResult ret = GetAlgType(algType, PELK_CMD_ALL);
    if (ret != PELK_OK) {
        return ret;
    }
    const uint32_t levels[] = {algType.algoLevel0, algType.algoLevel1, algType.algoLevel2};
    const uint32_t ranks[] = {deviceNumPerAggregation_, serverNum_, 1};
    // At most three levels are written, fewer when topoSize is smaller. A topoSize of 0 writes
    // nothing but still needs GetAlgType to succeed.
    const uint32_t n = std::min<uint32_t>(topoSize, 3);
    for (uint32_t k = 0; k < n; ++k) {
        // Ranks per level are the devices per aggregation, then the server count, then 1. The
        // third field is 0 on a standard card and 1 otherwise.
        topoDescs[k] = PelkTopoDescs{levels[k], ranks[k], isStandardCard_ ? 0U : 1U, 0U};
    }
    return PELK_OK;
}

PelkResult pelkComm::GetMirzLinkNum(uint32_t &linkNum) const {
    PELK_COMM_FAULT("pelkComm::GetMirzLinkNum");
    // Only a non-standard card with more than one device per aggregation has links, one to each
    // other device: 4 devices give 3.
    linkNum = (!isStandardCard_ && deviceNumPerAggregation_ > 1) ? deviceNumPerAggregation_ - 1 : 0;
    return PELK_OK;
}

PelkResult pelkComm::SetAttachedStream(const std::vector<void *> &streams) {
    (void)streams;
    PELK_COMM_FAULT("pelkComm::SetAttachedStream");
    return PELK_OK;
}

PelkResult pelkComm::SetGlobalWorkSpace(std::vector<void *> &globalWorkSpaceAddr) {
    (void)globalWorkSpaceAddr;
    PELK_COMM_FAULT("pelkComm::SetGlobalWorkSpace");
    return PELK_OK;
}

// Has no fault hook and no result. Every call appends, and the list grows until
// GetandClearOverFlowTasks drains it.
void pelkComm::RecordOverFlowTask(const PelkDumpInfo &task) {
    std::lock_guard<std::mutex> lock(mgmtMutex_);
    overFlowTasks_.push_back(task);
}

PelkResult pelkComm::GetandClearOverFlowTasks(std::vector<PelkDumpInfo> &taskList) {
    PELK_COMM_FAULT("pelkComm::GetandClearOverFlowTasks");
    std::lock_guard<std::mutex> lock(mgmtMutex_);
    // A moved-from vector is only valid but unspecified, so the clear is what guarantees the next
    // call starts from an empty list.
    taskList = std::move(overFlowTasks_);
    overFlowTasks_.clear();
    return PELK_OK;
}

PelkResult pelkComm::SupportDeterministicOptim(bool &isDeterministicOptim) const {
    PELK_COMM_FAULT("pelkComm::SupportDeterministicOptim");
    // Reports the process-wide flag set by SetDeterministic, not a per-communicator value.
    isDeterministicOptim = GetDeterministic();
    return PELK_OK;
}

PelkResult pelkComm::SetQosCfg(uint32_t qosCfg) {
    PELK_COMM_FAULT("pelkComm::SetQosCfg");
    std::lock_guard<std::mutex> lock(mgmtMutex_);
    qosCfg_ = qosCfg;
    return PELK_OK;
}

PelkResult pelkComm::ResetQosCfg() {
    PELK_COMM_FAULT("pelkComm::ResetQosCfg");
    std::lock_guard<std::mutex> lock(mgmtMutex_);
    qosCfg_ = PELK_QOS_CFG_UNSET;
    return PELK_OK;
}

// Reads under the same mutex as the setters and has no fault hook, so it always returns PELK_OK.
PelkResult pelkComm::GetQosCfg(uint32_t &qosCfg) const {
    std::lock_guard<std::mutex> lock(mgmtMutex_);
    qosCfg = qosCfg_;
    return PELK_OK;
}

PelkResult pelkComm::ClearQvecSyncBuf(bool sync) {
    (void)sync;
    PELK_COMM_FAULT("pelkComm::ClearQvecSyncBuf");
    return PELK_OK;
}

PelkResult pelkComm::ReStartVnic(const TagPELKCollectiveParams &params,
                                 const tagRankTable &rankTable) {
    PELK_COMM_FAULT("pelkComm::ReStartVnic");
    // The caller's rank must index into the table: rank 8 of an 8-rank table is rejected.
    if (params.rank >= rankTable.rankNum) {
        PLAT_ERROR("[pelkComm][ReStartVnic]rank[%u] not below the table's %u ranks", params.rank,
                   rankTable.rankNum);
        return PELK_E_BAD_PARAM;
    }
    return PELK_OK;
}

}  // namespace pelk
