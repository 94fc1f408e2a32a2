// The parameter server's reduce-sum by key: 8 workers' slices of about 64 MiB of rows
// in all, rows of 16, 64 and 256 floats, 0, 50 and 90% of the rows carrying a key seen
// before, on 8 reduce threads and on 1 (bytes_per_second = input row bytes per second).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "es/op_coll_remote_update_executor.h"

namespace {

constexpr uint32_t WORKERS = 8;
constexpr uint64_t INPUT_BYTES = uint64_t{64} << 20;

// One update's received slices (built once per shape) and the output buffers.
struct ReduceInput {
    uint32_t dim = 0;
    uint64_t keysEach = 0;
    std::vector<int64_t> keys;
    std::vector<float> rows;
    std::vector<pelk::MemoryStartAndSizeDef> keySlices;
    std::vector<pelk::MemoryStartAndSizeDef> valueSlices;
    std::vector<int64_t> outKeys;
    std::vector<float> outValues;

    ReduceInput(uint32_t d, int repeatPercent) : dim(d), keysEach(INPUT_BYTES / WORKERS / d / 4) {
        const uint64_t total = keysEach * WORKERS;
        std::mt19937_64 rng(static_cast<uint64_t>(d) * 131 + static_cast<uint64_t>(repeatPercent));
        std::bernoulli_distribution again(repeatPercent / 100.0);
        keys.reserve(total);
        for (uint64_t i = 0; i < total; ++i) {
            keys.push_back(!keys.empty() && again(rng) ? keys[rng() % keys.size()]
                                                       : static_cast<int64_t>(rng() >> 1));
        }
        rows.resize(total * d);
        for (float &v : rows) {
            v = static_cast<float>(rng() % 100);
        }
        for (uint32_t w = 0; w < WORKERS; ++w) {
            keySlices.push_back({reinterpret_cast<uint64_t>(&keys[w * keysEach]), keysEach * 8});
            valueSlices.push_back(
                {reinterpret_cast<uint64_t>(&rows[w * keysEach * d]), keysEach * d * 4});
        }
        outKeys.assign(total, 0);
        outValues.assign(total * d, 0.0F);
    }
};

void BM_ReduceSum(benchmark::State &state) {
    const uint32_t dim = static_cast<uint32_t>(state.range(0));
    const int repeat = static_cast<int>(state.range(1));
    const uint32_t threads = static_cast<uint32_t>(state.range(2));
    ReduceInput in(dim, repeat);
    pelk::OpCollRemoteUpdateExecutor exe;
    std::vector<uint32_t> workers;
    for (uint32_t w = 0; w < WORKERS; ++w) {
        workers.push_back(w);
    }
    if (exe.Init(std::map<uint32_t, pelk::TransportHeterog *>{}, {}, workers, threads, true) !=
        PELK_OK) {
        state.SkipWithError("Init failed");
        return;
    }
    const uint64_t total = in.keysEach * WORKERS;
    uint32_t keyTotal = 0;
    uint32_t valueTotal = 0;
    uint32_t unique = 0;
    int32_t valueCount = 0;
    pelk::PsReduceSumTask task;
    task.keys = in.outKeys.data();
    task.keyDataType = PELK_DATA_TYPE_INT64;
    task.value = in.outValues.data();
    task.valueDataType = PELK_DATA_TYPE_FLOAT32;
    task.keyNum = total;
    task.valueCount = total * dim;
    task.actualKeyCountOut = &unique;
    task.actualValueCountOut = &valueCount;
    task.workerKeyMems = &in.keySlices;
    task.workerValueMems = &in.valueSlices;
    task.keyTotal = &keyTotal;
    task.valueTotal = &valueTotal;
    task.workerCount = WORKERS;
    // The reduce turns the totals into counts: each run starts from the byte totals.
    auto run = [&]() {
        keyTotal = static_cast<uint32_t>(total * 8);
        valueTotal = static_cast<uint32_t>(total * dim * 4);
        return exe.ReduceSum(&task);
    };
    // One run first: the tables grow to the batch and their pages are touched once.
    if (run() != PELK_OK) {
        state.SkipWithError("ReduceSum failed");
        return;
    }
    for (auto _ : state) {
        if (run() != PELK_OK) {
            state.SkipWithError("ReduceSum failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total * dim * 4));
    state.counters["unique"] = unique;
}

}  // namespace

BENCHMARK(BM_ReduceSum)
    ->Name("ReduceSum")
    ->ArgNames({"dim", "repeat%", "threads"})
    ->ArgsProduct({{16, 64, 256}, {0, 50, 90}, {8, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
