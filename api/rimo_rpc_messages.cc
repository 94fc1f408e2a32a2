// Message passing over an RPC communicator for the family's other libraries: probe for a
// message, receive a probed one, read a status's count and wait for requests.  The
// calls tie messages and requests to their communicator, so that a message alone is
// enough to receive it and a request alone enough to wait for it.
#include <cstdint>

#include "common/pelk_boundary.h"
#include "common/pelk_log.h"
#include "core/external_input.h"
#include "core/profiler.h"
#include "es/pelk_comm_rpc.h"
#include "pelk/pelk_es_api.h"
#include "runtime/orla_vemo.h"

namespace pelk {
namespace {

// Recovers the communicator stored as an untyped handle in a request or message. The cast assumes
// that the handle was set from a PelkCommRpc, as PelkRPCImprobe and PelkRPCImrecv do.
PelkCommRpc *CommOf(void *handle) {
    return static_cast<PelkCommRpc *>(handle);
}

// The wait proper: one request completed per call (see PelkWaitSomeWithLog).
constexpr const char WAIT[] = "PelkWaitSomeWithLog";

// Skips leading null entries and waits on the first non-null request only, reporting it in slot 0
// of compIndices and compStatus, so *compCount ends as 0 or 1. Example: count 3 with {null, r1,
// r2} waits on r1, nulls requestArray[1], sets compIndices[0]=1 and *compCount=1, and leaves r2
// for a later call.
PelkResult WaitOne(int32_t count, void **requestArray, int32_t *compCount, int32_t *compIndices,
                   PelkStatus *compStatus, bool log) {
    PELK_CHK_PTR_IN(WAIT, compCount);
    PELK_CHK_PTR_IN(WAIT, requestArray);
    PELK_CHK_PTR_IN(WAIT, compIndices);
    PELK_CHK_PTR_IN(WAIT, compStatus);
    uint64_t begin = orlaVemoSysCycleTime();
    ProfilingManager &profiler = ProfilingManager::Instance();
    *compCount = 0;
    if (count <= 0) {
        return PELK_OK;
    }
    int32_t n = 0;
    // Each skipped null entry is still reported to the profiler as a wait-some task, and begin
    // restarts so the next report covers only its own span.
    for (; n < count && requestArray[n] == nullptr; ++n) {
        PELK_WARNING("[%d]th pelkRequest is nullptr, no need to testSome", n);
        PELK_CHK_IN(WAIT, profiler.CallEsVemoReportTaskApi(false, begin, TASK_WAIT_SOME));
        begin = orlaVemoSysCycleTime();
    }
    // Every entry was null, so there is nothing to wait for: success with zero completions.
    if (n == count) {
        return PELK_OK;
    }
    PelkRequestInfo *request = static_cast<PelkRequestInfo *>(requestArray[n]);
    // The communicator comes from the request itself, where PelkRPCImrecv stored it. A request
    // whose comm is null is refused with PELK_E_PTR.
    PelkCommRpc *comm = CommOf(request->comm);
    if (comm == nullptr) {
        PELK_NULL_LINE_IN(WAIT, "pelkComm");
        return PELK_E_PTR;
    }
    // Entry logging needs both the caller's flag and the external input setting. The same flag
    // guards the closing line, so both lines appear or neither does.
    const bool entryLog = log && GetExternalInputPelkEnableEntryLog();
    if (entryLog) {
        PELK_RUN_INFO("Entry-PelkWaitSome, count[%d]", count);
    }
    // The request's words are read before the wait: a completed request goes back to its
    // pool and may be taken by another thread at once.
    const uint32_t peerRank = request->ends.dstRank;
    const int32_t tag = request->tag;
    const uint32_t type = request->type;
    int32_t done = 0;
    int32_t index = 0;
    // Waits on exactly one request. The communicator's done and index outputs are not read, since
    // position n is already known. The status lands at compStatus[*compCount], which is slot 0
    // here.
    PELK_CHK_IN(WAIT, comm->WaitSome(1, &requestArray[n], &done, &index, &compStatus[*compCount]));
    // The slot is cleared so that a later call skips it in the null-scanning loop instead of
    // waiting on a request that has already gone back to its pool.
    requestArray[n] = nullptr;
    compIndices[*compCount] = n;
    ++*compCount;
    // This profiler span runs from the entry, or from the last null skipped, through the completed
    // wait.
    PELK_CHK_IN(WAIT, profiler.CallEsVemoReportTaskApi(false, begin, TASK_WAIT_SOME));
    if (entryLog) {
        // Logs with the words saved before the wait rather than through request. n + 1 gives a
        // 1-based position, e.g. "array[2/3]" for index 1.
        PELK_RUN_INFO(
            "PelkWait : array[%d/%d] request[%p] comm[%s] peerRank[%u] tag[%d] type[%u]"
            "compCount[%d] status[%d]",
            n + 1, count, static_cast<void *>(request), comm->GetIdentifier().c_str(), peerRank,
            tag, type, *compCount, compStatus[*compCount - 1].error);
    }
    return PELK_OK;
}

}  // namespace
}  // namespace pelk

using namespace pelk;

