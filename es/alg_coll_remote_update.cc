// The collective update algorithm's steps.
#include "es/alg_coll_remote_update.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "common/pelk_log.h"
#include "core/profiler.h"
#include "runtime/orla_vemo.h"

namespace pelk {

namespace {

// Each transfer memory is allocated this much larger than its usable size, so that a 4096-aligned
// start with the full usable size behind it always exists.
constexpr uint64_t TRANSFER_ALIGN = 4096;

// Bytes of `count` elements of `type`: PELK_E_BAD_PARAM for a type without a size or a
// product beyond 64 bits.
PelkResult TypedBytes(uint64_t count, PelkDataType type, uint64_t &bytes) {
    // Example: 1000 elements of a 4-byte type give 4000 bytes. The size lookup's own failure is
    // passed on unchanged.
    uint32_t size = 0;
    PELK_CHK(EsValueTypeSize(type, size));
    if (__builtin_mul_overflow(count, static_cast<uint64_t>(size), &bytes)) {
        PELK_ERROR("[Alg][UpdateSize]count[%llu] of [%u]-byte elements exceeds 64 bits",
                   static_cast<unsigned long long>(count), size);
        return PELK_E_BAD_PARAM;
    }
    return PELK_OK;
}

}  // namespace

AlgCollRemoteUpdate::AlgCollRemoteUpdate() {
    using P = EmbeddingServiceParam;
    // Both worker update types route to the same step, which appends nothing.
    funcTable_ = {
        {P::OP_COLL_REMOTE_UPDATE, [this](EsOperator *op) { return AlgRemoteUpdate(op); }},
        {P::OP_COLL_REMOTE_UPDATE_PAIRED, [this](EsOperator *op) { return AlgRemoteUpdate(op); }},
        {P::OP_RECV_UPDATE_REQUEST, [this](EsOperator *op) { return AlgRecvUpdateRequest(op); }},
        {P::OP_ISEND_UPDATE_RESPONSE,
         [this](EsOperator *op) { return AlgIsendUpdateResponse(op); }},
        {P::OP_WAIT_SOME, [this](EsOperator *op) { return AlgWaitSome(op); }},
        {P::OP_SERVICE_CANCEL, [this](EsOperator *op) { return AlgServiceCancel(op); }},
    };
}

AlgCollRemoteUpdate::~AlgCollRemoteUpdate() {
    valueTransferBeginMem_.reset();
    keyTransferBeginMem_.reset();
}

PelkResult AlgCollRemoteUpdate::Process(void *op) {
    return Dispatch(funcTable_, op);
}

// Example: an address 100 bytes past a 4096 boundary skips 3996 bytes. An address already on a
// boundary skips 0, because the outer modulo turns 4096 into 0.
PelkResult AlgCollRemoteUpdate::AllocAligned(uint64_t bytes, std::unique_ptr<uint8_t[]> &begin,
                                             void *&aligned) {
    std::unique_ptr<uint8_t[]> mem(new (std::nothrow) uint8_t[bytes + TRANSFER_ALIGN]);
    if (mem == nullptr) {
        PELK_ERROR("[%s]Failed, exception caught:%s", __func__, "std::bad_alloc");
        return PELK_E_PTR;
    }
    std::memset(mem.get(), 0, bytes + TRANSFER_ALIGN);
    const uintptr_t addr = reinterpret_cast<uintptr_t>(mem.get());
    aligned = mem.get() + ((TRANSFER_ALIGN - addr % TRANSFER_ALIGN) % TRANSFER_ALIGN);
    // `begin` is replaced only after a successful allocation, so on failure the previous memory
    // stays. Replacing it frees the old memory, and pointers into it must then be refreshed from
    // `aligned`.
    begin = std::move(mem);
    return PELK_OK;
}

PelkResult AlgCollRemoteUpdate::GrowTransferMem(const char *name, uint64_t bytes,
                                                std::unique_ptr<uint8_t[]> &begin, void *&mem,
                                                uint64_t &usable) {
    // Memories only grow and never shrink. A grown memory is new, zeroed memory, and earlier
    // contents are not carried over.
    if (begin != nullptr && bytes <= usable) {
        return PELK_OK;
    }
    void *aligned = nullptr;
    PELK_CHK(AllocAligned(bytes, begin, aligned));
    mem = aligned;
    // `usable` records the requested size, not the allocated size, which is 4096 bytes larger.
    usable = bytes;
    PELK_INFO(
        "%sTransferBeginMem[%llu], memLen[%llu], %sTransferMem[%llu], len[%llu] GlobalMr "
        "Registered",
        name, static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(begin.get())),
        static_cast<unsigned long long>(bytes + TRANSFER_ALIGN), name,
        static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(mem)),
        static_cast<unsigned long long>(bytes));
    return PELK_OK;
}

