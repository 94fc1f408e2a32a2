/*
 * Sums the value rows of repeated keys, groups the unique keys and rows by parameter server, sends
 * each server its slice, and waits for a short answer word from each. The constructor binds each
 * task type to a member that RunTaskQueue calls, and Init builds the rank-to-server table and the
 * per-server and per-thread counters that later steps index. ReduceSum assigns each key a server
 * through psIdsMem_ and spreads the keys over parallelNum_ hash maps. VectorReduce merges
 * duplicates into per-(server, thread) blocks, and CompactBlocks packs those blocks so each
 * server's unique keys are contiguous. UpdateDataSend sends the slices that psBufferInfo_
 * describes, recording progress in sliceSent_ so a retried step resumes. WaitUpdateFinish fails
 * the step on a cancel word.
 */
#include "es/kyto_op_remote_update_executor.h"

#include <algorithm>

#include "common/pelk_log.h"
#include "es/float_high_speed_move.h"
#include "pelk/pelk_constants.h"
#include "runtime/orla_partition.h"

namespace pelk {

namespace {

// Adds `dim` floats of `src` into `dst`.
void AddRow(float *__restrict dst, const float *__restrict src, uint32_t dim) {
    for (uint32_t k = 0; k < dim; ++k) {
        dst[k] += src[k];
    }
}

}  // namespace

KytoOpRemoteUpdateExecutor::KytoOpRemoteUpdateExecutor() : KytoOpRemoteUpdateExecutor(1) {}

// A parallelNum of 0 becomes 1, so the per-thread vectors are never empty and the modulo in
// ReduceSum never divides by zero.
KytoOpRemoteUpdateExecutor::KytoOpRemoteUpdateExecutor(uint32_t parallelNum)
    : parallelNum_(parallelNum == 0 ? 1 : parallelNum) {
    // Every handler captures this, so handlers_ is usable only while the executor lives.
    handlers_[OpTaskType::TASK_KYTO_UPDATE] = [this](std::unique_ptr<OpTask> &t) {
        return TaskUpdate(t);
    };
    handlers_[OpTaskType::TASK_UPDATE_SEND_REQUEST] = [this](std::unique_ptr<OpTask> &t) {
        return TaskSendRequest(t);
    };
    handlers_[OpTaskType::TASK_UPDATE_RECV_RESPONSE] = [this](std::unique_ptr<OpTask> &t) {
        return TaskRecvResponse(t);
    };
    handlers_[OpTaskType::TASK_RESET_UNIQUE_HANDLE] = [this](std::unique_ptr<OpTask> &t) {
        return TaskResetUniqueHandle(t);
    };
    handlers_[OpTaskType::TASK_REDUCE_SUM] = [this](std::unique_ptr<OpTask> &t) {
        return TaskUpdateReduceSum(t);
    };
    handlers_[OpTaskType::TASK_UPDATE_KEY_REDUCE] = [this](std::unique_ptr<OpTask> &t) {
        return TaskUpdateKeyReduce(t);
    };
}

// A destructor cannot return an error, so a DeInit failure is only traced.
KytoOpRemoteUpdateExecutor::~KytoOpRemoteUpdateExecutor() {
    const PelkResult ret = DeInit();
    if (ret != PELK_OK) {
        PELK_TRACE_CONT(ret);
    }
}

// Rebuilds the server tables from psRanks. rankToPsId_ is a dense vector indexed by rank, with
// PS_INVALID_VALUE where no server sits. For example, ranks {4, 1} give size 5, with [4]=0 and
// [1]=1.
PelkResult KytoOpRemoteUpdateExecutor::Init(std::vector<uint32_t> &psRanks) {
    psRanks_.clear();
    rankToPsId_.clear();
    psSize_ = 0;
    PELK_CHK(CheckPsRanks(psRanks, PS_INVALID_VALUE, "KytoOpRemoteUpdateExecutor][Init"));
    // Makes the first ReduceSum after Init zero the value transfer buffer.
    needClearValue_ = true;
    psRanks_ = psRanks;
    const uint32_t maxRank = *std::max_element(psRanks_.begin(), psRanks_.end());
    rankToPsId_.assign(static_cast<size_t>(maxRank) + 1, PS_INVALID_VALUE);
    for (uint32_t i = 0; i < psRanks_.size(); ++i) {
        rankToPsId_[psRanks_[i]] = i;
    }
    psSize_ = static_cast<uint32_t>(psRanks_.size());
    psUniqueNum_.assign(psSize_, 0);
    psOffset_.assign(psSize_, 0);
    // Each per-(server, thread) table is psSize_ by parallelNum_, matching the blocks that
    // ReduceSum lays out.
    blockOffset_.assign(psSize_, std::vector<uint64_t>(parallelNum_, 0));
    blockUniqueNum_.assign(psSize_, std::vector<uint32_t>(parallelNum_, 0));
    threadTasks_.assign(parallelNum_, nullptr);
    // make_unique can throw bad_alloc. The maps are then emptied and PELK_E_PTR is returned, which
    // ReduceSum later treats as not initialised.
    try {
        threadKeyMaps_.clear();
        for (uint32_t t = 0; t < parallelNum_; ++t) {
            threadKeyMaps_.push_back(std::make_unique<ThreadKeyMap>(Lume::DEFAULT_BUCKETS_NUM));
        }
    } catch (const std::exception &e) {
        PELK_ERROR("[%s]Failed, exception caught:%s", __func__, e.what());
        threadKeyMaps_.clear();
        return PELK_E_PTR;
    }
    threadKeyIndices_.assign(parallelNum_, std::vector<uint32_t>());
    return PELK_OK;
}

// Only psRanks_ and psIdsMem_ are released here. The other tables keep their sizes until the next
// Init.
PelkResult KytoOpRemoteUpdateExecutor::DeInit() {
    psRanks_.clear();
    psIdsMem_.Release();
    return PELK_OK;
}

PelkResult KytoOpRemoteUpdateExecutor::ExecuteOp(void *op) {
    auto *opPtr = static_cast<PelkOperator<EmbeddingServiceParam> *>(op);
    PELK_CHK_PTR(opPtr);
    // FillPsIds refuses tasks with more keys than this reservation holds.
    PELK_CHK(psIdsMem_.Reserve(opPtr->param_.keyNum, opPtr->param_.tag, "update"));
    PELK_CHK(ExecuteTask(opPtr));
    return PELK_OK;
}

PelkResult KytoOpRemoteUpdateExecutor::ExecuteTask(PelkOperator<EmbeddingServiceParam> *op) {
    PELK_CHK_PTR(op);
    PELK_CHK(CheckQueuedRowSizes(*op, __func__));
    PELK_CHK(RunTaskQueue(*op, handlers_, false));
    return PELK_OK;
}

// Both transfer buffers are always required. With withRows, the source keys and values and at
// least one server are required as well.
PelkResult KytoOpRemoteUpdateExecutor::CheckTaskBuffers(const ReduceSumTask &task, bool withRows,
                                                        const char *func) const {
    if (task.keyTransferMem == nullptr) {
        PELK_NULL_LINE_IN(func, "taskPtr->keyTransferMem");
        return PELK_E_PTR;
    }
    if (task.valueTransferMem == nullptr) {
        PELK_NULL_LINE_IN(func, "taskPtr->valueTransferMem");
        return PELK_E_PTR;
    }
    if (!withRows) {
        return PELK_OK;
    }
    if (task.keys == nullptr) {
        PELK_NULL_LINE_IN(func, "taskPtr->keys");
        return PELK_E_PTR;
    }
    if (task.value == nullptr) {
        PELK_NULL_LINE_IN(func, "taskPtr->value");
        return PELK_E_PTR;
    }
    if (psSize_ == 0) {
        PELK_ERROR("[%s]the executor has no parameter servers", func);
        return PELK_E_BAD_PARAM;
    }
    return PELK_OK;
}

// Runs reduce, send and wait as one task. TaskUpdateReduceSum, TaskSendRequest and
// TaskRecvResponse run the same three parts as separate tasks.
PelkResult KytoOpRemoteUpdateExecutor::TaskUpdate(std::unique_ptr<OpTask> &task) {
    ReduceSumTask *t = nullptr;
    PELK_CHK(TaskCast(task.get(), t, __func__));
    PELK_CHK(CheckTaskBuffers(*t, true, __func__));
    PELK_CHK(ReduceSum(t));
    PELK_CHK(UpdateDataSend(t));
    PELK_CHK(WaitUpdateFinish(t));
    return PELK_OK;
}

PelkResult KytoOpRemoteUpdateExecutor::TaskSendRequest(std::unique_ptr<OpTask> &task) {
    ReduceSumTask *t = nullptr;
    PELK_CHK(TaskCast(task.get(), t, __func__));
    PELK_CHK(CheckTaskBuffers(*t, false, __func__));
    PELK_CHK(UpdateDataSend(t));
    return PELK_OK;
}

PelkResult KytoOpRemoteUpdateExecutor::TaskRecvResponse(std::unique_ptr<OpTask> &task) {
    ReduceSumTask *t = nullptr;
    PELK_CHK(TaskCast(task.get(), t, __func__));
    PELK_CHK(CheckTaskBuffers(*t, false, __func__));
    PELK_CHK(WaitUpdateFinish(t));
    return PELK_OK;
}

PelkResult KytoOpRemoteUpdateExecutor::TaskUpdateReduceSum(std::unique_ptr<OpTask> &task) {
    ReduceSumTask *t = nullptr;
    PELK_CHK(TaskCast(task.get(), t, __func__));
    PELK_CHK(CheckTaskBuffers(*t, true, __func__));
    PELK_CHK(ReduceSum(t));
    return PELK_OK;
}

// In indices mode, the caller's indices, unique counts, segments and segment count must all be
// present. Mapping info is taken from them, then KeyReduce runs. Otherwise, server ids are
// computed and the keys are deduplicated through mappersMgr_.
PelkResult KytoOpRemoteUpdateExecutor::TaskUpdateKeyReduce(std::unique_ptr<OpTask> &task) {
    KeyReduceTask *t = nullptr;
    PELK_CHK(TaskCast(task.get(), t, __func__));
    PELK_CHK(CheckTaskBuffers(*t, true, __func__));
    // Resetting sliceSent_ makes the next UpdateDataSend send keys and rows to every server.
    sliceSent_.assign(psSize_, SLICE_NONE);  // a new update: every server gets its new slice
    if (t->withIndices != 0) {
        const struct {
            const void *ptr;
            const char *text;
        } paired[] = {{t->indices, "taskPtr->indices"},
                      {t->numUniqued, "taskPtr->numUniqued"},
                      {t->psSeg, "taskPtr->psSeg"},
                      {t->psSegNum, "taskPtr->psSegNum"}};
        for (const auto &p : paired) {
            if (p.ptr == nullptr) {
                PELK_NULL_LINE_IN(__func__, p.text);
                return PELK_E_PTR;
            }
        }
    }
    PELK_CHK(GetOrPrepareMappingInfo(*t));
    if (t->withIndices != 0) {
        PELK_CHK(KeyReduce(*t));
        return PELK_OK;
    }
    PELK_CHK(GetPsIdInfo(*t));
    PELK_CHK(ReduceKeyAndGetMappingMatrix(*t));
    return PELK_OK;
}

// Without indices, the mapping matrix sits right after keyNum int64 keys in keyTransferMem and is
// read as int32. For example, 100 keys put it at byte 800. With indices, the caller's segment
// count must equal psSize_, and the caller's indices and segments become the matrix and slice
// table.
PelkResult KytoOpRemoteUpdateExecutor::GetOrPrepareMappingInfo(KeyReduceTask &task) {
    if (task.withIndices == 0) {
        mappingMatrix_.SetData(
            reinterpret_cast<int32_t *>(static_cast<int64_t *>(task.keyTransferMem) + task.keyNum));
        PELK_CHK(psBufferInfo_.Resize(psSize_));
        return PELK_OK;
    }
    const uint64_t segNum = *static_cast<const uint64_t *>(task.psSegNum);
    if (segNum != psSize_) {
        PELK_ERROR("[%s]psSegNum[%lld] != psSize[%u]", __func__, static_cast<long long>(segNum),
                   psSize_);
        return PELK_E_BAD_PARAM;
    }
    mappingMatrix_.SetData(static_cast<int32_t *>(task.indices));
    psBufferInfo_.SetData(static_cast<PsBufferInfo *>(task.psSeg));
    return PELK_OK;
}

// keyNum 0 skips the size check. Otherwise psIdsMem_ must hold at least keyNum ids, and
// orlaGetBatchPsIds writes one id per key.
PelkResult KytoOpRemoteUpdateExecutor::FillPsIds(const ReduceSumTask &task, const char *func) {
    if (task.keyNum > 0 && (psIdsMem_.Data() == nullptr || task.keyNum > psIdsMem_.Size())) {
        PELK_ERROR("[%s]keyNum[%llu] does not fit the server-id buffer[%u]", func,
                   static_cast<unsigned long long>(task.keyNum), psIdsMem_.Size());
        return PELK_E_BAD_PARAM;
    }
    PELK_CHK_IN(func, orlaGetBatchPsIds(static_cast<const uint64_t *>(task.keys), psIdsMem_.Data(),
                                        task.keyNum));
    return PELK_OK;
}

PelkResult KytoOpRemoteUpdateExecutor::GetPsIdInfo(KeyReduceTask &task) {
    PELK_CHK(FillPsIds(task, __func__));
    // PsIdPrefixOffsets turns the ids into each server's slice entry in psBufferInfo_.
    PELK_CHK(PsIdPrefixOffsets(psIdsMem_.Data(), task.keyNum, psSize_, psBufferInfo_.Data()));
    return PELK_OK;
}

uint32_t KytoOpRemoteUpdateExecutor::CalThreadNumEachPs(uint32_t keys) {
    return pelk::CalThreadNumEachPs(keys, psSize_, parallelNum_);
}

PelkResult KytoOpRemoteUpdateExecutor::FetchUniquedCounts() {
    PELK_CHK(pelk::FetchUniquedCounts(mappersMgr_, psSize_, mappersMgr_.ParallelNum(),
                                      psBufferInfo_.Data()));
    return PELK_OK;
}

// Configures one mapper per server, with unique keys written to keyTransferMem and the per-key
// mapping to mappingMatrix_. FetchUniquedCounts then writes the unique counts into psBufferInfo_.
// Keys above UINT32_MAX are refused because the mapper counts are 32-bit.
PelkResult KytoOpRemoteUpdateExecutor::ReduceKeyAndGetMappingMatrix(KeyReduceTask &task) {
    if (task.keyNum > UINT32_MAX) {
        PELK_ERROR("[%s]keyMaxNum[%llu] > UINT32_MAX", __func__,
                   static_cast<unsigned long long>(task.keyNum));
        return PELK_E_BAD_PARAM;
    }
    const uint32_t n = static_cast<uint32_t>(task.keyNum);
    UniqueMapper<long long, int>::ConUniqueMappersInfo info;
    info.conMapperNum = psSize_;
    info.parallelNum = CalThreadNumEachPs(n);
    info.maxParallelNum = parallelNum_;
    info.srcData = {static_cast<long long *>(task.keys), n, n};
    info.uniqueData = {static_cast<long long *>(task.keyTransferMem), 0, n};
    info.preSlicingOffsetAndNum = psBufferInfo_.Data();
    info.psIds = psIdsMem_.Data();
    // This is the reserve per map. For example, 1000 keys over 4 servers and 2 threads reserve
    // 125.
    info.mapReserveNum = psSize_ == 0 ? 0 : n / psSize_ / info.parallelNum;
    info.mapperFlag = 1;
    info.enableKeyCounter = 0;
    PELK_CHK(mappersMgr_.Cfg(info));
    PELK_CHK(mappersMgr_.DropDuplicates(mappingMatrix_.Data()));
    PELK_CHK(FetchUniquedCounts());
    return PELK_OK;
}

PelkResult KytoOpRemoteUpdateExecutor::KeyReduce(KeyReduceTask &task) {
    (void)task;
    return PELK_OK;
}

// Computes server ids and slice offsets, then PartitionKeys copies the keys into keyTransferMem
// grouped by server at those offsets.
PelkResult KytoOpRemoteUpdateExecutor::KeyReduceWithoutMappingMatrix(KeyReduceTask &task) {
    PELK_CHK(CheckTaskBuffers(task, true, __func__));
    PsBufferInfo *slices = psBufferInfo_.Data();
    PELK_CHK_PTR(slices);
    PELK_CHK(FillPsIds(task, __func__));
    PELK_CHK(PsIdPrefixOffsets(psIdsMem_.Data(), task.keyNum, psSize_, slices));
    KeyPartition part;
    part.keys = static_cast<const int64_t *>(task.keys);
    part.n = task.keyNum;
    part.psIds = psIdsMem_.Data();
    part.psSize = psSize_;
    part.slices = slices;
    part.out = static_cast<int64_t *>(task.keyTransferMem);
    PELK_CHK(PartitionKeys(part));
    return PELK_OK;
}

PelkResult KytoOpRemoteUpdateExecutor::TaskResetUniqueHandle(std::unique_ptr<OpTask> &task) {
    ReduceSumTask *t = nullptr;
    PELK_CHK(TaskCast(task.get(), t, __func__));
    // A paired task leaves the mapper data in place; any other task clears it.
    if (t->paired != 0) {
        return PELK_OK;
    }
    PELK_CHK(mappersMgr_.ClearData());
    return PELK_OK;
}

// Before any work, the shapes check catches an executor that was never initialised, or whose map
// creation failed.
PelkResult KytoOpRemoteUpdateExecutor::ReduceSum(ReduceSumTask *task) {
    PELK_CHK_PTR(task);
    PELK_CHK(CheckTaskBuffers(*task, task->keyNum > 0, __func__));
    const uint64_t n = task->keyNum;
    const uint32_t threads = parallelNum_;
    if (threadKeyMaps_.size() != threads || blockOffset_.size() != psSize_) {
        PELK_ERROR("[%s]the executor is not initialised", __func__);
        return PELK_E_BAD_PARAM;
    }
    // A failed or repeated step may have left keys in the maps: every reduce starts empty.
    for (uint32_t t = 0; t < threads; ++t) {
        threadKeyIndices_[t].clear();
        threadKeyMaps_[t]->Clear();
        if (threadKeyMaps_[t]->Reserve(n) != 0) {
            PELK_ERROR("[%s]thread[%u] key map cannot hold [%llu] keys", __func__, t,
                       static_cast<unsigned long long>(n));
            return PELK_E_NO_MEMORY;
        }
        for (uint32_t s = 0; s < psSize_; ++s) {
            blockUniqueNum_[s][t] = 0;
            blockOffset_[s][t] = 0;
        }
    }
    // The per-server key counts are accumulated here, then turned into an exclusive prefix sum.
    // Counts {3, 0, 2} give offsets {0, 3, 3}.
    std::fill(psOffset_.begin(), psOffset_.end(), 0);
    std::fill(psUniqueNum_.begin(), psUniqueNum_.end(), 0);
    PELK_CHK(FillPsIds(*task, __func__));
    const int32_t *ids = psIdsMem_.Data();
    for (uint64_t i = 0; i < n; ++i) {
        const int32_t id = ids[i];
        // Each id indexes the per-server tables, so it must lie in [0, psSize_).
        if (id < 0 || static_cast<uint32_t>(id) >= psSize_) {
            PELK_ERROR("[%s]psId[%d] of key[%llu] is not below psSize[%u]", __func__, id,
                       static_cast<unsigned long long>(i), psSize_);
            return PELK_E_BAD_PARAM;
        }
        ++psOffset_[static_cast<uint32_t>(id)];
    }
    uint64_t offset = 0;
    for (uint32_t s = 0; s < psSize_; ++s) {
        const uint64_t count = psOffset_[s];
        psOffset_[s] = offset;
        PELK_DEBUG("psOffset_[%u]=[%llu]", s, static_cast<unsigned long long>(offset));
        offset += count;
    }
    // valueItemSize is in bytes, and each row holds valueItemSize/4 floats.
    const uint64_t rowFloats = task->valueItemSize / 4;
    if (needClearValue_) {
        needClearValue_ = false;
        auto *mem = static_cast<float *>(task->valueTransferMem);
        if (FloatMemClear(mem, n * rowFloats) != 0) {
            PELK_ERROR("[FloatMemClear]memset failed mem[%p] size[%u]", static_cast<void *>(mem),
                       static_cast<uint32_t>(n * rowFloats));
            return PELK_E_SYS_FUNC;
        }
    }
    const auto *keys = static_cast<const int64_t *>(task->keys);
    for (uint64_t i = 0; i < n; ++i) {
        // By the key's mix: keys alike in their low bits would all go to one thread.
        const uint32_t t =
            static_cast<uint32_t>(Lume::MixKey(static_cast<uint64_t>(keys[i])) % threads);
        threadKeyIndices_[t].push_back(static_cast<uint32_t>(i));
        // At this point blockOffset_ counts every key, duplicates included, per (server, thread).
        ++blockOffset_[static_cast<uint32_t>(ids[i])][t];
    }
    // Blocks are laid out server-major, thread-minor, and each has room for all of its keys. With
    // 2 threads and counts s0 {2, 1}, s1 {0, 3}, the offsets are s0 {0, 2} and s1 {3, 3}.
    offset = 0;
    for (uint32_t s = 0; s < psSize_; ++s) {
        for (uint32_t t = 0; t < threads; ++t) {
            const uint64_t count = blockOffset_[s][t];
            blockOffset_[s][t] = offset;
            offset += count;
        }
    }
    for (uint32_t t = 0; t < threads; ++t) {
        threadTasks_[t] = task;
    }
    // The threads' reductions run one after another on the calling thread.
    for (uint32_t t = 0; t < threads; ++t) {
        PELK_CHK(VectorReduce(t));
    }
    // CompactBlocks closes the gaps that duplicates left inside each block.
    PELK_CHK(CompactBlocks(*task));
    return PELK_OK;
}

// Reduces the keys that ReduceSum assigned to this thread. A key that is new to the thread's map
// (ret 1) takes the next slot in its (server, thread) block and has its key and row copied. A
// repeated key adds its row into that slot. A negative ret is failure. A thread with no task does
// nothing.
PelkResult KytoOpRemoteUpdateExecutor::VectorReduce(uint32_t threadIndex) {
    if (threadIndex >= threadTasks_.size() || threadTasks_[threadIndex] == nullptr) {
        return PELK_OK;
    }
    ReduceSumTask &task = *threadTasks_[threadIndex];
    const auto *keys = static_cast<const int64_t *>(task.keys);
    const auto *rows = static_cast<float *>(task.value);
    auto *outKeys = static_cast<int64_t *>(task.keyTransferMem);
    auto *outRows = static_cast<float *>(task.valueTransferMem);
    const uint32_t dim = static_cast<uint32_t>(task.valueItemSize / 4);
    const int32_t *ids = psIdsMem_.Data();
    ThreadKeyMap &map = *threadKeyMaps_[threadIndex];
    for (const uint32_t i : threadKeyIndices_[threadIndex]) {
        const uint32_t s = static_cast<uint32_t>(ids[i]);
        uint32_t &blockCount = blockUniqueNum_[s][threadIndex];
        int *index = nullptr;
        const int ret = map.InsertOrFind(keys[i], index);
        if (ret < 0) {
            PELK_ERROR("[%s]thread[%u] key map insert failed, ret[%d]", __func__, threadIndex, ret);
            return PELK_E_NO_MEMORY;
        }
        if (ret == 1) {
            *index = static_cast<int>(blockCount);
        }
        // A repeated key lands in the same block, because a key always maps to the same server.
        // For example, block offset 3 with stored index 2 gives slot 5.
        const uint64_t slot = blockOffset_[s][threadIndex] + static_cast<uint32_t>(*index);
        float *dst = outRows + slot * dim;
        const float *src = rows + static_cast<uint64_t>(i) * dim;
        if (ret == 1) {
            outKeys[slot] = keys[i];
            (void)FloatHighSpeedMove(dst, const_cast<float *>(src), dim);
            ++blockCount;
        } else {
            AddRow(dst, src, dim);
        }
    }
    return PELK_OK;
}

// Moves each block's u unique entries down to p, the write position that starts at psOffset_[s].
// Server s's unique keys then run contiguously from psOffset_[s] for psUniqueNum_[s] entries. p
// never passes b, because each block is at least u long. For example, blocks at 0 and 2 with one
// unique each move the second from 2 to 1.
PelkResult KytoOpRemoteUpdateExecutor::CompactBlocks(ReduceSumTask &task) {
    auto *keys = static_cast<int64_t *>(task.keyTransferMem);
    auto *rows = static_cast<float *>(task.valueTransferMem);
    const uint64_t dim = task.valueItemSize / 4;
    for (uint32_t s = 0; s < psSize_; ++s) {
        uint64_t p = psOffset_[s];
        for (uint32_t t = 0; t < parallelNum_; ++t) {
            const uint32_t u = blockUniqueNum_[s][t];
            const uint64_t b = blockOffset_[s][t];
            if (u > 0 && b != p) {
                if (S64HighSpeedMove(keys + p, keys + b, u) != 0) {
                    PELK_ERROR("[S64HighSpeedMove]memcpy failed src[%p] dst[%p] count[%u]",
                               static_cast<void *>(keys + b), static_cast<void *>(keys + p), u);
                    return PELK_E_SYS_FUNC;
                }
                if (FloatHighSpeedMove(rows + p * dim, rows + b * dim, dim * u) != 0) {
                    PELK_ERROR("[FloatHighSpeedMove]memcpy failedsrc[%p] dst[%p] count[%u]",
                               static_cast<void *>(rows + b * dim),
                               static_cast<void *>(rows + p * dim), static_cast<uint32_t>(dim * u));
                    return PELK_E_SYS_FUNC;
                }
            }
            psUniqueNum_[s] += u;
            p += u;
        }
    }
    return PELK_OK;
}

// Adds each key's row into the output row that the mapping matrix gives it, skipping keys for
// which filter returns true. Output rows are not cleared here; ClearValueMem does that.
PelkResult KytoOpRemoteUpdateExecutor::ValueReudceSum(
    KeyReduceTask &task, const std::function<bool(const uint32_t &)> &filter) {
    if (!filter) {
        PELK_NULL_LINE_IN(__func__, "filter");
        return PELK_E_PTR;
    }
    if (task.keyNum == 0) {
        return PELK_OK;
    }
    const int32_t *matrix = mappingMatrix_.Data();
    PELK_CHK_PTR(matrix);
    PELK_CHK(CheckTaskBuffers(task, true, __func__));
    const auto *rows = static_cast<const float *>(task.value);
    auto *out = static_cast<float *>(task.valueTransferMem);
    const uint32_t dim = static_cast<uint32_t>(task.valueItemSize / 4);
    for (uint64_t i = 0; i < task.keyNum; ++i) {
        const uint32_t index = static_cast<uint32_t>(i);
        if (filter(index)) {
            continue;
        }
        const int32_t slot = matrix[i];
        // Casting to uint32 makes a negative slot huge, so one test rejects both negative slots
        // and slots at or past keyNum.
        if (static_cast<uint64_t>(static_cast<uint32_t>(slot)) >= task.keyNum) {
            PELK_ERROR("[%s]valueToSendIdx[%lld] of indices idx[%u], < 0 or >= keyMaxNum[%u]",
                       __func__, static_cast<long long>(slot), index,
                       static_cast<uint32_t>(task.keyNum));
            return PELK_E_BAD_PARAM;
        }
        AddRow(out + static_cast<uint64_t>(slot) * dim, rows + i * dim, dim);
    }
    return PELK_OK;
}

PelkResult KytoOpRemoteUpdateExecutor::ParralValueReudceSum(KeyReduceTask &task) {
    (void)task;
    return PELK_OK;
}

PelkResult KytoOpRemoteUpdateExecutor::ClearValueMem(const KeyReduceTask &task) {
    PELK_DEBUG("Entry ClearValueMem");
    auto *mem = static_cast<float *>(task.valueTransferMem);
    const uint64_t count = task.keyNum * (task.valueItemSize / 4);
    if (FloatMemClear(mem, count) != 0) {
        PELK_ERROR("[FloatMemClear]memset failed mem[%p] size[%u]", static_cast<void *>(mem),
                   static_cast<uint32_t>(count));
        return PELK_E_SYS_FUNC;
    }
    return PELK_OK;
}

// ---------------------------------------------------------------------------------------
// Send and answer wait

namespace {

// Views rdmaEnveInfosTransferMem as one PelkEsRdmaInfoForUpdate row per server id, without a range
// check.
PelkEsRdmaInfoForUpdate *UpdateRow(const ReduceSumTask &task, uint32_t psId) {
    return static_cast<PelkEsRdmaInfoForUpdate *>(task.rdmaEnveInfosTransferMem) + psId;
}

bool IsRdma(const ReduceSumTask &task, uint32_t psId) {
    return task.haveRdmaConn != 0 && UpdateRow(task, psId)->commType == ES_COMM_TYPE_ROCE;
}

}  // namespace

void KytoOpRemoteUpdateExecutor::SetMessageRoad(KytoMessageRoad *road) {
    road_ = road;
}

// Sends each server its slice of unique keys and rows from the transfer buffers, both counted in
// bytes as INT8. For example, offset 4, count 2 and 32-byte rows send key bytes 32 to 47 and 64
// value bytes from byte 128. Unlike the lookup, the header carries the task's global step.
PelkResult KytoOpRemoteUpdateExecutor::UpdateDataSend(ReduceSumTask *task) {
    PELK_CHK_PTR(task);
    if (task->rdmaEnveInfosTransferMem == nullptr) {
        PELK_NULL_LINE_IN(__func__, "rdmaEnveInfos");
        return PELK_E_PTR;
    }
    if (task->tableIdAddr == nullptr) {
        PELK_NULL_LINE_IN(__func__, "params->tableIdAddr");
        return PELK_E_PTR;
    }
    const PsBufferInfo *slices = psBufferInfo_.Data();
    PELK_CHK_PTR(slices);
    task->tableId = *task->tableIdAddr;
    PelkUserRequireDef header;
    header.tableId = task->tableId;
    header.globalStep = task->GlobalStep();
    PELK_INFO("UpdateDataSend tag[%d] tableId[%u] globalStep[%lld]", task->tag, task->tableId,
              static_cast<long long>(header.globalStep));
    if (task->BeginStep(TASK_STEP_SEND) || sliceSent_.size() != psSize_) {
        sliceSent_.assign(psSize_, SLICE_NONE);  // a new send; a resumed one skips what went out
    }
    // Counts the servers already finished by an earlier, failed call; the count is used only for
    // logging.
    const uint32_t done =
        static_cast<uint32_t>(std::count(sliceSent_.begin(), sliceSent_.end(), SLICE_DONE));
    PELK_DEBUG("sendCompletePsNum[%u] psSize_[%u]", done, psSize_);
    std::vector<PelkRequestInfo *> requests;
    PelkResult ret = PELK_OK;
    // The loop stops at the first error. ret is held back until the posted sends have been waited
    // on.
    for (uint32_t r = 0; r < rankToPsId_.size() && ret == PELK_OK; ++r) {
        const uint32_t s = rankToPsId_[r];
        PELK_DEBUG("psId[%u]", s);
        if (s == PS_INVALID_VALUE || s >= psSize_ || sliceSent_[s] == SLICE_DONE) {
            continue;
        }
        const PsBufferInfo &slice = slices[s];
        if (slice.offset + slice.count > task->keyNum) {
            PELK_ERROR("[%s]psId[%u] slice offset[%llu] count[%llu] is beyond keyNum[%llu]",
                       __func__, s, static_cast<unsigned long long>(slice.offset),
                       static_cast<unsigned long long>(slice.count),
                       static_cast<unsigned long long>(task->keyNum));
            ret = PELK_E_BAD_PARAM;
            break;
        }
        void *keyBuffer = static_cast<int64_t *>(task->keyTransferMem) + slice.offset;
        const uint64_t keyBytes = slice.count * sizeof(int64_t);
        void *valueBuffer =
            static_cast<uint8_t *>(task->valueTransferMem) + slice.offset * task->valueItemSize;
        const uint64_t valueBytes = slice.count * task->valueItemSize;
        PelkEsRdmaInfoForUpdate *row = UpdateRow(*task, s);
        PELK_DEBUG(
            "send key and value psId[%u] rankId[%u] keysSize[%llu] valueSize[%llu] index[%u] "
            "commType[%d] psOffNum[%lld], haveRdmaConn[%d] tag[%d] tableId[%u] globalStep[%lld]",
            s, r, static_cast<unsigned long long>(keyBytes),
            static_cast<unsigned long long>(valueBytes), r, static_cast<int32_t>(row->commType),
            static_cast<long long>(slice.count), task->haveRdmaConn, task->tag, task->tableId,
            static_cast<long long>(header.globalStep));
        // reserved is reset to 0 here, and WaitUpdateFinish later reads it as this server's answer
        // word. Both envelopes carry the row's own address as errorBuffAddr, and no message is
        // posted.
        if (task->haveRdmaConn != 0 && row->commType == ES_COMM_TYPE_ROCE) {
            __atomic_store_n(&row->reserved, 0U, __ATOMIC_RELEASE);
            const uint64_t rowAddr = reinterpret_cast<uint64_t>(row);
            (void)PrepareEnvelopesForRoce(keyBuffer, keyBytes, PELK_DATA_TYPE_INT8,
                                          row->keyEnvelope, rowAddr, header);
            (void)PrepareEnvelopesForRoce(valueBuffer, valueBytes, PELK_DATA_TYPE_INT8,
                                          row->valueEnvelope, rowAddr, header);
            PELK_DEBUG("psId[%u] is rdma, errorStatusAddr[%llu]", s,
                       static_cast<unsigned long long>(rowAddr));
            sliceSent_[s] = SLICE_DONE;
            continue;
        }
        if (task->haveRdmaConn != 0 && row->commType != ES_COMM_TYPE_SHM_EVENT) {
            PELK_ERROR("[%s]psId[%u] commType[%d] is invalid", __func__, s,
                       static_cast<int32_t>(row->commType));
            ret = PELK_E_INNER;
            break;
        }
        PELK_DEBUG("psId[%u] is pcie", s);
        // A server that got its keys before a failed step gets only its rows now.
        if (sliceSent_[s] == SLICE_NONE) {
            ret = Send(task, r, keyBuffer, keyBytes, requests, header);
            if (ret != PELK_OK) {
                break;
            }
            // SLICE_KEYS records keys sent but rows not yet sent, so a retry sends only the rows.
            sliceSent_[s] = SLICE_KEYS;
        }
        ret = Send(task, r, valueBuffer, valueBytes, requests, header);
        if (ret == PELK_OK) {
            sliceSent_[s] = SLICE_DONE;
        }
    }
    // The thread key maps are emptied after every send attempt, whether or not it succeeded.
    for (const std::unique_ptr<ThreadKeyMap> &map : threadKeyMaps_) {
        map->Clear();
    }
    // Sends already started complete before this step answers, failed or not.
    const PelkResult waitRet = WaitSomeAll(requests);
    PELK_CHK(ret);
    PELK_CHK(waitRet);
    return PELK_OK;
}

// Posts a nonblocking byte send with the caller's header. A road failure becomes PELK_E_RETRY, and
// the request is kept only on success.
PelkResult KytoOpRemoteUpdateExecutor::Send(ReduceSumTask *task, uint32_t rank, void *buffer,
                                            uint64_t bytes,
                                            std::vector<PelkRequestInfo *> &requests,
                                            PelkUserRequireDef &header) {
    PELK_CHK_PTR(task);
    if (task->comm == nullptr) {
        PELK_NULL_LINE_IN(__func__, "pelkComm");
        return PELK_E_PTR;
    }
    PelkRequestInfo *request = nullptr;
    KytoMessageRoad &road = road_ != nullptr ? *road_ : DefaultKytoMessageRoad();
    if (road.Isend(task->comm, buffer, bytes, PELK_DATA_TYPE_INT8, rank, task->tag, header,
                   request) != PELK_OK) {
        PELK_ERROR("[KytoOpRemoteUpdateExecutor][Send]PelkIsend failed!!!");
        return PELK_E_RETRY;
    }
    requests.push_back(request);
    return PELK_OK;
}

// Copies the buffer, count, type, and the header's table id and step into the envelope, always
// with flag 0 and dstBuffer 0.
PelkResult KytoOpRemoteUpdateExecutor::PrepareEnvelopesForRoce(void *buffer, uint64_t count,
                                                               PelkDataType type,
                                                               PelkEnvelopeDef &envelope,
                                                               uint64_t errorBuffAddr,
                                                               PelkUserRequireDef &header) {
    envelope.desc.buffer = reinterpret_cast<uint64_t>(buffer);
    envelope.desc.dstBuffer = 0;
    envelope.desc.count = count;
    envelope.desc.dataType = type;
    envelope.desc.flag = 0;
    envelope.desc.tableId = header.tableId;
    envelope.desc.globalStep = header.globalStep;
    envelope.errorBuffAddr = errorBuffAddr;
    PELK_DEBUG("rdma envelope, buffer[%llu], count[%llu], errorBuffAddr[%llu]",
               static_cast<unsigned long long>(envelope.desc.buffer),
               static_cast<unsigned long long>(count),
               static_cast<unsigned long long>(errorBuffAddr));
    return PELK_OK;
}

PelkResult KytoOpRemoteUpdateExecutor::WaitSomeAll(std::vector<PelkRequestInfo *> &requests) {
    KytoMessageRoad &road = road_ != nullptr ? *road_ : DefaultKytoMessageRoad();
    PELK_CHK(KytoWaitRequests(road, requests, KytoWaitDeadline(), __func__));
    return PELK_OK;
}

// Probes the rank once. An answer of at most 4 bytes is received into answer, which is zeroed
// first so a shorter answer leaves its upper bytes 0. A larger message is discarded with an error.
// answered_ is set only after the receive is posted.
PelkResult KytoOpRemoteUpdateExecutor::RecvRespones(ReduceSumTask *task, uint32_t rank,
                                                    uint32_t &answer,
                                                    std::vector<PelkRequestInfo *> &requests,
                                                    std::vector<int32_t> &received) {
    KytoMessageRoad &road = road_ != nullptr ? *road_ : DefaultKytoMessageRoad();
    int32_t flag = 0;
    PelkMessageInfoDef *msg = nullptr;
    PelkStatus status;
    if (road.Improbe(task->comm, rank, task->tag, flag, msg, status) != PELK_OK) {
        PELK_ERROR("[%s]PelkRPCImprobe failed", __func__);
        return PELK_E_INNER;
    }
    if (flag != 1) {
        received[rank] = 0;
        return PELK_OK;
    }
    if (msg == nullptr) {
        PELK_NULL_LINE_IN(__func__, "msg");
        return PELK_E_PTR;
    }
    const uint64_t bytes = KytoMessageBytes(msg, status);
    if (bytes > sizeof(uint32_t)) {
        road.Discard(msg);
        PELK_ERROR("[%s]remote pcieEnvelope size[%llu] > signal size[%u]", __func__,
                   static_cast<unsigned long long>(bytes), static_cast<uint32_t>(sizeof(uint32_t)));
        return PELK_E_INNER;
    }
    answer = 0;
    PelkRequestInfo *request = nullptr;
    if (road.Imrecv(&answer, bytes, PELK_DATA_TYPE_INT8, msg, request) != PELK_OK) {
        PELK_ERROR("[%s]PelkRPCImrecv failed", __func__);
        return PELK_E_INNER;
    }
    requests.push_back(request);
    received[rank] = static_cast<int32_t>(bytes);
    answered_[rank] = 1;
    return PELK_OK;
}

// Collects one answer word per server rank. answered_, answerWords_ and answerBytes_ persist, so a
// resumed step probes only the ranks still unanswered. RoCE servers give their reserved word, read
// with acquire order. After the receives complete, only a 4-byte answer equal to the cancel word
// fails the step.
PelkResult KytoOpRemoteUpdateExecutor::WaitUpdateFinish(ReduceSumTask *task) {
    PELK_CHK_PTR(task);
    if (task->rdmaEnveInfosTransferMem == nullptr) {
        PELK_ERROR("[%s]rdmaEnveInfos is nullptr", __func__);
        return PELK_E_BAD_PARAM;
    }
    const size_t ranks = rankToPsId_.size();
    if (task->BeginStep(TASK_STEP_WAIT) || answered_.size() != ranks) {
        // A new wait; a resumed one waits only for the servers that have not answered.
        answered_.assign(ranks, 0);
        answerWords_.assign(ranks, 0);
        answerBytes_.assign(ranks, 0);
    }
    std::vector<int32_t> &received = answerBytes_;
    PELK_DEBUG("haveRdmaConn[%d]", task->haveRdmaConn);
    std::vector<PelkRequestInfo *> requests;
    const auto pass = [&](uint32_t &remaining) -> PelkResult {
        for (uint32_t r = 0; r < ranks; ++r) {
            const uint32_t s = rankToPsId_[r];
            // Ranks that map to no server are skipped.
            if (s == PS_INVALID_VALUE || answered_[r] != 0) {
                continue;
            }
            if (IsRdma(*task, s)) {
                PELK_DEBUG("psId[%u] comm is Rdma, no need to RecvRespones", s);
                answerWords_[r] = __atomic_load_n(&UpdateRow(*task, s)->reserved, __ATOMIC_ACQUIRE);
                received[r] = 4;
                answered_[r] = 1;
                continue;
            }
            PELK_CHK_IN("WaitUpdateFinish",
                        RecvRespones(task, r, answerWords_[r], requests, received));
            // remaining counts the ranks still unanswered after this probe.
            remaining += answered_[r] == 0 ? 1 : 0;
        }
        return PELK_OK;
    };
    const PelkResult ret = KytoPollAnswers(pass, KytoWaitDeadline(), task->tag, __func__);
    // Receives already posted write into the answer words: they end before this step does.
    const PelkResult waitRet = WaitSomeAll(requests);
    PELK_CHK(ret);
    PELK_CHK(waitRet);
    for (uint32_t r = 0; r < ranks; ++r) {
        const uint32_t s = rankToPsId_[r];
        // An answer shorter than 4 bytes is never treated as a cancel.
        if (s != PS_INVALID_VALUE && received[r] == 4 && answerWords_[r] == KYTO_CANCEL_WORD) {
            PELK_ERROR(
                "[%s]tavs update service cancel singal was received, remote rank id[%u] ps id[%u]",
                __func__, r, s);
            return PELK_E_INNER;
        }
    }
    return PELK_OK;
}

}  // namespace pelk
