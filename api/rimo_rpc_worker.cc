// A worker's lookups and updates: the stream-mode calls (RimoRemoteLookup, the two
// argument-list calls and the three paired calls) and the single-operation-mode calls,
// which first size the tag's workspace.
//
// Every call finds the group's communicator, checks that it is an embedding-service one
// (5 otherwise) and runs one operation of it.  Key counts, key capacities and dimensions
// that would become huge counts (above 2^31 - 1, or negative) are refused with 1 before
// anything is made or sent, on every road.
#include <chrono>
#include <climits>
#include <cstdint>
#include <memory>
#include <string>

#include "common/pelk_boundary.h"
#include "common/pelk_elapsed.h"
#include "common/pelk_log.h"
#include "es/pelk_comm_rpc.h"
#include "pelk/pelk_es_api.h"
#include "pelk/rimo_cpu_api.h"
#include "runtime/orla_runtime.h"

namespace pelk {
namespace {

// The group's communicator (null or empty name: the world) as an embedding-service one.
PelkResult RpcOfGroup(const char *func, const char *group, std::shared_ptr<PelkCommBase> &owner,
                      PelkCommRpc *&rpc) {
    // DravoGetCommByGroup fills owner, and rpc below is a plain pointer into it, so rpc stays
    // valid only while the caller keeps owner alive; every caller declares owner in its own scope
    // and keeps it there until the operation has run.
    const PelkResult ret = DravoGetCommByGroup(group, owner);
    if (ret != PELK_OK) {
        return ret;
    }
    // dynamic_cast gives null both for a communicator of another kind and for an empty owner, so
    // either one is answered with PELK_E_UNSUPPORTED instead of being used.
    rpc = dynamic_cast<PelkCommRpc *>(owner.get());
    if (rpc == nullptr) {
        PELK_ERROR("[%s]errNo[0x%016llx] group[%s] has no embedding-service communicator", func,
                   PelkLibErrNo(PELK_E_UNSUPPORTED), group == nullptr ? "" : group);
        return PELK_E_UNSUPPORTED;
    }
    return PELK_OK;
}

const char *GroupOf(const RimoRemoteOperationParams &params) {
    // An empty group string becomes null, which RpcOfGroup hands to the lookup as the world's
    // group.
    return params.group.empty() ? nullptr : params.group.c_str();
}

// A call's key count (keyNum; 0 means all of the buffer) and the capacity of its key
// buffer must stay below 2^31, the most keys one operation takes: a larger one is refused
// before anything is sent.
PelkResult CheckKeyCounts(const char *func, uint64_t keyNum, uint64_t keyMaxNum) {
    // The largest accepted value is 2147483647; 2147483648 is refused, and keyNum 0 always passes
    // this check.
    if (keyNum > static_cast<uint64_t>(INT32_MAX) || keyMaxNum > static_cast<uint64_t>(INT32_MAX)) {
        PELK_ERROR("[%s]errNo[0x%016llx] keyNum[%llu] or keyMaxNum[%llu] exceeds %d", func,
                   PelkLibErrNo(PELK_E_BAD_PARAM), static_cast<unsigned long long>(keyNum),
                   static_cast<unsigned long long>(keyMaxNum), INT32_MAX);
        return PELK_E_BAD_PARAM;
    }
    return PELK_OK;
}

// A record's key capacity and dimension must be counts.
PelkResult CheckRecordCounts(const char *func, const RimoRemoteOperationParams &params) {
    // The sign test must come before the cast below, because -1 cast to uint64_t becomes
    // 18446744073709551615; valueDim has no other check on this path, so without this test a
    // negative dimension would go through.
    if (params.keyMaxNum < 0 || params.valueDim < 0) {
        PELK_ERROR("[%s]errNo[0x%016llx] params.keyMaxNum[%d] or params.valueDim[%d] is negative",
                   func, PelkLibErrNo(PELK_E_BAD_PARAM), params.keyMaxNum, params.valueDim);
        return PELK_E_BAD_PARAM;
    }
    return CheckKeyCounts(func, params.keyNum, static_cast<uint64_t>(params.keyMaxNum));
}

// The lookup record's key capacity goes into a signed 32-bit field.
PelkResult CheckKeyMaxNum(const char *func, const RemoteLookupPubParams &info) {
    // FillLookupRecord casts this value to int32_t. A value such as 2147483648 would not fit and
    // would no longer be the capacity the caller gave, so it is refused here.
    if (info.keyMaxNum > static_cast<uint64_t>(INT32_MAX)) {
        PELK_ERROR("[%s]errNo[0x%016llx] lookupPubInfo.keyMaxNum[%llu] exceeds %d", func,
                   PelkLibErrNo(PELK_E_BAD_PARAM), static_cast<unsigned long long>(info.keyMaxNum),
                   INT32_MAX);
        return PELK_E_BAD_PARAM;
    }
    return PELK_OK;
}

// The collective-road record of a worker lookup: no pairing, no de-duplication.
void FillLookupRecord(RimoRemoteOperationParams &record, int32_t tag, int32_t insertFlag,
                      void *stream, const RemoteLookupPubParams &info) {
    // Only these fields are set here. keyNum, the data types, the zero-copy flags, maxEmbeddingDim
    // and name are left to the caller. PelkRemoteLookup sets only the two types, so its other
    // fields keep the values the record had when constructed.
    record.keyAddr = info.keys;
    record.tableId = info.tableId;
    record.value = info.value;
    record.keyMaxNum = static_cast<int32_t>(info.keyMaxNum);
    // The item size is divided by 4 to get a count of 4-byte elements: 64 gives 16, and 66 also
    // gives 16 because the division truncates.
    record.valueDim = static_cast<int32_t>(info.valueItemSize / 4);
    record.tag = tag;
    record.stream = stream;
    record.insertFlag = insertFlag;
    record.disableUnique = 1;
    record.uniqued = 0;
}

// The asynchronous road: start the lookup, then wait for its rows.
PelkResult AsyncLookup(PelkCommRpc &rpc, int32_t tag, int32_t insertFlag, void *stream,
                       int32_t &intZerocpyFlag, int32_t &outZerocpyFlag,
                       RemoteLookupPubParams &info, uint64_t keyNum) {
    void *handle = nullptr;
    // RemoteLookUp hands back the handle, and WaitLookupData uses it to wait for the rows written
    // into info.value, so the two calls must stay in this order.
    PELK_CHK(rpc.RemoteLookUp(tag, insertFlag, stream, intZerocpyFlag, outZerocpyFlag, info, handle,
                              keyNum));
    PELK_CHK(rpc.WaitLookupData(tag, info.value, stream, outZerocpyFlag, handle));
    return PELK_OK;
}

// The id goes through the return value and the status through ret. Every caller checks ret before
// going on, and uses the id only in log lines.
int32_t StreamId(void *stream, PelkResult &ret) {
    int32_t streamId = 0;
    ret = orlaGetStreamId(stream, streamId);
    return streamId;
}

enum class PairedKind { LOOKUP, UNIQUED_LOOKUP, UPDATE };

PelkResult RunPaired(PelkCommRpc &rpc, const RimoRemoteOperationParams &params, PairedKind kind) {
    switch (kind) {
        case PairedKind::LOOKUP:
            return rpc.CollRemoteLookupPaired(params);
        case PairedKind::UNIQUED_LOOKUP:
            return rpc.CollRemoteLookupUniquedPaired(params);
        case PairedKind::UPDATE:
            // Update breaks out to the call after the switch, so the function returns on every
            // path. Any kind other than the two lookups, including an out-of-range value, runs the
            // update.
            break;
    }
    return rpc.CollRemoteUpdatePaired(params);
}

// The checks every paired call makes (the uniqued lookup's inputs too), the stream's
// only when asked.  The caller writes the call-trace line of a failure.
PelkResult CheckPaired(const char *func, const RimoRemoteOperationParams &params, PairedKind kind,
                       bool stream) {
    // The seven pointer checks come first. Their result is returned without a trace line because
    // the caller writes that line.
    const PelkResult ret = FennCollRemotePairedParaCheck(params);
    if (ret != PELK_OK) {
        return ret;
    }
    // Only the uniqued lookup reads the input key count and the unique indices, so only that kind
    // requires them.
    if (kind == PairedKind::UNIQUED_LOOKUP) {
        PELK_CHK_PTR_IN(func, params.keyNumInput);
        PELK_CHK_PTR_IN(func, params.uniqueIndices);
    }
    // In stream mode the stream is required. The single-operation caller passes false, so its
    // stream may stay null.
    if (stream) {
        PELK_CHK_PTR_IN(func, params.stream);
    }
    // The counts are checked last, after every pointer the record needs is known to be non-null.
    return CheckRecordCounts(func, params);
}

// The stream-mode paired calls; their lines differ only in text.
PelkResult StreamPaired(const char *func, const RimoRemoteOperationParams &params,
                        PairedKind kind) {
    // The clock starts before the checks, so the logged time includes them.
    const auto start = std::chrono::steady_clock::now();
    PELK_CHK_IN(func, CheckPaired(func, params, kind, true));
    PelkResult ret = PELK_OK;
    // The stream id is looked up only after all checks pass, so a refused record never reaches the
    // runtime.
    const int32_t streamId = StreamId(params.stream, ret);
    PELK_CHK_IN(func, ret);
    switch (kind) {
        case PairedKind::LOOKUP:
            PELK_RUN_INFO(
                "Entry-RimoCollRemoteLookupPaired, tag[%d] key count[%d]value dim size[%d] "
                "streamId[%d] maxEmbeddingDim[%d]",
                params.tag, params.keyMaxNum, params.valueDim, streamId, params.maxEmbeddingDim);
            break;
        case PairedKind::UNIQUED_LOOKUP:
            PELK_RUN_INFO(
                "Entry-RimoCollRemoteLookupUniquedAndPaired, tag[%d]key count[%d] value dim "
                "size[%d] streamId[%d] max value dim size[%d]",
                params.tag, params.keyMaxNum, params.valueDim, streamId, params.maxEmbeddingDim);
            break;
        case PairedKind::UPDATE:
            PELK_RUN_INFO(
                "Entry-RimoCollRemoteUpdatePaired, tag[%d] key count[%d]value dim size[%d] "
                "streamId[%d] max value dim size[%d]",
                params.tag, params.keyMaxNum, params.valueDim, streamId, params.maxEmbeddingDim);
            break;
    }
    // owner keeps the communicator alive until the function returns, which covers the whole paired
    // operation below.
    std::shared_ptr<PelkCommBase> owner;
    PelkCommRpc *rpc = nullptr;
    PELK_CHK_IN(func, RpcOfGroup(func, GroupOf(params), owner, rpc));
    PELK_CHK_IN(func, RunPaired(*rpc, params, kind));
    switch (kind) {
        case PairedKind::LOOKUP:
            PELK_RUN_INFO("RimoCollRemoteLookupPaired success take time[%lld]us tag[%d]",
                          ElapsedUs(start), params.tag);
            break;
        case PairedKind::UNIQUED_LOOKUP:
            PELK_RUN_INFO("RimoCollRemoteLookupUniquedAndPaired success. take time[%lld]us tag[%d]",
                          ElapsedUs(start), params.tag);
            break;
        case PairedKind::UPDATE:
            PELK_RUN_INFO("RimoCollRemoteUpdatePaired success take time[%lld]us tag[%d]",
                          ElapsedUs(start), params.tag);
            break;
    }
    return PELK_OK;
}

}  // namespace
}  // namespace pelk

