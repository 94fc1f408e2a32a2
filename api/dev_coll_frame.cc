/*
 * Implements the hooks of DevCollRun that the entry frame calls around one device collective,
 * driven by the fixed DevCollDesc and the per-call fields the member fills in. Check validates a
 * graph handle and sets the group name and tag text. Bind looks up or adopts the communicator into
 * comm_, with held_ owning a looked-up one. Record registers the consistency and profiler records,
 * Run hands comm_ to the member's Call, and Finish removes those records and reports to the host
 * API. Record, Run and Finish all dereference comm_, so they rely on Check or Bind having set it,
 * and Withdrawn searches for a communicator itself when neither did.
 */
#include "api/dev_coll_frame.h"

#include <cstring>
#include <mutex>

#include "common/pelk_log.h"
#include "core/external_input.h"
#include "core/profiler.h"
#include "core/rank_consistency_checker.h"
#include "core/rimo_context.h"
#include "core/rimo_group.h"
#include "pelk/pelk_constants.h"
#include "pelk/rimo_mgmt_api.h"
#include "runtime/orla_runtime.h"
#include "runtime/orla_vemo.h"

namespace pelk {
namespace {

// Both Record and Finish pass this index to GetInstance, so the consistency record is added to and
// removed from the same checker.
constexpr int32_t CHECKER_INSTANCE = 255;
// Record rejects this mode for the all-to-all family after the consistency record is made but
// before any profiler record.
constexpr uint32_t INVALID_WORKFLOW_MODE = 255;
// When secondTag is set, Record adds this tag next to the caller's and Finish removes it.
const char *const ALLTOALL_PARA_TAG = "AllgatherForCollectA2APara";
// The algorithm type of the stream record that Record adds.
const TagAlgType PROFILER_ALG_TYPE{12, 10, 5};
// Send and receive report this type in place of the communicator's algorithm type.
const TagAlgType P2P_REPORT_ALG_TYPE{12, 10, 0};

// A profiler call that failed: its own line, and 4 whatever it answered.
#define DEV_RECORD(call, line)             \
    do {                                   \
        const PelkResult devRet_ = (call); \
        if (devRet_ != PELK_OK) {          \
            PELK_ERROR(line, devRet_);     \
            return PELK_E_INNER;           \
        }                                  \
    } while (0)

}  // namespace

std::string DevTypeName(PelkDataType t) {
    return GetDataTypeEnumStr(t);
}

std::string DevOpName(PelkReduceOp op) {
    return GetReduceOpEnumStr(op);
}

namespace {

const std::string &WorldGroupName() {
    // The string is allocated on the heap and never destroyed, so the reference kept in groupName_
    // stays valid even while other static objects are destroyed at exit.
    static const std::string *name = new std::string(PELK_WORLD_GROUP);  // never freed
    return *name;
}

}  // namespace

// beginCycles is taken at construction, so the report in Finish spans the checks, the lookup and
// the records as well as the call; groupName_ starts at the world name and Check may redirect it.
DevCollRun::DevCollRun(const DevCollDesc &desc)
    : EntryOp(desc.entry), dev_(desc), groupName_(&WorldGroupName()) {
    beginCycles = orlaVemoSysCycleTime();
}

const std::string &DevCollRun::RecordGroup() const {
    // A graph run has no group name of its own and uses the handle communicator's identifier
    // instead, so in graph mode this must not run before Check has set comm_.
    return dev_.graph ? comm_->Identifier() : *groupName_;
}

PelkResult DevCollRun::Prologue() {
    // The device query runs here only when the description does not defer it until after the
    // stream query in Check; deviceLogicId is reset to 0 before each query.
    if (dev_.deviceQuery && !dev_.deviceAfterStream) {
        deviceLogicId = 0;
        PELK_CHK_IN(Name(), orlaGetDevice(deviceLogicId));
    }
    return PELK_OK;
}

PelkResult DevCollRun::Check() {
    if (dev_.graph) {
        // The handle is checked before anything reads it or is recorded.
        if (!pelkComm::IsLiveHandle(handle)) {
            PELK_ERROR("[%s]errNo[0x%016llx] opBaseRimo[%lld] is not a live communicator", Name(),
                       PelkLibErrNo(PELK_E_PTR), static_cast<long long>(handle));
            return PELK_E_PTR;
        }
        // The handle holds the communicator's address as an integer, and it is turned back into a
        // pointer only after IsLiveHandle has accepted it.
        comm_ = reinterpret_cast<pelkComm *>(static_cast<intptr_t>(handle));
    }
    // The member checks run after the handle has been adopted, so in graph mode Comm() is already
    // set for them.
    PELK_CHK_IN(Name(), MemberCheck());
    streamId = 0;
    const PelkResult ret = orlaGetStreamId(stream, streamId);
    // A failing stream query ends in one of two ways: with the description's own line and the
    // fixed device-runtime result, or with a trace that passes the runtime's code on unchanged.
    if (ret != PELK_OK) {
        if (dev_.streamFailLine != nullptr) {
            PELK_ERROR("%s%d].", dev_.streamFailLine, ret);
            return PELK_E_DEVICE_RUNTIME;
        }
        PELK_TRACE_RET_IN(Name(), ret);
        return ret;
    }
    if (dev_.deviceQuery && dev_.deviceAfterStream) {
        deviceLogicId = 0;
        PELK_CHK_IN(Name(), orlaGetDevice(deviceLogicId));
    }
    // Only a group other than the world group is copied into ownGroup_; a null group or the world
    // name keeps the shared world string.
    if (group != nullptr && std::strcmp(group, PELK_WORLD_GROUP) != 0) {
        ownGroup_ = group;
        groupName_ = &ownGroup_;
    }
    // A null tag becomes the empty string, which is then the key of every profiler and consistency
    // record and of its removal.
    tagText_ = tag != nullptr ? tag : "";
    return PELK_OK;
}

PelkResult DevCollRun::PrintMemory() {
    // memNum must stay within the two entries of mem; a null entry is still passed to
    // PrintMemoryAttr unless memSkipNull is set.
    for (int i = 0; i < memNum; ++i) {
        if (mem[i] != nullptr || !memSkipNull) {
            PELK_CHK_IN(Name(), PrintMemoryAttr(mem[i]));
        }
    }
    return PELK_OK;
}

PelkResult DevCollRun::RankQueries(bool groupRankOnly) {
    if (!groupRankOnly) {
        // Both values are preset to all ones before the getters run; with groupRankOnly set, the
        // size the member stored earlier is kept.
        rankSize = 0xFFFFFFFFU;
        PELK_CHK_IN(Name(), comm_->GetRankSize(rankSize));
    }
    rank = 0xFFFFFFFFU;
    PELK_CHK_IN(Name(), comm_->GetGroupRank(rank));
    return PELK_OK;
}

PelkResult DevCollRun::Bind() {
    if (dev_.alltoall) {
        // The lookup, the rank queries, the member's external-memory check, the memory.
        if (dev_.graph) {
            SetWorkflowMode(0);
        } else {
            // On this path a failing lookup always ends in a trace, and lookupFailLine is not
            // consulted.
            PELK_CHK_IN(Name(), RimoGetCommByGroup(groupName_->c_str(), held_));
            comm_ = held_.get();
        }
        rankSize = 0;
        PELK_CHK_IN(Name(), comm_->GetRankSize(rankSize));
        rank = 0;
        PELK_CHK_IN(Name(), MemberBind());
        return PrintMemory();
    }
    // Every other collective prints memory before any lookup, so the print happens even when the
    // lookup later fails.
    PELK_CHK_IN(Name(), PrintMemory());
    if (dev_.graph) {
        SetWorkflowMode(0);
        return MemberBind();
    }
    // For group send and receive, the peer's group rank must map to a world rank before the
    // lookup; the world rank found is discarded.
    if (dev_.p2pMembership) {
        uint32_t peerWorldRank = 0xFFFFFFFFU;
        PELK_CHK_IN(Name(),
                    RimoGetWorldRankFromGroupRank(groupName_->c_str(), peer, peerWorldRank));
    }
    const PelkResult ret = RimoGetCommByGroup(groupName_->c_str(), held_);
    if (ret != PELK_OK) {
        // With a description line, the failure prints that line with the public error number; both
        // branches return the lookup's own code.
        if (dev_.lookupFailLine != nullptr) {
            PELK_ERROR("%serrNo[0x%016llx] get comm by group[%s] error", dev_.lookupFailLine,
                       PelkPublicErrNo(ret), groupName_->c_str());
            return ret;
        }
        PELK_TRACE_RET_IN(Name(), ret);
        return ret;
    }
    comm_ = held_.get();
    if (dev_.p2pMembership) {
        rank = 0xFFFFFFFFU;
        // The own rank comes from the context's world rank mapped into the group, not from the
        // communicator's getter.
        PELK_CHK_IN(Name(), RimoGetGroupRankFromWorldRank(RimoGetCtxKivInfo().params.rank,
                                                          groupName_->c_str(), rank));
    }
    return MemberBind();
}

PelkResult DevCollRun::Record() {
    // dev_.ranks picks where rank size and rank are queried, each value matching one point in this
    // sequence; SET_BY_MEMBER and WORLD_CONTEXT call no getter.
    if (dev_.ranks == DevRanks::COMM_BEFORE_TAG) {
        PELK_CHK_IN(Name(), RankQueries(false));
    }
    RankConsistentcyChecker &checker = RankConsistentcyChecker::GetInstance(CHECKER_INSTANCE);
    switch (dev_.consistency) {
        case DevConsistency::ROOTED:
            PELK_CHK_IN(Name(),
                        checker.RecordOpPara(dev_.command, tagText_, opCount, dataType, opRoot,
                                             comm_->GetConfigInCCLbufferSize(), 0,
                                             RecordGroup().c_str(), comm_->GetRankTableCrc()));
            break;
        case DevConsistency::POINT_TO_POINT:
            // When receiveBuffer is set, the point-to-point record carries the out-buffer size,
            // and otherwise the in-buffer size.
            PELK_CHK_IN(Name(), checker.RecordOpPara(
                                    dev_.command, tagText_, opCount, dataType, peer, srTag, rank,
                                    dev_.receiveBuffer ? comm_->GetConfigOutCCLbufferSize()
                                                       : comm_->GetConfigInCCLbufferSize(),
                                    0, RecordGroup().c_str(), comm_->GetRankTableCrc()));
            break;
        case DevConsistency::KEPT:
            // Finish does not remove the KEPT record; with consistencyGroupText false it carries
            // no group name.
            PELK_CHK_IN(Name(), checker.RecordOpPara(
                                    dev_.command, tagText_, 0, PELK_DATA_TYPE_RESERVED,
                                    comm_->GetConfigInCCLbufferSize(), 0,
                                    dev_.consistencyGroupText ? groupName_->c_str() : nullptr,
                                    comm_->GetRankTableCrc()));
            break;
        default:
            break;
    }
    // The mode is whatever SetWorkflowMode stored, which Bind sets to 0 on its graph and
    // all-to-all paths; it goes into each tag record.
    const uint32_t mode = GetWorkflowMode();
    if (dev_.alltoall && mode == INVALID_WORKFLOW_MODE) {
        PELK_ERROR("Invalid Workflow Mode[%d]", static_cast<int32_t>(mode));
        return PELK_E_INNER;
    }
    const bool p2p = dev_.consistency == DevConsistency::POINT_TO_POINT;
    DEV_RECORD(ProfilerBase::AddTag(tagText_, RecordGroup(), mode, p2p),
               "profiler add tag error[%d]");
    if (dev_.secondTag) {
        DEV_RECORD(ProfilerBase::AddTag(ALLTOALL_PARA_TAG, RecordGroup(), mode, false),
                   "profiler add tag error[%d]");
    }
    DEV_RECORD(ProfilerBase::AddStream(streamId, tagText_, 0, PROFILER_ALG_TYPE),
               "[Add][ProfilerStream]profiler add plane error[%d]");
    if (dev_.ranks == DevRanks::COMM_AFTER_STREAM) {
        PELK_CHK_IN(Name(), RankQueries(false));
    }
    DEV_RECORD(ProfilerBase::AddOpData(tagText_, opCount, opIn, opOut, dataType, opRoot,
                                       RecordGroup(), opReduce),
               "profiler add opData error[%d]");
    if (dev_.ranks == DevRanks::COMM_AFTER_OPDATA) {
        PELK_CHK_IN(Name(), RankQueries(false));
    } else if (dev_.ranks == DevRanks::GROUP_RANK_AFTER_OPDATA) {
        PELK_CHK_IN(Name(), RankQueries(true));
    } else if (dev_.ranks == DevRanks::WORLD_CONTEXT) {
        // WORLD_CONTEXT takes the world's rank count and user rank from the context, whatever
        // group the call names.
        const RimoInfoTag &ctx = RimoGetCtxKivInfo();
        rankSize = ctx.params.totalRanks;
        rank = ctx.params.realUserRank;
    }
    DEV_RECORD(ProfilerBase::AddGroupRankInfo(RecordGroup(), rankSize, rank, p2p, peer),
               "profiler add groupRank error[%d]");
    return PELK_OK;
}

void DevCollRun::Withdrawn(PelkResult ret) {
    if (dev_.consistency == DevConsistency::POINT_TO_POINT) {
        return;
    }
    // held_ is copied so that a looked-up communicator stays owned through the refusal call, and
    // one found in the context below is owned for the same span.
    std::shared_ptr<pelkComm> held = held_;
    pelkComm *comm = comm_;
    // A graph run that failed before Check adopted the handle still reaches the handle's
    // communicator, provided the handle is live.
    if (comm == nullptr && dev_.graph && pelkComm::IsLiveHandle(handle)) {
        comm = reinterpret_cast<pelkComm *>(static_cast<intptr_t>(handle));
    }
    if (comm == nullptr && !dev_.graph) {
        // Looked up without a line: a group this process has no communicator of is a
        // group whose other ranks do not wait for it.
        RimoInfoTag &ctx = RimoGetCtxKivInfo();
        if (group == nullptr || std::strcmp(group, PELK_WORLD_GROUP) == 0) {
            held = ctx.pComm;
        } else {
            // groupMap is read under the context's group mutex; a group missing from it leaves
            // held empty, and no refusal is sent.
            std::lock_guard<std::mutex> lock(ctx.groupMutex);
            auto it = ctx.groupMap.find(group);
            if (it != ctx.groupMap.end()) {
                held = it->second.pSubComm;
            }
        }
        comm = held.get();
    }
    if (comm == nullptr) {
        return;
    }
    // An answer other than ret only causes a warning; Withdrawn never changes the call's result.
    const PelkResult told = comm->RefuseOperation(tag != nullptr ? tag : "", dev_.kind, ret);
    if (told != ret) {
        PELK_WARNING("[%s]the other ranks were not told of the refusal, ret[%d]", Name(), told);
    }
}

PelkResult DevCollRun::Run() {
    // comm_ must already be set by Check or Bind when this runs.
    return Call(*comm_);
}

PelkResult DevCollRun::RunFailed(PelkResult ret) const {
    // FailLine returns true when the member printed its own failure line, and only otherwise is
    // the trace written; the code is returned unchanged in both cases.
    if (!FailLine(ret)) {
        PELK_TRACE_RET_IN(Name(), ret);
    }
    return ret;
}

PelkResult DevCollRun::Finish() {
    // The removals mirror Record with the same keys, and only ROOTED and POINT_TO_POINT
    // consistency records are deleted; a failing removal stops here and leaves the later records
    // in place.
    if (dev_.consistency == DevConsistency::ROOTED ||
        dev_.consistency == DevConsistency::POINT_TO_POINT) {
        PELK_CHK_IN(Name(),
                    RankConsistentcyChecker::GetInstance(CHECKER_INSTANCE).DelOpPara(tagText_));
    }
    DEV_RECORD(ProfilerBase::DelStream(streamId),
               "[Del][ProfilerStream]profiler delete plane error[%d]");
    if (dev_.secondTag) {
        DEV_RECORD(ProfilerBase::DelTag(ALLTOALL_PARA_TAG), "profiler delete tag error[%d]");
    }
    DEV_RECORD(ProfilerBase::DelTag(tagText_), "profiler delete tag error[%d]");
    DEV_RECORD(ProfilerBase::DelOpData(tagText_), "profiler delete opData error[%d]");
    DEV_RECORD(ProfilerBase::DelGroupRankInfo(RecordGroup()),
               "profiler delete groupRank error[%d]");
    // The report comes last and uses the member's reportCount and the cycle count taken in the
    // constructor.
    PELK_CHK_IN(Name(),
                CallVemoReportHostApi(comm_, dev_.command, beginCycles, reportCount, dataType));
    return PELK_OK;
}

PelkResult CallVemoReportHostApi(pelkComm *comm, PelkCMDType cmdType, uint64_t beginTime,
                                 uint64_t count, PelkDataType dataType) {
    ProfilingManager &manager = ProfilingManager::Instance();
    TagAlgType algType{0, 0, 0};
    // Send and receive report a fixed algorithm type; every other command asks the communicator,
    // and a failure there ends the report.
    if (cmdType == PELK_CMD_SEND || cmdType == PELK_CMD_RECEIVE) {
        algType = P2P_REPORT_ALG_TYPE;
    } else {
        PELK_CHK(comm->GetAlgType(algType, cmdType));
    }
    // The report's group is a hash over the communicator's identifier, taken over the string's
    // full length.
    const std::string &identifier = comm->Identifier();
    const uint64_t hashId =
        orlaVemoGetHashId(identifier.c_str(), static_cast<uint32_t>(identifier.size()));
    PELK_CHK(
        manager.CallVemoReportHostApi(cmdType, beginTime, count, dataType, algType, hashId, 0));
    PELK_DEBUG(
        "CallVemoReportHostApi success, cmdType[%d], count[%llu], dataType[%d], algType[%d], "
        "groupName[%llu]",
        static_cast<int32_t>(cmdType), static_cast<unsigned long long>(count),
        static_cast<int32_t>(dataType), static_cast<int32_t>(algType.algoLevel0),
        static_cast<unsigned long long>(hashId));
    return PELK_OK;
}

}  // namespace pelk
