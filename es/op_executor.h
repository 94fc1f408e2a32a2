// Executor of one operation tag of the embedding service.
//
// The tag's algorithm appends task records to a request; the executor drains the queue
// front to back with the handler registered for each record's kind, removes a record
// once its handler answered 0 and stops at the first failure with the failing record
// left at the front, so that running the same request again resumes where it stopped.
// A kind without a handler answers PELK_E_BAD_PARAM.
//
// Stop and bounds: Stop() (the stop request of the tag, from any thread) makes every
// wait of the executor end with PELK_E_RETRY at its next poll, for the executor's life.
// Every wait also ends at the wait bound when one is set (the execution time-out of the
// job by default), with PELK_E_NET.
//
// Threads: ExecuteOp runs one request at a time on the calling thread; Stop and
// IsRunning may be called from any thread.  The communicator owns its executors and
// deletes them through the virtual destructor.
#ifndef PELK_ES_OP_EXECUTOR_H
#define PELK_ES_OP_EXECUTOR_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "es/es_utils.h"
#include "es/op_task.h"
#include "pelk/pelk_es_records.h"
#include "pelk/pelk_result.h"

namespace pelk {

class TransportHeterog;

class OpExecutor {
public:
    OpExecutor();
    virtual ~OpExecutor();
    OpExecutor(const OpExecutor &) = delete;
    OpExecutor &operator=(const OpExecutor &) = delete;

    // Runs one request (`op` points to an EsOperator).
    virtual PelkResult ExecuteOp(void *op) = 0;

    // Ends every wait of this executor, now and later, with PELK_E_RETRY.
    void Stop() { isRunning_.store(false); }
    bool IsRunning() const { return isRunning_.load(); }
    // Bound of every wait in milliseconds; 0 or less: none.
    void SetWaitTimeOut(int64_t ms) { waitTimeOutMs_ = ms; }
    int64_t WaitTimeOut() const { return waitTimeOutMs_; }

    // Blocking send of the task's data to its peer: 0 once the transport completed it,
    // the transport's failure, PELK_E_RETRY on a stop, PELK_E_NET at the wait bound.  A
    // send that did not complete is withdrawn from the link before the call returns.  The
    // message goes from the task's local rank to its peer rank (the link's ranks where
    // the task leaves them unset), both tags the task's tag.
    PelkResult Send(TransTask *task, TransportHeterog *transport) const;
    // Starts a send of the task's data; the transport's request is left in `request`.
    // On a RoCE link of a parameter server the data goes to the task's response address.
    PelkResult Isend(TransTask *task, TransportHeterog *transport, PelkRequestInfo *&request) const;
    // The sender's data type, table id and global step of a probed message.
    void GetProbeMsgInfo(TransportHeterog *transport, const PelkMessageInfoDef *msg,
                         uint32_t &dataType, PelkUserRequireDef &header) const;
    // Records a completed receive in the status record the task's first output points to
    // (tagReqStatus layout): adds the 8-byte keys the message carried and copies the
    // table id and global step.  Nothing happens for a task without outputs.
    void SetTaskOutputRegStatusInfo(TransTask *task, const PelkStatus &status,
                                    const uint32_t &dataType,
                                    const PelkUserRequireDef &header) const;

protected:
    using TaskHandler = std::function<PelkResult(EsOperator &, std::unique_ptr<OpTask> &)>;

    // Registers the handler of a task kind (the constructor of each executor).
    void RegisterTask(OpTaskType type, TaskHandler handler);
    // The task loop over the request's queue (see the file comment); `who` names the
    // executor in its lines.
    PelkResult ExecuteTask(EsOperator &op, const char *who);

    // Pause between two polls of a request, in microseconds.
    static constexpr uint32_t POLL_SLEEP_US = 10;

    // Polls `test` until it reports done, with SaluSleep(POLL_SLEEP_US) between polls.  Ends with
    // test's failure, PELK_E_RETRY when the executor is stopped, PELK_E_NET at the wait
    // bound; `what` names the wait in the lines.
    PelkResult PollUntil(const std::function<PelkResult(bool &done)> &test, const char *what) const;
    // Waits for a transport request: 0 and its status once complete; the request's own
    // failure once complete with one.  On a stop or at the wait bound the request is
    // given back to the link (withdrawn) before the call returns.
    PelkResult WaitRequest(TransportHeterog *transport, PelkRequestInfo *request,
                           PelkStatus &status, const char *what) const;

private:
    std::atomic<bool> isRunning_{true};
    int64_t waitTimeOutMs_ = 0;                        // written before requests run, by the owner
    std::map<OpTaskType, TaskHandler> taskFuncTable_;  // filled by the constructors
};

}  // namespace pelk

#endif
