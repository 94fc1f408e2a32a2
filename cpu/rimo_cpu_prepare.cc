// RimoPrepareStart, RimoPrepareQuery, RimoPrepareCancel: the prepare of a CPU
// broadcast or gather (synchronous) and of a send or receive (queued for the prepare
// thread), and the op tags that name their links.
#include <charconv>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <string>

#include "comm/pelk_entry_frame.h"
#include "common/pelk_log.h"
#include "common/pelk_mutex.h"
#include "common/rimo_op_tag_mutex.h"
#include "core/rank_consistency_checker.h"
#include "core/rimo_check.h"
#include "core/rimo_context.h"
#include "core/rimo_group.h"
#include "cpu/pelk_comm_cpu.h"
#include "cpu/rimo_cpu_internal.h"
#include "pelk/pelk_constants.h"
#include "pelk/rimo_cpu_api.h"

namespace pelk {

// Builds "<group>_<srTag>_<from>_<to>", where from is the sender and to is the receiver on both
// sides. Example: group null, srTag 3, send from self 0 to peer 1 gives the world name followed by
// "_3_0_1". Any other opType returns at once, leaving tag as it was.
void GenerateDravoSendRecvOpTag(uint32_t opType, const char *group, uint32_t srTag,
                                uint32_t selfRank, uint32_t peerRank, std::string &tag) {
    if (opType != RIMO_OP_TYPE_SEND && opType != RIMO_OP_TYPE_RECEIVE) {
        return;
    }
    // Runs on every send and receive: built in place, with one allocation at most.
    const char *name = group == nullptr ? PELK_WORLD_GROUP : group;
    const uint32_t from = opType == RIMO_OP_TYPE_SEND ? selfRank : peerRank;
    const uint32_t to = opType == RIMO_OP_TYPE_SEND ? peerRank : selfRank;
    // Each number gets one '_' plus at most 10 digits, since a uint32_t is at most 4294967295.
    // Three numbers need at most 33 bytes, so the 37-byte buffer is never too small for
    // std::to_chars.
    char nums[3 * 11 + 4];
    char *end = nums + sizeof(nums);
    char *p = nums;
    for (uint32_t v : {srTag, from, to}) {
        *p++ = '_';
        // std::to_chars writes no terminator; its ptr points just past the last digit and becomes
        // the start of the next '_'.
        p = std::to_chars(p, end, v).ptr;
    }
    const size_t nameLen = std::strlen(name);
    tag.clear();
    // Reserving the exact final length means at most one allocation. When the thread's reused
    // string already has the capacity, there is none.
    tag.reserve(nameLen + static_cast<size_t>(p - nums));
    tag.append(name, nameLen).append(nums, static_cast<size_t>(p - nums));
}

// The tag is "<opName>_<hash of identifier>_<index>". The index counts calls per identifier from
// 0, so ranks that prepare the same operations in the same order get the same tags. Example: the
// first two broadcasts on a group end in "_0" and "_1".
PelkResult GenerateCclOpTagCpu(const std::string &opName, int64_t &graphHandle,
                               const std::string &group, std::string &tag) {
    std::string identifier = group;
    // A nonzero graph handle replaces the group name with the graph's identifier, so the hash and
    // counter follow the graph instead of the group.
    if (graphHandle != 0) {
        PELK_CHK(PelkCommGraphGetIdentifierCpu(graphHandle, identifier));
    }
    // The standard library's string hash (seed 0xc70f6907), the same on every rank.
    const uint64_t hash = std::hash<std::string>{}(identifier);
    tag = opName + "_" + std::to_string(hash);
    uint32_t index = 0;
    {
        // The counter map is shared by every thread of the process, so finding, inserting and
        // incrementing happen under one lock.
        MutexLock lock(RimoOpTagMutex());
        std::map<std::string, uint32_t> &counters = RimoGetCtxOpTagInfo();
        auto it = counters.find(identifier);
        if (it == counters.end()) {
            counters.emplace(identifier, 0);
            it = counters.find(identifier);
        }
        if (it == counters.end()) {
            PELK_ERROR("[Generate][OpTag]generate tag fail. get the op index failed. ret[%d]",
                       PELK_E_INNER);
            return PELK_E_INNER;
        }
        // The post-increment hands out the current value and advances the counter: a new
        // identifier gets 0, then 1, and so on.
        index = it->second++;
    }
    tag += "_" + std::to_string(index);
    PELK_INFO("generate ccl op tag success, tag[%s]", tag.c_str());
    return PELK_OK;
}

namespace {

// The entry line comes at a different step for each kind. The collective prints after Record, once
// its tag exists; the point-to-point prepare prints after Bind, once its op tag is built; query
// and cancel print after the checks.
constexpr EntryDesc PREPARE_COLL_DESC{
    "PrepareColl", nullptr, nullptr, false, false, false, EntryLineAt::AFTER_RECORD};
constexpr EntryDesc PREPARE_P2P_DESC{"PrepareP2p",           nullptr, nullptr, false, false, false,
                                     EntryLineAt::AFTER_BIND};
constexpr EntryDesc PREPARE_QUERY_DESC{
    "RimoPrepareQuery", nullptr, nullptr, false, false, false, EntryLineAt::AFTER_CHECKS};
constexpr EntryDesc PREPARE_CANCEL_DESC{
    "RimoPrepareCancel", nullptr, nullptr, false, false, false, EntryLineAt::AFTER_CHECKS};

// The checks of the head of every request record, then its group text.
PelkResult CheckRecordHead(const char *name, const RimoOpDesc &op, uint32_t maxOpType,
                           const void *addr, uint64_t count,
                           const char (&groupField)[RIMO_GROUP_NAME_LEN], std::string &group) {
    // Each caller passes the largest opType its kind accepts: the collective prepare passes the
    // gather type and the point-to-point prepare the receive type.
    if (op.opType > maxOpType) {
        PELK_ERROR("[Start][RimoPrepare]opType[%u] is invalid.", op.opType);
        return PELK_E_BAD_PARAM;
    }
    // Only schedType 0 is accepted.
    if (op.schedType != 0) {
        PELK_ERROR("[Start][RimoPrepare]schedType[%u] is invalid.", op.schedType);
        return PELK_E_BAD_PARAM;
    }
    // A null address is accepted only with a count of 0.
    if (addr == nullptr && count != 0) {
        PELK_ERROR("[Start][RimoPrepare]addr[%p] is nullptr, count[%llu] is not zero.", addr,
                   Ull(count));
        return PELK_E_BAD_PARAM;
    }
    // The group text is taken from the fixed-size name field of the record.
    PELK_CHK_IN(name, GroupOfRecord(groupField, group));
    return PELK_OK;
}

// The synchronous prepare of a broadcast or gather.  Every check a request must pass
// comes before its op-tag index is drawn: a request refused on one rank must not shift
// that rank's tags against the others'.
class CollPrepare : public EntryOp {
public:
    // op_ and info_ refer to the caller's record without copying it. The frame lives only inside
    // PrepareColl, so the record outlives it.
    CollPrepare(const RimoOpDesc &op, void **request)
        : EntryOp(PREPARE_COLL_DESC),
          op_(op),
          info_(op.coll),
          type_(static_cast<RimoOperationType>(op.opType)),
          request_(request) {}

private:
    // For the address check, the collective uses inputAddr.
    PelkResult Check() override {
        return CheckRecordHead(Name(), op_, RIMO_OP_TYPE_GATHER, info_.inputAddr, info_.count,
                               info_.group, group_);
    }
    // graphHandle is 0, so the identifier is the group name and the tag index is counted per
    // group. The index is drawn only after CheckCollOp has passed.
    PelkResult Bind() override {
        PELK_CHK_IN(Name(), GetCpuCommByGroup(Name(), group_.c_str(), comm_));
        PELK_CHK_IN(Name(), comm_->CheckCollOp(info_, type_));
        int64_t graphHandle = 0;
        PELK_CHK_IN(Name(), GenerateCclOpTagCpu(IsGather() ? PELK_KERNEL_OP_TYPE_GATHER
                                                           : PELK_KERNEL_OP_TYPE_BROADCAST,
                                                graphHandle, group_, tag_));
        return PELK_OK;
    }
    // Both kinds are recorded under the tag just generated, together with the input buffer size
    // and the rank-table checksum. The broadcast record carries an extra 0 argument that the
    // gather record does not.
    PelkResult Record() override {
        RankConsistentcyChecker &checker = RankConsistentcyChecker::GetInstance(PROCESS_CHECKER);
        if (IsGather()) {
            PELK_CHK_IN(Name(),
                        checker.RecordOpPara(PELK_CMD_GATHER, tag_, info_.count, info_.dataType,
                                             info_.root, comm_->InCclBufferSize(), group_.c_str(),
                                             comm_->GetRankTableCrc()));
        } else {
            PELK_CHK_IN(Name(),
                        checker.RecordOpPara(PELK_CMD_BROADCAST, tag_, info_.count, info_.dataType,
                                             info_.root, comm_->InCclBufferSize(), 0,
                                             group_.c_str(), comm_->GetRankTableCrc()));
        }
        return PELK_OK;
    }
    void EntryLine() const override {
        PELK_RUN_INFO(
            "Entry-RimoPrepareStart(PrepareColl):opType[%u], tag[%s], inputAddr[%p], "
            "outputAddr[%p], count[%llu], dataType[%s], group[%s]",
            op_.opType, tag_.c_str(), info_.inputAddr, info_.outputAddr, Ull(info_.count),
            GetDataTypeEnumStr(info_.dataType).c_str(), group_.c_str());
    }
    PelkResult Run() override { return comm_->PrepareStartColl(tag_, info_, type_); }
    PelkResult RunFailed(PelkResult ret) const override {
        PELK_ERROR(
            "[Start][PrepareColl] pelkComm prepare start coll error, tag[%s], inputAddr[%p], "
            "count[%llu], dataType[%s], group[%s]",
            tag_.c_str(), info_.inputAddr, Ull(info_.count),
            GetDataTypeEnumStr(info_.dataType).c_str(), group_.c_str());
        return ret;
    }
    // A collective prepare completes within this call, so it answers with no handle. A null handle
    // is what QueryOrCancel reports as ready.
    PelkResult Finish() override {
        *request_ = nullptr;
        return PELK_OK;
    }
    void SuccessLine(long long elapsedUs) const override {
        PELK_RUN_INFO(
            "RimoPrepareStart(PrepareColl) success, cost time %lld us. opType[%u], tag[%s], "
            "inputAddr[%p], outputAddr[%p], count[%llu], dataType[%s], group[%s]",
            elapsedUs, op_.opType, tag_.c_str(), info_.inputAddr, info_.outputAddr,
            Ull(info_.count), GetDataTypeEnumStr(info_.dataType).c_str(), group_.c_str());
    }
    bool IsGather() const { return type_ == RIMO_OP_TYPE_GATHER; }

