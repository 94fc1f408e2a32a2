// The device-cache update algorithm's steps.
#include "es/alg_kyto_remote_update.h"

#include <memory>
#include <new>
#include <utility>

#include "common/pelk_log.h"

namespace pelk {

namespace {

// One ReduceSumTask of kind `type` copied from the request.
PelkResult AppendReduceSum(EsOperator *op, OpTaskType type, const char *ptrName) {
    // Copies the request into one ReduceSumTask whose kind is all the five callers below vary. The
    // record goes to the back of op's taskQueue, which owns it from then on. If the allocation
    // fails, nothing is queued and PELK_E_PTR is returned.
    PELK_CHK_PTR(op);
    const EmbeddingServiceParam &param = op->param_;
    std::unique_ptr<ReduceSumTask> task(new (std::nothrow) ReduceSumTask(type, param.tag));
    if (task == nullptr) {
        PELK_NULL_LINE_IN("AlgUpdate", ptrName);
        return PELK_E_PTR;
    }
    task->keys = param.keys;
    task->keyNum = param.keyNum;
    task->value = param.values;
    // valueItemSize passes through int32 and int64 before becoming uint64, so the size is read as
    // a 32-bit signed number; a size of 256 arrives as 256.
    task->valueItemSize =
        static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(param.valueItemSize)));
    task->keyTransferMem = param.keyTransferMem;
    task->valueTransferMem = param.valueTransferMem;
    task->rdmaEnveInfosTransferMem = param.rdmaEnveInfosTransferMem;
    task->paired = param.paired ? 1 : 0;
    task->haveRdmaConn = param.haveRdmaConn ? 1 : 0;
    task->comm = param.comm;
    // The record's tableId takes the request's recvTableId, while tableIdAddr takes the request's
    // tableId; the lookup's batch copy pairs them the same way.
    task->tableId = param.recvTableId;
    task->tableIdAddr = param.tableId;
    task->globalStepAddr = param.globalStepAddr;
    op->taskQueue.push_back(std::move(task));
    return PELK_OK;
}

}  // namespace

AlgKytoRemoteUpdate::AlgKytoRemoteUpdate() {
    using P = EmbeddingServiceParam;
    // Maps seven operator types to their steps. The lambdas capture this, which stays valid
    // because the table is a member of the same object.
    funcTable_ = {
        {P::OP_KYTO_UPDATE, [this](EsOperator *op) { return AlgUpdate(op); }},
        {P::OP_KYTO_WAIT_UPDATE, [this](EsOperator *op) { return AlgWaitUpdate(op); }},
        {P::OP_UPDATE_REDUCE_SUM, [this](EsOperator *op) { return AlgUpdateReduceSum(op); }},
        {P::OP_UPDATE_KEY_REDUCE, [this](EsOperator *op) { return AlgUpdateKeyReduce(op); }},
        {P::OP_UPDATE_SEND_REQUEST, [this](EsOperator *op) { return AlgUpdateSendRequest(op); }},
        {P::OP_UPDATE_RECV_RESPONSE, [this](EsOperator *op) { return AlgUpdateRecvResponse(op); }},
        {P::OP_UPDATE_RESET_UNIQUE_HANDLE,
         [this](EsOperator *op) { return AlgUpdateResetUniqueHandle(op); }},
    };
}

AlgKytoRemoteUpdate::~AlgKytoRemoteUpdate() = default;

PelkResult AlgKytoRemoteUpdate::Process(void *op) {
    // Every step reached through funcTable_ only appends records to the operator's taskQueue; none
    // of them runs a record.
    return Dispatch(funcTable_, op);
}

PelkResult AlgKytoRemoteUpdate::AlgUpdate(EsOperator *op) {
    // The update, reduce-sum, send-request, recv-response and reset-handle steps differ only in
    // the record kind and the name they log on a failed allocation.
    PELK_CHK(AppendReduceSum(op, OpTaskType::TASK_KYTO_UPDATE, "reduceSumTaskkPtr"));
    return PELK_OK;
}

