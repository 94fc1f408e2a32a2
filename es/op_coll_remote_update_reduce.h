// The parameter server's reduce-sum by key: the rows that all workers sent for one update
// are combined so that every distinct key occurs once in the output, with the float32 sum
// of all its rows.
//
// The work is split by key over a fixed pool of reduce threads.  A key's low 10 bits pick
// its thread through a 1024-entry routing table, so all rows of one key meet in one
// thread.  A batch runs in two phases: each thread first places its keys in a hash table
// of its own (key -> the thread's local index of the key); the dispatcher then gives each
// thread a range of output slots after those of the threads before it, and each thread
// copies a key's first row to its slot and adds the others, in increasing worker rank
// and, within a worker, in slice order.  No slot is claimed through shared state and
// each thread writes only its own range of the output, so the threads never contend; the
// sums do not depend on timing.  A request from a single worker is copied as it came.
//
// Sizes come from the workers: every count is checked against the slices it describes
// and the totals before a byte is read, and the distinct keys against the output buffers
// before a byte is written (the workers' rows together may be more than the output holds
// when they share keys).
//
// Threads: Start creates them, Stop (or the destructor) stops and joins them; each thread
// frees its own table when it ends.  ReduceSum is called by one dispatcher thread at a
// time and blocks until every thread finished its share.  The table's allocation policy
// is a parameter so tests can refuse allocations; the system uses the default.
#ifndef PELK_ES_OP_COLL_REMOTE_UPDATE_REDUCE_H
#define PELK_ES_OP_COLL_REMOTE_UPDATE_REDUCE_H

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <numeric>
#include <random>
#include <system_error>
#include <thread>
#include <vector>

#include "common/pelk_log.h"
#include "es/lume_hashtable.h"
#include "es/op_task.h"
#include "infra/sal.h"
#include "pelk/pelk_constants.h"
#include "pelk/pelk_es_records.h"
#include "pelk/pelk_types.h"
#include "securec/securec.h"

namespace pelk {

// Entries of the key-to-thread routing table, indexed by 10 bits of the key's mix.
constexpr uint32_t PS_REDUCE_ROUTE_ENTRIES = 1024;

// The routing entry of a key: the top bits of its mix, so that keys alike in their low
// bits spread over the threads, and a thread's keys share nothing in the bits its table
// homes them by.
inline uint32_t PsReduceRouteIndex(int64_t key) {
    return static_cast<uint32_t>(Lume::MixKey(static_cast<uint64_t>(key)) >> 54);
}
// Largest single copy of the single-worker road.
constexpr uint64_t PS_REDUCE_COPY_CHUNK = 0x7fffffff;

// Keys of the reduce tables: the home mixes every bit of the key into the low ones.
struct PsReduceKeyTraits {
    static constexpr int64_t EmptyKey() { return -1; }
    static constexpr uint64_t Home(const int64_t &key) {
        uint64_t h = static_cast<uint64_t>(key);
        h ^= h >> 33;
        h *= 0xff51afd7ed558ccdULL;
        h ^= h >> 33;
        return h;
    }
};

template <typename Faults = Lume::NoAllocFaults>
class PsReduceEngine {
public:
    using Table = Lume::UnsafeHashtable<int64_t, uint32_t, PsReduceKeyTraits,
                                        Lume::ValueTraits<uint32_t>, Faults>;

    PsReduceEngine() = default;
    ~PsReduceEngine() { Stop(); }
    PsReduceEngine(const PsReduceEngine &) = delete;
    PsReduceEngine &operator=(const PsReduceEngine &) = delete;

