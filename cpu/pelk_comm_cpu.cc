/*
 * Each constructed CPU communicator registers its address in a process-wide set under a
 * never-freed mutex and removes it when destroyed. This lets IdentifierOfLive turn a numeric
 * handle into an identifier without touching a dead object. Every entry point first checks its tag
 * and pointers, then count, data type and ranks through the implementation object, and forwards to
 * PelkImplCpu only if all pass. The first failing check's code is returned. Each entry point also
 * refuses to run while impl_ is null.
 */
#include "cpu/pelk_comm_cpu.h"

#include <mutex>
#include <new>
#include <set>

#include "common/pelk_log.h"
#include "common/pelk_mutex.h"
#include "securec/securec.h"
#include "infra/sal.h"

namespace pelk {
namespace {

// The live CPU communicators of the process, by address.  Never destroyed: a
// communicator may be destroyed while the process exits.
Mutex &LiveMutex() {
    // A function-local static is initialised once even when several threads call in at once, so
    // every first constructor gets the same mutex.
    static Mutex *const m = new Mutex();
    return *m;
}

// Read and written only under LiveMutex(). An address in the set stands for a live object only
// between the insert in the constructor and the erase in the destructor.
std::set<const PelkCommCpu *> &Live() {
    static auto *const live = new std::set<const PelkCommCpu *>();
    return *live;
}

}  // namespace

PelkCommCpu::PelkCommCpu(uint64_t inCCLbufferSize, uint64_t outCCLbufferSize,
                         const std::string &identifier)
    : PelkCommBase(inCCLbufferSize, outCCLbufferSize, identifier) {
    // Registration comes after the base constructor has finished, so a lookup that finds this
    // address can already read its identifier.
    MutexLock lock(LiveMutex());
    Live().insert(this);
}

PelkCommCpu::~PelkCommCpu() {
    {
        // The braces release LiveMutex before the implementation object is torn down. The address
        // is gone from the set before anything is freed, and lookups are not blocked by teardown.
        MutexLock lock(LiveMutex());
        Live().erase(this);
    }
    // Moving impl_ into a local and resetting it deletes the implementation object here, while
    // impl_ is already null, before the base destructor runs.
    std::unique_ptr<PelkImplBase> impl = std::move(impl_);
    impl.reset();
}

PelkResult PelkCommCpu::IdentifierOfLive(int64_t handle, std::string &identifier) {
    MutexLock lock(LiveMutex());
    // The handle is compared as a number: it is dereferenced only once it is known to be
    // the address of a live communicator.
    for (const PelkCommCpu *comm : Live()) {
        // A handle equal to the address of a communicator that has already been destroyed matches
        // no entry and ends in PELK_E_PTR. Two live communicators cannot share an address, so the
        // first match is the only one.
        if (reinterpret_cast<int64_t>(comm) == handle) {
            identifier = comm->GetIdentifier();
            return PELK_OK;
        }
    }
    PELK_ERROR(
        "[Get][Identifier]errNo[0x%016llx] comm handle[0x%llx] is not a live "
        "communicator",
        PelkLibErrNo(PELK_E_PTR), static_cast<unsigned long long>(handle));
    return PELK_E_PTR;
}

PelkResult PelkCommCpu::InitImpl(DevType deviceType) {
    // std::nothrow makes a failed allocation store null instead of throwing. The
    // PELK_CHK_PTR(impl_) at the start of each entry point then refuses work on such a
    // communicator.
    impl_.reset(new (std::nothrow) PelkImplCpu());
    devType_ = deviceType;
    return PELK_OK;
}

PelkResult PelkCommCpu::CreateGroup(const std::string &group, uint32_t groupRank, uint32_t userRank,
                                    const std::vector<uint32_t> &ranks,
                                    std::shared_ptr<PelkCommBase> &groupComm) {
    PELK_INFO("PELK_KEY_INFO: group[%s], groupRank[%u], userRank[%u], groupComm[%p]", group.c_str(),
              groupRank, userRank, static_cast<void *>(groupComm.get()));
    TagPELKCollectiveParams params;
    worldGroupInfo groupCommonData;
    std::vector<TagRankInfo> groupRanksInfo;
    // PrepareGroup fills the three outputs that the new communicator's init takes; if it fails, no
    // communicator is allocated and groupComm is left untouched.
    PELK_CHK(
        PrepareGroup(group, groupRank, userRank, ranks, params, groupCommonData, groupRanksInfo));
    // The group communicator is made with CCL buffer sizes 0 and 0 and takes the group name as its
    // identifier.
    groupComm.reset(new (std::nothrow) PelkCommCpu(0, 0, group));
    PELK_CHK_PTR(groupComm);
    PELK_CHK(groupComm->init(params, groupRanksInfo, groupCommonData));
    return PELK_OK;
}

// ---- Collective prepare ----

PelkResult PelkCommCpu::CheckCollOp(const RimoCollOpInfo &info, RimoOperationType opType) const {
    PELK_CHK_PTR(impl_);
    PELK_CHK(impl_->CheckCount(info.count));
    PELK_CHK(impl_->CheckDataType(info.dataType, false));
    // A type the validator lets through but that has no element size would fail only
    // when the links are built, after the op-tag index was drawn.
    uint32_t size = 0;
    if (SalGetDataTypeSize(info.dataType, size) != PELK_OK) {
        PELK_ERROR("[PelkComm][PrepareStartColl]errNo[0x%016llx] data type[%s] has no element size",
                   PelkLibErrNo(PELK_E_BAD_PARAM), GetDataTypeEnumStr(info.dataType).c_str());
        return PELK_E_BAD_PARAM;
    }
    const bool isGather = opType == RIMO_OP_TYPE_GATHER;
    // root is compared with the rank count: with 8 ranks, roots 0 to 7 pass and 8 fails. The same
    // check serves broadcast and gather, and only the log text tells them apart.
    if (info.root >= impl_->GetRankSize()) {
        PELK_ERROR(
            "[PelkComm][PrepareStartColl]errNo[0x%016llx] %s root[%u] is out of range [0, %u)",
            PelkLibErrNo(PELK_E_BAD_PARAM), isGather ? "gather" : "broadcast", info.root,
            impl_->GetRankSize());
        return PELK_E_BAD_PARAM;
    }
    // Only the gather root needs an output buffer, and only when it has something to receive: with
    // count 0 a null outputAddr passes.
    if (isGather && info.root == Impl()->GetGroupRankOfComm() && info.count != 0 &&
        info.outputAddr == nullptr) {
        PELK_ERROR(
            "[PelkComm][PrepareStartColl]errNo[0x%016llx] outputAddr of the gather root is "
            "nullptr, count[%llu]",
            PelkLibErrNo(PELK_E_BAD_PARAM), static_cast<unsigned long long>(info.count));
        return PELK_E_BAD_PARAM;
    }
    return PELK_OK;
}

PelkResult PelkCommCpu::PrepareStartColl(const std::string &tag, const RimoCollOpInfo &info,
                                         RimoOperationType opType) {
    // The empty tag is refused before impl_ is checked, so this error is reported even on a
    // communicator with no implementation object.
    if (tag.empty()) {
        PELK_ERROR("[PelkComm][PrepareStartColl]op tag length is 0");
        return PELK_E_BAD_PARAM;
    }
    PELK_CHK_PTR(impl_);
    PELK_CHK(impl_->CheckCount(info.count));
    PELK_CHK(impl_->CheckDataType(info.dataType, false));
    // Only count and data type are checked here. The root range, element size and gather output
    // buffer are checked in CheckCollOp, not on this path.
    PELK_CHK(Impl()->PrepareStartColl(tag, info, opType));
    return PELK_OK;
}

// Needs nothing but a non-null implementation object; the tag itself comes from PelkImplCpu.
PelkResult PelkCommCpu::GetHeterogCollTag(RimoOperationType opType, std::string &tag) const {
    PELK_CHK_PTR(impl_);
    PELK_CHK(Impl()->GetHeterogCollTag(opType, tag));
    return PELK_OK;
}

// ---- Point-to-point prepare ----

PelkResult PelkCommCpu::PrepareStart(const std::string &tag, void *buffer, uint64_t count,
                                     PelkDataType dataType, uint32_t peerRank) {
    if (tag.empty()) {
        PELK_ERROR("[PelkComm][PrepareStart]op tag length is 0");
        return PELK_E_BAD_PARAM;
    }
    PELK_CHK_PTR(impl_);
    PELK_CHK(impl_->CheckCount(count));
    PELK_CHK(impl_->CheckDataType(dataType, false));
    PELK_CHK(impl_->CheckUserRank(peerRank));
    // peerRank is checked as a user rank. The implementation's result is returned unchanged.
    return Impl()->PrepareStart(tag, buffer, count, dataType, peerRank);
}

// Only the tag and the implementation object are checked; status is passed straight to the
// implementation.
PelkResult PelkCommCpu::PrepareQuerry(const std::string &tag, uint32_t &status) {
    if (tag.empty()) {
        PELK_ERROR("[PelkComm][PrepareQuerry]op tag length is 0");
        return PELK_E_BAD_PARAM;
    }
    PELK_CHK_PTR(impl_);
    return Impl()->PrepareQuerry(tag, status);
}

// Same checks as PrepareQuerry, in the same order.
PelkResult PelkCommCpu::PrepareCancel(const std::string &tag, uint32_t &status) {
    if (tag.empty()) {
        PELK_ERROR("[PelkComm][PrepareCancel]op tag length is 0");
        return PELK_E_BAD_PARAM;
    }
    PELK_CHK_PTR(impl_);
    return Impl()->PrepareCancel(tag, status);
}

// ---- Runs ----

PelkResult PelkCommCpu::BcastByOS(void *buf, uint64_t count, PelkDataType dataType, int32_t root,
                                  uint64_t flag, const std::string &tag) {
    // The buffer is checked before the tag, so a call with a null buffer and an empty tag reports
    // the pointer error.
    PELK_CHK_PTR(buf);
    if (tag.empty()) {
        PELK_ERROR("[PelkComm][BcastByOS]errNo[0x%016llx] BcastByOS tag length is 0",
                   PelkLibErrNo(PELK_E_BAD_PARAM));
        return PELK_E_BAD_PARAM;
    }
    PELK_INFO("PELK_KEY_INFO: buf[%p], count[%llu], data_type[%s]", buf,
              static_cast<unsigned long long>(count), GetDataTypeEnumStr(dataType).c_str());
    PELK_CHK_PTR(impl_);
    PELK_CHK(impl_->CheckCount(count));
    PELK_CHK(impl_->CheckDataType(dataType, false));
    // The int32_t root is cast to uint32_t first, so -1 reaches CheckUserRank as 4294967295.
    PELK_CHK(impl_->CheckUserRank(static_cast<uint32_t>(root)));
    PELK_CHK(Impl()->BcastByOS(buf, count, dataType, root, flag, tag));
    return PELK_OK;
}

PelkResult PelkCommCpu::GatherByOs(void *inputBuf, uint64_t inputCount, PelkDataType inputType,
                                   void *outputBuf, uint64_t outputCount, PelkDataType outputType,
                                   int32_t root, uint64_t flag, const std::string &tag) {
    // Unlike BcastByOS, this log runs before any check, so it also prints calls that are then
    // refused.
    PELK_INFO("PELK_KEY_INFO: input_ptr[%p], output_ptr[%p], count[%llu], data_type[%s]", inputBuf,
              outputBuf, static_cast<unsigned long long>(inputCount),
              GetDataTypeEnumStr(inputType).c_str());
    PELK_CHK_PTR(inputBuf);
    if (tag.empty()) {
        PELK_ERROR("[PelkComm][Gather]errNo[0x%016llx] gather tag length is 0",
                   PelkLibErrNo(PELK_E_BAD_PARAM));
        return PELK_E_BAD_PARAM;
    }
    PELK_CHK_PTR(impl_);
    PELK_CHK(impl_->CheckCount(inputCount));
    PELK_CHK(impl_->CheckDataType(inputType, false));
    // The root and, on it, the output buffer are checked before anything runs.
    PELK_CHK(impl_->CheckUserRank(static_cast<uint32_t>(root)));
    // The comparison uses the same cast root that passed CheckUserRank, against this
    // communicator's group rank; only that rank must supply outputBuf.
    if (static_cast<uint32_t>(root) == Impl()->GetGroupRankOfComm()) {
        PELK_CHK_PTR(outputBuf);
    }
    PELK_CHK(Impl()->GatherByOs(inputBuf, inputCount, inputType, outputBuf, outputCount, outputType,
                                root, flag, tag));
    return PELK_OK;
}

PelkResult PelkCommCpu::send(const std::string &tag, void *inputPtr, uint64_t count,
                             PelkDataType dataType, uint32_t destRank, void *stream) {
    PELK_DEBUG("PELK_KEY_INFO: tag[%s], input_ptr[%p], count[%llu], data_type[%s], destRank[%u]",
               tag.c_str(), inputPtr, static_cast<unsigned long long>(count),
               GetDataTypeEnumStr(dataType).c_str(), destRank);
    PELK_CHK_PTR(inputPtr);
    if (tag.empty()) {
        PELK_ERROR("[PelkComm][Send]errNo[0x%016llx] send tag length is 0",
                   PelkLibErrNo(PELK_E_BAD_PARAM));
        return PELK_E_BAD_PARAM;
    }
    PELK_CHK_PTR(impl_);
    PELK_CHK(impl_->CheckCount(count));
    PELK_CHK(impl_->CheckDataType(dataType, false));
    PELK_CHK(impl_->CheckUserRank(destRank));
    // Unlike the collective runs, send and receive log at debug level and return the
    // implementation's result directly.
    return Impl()->Send(tag, inputPtr, count, dataType, destRank, stream);
}

PelkResult PelkCommCpu::receive(const std::string &tag, void *outputPtr, uint64_t count,
                                PelkDataType dataType, uint32_t srcRank, void *stream) {
    PELK_DEBUG("PELK_KEY_INFO: tag[%s], output_ptr[%p], count[%llu], data_type[%s], srcRank[%u]",
               tag.c_str(), outputPtr, static_cast<unsigned long long>(count),
               GetDataTypeEnumStr(dataType).c_str(), srcRank);
    PELK_CHK_PTR(outputPtr);
    if (tag.empty()) {
        PELK_ERROR("[PelkComm][Receive]errNo[0x%016llx] receive tag length is 0",
                   PelkLibErrNo(PELK_E_BAD_PARAM));
        return PELK_E_BAD_PARAM;
    }
    PELK_CHK_PTR(impl_);
    PELK_CHK(impl_->CheckCount(count));
    PELK_CHK(impl_->CheckDataType(dataType, false));
    // srcRank gets the same user-rank check as destRank in send.
    PELK_CHK(impl_->CheckUserRank(srcRank));
    return Impl()->Receive(tag, outputPtr, count, dataType, srcRank, stream);
}

}  // namespace pelk
