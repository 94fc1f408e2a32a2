// The frame of the device collectives: every exported collective (by group name or on a
// graph-mode handle) is one run of the entry frame (comm/pelk_entry_frame.h) around one
// call of the group's device communicator, with the checks, the device and stream
// queries, the lookup, the consistency record and the four profiler records before the
// call, their removal and the host-API report after it.
//
// A collective is a DevCollDesc (what is fixed per exported function: its report
// command, whether it has a device query and where, how a failing stream query ends,
// where its rank size and rank come from, which consistency record it makes) plus a
// DevCollRun filled per call (its values for the records) and five callables: its
// argument checks, its extra binding step (the all-to-all family's external-memory
// check), its device-communicator call and its entry, success and failure lines.
//
// Two failure forms.  A trace failure writes "[name]call trace: pelkRet -> r" (warning
// for 20, error otherwise) and answers r.  A record failure (a profiler call refused)
// writes the call's own line and answers 4 (PELK_E_INNER).  Nothing made before a failure
// is undone: the records stay registered.
#ifndef PELK_API_DEV_COLL_FRAME_H
#define PELK_API_DEV_COLL_FRAME_H

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "coll/dev_coll.h"
#include "comm/pelk_entry_frame.h"
#include "core/pelk_comm.h"
#include "pelk/pelk_types.h"
#include "pelk/pelk_vocab.h"

namespace pelk {

constexpr uint32_t DEV_NO_ROOT = 0xFFFFFFFFU;
constexpr uint32_t DEV_NO_PEER = 0xFFFFFFFFU;
constexpr PelkReduceOp DEV_NO_OP = PELK_REDUCE_OP_RESERVED;

// Where the rank size and the rank of the group-rank record come from.
enum class DevRanks {
    COMM_BEFORE_TAG,          // GetRankSize, GetGroupRank right after the lookup
    COMM_AFTER_STREAM,        // ... between the stream and the op-data record
    COMM_AFTER_OPDATA,        // ... between the op-data and the group-rank record
    GROUP_RANK_AFTER_OPDATA,  // the size set by the checks, GetGroupRank after op data
    WORLD_CONTEXT,            // the world's rank count and user rank, no getters
    SET_BY_MEMBER,            // the checks or the binding set both
};

// The consistency record a collective makes.
enum class DevConsistency {
    NONE,
    ROOTED,          // command, tag, count, type, root, in-size, 0, group, CRC; removed
    POINT_TO_POINT,  // + peer, srTag, own rank; in- or out-size; removed
    KEPT,            // all-to-all: count 0, type 255, in-size, 0, group or none; kept
};

struct DevCollDesc {
    EntryDesc entry;
    PelkCMDType command = PELK_CMD_INVALID;
    // The operation of the device communicator the call runs, as its header names it (a
    // refused call's verdict names it too); send and receive tell no refusal.
    coll::DevKind kind = coll::DEV_SEND;
    bool graph = false;       // on a handle: no lookup, the identifier as the group
    bool deviceQuery = true;  // the device query runs (a failure ends the call)
    // The device query follows the stream query (the all-to-all family).
    bool deviceAfterStream = false;
    // A failing stream query: this line and 15; null: a trace.
    const char *streamFailLine = nullptr;
    // A failing group lookup: this line; null: a trace.
    const char *lookupFailLine = nullptr;
    DevRanks ranks = DevRanks::COMM_AFTER_OPDATA;
    DevConsistency consistency = DevConsistency::NONE;
    bool consistencyGroupText = true;  // KEPT: the group name in the record (else none)
    bool alltoall = false;       // ranks, member step and memory print in the binding; mode test
    bool secondTag = false;      // the tag "AllgatherForCollectA2APara" beside the caller's
    bool p2pMembership = false;  // group send/receive: peer membership and own rank
    bool receiveBuffer = false;  // the out-size in the point-to-point record
};

class DevCollRun : public EntryOp {
public:
    explicit DevCollRun(const DevCollDesc &desc);

    const DevCollDesc &Dev() const { return dev_; }
    // The group name: the caller's, or the world group's when it gave none.
    const std::string &GroupName() const { return *groupName_; }
    // The text that stands for the group in records: the group name, or the identifier
    // of the handle's communicator.
    const std::string &RecordGroup() const;
    pelkComm *Comm() const { return comm_; }

