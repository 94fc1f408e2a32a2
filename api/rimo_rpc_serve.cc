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
#include "infra/device_family.h"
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

// A signed count is a capacity: a negative one is refused before a request is taken.
PelkResult CheckCount(const char *func, const char *name, int32_t count) {
    if (count < 0) {
        PELK_ERROR("[%s]errNo[0x%016llx] %s[%d] is negative", func, PelkLibErrNo(PELK_E_BAD_PARAM),
                   name, count);
        return PELK_E_BAD_PARAM;
    }
    return PELK_OK;
}

// The host road serves a parameter server on a general server that shares its server
// with no worker; every other one takes the collective road.
PelkResult HostRoad(PelkCommRpc &rpc, bool &host) {
    bool boardVersion = false;
    PELK_CHK(rpc.PsGetBoardVersion(boardVersion));
    host = !boardVersion && IsGeneralServer();
    return PELK_OK;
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
    // A stop after this point ends the call, whichever pass it meets.
    const uint64_t abortMark = rpc->AbortMark(tag);
    do {
        PELK_CHK(rpc->CollRecvLookupRequest(keys, count, dataType, tag, *handle, status, false,
                                            abortMark));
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

PelkResult PelkGetLookupRequest(void *keys, int32_t count, PelkDataType dataType, int32_t tag,
                                void **handle, PelkCommRpc *comm, tagReqStatus *status) try {
    PELK_CHK_PTR(comm);
    PELK_CHK_PTR(handle);
    PELK_CHK_PTR(keys);
    PELK_CHK_PTR(status);
    PelkCommRpc *rpc = nullptr;
    PELK_CHK(RpcOf(__func__, comm, rpc));
    PELK_CHK(CheckCount(__func__, "count", count));
    const auto start = std::chrono::steady_clock::now();
    if (EntryLog()) {
        PELK_RUN_INFO("Entry-PelkGetLookupRequest, count[%d] data type[%s] tag[%d]", count,
                      GetDataTypeEnumStr(dataType).c_str(), tag);
    }
    bool hostRoad = false;
    PELK_CHK(HostRoad(*rpc, hostRoad));
    if (hostRoad) {
        PELK_CHK(rpc->GetLookupRequest(tag, *handle, static_cast<uint64_t *>(keys),
                                       static_cast<uint64_t>(count), status));
        if (EntryLog()) {
            PELK_RUN_INFO(
                "PelkGetLookupRequest success, count[%d] data type[%s] tag[%d] take time[%lld]us",
                count, GetDataTypeEnumStr(dataType).c_str(), tag, ElapsedUs(start));
        }
        return PELK_OK;
    }
    const uint64_t begin = orlaVemoSysCycleTime();
    tagLookupReqStatus local;
    const uint64_t abortMark = rpc->AbortMark(tag);
    do {
        PELK_CHK(rpc->CollRecvLookupRequest(keys, static_cast<uint32_t>(count), dataType, tag,
                                            *handle, &local, true, abortMark));
    } while (local.actualCount == 0);
    PELK_RUN_INFO(
        "CollRecvLookupRequest success, data type[%s] tag[%d] inputCount[%d] actualCount[%d], "
        "tableId[%d] take time [%lld]us",
        GetDataTypeEnumStr(dataType).c_str(), tag, count, static_cast<int32_t>(local.actualCount),
        static_cast<int32_t>(local.tableId), ElapsedUs(start));
    PELK_CHK(Report(TASK_COLL_RECV_LOOKUP_REQUEST, begin));
    LookupReqStatusToReqStatus(*status, local);
    return PELK_OK;
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}

PelkResult TavsCollRecvUpdateRequest(void *keys, int32_t keyCount, PelkDataType keyType,
                                     void *values, int32_t valueCount, PelkDataType valueType,
                                     int32_t tag, void **handle, PelkCommRpc *comm,
                                     tagUpdateReqStatus *status) try {
    PELK_CHK_PTR(comm);
    PELK_CHK_PTR(handle);
    PELK_CHK_PTR(keys);
    PELK_CHK_PTR(status);
    PELK_CHK_PTR(values);
    PelkCommRpc *rpc = nullptr;
    PELK_CHK(RpcOf(__func__, comm, rpc));
    PELK_CHK(CheckCount(__func__, "keyCount", keyCount));
    PELK_CHK(CheckCount(__func__, "valueCount", valueCount));
    const auto start = std::chrono::steady_clock::now();
    if (EntryLog()) {
        PELK_RUN_INFO("Entry-TavsCollRecvUpdateRequest start, count[%d] data type[%s] tag[%d]",
                      keyCount, GetDataTypeEnumStr(keyType).c_str(), tag);
    }
    const uint64_t begin = orlaVemoSysCycleTime();
    do {
        // The executor writes the counts only for a request with keys: an earlier pass's
        // (or the caller's) counts must not pass for this one's.
        status->actualKeyCount = 0;
        status->actualValueCount = 0;
        PELK_CHK(rpc->CollRecvUpdateRequest(keys, keyCount, keyType, values, valueCount, valueType,
                                            tag, *handle, status));
    } while (status->actualKeyCount == 0);
    if (EntryLog()) {
        PELK_RUN_INFO(
            "TavsCollRecvUpdateRequest success, count[%d] data type[%s] tag[%d] inputKeyCount[%d] "
            "inputValueCount[%d] actualKeyCount[%d] actualValueCount[%d], tableId[%d], "
            "globalStep[%lld] take time[%lld]us",
            keyCount, GetDataTypeEnumStr(keyType).c_str(), tag, keyCount, valueCount,
            static_cast<int32_t>(status->actualKeyCount),
            static_cast<int32_t>(status->actualValueCount), static_cast<int32_t>(status->tableId),
            static_cast<long long>(status->globalStep), ElapsedUs(start));
    }
    PELK_CHK(Report(TASK_COLL_RECV_UPDATE_REQUEST, begin));
    return PELK_OK;
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}

PelkResult PelkIsetLookupResponse(void *values, uint32_t count, PelkDataType dataType, void *handle,
                                  PelkCommRpc *comm, void **request) try {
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
            "Entry-PelkIsetLookupResponse, tag[%d] tableId[%u] values[%p] count[%d] "
            "PelkDataType[%s]",
            tag, tableId, values, static_cast<int32_t>(count),
            GetDataTypeEnumStr(dataType).c_str());
    }
    bool hostRoad = false;
    PELK_CHK(HostRoad(*rpc, hostRoad));
    *request = nullptr;
    if (hostRoad) {
        PELK_CHK(rpc->IsetLookupResponse(values, count, dataType, handle, *request));
        RecordComm(*request, rpc);
    } else {
        const uint64_t begin = orlaVemoSysCycleTime();
        PELK_CHK(rpc->IsendLookupResponse(values, count, dataType, handle, *request));
        PELK_CHK(Report(TASK_ISEND_LOOKUP_RESPONSE, begin));
        RecordComm(*request, rpc);
    }
    if (EntryLog()) {
        PELK_RUN_INFO(
            "PelkIsetLookupResponse success, tag[%d] tableId[%u] count[%d] "
            "PelkDataType[%s]isBoard[%u] take time[%lld]us",
            tag, tableId, static_cast<int32_t>(count), GetDataTypeEnumStr(dataType).c_str(),
            hostRoad ? 0U : 1U, ElapsedUs(start));
    }
    return PELK_OK;
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}

