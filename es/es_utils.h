// The embedding-service request record: its parameters and its queue of task records.
//
// A request lives on the stack of a blocking call or in the communicator's request pool
// (the handle of an asynchronous call).  The communicator fills the parameters, the tag's
// algorithm appends tasks, the tag's executor drains them and writes results back.  A
// request is used by one thread at a time and carries no lock.
#ifndef PELK_ES_ES_UTILS_H
#define PELK_ES_ES_UTILS_H

#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "es/op_task.h"
#include "infra/device_mem.h"
#include "pelk/pelk_es_records.h"
#include "pelk/pelk_types.h"

namespace pelk {

class AlgBase;
class OpExecutor;
class PelkCommRpc;

struct EmbeddingServiceParam {
    enum OperatorType : uint32_t {
        OP_COLL_REMOTE_LOOKUP = 0,
        OP_COLL_REMOTE_LOOKUP_PAIRED = 1,
        OP_REMOTE_LOOKUP = 3,
        OP_GET_LOOKUP_REQUEST = 4,
        OP_WAIT_LOOKUP_DATA = 5,
        OP_SET_LOOKUP_RESPONSE = 6,
        OP_WAIT_SOME = 7,
        OP_ABORT_SELF = 8,
        OP_KYTO_UPDATE = 9,
        OP_COLL_REMOTE_UPDATE = 11,
        OP_COLL_REMOTE_UPDATE_PAIRED = 12,
        OP_RECV_UPDATE_REQUEST = 13,
        OP_ISEND_UPDATE_RESPONSE = 14,
        OP_KYTO_WAIT_UPDATE = 15,
        OP_SERVICE_CANCEL = 16,
        OP_KEYS_DUPLICATES = 17,
        OP_SEND_KEYS = 18,
        OP_RECV_VALUES = 19,
        OP_RECOVER_VALUE = 20,
        OP_RESET_UNIQUE_TASK = 21,
        OP_RESET_UNIQUE_HANDLE = 22,
        OP_WAIT_SEND_KEY_FINISH = 23,
        OP_UPDATE_REDUCE_SUM = 24,
        OP_UPDATE_KEY_REDUCE = 25,
        OP_UPDATE_SEND_REQUEST = 26,
        OP_UPDATE_RECV_RESPONSE = 27,
        OP_UPDATE_RESET_UNIQUE_HANDLE = 28,
    };

    // What a parameter server's request remembers of the call that created it.
    struct GetRequestParam {
        PelkCommRpc *commHandle = nullptr;
    };

    OperatorType opType = OP_COLL_REMOTE_LOOKUP;
    int32_t tag = 0;
    std::string tagText;  // `tag` as decimal text
    uint32_t recvTableId = 0;
    void *keys = nullptr;
    uint64_t keyNum = 0;
    PelkDataType keyType = PELK_DATA_TYPE_RESERVED;
    void *values = nullptr;
    void *indices = nullptr;  // the paired block: four words
    void *numUniqued = nullptr;
    void *psSeg = nullptr;
    void *psSegNum = nullptr;
    uint64_t valueCount = 0;
    PelkDataType valueType = PELK_DATA_TYPE_RESERVED;
    uint32_t *tableId = nullptr;
    int32_t intZerocpyFlag = -1;
    int32_t outZerocpyFlag = -1;
    AlgBase *algPtr = nullptr;            // a server request's own algorithm, not owned here
    OpExecutor *opExecutorPtr = nullptr;  // a server request's own executor, not owned here
    uint32_t rankId = 0;
    void *keyNumInput = nullptr;
    void *uniqueIndices = nullptr;
    void *keyCount = nullptr;
    int32_t maxEmbeddingDim = 0;
    std::string resourceName;
    bool waitAny = false;
    // The tag's stop count when the caller's receive began (collective lookup receive).
    uint64_t abortMark = 0;
    int64_t *globalStepAddr = nullptr;
    bool paired = false;
    bool disableUnique = false;
    bool uniqued = false;
    bool haveRdmaConn = false;
    void *stream = nullptr;
    uint32_t insertFlag = 0;
    uint32_t valueItemSize = 0;
    std::map<uint32_t, uint32_t> psMap;  // parameter-server id to rank
    std::map<uint32_t, uint64_t> psValueBytes;
    uint32_t *tableIdAddr = nullptr;
    void *keyTransferMem = nullptr;
    uint64_t keyTransferMemSize = 0;
    void *valueTransferMem = nullptr;
    uint64_t valueTransferMemSize = 0;
    void *rdmaEnveInfosTransferMem = nullptr;
    uint64_t rdmaEnveInfosTransferMemSize = 0;
    uint64_t workerspaceMemSize = 0;
    PelkCommRpc *comm = nullptr;
    std::vector<MemoryStartAndSizeDef> keySegments;  // per worker rank
    std::vector<MemoryStartAndSizeDef> valueSegments;
    std::vector<void *> subStreams;   // sub-streams of a request of more than 2^31 - 1 keys
    std::vector<void *> subNotifies;  // notifies of the same pipeline
    uint32_t chunkIndex = 0;
    uint32_t flags = 0;  // 1: the key counter is on
    bool multiChunk = false;
    bool enableKeyCounter = false;
    std::vector<uint32_t> workerList;
    std::map<uint32_t, uint32_t> serverMap;  // parameter-server id to rank
    uint32_t psRankId = 0;
    uint32_t workerRank = 0;
    uint64_t responseAddr = 0;
    uint64_t responseKey = 0;
    std::unordered_map<uint32_t, EsResponseAddr> rdmaResponseAddrs;  // by worker rank
    tagReqStatus *reqStatus = nullptr;
    tagUpdateReqStatus *updateReqStatus = nullptr;
    tagLookupReqStatus *lookupReqStatus = nullptr;
    PelkRequestInfo **requestSlot = nullptr;
    std::map<uint32_t, std::list<DeviceMem>> workerTransferMems;
    GetRequestParam getRequestParam;
    uint32_t receivedKeyAmount = 0;
    uint32_t receivedValueAmount = 0;
    // Bytes the update's receives have placed in the key and value transfer memories.
    uint64_t keyPlacedBytes = 0;
    uint64_t valuePlacedBytes = 0;
    std::vector<int32_t> workerKeyState;  // per worker rank: -1 not a worker, 1 expected
    std::vector<int32_t> workerValueState;
    uint32_t roundRobinIndex = 0;
    int32_t waitCount = 0;
    PelkRequestInfo **waitRequests = nullptr;
    int32_t *completedCount = nullptr;
    int32_t *completedIndices = nullptr;
    PelkStatus *statuses = nullptr;
};

// One embedding-service request.  Destroying it destroys the tasks still queued; it
// never deletes algPtr or opExecutorPtr, which belong to the road that set them.
template <typename Param>
class PelkOperator {
public:
    PelkOperator() = default;
    virtual ~PelkOperator() = default;
    PelkOperator(const PelkOperator &) = delete;
    PelkOperator &operator=(const PelkOperator &) = delete;

    Param param_;
    std::deque<std::unique_ptr<OpTask>> taskQueue;  // appended at the back, run from the front
};

using EsOperator = PelkOperator<EmbeddingServiceParam>;

// Profiling control handler of the embedding service: (control type, data, length).
int32_t EsCommandHandle(uint32_t type, void *data, uint32_t len);

}  // namespace pelk

#endif
