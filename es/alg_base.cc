// Dispatch and the shared steps of every embedding-service algorithm.
#include "es/alg_base.h"

#include <memory>
#include <new>
#include <string>
#include <utility>

#include "common/pelk_log.h"

namespace pelk {

// PelkDataTypeSize answers 0 for a type it cannot size, and that 0 is what marks the type as
// unsupported here.
PelkResult EsValueTypeSize(PelkDataType type, uint32_t &size) {
    size = PelkDataTypeSize(type);
    if (size == 0) {
        PELK_ERROR("[Get][DataSizeByType]errNo[0x%016llx] data type[%s] out of range[%d, %d]",
                   PelkLibErrNo(PELK_E_INNER), GetDataTypeEnumStr(type).c_str(), 0,
                   static_cast<int32_t>(PELK_SIZE_TABLE_LEN) - 1);
        return PELK_E_BAD_PARAM;
    }
    return PELK_OK;
}

// The handler is found by the request's opType, and its result is passed on through PELK_CHK_IN.
// An opType missing from the table is refused as a bad parameter.
PelkResult AlgEmbeddingService::Dispatch(const StepTable &table, void *op) {
    if (op == nullptr) {
        PELK_NULL_LINE_IN("Process", "opPtr");
        return PELK_E_PTR;
    }
    auto *request = static_cast<EsOperator *>(op);
    const auto it = table.find(request->param_.opType);
    if (it == table.end()) {
        PELK_ERROR("[Process]funcTable_ without opType[%u]",
                   static_cast<uint32_t>(request->param_.opType));
        return PELK_E_BAD_PARAM;
    }
    PELK_CHK_IN("Process", it->second(request));
    return PELK_OK;
}

// A single wait task is built from the param fields and moved onto the operator's queue, which
// then owns it.
PelkResult AlgEmbeddingService::AppendWaitSome(EsOperator *op) {
    PELK_CHK_PTR(op);
    const EmbeddingServiceParam &param = op->param_;
    std::unique_ptr<WaitSomeTask> task(new (std::nothrow) WaitSomeTask());
    if (task == nullptr) {
        PELK_NULL_LINE_IN("AlgWaitSome", "transTaskPtr");
        return PELK_E_PTR;
    }
    task->requestCount = param.waitCount;
    task->requests = param.waitRequests;
    task->completedCount = param.completedCount;
    task->completedIndices = param.completedIndices;
    task->statuses = param.statuses;
    op->taskQueue.push_back(std::move(task));
    return PELK_OK;
}

PelkResult AlgEmbeddingService::AlgServiceCancel(EsOperator *op) {
    PELK_CHK_PTR(op);
    // A worker's value transfer block is the second of its list; a worker with fewer
    // blocks is sent the word from this object.
    std::map<uint32_t, DeviceMem> mems;
    for (const auto &entry : op->param_.workerTransferMems) {
        if (entry.second.size() >= 2) {
            // std::next on begin picks the second block; the size test above guarantees it exists.
            mems[entry.first] = *std::next(entry.second.begin());
        }
    }
    PELK_CHK(
        PushSendSignalTask(&sendSignal_, op->param_.workerList, mems, op, OpTaskType::TASK_SEND));
    return PELK_OK;
}

// There are two passes: first a copy of the signal word into each listed rank's block, then one
// send per rank. All copies sit in the queue ahead of all sends. A rank without a block gets no
// copy but still gets a send of the word itself.
PelkResult AlgEmbeddingService::PushSendSignalTask(const uint32_t *signal,
                                                   const std::vector<uint32_t> &ranks,
                                                   const std::map<uint32_t, DeviceMem> &mems,
                                                   EsOperator *op, OpTaskType taskType) {
    PELK_CHK_PTR(op);
    PELK_CHK_PTR(signal);
    EmbeddingServiceParam &param = op->param_;
    std::map<uint32_t, void *> signalBufs;
    for (const uint32_t rank : ranks) {
        const auto it = mems.find(rank);
        if (it == mems.end()) {
            continue;
        }
        std::unique_ptr<MemTask> copy(new (std::nothrow) MemTask());
        if (copy == nullptr) {
            return PELK_E_PTR;
        }
        copy->src = const_cast<uint32_t *>(signal);
        copy->dst = it->second.ptr();
        copy->dstMax = it->second.size();
        copy->byteCount = sizeof(uint32_t);
        signalBufs[rank] = it->second.ptr();
        op->taskQueue.push_back(std::move(copy));
    }
    for (const uint32_t rank : ranks) {
        std::unique_ptr<TransTask> send(new (std::nothrow) TransTask(taskType, param.tag));
        if (send == nullptr) {
            PELK_NULL_LINE_IN(__func__, "transTaskPtr");
            return PELK_E_PTR;
        }
        send->peerRank = rank;
        send->localRank = param.rankId;
        // The word is sent as sizeof(uint32_t), that is 4 elements of the one-byte INT8 type.
        send->count = sizeof(uint32_t);
        send->dataType = PELK_DATA_TYPE_INT8;
        const auto buf = signalBufs.find(rank);
        send->sendBuf = (buf != signalBufs.end() && buf->second != nullptr)
                            ? buf->second
                            : const_cast<uint32_t *>(signal);
        send->requestOut = param.requestSlot;
        send->isSignal = 1;
        op->taskQueue.push_back(std::move(send));
    }
    return PELK_OK;
}

// Each rank gets one send of a single INT8 element. It comes from the first block of the rank's
// list when that exists and is non-null, otherwise from defaultBuf.
PelkResult AlgEmbeddingService::SendNoSignalTask(
    const std::vector<uint32_t> &ranks, const std::map<uint32_t, std::list<DeviceMem>> &mems,
    EsOperator *op, OpTaskType taskType, void *defaultBuf) {
    PELK_CHK_PTR(op);
    EmbeddingServiceParam &param = op->param_;
    for (const uint32_t rank : ranks) {
        std::unique_ptr<TransTask> send(new (std::nothrow) TransTask(taskType, param.tag));
        if (send == nullptr) {
            PELK_NULL_LINE_IN(__func__, "transTaskPtr");
            return PELK_E_PTR;
        }
        send->peerRank = rank;
        send->count = 1;
        send->dataType = PELK_DATA_TYPE_INT8;
        send->requestOut = param.requestSlot;
        const auto mem = mems.find(rank);
        if (mem != mems.end() && !mem->second.empty() && mem->second.front().ptr() != nullptr) {
            send->sendBuf = mem->second.front().ptr();
        } else {
            send->sendBuf = defaultBuf;
            PELK_DEBUG("rank[%u] sendMem is responseValue addr[%llu]", rank,
                       static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(defaultBuf)));
        }
        const auto addr = param.rdmaResponseAddrs.find(rank);
        // A rank without a response address ends the call with an inner error; the sends already
        // queued for earlier ranks stay in the queue.
        if (addr == param.rdmaResponseAddrs.end()) {
            PELK_ERROR("rank[%u] is not found in rdmaResponseAddrs", rank);
            return PELK_E_INNER;
        }
        send->responseAddr = addr->second.addr;
        send->responseKey = addr->second.key;
        // The memory key is a secret of the worker's registration: never logged.
        PELK_DEBUG("responseBuffer.addr[%#llx]",
                   static_cast<unsigned long long>(send->responseAddr));
        op->taskQueue.push_back(std::move(send));
    }
    return PELK_OK;
}

}  // namespace pelk
