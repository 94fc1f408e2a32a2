// The request and element pools: take-and-return pairs per second at 1 and 8 threads,
// the lock-free pool next to the mutex-guarded free list it replaced.  "Pair" takes one
// object and returns it; "Burst" takes 64 and returns them, more than a thread's cache
// holds, so most of its traffic goes through the shared ring.  Also the polling sleep
// of the executors.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "es/es_utils.h"
#include "infra/lockless_ring_memory_allocate.h"
#include "infra/sal.h"

namespace {

// The pool as it was: one mutex around a free list, doubling when empty.
template <typename T>
class MutexPool {
public:
    explicit MutexPool(uint64_t capacity) { Grow(capacity); }
    T *Alloc() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (free_.empty()) {
            Grow(capacity_);
        }
        T *obj = free_.back();
        free_.pop_back();
        return obj;
    }
    void Free(T *obj) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (free_.size() < capacity_) {
            free_.push_back(obj);
        }
    }

private:
    void Grow(uint64_t n) {
        std::unique_ptr<T[]> block(new T[n]);
        for (uint64_t i = 0; i < n; ++i) {
            free_.push_back(&block[i]);
        }
        blocks_.push_back(std::move(block));
        capacity_ += n;
    }
    std::mutex mutex_;
    uint64_t capacity_ = 0;
    std::vector<std::unique_ptr<T[]>> blocks_;
    std::vector<T *> free_;
};

using Request = pelk::PelkOperator<pelk::EmbeddingServiceParam>;
constexpr uint64_t REQUEST_POOL = 4096;

template <typename Pool>
Pool &SharedPool() {
    static Pool pool(REQUEST_POOL);
    return pool;
}

template <typename Pool>
void BM_Pair(benchmark::State &state) {
    Pool &pool = SharedPool<Pool>();
    for (auto _ : state) {
        Request *op = pool.Alloc();
        benchmark::DoNotOptimize(op);
        pool.Free(op);
    }
    state.SetItemsProcessed(state.iterations());
}

template <typename Pool>
void BM_Burst(benchmark::State &state) {
    constexpr int BURST = 64;
    Pool &pool = SharedPool<Pool>();
    Request *held[BURST];
    for (auto _ : state) {
        for (Request *&op : held) {
            op = pool.Alloc();
        }
        benchmark::DoNotOptimize(held);
        for (Request *op : held) {
            pool.Free(op);
        }
    }
    state.SetItemsProcessed(state.iterations() * BURST);
}

using Lockless = pelk::LocklessRingMemoryAllocate<Request>;
using Locked = MutexPool<Request>;

}  // namespace

BENCHMARK_TEMPLATE(BM_Pair, Lockless)
    ->Name("Pool/Pair/lockless")
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK_TEMPLATE(BM_Pair, Locked)->Name("Pool/Pair/mutex")->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Burst, Lockless)
    ->Name("Pool/Burst/lockless")
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK_TEMPLATE(BM_Burst, Locked)
    ->Name("Pool/Burst/mutex")
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();

// The polling sleep of the executors' wait loops: SaluSleep(10) as the loops call it.
void BM_SaluSleep10(benchmark::State &state) {
    for (auto _ : state) {
        SaluSleep(10);
    }
}
BENCHMARK(BM_SaluSleep10)->Name("Poll/SaluSleep10")->Unit(benchmark::kMicrosecond)->UseRealTime();