// Grows the referenced member memory and reports its current base and usable size. A receive must
// use the returned base, because growing moves the memory.
PelkResult AlgCollRemoteUpdate::Landing::Reserve(uint64_t bytes, void *&base, uint64_t &size) {
    PELK_CHK(GrowTransferMem(name_, bytes, begin_, mem_, usable_));
    base = mem_;
    size = usable_;
    return PELK_OK;
}

PelkResult AlgCollRemoteUpdate::AllocTransferMemAndRegMrForPs(const EsOperator *op) {
    PELK_CHK_PTR(op);
    const EmbeddingServiceParam &param = op->param_;
    uint64_t keyBytes = 0;
    uint64_t valueBytes = 0;
    PELK_CHK(TypedBytes(param.keyNum, param.keyType, keyBytes));
    PELK_CHK(TypedBytes(param.valueCount, param.valueType, valueBytes));
    // The acquire load pairs with the release store below. If either side needs more room, both
    // are passed to GrowTransferMem, and each grows only if it is too small.
    if (transferMemAllocated_.load(std::memory_order_acquire) && keyBytes <= keyTransferBytes_ &&
        valueBytes <= valueTransferBytes_) {
        PELK_DEBUG("key and Value TransferMem has been Allocated.");
        return PELK_OK;
    }
    // A request larger than the memories of an earlier one grows them: the receives of
    // the earlier request have ended before the next request of the tag is taken.
    PELK_CHK(
        GrowTransferMem("key", keyBytes, keyTransferBeginMem_, keyTransferMem, keyTransferBytes_));
    PELK_CHK(GrowTransferMem("value", valueBytes, valueTransferBeginMem_, valueTransferMem,
                             valueTransferBytes_));
    transferMemAllocated_.store(true, std::memory_order_release);
    return PELK_OK;
}

// On the worker side this step only checks the pointer. The device pipeline does the work, so
// nothing is queued.
PelkResult AlgCollRemoteUpdate::AlgRemoteUpdate(EsOperator *op) {
    PELK_CHK_PTR(op);
    return PELK_OK;
}

