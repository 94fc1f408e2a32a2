// The all-to-all family: RimoAlltoAllV, RimoAlltoAllVC and RimoAlltoAll on a named
// group, PelkCommGraphAlltoAllV and PelkCommGraphAlltoAllVC on a graph-mode handle, each
// its description and one call of the device communicator.
#include "api/dev_coll_members.h"
#include "core/external_input.h"
#include "core/rimo_check_alltoall.h"

namespace pelk {
namespace {

// Builds the description shared by all five members. Only the name, command, kind, graph mode, the
// group-text flag and secondTag vary. The entry line is written after the bind step, which is what
// lets the VC entry lines print the matrix hash that BindVC fills in.
DevCollDesc AlltoAllDesc(const char *name, PelkCMDType command, coll::DevKind kind, bool graph,
                         bool groupText, bool secondTag) {
    DevCollDesc d;
    d.entry = DevEntry(name, nullptr, EntryLineAt::AFTER_BIND);
    // The entry line does not report null pointers for these members.
    d.entry.reportNullPointer = false;
    d.command = command;
    d.kind = kind;
    d.graph = graph;
    // The stream is resolved before the device.
    d.deviceAfterStream = true;
    // The rank is set by each member's own bind step: GetUserRank for RimoAlltoAll and the V
    // members, GetGroupRank for the VC members.
    d.ranks = DevRanks::SET_BY_MEMBER;
    d.consistency = DevConsistency::KEPT;
    // Only RimoAlltoAllV passes true here; the graph members have no group name, and the other
    // group-named members pass false.
    d.consistencyGroupText = groupText;
    d.alltoall = true;
    // The second tag is set only for the two all-to-all-v members, group-named and graph.
    d.secondTag = secondTag;
    return d;
}

// Group-named all-to-all-v: group text in the consistency check and a second tag.
const DevCollDesc ALLTOALLV =
    AlltoAllDesc("RimoAlltoAllV", PELK_CMD_ALLTOALLV, coll::DEV_ALLTOALL_V, false, true, true);
// Group-named all-to-all-vc: neither group text nor a second tag.
const DevCollDesc ALLTOALLVC =
    AlltoAllDesc("RimoAlltoAllVC", PELK_CMD_ALLTOALLVC, coll::DEV_ALLTOALL_VC, false, false, false);
// The all-to-all reports and records the all-to-all-v command.
const DevCollDesc ALLTOALL =
    AlltoAllDesc("RimoAlltoAll", PELK_CMD_ALLTOALLV, coll::DEV_ALLTOALL, false, false, false);
// Graph-mode members set graph to true and take a handle instead of a group name, so none of them
// uses group text.
const DevCollDesc GRAPH_ALLTOALLV = AlltoAllDesc("PelkCommGraphAlltoAllV", PELK_CMD_ALLTOALLV,
                                                 coll::DEV_ALLTOALL_V, true, false, true);
const DevCollDesc GRAPH_ALLTOALLVC = AlltoAllDesc("PelkCommGraphAlltoAllVC", PELK_CMD_ALLTOALLVC,
                                                  coll::DEV_ALLTOALL_VC, true, false, false);

// Per-rank counts come from arrays or a matrix rather than one count, so SetBuffers gets a count
// of 0 and no reduction op. RimoAlltoAll overwrites the count and memSkipNull afterwards.
void SetAlltoAll(DevCollRun &r, const char *tag, const void *sendBuf, const void *recvBuf,
                 PelkDataType sendType, void *stream) {
    SetBuffers(r, tag, sendBuf, recvBuf, 0, sendType, DEV_NO_OP, stream);
    // The V and VC members skip null buffers in the memory step.
    r.memSkipNull = true;
}

// Sum of `n` counts from `counts`, wrapping modulo 2^64.
uint64_t SendTotal(const void *counts, uint64_t first, uint32_t n) {
    // `first` is an element offset into a uint64_t array, not a byte offset. For example, first 8
    // with n 4 sums elements 8 to 11. With n 0 the total is 0.
    const auto *c = static_cast<const uint64_t *>(counts) + first;
    uint64_t total = 0;
    for (uint32_t i = 0; i < n; ++i) {
        total += c[i];
    }
    return total;
}

// The all-to-all-v members' steps of the binding: own rank, external-memory check, send
// total.
PelkResult BindV(DevCollRun &r, const void *sendBuf, const void *sendCounts, const void *recvBuf,
                 const void *recvCounts) {
    // The rank comes first, and the check reads both count arrays as r.rankSize entries long.
    DEV_RET(r.Comm()->GetUserRank(r.rank));
    DEV_RET(RimoCheckAlltoAllVExternalMem(sendBuf, sendCounts, recvBuf, recvCounts, r.rankSize));
    // Runs only after the check has passed, because DEV_RET returns on failure. For rankSize 4 and
    // send counts {1,2,3,4}, reportCount is 10.
    r.reportCount = SendTotal(sendCounts, 0, r.rankSize);
    return PELK_OK;
}

// The all-to-all-vc members': the group rank (which also picks the matrix row the check
// reads), the check, the send total of that row and the matrix hash of the entry line.
PelkResult BindVC(DevCollRun &r, const void *sendBuf, const void *matrix, const void *recvBuf,
                  const char *tag, uint64_t &hash) {
    // The group rank is used here rather than the user rank, because it chooses the matrix row
    // that both the check and the send total read.
    DEV_RET(r.Comm()->GetGroupRank(r.rank));
    DEV_RET(RimoCheckAlltoAllVCExternalMem(sendBuf, matrix, recvBuf, r.rankSize, r.rank));
    // The cast to uint64_t comes before the multiply, so rank × rankSize is computed in 64 bits.
    // For rank 3 and rankSize 4, the offset is 12 and the total sums matrix elements 12 to 15.
    r.reportCount = SendTotal(matrix, static_cast<uint64_t>(r.rank) * r.rankSize, r.rankSize);
    (void)RimoGetHashFromSendCountMatrix(hash, matrix, r.rankSize, tag);
    return PELK_OK;
}

// Fills the first four pointer slots, each with a name and a pointer, in the fixed order
// sendCounts, sdispls, recvCounts, rdispls.
void VPointers(DevCollRun &r, const void *sendCounts, const void *sdispls, const void *recvCounts,
               const void *rdispls) {
    r.pointers[0] = {"sendCounts", sendCounts};
    r.pointers[1] = {"sdispls", sdispls};
    r.pointers[2] = {"recvCounts", recvCounts};
    r.pointers[3] = {"rdispls", rdispls};
}

}  // namespace
}  // namespace pelk

