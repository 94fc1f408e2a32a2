// A parameter server's request and response calls: take the next lookup or update request
// of a tag, answer it, and hand back the send's request record for PelkWaitSome.
//
// The collective receives repeat until a request with keys arrives: an empty request is
// answered inside the communicator's receive and the next pass takes a new handle.
// Every call refuses a null argument, a negative count and a communicator that is not
// an embedding-service one before a request object is taken.
#include <chrono>
#include <cstdint>

#include "common/pelk_boundary.h"
#include "common/pelk_elapsed.h"
#include "common/pelk_log.h"
#include "common/pelk_tables.h"
#include "core/external_input.h"
#include "core/profiler.h"
#include "es/es_utils.h"
#include "es/pelk_comm_rpc.h"
#include "pelk/pelk_es_api.h"
#include "runtime/orla_vemo.h"

namespace pelk {
namespace {

// The handle's communicator as an embedding-service one: a handle is the address of the
// PelkCommBase part (see pelk_es_api.h), so any other kind is answered 5.
PelkResult RpcOf(const char *func, PelkCommRpc *handle, PelkCommRpc *&rpc) {
    rpc = dynamic_cast<PelkCommRpc *>(reinterpret_cast<PelkCommBase *>(handle));
    if (rpc == nullptr) {
        PELK_ERROR("[%s]errNo[0x%016llx] comm is not an embedding-service communicator", func,
                   PelkLibErrNo(PELK_E_UNSUPPORTED));
        return PELK_E_UNSUPPORTED;
    }
    return PELK_OK;
}

bool EntryLog() {
    return GetExternalInputPelkEnableEntryLog();
}

// Records the communicator in the send's request record, when the response handed one
// back (an empty answer hands back none, and nothing is written then).
void RecordComm(void *request, PelkCommRpc *comm) {
    if (request != nullptr) {
        static_cast<PelkRequestInfo *>(request)->comm = comm;
    }
}

PelkResult Report(ProfTaskType kind, uint64_t begin) {
    return ProfilingManager::Instance().CallEsVemoReportTaskApi(false, begin, kind);
}

}  // namespace
}  // namespace pelk

using namespace pelk;

PelkResult TavsCollRecvLookupRequest(void *keys, uint32_t count, PelkDataType dataType, int32_t tag,
                                     void **handle, PelkCommRpc *comm,
                                     tagLookupReqStatus *status) try {
    PELK_CHK_PTR(comm);
    PELK_CHK_PTR(handle);
    PELK_CHK_PTR(keys);
    PELK_CHK_PTR(status);
    PelkCommRpc *rpc = nullptr;
    PELK_CHK(RpcOf(__func__, comm, rpc));
    const auto start = std::chrono::steady_clock::now();
    if (EntryLog()) {
        PELK_RUN_INFO("Entry-TavsCollRecvLookupRequest start, count[%d] data type[%s] tag[%d]",
                      static_cast<int32_t>(count), GetDataTypeEnumStr(dataType).c_str(), tag);
    }
    const uint64_t begin = orlaVemoSysCycleTime();
    do {
        PELK_CHK(rpc->CollRecvLookupRequest(keys, count, dataType, tag, *handle, status, false));
    } while (status->actualCount == 0);
    if (EntryLog()) {
        PELK_RUN_INFO(
            "TavsCollRecvLookupRequest success, data type[%s] tag[%d] inputCount[%d] "
            "actualCount[%d]tabId[%d] take time[%lld]us",
            GetDataTypeEnumStr(dataType).c_str(), tag, static_cast<int32_t>(count),
            static_cast<int32_t>(status->actualCount), static_cast<int32_t>(status->tableId),
            ElapsedUs(start));
    }
    PELK_CHK(Report(TASK_COLL_RECV_LOOKUP_REQUEST, begin));
    return PELK_OK;
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}

PelkResult TavsIsendLookupResponse(void *values, uint32_t count, PelkDataType dataType,
                                   void *handle, PelkCommRpc *comm, void **request) try {
    PELK_CHK_PTR(values);
    PELK_CHK_PTR(handle);
    PELK_CHK_PTR(comm);
    PELK_CHK_PTR(request);
    PelkCommRpc *rpc = nullptr;
    PELK_CHK(RpcOf(__func__, comm, rpc));
    // Read now: a successful send gives the handle's object back to the pool.
    const EsOperator *op = static_cast<const EsOperator *>(handle);
    const int32_t tag = op->param_.tag;
    const uint32_t tableId = op->param_.recvTableId;
    const auto start = std::chrono::steady_clock::now();
    if (EntryLog()) {
        PELK_RUN_INFO(
            "Entry-TavsIsendLookupResponse, count[%d] PelkDataType[%s] tag[%d] tableId[%u]",
            static_cast<int32_t>(count), GetDataTypeEnumStr(dataType).c_str(), tag, tableId);
    }
    const uint64_t begin = orlaVemoSysCycleTime();
    *request = nullptr;
    PELK_CHK(rpc->IsendLookupResponse(values, count, dataType, handle, *request));
    RecordComm(*request, rpc);
    PELK_CHK(Report(TASK_ISEND_LOOKUP_RESPONSE, begin));
    if (EntryLog()) {
        PELK_RUN_INFO(
            "TavsIsendLookupResponse success, count[%d] PelkDataType[%s] take time[%lld]us "
            "tag[%d] tableId[%u]",
            static_cast<int32_t>(count), GetDataTypeEnumStr(dataType).c_str(), ElapsedUs(start),
            tag, tableId);
    }
    return PELK_OK;
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}