    // Builds threadNum tables of DEFAULT_BUCKETS_NUM keys and the routing table, starts
    // threadNum reduce threads and waits until each has written its thread id.  0; 3 when
    // a table or the flags cannot be allocated (nothing started); 8 when a thread cannot
    // be started (the threads started before it run until Stop).  Called once.
    PelkResult Start(uint32_t threadNum) {
        threadIds_ = std::make_unique<std::atomic<uint32_t>[]>(threadNum);
        for (uint32_t i = 0; i < threadNum; ++i) {
            threadIds_[i].store(INVALID_UINT, std::memory_order_relaxed);
        }
        runFlags_.reset(new (std::nothrow) uint8_t[threadNum]());
        if (threadNum != 0 && runFlags_ == nullptr) {
            PELK_NULL_LINE_IN(__func__, "reduceRunningflags_");
            return PELK_E_PTR;
        }
        shareResults_.assign(threadNum, PELK_OK);
        rowLists_.resize(threadNum);
        rowMarks_.resize(threadNum);
        placed_.assign(threadNum, 0);
        slotBase_.assign(threadNum, 0);
        tables_.resize(threadNum);
        for (uint32_t i = 0; i < threadNum; ++i) {
            try {
                tables_[i] = std::make_unique<OwnTable>(Lume::DEFAULT_BUCKETS_NUM);
            } catch (const std::bad_alloc &) {
                PELK_ERROR("[%s]Memory application failed.", __func__);
                tables_.clear();
                return PELK_E_NO_MEMORY;
            }
        }
        // A balanced spread, shuffled so that keys of a regular pattern do not all land
        // on one thread.
        route_.resize(PS_REDUCE_ROUTE_ENTRIES);
        for (uint32_t i = 0; i < PS_REDUCE_ROUTE_ENTRIES; ++i) {
            route_[i] = threadNum == 0 ? 0 : i % threadNum;
        }
        std::shuffle(route_.begin(), route_.end(), std::mt19937(PS_REDUCE_ROUTE_ENTRIES));
        threadNum_ = threadNum;
        threads_.reserve(threadNum);
        for (uint32_t i = 0; i < threadNum; ++i) {
            try {
                threads_.emplace_back([this, i]() { ReduceThread(i); });
            } catch (const std::system_error &e) {
                PELK_ERROR("[%s]reduce thread[%u] not started: %s", __func__, i, e.what());
                return PELK_E_SYS_FUNC;
            }
        }
        for (uint32_t i = 0; i < threadNum; ++i) {
            while (threadIds_[i].load(std::memory_order_acquire) == INVALID_UINT) {
                SaluSleep(1000);
            }
        }
        return PELK_OK;
    }

    // Stops and joins every reduce thread (never while a ReduceSum runs).  Idempotent.
    void Stop() {
        {
            std::lock_guard<std::mutex> lock(startMutex_);
            stop_.store(true, std::memory_order_release);
        }
        startCond_.notify_all();
        for (std::thread &t : threads_) {
            if (t.joinable()) {
                t.join();
            }
        }
        threads_.clear();
    }

    uint32_t ThreadCount() const { return threadNum_; }
    // The kernel thread id of reduce thread `index`, INVALID_UINT until it runs.
    uint32_t ThreadId(uint32_t index) const {
        return index < threadNum_ ? threadIds_[index].load(std::memory_order_acquire)
                                  : INVALID_UINT;
    }
    // The thread that reduces `key`.
    uint32_t ThreadOfKey(int64_t key) const { return route_[PsReduceRouteIndex(key)]; }

