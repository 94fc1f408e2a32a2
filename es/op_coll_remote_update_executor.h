// The collective-update executor of one tag.
//
// On a parameter server it drains the task queue of every update request of the tag: it
// probes the key and value messages of every worker, receives each into the worker's
// slice of the transfer buffers, waits for the receives, reduce-sums the rows of equal
// keys on its reduce threads (op_coll_remote_update_reduce.h) and sends the answers.  On
// a worker it exists without reduce threads and finds empty queues.
//
// A run takes the tasks front to back through a fixed table of handlers, one per task
// kind.  A failing task stays first in the request's queue with those behind it, and the
// tasks that ran before it are deleted; a successful run leaves the queue as it found it
// (ClearAllTask drops it).  A kind without a handler, or a record of another class than
// its handler takes, answers 1 and stays queued.
//
// Threads: Init, ExecuteOp and DeInit are called by the owner's thread, one at a time;
// the stop operator (OP_ABORT_SELF) may come from any thread at any moment: it ends a
// probe that still waits for a worker with 20, and every later one.  The reduce threads
// are started by Init and joined by DeInit or the destructor.
#ifndef PELK_ES_OP_COLL_REMOTE_UPDATE_EXECUTOR_H
#define PELK_ES_OP_COLL_REMOTE_UPDATE_EXECUTOR_H

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "comm/pelk_impl_base_net_types.h"
#include "es/es_utils.h"
#include "es/op_coll_remote_update_reduce.h"
#include "es/op_executor.h"
#include "es/op_task.h"
#include "infra/net/transport_heterog.h"
#include "pelk/pelk_result.h"

namespace pelk {

class PELK_API OpCollRemoteUpdateExecutor : public OpExecutor {
public:
    using TaskHandler = PelkResult (OpCollRemoteUpdateExecutor::*)(std::unique_ptr<OpTask> &);

    OpCollRemoteUpdateExecutor();
    // DeInit, then the members.
    ~OpCollRemoteUpdateExecutor() override;

    // Takes the tag's links (peer rank -> link; copied as plain pointers, never owned),
    // the server map, the worker ranks and, with startThreads, starts threadNum reduce
    // threads and their tables.  0; 2 or 3 when the flags or a table cannot be
    // allocated, 8 when a thread cannot be started.  Called once.
    PelkResult Init(const std::map<uint32_t, TransportHeterog *> &links,
                    const std::map<uint32_t, uint32_t> &serverMap,
                    const std::vector<uint32_t> &workers, uint32_t threadNum, bool startThreads);
    // The same from a tag's link table of any holder (owned or shared links).
    template <typename LinkMap>
    PelkResult Init(const LinkMap &links, const std::map<uint32_t, uint32_t> &serverMap,
                    const std::vector<uint32_t> &workers, uint32_t threadNum, bool startThreads) {
        std::map<uint32_t, TransportHeterog *> raw;
        for (const auto &kv : links) {
            raw[kv.first] = LinkOf(kv.second);
        }
        return Init(raw, serverMap, workers, threadNum, startThreads);
    }

    // op: a PelkOperator<EmbeddingServiceParam>.  OP_ABORT_SELF stops the executor (0);
    // any other type runs the request's queue.
    PelkResult ExecuteOp(void *op) override;
    PelkResult ExecuteTask(PelkOperator<EmbeddingServiceParam> *op);
    // Deletes every task of the request's queue.
    void ClearAllTask(PelkOperator<EmbeddingServiceParam> *op);
    // Forgets the links and stops and joins the reduce threads.  Always 0; idempotent.
    PelkResult DeInit();

    // Handlers, one per task kind.
    PelkResult TaskRecv(std::unique_ptr<OpTask> &task);
    PelkResult TaskMemcpy(std::unique_ptr<OpTask> &task);
    PelkResult TaskUpdate(std::unique_ptr<OpTask> &task);

    // The reduce of one batch and its parts.
    PelkResult ReduceSum(PsReduceSumTask *task);
    void ReduceThread(unsigned index);
    PelkResult VectorReduce(PsReduceSumTask *task, unsigned index);
    void PsUpdatePrepare(unsigned keyCount);

    // Reduce threads started, and the kernel thread id of each (INVALID_UINT before it ran).
    uint32_t ReduceThreadCount() const;
    uint32_t ReduceThreadId(uint32_t index) const;

private:
    std::map<OpTaskType, TaskHandler> handlers_;  // fixed by the constructor
    std::map<uint32_t, TransportHeterog *> transports_;
    std::map<uint32_t, uint32_t> serverMap_;
    std::atomic<bool> running_{true};  // cleared for good by the stop operator
    uint32_t workerSlots_ = 0;         // largest worker rank + 1
    PsReduceEngine<> reduce_;
};

}  // namespace pelk

#endif
