// The embedding-service communicator: the world communicator of workmode 3 (and of
// the client/server start-up) over its implementation object PelkImplRpc.
//
// Construction, InitImpl, message passing and the two CreateGroup forms; every request
// is checked here and run by the implementation object.
#ifndef PELK_ES_PELK_COMM_RPC_H
#define PELK_ES_PELK_COMM_RPC_H

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "comm/pelk_comm_base.h"
#include "es/pelk_impl_rpc.h"
#include "pelk/rimo_remote_params.h"

namespace pelk {

class PELK_API PelkCommRpc : public PelkCommBase {
public:
    PelkCommRpc(uint64_t inCCLbufferSize, uint64_t outCCLbufferSize, const std::string &identifier);
    // Deletes the implementation object first, then runs the base destructor.
    ~PelkCommRpc() override;

    // Installs a new PelkImplRpc; stores the device type only while the communicator is
    // not heterogeneous.  0, or 2 when the object cannot be allocated (the communicator
    // then has no implementation).
    PelkResult InitImpl(DevType deviceType) override;

    // ---- Message passing.  Each forwards to the implementation's operation of the same
    // name (see PelkImplRpc); without an implementation they answer 2. ----

    // Checks the count (CheckCount) and the data type, then starts the send.
    PelkResult Isend(void *buffer, uint64_t count, PelkDataType dataType, uint32_t peerRank,
                     int32_t tag, void *&request, PelkUserRequireDef &userRequire) const;
    // Checks the count and the data type, then starts the receive of a probed message.
    PelkResult Imrecv(void *buffer, uint64_t count, PelkDataType dataType, void *message,
                      void *&request);
    PelkResult Improbe(uint32_t srcRank, int32_t tag, int &flag, void *&message,
                       PelkStatus &status) const;
    // Waits for `count` requests (an OP_WAIT_SOME request on the stack); each completed
    // one's index and status are appended at *completedCount.
    PelkResult WaitSome(int32_t count, void **requests, int32_t *completedCount,
                        int32_t *completedIndices, PelkStatus *statuses);

    // ---- Worker, blocking (a request on the stack, destroyed on every path). ----
    //
    // Counts are formed in 64 bits: a value count above the operation limit (CheckCount),
    // a negative row size, dimension or key count answers 1 before anything is made.

    // Collective lookup of keyMaxNum keys (keyNum of them when 0 < keyNum < keyMaxNum):
    // the tag's transfer buffers, its lookup executor with the worker's links and the
    // device registration, then the implementation's collective lookup.
    PelkResult CollRemoteLookup(int32_t tag, void *keys, uint32_t keyMaxNum, void *values,
                                void *tableId, int32_t insertFlag, int32_t valueItemSize,
                                void *stream, int32_t flags, int32_t maxEmbeddingDim,
                                uint64_t keyNum);
    // The same from a caller's record: plain, paired, and uniqued paired.
    PelkResult CollRemoteLookUp(const RimoRemoteOperationParams &params);
    PelkResult CollRemoteLookupPaired(const RimoRemoteOperationParams &params);
    PelkResult CollRemoteLookupUniquedPaired(const RimoRemoteOperationParams &params);
    // Collective update: the tag's transfer buffers, its update executor with the
    // worker's links and the device registration, then the implementation's update.
    PelkResult CollRemoteUpdate(int32_t tag, void *keys, uint32_t keyMaxNum, void *values,
                                void *tableId, int32_t insertFlag, int32_t valueItemSize,
                                void *stream, int32_t maxEmbeddingDim, uint64_t keyNum);
    PelkResult CollRemoteUpdatePaired(const RimoRemoteOperationParams &params);

    // Copies the caller's record into `request` (all but the operator type).  1 for a
    // negative key count or dimension, or a value count above the operation limit (the
    // request is then left as it was).
    PelkResult CollRemotePairedParaAssign(EsOperator &request,
                                          const RimoRemoteOperationParams &params);
    // keyNum and valueCount become the request's counts when 0 < keyNum < keyMaxNum;
    // otherwise the request keeps the maximum it was filled with.  Always 0.
    static PelkResult SetKeyNumAndValCount(EsOperator &request, uint64_t keyNum, uint64_t keyMaxNum,
                                           uint64_t valueCount);

    // ---- Worker, asynchronous lookup. ----

    // Starts a lookup on the caller's stream; the handle (a pooled request) is written to
    // `request` as soon as it is taken, and stays the caller's also when the call fails.
    PelkResult RemoteLookUp(int32_t tag, int32_t insertFlag, void *stream, int32_t &intZerocpyFlag,
                            int32_t &outZerocpyFlag, RemoteLookupPubParams &lookupPubInfo,
                            void *&request, uint64_t keyNum);
    // Completes the lookup of `request` into `values`; on success the handle goes back to
    // the pool.  2 for a null handle, or one the pool did not hand out or that is not out.
    PelkResult WaitLookupData(int32_t tag, void *values, void *stream, int32_t &outZerocpyFlag,
                              void *request);

    // ---- Parameter server, host road. ----

    // Receives one lookup request of the tag from any of its workers into `keys` (at most
    // keyCount keys); `reqStatus` is zeroed, then filled.  The handle is written at once.
    PelkResult GetLookupRequest(int32_t tag, void *&request, uint64_t *keys, uint64_t keyCount,
                                tagReqStatus *reqStatus);
    // Sends the rows of a received request; on success the handle goes back to the pool.
    // 2 for a handle the pool did not hand out or that is not out.
    PelkResult IsetLookupResponse(void *values, uint32_t count, PelkDataType valueType,
                                  void *request, void *&sendRequest);

    // ---- Parameter server, collective lookup road. ----