PelkResult AlgCollRemoteUpdate::AlgRecvUpdateRequest(EsOperator *op) {
    // The cycle count is taken before any check, so the reported span covers the whole step.
    const uint64_t startCycles = orlaVemoSysCycleTime();
    PELK_CHK_PTR(op);
    EmbeddingServiceParam &param = op->param_;
    const std::vector<uint32_t> &workers = param.workerList;
    if (workers.empty()) {
        PELK_ERROR("[Alg][RecvUpdateRequest]tag[%d] has no worker", param.tag);
        return PELK_E_BAD_PARAM;
    }
    // A server may hold several ids. Each id this rank owns selects its own share of workers in
    // the receive loop below.
    std::vector<uint32_t> ownIds;
    for (const auto &entry : param.serverMap) {
        if (entry.second == param.psRankId) {
            ownIds.push_back(entry.first);
        }
    }
    if (ownIds.empty()) {
        PELK_ERROR("[Alg][RecvUpdateRequest]psId Is not found.rankId:[%u]", param.psRankId);
        return PELK_E_MISSING;
    }
    uint64_t keyBytes = 0;
    uint64_t valueBytes = 0;
    PELK_CHK(TypedBytes(param.keyNum, param.keyType, keyBytes));
    PELK_CHK(TypedBytes(param.valueCount, param.valueType, valueBytes));
    PELK_CHK_PTR(keyTransferMem);
    PELK_CHK_PTR(valueTransferMem);
    // The memories must already be sized by AllocTransferMemAndRegMrForPs. These checks run before
    // anything is appended.
    if (keyBytes > keyTransferBytes_ || valueBytes > valueTransferBytes_) {
        PELK_ERROR(
            "[Alg][RecvUpdateRequest]request of key bytes[%llu] value bytes[%llu] exceeds the "
            "transfer memories of [%llu] and [%llu] bytes",
            static_cast<unsigned long long>(keyBytes), static_cast<unsigned long long>(valueBytes),
            static_cast<unsigned long long>(keyTransferBytes_),
            static_cast<unsigned long long>(valueTransferBytes_));
        return PELK_E_BAD_PARAM;
    }

    // The per-worker vectors are indexed by rank and sized to the largest rank plus one. Example:
    // workers {2,5} give 6 entries, where new non-worker entries hold -1 and ranks 2 and 5 are set
    // to 1.
    const uint32_t maxRank = *std::max_element(workers.begin(), workers.end());
    const size_t entries = static_cast<size_t>(maxRank) + 1;
    param.keySegments.resize(entries);
    param.valueSegments.resize(entries);
    param.workerKeyState.resize(entries, -1);
    param.workerValueState.resize(entries, -1);
    for (const uint32_t w : workers) {
        param.workerKeyState[w] = 1;
        param.workerValueState[w] = 1;
    }

    struct ProbeSide {
        std::vector<MemoryStartAndSizeDef> *segments;
        std::vector<int32_t> *states;
        uint32_t *amount;
        bool withStatus;
    };
    // The key probe and the value probe share the worker list and the response addresses. Only the
    // key probe carries the request's status output.
    const ProbeSide sides[] = {
        {&param.keySegments, &param.workerKeyState, &param.receivedKeyAmount, true},
        {&param.valueSegments, &param.workerValueState, &param.receivedValueAmount, false},
    };
    for (const ProbeSide &side : sides) {
        std::unique_ptr<UpdateTransTask> probe(new (std::nothrow)
                                                   UpdateTransTask(OpTaskType::TASK_PROBE));
        if (probe == nullptr) {
            PELK_NULL_LINE_IN(__func__, "transTaskPtr");
            return PELK_E_PTR;
        }
        probe->peerList = workers;
        for (const uint32_t w : workers) {
            probe->probePeers[w] = true;
        }
        probe->workerMems = side.segments;
        probe->pendingFlags = side.states;
        probe->countOut = side.amount;
        probe->responseAddrs = &param.rdmaResponseAddrs;
        if (side.withStatus) {
            probe->outputs.push_back(param.reqStatus);
        }
        op->taskQueue.push_back(std::move(probe));
    }

    // The memories are published into the request for AlgUpdate, which copies them into the reduce
    // task.
    param.keyTransferMem = keyTransferMem;
    param.valueTransferMem = valueTransferMem;
    PELK_DEBUG("keyTransferMem[%llu], valueTransferMem[%llu]",
               static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(keyTransferMem)),
               static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(valueTransferMem)));

    // Every worker's keys and rows land right behind those received before them, in the
    // order of the receives below, in transfer memories that first grow to what all
    // workers sent: the workers may send together up to the request's keyNum keys and
    // valueCount values for each of them, and their sum by key must fit the caller's
    // buffers (the reduce checks).
    param.keyPlacedBytes = 0;
    // The placement counters restart at 0 for each request, so the first worker's data lands at
    // the start of each memory.
    param.valuePlacedBytes = 0;
    const uint32_t n = static_cast<uint32_t>(workers.size());
    const uint32_t p = static_cast<uint32_t>(param.serverMap.size());
    // Example: two server ids, five workers and an own id of 1 give j = 1, 3 when i is 0, then j =
    // 0, 2, 4 when i is 1. Workers are therefore received in the order 1, 3, 0, 2, 4.
    for (uint32_t i = 0; i < p; ++i) {
        for (const uint32_t s : ownIds) {
            for (uint32_t j = (i + s) % p; j < n; j += p) {
                const uint32_t w = workers[j];
                struct RecvSide {
                    uint8_t *base;
                    uint64_t count;
                    PelkDataType type;
                    uint64_t bytes;
                    std::vector<MemoryStartAndSizeDef> *segments;
                    uint64_t *placed;
                    UpdateLanding *landing;
                    const uint32_t *arrived;
                    bool isKey;
                };
                const RecvSide recvs[] = {
                    {static_cast<uint8_t *>(keyTransferMem), param.keyNum, param.keyType,
                     keyTransferBytes_, &param.keySegments, &param.keyPlacedBytes, &keyLanding_,
                     &param.receivedKeyAmount, true},
                    {static_cast<uint8_t *>(valueTransferMem), param.valueCount, param.valueType,
                     valueTransferBytes_, &param.valueSegments, &param.valuePlacedBytes,
                     &valueLanding_, &param.receivedValueAmount, false},
                };
                // For each worker the key receive is queued before the value receive. Every record
                // starts at the memory's base, and the placed counter and landing decide where the
                // data actually goes.
                for (const RecvSide &r : recvs) {
                    std::unique_ptr<UpdateTransTask> recv(
                        new (std::nothrow) UpdateTransTask(OpTaskType::TASK_IMRECV));
                    if (recv == nullptr) {
                        PELK_NULL_LINE_IN(__func__, "transTaskPtr");
                        return PELK_E_PTR;
                    }
                    recv->peerRank = w;
                    recv->recvBuf = r.base;
                    // What all workers may send together before the sum: the
                    // request's room for each of them.
                    recv->count = r.count * n;
                    recv->dataType = r.type;
                    recv->transferBase = r.base;
                    recv->transferBytes = r.bytes;
                    recv->isProbe = 0;
                    recv->placedBytes = r.placed;
                    recv->landing = r.landing;
                    recv->arrivedBytes = r.arrived;
                    recv->workerMems = r.segments;
                    // The receive moves the start to where the worker's data lands.
                    (*r.segments)[w].start = reinterpret_cast<uintptr_t>(recv->recvBuf);
                    if (r.isKey) {
                        PELK_DEBUG("[Alg][RecvUpdateRequest]: rank[%u] keyRecvMem[%p]", w,
                                   recv->recvBuf);
                    } else {
                        PELK_DEBUG("[Alg][RecvUpdateRequest]: rank[%u] valueRecvMem[%p]", w,
                                   recv->recvBuf);
                    }
                    op->taskQueue.push_back(std::move(recv));
                }
            }
        }
    }

    // The wait follows every receive, so the reduce appended after it reads only data that has
    // landed.
    std::unique_ptr<WaitSomeTask> wait(new (std::nothrow) WaitSomeTask());
    if (wait == nullptr) {
        PELK_NULL_LINE_IN(__func__, "transTaskPtr");
        return PELK_E_PTR;
    }
    op->taskQueue.push_back(std::move(wait));
    // If the reduce cannot be appended, the probes, receives and wait already queued stay in the
    // queue, and the profiling report is skipped.
    PELK_CHK(AlgUpdate(op));
    PELK_CHK(ProfilingManager::Instance().CallEsVemoReportTaskApi(false, startCycles,
                                                                  TASK_UPDATE_GLG_GLOBAL_REDUCE));
    return PELK_OK;
}

