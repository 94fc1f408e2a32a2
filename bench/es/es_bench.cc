// The embedding service's hash table and key de-duplication next to absl::flat_hash_map
// and boost::unordered_flat_map on the same keys, in one run.
//
//   Table/*:  1M random 64-bit keys: insert into a reserved table, find hits, find misses
//             (items_per_second = operations per second).
//   Dedup/*:  batches of keys drawn with a Zipf(1.2) skew: 65536 keys (about 8k distinct)
//             and 1M keys (about 80k distinct).  Ours runs the unique mappers' pass (one
//             server, one shard, as the executors configure it); the peers run the same
//             pattern: insert-or-find to a dense index, unique list, inverse array, clear
//             between batches (items_per_second = keys per second).
//   Dedup/shape/<servers>/<pattern>:  the unique mappers' pass over 1M keys, half of them
//             repeating an earlier one, on 1 or 2 servers (a key's server from its mixed
//             value); pattern 0: random 63-bit keys, 1: multiples of 2^20.  Structured
//             keys should cost what random keys cost (items_per_second = keys per second).
//   Dedup/first/<servers>/<pattern>:  the same pass, each batch on new tables (their first
//             batch: allocation and growth from the smallest active part included).
//   Dedup/plain/<servers>/<ahead>/<size>:  the reference for the pass on the same random
//             keys: a plain open-addressing table of <size> cells per key, sized once for
//             the batch and shared by the servers, its cells loaded <ahead> keys early
//             (0: not at all).
// A peer whose Debian package is missing at configure time is left out.
#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "es/lume_hashtable.h"
#include "es/unique_mappers_mgr.h"

#ifdef PELK_BENCH_ABSL
#include "absl/container/flat_hash_map.h"
#endif
#ifdef PELK_BENCH_BOOST
#include <boost/unordered/unordered_flat_map.hpp>
#endif

namespace {

constexpr size_t TABLE_KEYS = 1 << 20;

const std::vector<uint64_t> &RandomKeys(uint64_t seed, size_t n) {
    static std::vector<std::vector<uint64_t>> made(4);
    std::vector<uint64_t> &keys = made[seed];
    if (keys.empty()) {
        std::mt19937_64 rng(seed * 7919 + 1);
        keys.resize(n);
        for (uint64_t &k : keys) {
            k = rng() & ~(uint64_t{1} << 63);  // never the empty key -1
        }
    }
    return keys;
}
const std::vector<uint64_t> &Inserted() {
    return RandomKeys(0, TABLE_KEYS);
}
const std::vector<uint64_t> &Absent() {
    return RandomKeys(1, TABLE_KEYS);
}
// The inserted keys in another order, so finds do not walk the table in insert order.
const std::vector<uint64_t> &Shuffled() {
    static std::vector<uint64_t> keys;
    if (keys.empty()) {
        keys = Inserted();
        std::shuffle(keys.begin(), keys.end(), std::mt19937_64(3));
    }
    return keys;
}

// --- The table ------------------------------------------------------------------------

// Writes every page it hands out, so the peers' first touch of fresh pages (about 10 us
// a page on this host) is paid in reserve, as our table pays it when it builds a core.
template <typename T>
struct PrefaultAllocator {
    using value_type = T;
    PrefaultAllocator() = default;
    template <typename U>
    PrefaultAllocator(const PrefaultAllocator<U> &) {}
    T *allocate(size_t n) {
        T *p = std::allocator<T>().allocate(n);
        std::memset(static_cast<void *>(p), 0, n * sizeof(T));
        return p;
    }
    void deallocate(T *p, size_t n) { std::allocator<T>().deallocate(p, n); }
    template <typename U>
    bool operator==(const PrefaultAllocator<U> &) const {
        return true;
    }
    template <typename U>
    bool operator!=(const PrefaultAllocator<U> &) const {
        return false;
    }
};

struct Lume64 {
    Lume::UnsafeHashtable<long long, int> table{8};
    void Reserve(size_t n) { table.Reserve(n); }
    void Insert(uint64_t key, uint32_t value) {
        int *slot = nullptr;
        table.InsertOrFind(static_cast<long long>(key), slot);
        *slot = static_cast<int>(value);
    }
    bool Find(uint64_t key) const { return table.Find(static_cast<long long>(key)) != nullptr; }
};

// A peer map behind the same three calls.
template <typename Map>
struct Peer64 {
    Map table;
    void Reserve(size_t n) { table.reserve(n); }
    void Insert(uint64_t key, uint32_t value) { table.try_emplace(key, value); }
    bool Find(uint64_t key) const { return table.find(key) != table.end(); }
};
using PrefaultPairs = PrefaultAllocator<std::pair<const uint64_t, uint32_t>>;
#ifdef PELK_BENCH_ABSL
using Absl64 = Peer64<
    absl::flat_hash_map<uint64_t, uint32_t, absl::container_internal::hash_default_hash<uint64_t>,
                        absl::container_internal::hash_default_eq<uint64_t>, PrefaultPairs>>;
#endif
#ifdef PELK_BENCH_BOOST
using Boost64 = Peer64<boost::unordered_flat_map<uint64_t, uint32_t, boost::hash<uint64_t>,
                                                 std::equal_to<uint64_t>, PrefaultPairs>>;
#endif

template <typename Impl>
void BM_Insert(benchmark::State &state) {
    const std::vector<uint64_t> &keys = Inserted();
    for (auto _ : state) {
        state.PauseTiming();
        auto impl = std::make_unique<Impl>();
        impl->Reserve(keys.size());
        state.ResumeTiming();
        for (size_t i = 0; i < keys.size(); ++i) {
            impl->Insert(keys[i], static_cast<uint32_t>(i));
        }
        benchmark::DoNotOptimize(impl.get());
        state.PauseTiming();
        impl.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * keys.size()));
}

