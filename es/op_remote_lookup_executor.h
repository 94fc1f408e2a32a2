// OpRemoteLookUpExecutor: runs the task queues of every lookup road of a tag.
//
// Worker side: the asynchronous host lookup (a batch handed to a callback on the request's
// stream) and the collective device lookup (kernels and notifies queued on the caller's
// stream).  Parameter-server side: the receive of a lookup request from one or several
// workers, the copy of the rows, the non-blocking response and the wait for outstanding
// responses.  OP_ABORT_SELF stops the executor for its life: every wait answers
// PELK_E_RETRY at its next poll.
//
// Receives and the peers' input:
//   - A single-peer receive (the worker's value receive) knows the size it expects: a
//     message of any other size is refused with PELK_E_BAD_PARAM and dropped.  A receive
//     from a list of peers (the server's key receive) takes at most the task's capacity.
//   - A flagged message of exactly 4 bytes is an error word and lands in the executor's
//     error word, never in the task's buffer; the cancel word 0xFFFFFFFF answers
//     PELK_E_INNER, any other word PELK_E_BAD_PARAM.  A flagged message of another size is
//     refused with PELK_E_BAD_PARAM.
//   - The worker whose request a multi-peer receive took is the rank of the link it came
//     on (never what the envelope claims), and it is recorded with the request: a response
//     addressed to "the worker the request came from" goes to that worker, whatever the
//     order in which requests are answered.
// Every probe and wait ends on the stop (PELK_E_RETRY) and, when a wait bound is set (the
// execution time-out by default), at its deadline (PELK_E_NET).
//
// Server ids are the positions of the ranks in the server map given to Init, in
// increasing server id (0 .. S - 1), whatever ids the map uses.
//
// Threads: ExecuteOp runs one request at a time on the calling thread; OP_ABORT_SELF may
// arrive from any thread.  The links are the communicator's and outlive the executor.
#ifndef PELK_ES_OP_REMOTE_LOOKUP_EXECUTOR_H
#define PELK_ES_OP_REMOTE_LOOKUP_EXECUTOR_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "comm/pelk_impl_base_net_types.h"
#include "common/pelk_mutex.h"
#include "es/es_utils.h"
#include "es/op_executor.h"
#include "es/op_task.h"
#include "infra/device_mem.h"
#include "infra/local_notify.h"
#include "infra/net/mr_manager.h"
#include "infra/net/transport_heterog.h"
#include "opkit/sarn_reduce.h"
#include "pelk/pelk_result.h"

namespace pelk {

class TransportShmEvent;
struct SealRound;
struct SealServer;

class OpRemoteLookUpExecutor : public OpExecutor {
public:
    // The cancel word a server sends in place of rows.
    static constexpr uint32_t CANCEL_WORD = 0xFFFFFFFFu;
    // The most keys a chunk of a split collective lookup holds.
    static constexpr uint64_t CHUNK_KEYS_MAX = 0x7fffffffULL;

    // mrManager: the communicator's memory-region manager (read at each use; null or not
    // bound: the buffers are not registered); dispatcher: the notify dispatcher; rank: this
    // process's rank.
    OpRemoteLookUpExecutor(const std::unique_ptr<MrManager> &mrManager, void *dispatcher,
                           uint32_t rank);
    ~OpRemoteLookUpExecutor() override;

    // The tag's links (peer rank -> link, kept as plain pointers) and the server map
    // (server id -> rank).  1 for a server id or rank of 0xFFFFFFFF, a rank listed twice
    // or more servers than the per-tag tables hold; the executor then has no servers.
    PelkResult Init(const std::map<uint32_t, TransportHeterog *> &transports,
                    const std::map<uint32_t, uint32_t> &psMap);
    template <typename LinkMap>
    PelkResult Init(const LinkMap &transports, const std::map<uint32_t, uint32_t> &psMap) {
        std::map<uint32_t, TransportHeterog *> raw;
        for (const auto &kv : transports) {
            raw[kv.first] = LinkOf(kv.second);
            if (TransportPtr owner = SharedLinkOf(kv.second)) {
                linkOwners_.push_back(std::move(owner));
            }
        }
        return Init(raw, psMap);
    }

    // Runs one request (an EsOperator).  2 for a null request; OP_ABORT_SELF stops the
    // executor (0); OP_REMOTE_LOOKUP first sizes the default buffers for the request (1
    // for more than 2^32 - 1 keys or a row size that is 0 or not whole 4-byte words).
    PelkResult ExecuteOp(void *op) override;
    // Releases the default buffers and forgets the links.  Always 0.
    PelkResult DeInit();

