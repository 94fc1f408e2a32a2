// The request roads of the embedding-service communicator: the worker's blocking lookups
// and updates (a request on the caller's stack), its asynchronous lookup and the
// parameter server's host-road and update receives and responses (pooled requests, whose
// addresses are the callers' handles).
//
// Counts the caller gives are formed in 64 bits here; a value count above the operation
// limit, or a negative count, row size or dimension, is refused with 1 before anything
// is made.  A completing call checks that the pool handed its handle out.
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/pelk_log.h"
#include "core/external_input.h"
#include "es/alg_base.h"
#include "es/pelk_comm_rpc.h"

namespace pelk {
namespace {

// Bytes of one float32 value: row byte sizes are divided by it to give value counts, and
// dimensions are multiplied by it to give row byte sizes.
constexpr uint64_t FLOAT_BYTES = 4;

// a x b / 4 with a, b not negative, false when a x b does not fit in 64 bits or the
// quotient is above the operation limit.
bool RowValueCount(uint64_t keys, uint64_t itemBytes, uint64_t &count) {
    // Worked case: 1000 keys of 512-byte rows give 512000 bytes, so 128000 values; a row size that
    // is not a multiple of 4 loses the remainder, as 3 keys of 6 bytes give 18 bytes and 4 values.
    uint64_t bytes = 0;
    if (__builtin_mul_overflow(keys, itemBytes, &bytes)) {
        return false;
    }
    // The count is stored before the limit test, so a refused count still lands in the caller's
    // variable; callers act only on the returned flag.
    count = bytes / FLOAT_BYTES;
    return count <= PELK_MAX_OP_COUNT;
}

// keys x dimension, false as above.
bool DimValueCount(uint64_t keys, uint64_t dim, uint64_t &count) {
    // On overflow the builtin still writes the wrapped product into count, and the && keeps the
    // limit test from running then; 2000 keys of dimension 64 give 128000.
    return !__builtin_mul_overflow(keys, dim, &count) && count <= PELK_MAX_OP_COUNT;
}

// Only logs; every caller returns PELK_E_BAD_PARAM itself after this line.
void RefuseCounts(const char *func, int32_t tag, long long keys, long long size) {
    PELK_ERROR("[%s]tag[%d]: %lld keys of row size or dimension %lld is refused", func, tag, keys,
               size);
}

// The value counts of keyMaxNum rows of itemBytes each and, when fewer are in use, of
// keyNum rows; false, with the refusal logged, when a count cannot be formed.
bool RowCounts(const char *func, int32_t tag, uint64_t keyMaxNum, uint64_t keyNum,
               int64_t itemBytes, uint64_t &valueCount, uint64_t &usedCount) {
    // The sign test comes first so a negative int32 row size never reaches the cast and turns into
    // a huge unsigned size. The used count is formed only when fewer keys are in use; otherwise
    // usedCount keeps the caller's 0, which SetKeyNumAndValCount then ignores. Example: keyMaxNum
    // 1000, keyNum 200, itemBytes 256 give valueCount 64000 and usedCount 12800.
    if (itemBytes < 0 || !RowValueCount(keyMaxNum, static_cast<uint64_t>(itemBytes), valueCount) ||
        (keyNum < keyMaxNum &&
         !RowValueCount(keyNum, static_cast<uint64_t>(itemBytes), usedCount))) {
        RefuseCounts(func, tag, static_cast<long long>(keyMaxNum), itemBytes);
        return false;
    }
    return true;
}

// A request record taken from the pool: its parameter block is cleared; none left
// answers PELK_E_PTR.
PelkResult TakenRequest(const char *func, EsOperator *op) {
    if (op == nullptr) {
        PELK_ERROR("[%s]errNo[0x%016llx] ptr [%s] is nullptr, return PELK_E_PTR", func,
                   PelkLibErrNo(PELK_E_PTR), "ptr");
        return PELK_E_PTR;
    }
    // Pooled records are handed out again, so fields such as psMap, workerList or reqStatus of an
    // earlier request must not carry into this one.
    op->param_ = EmbeddingServiceParam();
    return PELK_OK;
}

}  // namespace

// Narrows a request already filled with the maximum key count and the full value count. Only a
// used key count strictly between 0 and keyMaxNum replaces both fields: keyNum 200 of 1000 sets
// keyNum 200 and the given used value count, while keyNum 0 or 1000 only warns and leaves the
// maximum. It never fails.
PelkResult PelkCommRpc::SetKeyNumAndValCount(EsOperator &request, uint64_t keyNum,
                                             uint64_t keyMaxNum, uint64_t valueCount) {
    PELK_DEBUG("keyMaxNum[%llu] keyNum[%llu] valueCount[%llu]",
               static_cast<unsigned long long>(keyMaxNum), static_cast<unsigned long long>(keyNum),
               static_cast<unsigned long long>(valueCount));
    if (keyNum != 0 && keyNum < keyMaxNum) {
        request.param_.keyNum = keyNum;
        request.param_.valueCount = valueCount;
        return PELK_OK;
    }
    PELK_WARNING("keyNum[%llu] >= keyMaxNum[%llu], or keyNum is 0, use default keyMaxNum",
                 static_cast<unsigned long long>(keyNum),
                 static_cast<unsigned long long>(keyMaxNum));
    return PELK_OK;
}

// Fills a request from the caller's record. Both signed sizes are tested before the cast, so 1000
// keys of dimension 64 give 64000 values and a row of 256 bytes, while a negative dimension is
// refused before the request is touched.
PelkResult PelkCommRpc::CollRemotePairedParaAssign(EsOperator &request,
                                                   const RimoRemoteOperationParams &params) {
    uint64_t valueCount = 0;
    if (params.keyMaxNum < 0 || params.valueDim < 0 ||
        !DimValueCount(static_cast<uint64_t>(params.keyMaxNum),
                       static_cast<uint64_t>(params.valueDim), valueCount)) {
        RefuseCounts(__func__, params.tag, params.keyMaxNum, params.valueDim);
        return PELK_E_BAD_PARAM;
    }
    EmbeddingServiceParam &p = request.param_;
    p.tag = params.tag;
    p.tagText = std::to_string(params.tag);
    p.keys = params.keyAddr;
    p.keyType = PELK_DATA_TYPE_UINT64;
    p.keyNum = static_cast<uint64_t>(params.keyMaxNum);
    p.valueCount = valueCount;
    p.values = params.value;
    p.valueType = PELK_DATA_TYPE_FLOAT32;
    p.tableId = static_cast<uint32_t *>(params.tableId);
    p.tableIdAddr = static_cast<uint32_t *>(params.tableId);
    p.insertFlag = static_cast<uint32_t>(params.insertFlag);
    p.valueItemSize = static_cast<uint32_t>(params.valueDim) * FLOAT_BYTES;
    p.stream = params.stream;
    p.indices = params.indices;
    p.numUniqued = params.numUniqued;
    p.psSeg = params.psSeg;
    p.psSegNum = params.psSegNum;
    // flags keeps the raw counter switch, while enableKeyCounter is set only when that switch is
    // exactly 1.
    p.flags = params.enableKeyCounter;
    p.enableKeyCounter = params.enableKeyCounter == 1;
    p.disableUnique = params.disableUnique != 0;
    p.intZerocpyFlag = params.intZerocpyFlag;
    p.outZerocpyFlag = params.outZerocpyFlag;
    p.globalStepAddr = static_cast<int64_t *>(params.auxAddr2);
    p.keyNumInput = params.keyNumInput;
    p.uniqueIndices = params.uniqueIndices;
    p.uniqued = params.uniqued != 0;
    p.keyCount = params.auxAddr1;
    // The larger of the two dimensions is kept, so a maxEmbeddingDim of 0 with valueDim 64 yields
    // 64.
    p.maxEmbeddingDim =
        params.maxEmbeddingDim > params.valueDim ? params.maxEmbeddingDim : params.valueDim;
    p.resourceName = params.name;
    return PELK_OK;
}

PelkResult PelkCommRpc::RunCollLookup(EsOperator &op, uint64_t keyNum, uint64_t valueCount) {
    PelkImplRpc *impl = Rpc();
    PELK_CHK_PTR_SP(impl);
    const EmbeddingServiceParam &p = op.param_;
    // Read while the request still holds the caller's maximum, before SetKeyNumAndValCount may
    // narrow p.keyNum.
    const uint64_t keyMaxNum = p.keyNum;
    // The workspace is registered while the request still carries the full key and value counts;
    // the used counts are set only after it.
    PELK_CHK(impl->RegEsWorkSpaceResource(&op));
    PELK_CHK(SetKeyNumAndValCount(op, keyNum, keyMaxNum, valueCount));
    // Makes sure the tag has its shared lookup executor (no own request), then queues any move of
    // the tag's transfer buffers on the stream ahead of the lookup's kernels.
    PELK_CHK(impl->RegRemoteLookUpExecutor(p.tag, true, true, nullptr));
    PELK_CHK(impl->FollowTransferMems(p.tag, p.stream));
    // The opType the caller set picks the road: the paired lookup, or the plain one for every
    // other type.
    if (p.opType == EmbeddingServiceParam::OP_COLL_REMOTE_LOOKUP_PAIRED) {
        PELK_CHK(impl->CollRemoteLookUpPaired(&op));
    } else {
        PELK_CHK(impl->CollRemoteLookUp(&op));
    }
    return PELK_OK;
}

// Blocking lookup: the request lives on this call's stack, so it is never pooled and needs no
// completing call. Counts are checked before anything is registered.
PelkResult PelkCommRpc::CollRemoteLookup(int32_t tag, void *keys, uint32_t keyMaxNum, void *values,
                                         void *tableId, int32_t insertFlag, int32_t valueItemSize,
                                         void *stream, int32_t flags, int32_t maxEmbeddingDim,
                                         uint64_t keyNum) {
    uint64_t valueCount = 0;
    uint64_t usedCount = 0;
    if (!RowCounts(__func__, tag, keyMaxNum, keyNum, valueItemSize, valueCount, usedCount)) {
        return PELK_E_BAD_PARAM;
    }
    EsOperator op;
    EmbeddingServiceParam &p = op.param_;
    p.opType = EmbeddingServiceParam::OP_COLL_REMOTE_LOOKUP;
    p.tag = tag;
    p.tagText = std::to_string(tag);
    p.keys = keys;
    p.keyNum = keyMaxNum;
    p.keyType = PELK_DATA_TYPE_UINT64;
    p.values = values;
    p.valueType = PELK_DATA_TYPE_FLOAT32;
    p.valueCount = valueCount;
    p.tableId = static_cast<uint32_t *>(tableId);
    p.tableIdAddr = static_cast<uint32_t *>(tableId);
    p.insertFlag = static_cast<uint32_t>(insertFlag);
    p.valueItemSize = static_cast<uint32_t>(valueItemSize);
    p.stream = stream;
    p.flags = static_cast<uint32_t>(flags);
    // Any flags value other than 1 leaves the key counter off.
    p.enableKeyCounter = flags == 1;
    p.maxEmbeddingDim = maxEmbeddingDim;
    p.paired = false;
    p.disableUnique = false;
    p.uniqued = false;
    p.intZerocpyFlag = 0;
    p.outZerocpyFlag = 0;
    PELK_CHK(RunCollLookup(op, keyNum, usedCount));
    return PELK_OK;
}

// Shared by the three lookups that take the caller's record. Invalid key or dimension values are
// refused inside CollRemotePairedParaAssign before any registration.
PelkResult PelkCommRpc::RunCollLookupRecord(const RimoRemoteOperationParams &params,
                                            EmbeddingServiceParam::OperatorType opType, bool paired,
                                            bool uniqued) {
    uint64_t usedCount = 0;
    if (params.valueDim < 0 || params.keyNum > PELK_MAX_OP_COUNT ||
        !DimValueCount(params.keyNum, static_cast<uint64_t>(params.valueDim), usedCount)) {
        usedCount = 0;  // the key-count rule keeps the maximum then
    }
    EsOperator op;
    PELK_CHK(CollRemotePairedParaAssign(op, params));
    EmbeddingServiceParam &p = op.param_;
    p.opType = opType;
    p.paired = paired;
    // Only the paired roads override the unique switches; the plain road keeps disableUnique and
    // uniqued as the record gave them.
    if (paired) {
        p.disableUnique = false;
        p.uniqued = uniqued;
    }
    // A key count at or above the maximum becomes 0, which SetKeyNumAndValCount reads as "use the
    // maximum": keyNum 1500 with keyMaxNum 1000 runs all 1000 keys. keyMaxNum is known
    // non-negative here because the assignment above refused it otherwise.
    const uint64_t keyNum =
        params.keyNum < static_cast<uint64_t>(params.keyMaxNum) ? params.keyNum : 0;
    PELK_CHK(RunCollLookup(op, keyNum, usedCount));
    return PELK_OK;
}

PelkResult PelkCommRpc::CollRemoteLookUp(const RimoRemoteOperationParams &params) {
    PELK_CHK(
        RunCollLookupRecord(params, EmbeddingServiceParam::OP_COLL_REMOTE_LOOKUP, false, false));
    return PELK_OK;
}

PelkResult PelkCommRpc::CollRemoteLookupPaired(const RimoRemoteOperationParams &params) {
    PELK_CHK(RunCollLookupRecord(params, EmbeddingServiceParam::OP_COLL_REMOTE_LOOKUP_PAIRED, true,
                                 false));
    return PELK_OK;
}

// Differs from CollRemoteLookupPaired only in marking the keys as already made unique.
PelkResult PelkCommRpc::CollRemoteLookupUniquedPaired(const RimoRemoteOperationParams &params) {
    PELK_CHK(RunCollLookupRecord(params, EmbeddingServiceParam::OP_COLL_REMOTE_LOOKUP_PAIRED, true,
                                 true));
    return PELK_OK;
}

// Same order as the lookup: transfer memory is made or updated with the full counts, then the
// counts are narrowed, the tag's worker-side update executor registered and buffer moves queued
// before the update runs.
PelkResult PelkCommRpc::RunCollUpdate(EsOperator &op, uint64_t keyNum, uint64_t valueCount) {
    PelkImplRpc *impl = Rpc();
    PELK_CHK_PTR_SP(impl);
    const EmbeddingServiceParam &p = op.param_;
    PELK_CHK(impl->CreateOrUpdateTransferMem(&op));
    // p.keyNum is passed as an argument before the call narrows it, so this is still the maximum.
    PELK_CHK(SetKeyNumAndValCount(op, keyNum, p.keyNum, valueCount));
    PELK_CHK(impl->RegRemoteUpdateExecutor(p.tag, true, true));
    PELK_CHK(impl->FollowTransferMems(p.tag, p.stream));
    if (p.opType == EmbeddingServiceParam::OP_COLL_REMOTE_UPDATE_PAIRED) {
        PELK_CHK(impl->CollRemoteUpdatePaired(&op));
    } else {
        PELK_CHK(impl->CollRemoteUpdate(&op));
    }
    return PELK_OK;
}

// Blocking update with the request on this call's stack, checked the same way as CollRemoteLookup
// before anything is made.
PelkResult PelkCommRpc::CollRemoteUpdate(int32_t tag, void *keys, uint32_t keyMaxNum, void *values,
                                         void *tableId, int32_t insertFlag, int32_t valueItemSize,
                                         void *stream, int32_t maxEmbeddingDim, uint64_t keyNum) {
    uint64_t valueCount = 0;
    uint64_t usedCount = 0;
    if (!RowCounts(__func__, tag, keyMaxNum, keyNum, valueItemSize, valueCount, usedCount)) {
        return PELK_E_BAD_PARAM;
    }
    EsOperator op;
    EmbeddingServiceParam &p = op.param_;
    p.opType = EmbeddingServiceParam::OP_COLL_REMOTE_UPDATE;
    p.tag = tag;
    p.keys = keys;
    p.keyNum = keyMaxNum;
    p.keyType = PELK_DATA_TYPE_UINT64;
    p.values = values;
    p.valueType = PELK_DATA_TYPE_FLOAT32;
    p.valueCount = valueCount;
    p.tableId = static_cast<uint32_t *>(tableId);
    p.insertFlag = static_cast<uint32_t>(insertFlag);
    p.valueItemSize = static_cast<uint32_t>(valueItemSize);
    p.stream = stream;
    p.maxEmbeddingDim = maxEmbeddingDim;
    p.paired = false;
    p.disableUnique = false;
    PELK_CHK(RunCollUpdate(op, keyNum, usedCount));
    return PELK_OK;
}

// As RunCollLookupRecord with the update road; uniqued keeps the value the record gave.
PelkResult PelkCommRpc::CollRemoteUpdatePaired(const RimoRemoteOperationParams &params) {
    uint64_t usedCount = 0;
    if (params.valueDim < 0 || params.keyNum > PELK_MAX_OP_COUNT ||
        !DimValueCount(params.keyNum, static_cast<uint64_t>(params.valueDim), usedCount)) {
        usedCount = 0;
    }
    EsOperator op;
    PELK_CHK(CollRemotePairedParaAssign(op, params));
    EmbeddingServiceParam &p = op.param_;
    p.opType = EmbeddingServiceParam::OP_COLL_REMOTE_UPDATE_PAIRED;
    p.disableUnique = false;
    p.paired = true;
    const uint64_t keyNum =
        params.keyNum < static_cast<uint64_t>(params.keyMaxNum) ? params.keyNum : 0;
    PELK_CHK(RunCollUpdate(op, keyNum, usedCount));
    return PELK_OK;
}

// Turns a caller's handle back into its request: null, or any pointer the pool does not report as
// handed out, logs and yields null, and every caller then answers PELK_E_PTR without touching the
// request.
EsOperator *PelkCommRpc::OutHandle(const char *func, void *request) {
    EsOperator *op = static_cast<EsOperator *>(request);
    if (op == nullptr || !esOpPool_.IsOut(op)) {
        PELK_ERROR("[%s]request[%p] is not a request handed out by this communicator", func,
                   request);
        return nullptr;
    }
    return op;
}

// Starts an asynchronous lookup completed by WaitLookupData. Counts are checked, the server map
// read, shared memory registered outside TCP mode and the tag's executor made before a pooled
// request is taken.
PelkResult PelkCommRpc::RemoteLookUp(int32_t tag, int32_t insertFlag, void *stream,
                                     int32_t &intZerocpyFlag, int32_t &outZerocpyFlag,
                                     RemoteLookupPubParams &lookupPubInfo, void *&request,
                                     uint64_t keyNum) {
    PelkImplRpc *impl = Rpc();
    PELK_CHK_PTR_SP(impl);
    uint64_t valueCount = 0;
    uint64_t usedCount = 0;
    const uint64_t keyMaxNum = lookupPubInfo.keyMaxNum;
    if (!RowCounts(__func__, tag, keyMaxNum, keyNum, lookupPubInfo.valueItemSize, valueCount,
                   usedCount)) {
        return PELK_E_BAD_PARAM;
    }
    std::map<uint32_t, uint32_t> psMap;
    PELK_CHK(impl->GetPsMap(psMap));
    if (!GetExternalInputPelkIsTcpMode()) {
        PELK_CHK(impl->RegisterShareMemory());
    }
    PELK_CHK(impl->RegRemoteLookUpExecutor(tag, true, false, nullptr));
    EsOperator *op = EsOpNew();
    PELK_CHK(TakenRequest(__func__, op));
    // The handle is given to the caller as soon as the record is taken, so when a later step fails
    // the caller still holds a handed-out request.
    request = op;
    EmbeddingServiceParam &p = op->param_;
    p.opType = EmbeddingServiceParam::OP_REMOTE_LOOKUP;
    p.keyNum = keyMaxNum;
    p.keys = lookupPubInfo.keys;
    p.tag = tag;
    p.tagText = std::to_string(tag);
    p.keyType = PELK_DATA_TYPE_UINT64;
    p.values = lookupPubInfo.value;
    p.valueType = PELK_DATA_TYPE_FLOAT32;
    p.intZerocpyFlag = intZerocpyFlag;
    p.outZerocpyFlag = outZerocpyFlag;
    p.tableId = static_cast<uint32_t *>(lookupPubInfo.tableId);
    p.insertFlag = static_cast<uint32_t>(insertFlag);
    p.valueItemSize = lookupPubInfo.valueItemSize;
    p.stream = stream;
    p.psMap = psMap;
    p.maxEmbeddingDim = static_cast<int32_t>(lookupPubInfo.maxValueItem);
    p.valueCount = valueCount;
    // Here the full count was set just above, so only a used key count below the maximum narrows
    // the request.
    PELK_CHK(SetKeyNumAndValCount(*op, keyNum, keyMaxNum, usedCount));
    PELK_CHK(impl->RemoteLookUp(op));
    return PELK_OK;
}

// Completes a RemoteLookUp handle; the values and stream given here replace those of the start.
PelkResult PelkCommRpc::WaitLookupData(int32_t tag, void *values, void *stream,
                                       int32_t &outZerocpyFlag, void *request) {
    (void)tag;  // the request keeps its own
    PelkImplRpc *impl = Rpc();
    PELK_CHK_PTR_SP(impl);
    if (request == nullptr) {
        PELK_NULL_LINE_IN(__func__, "paraPtr");
        return PELK_E_PTR;
    }
    EsOperator *op = OutHandle(__func__, request);
    if (op == nullptr) {
        return PELK_E_PTR;
    }
    EmbeddingServiceParam &p = op->param_;
    p.values = values;
    p.stream = stream;
    p.opType = EmbeddingServiceParam::OP_WAIT_LOOKUP_DATA;
    p.outZerocpyFlag = outZerocpyFlag;
    // On failure the return skips EsOpDelete, so the handle stays handed out and can be waited on
    // again.
    PELK_CHK(impl->WaitLookUpData(op));
    EsOpDelete(op);
    return PELK_OK;
}

// A server's receive of a lookup request for the tag. The caller's status is reset, and its
// pointer is kept in the request after the call returns, unlike the update receive, which clears
// its own.
PelkResult PelkCommRpc::GetLookupRequest(int32_t tag, void *&request, uint64_t *keys,
                                         uint64_t keyCount, tagReqStatus *reqStatus) {
    PelkImplRpc *impl = Rpc();
    PELK_CHK_PTR_SP(impl);
    PELK_CHK_PTR_SP(reqStatus);
    std::vector<uint32_t> workerList;
    PELK_CHK(impl->GetTagWorkerList(static_cast<uint32_t>(tag), workerList));
    PELK_CHK(impl->RegRemoteLookUpExecutor(tag, false, false, nullptr));
    *reqStatus = tagReqStatus();
    // A null from TakeReceiveRequest is answered PELK_E_PTR by TakenRequest, and request is then
    // left unchanged.
    EsOperator *op = TakeReceiveRequest(tag);
    PELK_CHK(TakenRequest(__func__, op));
    request = op;
    EmbeddingServiceParam &p = op->param_;
    p.opType = EmbeddingServiceParam::OP_GET_LOOKUP_REQUEST;
    p.tag = tag;
    p.tagText = std::to_string(tag);
    p.keys = keys;
    p.keyNum = keyCount;
    p.keyType = PELK_DATA_TYPE_UINT64;
    p.workerList = std::move(workerList);
    p.reqStatus = reqStatus;
    p.getRequestParam.commHandle = this;
    const PelkResult ret = impl->GetLookupRequest(op);
    // A failed receive is handed to KeepFailedReceive with the handle already given to the caller.
    if (ret != PELK_OK) {
        KeepFailedReceive(tag, op);
    }
    PELK_CHK(ret);
    return PELK_OK;
}

// Answers a lookup handle with count values of valueType; requestSlot points at the caller's
// sendRequest so the send's own request is written there.
PelkResult PelkCommRpc::IsetLookupResponse(void *values, uint32_t count, PelkDataType valueType,
                                           void *request, void *&sendRequest) {
    PelkImplRpc *impl = Rpc();
    PELK_CHK_PTR_SP(impl);
    EsOperator *op = OutHandle(__func__, request);
    if (op == nullptr) {
        return PELK_E_PTR;
    }
    uint32_t valueSize = 0;
    PELK_CHK(EsValueTypeSize(valueType, valueSize));  // refused before the request changes
    EmbeddingServiceParam &p = op->param_;
    p.values = values;
    p.valueCount = count;
    p.valueType = valueType;
    p.requestSlot = reinterpret_cast<PelkRequestInfo **>(&sendRequest);
    p.opType = EmbeddingServiceParam::OP_SET_LOOKUP_RESPONSE;
    const PelkResult ret = impl->IsetLookupResponse(op);
    if (ret != PELK_OK) {
        // The answer's one send did not go: the handle stays out, and the next answer
        // builds its steps afresh instead of running this one's again.
        op->taskQueue.clear();
    }
    PELK_CHK(ret);
    // The record goes back to the pool only after the response succeeded.
    EsOpDelete(op);
    return PELK_OK;
}

PelkResult PelkCommRpc::CollRecvUpdateRequest(void *keys, int32_t keyCount, PelkDataType keyType,
                                              void *values, int32_t valueCount,
                                              PelkDataType valueType, int32_t tag, void *&request,
                                              tagUpdateReqStatus *updateReqStatus) {
    PelkImplRpc *impl = Rpc();
    PELK_CHK_PTR_SP(impl);
    // Negative counts are refused before a record is taken, so nothing has to be kept or returned.
    if (keyCount < 0 || valueCount < 0) {
        RefuseCounts(__func__, tag, keyCount, valueCount);
        return PELK_E_BAD_PARAM;
    }
    EsOperator *op = TakeReceiveRequest(tag);
    PELK_CHK(TakenRequest(__func__, op));
    request = op;
    tagReqStatus status;
    EmbeddingServiceParam &p = op->param_;
    p.opType = EmbeddingServiceParam::OP_RECV_UPDATE_REQUEST;
    p.tag = tag;
    p.tagText = std::to_string(tag);
    p.keys = keys;
    p.keyNum = static_cast<uint64_t>(keyCount);
    p.valueCount = static_cast<uint64_t>(valueCount);
    p.keyType = keyType;
    p.values = values;
    p.valueType = valueType;
    p.reqStatus = &status;
    p.updateReqStatus = updateReqStatus;
    p.getRequestParam.commHandle = this;
    // The steps are chained through ret rather than PELK_CHK so that, whichever fails, the status
    // pointer is cleared and KeepFailedReceive runs for the handle already given to the caller.
    PelkResult ret = impl->RegEsPsTransferMem(op);
    if (ret == PELK_OK) {
        ret = impl->RegRemoteUpdateExecutor(tag, false, false);
    }
    if (ret == PELK_OK) {
        ret = impl->GetWorkerList(p.workerList);
    }
    if (ret == PELK_OK) {
        ret = impl->GetPsMap(p.serverMap);
    }
    if (ret == PELK_OK) {
        ret = impl->CollRecvUpdateRequest(op);
    }
    // The status lives on this call's stack: the request must not keep it.
    p.reqStatus = nullptr;
    if (ret == PELK_OK) {
        // The caller's status is optional; table id and global step are copied out only after a
        // successful receive.
        if (updateReqStatus != nullptr) {
            updateReqStatus->tableId = status.tableId;
            updateReqStatus->globalStep = status.globalStep;
        }
        // The received table id is kept on the request for its later response.
        p.recvTableId = status.tableId;
        if (updateReqStatus != nullptr && updateReqStatus->actualKeyCount == 0) {
            // An empty update is answered at once.
            void *sent = nullptr;
            // This response ends the handle with EsOpDelete on success, so the caller must not
            // answer this request again; if it fails, the handle is kept like a failed receive.
            ret = IsendUpdateResponse(op, sent);
        }
    }
    if (ret != PELK_OK) {
        // As a failed lookup receive: the handle stays taken and valid, and the tag's next
        // receive takes the object again.
        KeepFailedReceive(tag, op);
    }
    PELK_CHK(ret);
    return PELK_OK;
}

// Completes a CollRecvUpdateRequest handle; as with the lookup response, only success returns it
// to the pool.
PelkResult PelkCommRpc::IsendUpdateResponse(void *request, void *&sendRequest) {
    PelkImplRpc *impl = Rpc();
    PELK_CHK_PTR_SP(impl);
    EsOperator *op = OutHandle(__func__, request);
    if (op == nullptr) {
        return PELK_E_PTR;
    }
    EmbeddingServiceParam &p = op->param_;
    p.requestSlot = reinterpret_cast<PelkRequestInfo **>(&sendRequest);
    p.opType = EmbeddingServiceParam::OP_ISEND_UPDATE_RESPONSE;
    PELK_CHK(impl->IsendUpdateResponse(op));
    EsOpDelete(op);
    return PELK_OK;
}

}  // namespace pelk
