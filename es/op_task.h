// Task records of an embedding-service request.
//
// An algorithm turns a request into tasks by appending records to the request's queue;
// the tag's executor drains the queue front to back and runs, for each record, the
// handler of its task kind.  A record is created with its defaults, filled by the
// algorithm and owned by the queue; every pointer inside a record is borrowed (it points
// into the request, the algorithm, the communicator or the caller's memory); only the
// vectors and the map a record holds by value are its own.
//
// A handler reaches its record through TaskCast, which checks the class: the same kind
// names different records in different executors, and a record of another class is
// refused with PELK_E_BAD_PARAM.
#ifndef PELK_ES_OP_TASK_H
#define PELK_ES_OP_TASK_H

#include <cstdint>
#include <map>
#include <vector>

#include "common/pelk_log.h"
#include "pelk/pelk_es_records.h"
#include "pelk/pelk_types.h"

namespace pelk {

// Scoped: the profiling kinds of the shared vocabulary use some of the same names.
enum class OpTaskType : uint32_t {
    TASK_SEND = 0,
    TASK_RECV = 1,
    TASK_ISEND = 2,
    TASK_IMRECV = 3,
    TASK_WAIT = 4,
    TASK_PROBE = 5,
    TASK_DROP_DUPLICATES = 7,
    TASK_REMOTE_LOOKUP_PROCESS = 8,
    TASK_KEY_DROP_DUPLICATES_KERNEL = 9,
    TASK_SEND_KEYS_KERNEL = 10,
    TASK_SEND_KEYS_RECORD = 11,
    TASK_EVENT_WAIT_RECV_DONE = 12,
    TASK_RESET_UNIQUE_HANDLE_KERNEL = 13,
    TASK_EVENT_WAIT_SEND_DONE = 14,
    TASK_RECV_VALUES_KERNEL = 15,
    TASK_RECOVER_VALUE_KERNEL = 16,
    TASK_MEMCPY = 17,
    TASK_KYTO_UPDATE = 18,
    TASK_KEY_REDUCE = 19,
    TASK_RECOVER_VALUE = 20,
    TASK_RESET_UNIQUE = 21,
    TASK_RESET_UNIQUE_HANDLE = 22,
    TASK_WAIT_SEND_KEY_FINISH = 23,
    TASK_REDUCE_SUM = 24,
    TASK_UPDATE_KEY_REDUCE = 25,
    TASK_UPDATE_SEND_REQUEST = 26,
    TASK_UPDATE_RECV_RESPONSE = 27,
};

class OpTask {
public:
    OpTask() = default;
    explicit OpTask(OpTaskType type, int32_t t = 0) : taskType(type), tag(t) {}
    virtual ~OpTask() = default;
    OpTask(const OpTask &) = default;
    OpTask &operator=(const OpTask &) = default;

    OpTaskType taskType = OpTaskType::TASK_SEND;
    int32_t tag = 0;
    // The steps of this task that have begun (TaskStep bits).  A task that failed stays at
    // the front of its operator's queue and runs again on the next ExecuteOp: a step that
    // had begun then resumes, skipping what its earlier run did, instead of starting over.
    uint32_t stepsBegun = 0;

    // True the first time `step` of this task begins.
    bool BeginStep(uint32_t step) {
        const bool first = (stepsBegun & step) == 0;
        stepsBegun |= step;
        return first;
    }
};

// Steps of a task that a failed run leaves half done.
enum TaskStep : uint32_t {
    TASK_STEP_SEND = 1U,  // sending to the servers
    TASK_STEP_WAIT = 2U,  // waiting for their answers
};

// Response address and memory key of a worker on an RDMA link.
struct EsResponseAddr {
    uint64_t addr = 0;
    uint64_t key = 0;
};

// One point-to-point transfer.
class TransTask : public OpTask {
public:
    using OpTask::OpTask;