    // The link of the task's peer; for the peer 0xFFFFFFFF the link of the worker whose
    // request `op` received.  Null when there is none.
    TransportHeterog *GetTransport(const EsOperator &op, const TransTask *task)
        PELK_EXCLUDES(workerMutex_);

    // Handlers of the transport tasks (kinds 0, 1, 2, 4 and 17).
    PelkResult TaskSend(EsOperator &op, std::unique_ptr<OpTask> &task);
    PelkResult TaskRecv(EsOperator &op, std::unique_ptr<OpTask> &task);
    PelkResult TaskImprobeRecv(EsOperator &op, TransTask *task);
    PelkResult TaskIsend(EsOperator &op, std::unique_ptr<OpTask> &task);
    PelkResult TaskWait(EsOperator &op, std::unique_ptr<OpTask> &task);
    PelkResult TaskMemcpy(EsOperator &op, std::unique_ptr<OpTask> &task);
    // The host lookup (kind 7): one batch of keys partitioned by server, sent, their rows
    // received and gathered into the caller's rows in key order, on the request's stream.
    // The batch's result is answered by the wait for the lookup (OP_WAIT_LOOKUP_DATA), and
    // the stream is put in error by a failed batch, which then gathers nothing.  One batch
    // is in flight per executor: a new lookup first waits (bounded) for the one before.
    // A lookup split into chunks is one batch per chunk, each of its own keys, its rows
    // from its first key's row; a chunk after one that failed is not sent and answers that
    // failure (keys given by address are not split: 5).
    struct DropDuplicatesParams {
        PartitionMapTask task;
        OpRemoteLookUpExecutor *selpPtr = nullptr;
    };
    // Server id of a key of the batch and its position in that server's block.
    struct KeyPosRecordDef {
        uint32_t psId = 0;
        uint32_t reserved = 0;
        uint64_t pos = 0;
    };
    PelkResult TaskDropDuplicates(EsOperator &op, std::unique_ptr<OpTask> &task);
    // The host step of a batch on its stream (arg: the executor): takes the oldest queued
    // batch and runs KeysSort, SendKeys, RecvValue and PrepareMappingMatrixForGatherValue.
    static PelkResult DropDuplicatesCallback(void *arg, PelkResult streamError);
    PelkResult KeysSort(DropDuplicatesParams &params, std::map<uint32_t, uint32_t> &rankKeyCount);
    PelkResult SendKeys(DropDuplicatesParams &params,
                        const std::map<uint32_t, uint32_t> &rankKeyCount,
                        std::map<uint32_t, uint64_t> &rankValueBytes);
    PelkResult RecvValue(DropDuplicatesParams &params,
                         const std::map<uint32_t, uint64_t> &rankValueBytes);
    PelkResult PrepareMappingMatrixForGatherValue(DropDuplicatesParams &params);
    // The rows of the last batch copied on the host into the batch's value rows (in place
    // of the gather on the stream).  0.
    PELK_API PelkResult RecoverValue(DropDuplicatesParams &params) const;
    // Diagnostic step (arg: the executor): takes the oldest queued batch off the queue.
    PELK_API static void PrintValue(void *arg);
    // Queues the gather of the batch's rows on its stream; 5 for an output by address.
    PelkResult InferRecoverValueQcoreKernelLaunch(const PartitionMapTask &task);
    // The profiling record of a send on a shared-memory link; 0 for other links.
    PelkResult ProfReportTransportShmEvent(const TransportHeterog *link, uint64_t begin) const;