template <typename Impl>
void FindAll(benchmark::State &state, const std::vector<uint64_t> &probe) {
    Impl impl;
    impl.Reserve(TABLE_KEYS);
    const std::vector<uint64_t> &keys = Inserted();
    for (size_t i = 0; i < keys.size(); ++i) {
        impl.Insert(keys[i], static_cast<uint32_t>(i));
    }
    for (auto _ : state) {
        size_t found = 0;
        for (const uint64_t key : probe) {
            found += impl.Find(key) ? 1 : 0;
        }
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * probe.size()));
}
template <typename Impl>
void BM_FindHit(benchmark::State &state) {
    FindAll<Impl>(state, Shuffled());
}
template <typename Impl>
void BM_FindMiss(benchmark::State &state) {
    FindAll<Impl>(state, Absent());
}

// --- De-duplication -------------------------------------------------------------------

// Batches of `batchKeys` keys drawn from a pool of as many random keys with a Zipf(1.2)
// skew over the pool's ranks.
struct Batches {
    std::vector<std::vector<long long>> batches;
    double distinct = 0;  // average distinct keys per batch
};

const Batches &SkewedBatches(size_t batchKeys) {
    static std::vector<std::pair<size_t, Batches>> made;
    for (const auto &m : made) {
        if (m.first == batchKeys) {
            return m.second;
        }
    }
    std::mt19937_64 rng(batchKeys);
    std::vector<long long> pool(batchKeys);
    for (long long &k : pool) {
        k = static_cast<long long>(rng() & ~(uint64_t{1} << 63));
    }
    std::vector<double> cdf(batchKeys);
    double sum = 0;
    for (size_t r = 0; r < batchKeys; ++r) {
        sum += std::pow(static_cast<double>(r + 1), -1.2);
        cdf[r] = sum;
    }
    Batches out;
    const size_t count = std::max<size_t>(2, (size_t{1} << 22) / batchKeys);
    std::uniform_real_distribution<double> uniform(0, sum);
    for (size_t b = 0; b < count; ++b) {
        std::vector<long long> keys(batchKeys);
        for (long long &k : keys) {
            const size_t rank = static_cast<size_t>(
                std::lower_bound(cdf.begin(), cdf.end(), uniform(rng)) - cdf.begin());
            k = pool[std::min(rank, batchKeys - 1)];
        }
        std::vector<long long> sorted = keys;
        std::sort(sorted.begin(), sorted.end());
        out.distinct +=
            static_cast<double>(std::unique(sorted.begin(), sorted.end()) - sorted.begin());
        out.batches.push_back(std::move(keys));
    }
    out.distinct /= static_cast<double>(count);
    made.emplace_back(batchKeys, std::move(out));
    return made.back().second;
}

