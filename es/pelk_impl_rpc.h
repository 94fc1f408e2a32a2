// The implementation object of the embedding-service communicator: point-to-point
// message passing between two ranks of the communicator, and the wait over outstanding
// requests.
//
// Messaging (pelk_impl_rpc_msg.cc).  Each end point (peer rank, tag) gets one transport,
// built by the first Isend, Improbe or RegTransportLinks for it and kept until the object
// is destroyed; both ends name it "<identifier>_<smaller rank>_<larger rank>_<tag>".
// A TCP or RDMA link that broke is replaced by the next Isend or Improbe of its end
// point (the broken one is kept until teardown, for the requests it handed out).
// The first caller of an end point builds its transport without holding a lock; a
// caller that meets the build under way waits for its outcome, bounded by the link
// time-out, and answers it.  A failed build leaves the end point without a transport, so
// a later call builds again.  Send, probe, receive and test run on the callers' threads;
// the map's spin lock is held only to look an end point's links up.
#ifndef PELK_ES_PELK_IMPL_RPC_H
#define PELK_ES_PELK_IMPL_RPC_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "comm/pelk_impl_base.h"
#include "common/pelk_log.h"
#include "infra/net/transport_shm_event.h"
#include "opkit/sarn_reduce.h"
#include "pelk/pelk_es_records.h"

namespace pelk {

struct SealRound;
struct SealServer;

// The null-pointer line in the form with a blank before "ptr".
inline void NullLineSp(const char *func, const char *what) {
    PELK_ERROR("[%s]errNo[0x%016llx] ptr [%s] is nullptr, return PELK_E_PTR", func,
               PelkLibErrNo(PELK_E_PTR), what);
}

// The address `p` as the 64-bit number the kernel blocks carry.
inline uint64_t Addr(const void *p) {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p));
}

class PELK_API PelkImplRpc : public PelkImplBase {
public:
    PelkImplRpc() = default;
    ~PelkImplRpc() override = default;

    // The profiling record of an update step from its kernel block: tag, keys, values and
    // the low 32 bits of the key count, then the block's group name (at most 127 bytes;
    // the caller has zeroed `para.name`).  0, or PELK_E_INNER when the copy fails.
    static PelkResult SetupEsUpdatePara(EsUpdatePara &para, const KytoEmbeddingServiceParam &block);

    // ---- Steps of the worker's collective update on its stream (the block as the update
    // fills it; each step only enqueues). ----

    // Zeroes the rows of the value transfer buffer the update sums into.  1 for rows that
    // overflow, exceed the largest signed 64-bit size or the buffer.
    __attribute__((visibility("hidden"))) PelkResult ValueClearQcoreKernelLaunch(
        const KytoEmbeddingServiceParam &block, void *stream);
    // Sums the request's rows by segment id into the value transfer buffer: the ids are the
    // int32 words behind the room of the keys (the paired indices for a paired update).  1
    // for rows wider than the buffer holds.
    __attribute__((visibility("hidden"))) PelkResult ValueReduceSumQcoreKernelLaunch(
        const KytoEmbeddingServiceParam &block, void *stream);
    // Queues the key and value envelope sends, in that order, of every server reached over
    // RoCE from the device copy of the tag's update rows.  1 for more servers than rows, 2
    // for a server without a link.
    __attribute__((visibility("hidden"))) PelkResult UpdateTaskSendByRdma(
        const KytoEmbeddingServiceParam &block, void *stream);
    // Queues, behind the send-request kernel, the step that hands every server whose part
    // did not go out an empty, well-formed request when a step of the update failed
    // before or in the send (es/es_seal_step.h): the server gets this worker's part of the
    // round and adds nothing.  A RoCE row of the device copy is written back as its host
    // template carrying the empty request (the envelope sends behind it post it); a server
    // over shared memory is sent it on the link.  On the common path the step does
    // nothing: the servers and their templates are looked up only once a step failed.
    __attribute__((visibility("hidden"))) PelkResult SealFailedSend(
        const KytoEmbeddingServiceParam &block, void *stream);
    // Takes off the completion notify of every server over shared memory the posts that
    // are left there (answers of an update that was cancelled), before the update is sent.
    __attribute__((visibility("hidden"))) PelkResult DrainCancelledShmAnswers(
        const KytoEmbeddingServiceParam &block, void *stream);
    // The send-done posts (two) to every server over shared memory, the reset kernel, then
    // a wait on every server's completion notify (over shared memory also for the server's
    // cancel word, which answers 4).  A post or wait that cannot be queued
    // answers its failure.
    __attribute__((visibility("hidden"))) PelkResult NotifyAndResetKernelLaunch(
        const KytoEmbeddingServiceParam &block, void *stream);