using namespace pelk;

PelkResult RimoRemoteLookup(int32_t tag, int32_t insertFlag, void *stream, int32_t &intZerocpyFlag,
                            int32_t &outZerocpyFlag, RemoteLookupPubParams &lookupPubInfo,
                            uint64_t keyNum) try {
    PELK_CHK_PTR(stream);
    PELK_CHK_PTR(lookupPubInfo.keys);
    PELK_CHK_PTR(lookupPubInfo.value);
    // This capacity limit is checked before FillLookupRecord narrows the value to int32_t on the
    // collective road.
    PELK_CHK(CheckKeyMaxNum(__func__, lookupPubInfo));
    PELK_CHK(CheckKeyCounts(__func__, keyNum, lookupPubInfo.keyMaxNum));
    const auto start = std::chrono::steady_clock::now();
    PelkResult ret = PELK_OK;
    const int32_t streamId = StreamId(stream, ret);
    PELK_CHK(ret);
    PELK_RUN_INFO(
        "Entry-RimoRemoteLookup, tag[%d] key max num[%llu] value item size[%d] keyNum[%llu], "
        "streamId[%d]intZerocpyFlag[%d] outZerocpyFlag[%d] max value item[%d]",
        tag, static_cast<unsigned long long>(lookupPubInfo.keyMaxNum),
        static_cast<int32_t>(lookupPubInfo.valueItemSize), static_cast<unsigned long long>(keyNum),
        streamId, intZerocpyFlag, outZerocpyFlag, static_cast<int32_t>(lookupPubInfo.maxValueItem));
    std::shared_ptr<PelkCommBase> owner;
    PelkCommRpc *rpc = nullptr;
    // A null group selects the world communicator; this call takes no group argument.
    PELK_CHK(RpcOfGroup(__func__, nullptr, owner, rpc));
    bool boardVersion = false;
    PELK_CHK(rpc->WorkerGetBoardVersion(boardVersion));
    uint32_t platform = 0;
    PELK_CHK(orlaDrvGetPlatformInfo(platform));
    // Either a board version or a nonzero platform value sends the lookup through the collective
    // record road. Only platform 0 without a board version takes the asynchronous road.
    if (boardVersion || platform != 0) {
        RimoRemoteOperationParams record;
        FillLookupRecord(record, tag, insertFlag, stream, lookupPubInfo);
        record.keyNum = keyNum;
        // Both types are left reserved on this road, while PelkRemoteLookup sets uint64 keys and
        // float32 values.
        record.keyType = PELK_DATA_TYPE_RESERVED;
        record.valueType = PELK_DATA_TYPE_RESERVED;
        record.intZerocpyFlag = intZerocpyFlag;
        record.outZerocpyFlag = outZerocpyFlag;
        record.maxEmbeddingDim = static_cast<int32_t>(lookupPubInfo.maxValueItem);
        record.name = lookupPubInfo.name;
        PELK_CHK(rpc->CollRemoteLookUp(record));
    } else {
        // The caller's zero-copy flags are passed by reference, so any value the communicator
        // writes into them reaches the caller.
        PELK_CHK(AsyncLookup(*rpc, tag, insertFlag, stream, intZerocpyFlag, outZerocpyFlag,
                             lookupPubInfo, keyNum));
    }
    PELK_RUN_INFO("RimoRemoteLookup success tag[%d] take time[%lld]us", tag, ElapsedUs(start));
    return PELK_OK;
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}

