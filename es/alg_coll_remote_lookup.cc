// The parameter server's collective lookup steps.
#include "es/alg_coll_remote_lookup.h"

#include <iterator>
#include <memory>
#include <new>
#include <utility>

#include "common/pelk_log.h"

namespace pelk {

// Each lambda captures `this`, so the table is good only for this object's lifetime. Process
// dispatches just these six operator types, and any other type gets PELK_E_BAD_PARAM with nothing
// appended.
AlgCollRemoteLookUp::AlgCollRemoteLookUp() {
    using P = EmbeddingServiceParam;
    funcTable_ = {
        {P::OP_REMOTE_LOOKUP, [this](EsOperator *op) { return AlgRemoteLookup(op); }},
        {P::OP_GET_LOOKUP_REQUEST, [this](EsOperator *op) { return AlgGetLookupRequest(op); }},
        {P::OP_WAIT_LOOKUP_DATA, [this](EsOperator *op) { return AlgWaitLookupData(op); }},
        {P::OP_SET_LOOKUP_RESPONSE, [this](EsOperator *op) { return AlgSetLookupResponse(op); }},
        {P::OP_WAIT_SOME, [this](EsOperator *op) { return AlgWaitSome(op); }},
        {P::OP_SERVICE_CANCEL, [this](EsOperator *op) { return AlgServiceCancel(op); }},
    };
}

AlgCollRemoteLookUp::~AlgCollRemoteLookUp() = default;

PelkResult AlgCollRemoteLookUp::Process(void *op) {
    return Dispatch(funcTable_, op);
}

// Appends one receive record and returns. The keys, the status count and the worker's rank and
// response address arrive only when the executor runs that record, by way of the outputs set
// below.
PelkResult AlgCollRemoteLookUp::AlgGetLookupRequest(EsOperator *op) {
    PELK_CHK_PTR(op);
    EmbeddingServiceParam &param = op->param_;
    // The server's dense index (its place among the servers ordered by id) starts the
    // round robin; the id itself only orders.
    bool found = false;
    // Only the first serverMap entry that maps to this server's rank counts. Example: entries 0→5,
    // 1→7, 2→9 with psRankId 7 give serverIndex 1.
    uint32_t serverIndex = 0;
    for (const auto &entry : param.serverMap) {
        if (entry.second == param.psRankId) {
            found = true;
            break;
        }
        ++serverIndex;
    }
    if (!found) {
        PELK_ERROR("[AlgGetLookupRequest]psId Is not found.rankId:[%u]", param.psRankId);
        return PELK_E_MISSING;
    }
    const uint32_t n = static_cast<uint32_t>(param.workerList.size());
    // With no workers the step succeeds but queues nothing, so no receive runs for this request.
    if (n == 0) {
        PELK_WARNING("[Alg][GetLookupRequest] worker size is zero");
        return PELK_OK;
    }
    // The worker whose turn it is comes first; the others follow in turn, so a worker that
    // stalls never holds up the requests of the rest.  The receive writes the rank it
    // took the request from.
    const uint32_t index = (serverIndex + param.roundRobinIndex) % n;
    // Example: serverIndex 1, roundRobinIndex 3 and three workers give index (1+3)%3 = 1, so
    // workerList[1] comes first.
    const uint32_t worker = param.workerList[index];
    PELK_INFO("AlgGetLookupRequest dest rank %u work index %u", worker, index);
    // A failed allocation returns PELK_E_PTR with nothing appended.
    std::unique_ptr<TransTask> task(new (std::nothrow) TransTask(OpTaskType::TASK_RECV, param.tag));
    if (task == nullptr) {
        PELK_NULL_LINE_IN(__func__, "transTaskPtr");
        return PELK_E_PTR;
    }
    task->count = param.keyNum;  // the capacity of `keys`; the sender sets the size
    if (param.waitAny) {
        PELK_INFO("AlgGetLookupRequest Using WaitAny!");
        // In wait-any mode the peer list is the worker list in its stored order, and neither
        // lookupReqStatus nor workerRank is preset. The receive's outputs supply the rank the keys
        // came from.
        task->peerList = param.workerList;
    } else {
        task->peerList.reserve(n);
        for (uint32_t i = 0; i < n; ++i) {
            // The list is rotated so that the chosen worker leads. Example: index 1 of three gives
            // workerList[1], [2], [0].
            task->peerList.push_back(param.workerList[(index + i) % n]);
        }
        PELK_DEBUG("current workerId[%u], tag[%d]", worker, param.tag);
        if (param.lookupReqStatus != nullptr) {
            param.lookupReqStatus->workerId = worker;
        }
    }
    task->recvBuf = param.keys;
    task->dataType = PELK_DATA_TYPE_UINT64;
    if (param.reqStatus != nullptr) {
        // The count is reset to 0 for this request. The executor's receive writes the real count
        // through the first output.
        param.reqStatus->actualCount = 0;
    }
    // The order must match the executor's: status, key offset, key count, rank, response address,
    // response key. The key offset and key count land in members of this object, and the response
    // step of the same request reads them there.
    task->outputs = {param.reqStatus,   &keyOffset_,         &actualKeyCount_,
                     &param.workerRank, &param.responseAddr, &param.responseKey};
    op->taskQueue.push_back(std::move(task));
    if (!param.waitAny) {
        // This is a preset only. The receive overwrites workerRank through its outputs with the
        // rank of the link the keys came on.
        param.workerRank = worker;
    }
    return PELK_OK;
}

// Uses the key offset and count that the executor wrote on receipt, so it must run after the
// request's receive has completed.
PelkResult AlgCollRemoteLookUp::AlgSetLookupResponse(EsOperator *op) {
    PELK_CHK_PTR(op);
    const EmbeddingServiceParam &param = op->param_;
    void *response = param.values;
    // With no keys there is no row width to derive and no copy, so the send reads straight from
    // param.values.
    if (actualKeyCount_ == 0) {
        PELK_INFO("[AlgCollRemoteLookUp][SetLookupResponse] actual key count is zero");
    } else {
        // Example: valueCount 640 over 10 received keys gives 64 values per key.
        const uint64_t embeddingDim = param.valueCount / actualKeyCount_;
        // Halved here, not in keyOffset_: a retried response must not halve it again.
        const uint64_t keyOffset = param.keyNum > CHUNK_KEYS ? keyOffset_ >> 1 : keyOffset_;
        PELK_DEBUG(
            "AlgCollRemoteLookUp: key offset[%llu] embeddingDim[%u] valueCount[%llu] actual key "
            "count[%llu]",
            static_cast<unsigned long long>(keyOffset), static_cast<uint32_t>(embeddingDim),
            static_cast<unsigned long long>(param.valueCount),
            static_cast<unsigned long long>(actualKeyCount_));
        const auto entry = param.workerTransferMems.find(param.workerRank);
        // Only a worker that exposes exactly two transfer blocks gets the copy, and the second
        // block is its value block. Otherwise the rows go out from param.values.
        if (entry != param.workerTransferMems.end() && entry->second.size() == 2) {
            const DeviceMem &block = *std::next(entry->second.begin());
            uint32_t size = 0;
            // A value type without a size returns here, with nothing appended by this step.
            PELK_CHK(EsValueTypeSize(param.valueType, size));
            uint64_t offset = 0;
            uint64_t bytes = 0;
            const bool wraps =
                __builtin_mul_overflow(static_cast<uint64_t>(size) * embeddingDim, keyOffset,
                                       &offset) ||
                __builtin_mul_overflow(static_cast<uint64_t>(size), param.valueCount, &bytes);
            // Example: 4-byte values, width 64 and key offset 100 give offset 25600; 640 values
            // give 2560 bytes. Both must fit in the block. Testing offset > size first keeps the
            // subtraction from wrapping.
            if (wraps || offset > block.size() || bytes > block.size() - offset) {
                PELK_ERROR(
                    "[AlgCollRemoteLookUp][SetLookupResponse] worker[%u] slice at key offset "
                    "[%llu] of [%llu] bytes lies outside its value block of [%llu] bytes",
                    param.workerRank, static_cast<unsigned long long>(keyOffset),
                    static_cast<unsigned long long>(bytes),
                    static_cast<unsigned long long>(block.size()));
                return PELK_E_BAD_PARAM;
            }
            std::unique_ptr<MemTask> copy(new (std::nothrow) MemTask());
            PELK_CHK_PTR_SP(copy.get());
            copy->src = param.values;
            copy->dst = static_cast<uint8_t *>(block.ptr()) + offset;
            copy->dstMax = block.size() - offset;
            copy->byteCount = bytes;
            // The send then reads the rows from the worker's block slice rather than from
            // param.values.
            response = copy->dst;
            op->taskQueue.push_back(std::move(copy));
            PELK_DEBUG("TransferMems is not empty. workerRankId[%u]", param.workerRank);
        }
    }
    PELK_DEBUG("WorkerRankId[%u], transferMems size[%u]", param.workerRank,
               static_cast<uint32_t>(param.workerTransferMems.size()));
    // The send is non-blocking, and its handle goes to requestSlot. If this allocation fails, a
    // copy queued above stays in the queue.
    std::unique_ptr<TransTask> send(new (std::nothrow)
                                        TransTask(OpTaskType::TASK_ISEND, param.tag));
    if (send == nullptr) {
        PELK_NULL_LINE_IN(__func__, "transTaskPtr");
        return PELK_E_PTR;
    }
    send->count = param.valueCount;
    send->dataType = param.valueType;
    send->sendBuf = response;
    send->requestOut = param.requestSlot;
    // The response address and key come from the receive's outputs, so they name the worker the
    // keys came from.
    send->responseAddr = param.responseAddr;
    send->responseKey = param.responseKey;
    send->localRank = param.rankId;
    op->taskQueue.push_back(std::move(send));
    PELK_INFO("Isend lookup response, dest rank %u", param.workerRank);
    return PELK_OK;
}

}  // namespace pelk