    // The reduce of one batch (see the file comment).  Writes the unique key count and the
    // value element count only on success.  0; 1 for sizes that do not fit each other,
    // the types or the buffers; 2 for a missing record; 3 when a table cannot grow; 4 when
    // a copy fails; 7 without reduce threads.
    PelkResult ReduceSum(PsReduceSumTask *task) {
        PELK_CHK_PTR(task);
        PELK_CHK_PTR(task->keyTotal);
        PELK_CHK_PTR(task->valueTotal);
        PELK_CHK_PTR(task->workerKeyMems);
        PELK_CHK_PTR(task->workerValueMems);
        PELK_CHK_PTR(task->actualKeyCountOut);
        PELK_CHK_PTR(task->actualValueCountOut);
        if (*task->keyTotal == 0 && *task->valueTotal == 0) {
            PELK_INFO("[OpCollRemoteUpdateExecutor][ReduceSum]updateKeysSize 0");
            return PELK_OK;
        }
        Shape shape;
        PELK_CHK(CheckShape(*task, shape));
        if (task->workerCount == 1) {
            return CopySingleWorker(*task, shape);
        }
        if (threadNum_ == 0 || stop_.load(std::memory_order_acquire)) {
            PELK_ERROR("[%s]no reduce threads on this executor", __func__);
            return PELK_E_NOT_READY;
        }
        *task->keyTotal = static_cast<uint32_t>(shape.keys);
        *task->valueTotal = static_cast<uint32_t>(shape.values);

        unique_.store(0, std::memory_order_release);
        batch_ = Batch{task->workerKeyMems->data(),         task->workerKeyMems->size(),
                       task->workerValueMems->data(),       static_cast<int64_t *>(task->keys),
                       static_cast<uint8_t *>(task->value), shape.rowBytes,
                       shape.rowBytes / sizeof(float)};
        currentTask_ = task;
        // Phase 1 places every thread's distinct keys in its own table; the slots of
        // thread t then start after the distinct keys of threads 0..t-1, so phase 2
        // writes the keys and sums of each thread into a range of its own.
        PelkResult ret = RunPhase(Phase::PLACE);
        uint64_t unique = 0;
        if (ret == PELK_OK) {
            for (uint32_t i = 0; i < threadNum_; ++i) {
                slotBase_[i] = unique;
                unique += placed_[i];
            }
            ret = FitsOutput(*task, unique, batch_.rowElems);
        }
        if (ret == PELK_OK) {
            ret = RunPhase(Phase::SUM);
        }
        currentTask_ = nullptr;
        if (ret != PELK_OK) {
            PELK_TRACE_RET(ret);
            return ret;
        }
        unique_.store(static_cast<uint32_t>(unique), std::memory_order_release);
        *task->actualKeyCountOut = static_cast<uint32_t>(unique);
        *task->actualValueCountOut = static_cast<int32_t>(unique * batch_.rowElems);
        return PELK_OK;
    }

    // Body of reduce thread `index`: waits for batches until Stop.
    void ReduceThread(unsigned index) {
        threadIds_[index].store(SalGetTid(), std::memory_order_release);
        while (!stop_.load(std::memory_order_acquire)) {
            {
                std::unique_lock<std::mutex> lock(startMutex_);
                startCond_.wait(lock, [this, index]() {
                    return stop_.load(std::memory_order_acquire) || runFlags_[index] != 0;
                });
            }
            if (stop_.load(std::memory_order_acquire)) {
                break;
            }
            const PelkResult ret = VectorReduce(currentTask_, index);
            {
                std::lock_guard<std::mutex> lock(startMutex_);
                runFlags_[index] = 0;
            }
            {
                std::lock_guard<std::mutex> lock(doneMutex_);
                shareResults_[index] = ret;
                ++finished_;
            }
            doneCond_.notify_all();
        }
        tables_[index].reset();
    }

    // The share of thread `index` of the current batch and phase: its routed keys, worker
    // by worker.  Placing: 0, or 3 when its table cannot take a key.  Summing: 0, or 4 when
    // a row cannot be copied.  The share ends at the first failure.
    PelkResult VectorReduce(PsReduceSumTask *task, unsigned index) {
        (void)task;
        return phase_ == Phase::PLACE ? PlaceKeys(index) : SumRows(index);
    }