    const RimoOpDesc &op_;
    const RimoCollOpInfo &info_;
    const RimoOperationType type_;
    void **const request_;
    std::string group_;
    std::shared_ptr<PelkCommCpu> comm_;
    std::string tag_;
};

// The prepare of a send or receive: queued for the prepare thread, answered with a
// request handle.
class P2pPrepare : public EntryOp {
public:
    P2pPrepare(const RimoOpDesc &op, void **request)
        : EntryOp(PREPARE_P2P_DESC), op_(op), info_(op.p2p), request_(request) {}

private:
    // The caller's slot is nulled only once the head checks pass; a refused record leaves it as
    // the caller set it.
    PelkResult Check() override {
        const PelkResult ret = CheckRecordHead(Name(), op_, RIMO_OP_TYPE_RECEIVE, info_.addr,
                                               info_.count, info_.group, group_);
        if (ret == PELK_OK) {
            *request_ = nullptr;  // from here every failure leaves the slot null
        }
        return ret;
    }
    // Steps in order: communicator, own group rank, op tag, then the checks on tag, count and
    // type. Last, the peer rank is checked against the context's total rank count, not the group's
    // size.
    PelkResult Bind() override {
        PELK_CHK_IN(Name(), GetCpuCommByGroup(Name(), group_.c_str(), comm_));
        PELK_CHK_IN(Name(), GetGroupRankInfo(group_.c_str(), RANK_INFO_GROUP_RANK, 0, selfRank_));
        GenerateDravoSendRecvOpTag(op_.opType, group_.c_str(), info_.srTag, selfRank_,
                                   info_.peerRank, opTag_);
        PELK_CHK_IN(Name(), RimoCheckOpParam(opTag_.c_str(), info_.count, info_.dataType));
        PELK_CHK_IN(Name(),
                    RimoCheckUserRank(RimoGetCtxKivInfo().params.totalRanks, info_.peerRank));
        return PELK_OK;
    }
    void EntryLine() const override {
        PELK_RUN_INFO(
            "Entry-RimoPrepareStart(PrepareP2p):opType[%u], tag[%u], addr[%p], count[%llu], "
            "dataType[%s], peerRank[%u], opTag[%s], group[%s]",
            op_.opType, info_.srTag, info_.addr, Ull(info_.count),
            GetDataTypeEnumStr(info_.dataType).c_str(), info_.peerRank, opTag_.c_str(),
            group_.c_str());
    }
    // The record is kept under the op tag. It is removed by DelOpPara when the request is
    // cancelled, or when a query finds it ready.
    PelkResult Record() override {
        PELK_CHK_IN(
            Name(),
            RankConsistentcyChecker::GetInstance(PROCESS_CHECKER)
                .RecordOpPara(op_.opType == RIMO_OP_TYPE_SEND ? PELK_CMD_SEND : PELK_CMD_RECEIVE,
                              opTag_, info_.count, info_.dataType, info_.peerRank, info_.srTag,
                              selfRank_, comm_->InCclBufferSize(), comm_->OutCclBufferSize(),
                              group_.c_str(), comm_->GetRankTableCrc()));
        return PELK_OK;
    }
    PelkResult Run() override {
        return comm_->PrepareStart(opTag_, info_.addr, info_.count, info_.dataType, info_.peerRank);
    }
    PelkResult RunFailed(PelkResult ret) const override {
        PELK_ERROR(
            "[Start][RimoPrepare] pelkComm prepare start error, tag[%s], addr[%p], count[%llu], "
            "dataType[%s], peerRank[%u], group[%s]",
            opTag_.c_str(), info_.addr, Ull(info_.count),
            GetDataTypeEnumStr(info_.dataType).c_str(), info_.peerRank, group_.c_str());
        return ret;
    }
    // The handle gets its own copies of the op tag and group and a byte copy of the whole
    // descriptor. If allocation fails, the slot stays null from Check.
    PelkResult Finish() override {
        handle_ = new (std::nothrow) RimoPrepareHandle();
        if (handle_ == nullptr) {
            PELK_NULL_LINE_IN(Name(), "*requestHandle");
            return PELK_E_PTR;
        }
        handle_->opTag = opTag_;
        handle_->group = group_;
        std::memcpy(&handle_->opDesc, &op_, sizeof(RimoOpDesc));
        *request_ = handle_;
        return PELK_OK;
    }
    void SuccessLine(long long elapsedUs) const override {
        PELK_RUN_INFO(
            "RimoPrepareStart(PrepareP2p) success, cost time %lld us. opType[%u], tag[%u], "
            "addr[%p], count[%llu], dataType[%s], peerRank[%u], opTag[%s], group[%s], "
            "requestHandle[%p]",
            elapsedUs, op_.opType, info_.srTag, info_.addr, Ull(info_.count),
            GetDataTypeEnumStr(info_.dataType).c_str(), info_.peerRank, opTag_.c_str(),
            group_.c_str(), static_cast<void *>(handle_));
    }