    // The device lookup's kernel steps (kinds 9, 10, 13, 15, 16 and 23): each queues its
    // kernel of the device kernel library on the caller's stream, or for a split lookup on
    // its sub-stream between the chunk's notifies (see es/op_remote_lookup_device.cc).  1
    // for a split lookup with too few sub-streams or notifies.
    PelkResult TaskKeyDropDuplicatesKernelLaunch(EsOperator &op, std::unique_ptr<OpTask> &task);
    PelkResult TaskSendKeysKernelLaunch(EsOperator &op, std::unique_ptr<OpTask> &task);
    PelkResult TaskResetUniqueHandleKernelLaunch(EsOperator &op, std::unique_ptr<OpTask> &task);
    PelkResult TaskRecvValuesKernelLaunch(EsOperator &op, std::unique_ptr<OpTask> &task);
    PelkResult TaskRecoverValueKernelLaunch(EsOperator &op, std::unique_ptr<OpTask> &task);
    PelkResult WaitSendKeyFinish(EsOperator &op, std::unique_ptr<OpTask> &task) const;
    // The recover on the compute cores: output row j = row index[j] of the value transfer
    // buffer, the int32 indices behind the keys (or the paired index array).  5 for an
    // output by address.
    PelkResult RecoverValueQcoreKernelLaunch(PartitionMapTask &task);
    // Launched by other libraries of the family; no road of this library calls them.
    PELK_API PelkResult ChkServiceCancelKernelLaunch(const PartitionMapTask &task);
    PELK_API PelkResult TaskGatherFinishKernelLaunch(PartitionMapTask &task);
    // The 360-byte block of a lookup chunk (the caller zeroes it first).
    void SetupTaskKytoEmbeddingServiceParam(PartitionMapTask *task,
                                            KytoEmbeddingServiceParam &block) const;
    EsLoopUpPara CreateEsLoopUpPara(const PartitionMapTask *task) const;
    // Time-out of the notify waits: 1836, or the execution time-out when one is set.
    uint32_t GetTimeOut() const;
    // The bound of the device lookup's notify waits on the servers: GetTimeOut, at most the
    // link time-out setting.
    uint32_t PeerWaitTimeOut() const;

    // The pipeline of one chunk of the collective device lookup (kind 8): the envelope
    // templates, the de-duplication kernel, the envelope copy, the send-keys kernel, the
    // seal step, the RoCE envelope sends, the shared-memory send-done posts and
    // receive-done waits, the reset kernel, the completion waits, the receive-values
    // kernel and the recover, in this order; the first failure is answered and nothing
    // after it is queued.  Only shared-memory and RoCE links reach a server on this road:
    // any other link, or none, answers 1 before anything is queued.
    PelkResult TaskRemoteLookupProcess(EsOperator &op, std::unique_ptr<OpTask> &task);
    // Handlers of kinds 11, 12 and 14 (the same steps alone): the send-done posts and the
    // receive-done waits of the shared-memory servers, and every server's completion
    // wait.  They read the kinds the last kind-8 run or PrepareHostEnvelopeTemplates
    // recorded.  A post or wait that cannot be queued answers its failure.
    PelkResult TaskSendKeysRecord(EsOperator &op, std::unique_ptr<OpTask> &task);
    PelkResult TaskEventWaitRecvDone(EsOperator &op, std::unique_ptr<OpTask> &task);
    PelkResult TaskEventWaitSendDone(EsOperator &op, std::unique_ptr<OpTask> &task);
    // Records how each server is reached (1 shared memory, 2 RoCE) and, for RoCE, the
    // envelope of its key request: the tag's whole workspace registered with the link,
    // this rank as the source, the server as the destination.  Sets the task's
    // haveRdmaConn.  2 when the table cannot be made.
    PelkResult PrepareHostEnvelopeTemplates(PartitionMapTask &task);
    PelkResult FillEnvelope(PartitionMapTask &task, uint32_t rank, PelkEnvelopeDef &envelope);
    // Copies the server rows to the task's envelope buffer on the stream (RoCE only); 1
    // for a buffer under 256 rows.
    PelkResult AsyncCopyHostEnvelopeToDev(PartitionMapTask &task);
    // Queues, behind the send-keys kernel on its stream, the step that hands every server
    // the kernel did not reach an empty, well-formed request when a step of the chunk
    // failed before or in the send (es/es_seal_step.h): a RoCE row of the device copy is
    // written back as its template carrying the empty request, a server over shared
    // memory is sent it on the link.  On the common path the step does nothing.
    PelkResult SealFailedSend(PartitionMapTask &task);
    // Queues on the stream the send of each RoCE server's envelope from the device copy.
    PelkResult TaskSendKeysByRdma(PartitionMapTask &task);
    // The server rows as the last run left them (null before the first).
    const LookupEnvelopeTemplate *EnvelopeTemplates() const { return envelopeTemplates_.get(); }

    // Kind 22, after the last chunk of a split collective lookup: the caller's stream waits
    // for the value and recover streams (the second and third sub-streams), and fails with
    // the first failure either met, so a chunk that failed fails the whole lookup.  Kind 23
    // (WaitSendKeyFinish) joins the key stream (the first) the same way.
    PelkResult TaskJoinSubStreams(EsOperator &op, std::unique_ptr<OpTask> &task);