    // Phase 1 of thread `index`: each routed row's key gets the thread's local index of
    // its distinct key (FIRST_ROW marks the row that brought the key).
    PelkResult PlaceKeys(unsigned index) {
        Table &table = tables_[index]->table;
        const Batch b = batch_;
        const uint64_t routed = Route(b, index);
        // The thread's table, emptied and sized for its keys (a table that cannot grow
        // keeps its emptied core and grows while it is filled).
        table.Clear();
        (void)table.Reserve(static_cast<unsigned>(routed));
        const std::vector<std::vector<uint32_t>> &lists = rowLists_[index];
        // Filled in a local vector: the vectors' own fields of all threads lie side by side.
        std::vector<uint32_t> marks;
        marks.swap(rowMarks_[index]);
        marks.clear();
        marks.reserve(routed);
        uint32_t placed = 0;
        for (size_t w = 0; w < lists.size(); ++w) {
            const std::vector<uint32_t> &rows = lists[w];
            if (rows.empty()) {
                continue;
            }
            const int64_t *keys = reinterpret_cast<const int64_t *>(b.keyMems[w].start);
            const size_t n = rows.size();
            for (size_t j = 0; j < n; ++j) {
                if (j + PREFETCH_DISTANCE < n) {
                    table.Prefetch(keys[rows[j + PREFETCH_DISTANCE]]);
                }
                uint32_t *local = nullptr;
                const int ret = table.InsertOrFind(keys[rows[j]], local);
                if (ret == 1) {
                    *local = placed;
                    marks.push_back(placed | FIRST_ROW);
                    ++placed;
                } else if (ret == 0) {
                    marks.push_back(*local);
                } else {
                    PELK_ERROR("[%s]thread[%u] cannot place key, InsertOrFind ret[%d]",
                               "VectorReduce", index, ret);
                    marks.swap(rowMarks_[index]);
                    return PELK_E_NO_MEMORY;
                }
            }
        }
        marks.swap(rowMarks_[index]);
        placed_[index] = placed;
        return PELK_OK;
    }

    // Phase 2 of thread `index`: the row that brought a key is copied to the key's slot,
    // the others are added to it, in the order they were placed.
    PelkResult SumRows(unsigned index) {
        const Batch b = batch_;
        const std::vector<std::vector<uint32_t>> &lists = rowLists_[index];
        const uint32_t *mark = rowMarks_[index].data();
        const uint64_t base = slotBase_[index];
        for (size_t w = 0; w < lists.size(); ++w) {
            const std::vector<uint32_t> &rows = lists[w];
            if (rows.empty()) {
                continue;
            }
            const int64_t *keys = reinterpret_cast<const int64_t *>(b.keyMems[w].start);
            const uint8_t *values = reinterpret_cast<const uint8_t *>(b.valueMems[w].start);
            for (const uint32_t i : rows) {
                const uint32_t m = *mark++;
                const uint64_t slot = base + (m & ~FIRST_ROW);
                uint8_t *dst = b.outValues + slot * b.rowBytes;
                const uint8_t *src = values + static_cast<uint64_t>(i) * b.rowBytes;
                if ((m & FIRST_ROW) != 0) {
                    b.outKeys[slot] = keys[i];
                    const errno_t copied = memcpy_s(dst, b.rowBytes, src, b.rowBytes);
                    if (copied != EOK) {
                        PELK_ERROR("memcpy_sp failed, valueItemSize[%u], ret[%d]",
                                   static_cast<uint32_t>(b.rowBytes), copied);
                        return PELK_E_INNER;
                    }
                } else {
                    AddRow(reinterpret_cast<float *>(dst), reinterpret_cast<const float *>(src),
                           b.rowElems);
                }
            }
        }
        return PELK_OK;
    }

    // Empties every thread's table and sizes it for keyCount keys (a table that cannot
    // grow keeps its emptied core and grows while it is filled); the slot counter := 0.
    void PsUpdatePrepare(unsigned keyCount) {
        for (std::unique_ptr<OwnTable> &own : tables_) {
            if (own == nullptr) {
                continue;  // its thread ended
            }
            own->table.Clear();
            (void)own->table.Reserve(keyCount);
        }
        unique_.store(0, std::memory_order_release);
    }

private:
    static constexpr size_t PREFETCH_DISTANCE = 8;
    static constexpr uint32_t FIRST_ROW = 0x80000000u;  // a key count stays below 2^31

    enum class Phase { PLACE, SUM };

    // A thread's table on cache lines of its own: the tables' counters change with every
    // new key, and tables allocated one after the other would share lines.
    struct alignas(64) OwnTable {
        explicit OwnTable(size_t buckets) : table(buckets) {}
        Table table;
    };

