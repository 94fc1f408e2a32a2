// The lookup algorithm's steps.
#include "es/alg_remote_lookup.h"

#include <cstdint>
#include <iterator>
#include <memory>
#include <new>
#include <utility>

#include "common/pelk_log.h"

namespace pelk {

// A chunkKeys of 0 would make the chunk arithmetic divide by zero, so 0 and any value above
// CHUNK_KEYS fall back to CHUNK_KEYS. For example, 0 and 0x80000000 both become 0x7fffffff, while
// 1000 stays 1000.
AlgRemoteLookUp::AlgRemoteLookUp(uint64_t chunkKeys)
    : chunkKeys_(chunkKeys == 0 || chunkKeys > CHUNK_KEYS ? CHUNK_KEYS : chunkKeys) {
    using P = EmbeddingServiceParam;
    // Maps fifteen operator types to their steps. The steps are called through this, and most of
    // them are virtual, so once construction is done a subclass override runs in place of the base
    // step.
    funcTable_ = {
        {P::OP_REMOTE_LOOKUP, [this](EsOperator *op) { return AlgRemoteLookup(op); }},
        {P::OP_COLL_REMOTE_LOOKUP, [this](EsOperator *op) { return AlgCollRemoteLookup(op); }},
        {P::OP_COLL_REMOTE_LOOKUP_PAIRED,
         [this](EsOperator *op) { return AlgCollRemoteLookupPaired(op); }},
        {P::OP_GET_LOOKUP_REQUEST, [this](EsOperator *op) { return AlgGetLookupRequest(op); }},
        {P::OP_WAIT_LOOKUP_DATA, [this](EsOperator *op) { return AlgWaitLookupData(op); }},
        {P::OP_SET_LOOKUP_RESPONSE, [this](EsOperator *op) { return AlgSetLookupResponse(op); }},
        {P::OP_WAIT_SOME, [this](EsOperator *op) { return AlgWaitSome(op); }},
        {P::OP_SERVICE_CANCEL, [this](EsOperator *op) { return AlgServiceCancel(op); }},
        {P::OP_KEYS_DUPLICATES, [this](EsOperator *op) { return AlgKeysDuplicates(op); }},
        {P::OP_SEND_KEYS, [this](EsOperator *op) { return AlgSendKeys(op); }},
        {P::OP_RECV_VALUES, [this](EsOperator *op) { return AlgRecvValues(op); }},
        {P::OP_RECOVER_VALUE, [this](EsOperator *op) { return AlgRecoverValue(op); }},
        {P::OP_RESET_UNIQUE_HANDLE, [this](EsOperator *op) { return AlgResetUniqueHandle(op); }},
        {P::OP_RESET_UNIQUE_TASK, [this](EsOperator *op) { return AlgResetUniqueTask(op); }},
        {P::OP_WAIT_SEND_KEY_FINISH, [this](EsOperator *op) { return AlgWaitSendKeyFinish(op); }},
    };
}

AlgRemoteLookUp::~AlgRemoteLookUp() = default;

PelkResult AlgRemoteLookUp::Process(void *op) {
    return Dispatch(funcTable_, op);
}

// Copies the request field by field. keyMaxNum and keyNum both start as the request's keyNum, and
// the chunk fields come from the request until a caller overwrites them. tableId takes
// recvTableId, while tableIdAddr takes tableId; taskType is left as the record was built.
void AlgRemoteLookUp::FillBatch(const EmbeddingServiceParam &param, PartitionMapTask &task) {
    task.keys = param.keys;
    task.value = param.values;
    task.keyNumInput = param.keyNumInput;
    task.uniqueIndices = param.uniqueIndices;
    task.indices = param.indices;
    task.numUniqued = param.numUniqued;
    task.psSeg = param.psSeg;
    task.psSegNum = param.psSegNum;
    task.stream = param.stream;
    // Read as a signed 32-bit number and then widened, so a size such as 256 arrives as 256.
    task.valueItemSize = static_cast<int64_t>(static_cast<int32_t>(param.valueItemSize));
    task.keyTransferMem = param.keyTransferMem;
    task.valueTransferMem = param.valueTransferMem;
    task.keyCount = param.keyCount;
    task.rdmaEnveInfosTransferMem = param.rdmaEnveInfosTransferMem;
    task.rdmaEnveInfosTransferMemSize = param.rdmaEnveInfosTransferMemSize;
    task.workerspaceMemSize = param.workerspaceMemSize;
    task.comm = param.comm;
    task.kernelTableIdAddr = param.tableIdAddr;
    task.insertFlag = param.insertFlag;
    task.intZerocpyFlag = param.intZerocpyFlag;
    task.outZerocpyFlag = param.outZerocpyFlag;
    task.chunkIndex = param.chunkIndex;
    task.multiChunk = param.multiChunk ? 1 : 0;
    task.keyMaxNum = param.keyNum;
    task.keyNum = param.keyNum;
    task.subStreams = param.subStreams;
    task.subNotifies = param.subNotifies;
    task.tableId = param.recvTableId;
    task.tableIdAddr = param.tableId;
    task.lookupTag = param.tag;
    task.localRank = param.rankId;
    task.paired = param.paired ? 1 : 0;
    task.disableUnique = param.disableUnique ? 1 : 0;
    task.uniqued = param.uniqued ? 1 : 0;
    task.haveRdmaConn = param.haveRdmaConn ? 1 : 0;
    task.enableKeyCounter = param.enableKeyCounter ? 1 : 0;
}

// When copy is false, the record carries only the kind given to its constructor and none of the
// request's fields; the reset-handle and wait-send-key steps append such bare records.
PelkResult AlgRemoteLookUp::AppendBatch(EsOperator *op, OpTaskType type, bool copy) {
    PELK_CHK_PTR(op);
    std::unique_ptr<PartitionMapTask> task(new (std::nothrow) PartitionMapTask(type));
    if (task == nullptr) {
        PELK_NULL_LINE_IN(__func__, "partitionMapTaskPtr");
        return PELK_E_PTR;
    }
    if (copy) {
        FillBatch(op->param_, *task);
        task->taskType = type;
    }
    // Ownership moves to the queue, so callers reach the new record through taskQueue.back().
    op->taskQueue.push_back(std::move(task));
    return PELK_OK;
}

void AlgRemoteLookUp::AlgCollRemoteLookupParaAssign(const EsOperator *op,
                                                    PartitionMapTask &task) const {
    FillBatch(op->param_, task);
    // The transfer sizes cover the whole request, not one chunk: with keyNum 1000 and
    // valueItemSize 64, the key block is 8000 bytes and the value block 64000 bytes.
    task.keyTransferMemSize = task.keyMaxNum * sizeof(uint64_t);
    task.valueTransferMemSize = task.keyMaxNum * static_cast<uint64_t>(task.valueItemSize);
    // Overrides the enableKeyCounter that FillBatch copied: here only a flags value of exactly 1
    // turns the counter on.
    task.enableKeyCounter = op->param_.flags == 1 ? 1 : 0;
    task.taskType = OpTaskType::TASK_REMOTE_LOOKUP_PROCESS;
    PELK_DEBUG(
        "CollRemoteLookup enableKeyCounter[%d], disableUnique[%d], intZerocpyFlag[%d], "
        "outZerocpyFlag[%d]",
        task.enableKeyCounter, task.disableUnique, task.intZerocpyFlag, task.outZerocpyFlag);
}

namespace {

// A lookup of n keys (n > 0) in chunks of chunkKeys must number its chunks in 32 bits.
PelkResult CheckChunkCount(const char *who, uint64_t n, uint64_t chunkKeys) {
    // The last chunk index is (n - 1) / chunkKeys, which must fit the uint32 chunkIndex. With
    // chunkKeys 1, n may reach 2^32 keys (last index 2^32 - 1), and n = 2^32 + 1 is refused.
    // Callers must pass n > 0, because n - 1 wraps for zero.
    if ((n - 1) / chunkKeys > UINT32_MAX) {
        PELK_ERROR("[%s]%llu keys make more chunks of %llu keys than a chunk index counts", who,
                   static_cast<unsigned long long>(n), static_cast<unsigned long long>(chunkKeys));
        return PELK_E_BAD_PARAM;
    }
    return PELK_OK;
}

}  // namespace

PelkResult AlgRemoteLookUp::AlgCollRemoteLookup(EsOperator *op) {
    PELK_CHK_PTR(op);
    const EmbeddingServiceParam &param = op->param_;
    const uint64_t n = param.keyNum;
    const bool big = n > chunkKeys_;
    // The check runs only when n > 0, because n - 1 would wrap for an empty lookup.
    if (n > 0) {
        PELK_CHK(CheckChunkCount(__func__, n, chunkKeys_));
    }
    // A lookup without keys is one empty chunk: every server still gets its request, which
    // it answers at once, so that no server waits for this worker in vain.
    const uint64_t chunks = n == 0 ? 1 : (n - 1) / chunkKeys_ + 1;
    for (uint64_t i = 0; i < chunks; ++i) {
        std::unique_ptr<PartitionMapTask> task(new (std::nothrow) PartitionMapTask());
        if (task == nullptr) {
            PELK_NULL_LINE_IN(__func__, "partitionMapTaskPtr");
            return PELK_E_PTR;
        }
        // ParaAssign copies the request's chunk fields, and the next three lines replace them: a
        // split lookup numbers its chunks and gives each one chunkKeys_ keys, while an unsplit one
        // has chunkKeyNum 0.
        AlgCollRemoteLookupParaAssign(op, *task);
        task->chunkIndex = static_cast<uint32_t>(i);
        task->multiChunk = big ? 1 : 0;
        task->chunkKeyNum = big ? chunkKeys_ : 0;
        op->taskQueue.push_back(std::move(task));
    }
    // An unsplit lookup, including an empty one, ends here with its single record.
    if (!big) {
        return PELK_OK;
    }
    // The join of the chunks is queued before the wait for the last key send. Both carry the
    // request's tag, streams and notifies, with chunkIndex 0 and multiChunk 1.
    const OpTaskType kinds[] = {OpTaskType::TASK_RESET_UNIQUE_HANDLE,
                                OpTaskType::TASK_WAIT_SEND_KEY_FINISH};
    const char *names[] = {"resetUniqueHandleTaskPtr", "waitSendKeyFinishTaskPtr"};
    for (size_t k = 0; k < 2; ++k) {
        std::unique_ptr<ResetUniqueHandleTask> task(new (std::nothrow)
                                                        ResetUniqueHandleTask(kinds[k], param.tag));
        // On a failed allocation, the chunk records already queued stay in the queue.
        if (task == nullptr) {
            PELK_NULL_LINE_IN(__func__, names[k]);
            return PELK_E_PTR;
        }
        task->stream = param.stream;
        task->subStreams = param.subStreams;
        task->subNotifies = param.subNotifies;
        task->chunkIndex = 0;
        task->multiChunk = 1;
        op->taskQueue.push_back(std::move(task));
    }
    return PELK_OK;
}

PelkResult AlgRemoteLookUp::AlgCollRemoteLookupPaired(EsOperator *op) {
    // The paired lookup appends the same records; FillBatch copies paired into each one, so the
    // difference reaches the executor only through that field.
    return AlgCollRemoteLookup(op);
}

PelkResult AlgRemoteLookUp::AlgRemoteLookup(EsOperator *op) {
    PELK_CHK_PTR(op);
    const uint64_t n = op->param_.keyNum;
    // At most chunkKeys_ keys, zero included, make one record with its chunk fields cleared. The
    // cast of back() holds because AppendBatch has just pushed a PartitionMapTask, and PELK_CHK
    // returns before the cast if that fails.
    if (n <= chunkKeys_) {
        PELK_CHK(AppendBatch(op, OpTaskType::TASK_DROP_DUPLICATES, true));
        auto *task = static_cast<PartitionMapTask *>(op->taskQueue.back().get());
        task->chunkIndex = 0;
        task->multiChunk = 0;
        task->chunkKeyNum = 0;
        return PELK_OK;
    }
    // One batch per chunk; the executor runs them one after the other.
    PELK_CHK(CheckChunkCount(__func__, n, chunkKeys_));
    // Here n > chunkKeys_, so the loop makes ceil(n / chunkKeys_) records, the same count as the
    // collective lookup; with n = 5 and chunkKeys_ 2, it stops when i reaches 3. Unlike the
    // collective lookup, no join or wait record follows.
    for (uint64_t i = 0; i * chunkKeys_ < n; ++i) {
        PELK_CHK(AppendBatch(op, OpTaskType::TASK_DROP_DUPLICATES, true));
        auto *task = static_cast<PartitionMapTask *>(op->taskQueue.back().get());
        task->chunkIndex = static_cast<uint32_t>(i);
        task->multiChunk = 1;
        task->chunkKeyNum = chunkKeys_;
    }
    return PELK_OK;
}

PelkResult AlgRemoteLookUp::AlgGetLookupRequest(EsOperator *op) {
    PELK_CHK_PTR(op);
    const EmbeddingServiceParam &param = op->param_;
    std::unique_ptr<TransTask> task(new (std::nothrow) TransTask(OpTaskType::TASK_RECV, param.tag));
    if (task == nullptr) {
        PELK_NULL_LINE_IN(__func__, "transTaskPtr");
        return PELK_E_PTR;
    }
    // The receive may match a request from any worker in workerList; reqStatus is handed on as its
    // single output.
    task->peerList = param.workerList;
    task->count = param.keyNum;  // the capacity of `keys`; the sender sets the size
    task->dataType = PELK_DATA_TYPE_UINT64;
    task->recvBuf = param.keys;
    task->outputs.push_back(param.reqStatus);
    task->localRank = param.rankId;
    op->taskQueue.push_back(std::move(task));
    return PELK_OK;
}

PelkResult AlgRemoteLookUp::AlgWaitLookupData(EsOperator *op) {
    PELK_CHK_PTR(op);
    const EmbeddingServiceParam &param = op->param_;
    uint64_t offset = 0;
    // Each psValueBytes entry is a peer rank and a byte count, since the receive is typed int8.
    // With {(2,100),(5,40)}, server 2 fills values+0 for 100 bytes and server 5 fills values+100
    // for 40, so values must hold the sum of the counts.
    for (const auto &entry : param.psValueBytes) {
        std::unique_ptr<TransTask> task(new (std::nothrow)
                                            TransTask(OpTaskType::TASK_RECV, param.tag));
        if (task == nullptr) {
            PELK_NULL_LINE_IN(__func__, "transTaskPtr");
            return PELK_E_PTR;
        }
        task->peerRank = entry.first;
        task->count = entry.second;
        task->dataType = PELK_DATA_TYPE_INT8;
        task->recvBuf = static_cast<uint8_t *>(param.values) + offset;
        task->stream = param.stream;
        task->localRank = param.rankId;
        op->taskQueue.push_back(std::move(task));
        offset += entry.second;
    }
    return PELK_OK;
}

PelkResult AlgRemoteLookUp::AlgSetLookupResponse(EsOperator *op) {
    PELK_CHK_PTR(op);
    const EmbeddingServiceParam &param = op->param_;
    uint32_t size = 0;
    // A failed size lookup returns before anything is queued.
    PELK_CHK(EsValueTypeSize(param.valueType, size));
    void *response = param.values;
    if (!param.workerTransferMems.empty()) {
        // The lowest worker's value transfer block (its second); a worker with fewer
        // blocks, or whose block cannot hold the rows (this road never sizes it), is
        // answered from `values`.
        const std::list<DeviceMem> &blocks = param.workerTransferMems.begin()->second;
        // Computed ahead of the guard on the next line and used only when valueCount * size did
        // not overflow; for example, 10 values of 4 bytes need a block of at least 40 bytes.
        const uint64_t rowBytes = param.valueCount * size;
        // size != 0 is tested before the division by size, and that division bounds valueCount so
        // that rowBytes is exact.
        if (blocks.size() >= 2 && size != 0 && param.valueCount <= UINT64_MAX / size &&
            std::next(blocks.begin())->size() >= rowBytes) {
            const DeviceMem &block = *std::next(blocks.begin());
            std::unique_ptr<MemTask> copy(new (std::nothrow) MemTask());
            PELK_CHK_PTR_SP(copy.get());
            copy->src = param.values;
            copy->dst = block.ptr();
            copy->dstMax = block.size();
            copy->byteCount = rowBytes;
            op->taskQueue.push_back(std::move(copy));
            // The copy is queued whatever the block's pointer is; only a non-null block becomes
            // the send buffer, otherwise the send reads values.
            if (block.ptr() != nullptr) {
                response = block.ptr();
            }
        }
    }
    std::unique_ptr<TransTask> send(new (std::nothrow)
                                        TransTask(OpTaskType::TASK_ISEND, param.tag));
    if (send == nullptr) {
        PELK_NULL_LINE_IN(__func__, "transTaskPtr");
        return PELK_E_PTR;
    }
    // The response is valueCount elements of valueType, sent to the workers of workerList, and the
    // send's request goes to requestSlot.
    send->count = param.valueCount;
    send->dataType = param.valueType;
    send->sendBuf = response;
    send->peerList = param.workerList;
    send->requestOut = param.requestSlot;
    send->localRank = param.rankId;
    op->taskQueue.push_back(std::move(send));
    return PELK_OK;
}

PelkResult AlgRemoteLookUp::AlgWaitSome(EsOperator *op) {
    PELK_CHK(AppendWaitSome(op));
    return PELK_OK;
}

PelkResult AlgRemoteLookUp::AlgKeysDuplicates(EsOperator *op) {
    PELK_CHK_PTR(op);
    // The log calls the request's keyNum keyMaxNum because FillBatch also stores it in that field.
    PELK_INFO("keyMaxNum is %llu.", static_cast<unsigned long long>(op->param_.keyNum));
    PELK_CHK(AppendBatch(op, OpTaskType::TASK_KEY_REDUCE, true));
    return PELK_OK;
}

PelkResult AlgRemoteLookUp::AlgSendKeys(EsOperator *op) {
    PELK_CHK(AppendBatch(op, OpTaskType::TASK_SEND, true));
    // The cast of back() holds because PELK_CHK returns on failure, so the last record is the
    // PartitionMapTask just appended; the log prints the address of the RDMA envelope buffer.
    const auto *task = static_cast<const PartitionMapTask *>(op->taskQueue.back().get());
    PELK_DEBUG("AlgSendKeys partitionMapTaskPtr->rdmaEnveInfosTransferMem[%llu], haveRdmaConn[%d]",
               static_cast<unsigned long long>(
                   reinterpret_cast<uintptr_t>(task->rdmaEnveInfosTransferMem)),
               task->haveRdmaConn);
    return PELK_OK;
}

PelkResult AlgRemoteLookUp::AlgRecvValues(EsOperator *op) {
    // The receive, recover and reset-unique steps each append a full batch copy, differing only in
    // kind.
    PELK_CHK(AppendBatch(op, OpTaskType::TASK_RECV, true));
    return PELK_OK;
}

PelkResult AlgRemoteLookUp::AlgRecoverValue(EsOperator *op) {
    PELK_CHK(AppendBatch(op, OpTaskType::TASK_RECOVER_VALUE, true));
    return PELK_OK;
}

PelkResult AlgRemoteLookUp::AlgResetUniqueTask(EsOperator *op) {
    PELK_CHK(AppendBatch(op, OpTaskType::TASK_RESET_UNIQUE, true));
    return PELK_OK;
}

PelkResult AlgRemoteLookUp::AlgResetUniqueHandle(EsOperator *op) {
    // Unlike the join the collective lookup builds, this record is bare: it gets no tag, stream or
    // chunk fields.
    PELK_CHK(AppendBatch(op, OpTaskType::TASK_RESET_UNIQUE_HANDLE_KERNEL, false));
    return PELK_OK;
}

PelkResult AlgRemoteLookUp::AlgWaitSendKeyFinish(EsOperator *op) {
    // Also a bare record of its kind, unlike the one the collective lookup builds with streams and
    // multiChunk 1.
    PELK_CHK(AppendBatch(op, OpTaskType::TASK_WAIT_SEND_KEY_FINISH, false));
    return PELK_OK;
}

}  // namespace pelk
