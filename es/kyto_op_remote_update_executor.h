// KytoOpRemoteUpdateExecutor: the host steps of a device-cache update, driven by another
// library of the family.  One update: the key-reduce step (kind 25) records every
// server's slice of distinct keys; the reduce-sum (kinds 18 and 24) packs, per server,
// the distinct keys and the sums of their rows at the start of the server's slice of the
// transfer buffers; the send (kinds 18 and 26) hands every server its slice and the wait
// (kinds 18 and 27) collects one answer per server; the reset (kind 22) ends the update.
//
// Server ids are the positions of the ranks given to Init (0 .. S - 1), the same ids the
// runtime's key partition answers and the rows of the tag's envelope table use.
//
// Threads: one executor serves one caller thread; it starts no thread and takes no lock.
#ifndef PELK_ES_KYTO_OP_REMOTE_UPDATE_EXECUTOR_H
#define PELK_ES_KYTO_OP_REMOTE_UPDATE_EXECUTOR_H

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "es/auto_buffer.h"
#include "es/kyto_executor_common.h"
#include "es/kyto_message_road.h"
#include "es/lume_hashtable.h"
#include "es/op_embedding_service_executor.h"
#include "es/op_task.h"
#include "es/unique_mappers_mgr.h"
#include "pelk/pelk_result.h"

namespace pelk {

class PELK_API KytoOpRemoteUpdateExecutor : public OpEmbeddingServiceExecutor {
public:
    KytoOpRemoteUpdateExecutor();
    // Keeps `parallelNum` unique mappers per server and reduce lists instead of 1 (tests
    // of the shard and reduce rules).
    explicit KytoOpRemoteUpdateExecutor(uint32_t parallelNum);
    ~KytoOpRemoteUpdateExecutor() override;

    // The parameter-server ranks (position = server id).  1 for an empty list, a rank
    // listed twice, a rank of 65536 or above or more than 256 servers: the executor then
    // has no servers.
    PelkResult Init(std::vector<uint32_t> &psRanks);
    // Forgets the ranks and releases the server-id buffer (its capacity with it).  0.
    PelkResult DeInit();

    // Runs the queued tasks of a PelkOperator<EmbeddingServiceParam>.  2: null operator
    // or no memory for the server ids; 1: more than 2^32 - 1 keys or a task without a
    // handler; otherwise the failing handler's code, its task left first in the queue.
    PelkResult ExecuteOp(void *op) override;
    PelkResult ExecuteTask(PelkOperator<EmbeddingServiceParam> *op);

    // Handlers (task kinds 18, 26 and 27): reduce-sum, send and wait; send; wait.
    PelkResult TaskUpdate(std::unique_ptr<OpTask> &task);
    PelkResult TaskSendRequest(std::unique_ptr<OpTask> &task);
    PelkResult TaskRecvResponse(std::unique_ptr<OpTask> &task);

    // Send and answer wait.  A failed send keeps which servers already have their slice
    // (after waiting for the sends it started) and a retry goes on with the others, so
    // no server applies an update twice; every wait ends at the link time-out (or the
    // execution time-out when shorter) with PELK_E_NET.
    PelkResult UpdateDataSend(ReduceSumTask *task);
    PelkResult Send(ReduceSumTask *task, uint32_t rank, void *buffer, uint64_t bytes,
                    std::vector<PelkRequestInfo *> &requests, PelkUserRequireDef &header);
    PelkResult PrepareEnvelopesForRoce(void *buffer, uint64_t count, PelkDataType type,
                                       PelkEnvelopeDef &envelope, uint64_t errorBuffAddr,
                                       PelkUserRequireDef &header);
    PelkResult WaitSomeAll(std::vector<PelkRequestInfo *> &requests);
    // A task's wait run again after a failure waits only for the servers that have not
    // answered.
    PelkResult WaitUpdateFinish(ReduceSumTask *task);
    // Takes the answer of one server (at most 4 bytes, of any size from 0 on) into `answer`;
    // received[rank] := its bytes.  4 for a longer answer.
    PelkResult RecvRespones(ReduceSumTask *task, uint32_t rank, uint32_t &answer,
                            std::vector<PelkRequestInfo *> &requests,
                            std::vector<int32_t> &received);
    // The message passing the steps use (null: the communicator's); not owned.
    void SetMessageRoad(KytoMessageRoad *road);