    // Runs one phase of the current batch on every thread and waits for them all: 0, or
    // the failure of the lowest thread index that failed.
    PelkResult RunPhase(Phase phase) {
        phase_ = phase;
        {
            std::lock_guard<std::mutex> lock(doneMutex_);
            finished_ = 0;
        }
        {
            std::lock_guard<std::mutex> lock(startMutex_);
            std::fill(runFlags_.get(), runFlags_.get() + threadNum_, uint8_t{1});
        }
        startCond_.notify_all();
        {
            std::unique_lock<std::mutex> lock(doneMutex_);
            doneCond_.wait(lock, [this]() { return finished_ == threadNum_; });
        }
        for (uint32_t i = 0; i < threadNum_; ++i) {
            if (shareResults_[i] != PELK_OK) {
                PELK_ERROR("[%s]reduce thread[%u] failed, no result written", "ReduceSum", i);
                return shareResults_[i];
            }
        }
        return PELK_OK;
    }

    // What the dispatcher hands the threads; written before the work flags are raised.
    struct Batch {
        const MemoryStartAndSizeDef *keyMems = nullptr;
        size_t workerSlots = 0;
        const MemoryStartAndSizeDef *valueMems = nullptr;
        int64_t *outKeys = nullptr;
        uint8_t *outValues = nullptr;
        uint64_t rowBytes = 0;
        uint64_t rowElems = 0;
    };

    // A batch's sizes once they were found consistent.
    struct Shape {
        uint64_t keys = 0;      // keys of all workers
        uint64_t values = 0;    // value elements of all workers
        uint64_t rowBytes = 0;  // bytes of one row
    };

    static void AddRow(float *__restrict dst, const float *__restrict src, uint64_t n) {
        for (uint64_t e = 0; e < n; ++e) {
            dst[e] += src[e];
        }
    }

    // Keys of 8 bytes, float32 values, both totals non-zero and in step with every
    // worker's slices (each worker's values = its keys x one row width), a single worker's
    // rows within the output buffers, the counts within 32 bits.
    static PelkResult CheckShape(const PsReduceSumTask &task, Shape &shape) {
        const char *const func = "ReduceSum";
        if (PelkDataTypeSize(task.keyDataType) != sizeof(int64_t) ||
            task.valueDataType != PELK_DATA_TYPE_FLOAT32) {
            PELK_ERROR("[%s]keys must be 8-byte and values float32: keyType[%d] valueType[%d]",
                       func, static_cast<int32_t>(task.keyDataType),
                       static_cast<int32_t>(task.valueDataType));
            return PELK_E_BAD_PARAM;
        }
        if (task.keys == nullptr || task.value == nullptr) {
            PELK_NULL_LINE_IN(func, task.keys == nullptr ? "taskPtr->keys" : "taskPtr->value");
            return PELK_E_PTR;
        }
        const uint64_t keyBytes = *task.keyTotal;
        const uint64_t valueBytes = *task.valueTotal;
        if (keyBytes == 0 || valueBytes == 0 || keyBytes % sizeof(int64_t) != 0 ||
            valueBytes % sizeof(float) != 0) {
            PELK_ERROR("[%s]received key bytes[%llu] and value bytes[%llu] do not form rows", func,
                       static_cast<unsigned long long>(keyBytes),
                       static_cast<unsigned long long>(valueBytes));
            return PELK_E_BAD_PARAM;
        }
        shape.keys = keyBytes / sizeof(int64_t);
        shape.values = valueBytes / sizeof(float);
        if (shape.values % shape.keys != 0) {
            PELK_ERROR("[%s]value elements[%llu] are not whole rows of keys[%llu]", func,
                       static_cast<unsigned long long>(shape.values),
                       static_cast<unsigned long long>(shape.keys));
            return PELK_E_BAD_PARAM;
        }
        shape.rowBytes = valueBytes / shape.keys;
        // Several workers' rows may be more than the output holds as long as their sum by
        // key fits it (checked once the keys are placed); one worker's rows are copied.
        const bool copied = task.workerCount == 1;
        if ((copied && (shape.keys > task.keyNum || shape.values > task.valueCount)) ||
            shape.values > static_cast<uint64_t>(INT32_MAX)) {
            PELK_ERROR("[%s]keys[%llu] values[%llu] exceed the output of keys[%llu] values[%llu]",
                       func, static_cast<unsigned long long>(shape.keys),
                       static_cast<unsigned long long>(shape.values),
                       static_cast<unsigned long long>(task.keyNum),
                       static_cast<unsigned long long>(task.valueCount));
            return PELK_E_BAD_PARAM;
        }
        const std::vector<MemoryStartAndSizeDef> &keyMems = *task.workerKeyMems;
        const std::vector<MemoryStartAndSizeDef> &valueMems = *task.workerValueMems;
        uint64_t keySum = 0;
        uint64_t valueSum = 0;
        for (size_t w = 0; w < keyMems.size(); ++w) {
            const MemoryStartAndSizeDef &k = keyMems[w];
            const MemoryStartAndSizeDef v =
                w < valueMems.size() ? valueMems[w] : MemoryStartAndSizeDef{};
            if (k.start == 0) {
                continue;
            }
            const bool rows = k.size <= keyBytes && k.size % sizeof(int64_t) == 0 &&
                              v.size == k.size / sizeof(int64_t) * shape.rowBytes &&
                              (v.size == 0 || v.start != 0);
            if (!rows) {
                PELK_ERROR(
                    "[%s]worker[%zu] sent key bytes[%llu] and value bytes[%llu], "
                    "not rows of %llu bytes",
                    func, w, static_cast<unsigned long long>(k.size),
                    static_cast<unsigned long long>(v.size),
                    static_cast<unsigned long long>(shape.rowBytes));
                return PELK_E_BAD_PARAM;
            }
            keySum += k.size;
            valueSum += v.size;
        }
        if (keySum != keyBytes || valueSum != valueBytes) {
            PELK_ERROR(
                "[%s]worker slices hold key bytes[%llu] value bytes[%llu], totals say "
                "[%llu] [%llu]",
                func, static_cast<unsigned long long>(keySum),
                static_cast<unsigned long long>(valueSum),
                static_cast<unsigned long long>(keyBytes),
                static_cast<unsigned long long>(valueBytes));
            return PELK_E_BAD_PARAM;
        }
        return PELK_OK;
    }

