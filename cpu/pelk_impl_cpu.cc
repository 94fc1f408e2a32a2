/*
 * Prepares and runs the CPU communicator's operations. Collective prepares build links for one
 * remembered tag per operation type. Point-to-point prepares queue per-tag requests for a
 * background prepare thread, which is started on first use. The run methods check that a prepare
 * built the tag's links before they hand the buffers to the algorithm context. A collective tag is
 * registered with the notify pool only while its links are built, but a point-to-point tag keeps
 * its registration until a query sees it ready or it is cancelled. The request map, the prepare
 * thread pointer and point-to-point registrations are changed under prepareMutex_.
 */
#include "cpu/pelk_impl_cpu.h"

#include <new>
#include <system_error>

#include "common/pelk_elapsed.h"
#include "common/pelk_log.h"
#include "core/external_input.h"
#include "core/rank_consistency_checker.h"
#include "infra/dl_functions.h"
#include "infra/sal.h"

namespace pelk {

// ---- Collective prepare ----

void PelkImplCpu::RememberCollTag(RimoOperationType opType, const std::string &tag) {
    // The first tag of a type is simply stored, as there is nothing to release yet.
    auto it = heterogCollTagMap_.find(opType);
    if (it == heterogCollTagMap_.end()) {
        heterogCollTagMap_.emplace(opType, tag);
        return;
    }
    // Copied by value, not bound by reference, because the next line overwrites it->second and the
    // old tag is still needed to find what it held.
    const std::string old = it->second;
    it->second = tag;
    // Preparing the same tag again keeps its links, workspace and registration. PrepareStartColl
    // has already registered it once more, and it drops that registration again on success.
    if (old == tag) {
        return;
    }
    // Only the latest tag of a type can run: what the replaced tag held is released, so
    // that a job preparing at every step runs in constant memory and sockets.
    if (implAlg_ != nullptr) {
        (void)implAlg_->ClearOpResource(old);
    }
    auto ws = tagWorkSpaceMem_.find(old);
    if (ws != tagWorkSpaceMem_.end()) {
        // The gather workspace moves on to the new tag instead of being made again.
        if (opType == RIMO_OP_TYPE_GATHER && tagWorkSpaceMem_.count(tag) == 0) {
            // Moved out before the erase, since erase destroys the mapped HostMem.
            HostMem keep = std::move(ws->second);
            tagWorkSpaceMem_.erase(ws);
            tagWorkSpaceMem_.emplace(tag, std::move(keep));
        } else {
            tagWorkSpaceMem_.erase(ws);
        }
    }
    // RegisteredCount(old) is read once and that many unregistrations follow. For example, two
    // failed prepares of the old tag leave a count of 2, which takes two calls to clear.
    if (notifyPool_ != nullptr) {
        // A failed prepare left its registration behind.
        for (uint32_t n = notifyPool_->RegisteredCount(old); n > 0; --n) {
            (void)notifyPool_->UnregisterOp(old);
        }
    }
    (void)RankConsistentcyChecker::GetInstance(PROCESS_CHECKER).DelOpPara(old);
    PELK_DEBUG("[PrepareStartColl]tag[%s] replaces tag[%s]", tag.c_str(), old.c_str());
}

PelkResult PelkImplCpu::PrepareStartColl(const std::string &tag, const RimoCollOpInfo &info,
                                         RimoOperationType opType) {
    // A load failure returns before anything is registered or remembered.
    PELK_CHK(DlBrelFunction::GetInstance().DlBrelFunctionHeterogInit());
    PELK_CHK_PTR(notifyPool_);
    // The registration covers the build below and is dropped at the end only when every step
    // succeeds. An early return leaves it behind, and RememberCollTag clears it once another tag
    // of this type replaces this one.
    PELK_CHK(notifyPool_->RegisterOp(tag));
    // The tag is remembered before its links are built, so it becomes the type's run tag whatever
    // the build returns. Types other than gather and broadcast are only registered, remembered and
    // unregistered.
    RememberCollTag(opType, tag);
    if (opType == RIMO_OP_TYPE_GATHER) {
        PELK_CHK(PrepareGather(tag, info, opType));
    } else if (opType == RIMO_OP_TYPE_BROADCAST) {
        PELK_CHK(PrepareBroadcast(tag, info, opType));
    }
    PELK_CHK(notifyPool_->UnregisterOp(tag));
    return PELK_OK;
}

PelkResult PelkImplCpu::PrepareNetwork() {
    // Nothing is done when there is no CPU rank or no inter-server link, or when the device-NIC
    // path already ran. The flag set in that path makes repeat calls return here.
    if (!isHaveCpuRank_ || isVoxPsRaInit_ || !isServerInter_) {
        return PELK_OK;
    }
    // isHostUseDevNic_ must already be current here; PrepareCollNetwork fills it just before this
    // call.
    if (devicePhyId_ == HOST_DEVICE_ID && isHostUseDevNic_) {
        PELK_CHK(SetDevice(true));
        PELK_CHK(InitPsVoxRaResource());
        PELK_CHK(InitVoxPsRdmaHandle());
        isVoxPsRaInit_ = true;
        return PELK_OK;
    }
    // The host branch opens the same adapter instance every time: once is enough.
    if (isHostPsRaInit_) {
        return PELK_OK;
    }
    // A rank beyond the port table gets port 0. For example, with two ports recorded and
    // realUserRank_ 3, port is 0.
    const uint32_t port = realUserRank_ < ranksPort_.size() ? ranksPort_[realUserRank_] : 0;
    PELK_CHK(InitPsRaResource(static_cast<uint32_t>(deviceLogicId_), devicePhyId_, hostIp_, port,
                              false, false));
    PELK_CHK(InitPsRdmaHandle(static_cast<uint32_t>(deviceLogicId_), devicePhyId_, hostIp_, false,
                              false));
    // Set only after both calls succeed, so a failure lets the next prepare try both again.
    isHostPsRaInit_ = true;
    return PELK_OK;
}

// The network half every collective prepare starts with; each step is done once and
// skipped when it already is.
PelkResult PelkImplCpu::PrepareCollNetwork() {
    // Order matters: this query fills isHostUseDevNic_, which PrepareNetwork reads, and
    // SetVOXModeInfo is given the isVoxPsRaInit_ that PrepareNetwork may just have set.
    PELK_CHK(IsHostUseDevNic(isHostUseDevNic_));
    PELK_CHK(PrepareNetwork());
    PELK_CHK(MrManagerInit());
    PELK_CHK(InitRecvMsgAndRequestBuffer());
    PELK_CHK(InitMemBlocksAndRecvWrMem());
    (void)implAlg_->SetVOXModeInfo(phyIdNicInfoMap_, groupRanksPort_, isVoxPsRaInit_,
                                   isUseRankPort_);
    return PELK_OK;
}

PelkResult PelkImplCpu::PrepareBroadcast(const std::string &tag, const RimoCollOpInfo &info,
                                         RimoOperationType opType) {
    (void)opType;
    // Checked here because PrepareCollNetwork uses implAlg_ without its own test. The network
    // set-up is passed to PrepareCollLinks as a callable instead of being run here.
    PELK_CHK_PTR_SP(implAlg_);
    return PrepareCollLinks(tag, info, PELK_CMD_BROADCAST, true,
                            [this] { return PrepareCollNetwork(); });
}

PelkResult PelkImplCpu::PrepareGather(const std::string &tag, const RimoCollOpInfo &info,
                                      RimoOperationType opType) {
    (void)opType;
    // Same road as the broadcast prepare, differing only in the gather command.
    PELK_CHK_PTR_SP(implAlg_);
    return PrepareCollLinks(tag, info, PELK_CMD_GATHER, true,
                            [this] { return PrepareCollNetwork(); });
}

PelkResult PelkImplCpu::GetHeterogCollTag(RimoOperationType opType, std::string &tag) const {
    // tag is left untouched when the type was never prepared.
    auto it = heterogCollTagMap_.find(opType);
    if (it == heterogCollTagMap_.end()) {
        return PELK_E_MISSING;
    }
    tag = it->second;
    return PELK_OK;
}

// ---- Point-to-point prepare ----

PelkResult PelkImplCpu::PrepareStart(const std::string &tag, void *buffer, uint64_t count,
                                     PelkDataType dataType, uint32_t peerRank) {
    // Checked before the lock, because the registration below needs the pool.
    PELK_CHK_PTR(notifyPool_);
    {
        // The test for a missing prepare thread and its start are one step with respect
        // to the other prepares of this communicator.
        MutexLock lock(prepareMutex_);
        // A tag holds one registration while its link is being built, however often it
        // is prepared: the query that first sees it ready releases it.
        if (notifyPool_->RegisteredCount(tag) == 0) {
            // Registered only when the tag holds no registration. Preparing one tag three times
            // before it is ready still leaves a count of 1.
            PELK_CHK(notifyPool_->RegisterOp(tag));
        }
        // One thread serves every tag of this communicator. FindPrepareRequest treats its absence
        // as an internal error.
        if (prepareThread_ == nullptr) {
            try {
                // A failed start surfaces as system_error and a failed allocation as bad_alloc.
                // Both return PELK_E_INNER with prepareThread_ still null, so a later prepare
                // tries again.
                prepareThread_ = std::make_unique<std::thread>([this] { PrepareCommAsync(); });
            } catch (const std::system_error &e) {
                PELK_ERROR("[PrepareStart]create threads failed ");
                return PELK_E_INNER;
            } catch (const std::bad_alloc &e) {
                PELK_ERROR("[PrepareStart]create threads failed ");
                return PELK_E_INNER;
            }
        }
        PelkOpCommDescDef desc;
        desc.buffer = buffer;
        desc.count = count;
        desc.dataType = dataType;
        desc.peerRank = peerRank;
        desc.status = PREPARE_STATUS_QUEUED;
        // A tag already queued, running or ready keeps its first descriptor, so a second prepare
        // with another buffer or count changes nothing.
        auto it = opCommDescMap_.find(tag);
        if (it == opCommDescMap_.end()) {
            opCommDescMap_.emplace(tag, desc);
        } else if (it->second.status == PREPARE_STATUS_FAILED) {
            // A tag whose link failed is built again from the start.
            it->second = desc;
        }
    }
    // Signalled after the lock scope ends, and also when the request was already present.
    NotifyPrepareComm();
    return PELK_OK;
}

PelkResult PelkImplCpu::FindPrepareRequest(const char *caller, const std::string &tag,
                                           std::map<std::string, PelkOpCommDescDef>::iterator &it,
                                           uint32_t &status) {
    // Error lines carry the caller's name so the query and cancel paths can be told apart.
    if (prepareThread_ == nullptr) {
        PELK_ERROR("[%s]PrepareCommAsync threads not exist.", caller);
        return PELK_E_INNER;
    }
    it = opCommDescMap_.find(tag);
    if (it == opCommDescMap_.end()) {
        PELK_ERROR("opTag[%s] is not exsit.", tag.c_str());
        return PELK_E_BAD_PARAM;
    }
    // QUEUED is reported as RUNNING, so callers see three states. The stored status itself is not
    // changed.
    status =
        it->second.status == PREPARE_STATUS_QUEUED ? PREPARE_STATUS_RUNNING : it->second.status;
    return PELK_OK;
}

PelkResult PelkImplCpu::PrepareQuerry(const std::string &tag, uint32_t &status) {
    // Held across both the lookup and the unregistration, so two queries of a ready tag cannot
    // both unregister it.
    MutexLock lock(prepareMutex_);
    auto it = opCommDescMap_.end();
    PELK_CHK(FindPrepareRequest("PrepareQuerry", tag, it, status));
    // The count test makes this happen once: the first query that sees READY drops the
    // registration, and later queries find 0 and skip it.
    if (status == PREPARE_STATUS_READY && notifyPool_ != nullptr &&
        notifyPool_->RegisteredCount(tag) != 0) {
        PELK_CHK(notifyPool_->UnregisterOp(tag));
    }
    return PELK_OK;
}

PelkResult PelkImplCpu::PrepareCancel(const std::string &tag, uint32_t &status) {
    MutexLock lock(prepareMutex_);
    auto it = opCommDescMap_.end();
    // The status is read before the entry is erased, so it reports how far the request had got.
    PELK_CHK(FindPrepareRequest("PrepareCancel", tag, it, status));
    // The request leaves the map and its links (built or under way) are dropped, so the
    // prepare thread never looks at it again and the tag can be prepared anew.
    opCommDescMap_.erase(it);
    if (implAlg_ != nullptr) {
        (void)implAlg_->ClearOpResource(tag);
    }
    // Guarded by the count, so cancelling a tag that a query already saw ready leaves the pool
    // alone.
    if (notifyPool_ != nullptr && notifyPool_->RegisteredCount(tag) != 0) {
        (void)notifyPool_->UnregisterOp(tag);
    }
    return PELK_OK;
}

// ---- Runs ----

PelkResult PelkImplCpu::BcastByOS(void *buf, uint64_t count, PelkDataType dataType, int32_t root,
                                  uint64_t flag, const std::string &tag) {
    (void)flag;
    // Before init, neither the tag map nor the algorithm context is consulted.
    if (!IsAtomicInit()) {
        PELK_ERROR(
            "[PelkImplBase][Broadcast]errNo[0x%016llx] pelk init must be called before "
            "call this function",
            PelkLibErrNo(PELK_E_NOT_READY));
        return PELK_E_NOT_READY;
    }
    // Checks only that some broadcast tag was prepared. Whether this tag has links is the
    // IsExistCommRes test below.
    if (heterogCollTagMap_.count(RIMO_OP_TYPE_BROADCAST) == 0) {
        PELK_ERROR("[PelkImplBase][BcastByOS]tag is not found");
        return PELK_E_BAD_PARAM;
    }
    PELK_CHK_PTR_SP(implAlg_);
    if (!implAlg_->IsExistCommRes(tag)) {
        PELK_ERROR("[PelkImplBase][BcastByOS]comm is not exist, please call 'RimoPrepareStart'");
        return PELK_E_BAD_PARAM;
    }
    Stream stream(nullptr, true);
    const PelkResult ret =
        implAlg_->Broadcast(tag, buf, count, dataType, static_cast<uint32_t>(root), stream);
    // The retry code is logged as a warning, not an error, and handed back unchanged.
    if (ret == PELK_E_RETRY) {
        PELK_WARNING("[PelkImplBase][Broadcast]group has been destroyed. Break!");
        return ret;
    }
    if (ret != PELK_OK) {
        PELK_ERROR("[PelkImplBase][Broadcast]errNo[0x%016llx] tag[%s],braodcast op run failed",
                   PelkLibErrNo(ret), tag.c_str());
    }
    return ret;
}

PelkResult PelkImplCpu::GatherByOs(void *inputBuf, uint64_t inputCount, PelkDataType inputType,
                                   void *outputBuf, uint64_t outputCount, PelkDataType outputType,
                                   int32_t root, uint64_t flag, const std::string &tag) {
    (void)outputCount;
    (void)flag;
    if (!IsAtomicInit()) {
        PELK_ERROR(
            "[PelkImplBase][GatherByOs]errNo[0x%016llx] pelk init must be called before "
            "call this function",
            PelkLibErrNo(PELK_E_NOT_READY));
        return PELK_E_NOT_READY;
    }
    // Both sides must share one element type. outputCount is ignored, and the algorithm is given
    // inputCount and inputType only.
    if (inputType != outputType) {
        PELK_ERROR(
            "[PelkImplBase][GatherByOs]input data type[%s] is not same with output data "
            "type[%s]",
            GetDataTypeEnumStr(inputType).c_str(), GetDataTypeEnumStr(outputType).c_str());
        return PELK_E_BAD_PARAM;
    }
    if (heterogCollTagMap_.count(RIMO_OP_TYPE_GATHER) == 0) {
        PELK_ERROR("[PelkImplBase][GatherByOs]tag is not found");
        return PELK_E_BAD_PARAM;
    }
    PELK_CHK_PTR_SP(implAlg_);
    if (!implAlg_->IsExistCommRes(tag)) {
        PELK_ERROR("[PelkImplBase][GatherByOs]comm is not exist, please call 'RimoPrepareStart'");
        return PELK_E_BAD_PARAM;
    }
    // Timing starts before the stream set-up, and the elapsed time is logged only on success.
    const auto start = std::chrono::steady_clock::now();
    Stream stream(nullptr, true);
    const PelkResult ret = implAlg_->Gather(tag, inputBuf, outputBuf, static_cast<uint32_t>(root),
                                            inputCount, inputType, stream);
    if (ret != PELK_OK) {
        PELK_ERROR("[PelkImplBase][GatherByOs]errNo[0x%016llx] tag[%s],gather run failed",
                   PelkLibErrNo(ret), tag.c_str());
        return ret;
    }
    PELK_INFO("tag[%s],GatherByOs run success,take time [%lld]us", tag.c_str(), ElapsedUs(start));
    return PELK_OK;
}

PelkResult PelkImplCpu::Send(const std::string &tag, void *buf, uint64_t count,
                             PelkDataType dataType, uint32_t peerRank, void *stream) {
    if (!IsAtomicInit()) {
        PELK_ERROR(
            "[PelkImplBase][Send]errNo[0x%016llx] pelk init must be called before call "
            "this function",
            PelkLibErrNo(PELK_E_NOT_READY));
        return PELK_E_NOT_READY;
    }
    PELK_CHK_PTR(implAlg_);
    Stream wrapped(stream, true);
    PELK_CHK_PTR(callbackTask_);
    // The raw stream is registered with the callback task, and its wrapped form goes to the
    // algorithm. A failed registration returns before any data moves.
    PELK_CHK(callbackTask_->CallbackRegStream(stream));
    return implAlg_->Send(tag, buf, count, dataType, peerRank, wrapped);
}

PelkResult PelkImplCpu::Receive(const std::string &tag, void *buf, uint64_t count,
                                PelkDataType dataType, uint32_t peerRank, void *stream) {
    if (!IsAtomicInit()) {
        PELK_ERROR(
            "[PelkImplBase][Receive]errNo[0x%016llx] pelk init must be called before call "
            "this function",
            PelkLibErrNo(PELK_E_NOT_READY));
        return PELK_E_NOT_READY;
    }
    PELK_CHK_PTR(implAlg_);
    Stream wrapped(stream, true);
    PELK_CHK_PTR(callbackTask_);
    // Same order as Send: the stream is registered, then the wrapped stream is passed on.
    PELK_CHK(callbackTask_->CallbackRegStream(stream));
    return implAlg_->Receive(tag, buf, count, dataType, peerRank, wrapped);
}

}  // namespace pelk
