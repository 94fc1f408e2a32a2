/*
 * Helpers shared by the device-cache executors: two checks vet the server list and the queued row
 * sizes before work starts, PsIdsBuffer keeps a reusable per-key server-id array, RunTaskQueue
 * drains an operator's queue through a handler table, and PsIdPrefixOffsets then PartitionKeys
 * group keys by server, the first writing each slice's offset and the second filling after it and
 * writing the counts.
 */
#include "es/kyto_executor_common.h"

#include <new>
#include <unordered_set>

#include "common/pelk_log.h"

namespace pelk {

PelkResult CheckPsRanks(const std::vector<uint32_t> &psRanks, uint32_t rankLimit,
                        const char *func) {
    if (psRanks.empty() || psRanks.size() > PELK_ES_MAX_SERVERS) {
        PELK_ERROR("[%s]psRanks size[%zu] is not in 1 to %u", func, psRanks.size(),
                   PELK_ES_MAX_SERVERS);
        return PELK_E_BAD_PARAM;
    }
    // Each rank enters the set once and insert reports false for a repeat, so {3, 5, 3} fails at
    // psId 2 after passing the limit check.
    std::unordered_set<uint32_t> seen;
    for (size_t i = 0; i < psRanks.size(); ++i) {
        if (rankLimit != 0 && psRanks[i] >= rankLimit) {
            PELK_ERROR("[%s]psRank[%u] of psId[%zu] is not below %u", func, psRanks[i], i,
                       rankLimit);
            return PELK_E_BAD_PARAM;
        }
        if (!seen.insert(psRanks[i]).second) {
            PELK_ERROR("[%s]psRank[%u] of psId[%zu] is listed twice", func, psRanks[i], i);
            return PELK_E_BAD_PARAM;
        }
    }
    return PELK_OK;
}

PelkResult PsIdsBuffer::Reserve(uint64_t keyCount, int32_t tag, const char *kind) {
    if (keyCount > UINT32_MAX) {
        PELK_ERROR("[%s]keyNum[%llu] > UINT32_MAX", kind,
                   static_cast<unsigned long long>(keyCount));
        return PELK_E_BAD_PARAM;
    }
    // A zero-key request allocates one element but records size 0; a later call with 0 keys then
    // returns here because mem_ is set, and any larger count reallocates.
    if (keyCount <= size_ && mem_ != nullptr) {
        return PELK_OK;
    }
    // Released before allocating, so a failed allocation leaves no buffer and capacity 0 rather
    // than the old array.
    Release();
    mem_ = new (std::nothrow) int32_t[keyCount == 0 ? 1 : keyCount];
    if (mem_ == nullptr) {
        PELK_NULL_LINE_IN(kind, "psIdsMem_");
        return PELK_E_PTR;
    }
    size_ = static_cast<uint32_t>(keyCount);
    PELK_INFO("%s tag[%d] alloc new mem, size[%u]", kind, tag, size_);
    return PELK_OK;
}

namespace {

PelkResult CheckRowSize(int64_t rowBytes, OpTaskType kind, const char *func) {
    // A row must be whole float32 elements: 8 bytes passes as two floats, while 6 bytes or -4
    // fails.
    if (rowBytes < 0 || rowBytes % 4 != 0) {
        PELK_ERROR(
            "[%s]task type[%d]: valueItemSize[%lld] is not a whole number of float32 "
            "elements",
            func, static_cast<int32_t>(kind), static_cast<long long>(rowBytes));
        return PELK_E_BAD_PARAM;
    }
    return PELK_OK;
}

}  // namespace

PelkResult CheckQueuedRowSizes(const PelkOperator<EmbeddingServiceParam> &op, const char *func) {
    // Only batch and reduce-sum records carry a row size; every other task kind passes unchecked.
    for (const std::unique_ptr<OpTask> &task : op.taskQueue) {
        if (const auto *batch = dynamic_cast<const PartitionMapTask *>(task.get())) {
            PELK_CHK(CheckRowSize(batch->valueItemSize, batch->taskType, func));
        } else if (const auto *sum = dynamic_cast<const ReduceSumTask *>(task.get())) {
            // Carried unsigned: a negative size the caller gave reads as one above 2^63.
            PELK_CHK(CheckRowSize(static_cast<int64_t>(sum->valueItemSize), sum->taskType, func));
        }
    }
    return PELK_OK;
}

void PsIdsBuffer::Release() {
    delete[] mem_;
    mem_ = nullptr;
    size_ = 0;
}

PelkResult RunTaskQueue(PelkOperator<EmbeddingServiceParam> &op, const KytoHandlerTable &handlers,
                        bool logEach) {
    while (!op.taskQueue.empty()) {
        std::unique_ptr<OpTask> &task = op.taskQueue.front();
        if (task == nullptr) {
            PELK_NULL_LINE_IN("ExecuteTask", "task");
            return PELK_E_PTR;
        }
        const uint32_t kind = static_cast<uint32_t>(task->taskType);
        if (logEach) {
            PELK_INFO("ExecuteTask[%d].", static_cast<int32_t>(kind));
        }
        const auto it = handlers.find(task->taskType);
        if (it == handlers.end()) {
            PELK_ERROR("[ExecuteTask]no handler for task type[%u] tag[%d]", kind, task->tag);
            return PELK_E_BAD_PARAM;
        }
        PELK_CHK_IN("ExecuteTask", it->second(task));
        // Popped only after the handler succeeded, so a failing task stays at the front of the
        // queue.
        op.taskQueue.pop_front();
    }
    return PELK_OK;
}

PelkResult PsIdPrefixOffsets(const int32_t *psIds, uint64_t n, uint32_t psSize,
                             PsBufferInfo *slices) {
    if (n > 0) {
        PELK_CHK_PTR(psIds);
    }
    PELK_CHK_PTR(slices);
    // Counts first, then the exclusive prefix: ids {1, 0, 1} with psSize 2 give counts {1, 2} and
    // offsets {0, 1}; slice counts are left for PartitionKeys.
    std::vector<uint64_t> counts(psSize, 0);
    for (uint64_t i = 0; i < n; ++i) {
        const int32_t id = psIds[i];
        if (id < 0 || static_cast<uint32_t>(id) >= psSize) {
            PELK_ERROR("[%s]psId[%d] of key[%llu] is not below psSize[%u]", __func__, id,
                       static_cast<unsigned long long>(i), psSize);
            return PELK_E_BAD_PARAM;
        }
        ++counts[static_cast<uint32_t>(id)];
    }
    uint64_t offset = 0;
    for (uint32_t s = 0; s < psSize; ++s) {
        slices[s].offset = offset;
        offset += counts[s];
    }
    return PELK_OK;
}

PelkResult PartitionKeys(const KeyPartition &part) {
    std::vector<uint64_t> fill(part.psSize, 0);
    for (uint64_t i = 0; i < part.n; ++i) {
        const uint32_t s = static_cast<uint32_t>(part.psIds[i]);
        // Continuing the example, key 0 (server 1) takes slot 1, key 1 (server 0) slot 0 and key 2
        // (server 1) slot 2, so keys keep their input order within each server.
        const uint64_t slot = part.slices[s].offset + fill[s];
        // Checked before fill moves, so on this failure earlier keys stay placed and no slice
        // count is written.
        if (slot > static_cast<uint64_t>(INT32_MAX)) {
            PELK_ERROR("[%s]index[%lld] > INT32_MAX, current does not support", __func__,
                       static_cast<long long>(slot));
            return PELK_E_UNSUPPORTED;
        }
        ++fill[s];
        if (part.mapping != nullptr) {
            part.mapping[i] = static_cast<int32_t>(slot);
        }
        // With two words per entry the slot indexes pairs: slot 2 writes out[4] and out[5].
        if (part.entryWords == 2) {
            part.out[2 * slot] = part.keys[i];
            part.out[2 * slot + 1] = static_cast<int64_t>(part.keyCounts[i]);
        } else {
            part.out[slot] = part.keys[i];
        }
    }
    for (uint32_t s = 0; s < part.psSize; ++s) {
        part.slices[s].count = fill[s];
    }
    return PELK_OK;
}

}  // namespace pelk