    // ---- Per-call values. ----
    const char *tag = nullptr;
    int64_t handle = 0;
    void *stream = nullptr;
    PelkDataType dataType = PELK_DATA_TYPE_RESERVED;
    // The op-data record and the report.
    uint64_t opCount = 0;
    const void *opIn = nullptr;
    const void *opOut = nullptr;
    uint32_t opRoot = DEV_NO_ROOT;
    PelkReduceOp opReduce = DEV_NO_OP;
    uint64_t reportCount = 0;
    // Buffers whose memory attributes are printed before the lookup (a null one is
    // skipped when `memSkipNull`).
    const void *mem[2] = {nullptr, nullptr};
    int memNum = 0;
    bool memSkipNull = false;
    // Point-to-point.
    uint32_t peer = DEV_NO_PEER;
    uint32_t srTag = 0;
    // Rank size and rank of the group-rank record (and of the all-to-all family).
    uint32_t rankSize = 0xFFFFFFFFU;
    uint32_t rank = 0xFFFFFFFFU;
    // Filled by the frame.
    int32_t streamId = 0;
    int32_t deviceLogicId = 0;
    uint64_t beginCycles = 0;

protected:
    // The member's parts.
    virtual PelkResult MemberCheck() = 0;
    virtual PelkResult MemberBind() { return PELK_OK; }
    virtual PelkResult Call(pelkComm &comm) = 0;
    // The failure line of the call; false: the call fails with a trace.
    virtual bool FailLine(PelkResult ret) const = 0;

private:
    PelkResult Prologue() override;
    PelkResult Check() override;
    PelkResult Bind() override;
    PelkResult Record() override;
    // A collective refused on this rank is told to the other ranks of the communicator
    // (pelkComm::RefuseOperation): those that make the same call fail at once instead of
    // waiting, and the others never see it.  A send or receive tells nothing (its channel
    // is the pair's), nor a call on a group or handle this process has no communicator
    // of.
    void Withdrawn(PelkResult ret) override;
    PelkResult Run() override;
    PelkResult RunFailed(PelkResult ret) const override;
    PelkResult Finish() override;

    PelkResult RankQueries(bool groupRankOnly);
    PelkResult PrintMemory();

    const DevCollDesc &dev_;
    // The world group's name, or ownGroup_: the common case makes no copy of the name.
    const std::string *groupName_;
    std::string ownGroup_;
    std::string tagText_;
    std::shared_ptr<pelkComm> held_;
    pelkComm *comm_ = nullptr;
};

// A DevCollRun whose parts are callables: check(run), bind(run), call(run, comm),
// entry(run), success(run, us), fail(run, ret) -> bool.
template <typename CheckFn, typename BindFn, typename CallFn, typename EntryFn, typename SuccessFn,
          typename FailFn>
class DevCollOf final : public DevCollRun {
public:
    DevCollOf(const DevCollDesc &desc, CheckFn check, BindFn bind, CallFn call, EntryFn entry,
              SuccessFn success, FailFn fail)
        : DevCollRun(desc),
          check_(std::move(check)),
          bind_(std::move(bind)),
          call_(std::move(call)),
          entry_(std::move(entry)),
          success_(std::move(success)),
          fail_(std::move(fail)) {}

private:
    PelkResult MemberCheck() override { return check_(*this); }
    PelkResult MemberBind() override { return bind_(*this); }
    PelkResult Call(pelkComm &comm) override { return call_(*this, comm); }
    bool FailLine(PelkResult ret) const override { return fail_(*this, ret); }
    void EntryLine() const override { entry_(*this); }
    void SuccessLine(long long us) const override { success_(*this, us); }

    CheckFn check_;
    BindFn bind_;
    CallFn call_;
    EntryFn entry_;
    SuccessFn success_;
    FailFn fail_;
};

// Binding step of a member without one; failure line of a member whose failed call is a
// trace.
inline PelkResult NoBind(DevCollRun &) {
    return PELK_OK;
}
inline bool TraceOnly(const DevCollRun &, PelkResult) {
    return false;
}

// Fills `set` (the caller's per-call values) and runs the frame.
template <typename Set, typename CheckFn, typename BindFn, typename CallFn, typename EntryFn,
          typename SuccessFn, typename FailFn>
PelkResult RunDevColl(const DevCollDesc &desc, Set set, CheckFn check, BindFn bind, CallFn call,
                      EntryFn entry, SuccessFn success, FailFn fail) {
    DevCollOf<CheckFn, BindFn, CallFn, EntryFn, SuccessFn, FailFn> run(
        desc, std::move(check), std::move(bind), std::move(call), std::move(entry),
        std::move(success), std::move(fail));
    set(run);
    return RunEntry(run);
}

// The host-API report of a collective: the communicator's algorithm type for the command
// (send and receive: {12, 10, 0}), its identifier's hash id and the report to the
// profiling manager.
PelkResult CallVemoReportHostApi(pelkComm *comm, PelkCMDType cmdType, uint64_t beginTime,
                                 uint64_t count, PelkDataType dataType);

// Names of a data type and a reduction, as the lines print them.
std::string DevTypeName(PelkDataType t);
std::string DevOpName(PelkReduceOp op);

}  // namespace pelk

#endif
