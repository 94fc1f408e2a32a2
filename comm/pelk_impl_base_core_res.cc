// Core half of the implementation object: workspace, CCL buffers and sub-streams;
// profiling, task exceptions, overflow, quality of service and topology queries.
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "comm/pelk_impl_base.h"
#include "common/pelk_log.h"
#include "common/pelk_tables.h"
#include "core/external_input.h"
#include "infra/dl_functions.h"
#include "infra/stream_active_manager.h"
#include "infra/task_exception_handler.h"
#include "runtime/orla_runtime.h"

namespace pelk {
namespace {

// Each embedding-service tag gets this many sub-streams, and RegSubStreamAndNotify builds its
// notify count from it.
constexpr uint32_t SUB_STREAM_NUM = 3;
// Module id used when registering the embedding-service control callback.
constexpr uint32_t ES_PROF_MODULE = 3;

// Set once the embedding-service profiler has been registered in this process.
std::atomic<bool> g_profilerInit{false};

// The tag as a number when the whole text is a decimal number in the range of a tag.
bool TagNumber(const std::string &tag, int32_t &number) {
    // Empty text is refused at once.
    if (tag.empty()) {
        return false;
    }
    // errno is cleared first because strtol sets it only on a range error, so a stale value would
    // reject a good tag.
    errno = 0;
    char *end = nullptr;
    const long v = std::strtol(tag.c_str(), &end, 10);
    // Fails on overflow, on text with no digits, on trailing characters and on values beyond
    // int32. For example, "42" gives 42, "-3" and " 42" pass because strtol accepts a sign and
    // leading spaces, and "42 " and "12a" fail.
    if (errno != 0 || end == tag.c_str() || *end != '\0' || v < INT32_MIN || v > INT32_MAX) {
        return false;
    }
    number = static_cast<int32_t>(v);
    return true;
}

}  // namespace

// ---- Workspace forwarders ----

PelkResult PelkImplBase::GetWorkspaceMemSize(const std::string &opType, uint64_t count,
                                             PelkDataType dataType, uint32_t &rankSize,
                                             uint64_t &memSize, DevType &deviceType) const {
    // These forwarders rely on InitPara having created workSpaceRes_ and dereference it without a
    // check.
    return workSpaceRes_->GetWorkspaceMemSize(opType, count, dataType, rankSize, memSize,
                                              deviceType);
}

PelkResult PelkImplBase::SetWorkspaceResource(const std::string &tag, void *memPtr,
                                              uint64_t &maxSize, std::vector<void *> &stream) {
    return workSpaceRes_->SetWorkspaceResource(tag, memPtr, maxSize, stream);
}

PelkResult PelkImplBase::DestroyWorkspaceResource(const std::string &tag) {
    return workSpaceRes_->DestroyWorkspaceResource(tag);
}

PelkResult PelkImplBase::CreateOpBasedResources(PelkCMDType opType, const std::string &tag,
                                                const RimoCollOpInfo &opInfo) {
    return workSpaceRes_->CreateOpBasedResources(opType, tag, opInfo);
}

PelkResult PelkImplBase::CreateRemoteOpBasedResources(uint64_t memSize, const std::string &tag) {
    return workSpaceRes_->CreateRemoteOpBasedResources(memSize, tag);
}

PelkResult PelkImplBase::CreateOrUpdateRemoteOpBasedResources(uint64_t memSize,
                                                              const std::string &tag) {
    return workSpaceRes_->CreateOrUpdateRemoteOpBasedResources(memSize, tag);
}

PelkResult PelkImplBase::DestroyRemoteOpBasedMem(const std::string &tag) {
    return workSpaceRes_->DestroyRemoteOpBasedMem(tag);
}

// ---- CCL buffers ----

PelkResult PelkImplBase::InitCCLbuffer(uint64_t inCCLbufferSize, uint64_t outCCLbufferSize) {
    // The CCL buffer calls go straight to the manager member, which is part of this object and
    // does not depend on InitPara.
    return cclBufferManager_.InitCCLbuffer(inCCLbufferSize, outCCLbufferSize);
}

PelkResult PelkImplBase::CreateCommCCLbuffer() {
    return cclBufferManager_.CreateCommCCLbuffer();
}

PelkResult PelkImplBase::ReleaseCommCCLbuffer() {
    return cclBufferManager_.ReleaseCommCCLbuffer();
}

PelkResult PelkImplBase::GetInCCLbuffer(void *&buffer, uint64_t &size) {
    return cclBufferManager_.GetInCCLbuffer(buffer, size);
}

PelkResult PelkImplBase::GetOutCCLbuffer(void *&buffer, uint64_t &size) {
    return cclBufferManager_.GetOutCCLbuffer(buffer, size);
}

// ---- Communicator-wide workspace ----

PelkResult PelkImplBase::InitWorkSpace() {
    // Once the workspace exists, later calls return at once and leave the stored size untouched.
    if (workSpaceMem_.ptr() != nullptr) {
        return PELK_OK;
    }
    workSpaceMemSize_ = PELK_COMM_WORKSPACE_SIZE;
    return CreateWorkSpace(PELK_COMM_WORKSPACE_SIZE, workSpaceMem_);
}

PelkResult PelkImplBase::CreateWorkSpace(uint64_t size, DeviceMem &buffer) const {
    // A zero size allocates nothing, succeeds, and leaves buffer unchanged.
    if (size == 0) {
        PELK_INFO("[Create][WorkSpace]work space size is zero. not need to malloc memory");
        return PELK_OK;
    }
    buffer = DeviceMem::alloc(size, false);
    // A null pointer after allocation is reported as PELK_E_PTR.
    if (buffer.ptr() == nullptr) {
        PELK_ERROR(
            "[Create][WorkSpace]Create work space size[%llu] fail,please check workspace "
            "size.",
            static_cast<unsigned long long>(size));
        return PELK_E_PTR;
    }
    PELK_CHK(orlaMemSet(buffer.ptr(), size, size));
    return PELK_OK;
}

PelkResult PelkImplBase::GetWorkSpace(uint64_t &workSpaceSize, uint64_t &workSpace) const {
    workSpaceSize = workSpaceMemSize_;
    // The device address is handed back as an integer, which is zero when no workspace exists.
    workSpace = reinterpret_cast<uint64_t>(workSpaceMem_.ptr());
    return PELK_OK;
}

void PelkImplBase::ReleaseWorkSpacebuffer() {
    workSpaceMem_.free();
}

// Needs the dispatcher_ made by InitPara, which heterogeneous communicators do not create there.
PelkResult PelkImplBase::SetGlobalWorkSpace(std::vector<void *> &globalWorkSpaceAddr) {
    PELK_CHK(PelkSetGlobalWorkSpace(dispatcher_, globalWorkSpaceAddr));
    return PELK_OK;
}

// ---- Sub-streams ----

PelkResult PelkImplBase::GetWorkspaceSubStreamNum(uint64_t &streamNum, uint64_t dataSize,
                                                  PelkCMDType opType) {
    // The levels are zeroed first so that RPC mode, where GetAlgType writes only levels 0 and 1,
    // still reads defined values.
    TagAlgType algType;
    algType.algoLevel0 = 0;
    algType.algoLevel1 = 0;
    algType.algoLevel2 = 0;
    PELK_CHK(GetAlgType(algType, opType));
    const uint32_t level0 = algType.algoLevel0;
    // Stream counts per level-0 algorithm are 3, 2 and 1, or ranks per module minus 2 for MESH_8;
    // any other level gives 0.
    switch (level0) {
        case ALG_LEVEL0_RING_1:
            streamNum = 3;
            break;
        case ALG_LEVEL0_MESH_2:
            streamNum = 2;
            break;
        case ALG_LEVEL0_RING_7:
            streamNum = 1;
            break;
        case ALG_LEVEL0_MESH_8:
            // A mesh of every rank of a module but two: a module count of 0 or fewer than
            // two ranks per module has no such mesh.
            if (moduleNum_ == 0 || userRankSize_ / moduleNum_ < 2) {
                PELK_ERROR(
                    "[GetWorkspaceSubStreamNum]level0: algType[%u] needs at least 2 ranks "
                    "per module, rankSize[%u] moduleNum[%u].",
                    level0, userRankSize_, moduleNum_);
                return PELK_E_INNER;
            }
            // For example, 16 ranks over 2 modules gives 8 per module and 6 streams, while 4 ranks
            // over 2 modules gives 0.
            streamNum = userRankSize_ / moduleNum_ - 2;
            break;
        default:
            streamNum = 0;
            break;
    }
    // The name lookup also validates the level: a level-0 value missing from the table fails with
    // PELK_E_INNER, even though the switch gave it 0 streams.
    const auto name = PELK_ALGO_LEVEL0_NAME_MAP.find(static_cast<AlgTypeLevel0>(level0));
    if (name == PELK_ALGO_LEVEL0_NAME_MAP.end()) {
        PELK_ERROR("[GetWorkspaceSubStreamNum]level0: algType[%u] is invalid.", level0);
        return PELK_E_INNER;
    }
    PELK_DEBUG(
        "[GetWorkspaceSubStreamNum]pelk algorithm: In level0, using %s algo, the streamNum "
        "is %llu",
        name->second, static_cast<unsigned long long>(streamNum));
    // When the operation splits into more than one pipeline slice and a context exists, one stream
    // is added; for example, MESH_2 with 4 slices gives 3.
    const uint64_t sliceNum = CalculatePiplineSliceNum(opType, dataSize, algType, deviceType_,
                                                       deviceNumPerServer_, serverNum_);
    if (implAlg_ != nullptr && sliceNum > 1) {
        ++streamNum;
    }
    return PELK_OK;
}

// Sub-streams and notifies are cached per tag in tagStreamInfo_, so repeat requests for the same
// tag reuse them instead of allocating again.
PelkResult PelkImplBase::RegSubStreamAndNotify(PelkOperator<EmbeddingServiceParam> *request,
                                               uint32_t pieceNum) {
    PELK_CHK_PTR(request);
    EmbeddingServiceParam &param = request->param_;
    const std::string &tag = param.tagText;
    // One notify per sub-stream per piece, plus two; for example, pieceNum 4 gives 3*4+2 = 14.
    const uint32_t notifyNum = SUB_STREAM_NUM * pieceNum + 2;
    auto it = tagStreamInfo_.find(tag);
    if (it != tagStreamInfo_.end()) {
        Level1StreamInfo &record = it->second;
        // A later request of the tag may need more notifies than the record was made
        // with: add the missing ones to the record (the first ones stay as they are)
        // rather than read past it.
        if (record.notifies.size() < notifyNum) {
            std::vector<std::shared_ptr<LocalNotify>> more;
            PELK_CHK(queueNotifyManager_->Alloc(
                tag, notifyNum - static_cast<uint32_t>(record.notifies.size()), more,
                NOTIFY_LOAD_TYPE_HOST));
            record.notifies.insert(record.notifies.end(), more.begin(), more.end());
        }
        // If the record holds fewer streams than SUB_STREAM_NUM, the remaining slots stay null.
        param.subStreams.assign(SUB_STREAM_NUM, nullptr);
        for (uint32_t i = 0; i < SUB_STREAM_NUM && i < record.subStreams.size(); ++i) {
            param.subStreams[i] = record.subStreams[i].ptr();
        }
        // After the top-up the record holds at least notifyNum entries, and only the first
        // notifyNum are handed out; extra entries from an earlier, larger request stay unused.
        param.subNotifies.assign(notifyNum, nullptr);
        for (uint32_t i = 0; i < notifyNum; ++i) {
            param.subNotifies[i] = record.notifies[i].get();
        }
        return PELK_OK;
    }
    Level1StreamInfo record;
    record.subStreams.resize(SUB_STREAM_NUM);
    param.subStreams.assign(SUB_STREAM_NUM, nullptr);
    record.notifies.resize(notifyNum);
    param.subNotifies.assign(notifyNum, nullptr);
    // The allocation result replaces the sized vector; a short result fails and nothing is stored
    // for the tag, so a later call starts again from scratch.
    record.subStreams = workSpaceRes_->AllocSlaveStreams(tag, SUB_STREAM_NUM);
    if (record.subStreams.size() != SUB_STREAM_NUM) {
        PELK_ERROR(
            "[Reg][SubStreamAndNotify]get worksapce stream, tag[%s], expect to get size "
            "[%d], but only get [%d].",
            tag.c_str(), static_cast<int32_t>(SUB_STREAM_NUM),
            static_cast<int32_t>(record.subStreams.size()));
        return PELK_E_INNER;
    }
    for (uint32_t i = 0; i < SUB_STREAM_NUM; ++i) {
        param.subStreams[i] = record.subStreams[i].ptr();
        // In workflow mode 0, each sub-stream is activated against the request's main stream.
        if (GetWorkflowMode() == 0) {
            PELK_CHK(StreamActiveManager::GetInstance(deviceLogicId_)
                         .StreamActive(record.subStreams[i].ptr(), param.stream));
        }
    }
    PELK_CHK(queueNotifyManager_->Alloc(tag, notifyNum, record.notifies, NOTIFY_LOAD_TYPE_HOST));
    for (uint32_t i = 0; i < notifyNum; ++i) {
        param.subNotifies[i] = record.notifies[i].get();
    }
    // The record is stored only after the streams, their activation and the notifies have all
    // succeeded.
    tagStreamInfo_[tag] = record;
    return PELK_OK;
}

// Teardown runs in this order: communicator info, then sub-streams deactivated and dropped, then
// the context's and workspace's tag resources with their results ignored, and last the
// embedding-service resources, for numeric tags only.
PelkResult PelkImplBase::ClearOpResource(const std::string &tag) {
    PELK_INFO("ClearOpResource tag[%s]", tag.c_str());
    tagCommInfo_.erase(tag);
    auto it = tagStreamInfo_.find(tag);
    if (it != tagStreamInfo_.end()) {
        PELK_CHK(StreamActiveManager::GetInstance(deviceLogicId_)
                     .StreamsUnactive(it->second.subStreams));
        tagStreamInfo_.erase(it);
    }
    if (implAlg_ != nullptr) {
        (void)implAlg_->ClearOpResource(tag);
    }
    (void)DestroyWorkspaceResource(tag);
    // Only a tag that is a number names embedding-service resources; any other tag must
    // not tear down those of tag 0.
    int32_t tagNum = 0;
    if (!TagNumber(tag, tagNum)) {
        PELK_DEBUG("ClearOpResource tag[%s] is not an embedding-service tag", tag.c_str());
        return PELK_OK;
    }
    {
        MutexLock lock(transferMemMutex_);
        // The transfer-memory entry is removed under its mutex before the domain resources of the
        // same number are destroyed.
        transferMemMap_.erase(tagNum);
    }
    PELK_CHK(DestroyCDomainResource(tagNum));
    return PELK_OK;
}

// ---- Profiling ----

PelkResult PelkImplBase::InitProfiling() {
    // Objects on the host device skip profiling altogether.
    if (devicePhyId_ == HOST_DEVICE_ID) {
        return PELK_OK;
    }
    if (profilingInitiated_) {
        PELK_DEBUG("Profiling plugin has already been Initiated.");
        return PELK_OK;
    }
    // External input can switch the mode to 1 and take its option, but never turns off a mode that
    // is already set.
    if (profilingMode_ != 1 && GetExternalInputProfilingMode()) {
        profilingMode_ = 1;
        profilingOption_ = GetExternalInputProfilingOption();
    }
    PELK_INFO("profiling config information:options[%s], mode[%d]", profilingOption_.c_str(),
              static_cast<int32_t>(profilingMode_));
    // Both flags are set together, but DeinitProfiling clears only profilingInitiated_.
    profilingInitiated_ = true;
    profilingStarted_ = true;
    return PELK_OK;
}

PelkResult PelkImplBase::DeinitProfiling() {
    if (profilingInitiated_) {
        profilingInitiated_ = false;
        PELK_INFO("Profiling is deinitiated.");
    } else {
        PELK_DEBUG("Profiling plugin has not been Initiated");
    }
    return PELK_OK;
}

PelkResult PelkImplBase::InitProfiler() {
    if (devicePhyId_ == HOST_DEVICE_ID) {
        return PELK_OK;
    }
    profilerManager_.reset(new (std::nothrow)
                               ProfilerManager(devicePhyId_, deviceLogicId_, realUserRank_));
    PELK_CHK_PTR(profilerManager_);
    // Any inner failure is reported as PELK_E_BAD_PARAM, whatever code the profiler returned.
    if (profilerManager_->InitProfiler() != PELK_OK) {
        PELK_ERROR("[BASE][InitProfiler]profilerManager_ InitProfiler failed.");
        return PELK_E_BAD_PARAM;
    }
    PELK_INFO("[BASE][InitProfiler]Register CtrlCallBack success");
    return PELK_OK;
}

PelkResult PelkImplBase::InitESProfiler() {
    // The flag is process-wide: once the two loaders have initialised, later calls from any
    // communicator return at once.
    if (g_profilerInit) {
        return PELK_OK;
    }
    PELK_CHK(DlProfFunction::GetInstance().DlProfFunctionInit());
    PELK_CHK(DlRtFunction::GetInstance().DlRtFunctionInit());
    g_profilerInit = true;
    if (orlaProfRegisterCtrlCallback(ES_PROF_MODULE, EsCommandHandle) != PELK_OK) {
        PELK_ERROR("[BASE][InitESProfiler]Register CtrlCallBack failed.");
        return PELK_E_BAD_PARAM;
    }
    PELK_INFO("[Profiling][InitESProfiler]Register CtrlCallBack success");
    return PELK_OK;
}

PelkResult PelkImplBase::RegistTaskExceptionHandler() const {
    // Host-device and heterogeneous communicators neither register nor unregister, so the same
    // condition guards both calls of the pair.
    if (devicePhyId_ == HOST_DEVICE_ID || isHeterogComm_) {
        return PELK_OK;
    }
    PELK_CHK(TaskExceptionHandler::Init());
    return PELK_OK;
}

PelkResult PelkImplBase::UnRegistTaskExceptionHandler() const {
    if (devicePhyId_ == HOST_DEVICE_ID || isHeterogComm_) {
        return PELK_OK;
    }
    PELK_CHK(TaskExceptionHandler::DeInit());
    return PELK_OK;
}

PelkResult PelkImplBase::SaveTraceInfo(std::string &logInfo) {
    // Heterogeneous communicators only log the line; others save it through the ktrace object when
    // one exists and ignore its result.
    if (isHeterogComm_) {
        PELK_RUN_INFO("%s", logInfo.c_str());
    } else if (opBaseKtraceInfo_ != nullptr) {
        (void)opBaseKtraceInfo_->SaveTraceInfo(logInfo, KTRACE_OPTION_SAVE);
    }
    return PELK_OK;
}

PelkResult PelkImplBase::GetandClearOverFlowTasks(std::vector<PelkDumpInfo> &taskList) {
    // Without a profiler manager, for example when InitProfiler never ran, the list is left as
    // given and success is returned.
    if (profilerManager_ == nullptr) {
        PELK_WARNING("[impl][GetDumpTask] profilerManager_ not set");
        return PELK_OK;
    }
    PELK_CHK(profilerManager_->GetandClearOverFlowTasks(taskList));
    return PELK_OK;
}

bool PelkImplBase::IsOverFlowInfnanMode() const {
    // The mode starts at 2, so a failed query reads as not INF/NaN mode; the dump-debug input
    // forces false either way, and only mode 1 gives true.
    uint32_t mode = 2;
    if (orlaGetDeviceSatMode(mode) != PELK_OK) {
        PELK_WARNING("[impl][IsOverFlowInfnanMode] GetDeviceSatMode failed");
    }
    if (GetExternalInputPelkDumpDebug()) {
        return false;
    }
    return mode == 1;
}

PelkResult PelkImplBase::SetQosCfg(uint32_t qosCfg) {
    PELK_CHK_PTR(dispatcher_);
    return PelkSetQosCfg(dispatcher_, qosCfg);
}

PelkResult PelkImplBase::ResetQosCfg() {
    PELK_CHK_PTR(dispatcher_);
    return PelkResetQosCfg(dispatcher_);
}

PelkResult PelkImplBase::GetQosCfg(uint32_t &qosCfg) {
    PELK_CHK_PTR(dispatcher_);
    return PelkGetQosCfg(dispatcher_, qosCfg);
}

PelkResult PelkImplBase::GetTopoDesc(PelkTopoDescs *topoDescs, uint32_t topoSize) {
    // At least two entries are required, although only the first one is filled.
    if (topoSize <= 1) {
        PELK_ERROR("topoDescs size is not enough, please check topoSize[%u]", topoSize);
        return PELK_E_BAD_PARAM;
    }
    PELK_CHK_PTR(topoDescs);
    PelkTopoDescs &desc = topoDescs[0];
    // Other device types leave the flag fields as the caller set them; only rankSize and reserved
    // are always written.
    switch (deviceType_) {
        case DEV_TYPE_4:
            desc.algoFlags = 6;
            desc.linkFlags = 4;
            break;
        case DEV_TYPE_2:
            desc.algoFlags = 1;
            desc.linkFlags = 0;
            break;
        case DEV_TYPE_1:
            desc.algoFlags = 4;
            desc.linkFlags = 0;
            break;
        default:
            break;
    }
    desc.rankSize = userRankSize_;
    desc.reserved = 0;
    return PELK_OK;
}

PelkResult PelkImplBase::GetMirzLinkNum(uint32_t &linkNum) {
    // A missing MIRZ entry is an error rather than a count of zero.
    auto it = linkTypeRankPeers_.find(LINK_TYPE_MIRZ);
    if (it == linkTypeRankPeers_.end()) {
        PELK_ERROR("[PelkImplBase][GetMirzLinkNum]MIRZ_TYPE is not found");
        return PELK_E_BAD_PARAM;
    }
    linkNum = static_cast<uint32_t>(it->second.size());
    return PELK_OK;
}

bool PelkImplBase::IsStandardCard() {
    // operator[] inserts empty entries for link types that are missing, so this call can add keys;
    // after it, GetMirzLinkNum finds MIRZ and reports 0 instead of failing.
    return linkTypeRankPeers_[LINK_TYPE_MIRZ].empty() &&
           linkTypeRankPeers_[LINK_TYPE_INNER_ROCE].empty();
}

}  // namespace pelk