    const RimoOpDesc &op_;
    const RimoP2pOpInfo &info_;
    void **const request_;
    std::string group_;
    std::shared_ptr<PelkCommCpu> comm_;
    uint32_t selfRank_ = 0;
    std::string opTag_;
    RimoPrepareHandle *handle_ = nullptr;
};

// The query or the cancel of a point-to-point request by its handle.  The handle is
// released by the caller once the frame succeeded (a query: when it reports 0).
class PrepareRequestOp : public EntryOp {
public:
    PrepareRequestOp(bool isQuery, RimoPrepareHandle *handle, uint32_t &status)
        : EntryOp(isQuery ? PREPARE_QUERY_DESC : PREPARE_CANCEL_DESC),
          isQuery_(isQuery),
          handle_(handle),
          status_(status) {}

private:
    // handle_ is dereferenced without a test; QueryOrCancel builds this frame only for a non-null
    // handle.
    void EntryLine() const override {
        PELK_RUN_INFO("Entry-%s:requestHandle[%p] opTag[%s], group[%s]", Name(),
                      static_cast<void *>(handle_), handle_->opTag.c_str(), handle_->group.c_str());
    }
    PelkResult Bind() override {
        PELK_CHK_IN(Name(), GetCpuCommByGroup(Name(), handle_->group.c_str(), comm_));
        return PELK_OK;
    }
    // The communicator writes the request's state into status_, which refers to the caller's
    // status.
    PelkResult Run() override {
        return isQuery_ ? comm_->PrepareQuerry(handle_->opTag, status_)
                        : comm_->PrepareCancel(handle_->opTag, status_);
    }
    PelkResult RunFailed(PelkResult ret) const override {
        PELK_ERROR(
            "[%s][RimoPrepare] pelkComm prepare %s error, requestHandle[%p] opTag[%s], "
            "group[%s]",
            isQuery_ ? "Querry" : "Cancel", isQuery_ ? "querry" : "cancel",
            static_cast<void *>(handle_), handle_->opTag.c_str(), handle_->group.c_str());
        return ret;
    }
    // DelOpPara's result is discarded, so a missing record does not fail the cancel.
    PelkResult Finish() override {
        // The query's consistency record goes with its handle, after the success line.
        if (!isQuery_) {
            (void)RankConsistentcyChecker::GetInstance(PROCESS_CHECKER).DelOpPara(handle_->opTag);
        }
        return PELK_OK;
    }
    void SuccessLine(long long elapsedUs) const override {
        PELK_RUN_INFO(
            "%s success, cost time %lld us. requestHandle[%p], opTag[%s], group[%s], "
            "status[%u]",
            Name(), elapsedUs, static_cast<void *>(handle_), handle_->opTag.c_str(),
            handle_->group.c_str(), status_);
    }