using namespace pelk;

// The RunDevColl arguments are, in order: the setup step, the parameter checks, the bind step, the
// communicator call, the entry line, the success line and the failure handling. TraceOnly is
// passed where the gathers pass their own error-logging handlers.
PelkResult RimoAlltoAllV(const void *sendBuf, const void *sendCounts, const void *sdispls,
                         PelkDataType sendType, const void *recvBuf, const void *recvCounts,
                         const void *rdispls, PelkDataType recvType, const char *group,
                         void *stream, const char *tag) {
    return RunDevColl(
        ALLTOALLV,
        [&](DevCollRun &r) {
            SetAlltoAll(r, tag, sendBuf, recvBuf, sendType, stream);
            // Group-named form; the graph form stores a handle instead.
            r.group = group;
            VPointers(r, sendCounts, sdispls, recvCounts, rdispls);
        },
        [&](DevCollRun &) {
            // A count of 0 is passed because per-rank counts live in the arrays. recvType is
            // checked only for its data type.
            DEV_RET(RimoCheckOpParam(tag, 0, sendType, group, stream));
            return RimoCheckDataType(recvType);
        },
        [&](DevCollRun &r) { return BindV(r, sendBuf, sendCounts, recvBuf, recvCounts); },
        [&](DevCollRun &, pelkComm &comm) {
            // Only this call reaches the device communicator; every earlier step can end the run
            // first.
            return comm.AlltoAllV(sendBuf, sendCounts, sdispls, sendType, recvBuf, recvCounts,
                                  rdispls, recvType, stream, tag);
        },
        [&](const DevCollRun &r) {
            // The entry line prints the count arrays' addresses, not their contents.
            PELK_RUN_INFO(
                "Entry-RimoAlltoAllV:tag[%s], sendBuf[%p], recvBuf[%p], sendCounts[%p], "
                "recvCounts[%p],sendType[%s], recvType[%s], group[%s], streamId[%d], "
                "deviceLogicId[%d]",
                tag, sendBuf, recvBuf, sendCounts, recvCounts, DevTypeName(sendType).c_str(),
                DevTypeName(recvType).c_str(), r.GroupName().c_str(), r.streamId, r.deviceLogicId);
        },
        [&](const DevCollRun &r, long long us) {
            PELK_RUN_INFO(
                "RimoAlltoAllV success,take time [%lld]us, tag[%s], sendBuf[%p], recvBuf[%p], "
                "sendCounts[%p], recvCounts[%p], sendType[%s], recvType[%s], group[%s], "
                "streamId[%d]",
                us, tag, sendBuf, recvBuf, sendCounts, recvCounts, DevTypeName(sendType).c_str(),
                DevTypeName(recvType).c_str(), r.GroupName().c_str(), r.streamId);
        },
        TraceOnly);
}

