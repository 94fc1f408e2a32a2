// KytoOpRemoteLookUpExecutor: the host half of a device-cache lookup, driven by another
// library of the family.  Per batch: the key-reduce step partitions the keys by parameter
// server (de-duplicated through the unique mappers unless told not to) into the key
// transfer buffer and writes the mapping of every input key; the send step gives each
// server its slice; the wait step collects each server's rows into the same slice of the
// value transfer buffer; QcpuRecoverValue copies the rows back to every input key; the
// reset step ends the batch.
//
// Server ids are the positions of the ranks given to Init (0 .. S - 1), the same ids the
// runtime's key partition answers and the rows of the tag's envelope table use.
//
// Threads: one executor serves one caller thread; it starts no thread and takes no lock.
#ifndef PELK_ES_KYTO_OP_REMOTE_LOOKUP_EXECUTOR_H
#define PELK_ES_KYTO_OP_REMOTE_LOOKUP_EXECUTOR_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "es/auto_buffer.h"
#include "es/kyto_executor_common.h"
#include "es/kyto_message_road.h"
#include "es/op_embedding_service_executor.h"
#include "es/op_task.h"
#include "es/unique_mappers_mgr.h"
#include "pelk/pelk_result.h"

namespace pelk {

class PELK_API KytoOpRemoteLookUpExecutor : public OpEmbeddingServiceExecutor {
public:
    KytoOpRemoteLookUpExecutor();
    // Keeps `parallelNum` unique mappers per server instead of 1 (tests of the shard
    // rule).
    explicit KytoOpRemoteLookUpExecutor(uint32_t parallelNum);
    ~KytoOpRemoteLookUpExecutor() override;

    // The parameter-server ranks (position = server id).  1 for an empty list, a rank
    // listed twice or more than 256 servers: the executor then has no servers.
    PelkResult Init(std::vector<uint32_t> &psRanks, uint64_t pipelineKeyNum);
    // Releases the server-id buffer (its capacity with it).  0.
    PelkResult DeInit();

    // Runs the queued tasks of a PelkOperator<EmbeddingServiceParam>.  2: null operator
    // or no memory for the server ids; 1: more than 2^32 - 1 keys or a task without a
    // handler; otherwise the failing handler's code, its task left first in the queue.
    PelkResult ExecuteOp(void *op) override;
    PelkResult ExecuteTask(PelkOperator<EmbeddingServiceParam> *op);

    // Handlers (task kinds 0, 1, 7 and 23): the message-passing steps.  A failed send
    // keeps which servers already have their keys (after waiting for the sends it
    // started) and a retry goes on with the others; every wait ends at the link time-out
    // (or the execution time-out when shorter) with PELK_E_NET.
    PelkResult TaskSendKeys(std::unique_ptr<OpTask> &task);
    PelkResult TaskWaitLookupFinish(std::unique_ptr<OpTask> &task);
    PelkResult TaskDropDuplicates(std::unique_ptr<OpTask> &task);
    PelkResult WaitSendKeyFinish(std::unique_ptr<OpTask> &task);
    PelkResult Send(PartitionMapTask *task, uint32_t rank, void *buffer, uint64_t count,
                    PelkDataType type, std::vector<PelkRequestInfo *> &requests);
    PelkResult PrepareEnvelopeForRoce(PartitionMapTask *&task, void *buffer, uint64_t count,
                                      PelkDataType type, uint32_t psId);
    PelkResult WaitSomeAll(std::vector<PelkRequestInfo *> &requests);
    // Takes the answer of one server: its slice's rows (exactly the slice's bytes) or the
    // cancel signal; any other answer is recorded as a bad one, which fails the wait with
    // 4.  statuses[psId] := the answer's bytes.
    PelkResult RecvRespones(PartitionMapTask *task, std::pair<uint32_t, uint32_t> &peer,
                            std::vector<PelkRequestInfo *> &requests,
                            std::map<uint32_t, int32_t> &statuses);
    void PrintLookupRecvSummary(PartitionMapTask *task, uint32_t psId);
    // The message passing the steps use (null: the communicator's); not owned.
    void SetMessageRoad(KytoMessageRoad *road);

    // Handlers (task kinds 19 and 21).
    PelkResult KeyReduce(std::unique_ptr<OpTask> &task);
    PelkResult TaskRestUnique(std::unique_ptr<OpTask> &task);
    // Kind 20: settles the output pointer; copies nothing.
    PelkResult ParralQcpuRecoverValue(std::unique_ptr<OpTask> &task);

    // Key-reduce steps.
    PelkResult PrepareMappingInfo(PartitionMapTask &task);
    PelkResult GetPsIdInfo(PartitionMapTask &task);
    // Fills the server ids of the batch's keys with the runtime's key partition.
    PelkResult ParralGetGetBatchPsIds(PartitionMapTask &task);
    PelkResult ReduceKeyAndGetMappingMatrix(PartitionMapTask &task);
    PelkResult ReduceKeyAndGetMappingMatrixWithNoUnique(PartitionMapTask &task);
    PelkResult KeyReduceWithUniqued(PartitionMapTask &task);
    PelkResult FillCounterWhileUniqued(PartitionMapTask &task);
    PelkResult TaskKeysDuplicatesShard(PartitionMapTask &task);
    PelkResult TaskRecoverValueShard(PartitionMapTask &task);
    uint32_t CalThreadNumEachPs(uint32_t keys);
    PelkResult FetchUniquedCounts();

    // Copies row (mapping entry i) of the value transfer buffer to output row i for every
    // input key the filter lets through (filter true: skipped).  2: no filter; 1: a
    // mapping entry outside 0 .. keyMaxNum - 1; 8: a row that cannot be copied.
    PelkResult QcpuRecoverValue(PartitionMapTask &task,
                                const std::function<bool(uint32_t)> &filter);

    // What the key-reduce step left for the later steps.
    uint32_t PsSize() const { return psSize_; }
    const std::unordered_map<uint32_t, uint32_t> &RankToPsId() const { return rankToPsId_; }
    const PsBufferInfo *PsSlices() const { return psBufferInfo_.Data(); }
    const int32_t *MappingMatrix() const { return mappingMatrix_.Data(); }

private:
    __attribute__((visibility("hidden"))) PelkResult CheckReduceBuffers(
        const PartitionMapTask &task, const char *func) const;

    // Answer of one server in the current wait.
    enum AnswerState : uint8_t { ANSWER_PENDING = 0, ANSWER_ROWS, ANSWER_CANCEL, ANSWER_BAD };

    KytoHandlerTable handlers_;
    KytoMessageRoad *road_ = nullptr;
    std::vector<uint8_t> keysSent_;      // per server id: its keys went out in this batch
    std::vector<uint8_t> answerState_;   // per server id, during a wait
    std::vector<uint32_t> signalWords_;  // per server id: where a 4-byte signal lands
    std::vector<PelkRequestInfo *> sendRequests_;
    std::vector<uint32_t> psRanks_;
    std::unordered_map<uint32_t, uint32_t> rankToPsId_;
    uint32_t psSize_ = 0;
    uint64_t pipelineKeyNum_ = 0;
    PsIdsBuffer psIdsMem_;
    uint32_t parallelNum_ = 1;
    ConUniqueMappersMgr<long long, int> mappersMgr_;
    AutoBuffer<PsBufferInfo> psBufferInfo_;
    AutoBuffer<int32_t> mappingMatrix_;
};

}  // namespace pelk

#endif