    const bool isQuery_;
    RimoPrepareHandle *const handle_;
    uint32_t &status_;
    std::shared_ptr<PelkCommCpu> comm_;
};

}  // namespace

PelkResult PrepareColl(const RimoOpDesc *op, void **request) {
    CollPrepare frame(*op, request);
    return RunEntry(frame);
}

PelkResult PrepareP2p(const RimoOpDesc *op, void **request) {
    P2pPrepare frame(*op, request);
    return RunEntry(frame);
}

}  // namespace pelk

using namespace pelk;

// Both pointers are checked before op->opType is read. The type is checked again inside
// CheckRecordHead.
PelkResult RimoPrepareStart(const RimoOpDesc *op, void **requestHandle) {
    return EntryBoundary("RimoPrepareStart", [&]() -> PelkResult {
        PELK_CHK_PTR_IN("RimoPrepareStart", op);
        PELK_CHK_PTR_IN("RimoPrepareStart", requestHandle);
        switch (op->opType) {
            case RIMO_OP_TYPE_SEND:
            case RIMO_OP_TYPE_RECEIVE:
                PELK_CHK_IN("RimoPrepareStart", PrepareP2p(op, requestHandle));
                return PELK_OK;
            case RIMO_OP_TYPE_BROADCAST:
            case RIMO_OP_TYPE_GATHER:
                PELK_CHK_IN("RimoPrepareStart", PrepareColl(op, requestHandle));
                return PELK_OK;
            default:
                // An operation the record cannot name is refused, not skipped.
                PELK_ERROR("[Start][RimoPrepare]opType[%u] is invalid.", op->opType);
                return PELK_E_BAD_PARAM;
        }
    });
}