    uint32_t peerRank = PELK_ES_RANK_UNSET;  // unset: the link the request came from
    uint32_t localRank = PELK_ES_RANK_UNSET;
    uint64_t count = 0;
    PelkDataType dataType = PELK_DATA_TYPE_RESERVED;
    void *sendBuf = nullptr;  // null: the executor's send memory at sendOffset
    void *recvBuf = nullptr;
    void *stream = nullptr;
    std::vector<uint32_t> peerList;  // empty: peerRank alone
    uint64_t sendOffset = 0;
    uint32_t *countOut = nullptr;
    PelkRequestInfo **requestOut = nullptr;
    std::vector<MemoryStartAndSizeDef> *workerMems = nullptr;
    std::vector<void *> outputs;  // the first is the request's status record
    uint8_t isSignal = 0;
    uint64_t responseAddr = 0;
    uint64_t responseKey = 0;
};

// Wait for some (with statuses) or all outstanding requests.
class WaitSomeTask : public TransTask {
public:
    WaitSomeTask() : TransTask(OpTaskType::TASK_WAIT) {}

    int32_t requestCount = 0;
    PelkRequestInfo **requests = nullptr;
    int32_t *completedCount = nullptr;
    int32_t *completedIndices = nullptr;
    PelkStatus *statuses = nullptr;
};

// The memory one side (keys or values) of a parameter server's update receive lands in.
class UpdateLanding {
public:
    virtual ~UpdateLanding() = default;
    // Makes the memory hold at least `bytes` (it may move when it grows); base and size
    // of the memory after.  0, or the failure with what existed kept.
    virtual PelkResult Reserve(uint64_t bytes, void *&base, uint64_t &size) = 0;
};

// Probe (kind 5) or receive (kind 3) of a parameter server's update receive.
class UpdateTransTask : public TransTask {
public:
    explicit UpdateTransTask(OpTaskType type = OpTaskType::TASK_PROBE) : TransTask(type) {}

    std::vector<int32_t> *pendingFlags = nullptr;  // per worker rank: 1 while expected
    std::map<uint32_t, bool> probePeers;
    uint8_t isProbe = 1;
    void *transferBase = nullptr;
    uint64_t transferBytes = 0;
    void *responseAddrs = nullptr;  // the request's map of worker response addresses
    // A receive with a placement: its data lands at recvBuf + *placedBytes, which it then
    // advances by what arrived; `count` elements from recvBuf bound every receive sharing
    // it, and the start of the peer's entry in workerMems is set to where the data went.
    uint64_t *placedBytes = nullptr;
    // A placement whose memory grows with what arrives: before it places anything the
    // receive asks `landing` for room for *arrivedBytes (what the probes of the request
    // counted) and takes recvBuf, transferBase and transferBytes from its answer.  Without
    // a landing the memory from recvBuf holds `count` elements in all.
    UpdateLanding *landing = nullptr;
    const uint32_t *arrivedBytes = nullptr;
};

// One memory copy.
class MemTask : public OpTask {
public:
    MemTask() : OpTask(OpTaskType::TASK_MEMCPY) {}

    void *src = nullptr;
    void *dst = nullptr;  // null: the executor's send memory at dstOffset
    uint64_t dstMax = 0;
    uint64_t dstOffset = 0;
    uint64_t byteCount = 0;
    void *stream = nullptr;  // null: a synchronous copy
};

// The parameters of one lookup batch or chunk.
class PartitionMapTask : public OpTask {
public:
    using OpTask::OpTask;