PelkResult RimoCollRemoteLookup(int32_t tag, void *keys, uint32_t keyMaxNum, void *values,
                                void *tableId, int32_t insertFlag, int32_t valueItemSize,
                                const char *group, void *stream, int32_t flags,
                                int32_t maxEmbeddingDim, uint64_t keyNum) try {
    PELK_CHK_PTR(keys);
    PELK_CHK_PTR(values);
    PELK_CHK_PTR(tableId);
    PELK_CHK_PTR(stream);
    // keyMaxNum is unsigned 32-bit, so a value such as 3000000000 passes the type but is refused
    // here before the stream or the communicator is touched.
    PELK_CHK(CheckKeyCounts(__func__, keyNum, keyMaxNum));
    const auto start = std::chrono::steady_clock::now();
    PelkResult ret = PELK_OK;
    const int32_t streamId = StreamId(stream, ret);
    PELK_CHK(ret);
    PELK_RUN_INFO(
        "Entry-RimoCollRemoteLookup, tag[%d] keyMaxNum[%u] valueItemSize[%d] flags[%d] "
        "keyNum[%llu] streamId[%d] max value dim size[%d]",
        tag, keyMaxNum, valueItemSize, flags, static_cast<unsigned long long>(keyNum), streamId,
        maxEmbeddingDim);
    std::shared_ptr<PelkCommBase> owner;
    PelkCommRpc *rpc = nullptr;
    PELK_CHK(RpcOfGroup(__func__, group, owner, rpc));
    // The group given by the caller is used as it is; a null group selects the world communicator.
    PELK_CHK(rpc->CollRemoteLookup(tag, keys, keyMaxNum, values, tableId, insertFlag, valueItemSize,
                                   stream, flags, maxEmbeddingDim, keyNum));
    PELK_RUN_INFO("RimoCollRemoteLookup success.tag[%d] take time[%lld]us", tag, ElapsedUs(start));
    return PELK_OK;
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}

