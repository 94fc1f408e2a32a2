#include "es/op_coll_remote_update_executor.h"

#include <algorithm>
#include <deque>
#include <utility>

#include "common/pelk_log.h"
#include "infra/sal.h"
#include "runtime/orla_runtime.h"

namespace pelk {

namespace {

constexpr uint32_t COPY_DEVICE_TO_DEVICE = 3;

}  // namespace

OpCollRemoteUpdateExecutor::OpCollRemoteUpdateExecutor()
    : handlers_{
          {OpTaskType::TASK_RECV, &OpCollRemoteUpdateExecutor::TaskRecv},
          {OpTaskType::TASK_MEMCPY, &OpCollRemoteUpdateExecutor::TaskMemcpy},
          {OpTaskType::TASK_REDUCE_SUM, &OpCollRemoteUpdateExecutor::TaskUpdate},
      } {}

OpCollRemoteUpdateExecutor::~OpCollRemoteUpdateExecutor() {
    (void)DeInit();
}

PelkResult OpCollRemoteUpdateExecutor::Init(const std::map<uint32_t, TransportHeterog *> &links,
                                            const std::map<uint32_t, uint32_t> &serverMap,
                                            const std::vector<uint32_t> &workers,
                                            uint32_t threadNum, bool startThreads) {
    for (const auto &kv : links) {
        if (kv.second != nullptr) {
            transports_[kv.first] = kv.second;
        }
    }
    workerSlots_ = workers.empty() ? 0 : *std::max_element(workers.begin(), workers.end()) + 1;
    serverMap_ = serverMap;
    if (!startThreads) {
        PELK_DEBUG("No need to start a thread.");
        return PELK_OK;
    }
    PELK_CHK(reduce_.Start(threadNum));
    return PELK_OK;
}

PelkResult OpCollRemoteUpdateExecutor::ExecuteOp(void *op) {
    PELK_CHK_PTR_IN(__func__, op);
    auto *request = static_cast<PelkOperator<EmbeddingServiceParam> *>(op);
    if (request->param_.opType == EmbeddingServiceParam::OP_ABORT_SELF) {
        running_.store(false, std::memory_order_release);
        return PELK_OK;
    }
    PELK_CHK(ExecuteTask(request));
    return PELK_OK;
}

PelkResult OpCollRemoteUpdateExecutor::ExecuteTask(PelkOperator<EmbeddingServiceParam> *op) {
    PELK_CHK_PTR(op);
    std::deque<std::unique_ptr<OpTask>> &queue = op->taskQueue;
    std::deque<std::unique_ptr<OpTask>> executed;
    while (!queue.empty()) {
        std::unique_ptr<OpTask> &front = queue.front();
        PelkResult ret = PELK_E_PTR;
        if (front == nullptr) {
            PELK_NULL_LINE_IN(__func__, "task");
        } else {
            const auto it = handlers_.find(front->taskType);
            if (it == handlers_.end()) {
                PELK_ERROR("[%s]no handler for task type[%u]", __func__,
                           static_cast<uint32_t>(front->taskType));
                ret = PELK_E_BAD_PARAM;
            } else {
                ret = (this->*(it->second))(front);
            }
        }
        if (ret != PELK_OK) {
            PELK_TRACE_RET(ret);
            return ret;  // `executed` deletes the tasks that ran
        }
        executed.push_back(std::move(front));
        queue.pop_front();
    }
    queue = std::move(executed);
    return PELK_OK;
}

void OpCollRemoteUpdateExecutor::ClearAllTask(PelkOperator<EmbeddingServiceParam> *op) {
    if (op == nullptr) {
        return;
    }
    while (!op->taskQueue.empty()) {
        op->taskQueue.pop_front();
    }
}

PelkResult OpCollRemoteUpdateExecutor::DeInit() {
    transports_.clear();
    reduce_.Stop();
    return PELK_OK;
}

PelkResult OpCollRemoteUpdateExecutor::TaskRecv(std::unique_ptr<OpTask> &task) {
    (void)task;
    PELK_ERROR("[%s]the update executor has no blocking receive", __func__);
    return PELK_E_BAD_PARAM;
}

PelkResult OpCollRemoteUpdateExecutor::TaskMemcpy(std::unique_ptr<OpTask> &task) {
    MemTask *mem = nullptr;
    PELK_CHK(TaskCast(task.get(), mem, __func__));
    if (mem->stream != nullptr) {
        PELK_CHK(orlaMemAsyncCopy(mem->dst, mem->dstMax, mem->src, mem->byteCount,
                                  COPY_DEVICE_TO_DEVICE, mem->stream));
    } else {
        PELK_CHK(orlaDrvMemCpy(mem->dst, mem->dstMax, mem->src, mem->byteCount));
    }
    return PELK_OK;
}

PelkResult OpCollRemoteUpdateExecutor::TaskUpdate(std::unique_ptr<OpTask> &task) {
    PsReduceSumTask *reduce = nullptr;
    PELK_CHK(TaskCast(task.get(), reduce, __func__));
    if (reduce->keys == nullptr) {
        PELK_NULL_LINE_IN(__func__, "taskPtr->keys");
        return PELK_E_PTR;
    }
    if (reduce->value == nullptr) {
        PELK_NULL_LINE_IN(__func__, "taskPtr->value");
        return PELK_E_PTR;
    }
    PELK_CHK(ReduceSum(reduce));
    return PELK_OK;
}

PelkResult OpCollRemoteUpdateExecutor::ReduceSum(PsReduceSumTask *task) {
    return reduce_.ReduceSum(task);
}

void OpCollRemoteUpdateExecutor::ReduceThread(unsigned index) {
    reduce_.ReduceThread(index);
}

PelkResult OpCollRemoteUpdateExecutor::VectorReduce(PsReduceSumTask *task, unsigned index) {
    return reduce_.VectorReduce(task, index);
}

void OpCollRemoteUpdateExecutor::PsUpdatePrepare(unsigned keyCount) {
    reduce_.PsUpdatePrepare(keyCount);
}

uint32_t OpCollRemoteUpdateExecutor::ReduceThreadCount() const {
    return reduce_.ThreadCount();
}

uint32_t OpCollRemoteUpdateExecutor::ReduceThreadId(uint32_t index) const {
    return reduce_.ThreadId(index);
}

}  // namespace pelk