    // ---- Point-to-point messaging. ----

    // The transport of end point {commId, peerRank, tag}, built when it has none: a TCP
    // event link in TCP mode, else an RDMA event link, between the first NIC addresses and
    // the ports of both ranks.  0 and the transport; 1 for a rank without an address or
    // port; 2 when the transport cannot be made; PELK_E_LINK_SETUP (or the failure of the
    // build another thread ran) when it cannot be built.
    PelkResult BuildHeterogeneousTransport(uint32_t commId, uint32_t peerRank, int32_t tag,
                                           void *&transport);
    // Starts sending `count` elements of `dataType` from `buffer` to `peerRank` under `tag`
    // with the table id and global step of `userRequire`; the request (a pooled
    // PelkRequestInfo recording the communicator) completes in PelkTest.  1 for a null
    // buffer with a non-zero count or a peer rank not below the rank count (nothing is
    // built then).
    PelkResult Isend(void *buffer, uint64_t count, PelkDataType dataType, uint32_t peerRank,
                     int32_t tag, void *&request, PelkUserRequireDef &userRequire);
    // flag 1 with the oldest arrived message of (srcRank, tag) and its status; flag 0 when
    // none waits.  1 for a source rank not below the rank count (flag, msg and status
    // untouched).  The message is written only when the probe succeeded.
    PelkResult Improbe(uint32_t srcRank, int32_t tag, int &flag, void *&msg, PelkStatus &status);
    // Starts receiving the probed message `msg` into `buffer` (at most count elements of
    // dataType) on the transport that probed it.  2 for a null message or one without a
    // transport.
    PelkResult Imrecv(void *buffer, uint64_t count, PelkDataType dataType, void *msg,
                      void *&request);
    // flag 1 and the status once `request` completed (it then went back to its pool).  2
    // for a request without a transport.  Never sleeps.
    PelkResult PelkTest(void *request, int &flag, PelkStatus &status);

    // Registers shared-memory event links from `linkNum` TransportShmEventMember records
    // at transportPara, in order: an end point without a transport gets a new link built
    // on the record's buffers; one with a shared-memory link takes the record's buffers;
    // one with a link of another kind answers 2.  A linkNum below 1: 0.  1 for a too
    // large linkNum, a peer rank not below the rank count or a buffer that is not device
    // memory of this process.  A failing record ends the call; the links of the records
    // before it stay.
    PelkResult RegTransportLinks(int32_t linkNum, void *transportPara);

    // ---- Request roads. ----

    // Waits for the requests of an OP_WAIT_SOME request: a request whose tag word names a
    // tag with an algorithm is completed by that tag's algorithm and executor; any other
    // is tested through its transport, with SaluSleep(10) between tests, until it is done
    // (the transport bounds it by the link time-out).  Every request of the array is
    // waited for in turn; its index and status are appended at the completed count.
    PelkResult WaitSome(void *op);

    // Every road takes a request (an EsOperator) the communicator filled and answers the
    // first failure.  The tag's executor must have been registered before.
    PelkResult CollRemoteLookUp(void *op);
    PelkResult CollRemoteLookUpPaired(void *op);
    PelkResult RemoteLookUp(void *op);
    PelkResult WaitLookUpData(void *op);
    PelkResult GetLookupRequest(void *op);
    PelkResult IsetLookupResponse(void *op);
    // A parameter server's collective lookup: the request carries its own executor
    // (RegRemoteLookUpExecutor with the request) and gets its own algorithm.  A receive
    // that failed or was stopped (20) leaves the request without either; a response that
    // succeeded (or was stopped) destroys both; any other failed response keeps them.
    PelkResult CollRecvLookupRequest(void *op);
    PelkResult CollIsendLookupResponse(void *op);
    PelkResult CollRecvUpdateRequest(void *op);
    PelkResult IsendUpdateResponse(void *op);
    // A worker's collective update: the tag's update algorithm and executor, then the
    // argument block from the request and the tag's transfer buffers (1 when they are not
    // three, or the key or value buffer is smaller than the request's keys and rows), and
    // the device pipeline on the request's stream (CollRemoteUpdateKernelLaunch).
    PelkResult CollRemoteUpdate(void *op);
    PelkResult CollRemoteUpdatePaired(void *op);
    // Enqueues the update's device pipeline on `stream`: value clear, envelope rows, key
    // reduce, reduce-sum, envelope copy, send request, RoCE envelope sends, notifies with
    // the reset, receive response.  The first failure is answered and nothing after it is
    // queued; 0 when every step is enqueued.
    PelkResult CollRemoteUpdateKernelLaunch(KytoEmbeddingServiceParam &block, void *stream);