    // Handlers (task kinds 24, 25 and 22).
    PelkResult TaskUpdateReduceSum(std::unique_ptr<OpTask> &task);
    PelkResult TaskUpdateKeyReduce(std::unique_ptr<OpTask> &task);
    PelkResult TaskResetUniqueHandle(std::unique_ptr<OpTask> &task);

    // Key-reduce steps.
    PelkResult GetOrPrepareMappingInfo(KeyReduceTask &task);
    PelkResult GetPsIdInfo(KeyReduceTask &task);
    PelkResult ReduceKeyAndGetMappingMatrix(KeyReduceTask &task);
    PelkResult KeyReduce(KeyReduceTask &task);
    // Partitions the keys by server without de-duplication (no handler runs it).
    PelkResult KeyReduceWithoutMappingMatrix(KeyReduceTask &task);
    PelkResult FetchUniquedCounts();
    uint32_t CalThreadNumEachPs(uint32_t keys);

    // Value reduce-sum.
    PelkResult ReduceSum(ReduceSumTask *task);
    PelkResult VectorReduce(uint32_t threadIndex);
    // Adds input row i into value row (mapping entry i) for every key the filter lets
    // through (filter true: skipped).  2: no filter; 1: an entry outside 0 .. keyNum - 1.
    PelkResult ValueReudceSum(KeyReduceTask &task,
                              const std::function<bool(const uint32_t &)> &filter);
    PelkResult ParralValueReudceSum(KeyReduceTask &task);
    PelkResult ClearValueMem(const KeyReduceTask &task);

    // What the steps left for the later ones.
    uint32_t PsSize() const { return psSize_; }
    const std::vector<uint32_t> &RankToPsId() const { return rankToPsId_; }
    const PsBufferInfo *PsSlices() const { return psBufferInfo_.Data(); }
    const int32_t *MappingMatrix() const { return mappingMatrix_.Data(); }
    const std::vector<uint64_t> &PsOffsets() const { return psOffset_; }
    const std::vector<uint32_t> &PsUniqueNums() const { return psUniqueNum_; }

private:
    // Key -> its index within the thread's block of its server.
    using ThreadKeyMap = Lume::UnsafeHashtable<long long, int>;

    __attribute__((visibility("hidden"))) PelkResult CheckTaskBuffers(const ReduceSumTask &task,
                                                                      bool withRows,
                                                                      const char *func) const;
    __attribute__((visibility("hidden"))) PelkResult FillPsIds(const ReduceSumTask &task,
                                                               const char *func);
    __attribute__((visibility("hidden"))) PelkResult CompactBlocks(ReduceSumTask &task);

    // How far a server's slice went out in the current update.
    enum SliceSent : uint8_t { SLICE_NONE = 0, SLICE_KEYS, SLICE_DONE };

    KytoHandlerTable handlers_;
    KytoMessageRoad *road_ = nullptr;
    std::vector<uint8_t> sliceSent_;     // per server id, a SliceSent
    std::vector<uint8_t> answered_;      // per rank, during a wait and its resumed runs
    std::vector<uint32_t> answerWords_;  // per rank: where its answer lands
    std::vector<int32_t> answerBytes_;   // per rank: its answer's size (0: none yet)
    std::vector<uint32_t> psRanks_;
    std::vector<uint32_t> rankToPsId_;
    uint32_t psSize_ = 0;
    PsIdsBuffer psIdsMem_;
    uint32_t parallelNum_ = 1;

    // Reduce-sum state: per server, per (server, thread) block and per thread.
    std::vector<uint64_t> psOffset_;
    std::vector<uint32_t> psUniqueNum_;
    bool needClearValue_ = false;
    std::vector<ReduceSumTask *> threadTasks_;
    std::vector<std::unique_ptr<ThreadKeyMap>> threadKeyMaps_;
    std::vector<std::vector<uint32_t>> threadKeyIndices_;
    std::vector<std::vector<uint64_t>> blockOffset_;
    std::vector<std::vector<uint32_t>> blockUniqueNum_;

    ConUniqueMappersMgr<long long, int> mappersMgr_;
    AutoBuffer<int32_t> mappingMatrix_;
    AutoBuffer<PsBufferInfo> psBufferInfo_;
};

}  // namespace pelk

#endif