    void *keys = nullptr;
    void *value = nullptr;
    void *keyNumInput = nullptr;
    void *uniqueIndices = nullptr;
    void *indices = nullptr;
    void *numUniqued = nullptr;
    void *psSeg = nullptr;
    void *psSegNum = nullptr;
    void *stream = nullptr;
    int64_t valueItemSize = 0;
    void *keyTransferMem = nullptr;
    uint64_t keyTransferMemSize = 0;
    void *valueTransferMem = nullptr;
    uint64_t valueTransferMemSize = 0;
    void *keyCount = nullptr;
    void *rdmaEnveInfosTransferMem = nullptr;
    uint64_t rdmaEnveInfosTransferMemSize = 0;
    uint64_t workerspaceMemSize = 0;
    void *comm = nullptr;
    void *kernelTableIdAddr = nullptr;
    uint32_t insertFlag = 0;
    int32_t intZerocpyFlag = 0;
    int32_t outZerocpyFlag = 0;
    uint32_t chunkIndex = 0;
    // Keys of every chunk of a split lookup but the last (multiChunk); 0 reads as
    // 0x7fffffff.
    uint64_t chunkKeyNum = 0;
    uint64_t keyNum = 0;
    std::vector<void *> subStreams;
    std::vector<void *> subNotifies;
    uint64_t keyMaxNum = 0;
    uint32_t tableId = 0;
    uint32_t *tableIdAddr = nullptr;
    int32_t lookupTag = 0;
    uint32_t localRank = 0;
    uint8_t multiChunk = 0;
    uint8_t paired = 0;
    uint8_t enableKeyCounter = 0;
    uint8_t disableUnique = 0;
    uint8_t uniqued = 0;
    uint8_t haveRdmaConn = 0;
};

// Reset of the unique handle after a chunked collective lookup (kinds 22 and 23).
class ResetUniqueHandleTask : public OpTask {
public:
    using OpTask::OpTask;

    uint32_t chunkIndex = 0;
    void *stream = nullptr;
    std::vector<void *> subStreams;
    std::vector<void *> subNotifies;
    uint8_t multiChunk = 1;
};

// The parameters of one update step.
class ReduceSumTask : public OpTask {
public:
    using OpTask::OpTask;

    // The global step the step carries: -1 without an address.
    int64_t GlobalStep() const { return globalStepAddr == nullptr ? -1 : *globalStepAddr; }

    void *keys = nullptr;
    PelkDataType keyDataType = PELK_DATA_TYPE_RESERVED;
    void *value = nullptr;
    PelkDataType valueDataType = PELK_DATA_TYPE_RESERVED;
    uint64_t keyNum = 0;
    uint64_t valueItemSize = 0;
    void *keyTransferMem = nullptr;
    void *valueTransferMem = nullptr;
    void *rdmaEnveInfosTransferMem = nullptr;
    void *comm = nullptr;
    uint32_t *actualKeyCountOut = nullptr;
    int32_t *actualValueCountOut = nullptr;
    std::vector<MemoryStartAndSizeDef> *workerKeyMems = nullptr;
    std::vector<MemoryStartAndSizeDef> *workerValueMems = nullptr;
    uint32_t *keyTotal = nullptr;
    uint32_t *valueTotal = nullptr;
    uint8_t paired = 0;
    uint8_t haveRdmaConn = 0;
    uint32_t tableId = 0;
    uint32_t *tableIdAddr = nullptr;
    int64_t *globalStepAddr = nullptr;
};

// The parameter server's reduce-sum of an update receive (kind 24).
class PsReduceSumTask : public ReduceSumTask {
public:
    PsReduceSumTask() : ReduceSumTask(OpTaskType::TASK_REDUCE_SUM) {}

    uint32_t workerCount = 0;
    uint64_t valueCount = 0;  // elements the output values hold (the request's valueCount)
};

// Key de-duplication of a device-cache update (kind 25).
class KeyReduceTask : public ReduceSumTask {
public:
    KeyReduceTask() : ReduceSumTask(OpTaskType::TASK_UPDATE_KEY_REDUCE) {}

    void *indices = nullptr;
    void *numUniqued = nullptr;
    void *psSeg = nullptr;
    void *psSegNum = nullptr;
    uint8_t withIndices = 0;
};

// The record `task` as class T: PELK_E_PTR for a null record, PELK_E_BAD_PARAM (with an
// error line naming the handler and the kind) when the record is of another class.
template <typename T>
PelkResult TaskCast(OpTask *task, T *&out, const char *handler) {
    out = nullptr;
    if (task == nullptr) {
        PELK_NULL_LINE_IN(handler, "task");
        return PELK_E_PTR;
    }
    out = dynamic_cast<T *>(task);
    if (out == nullptr) {
        PELK_ERROR("[%s]task type[%u] tag[%d] is not the record this handler takes", handler,
                   static_cast<uint32_t>(task->taskType), task->tag);
        return PELK_E_BAD_PARAM;
    }
    return PELK_OK;
}

}  // namespace pelk

#endif