PelkResult TavsIsendUpdateResponse(void *handle, PelkCommRpc *comm, void **request) try {
    PELK_CHK_PTR(handle);
    PELK_CHK_PTR(comm);
    PELK_CHK_PTR(request);
    PelkCommRpc *rpc = nullptr;
    PELK_CHK(RpcOf(__func__, comm, rpc));
    const EsOperator *op = static_cast<const EsOperator *>(handle);
    const int32_t tag = op->param_.tag;
    const uint32_t tableId = op->param_.recvTableId;
    const auto start = std::chrono::steady_clock::now();
    if (EntryLog()) {
        PELK_RUN_INFO("Entry-TavsIsendUpdateResponse tag[%d] tableId[%u]", tag, tableId);
    }
    const uint64_t begin = orlaVemoSysCycleTime();
    *request = nullptr;
    PELK_CHK(rpc->IsendUpdateResponse(handle, *request));
    RecordComm(*request, rpc);
    PELK_CHK(Report(TASK_ISEND_UPDATE_RESPONSE, begin));
    if (EntryLog()) {
        PELK_RUN_INFO("TavsIsendUpdateResponse success take time[%lld]us tag[%d] tableId[%u]",
                      ElapsedUs(start), tag, tableId);
    }
    return PELK_OK;
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}