PelkResult RimoCollRemoteUpdate(int32_t tag, void *keys, uint32_t keyMaxNum, void *values,
                                void *tableId, int32_t insertFlag, int32_t valueItemSize,
                                const char *group, void *stream, int32_t maxEmbeddingDim,
                                uint64_t keyNum) try {
    PELK_CHK_PTR(keys);
    PELK_CHK_PTR(values);
    PELK_CHK_PTR(tableId);
    PELK_CHK_PTR(stream);
    // These are the same limits the lookup applies, so an update can never carry more keys than a
    // lookup of the same size.
    PELK_CHK(CheckKeyCounts(__func__, keyNum, keyMaxNum));
    const auto start = std::chrono::steady_clock::now();
    PelkResult ret = PELK_OK;
    const int32_t streamId = StreamId(stream, ret);
    PELK_CHK(ret);
    PELK_RUN_INFO(
        "Entry-RimoCollRemoteUpdate, tag[%d] key max num[%u]value item size[%d] keyNum[%llu] "
        "streamId[%d] maxEmbeddingDim[%d]",
        tag, keyMaxNum, valueItemSize, static_cast<unsigned long long>(keyNum), streamId,
        maxEmbeddingDim);
    std::shared_ptr<PelkCommBase> owner;
    PelkCommRpc *rpc = nullptr;
    PELK_CHK(RpcOfGroup(__func__, group, owner, rpc));
    PELK_CHK(rpc->CollRemoteUpdate(tag, keys, keyMaxNum, values, tableId, insertFlag, valueItemSize,
                                   stream, maxEmbeddingDim, keyNum));
    PELK_RUN_INFO("RimoCollRemoteUpdate success.tag[%d] take time[%lld]us", tag, ElapsedUs(start));
    return PELK_OK;
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}

