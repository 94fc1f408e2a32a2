// The host lookup of the lookup executor: a batch is handed to a step on the request's
// stream that partitions its keys by server, sends each server its keys, receives each
// server's rows and builds the gather mapping; the gather on the same stream then puts
// the rows into the caller's buffer in key order.  A last step on the stream records the
// batch's result for the wait of the lookup.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <map>
#include <utility>
#include <vector>

#include "common/pelk_log.h"
#include "core/profiler.h"
#include "es/float_high_speed_move.h"
#include "es/op_remote_lookup_executor.h"
#include "infra/net/transport_shm_event.h"
#include "runtime/orla_partition.h"
#include "runtime/orla_runtime.h"
#include "runtime/orla_vemo.h"

namespace pelk {

namespace {

// Byte width of one key, and also of one gather entry: keys and gather entries are both 64-bit, so
// this one stride is used for the send memory and the gather buffer alike.
constexpr uint64_t HOST_KEY_BYTES = sizeof(uint64_t);
constexpr uint32_t INDEX_INT64 = 5;
// WaitBatchIdle wakes at least this often, so it rechecks IsRunning and its deadline even when no
// step notifies batchCv_.
constexpr std::chrono::milliseconds BATCH_POLL{1};

// Entry i of the gather buffer while the batch is sorted: {position, server id}.
inline uint64_t PosRank(uint32_t pos, uint32_t psId) {
    // The low 32 bits hold the key's position within its server's block and the high 32 bits hold
    // the server id; PrepareMappingMatrixForGatherValue splits them apart again. Example: pos 3
    // and server id 2 give 0x0000000200000003.
    return static_cast<uint64_t>(pos) | (static_cast<uint64_t>(psId) << 32);
}

}  // namespace

// Grows only when n exceeds the capacity, and the old entries are not kept. The count is set to n
// on every success, also when n is smaller, and the mapping loop reads exactly that many entries.
PelkResult OpRemoteLookUpExecutor::ResizeGatherIndex(uint64_t n) {
    if (n > gatherIndexBuf_.capacity) {
        (void)orlaFree(gatherIndexBuf_.data);
        gatherIndexBuf_ = GatherIndexBuf();
        void *mem = nullptr;
        const PelkResult ret = orlaMalloc(&mem, n * HOST_KEY_BYTES, 0);
        if (ret != PELK_OK) {
            PELK_TRACE_RET_IN("Resize", ret);
            return ret;
        }
        gatherIndexBuf_.data = static_cast<uint64_t *>(mem);
        gatherIndexBuf_.capacity = static_cast<uint32_t>(n);
    }
    // The gather launched later captures gatherIndexBuf_.data, so resizing has to happen before
    // that launch and not inside the host step.
    gatherIndexBuf_.count = static_cast<uint32_t>(n);
    return PELK_OK;
}

// Queues one batch (a whole lookup, or one chunk of it) on the request's stream in three steps:
// the host step (RunBatch), the gather, then BatchDoneStep. The call returns once they are
// launched; the batch's result is read later through TakeBatchResult. Any error met while
// launching is also returned here, with a gather error taking precedence.
PelkResult OpRemoteLookUpExecutor::TaskDropDuplicates(EsOperator &op,
                                                      std::unique_ptr<OpTask> &task) {
    PartitionMapTask *t = nullptr;
    PELK_CHK(TaskCast(task.get(), t, __func__));
    // Output given by address is refused up front; InferRecoverValueQcoreKernelLaunch refuses it
    // again.
    if (t->outZerocpyFlag == 1) {
        PELK_ERROR("QCore GatherV2 not supported!");
        return PELK_E_UNSUPPORTED;
    }
    if (t->valueItemSize <= 0) {
        PELK_ERROR("valueItemSize is 0");
        return PELK_E_BAD_PARAM;
    }
    // A chunk of a split lookup is a batch of its own keys, whose rows go from its first
    // key's row of the caller's rows.
    uint64_t first = 0;
    uint64_t n = 0;
    // first is the index of the chunk's first key within the caller's keys, and n is its key
    // count.
    PELK_CHK(ChunkRows(*t, first, n));
    if (t->multiChunk != 0 && t->intZerocpyFlag == 1) {
        PELK_ERROR("[%s]keys given by address are not split into chunks", __func__);
        return PELK_E_UNSUPPORTED;
    }
    // A copy with its key and value pointers moved to the chunk's start, so every later step
    // treats the chunk as a complete batch of n keys. For the first chunk, or an unsplit lookup,
    // the pointers stay as they are.
    PartitionMapTask batch = *t;
    batch.keyMaxNum = n;
    if (first != 0) {
        batch.keys = static_cast<uint64_t *>(t->keys) + first;
        batch.value =
            static_cast<uint8_t *>(t->value) + first * static_cast<uint64_t>(t->valueItemSize);
    }
    // Waits for the batch of any operator, not only this one: the send, receive and gather buffers
    // are members of the executor and are reused by every batch.
    PELK_CHK(WaitBatchIdle(nullptr));
    // Only later chunks look at the result of an earlier chunk. The first chunk starts fresh,
    // because its stale entry is erased when it is queued.
    if (t->multiChunk != 0 && t->chunkIndex != 0) {
        // A chunk before failed: so has the lookup, and the later chunks are not sent.
        MutexLock lock(batchMutex_);
        const auto it = batchResults_.find(&op);
        if (it != batchResults_.end() && it->second != PELK_OK) {
            PELK_ERROR("[%s]chunk[%u]: an earlier chunk of the lookup failed, ret[%d]", __func__,
                       t->chunkIndex, it->second);
            return it->second;
        }
    }
    // The request's own growth has sized the buffers; a batch larger than the request
    // grows them here.
    PELK_CHK(GrowDefaultBuffers(n, static_cast<uint64_t>(t->valueItemSize)));
    PELK_CHK(ResizeGatherIndex(n));
    DropDuplicatesParams params;
    params.task = batch;
    params.selpPtr = this;
    {
        MutexLock lock(batchMutex_);
        // DropDuplicatesCallback takes the oldest queued parameters. The two pending steps keep
        // WaitBatchIdle and WaitBatchesGone blocked until the host step and BatchDoneStep have
        // each counted down.
        dropDuplicatesParams_.push_back(std::move(params));
        pendingSteps_ = 2;  // the host step and the step after the gather
        batchOp_ = &op;
        batchResults_.erase(&op);  // an earlier batch of the request nobody waited for
        batchResult_ = PELK_OK;
    }
    // The host step runs exactly once, also when it cannot be queued (it then only
    // records the failure).
    PelkResult ret = orlaStreamLaunchStep(DropDuplicatesCallback, this, t->stream);
    if (ret != PELK_OK) {
        PELK_TRACE_RET(ret);
        MutexLock lock(batchMutex_);
        // BatchDoneStep is never launched on this path, so the count is cleared here and the
        // failure is published directly, which releases any waiter.
        pendingSteps_ = 0;
        batchResults_[&op] = ret;
        batchCv_.notify_all();
        return ret;
    }
    // Launched on the same stream behind the host step. The stream order is what guarantees it
    // reads the rows and the gather mapping only after RunBatch has written them.
    const PelkResult gather = InferRecoverValueQcoreKernelLaunch(batch);
    if (gather != PELK_OK) {
        PELK_TRACE_RET(gather);
        MutexLock lock(batchMutex_);
        // The first failure of the batch wins; a later one does not overwrite it.
        if (batchResult_ == PELK_OK) {
            batchResult_ = gather;
        }
    }
    ret = orlaStreamLaunchStep(BatchDoneStep, this, t->stream);
    if (ret != PELK_OK) {
        // The step ran at once; the work queued before it has not: wait for the stream.
        PELK_TRACE_RET(ret);
        (void)pelkStreamSynchronize(t->stream);
    }
    // A gather launch error takes precedence over a failure to launch the done step.
    return gather != PELK_OK ? gather : ret;
}

// Runs on the stream as the batch's host step. It pops the oldest queued parameters and runs
// RunBatch only when the stream is not already in error. It records the first failure in
// batchResult_, counts one pending step down and wakes the waiters.
PelkResult OpRemoteLookUpExecutor::DropDuplicatesCallback(void *arg, PelkResult streamError) {
    auto *self = static_cast<OpRemoteLookUpExecutor *>(arg);
    DropDuplicatesParams params;
    {
        MutexLock lock(self->batchMutex_);
        // With an empty queue the parameters stay default-constructed, so selpPtr is null and the
        // batch fails with PELK_E_PTR.
        if (!self->dropDuplicatesParams_.empty()) {
            params = std::move(self->dropDuplicatesParams_.front());
            self->dropDuplicatesParams_.pop_front();
        }
    }
    PelkResult ret = streamError;
    if (streamError != PELK_OK) {
        PELK_ERROR("[DropDuplicatesCallback]the stream is in error[%d], the batch is skipped",
                   streamError);
    } else if (params.selpPtr == nullptr) {
        PELK_NULL_LINE_IN(__func__, "params.selpPtr");
        ret = PELK_E_PTR;
    } else {
        ret = self->RunBatch(params);
        if (ret != PELK_OK) {
            PELK_TRACE_CONT(ret);
        } else {
            PELK_INFO("DropDuplicates success");
        }
    }
    MutexLock lock(self->batchMutex_);
    if (self->batchResult_ == PELK_OK) {
        self->batchResult_ = ret;
    }
    if (self->pendingSteps_ > 0) {
        --self->pendingSteps_;
    }
    self->batchCv_.notify_all();
    // A failure puts the stream in error, so the gather behind the step does nothing.
    return streamError != PELK_OK ? PELK_OK : ret;
}

// The last step of a batch. It takes up an error the gather left on the stream, and when it is the
// final pending step it publishes batchResult_ under batchOp_ for TakeBatchResult. It always
// returns PELK_OK.
PelkResult OpRemoteLookUpExecutor::BatchDoneStep(void *arg, PelkResult streamError) {
    auto *self = static_cast<OpRemoteLookUpExecutor *>(arg);
    MutexLock lock(self->batchMutex_);
    if (self->batchResult_ == PELK_OK && streamError != PELK_OK) {
        self->batchResult_ = streamError;  // the gather failed on the stream
    }
    if (self->pendingSteps_ > 0) {
        --self->pendingSteps_;
    }
    // If the host step has not counted down yet, nothing is published here.
    if (self->pendingSteps_ == 0 && self->batchOp_ != nullptr) {
        self->batchResults_[self->batchOp_] = self->batchResult_;
    }
    self->batchCv_.notify_all();
    return PELK_OK;
}

// The order of these steps is required. KeysSort fills the send memory, the per-server counts and
// the gather entries. SendKeys sends from those counts. RecvValue lays out the blocks and records
// each server's first row. The mapping step then needs those first rows. The first failure stops
// the rest.
PelkResult OpRemoteLookUpExecutor::RunBatch(DropDuplicatesParams &params) {
    std::map<uint32_t, uint32_t> rankKeyCount;
    std::map<uint32_t, uint64_t> rankValueBytes;
    PELK_CHK(KeysSort(params, rankKeyCount));
    PELK_CHK(SendKeys(params, rankKeyCount, rankValueBytes));
    PELK_CHK(RecvValue(params, rankValueBytes));
    PELK_CHK(PrepareMappingMatrixForGatherValue(params));
    return PELK_OK;
}

// With a null op this waits for a batch of any operator; otherwise it waits only while the batch
// in flight is op's. It returns PELK_E_RETRY if the executor stops and PELK_E_NET once the
// time-out passes. A time-out of zero or less waits without bound.
PelkResult OpRemoteLookUpExecutor::WaitBatchIdle(const EsOperator *op) {
    using Clock = std::chrono::steady_clock;
    const int64_t boundMs = WaitTimeOut();
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(boundMs);
    MutexLock lock(batchMutex_);
    while (pendingSteps_ != 0 && (op == nullptr || batchOp_ == op)) {
        if (!IsRunning()) {
            PELK_WARNING("[WaitBatchIdle]the executor was stopped with a batch in flight");
            return PELK_E_RETRY;
        }
        if (boundMs > 0 && Clock::now() >= deadline) {
            PELK_ERROR("[WaitBatchIdle]the lookup batch did not end within %lld ms",
                       static_cast<long long>(boundMs));
            return PELK_E_NET;
        }
        (void)lock.WaitFor(batchCv_, BATCH_POLL,
                           [this]() PELK_REQUIRES(batchMutex_) { return pendingSteps_ == 0; });
    }
    return PELK_OK;
}

// Reads and removes op's published result. When there is no entry, for example because no batch of
// op has published one, it reads as PELK_OK.
PelkResult OpRemoteLookUpExecutor::TakeBatchResult(const EsOperator &op) {
    MutexLock lock(batchMutex_);
    const auto it = batchResults_.find(&op);
    if (it == batchResults_.end()) {
        return PELK_OK;
    }
    const PelkResult ret = it->second;
    batchResults_.erase(it);
    if (ret != PELK_OK) {
        PELK_ERROR("[WaitLookupData]the lookup batch failed, ret[%d]", ret);
    }
    return ret;
}

// Waits without a deadline and without checking IsRunning, until no step of a batch is pending.
void OpRemoteLookUpExecutor::WaitBatchesGone() {
    MutexLock lock(batchMutex_);
    lock.Wait(batchCv_, [this]() PELK_REQUIRES(batchMutex_) { return pendingSteps_ == 0; });
}

// Partitions the keys by server. The send memory gives each server a block of n key slots: server
// p's count-th key lands at (p·n + count)·8 bytes. Example: n = 4 with server ids [1,0,1,1] gives
// records (1,0), (0,0), (1,1), (1,2); key 3 goes to byte 32 + 16 = 48, and the counts are 1 for
// server 0 and 3 for server 1.
PelkResult OpRemoteLookUpExecutor::KeysSort(DropDuplicatesParams &params,
                                            std::map<uint32_t, uint32_t> &rankKeyCount) {
    PartitionMapTask &t = params.task;
    const uint64_t n = t.keyMaxNum;
    // The position records only grow, so they can hold more entries than this batch has;
    // RecoverValue bounds its loop by both sizes.
    if (keyPosRecords_.size() < n) {
        keyPosRecords_.resize(n);
    }
    // Per-batch layout state is cleared here; RecvValue fills it again.
    psSendOffsets_.assign(psNum_, 0);
    psRecvValueAddrs_.assign(psNum_, nullptr);
    rankIdAccumOffset.clear();
    // Every server gets a request, also one without keys (which it answers at once): a
    // server serves its workers in turn and would otherwise wait for this one in vain.
    for (uint32_t p = 0; p < psNum_ && p < psRankIds_.size(); ++p) {
        rankKeyCount[psRankIds_[p]] = 0;
    }
    // With no keys the gather entries are not touched, and every server is still sent an empty
    // request.
    if (n == 0) {
        return PELK_OK;
    }
    const void *keysAddr = t.keys;
    // With the zero-copy input flag, keys holds the address of a pointer to the keys rather than
    // the keys themselves.
    if (t.intZerocpyFlag == 1 && keysAddr != nullptr) {
        keysAddr = *static_cast<void *const *>(keysAddr);
    }
    PELK_CHK_PTR_IN(__func__, keysAddr);
    if (psNum_ == 0 || n > keyMaxNum_ || psIdsMem_ == nullptr) {
        PELK_ERROR("[%s]%u servers for %llu keys", __func__, psNum_,
                   static_cast<unsigned long long>(n));
        return PELK_E_BAD_PARAM;
    }
    const auto *keys = static_cast<const uint64_t *>(keysAddr);
    PELK_CHK(orlaGetBatchPsIds(keys, psIdsMem_.get(), n));
    auto *send = static_cast<uint8_t *>(defaultSendMem_.ptr());
    // Each server's keys so far, by server id; the gather entries name the server id and
    // PrepareMappingMatrixForGatherValue turns them into rows.
    std::vector<uint32_t> counts(psNum_, 0);
    for (uint64_t i = 0; i < n; ++i) {
        const int32_t p = psIdsMem_[i];
        // A single out-of-range server id rejects the whole batch.
        if (p < 0 || static_cast<uint32_t>(p) >= psNum_) {
            PELK_ERROR("[%s]server id[%d] of key %llu is not below %u", __func__, p,
                       static_cast<unsigned long long>(i), psNum_);
            return PELK_E_BAD_PARAM;
        }
        const uint32_t count = counts[p]++;
        keyPosRecords_[i].psId = static_cast<uint32_t>(p);
        keyPosRecords_[i].pos = count;
        gatherIndexBuf_.data[i] = PosRank(count, static_cast<uint32_t>(p));
        std::memcpy(send + static_cast<uint64_t>(p) * n * HOST_KEY_BYTES +
                        static_cast<uint64_t>(count) * HOST_KEY_BYTES,
                    &keys[i], HOST_KEY_BYTES);
    }
    for (uint32_t p = 0; p < psNum_ && p < psRankIds_.size(); ++p) {
        rankKeyCount[psRankIds_[p]] = counts[p];
        psSendOffsets_[p] = static_cast<uint64_t>(counts[p]) * HOST_KEY_BYTES;
    }
    return PELK_OK;
}

// Probes without blocking for an answer from rank on tag. owedAnswers_ counts the answers a server
// still owes on that pair, including answers to batches that were abandoned. With keepOne it drops
// queued answers while more than one is owed, then hands back the newest; without it, it drops
// while any is owed. Example: three owed with keepOne set: two are dropped, and the third is
// returned with one still owed.
PelkResult OpRemoteLookUpExecutor::ProbeAnswer(TransportHeterog *link, uint32_t rank, int32_t tag,
                                               uint32_t localRank, bool keepOne, int &flag,
                                               PelkMessageInfoDef *&msg, PelkStatus &status) {
    PelkEndPoints ends;
    ends.srcRank = rank;
    ends.srcTag = tag;
    ends.dstRank = localRank;
    ends.dstTag = tag;
    // operator[] creates a zero count on first use, and the reference stays valid because std::map
    // does not move its nodes.
    uint32_t &owed = owedAnswers_[{rank, tag}];
    while (true) {
        flag = 0;
        msg = nullptr;
        PELK_CHK_IN("ProbeAnswer", link->Improbe(ends, flag, msg, status));
        if (flag == 0 || (keepOne ? owed <= 1 : owed == 0)) {
            return PELK_OK;
        }
        // The answer to a request whose batch no longer waits for it: its bytes never
        // reach a caller's buffer.
        --owed;
        PELK_INFO("[ProbeAnswer]rank[%u] tag[%d]: dropped an answer no batch waits for, count[%u]",
                  rank, tag, status.count);
        (void)link->Discard(msg);
    }
}

// Runs before a batch's keys go out. It discards answers queued on rank and tag that no request
// owes, up to 1024 of them, and stops at the first probe error or once nothing is queued. Owed
// answers are dropped inside ProbeAnswer.
void OpRemoteLookUpExecutor::DrainStaleAnswers(TransportHeterog *link, uint32_t rank, int32_t tag,
                                               uint32_t localRank) {
    // A sound server answers only what it was asked: anything else queued before the keys
    // of a batch go out (a duplicate answer) would otherwise be taken as this batch's rows.
    for (int guard = 0; guard < 1024; ++guard) {
        int flag = 0;
        PelkMessageInfoDef *msg = nullptr;
        PelkStatus status;
        if (ProbeAnswer(link, rank, tag, localRank, false, flag, msg, status) != PELK_OK ||
            flag == 0) {
            return;
        }
        PELK_ERROR("[SendKeys]rank[%u] tag[%d]: dropped an answer nobody asked for, count[%u]",
                   rank, tag, status.count);
        (void)link->Discard(msg);
    }
}

// Sends each server its block of keys, in ascending rank order, then polls every send until it
// completes. Each successful send raises that pair's owed count. Any failure releases every
// request still outstanding before returning.
PelkResult OpRemoteLookUpExecutor::SendKeys(DropDuplicatesParams &params,
                                            const std::map<uint32_t, uint32_t> &rankKeyCount,
                                            std::map<uint32_t, uint64_t> &rankValueBytes) {
    PartitionMapTask &t = params.task;
    if (t.intZerocpyFlag == 1 && t.tableIdAddr != nullptr) {
        // With the zero-copy flag, the field holds the address of a pointer to the table id, and
        // it is resolved in place.
        t.tableIdAddr = *reinterpret_cast<uint32_t **>(t.tableIdAddr);
    }
    if (t.tableIdAddr == nullptr) {
        PELK_NULL_LINE_IN(__func__, "params.task.tableIdAddr");
        return PELK_E_PTR;
    }
    t.tableId = *t.tableIdAddr;
    PELK_INFO("RemoteLookUp SendKeys tag[%d] tableId[%u]", t.lookupTag, t.tableId);
    const uint64_t n = t.keyMaxNum;
    const uint64_t rowBytes = static_cast<uint64_t>(t.valueItemSize);
    std::vector<std::pair<TransportHeterog *, PelkRequestInfo *>> pending;
    auto releasePending = [&pending]() {
        for (auto &p : pending) {
            if (p.second != nullptr) {
                (void)p.first->ReleaseRequest(p.second);
            }
        }
    };
    for (const auto &kv : rankKeyCount) {
        const uint32_t rank = kv.first;
        const uint64_t c = kv.second;
        // The bytes of rows expected from this rank, which RecvValue uses to lay out its block.
        rankValueBytes[rank] += c * rowBytes;
        const auto it = transportMap_.find(rank);
        if (it == transportMap_.end() || it->second == nullptr) {
            releasePending();
            PELK_NULL_LINE_IN(__func__, "transportPtr");
            return PELK_E_PTR;
        }
        TransportHeterog *link = it->second;
        DrainStaleAnswers(link, rank, t.lookupTag, t.localRank);
        // Maps the rank to the server index whose send block KeysSort filled.
        const uint32_t p = rankPsIndex_[rank];
        PelkTransferDesc desc;
        desc.buffer = reinterpret_cast<uint64_t>(static_cast<uint8_t *>(defaultSendMem_.ptr()) +
                                                 static_cast<uint64_t>(p) * n * HOST_KEY_BYTES);
        desc.count = c * HOST_KEY_BYTES;
        desc.dataType = PELK_DATA_TYPE_INT8;
        desc.tableId = t.tableId;
        PelkEndPoints ends;
        ends.srcRank = t.localRank;
        ends.srcTag = t.lookupTag;
        ends.dstRank = rank;
        ends.dstTag = t.lookupTag;
        const uint64_t begin = orlaVemoSysCycleTime();
        PelkRequestInfo *request = nullptr;
        PelkResult ret = link->Isend(desc, ends, request);
        if (ret == PELK_OK) {
            // Counted only after the send succeeds, so a failed send leaves nothing owed.
            ++owedAnswers_[{rank, t.lookupTag}];  // the server answers every request it is sent
            pending.emplace_back(link, request);
            ret = ProfReportTransportShmEvent(link, begin);
        }
        if (ret != PELK_OK) {
            releasePending();
            PELK_TRACE_RET(ret);
            return ret;
        }
    }
    PelkResult failure = PELK_OK;
    // A completed request is set to null so releasePending skips it. The error of a completed send
    // is returned at the end of the pass, after the other requests in that pass have been tested.
    const PelkResult ret = PollUntil(
        [&](bool &done) -> PelkResult {
            done = true;
            for (auto &p : pending) {
                if (p.second == nullptr) {
                    continue;
                }
                int flag = 0;
                PelkStatus status;
                const PelkResult r = p.first->Test(p.second, flag, status);
                if (flag == 1) {
                    p.second = nullptr;  // went back to its pool
                    if (r != PELK_OK && failure == PELK_OK) {
                        failure = r;
                    }
                    continue;
                }
                if (r != PELK_OK) {
                    return r;
                }
                done = false;
            }
            return failure;
        },
        "SendKeys");
    if (ret != PELK_OK) {
        releasePending();
        PELK_TRACE_RET(ret);
        return ret;
    }
    return PELK_OK;
}

// Receives every server's rows into its own block of the receive memory, in ascending rank order.
// It records each block's address and first row, then polls all servers together: probe the
// answer, post the receive, test it. After every receive completes, the first flagged answer in
// rank order decides the result.
PelkResult OpRemoteLookUpExecutor::RecvValue(DropDuplicatesParams &params,
                                             const std::map<uint32_t, uint64_t> &rankValueBytes) {
    if (defaultRecvMem_.ptr() == nullptr) {
        PELK_NULL_LINE_IN(__func__, "params.selpPtr->defaultRecvMem_.ptr()");
        return PELK_E_PTR;
    }
    const PartitionMapTask &t = params.task;
    const uint64_t rowBytes = static_cast<uint64_t>(t.valueItemSize);
    // The last sizeof(uint32_t) bytes of the receive memory are not given to rows.
    const uint64_t room = defaultRecvMem_.size() - sizeof(uint32_t);
    // Each server's rows land in its own block, servers in increasing rank; the rows of
    // all servers are received at once, whichever answers first.
    struct Answer {
        uint32_t rank = 0;
        TransportHeterog *link = nullptr;
        TransTask task{OpTaskType::TASK_RECV};
        PelkRequestInfo *request = nullptr;
        bool posted = false;
        bool done = false;
        bool flagged = false;
        uint32_t word = 0;
    };
    std::vector<Answer> answers(rankValueBytes.size());
    uint64_t offset = 0;
    size_t k = 0;
    for (const auto &kv : rankValueBytes) {
        Answer &a = answers[k++];
        a.rank = kv.first;
        const uint64_t bytes = kv.second;
        // Checking offset against room first keeps room - offset from wrapping. Example: with room
        // 100 and offset 60, a 50-byte block fails because 50 > 40.
        if (offset > room || bytes > room - offset) {
            PELK_ERROR("[%s]rows of rank[%u] do not fit the receive buffer", __func__, a.rank);
            return PELK_E_BAD_PARAM;
        }
        const auto it = transportMap_.find(a.rank);
        if (it == transportMap_.end() || it->second == nullptr) {
            PELK_NULL_LINE_IN(__func__, "heterogPtr");
            return PELK_E_PTR;
        }
        a.link = it->second;
        a.task.tag = t.lookupTag;
        a.task.peerRank = a.rank;
        a.task.localRank = t.localRank;
        a.task.dataType = PELK_DATA_TYPE_FLOAT32;
        a.task.count = bytes / sizeof(float);
        a.task.recvBuf = static_cast<uint8_t *>(defaultRecvMem_.ptr()) + offset;
        psRecvValueAddrs_[rankPsIndex_[a.rank]] = static_cast<uint8_t *>(a.task.recvBuf);
        // The block's first row within the receive memory. Example: 16-byte rows and a first rank
        // with 3 rows put the next rank's first row at 48 / 16 = 3.
        rankIdAccumOffset[a.rank] = rowBytes == 0 ? 0 : offset / rowBytes;
        offset += bytes;
        // A server none of whose keys the batch holds still answers its request; the
        // batch does not wait for that answer (a later probe drops it), so a lookup that
        // needs none of a stalled server's rows is not held up by it.
        a.posted = a.done = bytes == 0;
    }
    const uint64_t begin = orlaVemoSysCycleTime();
    const auto since = std::chrono::steady_clock::now();
    const PelkResult ret = PollUntil(
        [&](bool &allDone) -> PelkResult {
            allDone = true;
            for (Answer &a : answers) {
                if (!a.posted) {
                    int flag = 0;
                    PelkMessageInfoDef *msg = nullptr;
                    PelkStatus probe;
                    PELK_CHK_IN("RecvValue", ProbeAnswer(a.link, a.rank, t.lookupTag, t.localRank,
                                                         true, flag, msg, probe));
                    if (flag == 0) {
                        // The server owes the answer: it must show progress on its link
                        // within the link time-out.
                        PELK_CHK_IN("RecvValue", a.link->CheckPeerProgress(since, "RecvValue"));
                        allDone = false;
                        continue;
                    }
                    // Taken, also when the receive fails below.
                    --owedAnswers_[{a.rank, t.lookupTag}];
                    uint32_t dataType = PELK_DATA_TYPE_RESERVED;
                    PELK_CHK_IN("RecvValue", ProbedDataType(a.link, msg, dataType));
                    PELK_CHK_IN("RecvValue",
                                PostProbed(&a.task, a.link, msg, probe, dataType, true, &a.word,
                                           "RecvValue", a.request, a.flagged));
                    a.posted = true;
                }
                if (!a.done) {
                    int flag = 0;
                    PelkStatus status;
                    const PelkResult r = a.link->Test(a.request, flag, status);
                    if (flag == 1) {
                        a.done = true;  // the request went back to its pool
                        a.request = nullptr;
                    }
                    PELK_CHK_IN("RecvValue", r);
                    allDone = allDone && a.done;
                }
            }
            return PELK_OK;
        },
        "RecvValue");
    // Requests still posted are released, so nothing lands in the receive memory afterwards.
    if (ret != PELK_OK) {
        for (Answer &a : answers) {
            if (a.request != nullptr) {
                (void)a.link->ReleaseRequest(a.request);  // no byte lands after this
            }
        }
        PELK_TRACE_RET(ret);
        return ret;
    }
    PELK_CHK(ProfilingManager::Instance().CallEsVemoReportTaskApi(false, begin, TASK_EVENT_WAIT));
    for (const Answer &a : answers) {
        if (a.flagged) {
            return ErrorWordResult(a.word, "RecvValue");
        }
    }
    return PELK_OK;
}

// Turns each gather entry {position, server id} into an absolute row of the receive memory: that
// server's first row plus the position. Example: server id 1 starting at row 3 with position 2
// gives row 5. A server id with no block fails the batch with PELK_E_MISSING.
PelkResult OpRemoteLookUpExecutor::PrepareMappingMatrixForGatherValue(
    DropDuplicatesParams &params) {
    (void)params;
    // The first row of each server's block, by server id.
    constexpr uint64_t NONE = std::numeric_limits<uint64_t>::max();
    std::vector<uint64_t> firstRow(psNum_, NONE);
    for (uint32_t p = 0; p < psNum_ && p < psRankIds_.size(); ++p) {
        const auto it = rankIdAccumOffset.find(psRankIds_[p]);
        if (it != rankIdAccumOffset.end()) {
            firstRow[p] = it->second;
        }
    }
    for (uint32_t i = 0; i < gatherIndexBuf_.count; ++i) {
        const uint64_t entry = gatherIndexBuf_.data[i];
        const uint32_t pos = static_cast<uint32_t>(entry);
        const uint32_t p = static_cast<uint32_t>(entry >> 32);
        const uint64_t base = p < firstRow.size() ? firstRow[p] : NONE;
        if (base == NONE) {
            PELK_ERROR("cannot find the rows of server id[%u]", p);
            return PELK_E_MISSING;
        }
        gatherIndexBuf_.data[i] = base + pos;
    }
    return PELK_OK;
}

// Launches the gather on the task's stream. It reads rows of the receive memory at the rows named
// by the gather buffer and writes n rows of valueItemSize / 4 floats into task.value. With no keys
// nothing is launched.
PelkResult OpRemoteLookUpExecutor::InferRecoverValueQcoreKernelLaunch(
    const PartitionMapTask &task) {
    PELK_CHK(sarnGatherV2_.Init());
    if (task.outZerocpyFlag == 1) {
        PELK_ERROR("QCore GatherV2 not supported!");
        return PELK_E_UNSUPPORTED;
    }
    const uint64_t n = task.keyMaxNum;
    if (n == 0) {
        return PELK_OK;
    }
    PELK_CHK(sarnGatherV2_.Run(defaultRecvMem_.ptr(), gatherIndexBuf_.data, n, n,
                               static_cast<uint32_t>(task.valueItemSize / sizeof(float)),
                               INDEX_INT64, task.stream, task.value));
    return PELK_OK;
}

// Reports a profiling event only for a shared-memory event link; any other link returns PELK_OK
// without a report.
PelkResult OpRemoteLookUpExecutor::ProfReportTransportShmEvent(const TransportHeterog *link,
                                                               uint64_t begin) const {
    if (link == nullptr || dynamic_cast<const TransportShmEvent *>(link) == nullptr) {
        return PELK_OK;
    }
    return ProfilingManager::Instance().CallEsVemoReportTaskApi(false, begin,
                                                                TASK_SHARE_MEMORY_ISEND_RECORD);
}

// Copies on the host each key's row, taken from its server's block at pos·rowBytes, to row i of
// the output. Output given by address is resolved first. A row with no source or no destination is
// logged and skipped, and the call still returns PELK_OK.
PelkResult OpRemoteLookUpExecutor::RecoverValue(DropDuplicatesParams &params) const {
    const PartitionMapTask &t = params.task;
    void *out = t.value;
    if (t.outZerocpyFlag == 1 && out != nullptr) {
        out = *static_cast<void **>(out);
    }
    const uint64_t rowBytes = static_cast<uint64_t>(t.valueItemSize);
    const uint64_t n = std::min<uint64_t>(t.keyMaxNum, keyPosRecords_.size());
    for (uint64_t i = 0; i < n; ++i) {
        const KeyPosRecordDef &rec = keyPosRecords_[i];
        uint8_t *base = rec.psId < psRecvValueAddrs_.size() ? psRecvValueAddrs_[rec.psId] : nullptr;
        auto *src =
            base == nullptr ? nullptr : reinterpret_cast<float *>(base + rowBytes * rec.pos);
        auto *dst = out == nullptr
                        ? nullptr
                        : reinterpret_cast<float *>(static_cast<uint8_t *>(out) + i * rowBytes);
        if (src == nullptr || dst == nullptr) {
            PELK_ERROR("[FloatHighSpeedMove]dest[%p], src[%p]", static_cast<void *>(dst),
                       static_cast<void *>(src));
            continue;
        }
        (void)FloatHighSpeedMove(dst, src, rowBytes / sizeof(float));
    }
    return PELK_OK;
}

// Pops the oldest queued parameters under the lock without using them; a null argument does
// nothing.
void OpRemoteLookUpExecutor::PrintValue(void *arg) {
    auto *self = static_cast<OpRemoteLookUpExecutor *>(arg);
    if (self == nullptr) {
        return;
    }
    MutexLock lock(self->batchMutex_);
    if (!self->dropDuplicatesParams_.empty()) {
        self->dropDuplicatesParams_.pop_front();
    }
    PELK_INFO("PrintValue success");
}

}  // namespace pelk