// Non-blocking probe. flag tells whether a message from srcRank with tag is waiting, and msg is
// written only when one is, so otherwise the closing log prints whatever the caller passed in
// *msg.
PelkResult PelkRPCImprobe(uint32_t srcRank, int32_t tag, PelkCommRpc *comm, int32_t *flag,
                          void **msg, PelkStatus *status) try {
    PELK_CHK_PTR(comm);
    PELK_CHK_PTR(flag);
    PELK_CHK_PTR(msg);
    PELK_CHK_PTR(status);
    // localRank is used only in the log lines.
    uint32_t localRank = 0xFFFFFFFFU;
    PELK_CHK(comm->GetUserRank(localRank));
    PELK_INFO("Entry-PelkRPCImprobe: comm[%s] srcRank[%d] localRank[%u] tag[%d]",
              comm->GetIdentifier().c_str(), srcRank, localRank, tag);
    int probed = 0;
    void *found = nullptr;
    PELK_CHK(comm->Improbe(srcRank, tag, probed, found, *status));
    *flag = probed;
    if (probed == 1) {
        *msg = found;
        // Stamping the communicator on the message lets PelkRPCImrecv start the receive from the
        // message alone.
        static_cast<PelkMessageInfoDef *>(found)->commHandle = comm;
    }
    PELK_INFO(
        "PelkRPCImprobe success. comm[%s] srcRank[%d] localRank[%u] tag[%d]: flag[%d] status[%d] "
        "count[%d] msg[%p].",
        comm->GetIdentifier().c_str(), srcRank, localRank, tag, *flag, status->error, status->count,
        *msg);
    return PELK_OK;
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}

// Starts receiving a probed message into buf. The returned request carries the communicator so
// that WaitOne can wait on it given only the request.
PelkResult PelkRPCImrecv(void *buf, int32_t count, PelkDataType dataType, void **msg,
                         void **request) try {
    PELK_CHK_PTR(msg);
    if (*msg == nullptr) {
        PELK_NULL_LINE_IN(__func__, "*msg");
        return PELK_E_PTR;
    }
    PELK_CHK_PTR(request);
    PelkMessageInfoDef *pelkMsg = static_cast<PelkMessageInfoDef *>(*msg);
    // commHandle is set by PelkRPCImprobe on a probed message; a message without it is refused
    // here.
    PELK_CHK_PTR(pelkMsg->commHandle);
    PelkCommRpc *comm = CommOf(pelkMsg->commHandle);
    // Peer rank and tag come from the message envelope and feed only the two log lines.
    const uint32_t peerRank = pelkMsg->envelope.ends.srcRank;
    const uint32_t tag = static_cast<uint32_t>(pelkMsg->envelope.ends.srcTag);
    PELK_INFO(
        "Entry-PelkRPCImrecv: comm[%s] peerRank[%u] tag[%u]: addr[%p] count[%d] dtype[%s] msg[%p]",
        comm->GetIdentifier().c_str(), peerRank, tag, buf, count,
        GetDataTypeEnumStr(dataType).c_str(), *msg);
    // A negative count is no capacity: refused before a request is taken.
    if (count < 0) {
        PELK_ERROR("[PelkRPCImrecv]errNo[0x%016llx] count[%d] is negative",
                   PelkLibErrNo(PELK_E_BAD_PARAM), count);
        return PELK_E_BAD_PARAM;
    }
    void *started = nullptr;
    // count is non-negative at this point, so widening it keeps its value, e.g. 5 stays 5.
    PELK_CHK(comm->Imrecv(buf, static_cast<uint64_t>(count), dataType, *msg, started));
    // Ties the new request to its communicator; WaitOne reads this field to find where to wait.
    static_cast<PelkRequestInfo *>(started)->comm = comm;
    *request = started;
    PELK_INFO(
        "PelkRPCImrecv success. comm[%s] peerRank[%u] tag[%u]: addr[%p] count[%d] dtype[%s] "
        "msg[%p] request[%p].",
        comm->GetIdentifier().c_str(), peerRank, tag, buf, count,
        GetDataTypeEnumStr(dataType).c_str(), static_cast<void *>(pelkMsg), started);
    return PELK_OK;
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}

// dataType appears only in the log, so the count is returned as the status holds it, with no
// conversion by element size.
PelkResult PelkRPCGetCount(const PelkStatus *status, PelkDataType dataType, int32_t *count) try {
    PELK_CHK_PTR(status);
    PELK_CHK_PTR(count);
    // A status carrying an error gives no count, and *count is left untouched.
    if (status->error != 0) {
        PELK_WARNING("PelkRPCGetCount::Failed to obtain the count status[%d].", status->error);
        return PELK_E_BAD_PARAM;
    }
    *count = static_cast<int32_t>(status->count);
    PELK_INFO("PelkRPCGetCount success. peerRank[%d] tag[%d] status[%d] dataType[%s] count[%d].",
              status->srcRank, status->tag, status->error, GetDataTypeEnumStr(dataType).c_str(),
              *count);
    return PELK_OK;
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}

// Exception boundary around WaitOne. log only allows entry logging; the external input setting
// must also enable it.
PelkResult PelkWaitSomeWithLog(int32_t count, void **requestArray, int32_t *compCount,
                               int32_t *compIndices, PelkStatus *compStatus, bool log) try {
    return WaitOne(count, requestArray, compCount, compIndices, compStatus, log);
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}

// The same single-request wait with logging requested; any error from it is passed up unchanged.
PelkResult PelkWaitSome(int32_t count, void **requestArray, int32_t *compCount,
                        int32_t *compIndices, PelkStatus *compStatus) try {
    PELK_CHK(PelkWaitSomeWithLog(count, requestArray, compCount, compIndices, compStatus, true));
    return PELK_OK;
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}