// Same flow as RimoAlltoAllV, with one send-count matrix in place of the four count and
// displacement arrays.
PelkResult RimoAlltoAllVC(const void *sendBuf, const void *sendCountMatrix, PelkDataType sendType,
                          const void *recvBuf, PelkDataType recvType, const char *group,
                          void *stream, const char *tag) {
    // Declared outside the lambdas and captured by reference, so BindVC's write is seen by the
    // entry line that runs after it.
    uint64_t hash = 0;
    return RunDevColl(
        ALLTOALLVC,
        [&](DevCollRun &r) {
            SetAlltoAll(r, tag, sendBuf, recvBuf, sendType, stream);
            r.group = group;
            // Only one pointer slot is filled, for the matrix.
            r.pointers[0] = {"sendCountMatrix", sendCountMatrix};
        },
        [&](DevCollRun &) {
            // As in RimoAlltoAllV, the count passed is 0 and recvType gets only a data-type check.
            DEV_RET(RimoCheckOpParam(tag, 0, sendType, group, stream));
            return RimoCheckDataType(recvType);
        },
        [&](DevCollRun &r) { return BindVC(r, sendBuf, sendCountMatrix, recvBuf, tag, hash); },
        [&](DevCollRun &, pelkComm &comm) {
            // The matrix goes to the communicator unchanged.
            return comm.AlltoAllVC(sendBuf, sendCountMatrix, sendType, recvBuf, recvType, stream,
                                   tag);
        },
        [&](const DevCollRun &r) {
            // The entry line prints the matrix hash, while the success line prints the matrix
            // pointer.
            PELK_RUN_INFO(
                "Entry-RimoAlltoAllVC:tag[%s], sendBuf[%p], sendCountMatrixHash[%llu], "
                "sendType[%s], recvBuf[%p], recvType[%s], group[%s], streamId[%d], "
                "deviceLogicId[%d]",
                tag, sendBuf, DevUll(hash), DevTypeName(sendType).c_str(), recvBuf,
                DevTypeName(recvType).c_str(), r.GroupName().c_str(), r.streamId, r.deviceLogicId);
        },
        [&](const DevCollRun &r, long long us) {
            PELK_RUN_INFO(
                "RimoAlltoAllVC success,take time [%lld]us, tag[%s], sendBuf[%p], "
                "sendCountMatrix[%p], sendType[%s], recvBuf[%p], recvType[%s], group[%s], "
                "streamId[%d]",
                us, tag, sendBuf, sendCountMatrix, DevTypeName(sendType).c_str(), recvBuf,
                DevTypeName(recvType).c_str(), r.GroupName().c_str(), r.streamId);
        },
        TraceOnly);
}