// The unique mappers as a device-cache executor drives them for one server.
void BM_DedupLume(benchmark::State &state) {
    const size_t batchKeys = static_cast<size_t>(state.range(0));
    const Batches &in = SkewedBatches(batchKeys);
    pelk::ConUniqueMappersMgr<long long, int> mgr;
    std::vector<long long> unique(batchKeys);
    std::vector<int32_t> mapping(batchKeys);
    std::vector<pelk::PsBufferInfo> slices(1);
    // One batch first, untimed, builds the tables at their reserved size.
    size_t b = in.batches.size() - 1;
    for (bool warm = true;; warm = false) {
        if (!warm && !state.KeepRunningBatch(1)) {
            break;
        }
        std::vector<long long> &keys = const_cast<std::vector<long long> &>(in.batches[b]);
        b = (b + 1) % in.batches.size();
        pelk::UniqueMapper<long long, int>::ConUniqueMappersInfo info;
        const uint32_t n = static_cast<uint32_t>(keys.size());
        info.conMapperNum = 1;
        info.parallelNum = pelk::CalThreadNumEachPs(n, 1, 1);
        info.maxParallelNum = 1;
        info.srcData = {keys.data(), n, n};
        info.uniqueData = {unique.data(), 0, n};
        info.preSlicingOffsetAndNum = slices.data();
        info.mapReserveNum = n;
        info.mapperFlag = 1;
        if (mgr.Cfg(info) != PELK_OK || mgr.DropDuplicates(mapping.data()) != PELK_OK ||
            pelk::FetchUniquedCounts(mgr, 1, 1, slices.data()) != PELK_OK ||
            mgr.ClearData() != PELK_OK) {
            state.SkipWithError("the pass failed");
            break;
        }
        benchmark::DoNotOptimize(slices[0].count);
    }
    state.counters["distinct"] = in.distinct;
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * batchKeys));
}

// 1M keys of the pattern, the second half drawn from the first half, with server ids
// (a key's server from its mixed value) and the per-server slices of the unique array.
struct ShapeInput {
    std::vector<long long> keys;
    std::vector<int32_t> psIds;
    std::vector<pelk::PsBufferInfo> slices;
};

const ShapeInput &Shape(uint32_t servers, int64_t pattern) {
    constexpr size_t N = size_t{1} << 20;
    static std::vector<std::pair<std::pair<uint32_t, int64_t>, ShapeInput>> made;
    for (const auto &m : made) {
        if (m.first == std::make_pair(servers, pattern)) {
            return m.second;
        }
    }
    ShapeInput in;
    std::mt19937_64 rng(static_cast<uint64_t>(pattern) + 17);
    in.keys.resize(N);
    for (size_t i = 0; i < N / 2; ++i) {
        const uint64_t r = rng();
        in.keys[i] =
            pattern == 0 ? static_cast<long long>(r >> 1) : static_cast<long long>((r >> 24) << 20);
    }
    for (size_t i = N / 2; i < N; ++i) {
        in.keys[i] = in.keys[rng() % (N / 2)];
    }
    in.psIds.resize(N);
    std::vector<uint64_t> perServer(servers, 0);
    for (size_t i = 0; i < N; ++i) {
        in.psIds[i] =
            static_cast<int32_t>(Lume::MixKey(static_cast<uint64_t>(in.keys[i])) % servers);
        ++perServer[in.psIds[i]];
    }
    in.slices.resize(servers);
    for (uint32_t s = 1; s < servers; ++s) {
        in.slices[s].offset = in.slices[s - 1].offset + perServer[s - 1];
    }
    made.emplace_back(std::make_pair(servers, pattern), std::move(in));
    return made.back().second;
}