    // Stops what runs for the tag: the tag's executor and the executor of every collective
    // lookup receive of the tag in flight; a receive blocked in any answers 20.  Destroys
    // nothing.
    // Always 0.  A collective lookup receive that began before the stop (see AbortMark)
    // and had not yet reached its executor ends with 20 there.
    PelkResult AbortSelf(int32_t tag);
    // The tag's stop count, to be given to a collective lookup receive in `abortMark`.
    __attribute__((visibility("hidden"))) uint64_t AbortMark(int32_t tag);
    // Makes sure the tag has a lookup executor (op null; built once, a concurrent caller
    // waits bounded for the first one's outcome, an executor whose Init failed is not
    // kept), or gives the request `op` one of its own.
    PelkResult RegRemoteLookUpExecutor(int32_t tag, bool buildWorkerLinks, bool regOnDevice,
                                       void *op);
    PelkResult RegRemoteUpdateExecutor(int32_t tag, bool isWorker, bool regOnDevice);
    // Registers the links of the tag to its servers with the device ("KytoRegTransport"),
    // whatever their roads: the kernels take the tag's servers from this table.  Nothing is
    // launched for a tag without servers.
    PelkResult RegTransportsKernelLaunch(int32_t tag, const std::map<uint32_t, uint32_t> &psMap);
    // A worker's shared-memory links of the tag carry the transfer buffers they were built
    // with (or last told); when the tag's buffers have moved since (a batch that grew or
    // shrank), queues on `stream`, behind the work queued before and ahead of the request's
    // kernels, the links' switch to the new buffers and their new registration with the
    // device.  0 when nothing moved or no server is reached over shared memory.
    __attribute__((visibility("hidden"))) PelkResult FollowTransferMems(int32_t tag, void *stream);
    bool PsGetBoardVersion();
    bool WorkerGetBoardVersion();

    // The transports of the end points, for diagnostics and tests: how many end points
    // hold one.
    __attribute__((visibility("hidden"))) size_t EndPointTransportCount();

    // Erases the request's pending entry, then destroys its own algorithm and executor.
    // Also for a receive whose own executor was made but never ran.
    __attribute__((visibility("hidden"))) void ReleaseOwnObjects(EsOperator *request);

private:
    // The registration table of the tag's links to the servers of psMap; a shared-memory
    // link's key and value buffers are `buffers` when given, else the link's own.
    __attribute__((visibility("hidden"))) PelkResult MakeRegTable(
        int32_t tag, const std::map<uint32_t, uint32_t> &psMap, const DeviceMem *buffers,
        EsTransportRegTable &table, uint32_t &shmNum);

    // The key and value buffers each tag's shared-memory links were last told, as the
    // requests queued them (the links take them when their stream gets there).
    Mutex followMutex_;
    std::map<int32_t, std::vector<DeviceMem>> followedMems_ PELK_GUARDED_BY(followMutex_);

    // The update's compute-core steps; Init is called again before each use.  Used by the
    // thread that runs the update.
    SarnReduce::SarnUnsortedSegmentSum segmentSumOp_;
    SarnReduce::SarnCrackCleard crackClearOp_;

    __attribute__((visibility("hidden"))) PelkResult RegTransportLink(
        const TransportShmEventMember &record);
    // The servers of a failed update round (owner: the object), for its seal step.
    __attribute__((visibility("hidden"))) static PelkResult ListSealServers(
        void *owner, const SealRound &round, std::vector<SealServer> &servers);
    using ExecutorPtr = std::shared_ptr<OpExecutor>;
    // The tag's executor made once by `make` (see RegRemoteLookUpExecutor).
    __attribute__((visibility("hidden"))) PelkResult RegTagExecutor(
        int32_t tag, const std::function<PelkResult(ExecutorPtr &)> &make);
    __attribute__((visibility("hidden"))) TagTransportTable TagLinks(int32_t tag);
    __attribute__((visibility("hidden"))) PelkResult RunTagExecutor(int32_t tag, void *op);
    template <typename T>
    __attribute__((visibility("hidden"))) PelkResult RunFactoryAlg(void *op);
    __attribute__((visibility("hidden"))) PelkResult RunFoundAlg(void *op);
    __attribute__((visibility("hidden"))) void CopyScratchMems(EmbeddingServiceParam &param);
    // The end point's link when it broke (failed or closed), else null.
    __attribute__((visibility("hidden"))) TransportHeterog *BrokenEndPointLink(
        const TransportEndPointInfoDef &key);
    // Makes and builds the transport of (peerRank, tag); `made` is set only on success.
    __attribute__((visibility("hidden"))) PelkResult CreateEndPointTransport(
        uint32_t peerRank, int32_t tag, std::unique_ptr<TransportHeterog> &made);
};

}  // namespace pelk

#endif