// Fixed-count all-to-all: one send count and one receive count instead of per-rank arrays.
PelkResult RimoAlltoAll(const void *sendBuf, uint64_t sendCount, PelkDataType sendType,
                        const void *recvBuf, uint64_t recvCount, PelkDataType recvType,
                        const char *group, void *stream, const char *tag) {
    return RunDevColl(
        ALLTOALL,
        [&](DevCollRun &r) {
            SetAlltoAll(r, tag, sendBuf, recvBuf, sendType, stream);
            r.group = group;
            // Overwrites the 0 count set by SetAlltoAll, so the op and the report both use
            // sendCount.
            r.opCount = sendCount;
            r.reportCount = sendCount;
            // Unlike the V and VC members, null buffers are not skipped in the memory step.
            r.memSkipNull = false;
            // The buffers themselves fill the pointer slots, since there are no count arrays.
            r.pointers[0] = {"sendBuf", sendBuf};
            r.pointers[1] = {"recvBuf", recvBuf};
        },
        [&](DevCollRun &) {
            // Each count is checked with its own type. This form of RimoCheckOpParam takes no
            // group argument, unlike the V and VC checks.
            DEV_RET(RimoCheckOpParam(tag, sendCount, sendType, stream));
            DEV_RET(RimoCheckOpParam(tag, recvCount, recvType, stream));
            DEV_RET(RimoCheckDataType(sendType));
            return RimoCheckDataType(recvType);
        },
        [&](DevCollRun &r) { return r.Comm()->GetUserRank(r.rank); },
        [&](DevCollRun &, pelkComm &comm) {
            // Receives both counts and both types.
            return comm.AlltoAll(sendBuf, sendCount, sendType, recvBuf, recvCount, recvType, stream,
                                 tag);
        },
        [&](const DevCollRun &r) {
            // Both counts are printed as unsigned long long through DevUll.
            PELK_RUN_INFO(
                "Entry-RimoAlltoAll:tag[%s], sendBuf[%p], recvBuf[%p], sendCount[%llu], "
                "recvCount[%llu],sendType[%s], recvType[%s], group[%s], streamId[%d], "
                "deviceLogicId[%d]",
                tag, sendBuf, recvBuf, DevUll(sendCount), DevUll(recvCount),
                DevTypeName(sendType).c_str(), DevTypeName(recvType).c_str(), r.GroupName().c_str(),
                r.streamId, r.deviceLogicId);
        },
        [&](const DevCollRun &r, long long us) {
            PELK_RUN_INFO(
                "RimoAlltoAll success,take time [%lld]us, tag[%s], sendBuf[%p], recvBuf[%p], "
                "sendCount[%llu], recvCounts[%llu], sendType[%s], recvType[%s], group[%s], "
                "streamId[%d]",
                us, tag, sendBuf, recvBuf, DevUll(sendCount), DevUll(recvCount),
                DevTypeName(sendType).c_str(), DevTypeName(recvType).c_str(), r.GroupName().c_str(),
                r.streamId);
        },
        TraceOnly);
}

