// The executor base: task loop, bounded polls and the status record of a receive.
#include "es/op_executor.h"

#include <chrono>
#include <string>
#include <utility>

#include "common/pelk_log.h"
#include "core/external_input.h"
#include "infra/net/transport_heterog.h"
#include "infra/net/transport_heterog_roce.h"
#include "infra/net/transport_roce.h"
#include "infra/net/transport_shm_event.h"
#include "infra/sal.h"

namespace pelk {

namespace {

constexpr uint32_t KEY_BYTES = 8;

int64_t DefaultWaitTimeOutMs() {
    if (!GetExternalInputPelkExecTimeoutSet()) {
        return 0;
    }
    const int64_t seconds = GetExternalInputPelkExecTimeOut();
    return seconds > 0 ? seconds * 1000 : 0;
}

// The end points of a task's transfer: from its local rank to its peer, both tags its
// tag.  A rank the task leaves unset is the link's own.
PelkEndPoints TaskEnds(const TransTask &task, const TransportHeterog &transport) {
    PelkEndPoints ends;
    ends.srcCommId = 0;
    ends.srcRank = task.localRank != PELK_ES_RANK_UNSET ? task.localRank : transport.LocalRank();
    ends.srcTag = task.tag;
    ends.dstCommId = 0;
    ends.dstRank = task.peerRank != PELK_ES_RANK_UNSET ? task.peerRank : transport.RemoteRank();
    ends.dstTag = task.tag;
    return ends;
}

PelkTransferDesc TaskDesc(const TransTask &task, uint8_t flag) {
    PelkTransferDesc desc;
    desc.buffer = reinterpret_cast<uintptr_t>(task.sendBuf);
    desc.dstBuffer = 0;
    desc.count = task.count;
    desc.dataType = task.dataType;
    desc.flag = flag;
    desc.tableId = 0;
    desc.globalStep = -1;
    return desc;
}

// The RDMA link a parameter server answers a worker on (not the host NIC's own link).
bool IsPsResponseLink(TransportHeterog *transport) {
    return dynamic_cast<TransportHeterogRoce *>(transport) != nullptr &&
           dynamic_cast<TransportRoce *>(transport) == nullptr;
}

}  // namespace

OpExecutor::OpExecutor() : waitTimeOutMs_(DefaultWaitTimeOutMs()) {}

OpExecutor::~OpExecutor() = default;

void OpExecutor::RegisterTask(OpTaskType type, TaskHandler handler) {
    taskFuncTable_[type] = std::move(handler);
}

PelkResult OpExecutor::ExecuteTask(EsOperator &op, const char *who) {
    while (!op.taskQueue.empty()) {
        std::unique_ptr<OpTask> &task = op.taskQueue.front();
        if (task == nullptr) {
            PELK_NULL_LINE_IN(who, "task");
            return PELK_E_PTR;
        }
        const uint32_t kind = static_cast<uint32_t>(task->taskType);
        PELK_INFO("%s execute task: task type %u", who, kind);
        const auto it = taskFuncTable_.find(task->taskType);
        if (it == taskFuncTable_.end()) {
            PELK_ERROR("[%s]task type[%u] tag[%d] has no handler in this executor", who, kind,
                       task->tag);
            return PELK_E_BAD_PARAM;
        }
        const PelkResult ret = it->second(op, task);
        if (ret != PELK_OK) {
            PELK_TRACE_RET_IN(who, ret);
            return ret;
        }
        op.taskQueue.pop_front();
    }
    return PELK_OK;
}

PelkResult OpExecutor::PollUntil(const std::function<PelkResult(bool &done)> &test,
                                 const char *what) const {
    using Clock = std::chrono::steady_clock;
    const int64_t boundMs = waitTimeOutMs_;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(boundMs);
    while (true) {
        if (!IsRunning()) {
            PELK_INFO("%s execute abort self", what);
            return PELK_E_RETRY;
        }
        bool done = false;
        const PelkResult ret = test(done);
        if (ret != PELK_OK) {
            PELK_TRACE_RET_IN(what, ret);
            return ret;
        }
        if (done) {
            return PELK_OK;
        }
        if (boundMs > 0 && Clock::now() >= deadline) {
            PELK_ERROR("[%s]no completion within the wait bound of %lld ms", what,
                       static_cast<long long>(boundMs));
            return PELK_E_NET;
        }
        SaluSleep(POLL_SLEEP_US);
    }
}

PelkResult OpExecutor::WaitRequest(TransportHeterog *transport, PelkRequestInfo *request,
                                   PelkStatus &status, const char *what) const {
    PELK_CHK_PTR_IN(what, transport);
    PELK_CHK_PTR_IN(what, request);
    bool settled = false;  // the request went back to the link
    const PelkResult ret = PollUntil(
        [&](bool &done) {
            int flag = 0;
            const PelkResult testRet = transport->Test(request, flag, status);
            settled = flag == 1 || testRet != PELK_OK;
            done = flag == 1;
            return testRet;
        },
        what);
    if (!settled) {
        // Stopped or out of time: the link must not touch the caller's memory any more.
        const PelkResult released = transport->ReleaseRequest(request);
        if (released != PELK_OK) {
            PELK_TRACE_RET_IN(what, released);
        }
    }
    return ret;
}

PelkResult OpExecutor::Send(TransTask *task, TransportHeterog *transport) const {
    PELK_CHK_PTR(task);
    PELK_CHK_PTR(transport);
    const PelkTransferDesc desc = TaskDesc(*task, task->isSignal);
    const PelkEndPoints ends = TaskEnds(*task, *transport);
    PelkRequestInfo *request = nullptr;
    PELK_CHK(transport->Isend(desc, ends, request));
    PelkStatus status;
    PELK_CHK(WaitRequest(transport, request, status, __func__));
    return PELK_OK;
}

PelkResult OpExecutor::Isend(TransTask *task, TransportHeterog *transport,
                             PelkRequestInfo *&request) const {
    PELK_CHK_PTR(task);
    PELK_CHK_PTR(transport);
    PelkTransferDesc desc = TaskDesc(*task, 0);
    const PelkEndPoints ends = TaskEnds(*task, *transport);
    if (IsPsResponseLink(transport)) {
        PELK_DEBUG("transportPtr is TransportHeterogRoce in ps Isend, responseBuffer.addr[%#llx].",
                   static_cast<unsigned long long>(task->responseAddr));
        desc.dstBuffer = task->responseAddr;
        if (task->responseAddr != 0) {
            // A worker that named a response address (its device lookup) waits for the
            // rows there, not for a message: write them under its key.
            PelkEnvelopeDef envelope;
            envelope.state = 0;
            envelope.desc = desc;
            envelope.ends = ends;
            envelope.memKey = static_cast<uint32_t>(task->responseKey);
            envelope.errorBuffAddr = task->responseAddr;
            envelope.memKey64 = task->responseKey;
            PELK_CHK(static_cast<TransportHeterogRoce *>(transport)->IsendEnvelope(desc, envelope,
                                                                                   request));
            return PELK_OK;
        }
    }
    auto *shm = dynamic_cast<TransportShmEvent *>(transport);
    if (shm != nullptr && task->responseAddr != 0) {
        // A device worker over shared memory: the rows were copied into its value buffer
        // (the response's send buffer lies there); its completion notify tells it.
        PELK_CHK(shm->IsendInPlace(desc, ends, request));
        return PELK_OK;
    }
    PELK_CHK(transport->Isend(desc, ends, request));
    return PELK_OK;
}

void OpExecutor::GetProbeMsgInfo(TransportHeterog *transport, const PelkMessageInfoDef *msg,
                                 uint32_t &dataType, PelkUserRequireDef &header) const {
    if (msg == nullptr) {
        return;
    }
    if (dynamic_cast<TransportShmEvent *>(transport) != nullptr) {
        // The shared-memory road keeps the sender's descriptor in the record's tail.
        dataType = static_cast<uint32_t>(msg->dataType);
        header.tableId = msg->tableId;
        header.globalStep = msg->globalStep;
        return;
    }
    dataType = static_cast<uint32_t>(msg->envelope.desc.dataType);
    header.tableId = msg->envelope.desc.tableId;
    header.globalStep = msg->envelope.desc.globalStep;
}

void OpExecutor::SetTaskOutputRegStatusInfo(TransTask *task, const PelkStatus &status,
                                            const uint32_t &dataType,
                                            const PelkUserRequireDef &header) const {
    if (task == nullptr || task->outputs.empty() || task->outputs[0] == nullptr) {
        return;
    }
    auto *record = static_cast<tagReqStatus *>(task->outputs[0]);
    const uint32_t size = PelkDataTypeSize(static_cast<PelkDataType>(dataType));
    const uint64_t count = status.count;
    // The number of 8-byte keys the message carried: narrower elements (the host road
    // sends its keys as bytes) are counted by their bytes.
    const uint64_t keys =
        (size % KEY_BYTES == 0) ? count * (size / KEY_BYTES) : count * size / KEY_BYTES;
    record->actualCount += static_cast<uint32_t>(keys);
    record->tableId = header.tableId;
    record->globalStep = header.globalStep;
    PELK_INFO(
        "TaskImprobeRecv success, key actual size[%d], DataType[%s], bytesNum[%u], tableId[%u], "
        "tag[%d]",
        record->actualCount, GetDataTypeEnumStr(static_cast<PelkDataType>(dataType)).c_str(), size,
        record->tableId, task->tag);
}

}  // namespace pelk
