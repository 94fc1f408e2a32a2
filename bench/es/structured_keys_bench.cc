// Keys with structure in their low bits beside random keys, per batch of 1M keys with
// rows of 16 and 128 floats (items_per_second = rows per second):
//
//   Keys/Lookup:        the device-cache lookup's host steps: the key reduce over 2
//                       servers (de-duplication, the mapping of every key), then one row
//                       per key recovered from the received rows.
//   Keys/Update:        the device-cache update's reduce-sum of equal keys' rows.
//   Keys/ServerReduce:  the parameter server's reduce-sum of 8 workers' rows on 8 threads.
//
// pattern 0: random 63-bit keys; pattern 1: multiples of 2^20 (random 40-bit ids shifted
// left by 20).  Half the keys of a batch repeat an earlier one.  Every step runs once
// before timing.  Structured keys should cost what random keys cost.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "es/es_utils.h"
#include "es/kyto_op_remote_lookup_executor.h"
#include "es/kyto_op_remote_update_executor.h"
#include "es/op_coll_remote_update_executor.h"
#include "two_servers_map.h"

namespace {

using Op = pelk::PelkOperator<pelk::EmbeddingServiceParam>;

constexpr uint32_t SERVER_WORKERS = 8;

// n keys of the pattern, the second half drawn from the first half.
std::vector<int64_t> Keys(size_t n, int64_t pattern) {
    std::mt19937_64 rng(n * 7 + static_cast<uint64_t>(pattern));
    std::vector<int64_t> keys(n);
    for (size_t i = 0; i < n / 2; ++i) {
        const uint64_t r = rng();
        keys[i] =
            pattern == 0 ? static_cast<int64_t>(r >> 1) : static_cast<int64_t>((r >> 24) << 20);
    }
    for (size_t i = n / 2; i < n; ++i) {
        keys[i] = keys[rng() % (n / 2)];
    }
    return keys;
}

void BM_Lookup(benchmark::State &state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const uint32_t dim = static_cast<uint32_t>(state.range(1));
    pelk_bench::SetupTwoServers();
    std::vector<int64_t> keys = Keys(n, state.range(2));
    std::vector<int64_t> keyTransfer(n + n / 2 + 1, 0);
    std::vector<float> valueTransfer(n * dim, 1.0F);
    std::vector<float> out(n * dim, 0.0F);
    pelk::KytoOpRemoteLookUpExecutor exec;
    std::vector<uint32_t> ranks = {0, 1};
    (void)exec.Init(ranks, 0);
    auto task = [&](pelk::OpTaskType kind) {
        auto t = std::make_unique<pelk::PartitionMapTask>(kind, 1);
        t->keys = keys.data();
        t->value = out.data();
        t->keyMaxNum = n;
        t->valueItemSize = dim * 4;
        t->keyTransferMem = keyTransfer.data();
        t->valueTransferMem = valueTransfer.data();
        return t;
    };
    auto recover = task(pelk::OpTaskType::TASK_RECOVER_VALUE);
    const auto none = [](uint32_t) { return false; };
    auto step = [&]() {
        Op op;
        op.param_.keyNum = n;
        op.taskQueue.push_back(task(pelk::OpTaskType::TASK_KEY_REDUCE));
        return exec.ExecuteOp(&op) == PELK_OK && exec.QcpuRecoverValue(*recover, none) == PELK_OK;
    };
    if (!step()) {  // the tables grow to the batch once
        state.SkipWithError("lookup steps failed");
        return;
    }
    for (auto _ : state) {
        if (!step()) {
            state.SkipWithError("lookup steps failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_Update(benchmark::State &state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const uint32_t dim = static_cast<uint32_t>(state.range(1));
    pelk_bench::SetupTwoServers();
    std::vector<int64_t> keys = Keys(n, state.range(2));
    std::vector<float> rows(n * dim, 0.5F);
    std::vector<int64_t> keyTransfer(n + n / 2 + 1, 0);
    std::vector<float> valueTransfer(n * dim, 0.0F);
    pelk::KytoOpRemoteUpdateExecutor exec;
    std::vector<uint32_t> ranks = {0, 1};
    (void)exec.Init(ranks);
    Op sizing;
    sizing.param_.keyNum = n;
    (void)exec.ExecuteOp(&sizing);
    pelk::ReduceSumTask task(pelk::OpTaskType::TASK_REDUCE_SUM, 1);
    task.keys = keys.data();
    task.value = rows.data();
    task.keyNum = n;
    task.valueItemSize = dim * 4;
    task.keyTransferMem = keyTransfer.data();
    task.valueTransferMem = valueTransfer.data();
    if (exec.ReduceSum(&task) != PELK_OK) {  // the maps grow to the batch once
        state.SkipWithError("reduce-sum failed");
        return;
    }
    for (auto _ : state) {
        if (exec.ReduceSum(&task) != PELK_OK) {
            state.SkipWithError("reduce-sum failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_ServerReduce(benchmark::State &state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const uint32_t dim = static_cast<uint32_t>(state.range(1));
    std::vector<int64_t> keys = Keys(n, state.range(2));
    std::vector<float> rows(n * dim, 0.5F);
    std::vector<int64_t> outKeys(n, 0);
    std::vector<float> outValues(n * dim, 0.0F);
    const size_t each = n / SERVER_WORKERS;
    std::vector<pelk::MemoryStartAndSizeDef> keySlices;
    std::vector<pelk::MemoryStartAndSizeDef> valueSlices;
    std::vector<uint32_t> workers;
    for (uint32_t w = 0; w < SERVER_WORKERS; ++w) {
        keySlices.push_back({reinterpret_cast<uint64_t>(&keys[w * each]), each * 8});
        valueSlices.push_back({reinterpret_cast<uint64_t>(&rows[w * each * dim]), each * dim * 4});
        workers.push_back(w);
    }
    pelk::OpCollRemoteUpdateExecutor exe;
    if (exe.Init(std::map<uint32_t, pelk::TransportHeterog *>{}, {}, workers, SERVER_WORKERS,
                 true) != PELK_OK) {
        state.SkipWithError("Init failed");
        return;
    }
    const uint64_t total = each * SERVER_WORKERS;
    uint32_t keyTotal = 0;
    uint32_t valueTotal = 0;
    uint32_t unique = 0;
    int32_t valueCount = 0;
    pelk::PsReduceSumTask task;
    task.keys = outKeys.data();
    task.keyDataType = PELK_DATA_TYPE_INT64;
    task.value = outValues.data();
    task.valueDataType = PELK_DATA_TYPE_FLOAT32;
    task.keyNum = n;
    task.valueCount = n * dim;
    task.actualKeyCountOut = &unique;
    task.actualValueCountOut = &valueCount;
    task.workerKeyMems = &keySlices;
    task.workerValueMems = &valueSlices;
    task.keyTotal = &keyTotal;
    task.valueTotal = &valueTotal;
    task.workerCount = SERVER_WORKERS;
    auto run = [&]() {  // the reduce turns the byte totals into counts
        keyTotal = static_cast<uint32_t>(total * 8);
        valueTotal = static_cast<uint32_t>(total * dim * 4);
        return exe.ReduceSum(&task);
    };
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
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * total));
}

}  // namespace

BENCHMARK(BM_Lookup)
    ->Name("Keys/Lookup")
    ->ArgNames({"keys", "dim", "pattern"})
    ->ArgsProduct({{1 << 20}, {16, 128}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Update)
    ->Name("Keys/Update")
    ->ArgNames({"keys", "dim", "pattern"})
    ->ArgsProduct({{1 << 20}, {16, 128}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ServerReduce)
    ->Name("Keys/ServerReduce")
    ->ArgNames({"keys", "dim", "pattern"})
    ->ArgsProduct({{1 << 20}, {16, 128}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