PelkResult RimoCollRemoteLookupPaired(const RimoRemoteOperationParams &params) try {
    // __func__ names the public call, so StreamPaired's log lines and errors carry this name. The
    // try block turns any exception into a result code.
    return StreamPaired(__func__, params, PairedKind::LOOKUP);
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}

PelkResult RimoCollRemoteLookupUniquedAndPaired(const RimoRemoteOperationParams &params) try {
    return StreamPaired(__func__, params, PairedKind::UNIQUED_LOOKUP);
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}

PelkResult RimoCollRemoteUpdatePaired(const RimoRemoteOperationParams &params) try {
    return StreamPaired(__func__, params, PairedKind::UPDATE);
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}

PelkResult PelkRemoteLookup(int32_t tag, int32_t insertFlag, void *stream,
                            RemoteLookupPubParams &lookupPubInfo) try {
    PELK_CHK_PTR(lookupPubInfo.keys);
    PELK_CHK_PTR(lookupPubInfo.value);
    PELK_CHK_PTR(stream);
    // No keyNum is taken in this mode, so only the capacity is bounded. After this check, the
    // capacity narrowed into the record is never negative.
    PELK_CHK(CheckKeyMaxNum(__func__, lookupPubInfo));
    std::shared_ptr<PelkCommBase> owner;
    PelkCommRpc *rpc = nullptr;
    PELK_CHK(RpcOfGroup(__func__, nullptr, owner, rpc));
    bool boardVersion = false;
    PELK_CHK(rpc->WorkerGetBoardVersion(boardVersion));
    RimoRemoteOperationParams record;
    FillLookupRecord(record, tag, insertFlag, stream, lookupPubInfo);
    record.keyType = PELK_DATA_TYPE_UINT64;
    record.valueType = PELK_DATA_TYPE_FLOAT32;
    // The workspace is sized from the record's capacity and dimension, with the key counter off.
    // If the types take 8 and 4 bytes, capacity 100 and dimension 16 give 2*((808 rounded down to
    // 800)+32) = 1664 key bytes and 6400+32 = 6432 value bytes, plus the envelope table. A
    // negative dimension or a size beyond 64 bits gives 0, which is passed on as it is.
    const uint64_t size = PelkGetLookupUpdateWorkspace(
        record.keyMaxNum, record.valueDim, PELK_DATA_TYPE_UINT64, PELK_DATA_TYPE_FLOAT32, 0);
    // The tag's workspace is named by the tag in decimal (tag 7 gives "7") and is prepared before
    // the operation that uses it.
    PELK_CHK(rpc->CreateOrUpdateRemoteOpBasedResources(size, std::to_string(tag)));
    // Unlike RimoRemoteLookup, this call checks no platform value: only the board version picks
    // the road.
    if (boardVersion) {
        PELK_CHK(rpc->CollRemoteLookUp(record));
    } else {
        int32_t intZerocpyFlag = 0;
        int32_t outZerocpyFlag = 0;
        // Fresh zero flags are used here, and keyNum 0 asks for the whole key buffer.
        PELK_CHK(AsyncLookup(*rpc, tag, insertFlag, stream, intZerocpyFlag, outZerocpyFlag,
                             lookupPubInfo, 0));
    }
    return PELK_OK;
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}