// Graph-mode all-to-all-v: the opBaseRimo handle replaces the group name, and the bind and
// communicator steps match RimoAlltoAllV.
PelkResult PelkCommGraphAlltoAllV(const void *sendBuf, const void *sendCounts, const void *sdispls,
                                  PelkDataType sendType, const void *recvBuf,
                                  const void *recvCounts, const void *rdispls,
                                  PelkDataType recvType, int64_t opBaseRimo, void *stream,
                                  const char *tag) {
    return RunDevColl(
        GRAPH_ALLTOALLV,
        [&](DevCollRun &r) {
            SetAlltoAll(r, tag, sendBuf, recvBuf, sendType, stream);
            // Stored as the handle; no group is set.
            r.handle = opBaseRimo;
            VPointers(r, sendCounts, sdispls, recvCounts, rdispls);
        },
        [&](DevCollRun &) {
            // The check form without a group, since there is none.
            DEV_RET(RimoCheckOpParam(tag, 0, sendType, stream));
            return RimoCheckDataType(recvType);
        },
        [&](DevCollRun &r) { return BindV(r, sendBuf, sendCounts, recvBuf, recvCounts); },
        [&](DevCollRun &, pelkComm &comm) {
            // Same communicator call as the group-named form.
            return comm.AlltoAllV(sendBuf, sendCounts, sdispls, sendType, recvBuf, recvCounts,
                                  rdispls, recvType, stream, tag);
        },
        [&](const DevCollRun &r) {
            // Uses the RimoAlltoAllV entry text, without a group field.
            PELK_RUN_INFO(
                "Entry-RimoAlltoAllV:tag[%s], sendBuf[%p], recvBuf[%p], sendCounts[%p], "
                "recvCounts[%p],sendType[%s], recvType[%s], streamId[%d], deviceLogicId[%d]",
                tag, sendBuf, recvBuf, sendCounts, recvCounts, DevTypeName(sendType).c_str(),
                DevTypeName(recvType).c_str(), r.streamId, r.deviceLogicId);
        },
        [&](const DevCollRun &r, long long us) {
            // Uses the RimoAlltoAllV success text, again without a group.
            PELK_RUN_INFO(
                "RimoAlltoAllV success,take time [%lld]us, tag[%s], sendBuf[%p], recvBuf[%p], "
                "sendCounts[%p], recvCounts[%p], sendType[%s], recvType[%s], streamId[%d]",
                us, tag, sendBuf, recvBuf, sendCounts, recvCounts, DevTypeName(sendType).c_str(),
                DevTypeName(recvType).c_str(), r.streamId);
        },
        TraceOnly);
}

// Graph-mode all-to-all-vc: the handle replaces the group, and the hash and row selection follow
// BindVC.
PelkResult PelkCommGraphAlltoAllVC(const void *sendBuf, const void *sendCountMatrix,
                                   PelkDataType sendType, const void *recvBuf,
                                   PelkDataType recvType, int64_t opBaseRimo, void *stream,
                                   const char *tag) {
    // Same role as in RimoAlltoAllVC: written in bind, read by the entry line.
    uint64_t hash = 0;
    return RunDevColl(
        GRAPH_ALLTOALLVC,
        [&](DevCollRun &r) {
            SetAlltoAll(r, tag, sendBuf, recvBuf, sendType, stream);
            // Stored as the handle; no group is set.
            r.handle = opBaseRimo;
            r.pointers[0] = {"sendCountMatrix", sendCountMatrix};
        },
        [&](DevCollRun &) {
            // Checks without a group; the count passed is 0.
            DEV_RET(RimoCheckOpParam(tag, 0, sendType, stream));
            return RimoCheckDataType(recvType);
        },
        [&](DevCollRun &r) { return BindVC(r, sendBuf, sendCountMatrix, recvBuf, tag, hash); },
        [&](DevCollRun &, pelkComm &comm) {
            // Same communicator call as RimoAlltoAllVC.
            return comm.AlltoAllVC(sendBuf, sendCountMatrix, sendType, recvBuf, recvType, stream,
                                   tag);
        },
        [&](const DevCollRun &r) {
            // Prints the matrix hash, not the matrix pointer.
            PELK_RUN_INFO(
                "Entry-RimoAlltoAllVC:tag[%s], sendBuf[%p], sendCountMatrixHash[%llu], "
                "sendType[%s], recvBuf[%p], recvType[%s], streamId[%d], deviceLogicId[%d]",
                tag, sendBuf, DevUll(hash), DevTypeName(sendType).c_str(), recvBuf,
                DevTypeName(recvType).c_str(), r.streamId, r.deviceLogicId);
        },
        [&](const DevCollRun &r, long long us) {
            // Prints the matrix pointer rather than the hash.
            PELK_RUN_INFO(
                "RimoAlltoAllVC success, take time [%lld]us, tag[%s], sendBuf[%p], recvBuf[%p], "
                "sendCountMatrix[%p], sendType[%s], recvType[%s], streamId[%d]",
                us, tag, sendBuf, recvBuf, sendCountMatrix, DevTypeName(sendType).c_str(),
                DevTypeName(recvType).c_str(), r.streamId);
        },
        TraceOnly);
}
