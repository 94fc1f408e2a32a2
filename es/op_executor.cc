// The executor base: task loop, bounded polls and the status record of a receive.
#include "es/op_executor.h"

#include <chrono>
#include <string>
#include <utility>

#include "common/pelk_log.h"
#include "core/external_input.h"
#include "infra/sal.h"

namespace pelk {

namespace {

constexpr uint32_t POLL_SLEEP_US = 10;
constexpr uint32_t KEY_BYTES = 8;

int64_t DefaultWaitTimeOutMs() {
    if (!GetExternalInputPelkExecTimeoutSet()) {
        return 0;
    }
    const int64_t seconds = GetExternalInputPelkExecTimeOut();
    return seconds > 0 ? seconds * 1000 : 0;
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
