// Shared pieces of the two device-cache executors (es/kyto_op_remote_lookup_executor.h,
// es/kyto_op_remote_update_executor.h): the server-list check of Init, the server-id
// buffer, the task loop and the key partition by server.
#ifndef PELK_ES_KYTO_EXECUTOR_COMMON_H
#define PELK_ES_KYTO_EXECUTOR_COMMON_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "es/auto_buffer.h"
#include "es/es_utils.h"
#include "es/op_task.h"
#include "pelk/pelk_result.h"

namespace pelk {

using KytoTaskHandler = std::function<PelkResult(std::unique_ptr<OpTask> &)>;
using KytoHandlerTable = std::map<OpTaskType, KytoTaskHandler>;

// The server ranks Init takes: 1 (with an error line naming `func`) for an empty list, a
// rank listed twice, more servers than the per-tag tables hold, or a rank of `rankLimit`
// or above (0: no limit).
PelkResult CheckPsRanks(const std::vector<uint32_t> &psRanks, uint32_t rankLimit, const char *func);

// The server id of every key of a batch: an owned array that only grows.  Its capacity is
// recorded once the array exists and reset with it.
class PsIdsBuffer {
public:
    PsIdsBuffer() = default;
    ~PsIdsBuffer() { Release(); }
    PsIdsBuffer(const PsIdsBuffer &) = delete;
    PsIdsBuffer &operator=(const PsIdsBuffer &) = delete;

    // Room for keyCount ids: reallocates when the capacity is smaller and logs "<kind>
    // tag[..] alloc new mem, size[..]".  1: more than 2^32 - 1 keys; 2: no memory (the
    // buffer is then gone and its capacity 0).
    PelkResult Reserve(uint64_t keyCount, int32_t tag, const char *kind);
    void Release();
    int32_t *Data() const { return mem_; }
    uint32_t Size() const { return size_; }

private:
    int32_t *mem_ = nullptr;
    uint32_t size_ = 0;
};

// Runs the operator's queued tasks front to back through `handlers`: a task whose handler
// answers 0 is removed and destroyed; the first failure ends the loop with the task left
// first in the queue.  A task kind without a handler answers 1.  With `logEach`, an info
// line "ExecuteTask[kind]." precedes every task.
PelkResult RunTaskQueue(PelkOperator<EmbeddingServiceParam> &op, const KytoHandlerTable &handlers,
                        bool logEach);

// Every batch record of the queue must name a row size in whole float32 elements: a
// negative size, or one that is not a multiple of 4 bytes, answers 1 (with an error line
// naming `func`) before any task runs.
PelkResult CheckQueuedRowSizes(const PelkOperator<EmbeddingServiceParam> &op, const char *func);

// Exclusive prefix of the per-server key counts of the first n ids, in one pass: slice s
// starts after the keys of the servers below s.  1 for an id outside 0 .. psSize - 1.
PelkResult PsIdPrefixOffsets(const int32_t *psIds, uint64_t n, uint32_t psSize,
                             PsBufferInfo *slices);

// Key partition by server without de-duplication.
struct KeyPartition {
    const int64_t *keys = nullptr;
    uint64_t n = 0;
    const int32_t *psIds = nullptr;  // checked ids, below psSize
    uint32_t psSize = 0;
    PsBufferInfo *slices = nullptr;       // offsets set; counts are written
    int64_t *out = nullptr;               // key entries of `entryWords` 64-bit words
    uint32_t entryWords = 1;              // 2: {key, keyCounts[i]}
    const uint64_t *keyCounts = nullptr;  // required when entryWords is 2
    int32_t *mapping = nullptr;           // slot of every key; null: not written
};
// Places key i at its server's next slot.  5: a slot above INT32_MAX ("index[..] >
// INT32_MAX, current does not support", after the keys before it were placed).
PelkResult PartitionKeys(const KeyPartition &part);

}  // namespace pelk

#endif