    // The keys of a chunk: [first, first + rows) of the request's keyMaxNum; all of them
    // for a lookup that is not split.  1 for a chunk starting past the keys or a chunk
    // size above CHUNK_KEYS_MAX, 5 for a split paired lookup.
    static PelkResult ChunkRows(const PartitionMapTask &task, uint64_t &first, uint64_t &rows);
    // Where a step of a chunk runs: the caller's stream, or for a split lookup sub-stream
    // `sub` (0 keys, 1 values, 2 recover).  1 without three sub-streams.
    static PelkResult ChunkStream(const PartitionMapTask &task, uint32_t sub, void *&stream);

    // What Init and the buffer growth left (tests and the pipelines).
    uint32_t PsNum() const { return psNum_; }
    const std::vector<uint32_t> &PsRankIds() const { return psRankIds_; }
    uint32_t KeyMaxNum() const { return keyMaxNum_; }
    uint64_t RecvCapacity() const { return defaultRecvMem_.size(); }
    // The executor's error word (where a server's 4-byte error message lands).
    uint32_t *ErrorMsgAddr() const { return errorMsgAddr_; }

private:
    struct GatherIndexBuf {
        uint64_t *data = nullptr;  // runtime memory
        uint32_t count = 0;
        uint32_t capacity = 0;  // 8-byte entries
    };

    PelkResult GrowDefaultBuffers(uint64_t keys, uint64_t rowBytes);
    // The servers of a failed round (owner: the executor), for its seal step.
    static PelkResult ListSealServers(void *owner, const SealRound &round,
                                      std::vector<SealServer> &servers);
    TransportHeterog *ServerLink(uint32_t psId) const;
    PelkResult CheckTemplates(const char *who) const;
    // Runs step on the link of every server reached over shared memory.
    PelkResult ForEachShmServer(const char *what,
                                const std::function<PelkResult(TransportShmEvent &)> &step);
    PelkResult SendKeysRecord(PartitionMapTask &task);
    // Clears what an earlier split lookup left on the task's sub-streams (waits for them).
    static void ClearSubStreamErrors(const PartitionMapTask &task);
    PelkResult EventWaitRecvDone(PartitionMapTask &task);
    PelkResult EventWaitSendDone(PartitionMapTask &task);
    PelkResult RecvSingle(TransTask *task, TransportHeterog *link);
    PelkResult ResizeGatherIndex(uint64_t n);
    PelkResult RunBatch(DropDuplicatesParams &params);
    static PelkResult BatchDoneStep(void *arg, PelkResult streamError);
    // Waits (bounded, ends on the stop) until no batch is on a stream; with `op`, only
    // while the batch in flight is that request's.
    PelkResult WaitBatchIdle(const EsOperator *op) PELK_EXCLUDES(batchMutex_);
    // The result of the request's finished batch, forgotten once answered (0 for none).
    PelkResult TakeBatchResult(const EsOperator &op) PELK_EXCLUDES(batchMutex_);
    void WaitBatchesGone() PELK_EXCLUDES(batchMutex_);
    // Before a batch's keys go to `rank`: drops what its link holds of the answers owed to
    // earlier batches, and (with an error line) any answer nobody asked for.
    void DrainStaleAnswers(TransportHeterog *link, uint32_t rank, int32_t tag, uint32_t localRank);
    // Takes the next answer of `rank` off its link: flag 1 and the message of the newest
    // request, once the answers owed to the requests before it are dropped; flag 0 while
    // none is there.  `keepOne`: the newest request's answer is awaited (it is the last
    // one owed); false: every owed answer is old.
    PelkResult ProbeAnswer(TransportHeterog *link, uint32_t rank, int32_t tag, uint32_t localRank,
                           bool keepOne, int &flag, PelkMessageInfoDef *&msg, PelkStatus &status);
    PelkResult RegisterMem(const DeviceMem &mem, const char *what) const;
    void ReleaseMem(DeviceMem &mem, const char *what) const;
    bool RegistersMemory() const;
    // Receives a probed message into the task's buffer (or the error word when flagged),
    // waits for it and records it in the task's status record.  exact: the size the task
    // gives is the size expected.
    PelkResult ReceiveProbed(TransTask *task, TransportHeterog *link, PelkMessageInfoDef *msg,
                             const PelkStatus &probe, uint32_t dataType,
                             const PelkUserRequireDef &header, bool exact, const char *who);
    // Checks a probed message against the receive and starts it into the task's buffer, or
    // into *errorWord for an error word (flagged).  A refused message is dropped.
    PelkResult PostProbed(TransTask *task, TransportHeterog *link, PelkMessageInfoDef *msg,
                          const PelkStatus &probe, uint32_t dataType, bool exact,
                          uint32_t *errorWord, const char *who, PelkRequestInfo *&request,
                          bool &flagged) const;
    // Records a received error word: 4 for the cancel word, 1 for any other.
    PelkResult ErrorWordResult(uint32_t word, const char *who) const;
    // The sender's data type of a probed message; 1 (message dropped) when it has none.
    PelkResult ProbedDataType(TransportHeterog *link, PelkMessageInfoDef *msg,
                              uint32_t &dataType) const;
    void RecordWorker(const EsOperator &op, uint32_t rank) PELK_EXCLUDES(workerMutex_);