    // The summed update of `unique` keys of rowElems values each must fit the output
    // buffers of keyNum keys and valueCount values: 0, or 1 with the line naming both.
    static PelkResult FitsOutput(const PsReduceSumTask &task, uint64_t unique, uint64_t rowElems) {
        if (unique <= task.keyNum && unique * rowElems <= task.valueCount) {
            return PELK_OK;
        }
        PELK_ERROR(
            "[ReduceSum]the workers' rows sum to %llu keys of %llu values each, the receive "
            "holds %llu keys and %llu values",
            static_cast<unsigned long long>(unique), static_cast<unsigned long long>(rowElems),
            static_cast<unsigned long long>(task.keyNum),
            static_cast<unsigned long long>(task.valueCount));
        return PELK_E_BAD_PARAM;
    }

    // One worker: its keys and rows are copied as they are, duplicates included.
    static PelkResult CopySingleWorker(PsReduceSumTask &task, const Shape &shape) {
        const std::vector<MemoryStartAndSizeDef> &keyMems = *task.workerKeyMems;
        size_t w = 0;
        while (w < keyMems.size() && keyMems[w].start == 0) {
            ++w;
        }
        if (w == keyMems.size() || keyMems[w].size != *task.keyTotal) {
            PELK_ERROR("all keyAddrInfo startAddrs are null");
            return PELK_E_BAD_PARAM;
        }
        PELK_CHK_IN("ReduceSum", CopyInChunks(task.keys, task.keyNum * sizeof(int64_t),
                                              keyMems[w].start, *task.keyTotal));
        PELK_CHK_IN("ReduceSum", CopyInChunks(task.value, task.valueCount * sizeof(float),
                                              (*task.workerValueMems)[w].start, *task.valueTotal));
        *task.actualKeyCountOut = static_cast<uint32_t>(shape.keys);
        *task.actualValueCountOut = static_cast<int32_t>(shape.values);
        return PELK_OK;
    }