    // Takes a request from the pool (written to `request` at once: the handle), fills it
    // with the caller's key buffer, the tag's worker list and the next round-robin
    // position of the tag, gives it an executor of its own and receives one worker's
    // request.  The first sixteen bytes of the receive status go to `lookupReqStatus`.  An
    // empty request is answered at once (the handle is then back in the pool).  A receive
    // stopped by AbortSelf answers 20.  A failed receive leaves the handle taken and
    // valid, without the request's own objects.
    PelkResult CollRecvLookupRequest(void *keys, uint32_t keyCount, PelkDataType keyType,
                                     int32_t tag, void *&request,
                                     tagLookupReqStatus *lookupReqStatus, bool waitAny);
    // The same receive for a caller whose wait began when the tag's stop count was
    // `abortMark` (AbortMark): a stop since then ends it with 20, also between the passes
    // of a caller that skips requests without keys.
    __attribute__((visibility("hidden"))) PelkResult CollRecvLookupRequest(
        void *keys, uint32_t keyCount, PelkDataType keyType, int32_t tag, void *&request,
        tagLookupReqStatus *lookupReqStatus, bool waitAny, uint64_t abortMark);
    // The tag's stop count now (0 without an implementation).
    __attribute__((visibility("hidden"))) uint64_t AbortMark(int32_t tag) const;
    // Sends the response of a received request and, on success, returns the handle to the
    // pool.  2 for a handle the pool did not hand out or that is not out.
    PelkResult IsendLookupResponse(void *values, uint32_t count, PelkDataType valueType,
                                   void *request, void *&sendRequest);

    // ---- Parameter server, update road. ----

    // Receives the update requests of every worker and reduces them into keys and values
    // (at most keyCount keys and valueCount values); the handle is written at once.  The
    // table id and global step go to `updateReqStatus` (the executor writes the counts).
    // An empty update is answered at once (the handle is then back in the pool).  1 for a
    // negative count.
    PelkResult CollRecvUpdateRequest(void *keys, int32_t keyCount, PelkDataType keyType,
                                     void *values, int32_t valueCount, PelkDataType valueType,
                                     int32_t tag, void *&request,
                                     tagUpdateReqStatus *updateReqStatus);
    // Answers the update of `request`; on success the handle goes back to the pool.  2 for
    // a handle the pool did not hand out or that is not out.
    PelkResult IsendUpdateResponse(void *request, void *&sendRequest);

    // Registers shared-memory event links (PelkImplRpc::RegTransportLinks).
    PelkResult RegTransportLinks(int32_t linkNum, void *transportPara);
    // Stops what runs for the tag (PelkImplRpc::AbortSelf).
    PelkResult AbortSelf(int32_t tag);
    // Whether a worker (a parameter server) shares this process's server; the first of
    // the two queries fixes the answer of both.  0, or 2 without an implementation.
    PelkResult PsGetBoardVersion(bool &version);
    PelkResult WorkerGetBoardVersion(bool &version);

    // The group's own RPC communicator (workmodes 2 and 4 road).
    PelkResult CreateGroup(const std::string &group, uint32_t groupRank, uint32_t userRank,
                           const std::vector<uint32_t> &ranks,
                           std::shared_ptr<PelkCommBase> &groupComm) override;
    // The group's device communicator of the core library (workmode 3 road).
    PelkResult CreateGroup(const std::string &group, uint32_t groupRank, uint32_t userRank,
                           const std::vector<uint32_t> &ranks,
                           std::shared_ptr<pelkComm> &groupComm) override;

private:
    // The implementation object as the class that InitImpl made (null before).
    __attribute__((visibility("hidden"))) PelkImplRpc *Rpc() const;
    // The pooled request behind a handle, or null (with the error line) when the pool did
    // not hand it out or it is not out.
    __attribute__((visibility("hidden"))) EsOperator *OutHandle(const char *func, void *request);
    // The steps of CollRecvLookupRequest after the request was taken.
    __attribute__((visibility("hidden"))) PelkResult CollRecvLookupSteps(
        PelkImplRpc &impl, EsOperator &request, void *keys, uint32_t keyCount, PelkDataType keyType,
        int32_t tag, tagLookupReqStatus *lookupReqStatus, bool waitAny, uint64_t abortMark);
    // The shared tail of the blocking lookups: workspace, key-count rule, executor,
    // transfer buffers, then the road (paired or not).
    __attribute__((visibility("hidden"))) PelkResult RunCollLookup(EsOperator &op, uint64_t keyNum,
                                                                   uint64_t valueCount);
    __attribute__((visibility("hidden"))) PelkResult RunCollLookupRecord(
        const RimoRemoteOperationParams &params, EmbeddingServiceParam::OperatorType opType,
        bool paired, bool uniqued);
    __attribute__((visibility("hidden"))) PelkResult RunCollUpdate(EsOperator &op, uint64_t keyNum,
                                                                   uint64_t valueCount);
    // The request object of a server receive of the tag: one a failed receive of the tag
    // left, else a new one from the pool (null when the pool has none).
    __attribute__((visibility("hidden"))) EsOperator *TakeReceiveRequest(int32_t tag);
    // A failed server receive's object stays taken, and its handle valid for a cancel
    // (it names its tag and this communicator); the tag's next receive takes it again.
    __attribute__((visibility("hidden"))) void KeepFailedReceive(int32_t tag, EsOperator *op);

    // Guards failedReceives_.
    Mutex failedReceiveMutex_;
    // Per tag, the objects of failed server receives that no receive took again yet.
    // They stay out of the pool; the pool frees them with the communicator.
    std::unordered_map<int32_t, std::vector<EsOperator *>> failedReceives_
        PELK_GUARDED_BY(failedReceiveMutex_);
};

}  // namespace pelk

#endif