namespace {

// RimoPrepareQuery (isQuery) and RimoPrepareCancel.
PelkResult QueryOrCancel(bool isQuery, const char *name, void *request, uint32_t *status) {
    // status is checked before request, since even a null request writes it.
    PELK_CHK_PTR_IN(name, status);
    // A null request is what a collective prepare hands back, so it reports ready and succeeds
    // without touching any communicator.
    if (request == nullptr) {
        *status = RIMO_PREPARE_STATUS_READY;
        if (isQuery) {
            PELK_INFO("RimoPrepareQuery request handle is nullptr. return success");
        } else {
            PELK_INFO("RimoPrepareCancel request handle is nullptr. return success");
        }
        return PELK_OK;
    }
    auto *handle = static_cast<RimoPrepareHandle *>(request);
    PrepareRequestOp frame(isQuery, handle, *status);
    const PelkResult ret = RunEntry(frame);
    if (ret != PELK_OK) {
        return ret;  // the handle stays with the application
    }
    // A query frees the handle only when it reports ready; otherwise the handle stays valid for
    // the next query. A successful cancel always frees it, so the caller must not use the handle
    // after a ready query or any successful cancel.
    if (isQuery && *status == RIMO_PREPARE_STATUS_READY) {
        (void)RankConsistentcyChecker::GetInstance(PROCESS_CHECKER).DelOpPara(handle->opTag);
        delete handle;
    } else if (!isQuery) {
        delete handle;
    }
    return PELK_OK;
}

}  // namespace

PelkResult RimoPrepareQuery(void *request, uint32_t *status) {
    return EntryBoundary("RimoPrepareQuery", [&]() -> PelkResult {
        return QueryOrCancel(true, "RimoPrepareQuery", request, status);
    });
}

PelkResult RimoPrepareCancel(void *request, uint32_t *status) {
    return EntryBoundary("RimoPrepareCancel", [&]() -> PelkResult {
        return QueryOrCancel(false, "RimoPrepareCancel", request, status);
    });
}
