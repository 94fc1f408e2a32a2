/*
 * Gives a communicator front whose work is done by the impl_ object. init checks the rank against
 * totalRanks, copies in this object's identifier, and wraps impl_->Init between AtomicInitSet and
 * AtomicInitClear, which runs on failure. PrepareGroup fills the parameters for a sub-group whose
 * commId joins a fresh unique id and the group name. Most remaining methods forward to impl_,
 * either returning its result, propagating a failure through PELK_CHK, or only logging it. A pool
 * of embedding-service operators is initialised in CsInit and handed out and taken back by EsOpNew
 * and EsOpDelete.
 */
#include "comm/pelk_comm_base.h"

#include <mutex>

#include "common/pelk_log.h"
#include "securec/securec.h"

namespace pelk {
namespace {

// This is the index of commId's final byte. Writing '\0' there makes sure the id ends within its
// array before it is logged with %s, whatever the caller stored.
constexpr uint32_t COMM_ID_LAST = PELK_COMM_ID_LEN - 1;

// The five forwarders that only log a failure write this line and answer 0.
#define PELK_LOG_ONLY(call)                        \
    do {                                           \
        const PelkResult pelkLogOnlyRet_ = (call); \
        if (pelkLogOnlyRet_ != PELK_OK) {          \
            PELK_TRACE_CONT(pelkLogOnlyRet_);      \
        }                                          \
    } while (0)

}  // namespace

// The two CCL buffer sizes are only used by the rank-table init, which passes them to
// InitCCLbuffer. esOpPool_ gets its capacity here, and CsInit runs its Init.
PelkCommBase::PelkCommBase(uint64_t inCCLbufferSize, uint64_t outCCLbufferSize,
                           const std::string &identifier)
    : inCCLbufferSize_(inCCLbufferSize),
      outCCLbufferSize_(outCCLbufferSize),
      identifier_(identifier),
      esOpPool_(PELK_ES_OP_POOL_CAPACITY) {}

// Teardown order: the barrier buffers are freed first, then impl_ is released. The tag round-robin
// map is cleared under the writer lock, and the operator pool is cleared last.
PelkCommBase::~PelkCommBase() {
    RealeaseBarrierMemory();
    impl_.reset();
    {
        WriterLock lock(tagRoundRobinLock_);
        tagRoundRobinMap_.clear();
    }
    esOpPool_.ResourseClear();
}

// Answers PELK_OK for any device type, so the PELK_CHK on it in both init variants passes.
PelkResult PelkCommBase::InitImpl(DevType deviceType) {
    (void)deviceType;
    return PELK_OK;
}

// This overload and the one below ignore every argument and return PELK_OK, leaving groupComm
// exactly as the caller passed it.
PelkResult PelkCommBase::CreateGroup(const std::string &group, uint32_t groupRank,
                                     uint32_t userRank, const std::vector<uint32_t> &ranks,
                                     std::shared_ptr<PelkCommBase> &groupComm) {
    (void)group;
    (void)groupRank;
    (void)userRank;
    (void)ranks;
    (void)groupComm;
    return PELK_OK;
}

PelkResult PelkCommBase::CreateGroup(const std::string &group, uint32_t groupRank,
                                     uint32_t userRank, const std::vector<uint32_t> &ranks,
                                     std::shared_ptr<pelkComm> &groupComm) {
    (void)group;
    (void)groupRank;
    (void)userRank;
    (void)ranks;
    (void)groupComm;
    return PELK_OK;
}

void PelkCommBase::RealeaseBarrierMemory() {
    barrierInMem_.free();
    barrierOutMem_.free();
}

// Any entry whose devicePhyId equals HOST_DEVICE_ID sets the flag. The flag is never reset to
// false, so a later call with no host entries keeps an earlier true.
void PelkCommBase::UpdateIsHaveCpuRank(const tagRankTable &rankTable) {
    for (const tagRankInfo &entry : rankTable.rankList) {
        if (entry.deviceInfo.devicePhyId == HOST_DEVICE_ID) {
            isHaveCpuRank_ = true;
        }
    }
}

void PelkCommBase::UpdateIsHaveCpuRank(const std::vector<TagRankInfo> &rankList) {
    for (const TagRankInfo &rank : rankList) {
        if (rank.devicePhyId == HOST_DEVICE_ID) {
            isHaveCpuRank_ = true;
        }
    }
}

PelkResult PelkCommBase::init(TagPELKCollectiveParams &params, const tagRankTable &rankTable) {
    UpdateIsHaveCpuRank(rankTable);
    isHeterogComm_ = params.isHeterogComm;
    PELK_INFO("pelkComm init workmode [%d]", static_cast<int32_t>(params.workmode));
    if (params.workmode == PELK_WORKMODE_RPC) {
        isRpcWorkmode_ = true;
    }
    PELK_CHK(InitImpl(params.deviceType));
    params.commId[COMM_ID_LAST] = '\0';
    // The check runs after InitImpl. If totalRanks is 0, every rank fails, and the logged upper
    // bound wraps to 4294967295 because the arithmetic is unsigned.
    if (params.rank >= params.totalRanks) {
        PELK_ERROR("[PelkComm][Init]errNo[0x%016llx] rank[%u] out of range[0, %u]",
                   PelkLibErrNo(PELK_E_BAD_PARAM), params.rank, params.totalRanks - 1);
        return PELK_E_BAD_PARAM;
    }
    params.identifier = identifier_;
    PELK_CHK_PTR_SP(impl_);
    // The init marker is set before impl_->Init and cleared again if Init fails. An InitCCLbuffer
    // failure below returns without clearing it.
    PELK_CHK(impl_->AtomicInitSet());
    PelkResult ret = impl_->Init(params, rankTable);
    if (ret != PELK_OK) {
        PELK_ERROR("[PelkComm][Init]errNo[0x%016llx] pelk initialize failed", PelkLibErrNo(ret));
        impl_->AtomicInitClear();
        return ret;
    }
    PELK_CHK(impl_->InitCCLbuffer(inCCLbufferSize_, outCCLbufferSize_));
    PELK_RUN_INFO(
        "pelkCommInitInfo:commId[%s], rank[%u], totalRanks[%u], serverId[%s], "
        "deviceType[%d],logicDevId[%d], identifier[%s]",
        params.commId, params.rank, params.totalRanks, params.serverId.c_str(),
        static_cast<int32_t>(params.deviceType), params.logicDevId, params.identifier.c_str());
    return PELK_OK;
}

// The group variant differs from the rank-table init in four ways: it does not copy isHeterogComm,
// it checks the device type before setting the init marker, it logs before the rank check, and it
// never sets up CCL buffers.
PelkResult PelkCommBase::init(TagPELKCollectiveParams &params,
                              const std::vector<TagRankInfo> &ranks,
                              worldGroupInfo &groupCommonData) {
    UpdateIsHaveCpuRank(ranks);
    params.commId[COMM_ID_LAST] = '\0';
    PELK_RUN_INFO("rootInfo[%s], rank[%u], totalRanks[%u], chip[%d], logicDevId[%d]", params.commId,
                  params.rank, params.totalRanks, static_cast<int32_t>(params.deviceType),
                  params.logicDevId);
    PELK_INFO("rootInfo init group workmode[%d]", static_cast<int32_t>(params.workmode));
    if (params.workmode == PELK_WORKMODE_RPC) {
        isRpcWorkmode_ = true;
    }
    PELK_CHK(InitImpl(params.deviceType));
    if (params.rank >= params.totalRanks) {
        PELK_ERROR("[PelkComm][Init]errNo[0x%016llx] rank[%u] out of range[0, %u]",
                   PelkLibErrNo(PELK_E_BAD_PARAM), params.rank, params.totalRanks - 1);
        return PELK_E_BAD_PARAM;
    }
    params.identifier = identifier_;
    PELK_CHK_PTR_SP(impl_);
    PELK_CHK(impl_->CheckDeviceType(params.deviceType));
    PELK_CHK(impl_->AtomicInitSet());
    PelkResult ret = impl_->Init(params, ranks, groupCommonData);
    if (ret != PELK_OK) {
        impl_->AtomicInitClear();
        PELK_ERROR("[PelkComm][Init]errNo[0x%016llx] pelk initialize failed", PelkLibErrNo(ret));
        return ret;
    }
    return PELK_OK;
}

PelkResult PelkCommBase::CsInit(const RoleTableInfoTag &roleTableInfo) {
    PELK_CHK_PTR_SP(impl_);
    PELK_CHK(impl_->CsInit(roleTableInfo));
    // The operator pool is initialised only after impl_->CsInit succeeds, so a failed CsInit
    // leaves it uninitialised.
    PELK_CHK(esOpPool_.Init());
    return PELK_OK;
}

PelkResult PelkCommBase::PrepareGroup(const std::string &group, uint32_t groupRank,
                                      uint32_t userRank, const std::vector<uint32_t> &ranks,
                                      TagPELKCollectiveParams &params,
                                      worldGroupInfo &groupCommonData,
                                      std::vector<TagRankInfo> &groupRanksInfo) {
    if (group.empty()) {
        PELK_ERROR("[Create][Group]errNo[0x%016llx] group name lenth is 0",
                   PelkLibErrNo(PELK_E_BAD_PARAM));
        return PELK_E_BAD_PARAM;
    }
    // groupRank must index into ranks. For example, with ranks {0, 2, 5}, groupRank 2 is accepted
    // and 3 is rejected. An empty ranks list rejects every groupRank.
    if (groupRank >= ranks.size()) {
        PELK_ERROR("[Create][Group]errNo[0x%016llx] group rank[%u] out of range [0,%llu])",
                   PelkLibErrNo(PELK_E_BAD_PARAM), groupRank,
                   static_cast<unsigned long long>(ranks.size()) - 1);
        return PELK_E_BAD_PARAM;
    }
    PelkRootInfoDef rootInfo{};
    PELK_CHK(PelkCommBase::GetUniqueId(&rootInfo));
    // The result has the form pelk-<unique id>-<group>. A negative return from snprintf_s is
    // reported as PELK_E_INNER.
    if (snprintf_s(params.commId, sizeof(params.commId), sizeof(params.commId) - 1, "%s%s%s",
                   rootInfo.internal, "-", group.c_str()) < 0) {
        PELK_ERROR("[Create][Group]errNo[0x%016llx] get group unique id falied",
                   PelkLibErrNo(PELK_E_INNER));
        return PELK_E_INNER;
    }
    // rank is the position inside the group and realUserRank is the caller's own rank. totalRanks
    // is the group's size. The device type and heterogeneous flag come from this communicator,
    // while the device id and profiling state come from impl_'s group data.
    params.rank = groupRank;
    params.realUserRank = userRank;
    params.totalRanks = static_cast<uint32_t>(ranks.size());
    params.isHeterogComm = isHeterogComm_;
    PELK_CHK_PTR(impl_);
    PELK_CHK(impl_->GetGroupCommonData(groupCommonData));
    params.logicDevId = groupCommonData.deviceLogicId;
    params.deviceType = devType_;
    params.profilingInitiated = groupCommonData.profilingInitiated;
    params.nicInitialized = impl_->GetNicInitialized();
    PELK_CHK(impl_->GetGroupRanksInfo(ranks, groupRanksInfo));
    return PELK_OK;
}

PelkResult PelkCommBase::GetUniqueId(PelkRootInfoDef *uniqueId) {
    PELK_CHK_PTR(uniqueId);
    // The library's own prefix pelk- is put in front of the id from PelkImplBase. A formatting
    // failure is logged with the error added to PELK_ERRNO_LIB_BASE and returned as
    // PELK_E_NO_MEMORY.
    const std::string id = PelkImplBase::GetUniqueId();
    const int ret = snprintf_s(uniqueId->internal, sizeof(uniqueId->internal),
                               sizeof(uniqueId->internal) - 1, "%s%s", "pelk-", id.c_str());
    if (ret < 0) {
        PELK_ERROR("[Get][UniqueId]errNo[0x%016llx] get unique id failed,uniqueId[%p]",
                   static_cast<unsigned long long>(PELK_ERRNO_LIB_BASE + ret),
                   static_cast<void *>(uniqueId));
        return PELK_E_NO_MEMORY;
    }
    return PELK_OK;
}

PelkResult PelkCommBase::GetDevType(DevType &devType) const {
    devType = devType_;
    return PELK_OK;
}

// This getter and the next four read straight from impl_, so impl_ must be set before they are
// called. Except for GetRankTableCrc, which returns the value itself, they always answer PELK_OK.
PelkResult PelkCommBase::GetUserRank(uint32_t &userRank) const {
    userRank = impl_->GetUserRank();
    return PELK_OK;
}

PelkResult PelkCommBase::GetRankSize(uint32_t &rankSize) const {
    rankSize = impl_->GetRankSize();
    return PELK_OK;
}

uint32_t PelkCommBase::GetRankTableCrc() const {
    return impl_->GetRankTableCrc();
}

PelkResult PelkCommBase::IsStandardCard(bool &isStandardCard) {
    isStandardCard = impl_->IsStandardCard();
    return PELK_OK;
}

// impl_'s result is discarded, so Break reports PELK_OK whatever happened.
PelkResult PelkCommBase::Break() {
    (void)impl_->Break();
    return PELK_OK;
}

PelkResult PelkCommBase::ClearOpResource(const std::string &tag) {
    PELK_CHK(impl_->ClearOpResource(tag));
    return PELK_OK;
}

PelkResult PelkCommBase::CreateCommCCLbuffer() const {
    PELK_CHK(impl_->CreateCommCCLbuffer());
    return PELK_OK;
}

// These forwarders return impl_'s code unchanged. GetWorkspaceMemSize also passes this
// communicator's devType_.
PelkResult PelkCommBase::GetWorkspaceSubStreamNum(uint64_t &streamNum, uint64_t dataSize,
                                                  PelkCMDType opType) const {
    return impl_->GetWorkspaceSubStreamNum(streamNum, dataSize, opType);
}

PelkResult PelkCommBase::GetWorkspaceMemSize(const std::string &opType, uint64_t count,
                                             PelkDataType dataType, uint32_t &rankSize,
                                             uint64_t &memSize) {
    return impl_->GetWorkspaceMemSize(opType, count, dataType, rankSize, memSize, devType_);
}

PelkResult PelkCommBase::SetWorkspaceResource(const std::string &tag, void *memPtr,
                                              uint64_t &maxSize, std::vector<void *> &stream) {
    return impl_->SetWorkspaceResource(tag, memPtr, maxSize, stream);
}

PelkResult PelkCommBase::CreateRemoteOpBasedResources(uint64_t memSize, const std::string &tag) {
    return impl_->CreateRemoteOpBasedResources(memSize, tag);
}

PelkResult PelkCommBase::CreateOrUpdateRemoteOpBasedResources(uint64_t memSize,
                                                              const std::string &tag) {
    return impl_->CreateOrUpdateRemoteOpBasedResources(memSize, tag);
}

PelkResult PelkCommBase::DestroyRemoteOpBasedMem(const std::string &tag) {
    return impl_->DestroyRemoteOpBasedMem(tag);
}

PelkResult PelkCommBase::GetMirzLinkNum(uint32_t &linkNum) {
    return impl_->GetMirzLinkNum(linkNum);
}

PelkResult PelkCommBase::GetPsMap(std::map<uint32_t, uint32_t> &psMap) {
    PELK_CHK(impl_->GetPsMap(psMap));
    return PELK_OK;
}

// The tag and worker list go straight to CreateTagAndBuildLinks, once impl_ has been checked.
PelkResult PelkCommBase::PsAssociateWorkers(int32_t tag, const uint32_t *workerRanks,
                                            uint64_t workerNum) {
    PELK_INFO("[PelkCommBase]PsAssociateWorkers started.");
    PELK_CHK_PTR_SP(impl_);
    return impl_->CreateTagAndBuildLinks(tag, workerRanks, workerNum);
}

PelkResult PelkCommBase::DestoryResource(int32_t tag) {
    PELK_INFO("[PelkCommBase]DestoryResource started.");
    PELK_CHK_PTR_SP(impl_);
    return impl_->DestroyCDomainResource(tag);
}

// Only logs; no group state is touched here.
PelkResult PelkCommBase::DestroyGroup(const std::string &group) const {
    PELK_DEBUG("start destroy group[%s]", group.c_str());
    return PELK_OK;
}

PelkResult PelkCommBase::ServiceCancel(void *request) {
    // The request is cast to an embedding-service operator. It is marked as a cancel only when it
    // is not null, but it is forwarded to impl_ either way.
    auto *op = static_cast<PelkOperator<EmbeddingServiceParam> *>(request);
    if (op != nullptr) {
        op->param_.opType = EmbeddingServiceParam::OP_SERVICE_CANCEL;
    }
    // A cancel that did not go out is answered: the workers would otherwise wait on.
    PELK_CHK_PTR_SP(impl_);
    PELK_CHK(impl_->ServiceCancel(op));
    return PELK_OK;
}

PelkResult PelkCommBase::SetDevicePid(int32_t devicePid) {
    // A failure from impl_ is logged through PELK_LOG_ONLY and the caller still gets PELK_OK. The
    // next three methods behave the same way.
    PELK_LOG_ONLY(impl_->SetDevicePid(devicePid));
    return PELK_OK;
}

PelkResult PelkCommBase::GetTagWorkerList(uint32_t tag, std::vector<uint32_t> &workerList) {
    PELK_LOG_ONLY(impl_->GetTagWorkerList(tag, workerList));
    return PELK_OK;
}

PelkResult PelkCommBase::GetWorkerList(std::vector<uint32_t> &workerList) {
    PELK_LOG_ONLY(impl_->GetWorkerList(workerList));
    return PELK_OK;
}

PelkResult PelkCommBase::GetTopoDesc(PelkTopoDescs *topoDescs, uint32_t topoSize) {
    PELK_INFO("PELK_KEY_INFO: GetTopoDesc topoDescs[%p] topoSize[%u]",
              static_cast<void *>(topoDescs), topoSize);
    PELK_LOG_ONLY(impl_->GetTopoDesc(topoDescs, topoSize));
    return PELK_OK;
}

// Returns whatever the pool's Alloc returns; the pool is set up by CsInit.
PelkOperator<EmbeddingServiceParam> *PelkCommBase::EsOpNew() {
    return esOpPool_.Alloc();
}

void PelkCommBase::EsOpDelete(PelkOperator<EmbeddingServiceParam> *op) {
    // The task queue is emptied from the front only when IsOut reports true for op. Every op,
    // whichever branch ran, is then given back to the pool through Free.
    if (esOpPool_.IsOut(op)) {  // another object's tasks are none of ours
        while (!op->taskQueue.empty()) {
            op->taskQueue.pop_front();
        }
    }
    esOpPool_.Free(op);
}

}  // namespace pelk