// The pass over the shape, batch after batch on one manager, or (firstBatch) each batch
// on a new one: the tables' first batch, with their allocation and their growth from the
// smallest active part.
void RunShape(benchmark::State &state, bool firstBatch) {
    const uint32_t servers = static_cast<uint32_t>(state.range(0));
    const ShapeInput &in = Shape(servers, state.range(1));
    std::vector<long long> keys = in.keys;
    std::vector<int32_t> psIds = in.psIds;
    std::vector<pelk::PsBufferInfo> slices = in.slices;
    const uint32_t n = static_cast<uint32_t>(keys.size());
    std::vector<long long> unique(n);
    std::vector<int32_t> mapping(n);
    auto mgr = std::make_unique<pelk::ConUniqueMappersMgr<long long, int>>();
    for (bool warm = true;; warm = false) {
        if (!warm && !state.KeepRunningBatch(1)) {
            break;
        }
        if (firstBatch) {
            mgr = std::make_unique<pelk::ConUniqueMappersMgr<long long, int>>();
        }
        pelk::UniqueMapper<long long, int>::ConUniqueMappersInfo info;
        info.conMapperNum = servers;
        info.parallelNum = pelk::CalThreadNumEachPs(n, servers, 1);
        info.maxParallelNum = 1;
        info.srcData = {keys.data(), n, n};
        info.uniqueData = {unique.data(), 0, n};
        info.preSlicingOffsetAndNum = slices.data();
        info.psIds = psIds.data();
        info.mapReserveNum = n / servers;
        info.mapperFlag = 1;
        if (mgr->Cfg(info) != PELK_OK || mgr->DropDuplicates(mapping.data()) != PELK_OK ||
            pelk::FetchUniquedCounts(*mgr, servers, 1, slices.data()) != PELK_OK ||
            mgr->ClearData() != PELK_OK) {
            state.SkipWithError("the pass failed");
            break;
        }
        benchmark::DoNotOptimize(mapping.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
void BM_DedupShape(benchmark::State &state) {
    RunShape(state, false);
}
void BM_DedupFirst(benchmark::State &state) {
    RunShape(state, true);
}

// The reference for the pass: a plain open-addressing table on the same 1M random keys.
// Linear probing over a power-of-two array sized once for the whole batch (`size` cells a
// key: load 1/(2 size) at 524k distinct keys), on huge pages, 16-byte cells {key, index,
// tag} so that a new batch clears nothing, the home cell from the top bits of the same
// mix, cells (and the one after) loaded `ahead` keys before their turn (0: none).  With
// several servers one table holds them all: a cell's tag is the batch's first tag plus its
// key's server, and each server numbers its distinct keys from its slice's offset.
void BM_DedupPlain(benchmark::State &state) {
    struct Cell {
        uint64_t key;
        uint32_t index;
        uint32_t tag;
    };
    const auto servers = static_cast<uint32_t>(state.range(0));
    const ShapeInput &in = Shape(servers, 0);
    const size_t ahead = static_cast<size_t>(state.range(1));
    const size_t n = in.keys.size();
    const size_t cells = Lume::Pow2(static_cast<uint64_t>(state.range(2)) * n);
    const uint32_t shift = static_cast<uint32_t>(__builtin_clzll(cells)) + 1;
    constexpr size_t HUGE_PAGE = size_t{2} << 20;
    const size_t bytes = (cells * sizeof(Cell) + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
    std::unique_ptr<void, decltype(&std::free)> mem(std::aligned_alloc(HUGE_PAGE, bytes),
                                                    &std::free);
    if (mem == nullptr) {
        state.SkipWithError("no memory");
        return;
    }
    (void)madvise(mem.get(), bytes, MADV_HUGEPAGE);
    std::memset(mem.get(), 0, bytes);
    Cell *const table = static_cast<Cell *>(mem.get());
    std::vector<uint64_t> unique(n);
    std::vector<uint32_t> inverse(n);
    std::vector<uint32_t> next(servers);
    uint32_t base = 1;
    size_t distinct = 0;
    const long long *const keys = in.keys.data();
    const int32_t *const ids = in.psIds.data();
    for (bool warm = true;; warm = false) {
        if (!warm && !state.KeepRunningBatch(1)) {
            break;
        }
        base += servers;
        for (uint32_t s = 0; s < servers; ++s) {
            next[s] = static_cast<uint32_t>(in.slices[s].offset);
        }
        for (size_t p = 0; p < n; ++p) {
            if (ahead != 0 && p + ahead < n) {
                const uint64_t home = Lume::MixKey(static_cast<uint64_t>(keys[p + ahead])) >> shift;
                __builtin_prefetch(&table[home], 1);
                __builtin_prefetch(&table[home + 1], 1);
            }
            const auto key = static_cast<uint64_t>(keys[p]);
            const auto server = servers > 1 ? static_cast<uint32_t>(ids[p]) : 0;
            const uint32_t tag = base + server;
            size_t i = Lume::MixKey(key) >> shift;
            while (table[i].tag - base < servers && (table[i].tag != tag || table[i].key != key)) {
                i = (i + 1) & (cells - 1);
            }
            Cell &cell = table[i];
            if (cell.tag != tag) {
                cell = Cell{key, next[server], tag};
                unique[next[server]++] = key;
            }
            inverse[p] = cell.index;
        }
        distinct = 0;
        for (uint32_t s = 0; s < servers; ++s) {
            distinct += next[s] - in.slices[s].offset;
        }
        benchmark::DoNotOptimize(unique.data());
        benchmark::DoNotOptimize(inverse.data());
    }
    state.counters["distinct"] = static_cast<double>(distinct);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

template <typename Map>
void DedupPeer(benchmark::State &state) {
    const size_t batchKeys = static_cast<size_t>(state.range(0));
    const Batches &in = SkewedBatches(batchKeys);
    Map index;
    std::vector<long long> unique;
    unique.reserve(batchKeys);
    std::vector<int32_t> inverse(batchKeys);
    // One batch first, untimed, grows the map.
    size_t b = in.batches.size() - 1;
    for (bool warm = true;; warm = false) {
        if (!warm && !state.KeepRunningBatch(1)) {
            break;
        }
        const std::vector<long long> &keys = in.batches[b];
        b = (b + 1) % in.batches.size();
        index.clear();
        unique.clear();
        for (size_t i = 0; i < keys.size(); ++i) {
            const auto placed = index.try_emplace(keys[i], static_cast<int32_t>(unique.size()));
            if (placed.second) {
                unique.push_back(keys[i]);
            }
            inverse[i] = placed.first->second;
        }
        benchmark::DoNotOptimize(unique.size());
        benchmark::DoNotOptimize(inverse.data());
    }
    state.counters["distinct"] = in.distinct;
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * batchKeys));
}

}  // namespace

BENCHMARK_TEMPLATE(BM_Insert, Lume64)->Name("Table/Insert/lume")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_FindHit, Lume64)->Name("Table/FindHit/lume")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_FindMiss, Lume64)->Name("Table/FindMiss/lume")->Unit(benchmark::kMillisecond);
#ifdef PELK_BENCH_ABSL
BENCHMARK_TEMPLATE(BM_Insert, Absl64)->Name("Table/Insert/absl")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_FindHit, Absl64)->Name("Table/FindHit/absl")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_FindMiss, Absl64)->Name("Table/FindMiss/absl")->Unit(benchmark::kMillisecond);
#endif
#ifdef PELK_BENCH_BOOST
BENCHMARK_TEMPLATE(BM_Insert, Boost64)->Name("Table/Insert/boost")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_FindHit, Boost64)->Name("Table/FindHit/boost")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_FindMiss, Boost64)
    ->Name("Table/FindMiss/boost")
    ->Unit(benchmark::kMillisecond);
#endif

BENCHMARK(BM_DedupLume)
    ->Name("Dedup/lume")
    ->Arg(65536)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DedupShape)
    ->Name("Dedup/shape")
    ->ArgsProduct({{1, 2}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DedupFirst)
    ->Name("Dedup/first")
    ->ArgsProduct({{1, 2}, {0}})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DedupPlain)
    ->Name("Dedup/plain")
    ->ArgsProduct({{1, 2}, {0, 32}, {1, 2}})
    ->Unit(benchmark::kMicrosecond);
#ifdef PELK_BENCH_ABSL
BENCHMARK_TEMPLATE(DedupPeer, absl::flat_hash_map<long long, int32_t>)
    ->Name("Dedup/absl")
    ->Arg(65536)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMicrosecond);
#endif
#ifdef PELK_BENCH_BOOST
BENCHMARK_TEMPLATE(DedupPeer, boost::unordered_flat_map<long long, int32_t>)
    ->Name("Dedup/boost")
    ->Arg(65536)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMicrosecond);
#endif

BENCHMARK_MAIN();