PelkResult PelkCollRemoteLookupOrUpdatePairedOrUniqued(const RimoRemoteOperationParams &params,
                                                       int32_t mode) try {
    PELK_RUN_INFO(
        "PelkCollRemoteLookupUniquedPairedOrUniqued start, tag[%d] key count[%d] value dim "
        "size[%d]",
        params.tag, params.keyMaxNum, params.valueDim);
    // The stream-mode twins' checks (the stream may stay null in this mode): null arrays
    // never reach the device pipeline, negative counts never become huge ones.
    const PairedKind kind = mode == 0   ? PairedKind::LOOKUP
                            : mode == 2 ? PairedKind::UNIQUED_LOOKUP
                                        : PairedKind::UPDATE;
    PELK_CHK(CheckPaired(__func__, params, kind, false));
    std::shared_ptr<PelkCommBase> owner;
    PelkCommRpc *rpc = nullptr;
    PELK_CHK(RpcOfGroup(__func__, GroupOf(params), owner, rpc));
    // Only enableKeyCounter equal to 1 adds counter memory. Capacity 100 adds (800+31) rounded
    // down to 32, that is 800 bytes; any other value adds nothing.
    const uint64_t size = PelkGetLookupUpdateWorkspace(
        params.keyMaxNum, params.valueDim, PELK_DATA_TYPE_UINT64, PELK_DATA_TYPE_FLOAT32,
        static_cast<int32_t>(params.enableKeyCounter));
    // The workspace must be in place under the tag's name before RunPaired starts the operation.
    PELK_CHK(rpc->CreateOrUpdateRemoteOpBasedResources(size, std::to_string(params.tag)));
    PELK_CHK(RunPaired(*rpc, params, kind));
    PELK_RUN_INFO("PelkCollRemoteLookupUniquedPairedOrUniqued success");
    return PELK_OK;
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}
