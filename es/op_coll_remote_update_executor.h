// The collective-update executor of one tag.
//
// On a parameter server it drains the task queue of every update request of the tag: it
// probes the key and value messages of every worker, receives each into the transfer
// buffers (a placed receive lands right behind the one before it), waits for the receives,
// reduce-sums the rows of equal keys on its reduce threads (op_coll_remote_update_reduce.h) and
// sends the answers.  On a worker it exists without reduce threads and finds empty queues.
//
// A run takes the tasks front to back through a fixed table of handlers, one per task
// kind.  A failing task stays first in the request's queue with those behind it, and the
// tasks that ran before it are deleted; a successful run leaves the queue as it found it
// (ClearAllTask drops it).  A kind without a handler, or a record of another class than
// its handler takes, answers 1 and stays queued.
//
// A run that fails also drops what the request had taken from the links: the probed
// messages still queued are discarded and the posted receives withdrawn, so that the next
// request never receives a message of a failed one.  A message the executor refuses (a
// data type without a size, more bytes than the receive buffer holds, elements of
// another width than the task's) is discarded on its link and the run answers 1.  A
// message refused by a probe (a data type out of range, one without a size) ends the run
// only once the probes have taken every worker's messages of the request, at the first
// task behind them: a worker's malformed request leaves nothing of that request on any
// link, and the next request of every worker is served.
//
// Threads: Init, ExecuteOp and DeInit are called by the owner's thread, one at a time;
// the stop operator (OP_ABORT_SELF) may come from any thread at any moment: every wait
// of the executor (a probe that still expects a worker, a wait for receives or sends, a
// blocking send) then ends with 20 at its next poll, now and later.  Receives, reduces
// and non-blocking sends still run.  The reduce threads are started by Init and joined
// by DeInit or the destructor.
#ifndef PELK_ES_OP_COLL_REMOTE_UPDATE_EXECUTOR_H
#define PELK_ES_OP_COLL_REMOTE_UPDATE_EXECUTOR_H

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <utility>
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
            if (TransportPtr owner = SharedLinkOf(kv.second)) {
                linkOwners_.push_back(std::move(owner));
            }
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
    PelkResult TaskSend(std::unique_ptr<OpTask> &task);
    PelkResult TaskRecv(std::unique_ptr<OpTask> &task);
    PelkResult TaskIsend(std::unique_ptr<OpTask> &task);
    PelkResult TaskImrecv(std::unique_ptr<OpTask> &task);
    PelkResult TaskWait(std::unique_ptr<OpTask> &task);
    PelkResult TaskProbe(std::unique_ptr<OpTask> &task);
    PelkResult TaskMemcpy(std::unique_ptr<OpTask> &task);
    PelkResult TaskUpdate(std::unique_ptr<OpTask> &task);

    // Waits of TaskWait.  WaitSome waits for every request list of the task and records
    // each as completed (a count of 0 or less: 0 completed); WaitAll waits for the posted
    // receives; WaitRequestList for every request of one list (done := 1 then).  Each
    // ends with the first failing test's code, 20 on a stop, 19 at the wait bound.
    PelkResult WaitSome(WaitSomeTask *task);
    PelkResult WaitAll();
    PelkResult WaitRequestList(PelkRequestInfo *head, int &done);

    // The reduce of one batch and its parts.
    PelkResult ReduceSum(PsReduceSumTask *task);
    void ReduceThread(unsigned index);
    PelkResult VectorReduce(PsReduceSumTask *task, unsigned index);
    void PsUpdatePrepare(unsigned keyCount);

    // Reduce threads started, and the kernel thread id of each (INVALID_UINT before it ran).
    uint32_t ReduceThreadCount() const;
    uint32_t ReduceThreadId(uint32_t index) const;

    // Probed messages queued on a link and posted receives not yet complete (what a
    // request holds between its probe and its wait).
    size_t QueuedMessages() const;
    size_t PostedReceives() const { return recvRequests_.size(); }

private:
// Helpers of the handlers; not part of the exported interface.
#define PELK_UPD_HIDDEN __attribute__((visibility("hidden")))
    // Hidden, so that no container of it is exported with the class.
    struct PELK_UPD_HIDDEN PostedRecv {
        TransportHeterog *link = nullptr;
        PelkRequestInfo *request = nullptr;  // null once complete
    };

    // The link of a peer, null (with the null line naming "transport") when it has none.
    PELK_UPD_HIDDEN TransportHeterog *PeerLink(uint32_t rank, const char *func) const;
    PELK_UPD_HIDDEN bool IsOurLink(const void *link) const;
    // Discards a probed message on its link (a refused or abandoned one).
    PELK_UPD_HIDDEN static void DiscardMessage(TransportHeterog *link, PelkMessageInfoDef *msg,
                                               const char *why);
    // One probe of `rank`; `found` counts a message taken.
    PELK_UPD_HIDDEN PelkResult ProbeWorker(UpdateTransTask &task, uint32_t rank,
                                           TransportHeterog *link, uint64_t &total, bool &found,
                                           uint64_t &start);
    // Checks a queued message against the receive task before anything is received.
    // `bytes` is what the message carries.
    PELK_UPD_HIDDEN static PelkResult CheckReceive(const UpdateTransTask &task, void *buf,
                                                   uint64_t count, const PelkMessageInfoDef &msg,
                                                   uint32_t msgType, uint64_t &bytes);
    // Where a receive lands and how many elements it may take there (see placedBytes);
    // a receive with a landing first takes the landing's memory, grown to what arrived.
    PELK_UPD_HIDDEN static PelkResult Placement(UpdateTransTask &task, void *&buf, uint64_t &count);
    // Registers a receive's whole memory with a RoCE link; a memory that moved or grew
    // since it was registered is deregistered first from every link that registered it.
    PELK_UPD_HIDDEN PelkResult RegisterTransfer(TransportHeterog *link, void *base, uint64_t bytes);
    // Drops the queued messages and posted receives of a failed run.
    PELK_UPD_HIDDEN void DropRequestState();

#undef PELK_UPD_HIDDEN

    std::map<OpTaskType, TaskHandler> handlers_;  // fixed by the constructor
    std::map<uint32_t, TransportHeterog *> transports_;
    // The shared owners of the links given to Init (set once, kept to the end): the
    // tag's teardown may let go of its table while a road still polls the links.
    std::vector<TransportPtr> linkOwners_;
    // Envelopes found by the probe and not yet received, per link, oldest first.
    std::map<TransportHeterog *, std::deque<PelkMessageInfoDef *>> msgQueues_;
    std::vector<PostedRecv> recvRequests_;  // posted by TaskImrecv, drained by WaitAll
    // The refusal of a message a probe of the running request met (0: none), answered by
    // the first task behind the probes.
    PelkResult refusedByProbe_ = PELK_OK;
    // The receive memory each RoCE link registered (base and size), by RegisterTransfer.
    std::map<TransportHeterog *, std::pair<void *, uint64_t>> registered_;
    std::map<uint32_t, uint32_t> serverMap_;
    uint32_t workerSlots_ = 0;  // largest worker rank + 1
    PsReduceEngine<> reduce_;
};

}  // namespace pelk

#endif