    const std::unique_ptr<MrManager> &mrManager_;
    void *dispatcher_ = nullptr;
    uint32_t userRank_ = 0;

    std::unordered_map<uint32_t, TransportHeterog *> transportMap_;  // set by Init
    std::vector<uint32_t> psRankIds_;                                // server id -> rank
    uint32_t psNum_ = 0;
    std::vector<uint32_t> rankPsIndex_;  // rank -> server id (0 for other ranks)

    DeviceMem defaultSendMem_;  // server count x keyMaxNum_ x 8 bytes
    DeviceMem defaultRecvMem_;  // at least keyMaxNum_ rows and the 4-byte error word
    uint32_t keyMaxNum_ = 0;
    std::unique_ptr<int32_t[]> psIdsMem_;           // keyMaxNum_ server ids
    uint32_t errorWord_ = 0;                        // the error word before the first growth
    uint32_t *errorMsgAddr_ = &errorWord_;          // the current error word
    std::unique_ptr<LocalNotify> joinNotifies_[2];  // kind 22: S1 and S2 into M
    // The servers' rows of the device lookup (PELK_ES_MAX_SERVERS), made by the first run.
    std::unique_ptr<LookupEnvelopeTemplate[]> envelopeTemplates_;

    // The batch in flight: written by the task thread before the batch is queued and read
    // by the stream's thread after; the task thread touches them again only when no batch
    // is in flight (batchMutex_ orders the two).
    std::vector<uint64_t> psSendOffsets_;
    std::vector<KeyPosRecordDef> keyPosRecords_;
    std::vector<uint8_t *> psRecvValueAddrs_;        // server id -> its first row
    std::map<uint32_t, uint64_t> rankIdAccumOffset;  // rank -> its first row
    // Answers each server owes this worker on the host road, by (server rank, tag):
    // requests sent whose answer no batch has taken yet (a batch without keys of the
    // server does not wait for its answer, nor does one that gave the server up).  A
    // server answers a tag's requests in order, so the oldest ones that arrive are dropped
    // (see ProbeAnswer).  The host step's alone.
    std::map<std::pair<uint32_t, int32_t>, uint32_t> owedAnswers_;
    GatherIndexBuf gatherIndexBuf_;
    // The shared owners of the links given to Init (set once, kept to the end): the
    // tag's teardown may let go of its table while a road still polls the links.
    std::vector<TransportPtr> linkOwners_;
    SarnReduce::SarnGatherV2 sarnGatherV2_;

    Mutex batchMutex_;  // guards the queue and the state of the batches below
    std::condition_variable batchCv_;
    std::deque<DropDuplicatesParams> dropDuplicatesParams_ PELK_GUARDED_BY(batchMutex_);
    uint32_t pendingSteps_ PELK_GUARDED_BY(batchMutex_) = 0;  // steps of the batch not yet run
    const EsOperator *batchOp_ PELK_GUARDED_BY(batchMutex_) = nullptr;
    PelkResult batchResult_ PELK_GUARDED_BY(batchMutex_) = PELK_OK;
    // Results of finished batches not yet answered, by request.
    std::unordered_map<const EsOperator *, PelkResult> batchResults_ PELK_GUARDED_BY(batchMutex_);

    Mutex workerMutex_;  // guards requestWorkers_
    // The worker each pending server request came from, by request.
    std::unordered_map<const EsOperator *, uint32_t> requestWorkers_ PELK_GUARDED_BY(workerMutex_);
};

}  // namespace pelk

#endif