// The reduce reads the segments, totals and outputs through pointers into the request, so the
// request must outlive the task's run.
PelkResult AlgCollRemoteUpdate::AlgUpdate(EsOperator *op) {
    PELK_CHK_PTR(op);
    EmbeddingServiceParam &param = op->param_;
    std::unique_ptr<PsReduceSumTask> task(new (std::nothrow) PsReduceSumTask());
    if (task == nullptr) {
        PELK_NULL_LINE_IN(__func__, "reduceSumTaskkPtr");
        return PELK_E_PTR;
    }
    task->keys = param.keys;
    task->value = param.values;
    task->keyDataType = param.keyType;
    task->valueDataType = param.valueType;
    task->keyNum = param.keyNum;
    task->valueCount = param.valueCount;
    task->keyTransferMem = param.keyTransferMem;
    task->valueTransferMem = param.valueTransferMem;
    task->rdmaEnveInfosTransferMem = param.rdmaEnveInfosTransferMem;
    task->haveRdmaConn = param.haveRdmaConn ? 1 : 0;
    task->workerKeyMems = &param.keySegments;
    task->workerValueMems = &param.valueSegments;
    task->keyTotal = &param.receivedKeyAmount;
    task->valueTotal = &param.receivedValueAmount;
    // Without an update status record, the reduce gets no place to report its actual key and value
    // counts.
    if (param.updateReqStatus != nullptr) {
        task->actualKeyCountOut = &param.updateReqStatus->actualKeyCount;
        task->actualValueCountOut =
            reinterpret_cast<int32_t *>(&param.updateReqStatus->actualValueCount);
    }
    task->workerCount = static_cast<uint32_t>(param.workerList.size());
    PELK_INFO(
        "keyMaxNum[%u] realValueBytes[%llu]", static_cast<uint32_t>(param.keyNum),
        static_cast<unsigned long long>(param.valueCount * PelkDataTypeSize(param.valueType)));
    op->taskQueue.push_back(std::move(task));
    return PELK_OK;
}

// Clears the caller's request handle, then queues one 1-byte send per worker. A worker without a
// transfer block is sent its byte from the key transfer memory.
PelkResult AlgCollRemoteUpdate::AlgIsendUpdateResponse(EsOperator *op) {
    PELK_CHK_PTR(op);
    EmbeddingServiceParam &param = op->param_;
    if (param.requestSlot != nullptr) {
        *param.requestSlot = nullptr;
    }
    // A failure to queue every answer is the caller's: a worker left without its answer
    // would wait for it for ever.
    PELK_CHK(SendNoSignalTask(param.workerList, param.workerTransferMems, op,
                              OpTaskType::TASK_ISEND, keyTransferMem));
    return PELK_OK;
}

// Appends a single wait-some record built from the request's wait-some fields.
PelkResult AlgCollRemoteUpdate::AlgWaitSome(EsOperator *op) {
    PELK_CHK(AppendWaitSome(op));
    return PELK_OK;
}

}  // namespace pelk