    // Copies n bytes in chunks of at most PS_REDUCE_COPY_CHUNK, each at the same offset in
    // source and destination; capacity is the destination's.  0, or 4 with the line.
    static PelkResult CopyInChunks(void *dst, uint64_t capacity, uint64_t src, uint64_t n) {
        uint8_t *const to = static_cast<uint8_t *>(dst);
        const uint8_t *const from = reinterpret_cast<const uint8_t *>(src);
        for (uint64_t off = 0; off < n; off += PS_REDUCE_COPY_CHUNK) {
            const uint64_t room = capacity > off ? capacity - off : 0;
            const errno_t ret = memcpy_s(to + off, std::min(PS_REDUCE_COPY_CHUNK, room), from + off,
                                         std::min(PS_REDUCE_COPY_CHUNK, n - off));
            if (ret != EOK) {
                PELK_ERROR("[%s]call trace: safety func err ret -> %d", "ReduceSum", ret);
                return PELK_E_INNER;
            }
        }
        return PELK_OK;
    }

    // Thread `index` picks the key indices of its keys out of every worker's slice, in
    // slice order; answers how many it took.
    uint64_t Route(const Batch &b, unsigned index) {
        std::vector<std::vector<uint32_t>> &lists = rowLists_[index];
        lists.resize(b.workerSlots);
        uint64_t routed = 0;
        for (size_t w = 0; w < b.workerSlots; ++w) {
            // Filled in a local vector, its fields on this thread's stack.
            std::vector<uint32_t> list;
            list.swap(lists[w]);
            list.clear();
            if (b.keyMems[w].start == 0) {
                list.swap(lists[w]);
                continue;
            }
            const int64_t *keys = reinterpret_cast<const int64_t *>(b.keyMems[w].start);
            const uint32_t n = static_cast<uint32_t>(b.keyMems[w].size / sizeof(int64_t));
            const uint32_t *route = route_.data();
            for (uint32_t i = 0; i < n; ++i) {
                if (route[PsReduceRouteIndex(keys[i])] == index) {
                    list.push_back(i);
                }
            }
            routed += list.size();
            list.swap(lists[w]);
        }
        return routed;
    }

    uint32_t threadNum_ = 0;
    std::vector<std::thread> threads_;  // started by Start, joined by Stop
    std::unique_ptr<std::atomic<uint32_t>[]> threadIds_;
    std::vector<uint32_t> route_;  // key-to-thread table, fixed after Start
    // Table i is thread i's alone: it clears and sizes it at the start of a batch and
    // frees it when it ends (PsUpdatePrepare, outside batches, clears them all).
    std::vector<std::unique_ptr<OwnTable>> tables_;
    // Row lists i: the key indices thread i routed to itself, [worker rank]; its own.
    std::vector<std::vector<std::vector<uint32_t>>> rowLists_;
    // Written by the dispatcher before it raises the work flags, read by the threads after
    // they saw their flag under startMutex_.
    Batch batch_;
    PsReduceSumTask *currentTask_ = nullptr;
    Phase phase_ = Phase::PLACE;
    // Per thread: the mark of each routed row (phase 1, read in phase 2), its distinct
    // keys (phase 1) and its first slot (written by the dispatcher between the phases).
    std::vector<std::vector<uint32_t>> rowMarks_;
    std::vector<uint32_t> placed_;
    std::vector<uint64_t> slotBase_;
    std::atomic<uint32_t> unique_{0};  // distinct keys of the last batch

    std::mutex startMutex_;  // guards runFlags_ and the waits for work and for stop
    std::condition_variable startCond_;
    std::unique_ptr<uint8_t[]> runFlags_;  // guarded by startMutex_
    std::atomic<bool> stop_{false};        // stored under startMutex_

    std::mutex doneMutex_;  // guards finished_ and shareResults_
    std::condition_variable doneCond_;
    uint32_t finished_ = 0;
    std::vector<PelkResult> shareResults_;
};

}  // namespace pelk

#endif
