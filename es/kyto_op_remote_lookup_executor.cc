/*
 * Does the host side of a device-cache lookup: partitions a batch's keys by parameter server and
 * records, for every input key, which row of the value transfer buffer holds its answer. The
 * constructor binds each task type to a member handler, and ExecuteTask runs the operator's queued
 * tasks through that table. KeyReduce checks the buffers, fills per-key server ids and slice
 * offsets, then takes one of three reduce paths. These are no de-duplication, caller-uniqued keys,
 * or de-duplication through the unique mappers. The mapping matrix and server slices it leaves are
 * read by the send, wait and QcpuRecoverValue steps, and TaskRestUnique clears the mappers to end
 * the batch.
 */
#include "es/kyto_op_remote_lookup_executor.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "common/pelk_log.h"
#include "es/float_high_speed_move.h"
#include "runtime/orla_partition.h"
#include "securec/securec.h"

namespace pelk {

namespace {

// Bytes of one key entry in the key transfer buffer.
uint64_t KeyEntryBytes(const PartitionMapTask &task) {
    // With the key counter on, each entry is a key followed by its count (16 bytes); otherwise it
    // is the key alone (8 bytes).
    return task.enableKeyCounter != 0 ? 2 * sizeof(int64_t) : sizeof(int64_t);
}

int32_t *MatrixAfterKeys(const PartitionMapTask &task) {
    // The int32 mapping matrix lies directly after room for keyMaxNum entries. Example: keyMaxNum
    // 100 with counters puts it 1600 bytes into the buffer.
    return reinterpret_cast<int32_t *>(static_cast<uint8_t *>(task.keyTransferMem) +
                                       task.keyMaxNum * KeyEntryBytes(task));
}

PelkResult BoundedCopy(void *dst, const void *src, uint64_t bytes, const char *func) {
    if (bytes == 0) {
        return PELK_OK;
    }
    // The destination size passed is the byte count itself, so callers must already have checked
    // that the destination holds `bytes`.
    const int32_t ret = static_cast<int32_t>(memmove_s(dst, bytes, src, bytes));
    if (ret != 0) {
        PELK_ERROR("[%s]call trace: safety func err ret -> %d", func, ret);
        return PELK_E_INNER;
    }
    return PELK_OK;
}

}  // namespace

KytoOpRemoteLookUpExecutor::KytoOpRemoteLookUpExecutor() : KytoOpRemoteLookUpExecutor(1) {}

KytoOpRemoteLookUpExecutor::KytoOpRemoteLookUpExecutor(uint32_t parallelNum)
    : parallelNum_(parallelNum == 0 ? 1 : parallelNum) {
    // Each lambda captures `this`, so the table is only valid while this executor lives. The
    // destructor and DeInit do not touch it.
    handlers_[OpTaskType::TASK_SEND] = [this](std::unique_ptr<OpTask> &t) {
        return TaskSendKeys(t);
    };
    handlers_[OpTaskType::TASK_RECV] = [this](std::unique_ptr<OpTask> &t) {
        return TaskWaitLookupFinish(t);
    };
    handlers_[OpTaskType::TASK_DROP_DUPLICATES] = [this](std::unique_ptr<OpTask> &t) {
        return TaskDropDuplicates(t);
    };
    handlers_[OpTaskType::TASK_WAIT_SEND_KEY_FINISH] = [this](std::unique_ptr<OpTask> &t) {
        return WaitSendKeyFinish(t);
    };
    handlers_[OpTaskType::TASK_KEY_REDUCE] = [this](std::unique_ptr<OpTask> &t) {
        return KeyReduce(t);
    };
    handlers_[OpTaskType::TASK_RECOVER_VALUE] = [this](std::unique_ptr<OpTask> &t) {
        return ParralQcpuRecoverValue(t);
    };
    handlers_[OpTaskType::TASK_RESET_UNIQUE] = [this](std::unique_ptr<OpTask> &t) {
        return TaskRestUnique(t);
    };
}

KytoOpRemoteLookUpExecutor::~KytoOpRemoteLookUpExecutor() {
    const PelkResult ret = DeInit();
    if (ret != PELK_OK) {
        // A destructor cannot return the code, so a failed DeInit is only traced.
        PELK_TRACE_CONT(ret);
    }
}

PelkResult KytoOpRemoteLookUpExecutor::Init(std::vector<uint32_t> &psRanks,
                                            uint64_t pipelineKeyNum) {
    // The old servers are cleared before the check, so a rejected list leaves the executor with no
    // servers rather than the previous ones.
    psRanks_.clear();
    rankToPsId_.clear();
    psSize_ = 0;
    PELK_CHK(CheckPsRanks(psRanks, 0, "KytoOpRemoteLookUpExecutor][Init"));
    PELK_INFO("[KytoOpRemoteLookUpExecutor][Init] pipelineKeyNum[%llu], psRankId[%u].",
              static_cast<unsigned long long>(pipelineKeyNum), psRanks[0]);
    psRanks_ = psRanks;
    pipelineKeyNum_ = pipelineKeyNum;
    psSize_ = static_cast<uint32_t>(psRanks_.size());
    for (uint32_t i = 0; i < psSize_; ++i) {
        // A rank's position in the list becomes its server id, e.g. ranks {12, 4} give 12→0 and
        // 4→1.
        rankToPsId_[psRanks_[i]] = i;
    }
    return PELK_OK;
}

PelkResult KytoOpRemoteLookUpExecutor::DeInit() {
    psIdsMem_.Release();
    return PELK_OK;
}

PelkResult KytoOpRemoteLookUpExecutor::ExecuteOp(void *op) {
    auto *opPtr = static_cast<PelkOperator<EmbeddingServiceParam> *>(op);
    PELK_CHK_PTR(opPtr);
    // The server-id buffer is sized only on the first chunk (index 0, or a negative index once
    // cast to int32); later chunks reuse it.
    if (static_cast<int32_t>(opPtr->param_.chunkIndex) <= 0) {
        PELK_CHK(psIdsMem_.Reserve(opPtr->param_.keyNum, opPtr->param_.tag, "lookup"));
    }
    PELK_CHK(ExecuteTask(opPtr));
    return PELK_OK;
}

PelkResult KytoOpRemoteLookUpExecutor::ExecuteTask(PelkOperator<EmbeddingServiceParam> *op) {
    PELK_CHK_PTR(op);
    PELK_CHK(CheckQueuedRowSizes(*op, __func__));
    PELK_CHK(RunTaskQueue(*op, handlers_, true));
    return PELK_OK;
}

PelkResult KytoOpRemoteLookUpExecutor::KeyReduce(std::unique_ptr<OpTask> &task) {
    PartitionMapTask *t = nullptr;
    PELK_CHK(TaskCast(task.get(), t, __func__));
    // In a multi-chunk batch only chunk 0 partitions the keys; later chunks keep its result.
    if (t->multiChunk != 0 && t->chunkIndex != 0) {
        return PELK_OK;
    }
    // Zero copy passes where the keys' address is kept: this step reads the keys through
    // it and leaves the task as it was, so a run that failed reads it the same way again.
    struct KeysThroughHolder {
        PartitionMapTask *task = nullptr;
        void *holder = nullptr;
        ~KeysThroughHolder() {
            if (task != nullptr) {
                task->keys = holder;
            }
        }
    } zeroCopy;
    if (t->disableUnique != 0 && t->intZerocpyFlag == 1) {
        PELK_CHK_PTR_IN(__func__, t->keys);
        zeroCopy.task = t;
        zeroCopy.holder = t->keys;
        // In zero-copy input, `keys` points at a slot that holds the real key address. The
        // holder's destructor puts the slot address back on every exit, including early failures.
        t->keys = *static_cast<void **>(t->keys);
    }
    PELK_DEBUG("CollRemoteLookUp KeyReduce disableUnique[%d], intZerocpyFlag[%d]", t->disableUnique,
               t->intZerocpyFlag);
    PELK_CHK(CheckReduceBuffers(*t, __func__));
    // Clearing the sent flags here makes the send step deliver a fresh slice to every server for
    // this partition.
    keysSent_.assign(psSize_, 0);  // a new partition: every server gets its new slice
    // Order matters: PrepareMappingInfo picks where the mapping and slices live, GetPsIdInfo fills
    // server ids and slice offsets, and only then does a reduce path write keys, mapping and slice
    // counts.
    PELK_CHK(PrepareMappingInfo(*t));
    PELK_CHK(GetPsIdInfo(*t));
    if (t->disableUnique != 0) {
        PELK_CHK(ReduceKeyAndGetMappingMatrixWithNoUnique(*t));
    } else if (t->uniqued != 0) {
        PELK_CHK(KeyReduceWithUniqued(*t));
    } else {
        PELK_CHK(ReduceKeyAndGetMappingMatrix(*t));
    }
    return PELK_OK;
}

PelkResult KytoOpRemoteLookUpExecutor::CheckReduceBuffers(const PartitionMapTask &task,
                                                          const char *func) const {
    if (task.keyMaxNum > 0 && task.keys == nullptr) {
        PELK_NULL_LINE_IN(func, "partMapTask.keys");
        return PELK_E_PTR;
    }
    if (task.keyTransferMem == nullptr) {
        PELK_NULL_LINE_IN(func, "partMapTask.keyTransferMem");
        return PELK_E_PTR;
    }
    if (psSize_ == 0) {
        PELK_ERROR("[%s]the executor has no parameter servers", func);
        return PELK_E_BAD_PARAM;
    }
    // Key counts are narrowed to uint32 in the reduce paths, so larger batches are rejected here.
    if (task.keyMaxNum > UINT32_MAX) {
        PELK_ERROR("[%s]keyMaxNum[%llu] > UINT32_MAX", func,
                   static_cast<unsigned long long>(task.keyMaxNum));
        return PELK_E_BAD_PARAM;
    }
    // A paired task writes its slices, unique count and segment count into caller arrays, so all
    // of them must exist. A paired task that is not uniqued also needs `indices` for its mapping.
    if (task.paired != 0 &&
        (task.numUniqued == nullptr || task.psSeg == nullptr || task.psSegNum == nullptr ||
         (task.uniqued != 0 && task.keyNumInput == nullptr) ||
         (task.uniqued == 0 && task.indices == nullptr))) {
        PELK_NULL_LINE_IN(func, "partMapTask paired arrays");
        return PELK_E_PTR;
    }
    if (task.uniqued != 0 && task.disableUnique == 0 &&
        (task.keyNumInput == nullptr || task.numUniqued == nullptr || task.indices == nullptr ||
         task.uniqueIndices == nullptr)) {
        PELK_NULL_LINE_IN(func, "partMapTask uniqued arrays");
        return PELK_E_PTR;
    }
    return PELK_OK;
}

PelkResult KytoOpRemoteLookUpExecutor::PrepareMappingInfo(PartitionMapTask &task) {
    if (task.paired == 0) {
        // Without pairing, the slices live in the executor's own buffer, sized to one entry per
        // server.
        mappingMatrix_.SetData(MatrixAfterKeys(task));
        PELK_CHK(psBufferInfo_.Resize(psSize_));
        return PELK_OK;
    }
    if (task.uniqued != 0) {
        mappingMatrix_.SetData(MatrixAfterKeys(task));
        *static_cast<uint64_t *>(task.numUniqued) =
            *static_cast<const uint64_t *>(task.keyNumInput);
    } else {
        mappingMatrix_.SetData(static_cast<int32_t *>(task.indices));
        *static_cast<uint64_t *>(task.numUniqued) = task.keyMaxNum;
    }
    PELK_DEBUG("uniqued[%d], numUniqued[%lld]", task.uniqued,
               static_cast<long long>(*static_cast<const uint64_t *>(task.numUniqued)));
    *static_cast<uint64_t *>(task.psSegNum) = psSize_;
    psBufferInfo_.SetData(static_cast<PsBufferInfo *>(task.psSeg));
    return PELK_OK;
}

PelkResult KytoOpRemoteLookUpExecutor::GetPsIdInfo(PartitionMapTask &task) {
    PsBufferInfo *slices = psBufferInfo_.Data();
    PELK_CHK_PTR(slices);
    if (psSize_ == 1) {
        // With one server there is no id lookup; its slice starts at 0 and the reduce path sets
        // its count.
        slices[0].offset = 0;
        return PELK_OK;
    }
    PELK_CHK(ParralGetGetBatchPsIds(task));
    // Caller-uniqued keys are partitioned by their input count; every other mode uses keyMaxNum.
    const uint64_t n = (task.uniqued != 0 && task.disableUnique == 0)
                           ? *static_cast<const uint64_t *>(task.keyNumInput)
                           : task.keyMaxNum;
    if (n > psIdsMem_.Size()) {
        PELK_ERROR("[%s]keyNum[%llu] > psIdsMemSize[%u]", __func__,
                   static_cast<unsigned long long>(n), psIdsMem_.Size());
        return PELK_E_BAD_PARAM;
    }
    // Prefix offsets turn the per-key server ids into each server's starting offset in the
    // transfer buffer.
    PELK_CHK(PsIdPrefixOffsets(psIdsMem_.Data(), n, psSize_, slices));
    return PELK_OK;
}

PelkResult KytoOpRemoteLookUpExecutor::ParralGetGetBatchPsIds(PartitionMapTask &task) {
    // Ids are computed once per batch, on chunk 0.
    if (task.chunkIndex != 0) {
        return PELK_OK;
    }
    const uint64_t n = (task.uniqued != 0 && task.disableUnique == 0)
                           ? *static_cast<const uint64_t *>(task.keyNumInput)
                           : task.keyMaxNum;
    if (psIdsMem_.Data() == nullptr || n > psIdsMem_.Size()) {
        PELK_ERROR("[%s]keyNum[%llu] does not fit the server-id buffer[%u]", __func__,
                   static_cast<unsigned long long>(n), psIdsMem_.Size());
        return PELK_E_BAD_PARAM;
    }
    PELK_CHK(orlaGetBatchPsIds(static_cast<const uint64_t *>(task.keys), psIdsMem_.Data(), n));
    return PELK_OK;
}

uint32_t KytoOpRemoteLookUpExecutor::CalThreadNumEachPs(uint32_t keys) {
    return pelk::CalThreadNumEachPs(keys, psSize_, parallelNum_);
}

PelkResult KytoOpRemoteLookUpExecutor::FetchUniquedCounts() {
    PELK_CHK(pelk::FetchUniquedCounts(mappersMgr_, psSize_, mappersMgr_.ParallelNum(),
                                      psBufferInfo_.Data()));
    return PELK_OK;
}

PelkResult KytoOpRemoteLookUpExecutor::ReduceKeyAndGetMappingMatrix(PartitionMapTask &task) {
    uint64_t b = task.keyMaxNum;
    if (task.uniqued != 0) {
        b = *static_cast<const uint64_t *>(task.keyNumInput);
        if (b > UINT32_MAX) {
            PELK_ERROR("[%s]keyNumInput[%lld] > UINT32_MAX", __func__, static_cast<long long>(b));
            return PELK_E_BAD_PARAM;
        }
    }
    const uint32_t count = static_cast<uint32_t>(b);
    UniqueMapper<long long, int>::ConUniqueMappersInfo info;
    info.conMapperNum = psSize_;
    info.parallelNum = CalThreadNumEachPs(count);
    info.maxParallelNum = parallelNum_;
    const uint32_t capacity = static_cast<uint32_t>(task.keyMaxNum);
    // The source holds `count` keys with room for keyMaxNum; unique keys are written from the
    // start of the key transfer buffer.
    info.srcData = {static_cast<long long *>(task.keys), count, capacity};
    info.uniqueData = {static_cast<long long *>(task.keyTransferMem), 0, capacity};
    info.preSlicingOffsetAndNum = psBufferInfo_.Data();
    info.psIds = psIdsMem_.Data();
    // Each mapper's reserve is the keys per server per thread. Example: 10000 keys, 4 servers and
    // 2 threads per server give 1250.
    info.mapReserveNum = psSize_ == 0 ? 0 : count / psSize_ / info.parallelNum;
    info.mapperFlag = 1;
    info.enableKeyCounter = task.enableKeyCounter;
    PELK_CHK(mappersMgr_.Cfg(info));
    // De-duplication writes each key's slot into the mapping matrix; FetchUniquedCounts then gives
    // every slice its unique-key count.
    PELK_CHK(mappersMgr_.DropDuplicates(mappingMatrix_.Data()));
    PELK_CHK(FetchUniquedCounts());
    return PELK_OK;
}

PelkResult KytoOpRemoteLookUpExecutor::ReduceKeyAndGetMappingMatrixWithNoUnique(
    PartitionMapTask &task) {
    const uint64_t n = task.keyMaxNum;
    const bool counter = task.enableKeyCounter != 0;
    if (counter && n > 0) {
        PELK_CHK_PTR_IN(__func__, task.keyCount);
    }
    PsBufferInfo *slices = psBufferInfo_.Data();
    PELK_CHK_PTR(slices);
    const auto *keys = static_cast<const int64_t *>(task.keys);
    auto *out = static_cast<int64_t *>(task.keyTransferMem);
    const auto *counts = static_cast<const uint64_t *>(task.keyCount);
    if (psSize_ == 1) {
        // Mapping entries are int32 positions up to n − 1, so n may be at most INT32_MAX + 1.
        if (n > static_cast<uint64_t>(INT32_MAX) + 1) {
            PELK_ERROR("[%s]index[%lld] > INT32_MAX, current does not support", __func__,
                       static_cast<long long>(n - 1));
            return PELK_E_UNSUPPORTED;
        }
        if (counter) {
            for (uint64_t i = 0; i < n; ++i) {
                // Keys and counts are interleaved, e.g. keys {7, 9} with counts {3, 1} become {7,
                // 3, 9, 1}.
                out[2 * i] = keys[i];
                out[2 * i + 1] = static_cast<int64_t>(counts[i]);
            }
        } else {
            PELK_CHK(BoundedCopy(out, keys, n * sizeof(int64_t), __func__));
        }
        // Every key keeps its position: the recovery reads the mapping like in any mode.
        int32_t *mapping = mappingMatrix_.Data();
        for (uint64_t i = 0; i < n; ++i) {
            mapping[i] = static_cast<int32_t>(i);
        }
        slices[0].count = n;
        return PELK_OK;
    }
    KeyPartition part;
    part.keys = keys;
    part.n = n;
    part.psIds = psIdsMem_.Data();
    part.psSize = psSize_;
    part.slices = slices;
    part.out = out;
    // Entry width in 64-bit words: 2 with counters, 1 without.
    part.entryWords = counter ? 2 : 1;
    part.keyCounts = counts;
    part.mapping = mappingMatrix_.Data();
    PELK_CHK(PartitionKeys(part));
    return PELK_OK;
}

PelkResult KytoOpRemoteLookUpExecutor::KeyReduceWithUniqued(PartitionMapTask &task) {
    const uint64_t u = *static_cast<const uint64_t *>(task.numUniqued);
    auto *indices = static_cast<int32_t *>(task.indices);
    const auto *uniqueIndices = static_cast<const int32_t *>(task.uniqueIndices);
    if (u > task.keyMaxNum) {
        PELK_ERROR("[%s]numUniqued[%llu] > keyMaxNum[%llu]", __func__,
                   static_cast<unsigned long long>(u),
                   static_cast<unsigned long long>(task.keyMaxNum));
        return PELK_E_BAD_PARAM;
    }
    // With one server, the unique keys go out as they stand, in the caller's order.
    if (psSize_ == 1) {
        if (task.enableKeyCounter != 0) {
            PELK_DEBUG("Host Uniqued Single PS: KeyCounter is enabled");
            PELK_CHK(FillCounterWhileUniqued(task));
        } else {
            PELK_CHK(BoundedCopy(task.keyTransferMem, task.keys, u * sizeof(int64_t), __func__));
        }
        mappingMatrix_.SetData(indices);
        // The caller's unique index of every input key is the mapping, since unique key j sits at
        // slot j.
        PELK_CHK(BoundedCopy(indices, uniqueIndices, task.keyMaxNum * sizeof(int32_t), __func__));
        // One slice holding all u unique keys from offset 0.
        psBufferInfo_.Data()[0] = PsBufferInfo{0, u};
        PELK_DEBUG("Lookup KeyReduce uniqued 1 PS executed");
        return PELK_OK;
    }
    const uint64_t b = *static_cast<const uint64_t *>(task.keyNumInput);
    if (u > b) {
        PELK_ERROR("[%s]numUniqued[%llu] > keyNumInput[%llu]", __func__,
                   static_cast<unsigned long long>(u), static_cast<unsigned long long>(b));
        return PELK_E_BAD_PARAM;
    }
    // The caller's keyNumInput unique keys are partitioned across servers; the mapping then holds
    // each unique key's slot.
    PELK_CHK(ReduceKeyAndGetMappingMatrix(task));
    if (task.enableKeyCounter != 0) {
        PELK_DEBUG("Host Uniqued Multi PS: KeyCounter is enabled");
        PELK_CHK(FillCounterWhileUniqued(task));
    }
    // The mapping so far maps unique keys to their slots; the later steps read it per input
    // key, through the caller's unique index of every input key.
    const int32_t *slotOfUnique = mappingMatrix_.Data();
    for (uint64_t i = 0; i < task.keyMaxNum; ++i) {
        const int32_t j = uniqueIndices[i];
        if (j < 0 || static_cast<uint64_t>(j) >= u) {
            PELK_ERROR("[%s]uniqueIndices[%llu]=[%d] is not below numUniqued[%llu]", __func__,
                       static_cast<unsigned long long>(i), j, static_cast<unsigned long long>(u));
            return PELK_E_BAD_PARAM;
        }
        // Composition example: uniqueIndices {0, 1, 0} with unique slots {5, 2} give indices {5,
        // 2, 5}.
        indices[i] = slotOfUnique[j];
    }
    // From here on the later steps read the composed per-key mapping from the caller's `indices`.
    mappingMatrix_.SetData(indices);
    PELK_DEBUG("Lookup KeyReduce uniqued multi PS executed");
    return PELK_OK;
}

PelkResult KytoOpRemoteLookUpExecutor::FillCounterWhileUniqued(PartitionMapTask &task) {
    if (task.keyCount == nullptr) {
        PELK_NULL_LINE_IN(__func__, "partMapTask.keyCount");
        return PELK_E_PTR;
    }
    const uint64_t u = *static_cast<const uint64_t *>(task.numUniqued);
    const auto *counts = static_cast<const uint64_t *>(task.keyCount);
    auto *entries = static_cast<int64_t *>(task.keyTransferMem);
    if (psSize_ > 1) {
        const int32_t *matrix = mappingMatrix_.Data();
        for (uint64_t i = 0; i < u; ++i) {
            const int32_t slot = matrix[i];
            if (slot < 0 || static_cast<uint64_t>(slot) >= task.keyMaxNum) {
                PELK_ERROR("[%s]slot[%d] of key[%llu] is not below keyMaxNum[%llu]", __func__, slot,
                           static_cast<unsigned long long>(i),
                           static_cast<unsigned long long>(task.keyMaxNum));
                return PELK_E_BAD_PARAM;
            }
            // Across several servers the reduce step has already placed each key, so only the
            // count word of that key's slot entry is written.
            entries[2 * static_cast<uint64_t>(slot) + 1] = static_cast<int64_t>(counts[i]);
        }
        return PELK_OK;
    }
    const auto *keys = static_cast<const int64_t *>(task.keys);
    for (uint64_t i = 0; i < u; ++i) {
        // With one server the unique key i goes to entry i, key and count side by side.
        entries[2 * i] = keys[i];
        entries[2 * i + 1] = static_cast<int64_t>(counts[i]);
    }
    return PELK_OK;
}

PelkResult KytoOpRemoteLookUpExecutor::TaskKeysDuplicatesShard(PartitionMapTask &task) {
    (void)task;
    return PELK_OK;
}

PelkResult KytoOpRemoteLookUpExecutor::TaskRecoverValueShard(PartitionMapTask &task) {
    (void)task;
    return PELK_OK;
}

PelkResult KytoOpRemoteLookUpExecutor::TaskRestUnique(std::unique_ptr<OpTask> &task) {
    PartitionMapTask *t = nullptr;
    PELK_CHK(TaskCast(task.get(), t, __func__));
    if (t->disableUnique != 0) {
        PELK_DEBUG("CollRemoteLookUp TaskRestUnique disableUnique[%d]", t->disableUnique);
        return PELK_OK;
    }
    // The mappers are cleared once per batch, on chunk 0; they are not cleared when uniquing is
    // disabled.
    if (t->chunkIndex != 0) {
        return PELK_OK;
    }
    PELK_DEBUG("CollRemoteLookUp TaskRestUnique, params->uniqued[%d]", t->uniqued);
    PELK_CHK(mappersMgr_.ClearData());
    return PELK_OK;
}

PelkResult KytoOpRemoteLookUpExecutor::ParralQcpuRecoverValue(std::unique_ptr<OpTask> &task) {
    PartitionMapTask *t = nullptr;
    PELK_CHK(TaskCast(task.get(), t, __func__));
    if (t->disableUnique != 0 && t->outZerocpyFlag == 1) {
        PELK_CHK_PTR_IN(__func__, t->value);
        // In zero-copy output, `value` holds a slot with the real output address; it is replaced
        // by that address and left so.
        t->value = *static_cast<void **>(t->value);
    }
    PELK_DEBUG("CollRemoteLookUp ParralQcpuRecoverValue disableUnique[%d], outZerocpyFlag[%d]",
               t->disableUnique, t->outZerocpyFlag);
    return PELK_OK;
}

PelkResult KytoOpRemoteLookUpExecutor::QcpuRecoverValue(
    PartitionMapTask &task, const std::function<bool(uint32_t)> &filter) {
    if (!filter) {
        PELK_NULL_LINE_IN(__func__, "filter");
        return PELK_E_PTR;
    }
    // A row is valueItemSize / 4 floats, so the item size is taken in 4-byte units.
    const uint32_t dim = static_cast<uint32_t>(task.valueItemSize / 4);
    if (task.keyMaxNum == 0) {
        return PELK_OK;
    }
    const int32_t *matrix = mappingMatrix_.Data();
    PELK_CHK_PTR(matrix);
    auto *src = static_cast<float *>(task.valueTransferMem);
    auto *dst = static_cast<float *>(task.value);
    for (uint64_t i = 0; i < task.keyMaxNum; ++i) {
        if (filter(static_cast<uint32_t>(i))) {
            continue;
        }
        // Example: with dim 8 and matrix[3] = 1, floats 8–15 of the transfer buffer are copied to
        // output floats 24–31.
        const int32_t h = matrix[i];
        // Every row index is checked against keyMaxNum before use, because the transfer buffer is
        // addressed through it.
        if (h < 0 || static_cast<uint64_t>(h) >= task.keyMaxNum) {
            PELK_ERROR("[%s]idx[%lld] of indices idx[%u], < 0 or >= keyMaxNum[%u]", __func__,
                       static_cast<long long>(h), static_cast<uint32_t>(i),
                       static_cast<uint32_t>(task.keyMaxNum));
            return PELK_E_BAD_PARAM;
        }
        float *from = src == nullptr ? nullptr : src + static_cast<uint64_t>(h) * dim;
        float *to = dst == nullptr ? nullptr : dst + i * dim;
        if (FloatHighSpeedMove(to, from, dim) != 0) {
            PELK_ERROR("[FloatHighSpeedMove]memcpy failed valueDim[%u]", dim);
            return PELK_E_SYS_FUNC;
        }
    }
    return PELK_OK;
}

}  // namespace pelk