PelkResult AlgKytoRemoteUpdate::AlgUpdateReduceSum(EsOperator *op) {
    PELK_CHK(AppendReduceSum(op, OpTaskType::TASK_REDUCE_SUM, "reduceSumTaskkPtr"));
    return PELK_OK;
}

PelkResult AlgKytoRemoteUpdate::AlgUpdateSendRequest(EsOperator *op) {
    PELK_CHK(AppendReduceSum(op, OpTaskType::TASK_UPDATE_SEND_REQUEST, "updateTransTaskPtr"));
    return PELK_OK;
}

PelkResult AlgKytoRemoteUpdate::AlgUpdateRecvResponse(EsOperator *op) {
    PELK_CHK(AppendReduceSum(op, OpTaskType::TASK_UPDATE_RECV_RESPONSE, "updateTransTaskPtr"));
    return PELK_OK;
}

PelkResult AlgKytoRemoteUpdate::AlgUpdateResetUniqueHandle(EsOperator *op) {
    PELK_CHK(AppendReduceSum(op, OpTaskType::TASK_RESET_UNIQUE_HANDLE, "updateTransTaskPtr"));
    return PELK_OK;
}

PelkResult AlgKytoRemoteUpdate::AlgUpdateKeyReduce(EsOperator *op) {
    PELK_CHK_PTR(op);
    const EmbeddingServiceParam &param = op->param_;
    // Unlike AppendReduceSum, this record takes the tag through a field and carries valueType, but
    // it gets no comm, table or global-step fields.
    std::unique_ptr<KeyReduceTask> task(new (std::nothrow) KeyReduceTask());
    if (task == nullptr) {
        PELK_NULL_LINE_IN(__func__, "keyReduceTask");
        return PELK_E_PTR;
    }
    task->tag = param.tag;
    task->keys = param.keys;
    task->keyNum = param.keyNum;
    task->value = param.values;
    task->valueItemSize =
        static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(param.valueItemSize)));
    task->keyTransferMem = param.keyTransferMem;
    task->valueTransferMem = param.valueTransferMem;
    task->rdmaEnveInfosTransferMem = param.rdmaEnveInfosTransferMem;
    task->haveRdmaConn = param.haveRdmaConn ? 1 : 0;
    task->valueDataType = param.valueType;
    // withIndices mirrors paired. The index and server-segment fields are copied only for a paired
    // request; otherwise they keep KeyReduceTask's defaults.
    task->withIndices = param.paired ? 1 : 0;
    if (param.paired) {
        task->indices = param.indices;
        task->numUniqued = param.numUniqued;
        task->psSeg = param.psSeg;
        task->psSegNum = param.psSegNum;
    }
    op->taskQueue.push_back(std::move(task));
    return PELK_OK;
}

PelkResult AlgKytoRemoteUpdate::AlgWaitUpdate(EsOperator *op) {
    PELK_CHK_PTR(op);
    const EmbeddingServiceParam &param = op->param_;
    uint64_t offset = 0;
    // Each entry of psValueBytes is a peer rank and a byte count, since the receive is typed int8.
    // With {(2,100),(5,40)}, the receives land at values+0 for 100 bytes and at values+100 for 40
    // bytes, so values must hold the sum of all counts.
    for (const auto &entry : param.psValueBytes) {
        // Unlike the lookup's wait step, these receives carry no tag, stream or local rank.
        std::unique_ptr<TransTask> task(new (std::nothrow) TransTask(OpTaskType::TASK_RECV));
        // A failed allocation returns at once, and the receives already queued for earlier servers
        // stay in the queue.
        if (task == nullptr) {
            PELK_NULL_LINE_IN(__func__, "transTaskPtr");
            return PELK_E_PTR;
        }
        task->peerRank = entry.first;
        task->count = entry.second;
        task->dataType = PELK_DATA_TYPE_INT8;
        task->recvBuf = static_cast<uint8_t *>(param.values) + offset;
        op->taskQueue.push_back(std::move(task));
        offset += entry.second;
    }
    return PELK_OK;
}

}  // namespace pelk
