// Host steps of the device-cache executors, per batch, beside memcpy of the same bytes:
//
//   Kyto/Partition:  the lookup key reduce over 2 servers (server ids from the runtime's
//                    partition, de-duplication, the mapping of every key); keys/s.
//   Kyto/Recover:    QcpuRecoverValue, one row per input key from the received rows;
//                    keys/s (bytes/s = the rows written).
//   Kyto/ReduceSum:  the update's reduce-sum of equal keys' rows per server; keys/s.
//   Kyto/Memcpy:     memcpy of one batch's rows (bytes/s), the ceiling of the row steps.
//
// Batches of 64k and 1M keys in which half the keys repeat an earlier one, rows of 16 and
// 128 floats.  Buffers are written and every step run once before timing (the first
// touch of a page is slow).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

#include "es/es_utils.h"
#include "es/kyto_op_remote_lookup_executor.h"
#include "es/kyto_op_remote_update_executor.h"
#include "two_servers_map.h"

namespace {

using Op = pelk::PelkOperator<pelk::EmbeddingServiceParam>;

// n keys, the second half drawn from the first half.
std::vector<int64_t> HalfRepeated(size_t n) {
    std::mt19937_64 rng(n);
    std::vector<int64_t> keys(n);
    for (size_t i = 0; i < n / 2; ++i) {
        keys[i] = static_cast<int64_t>(rng() >> 1);
    }
    for (size_t i = n / 2; i < n; ++i) {
        keys[i] = keys[rng() % (n / 2)];
    }
    return keys;
}

struct LookupFixture {
    std::vector<int64_t> keys;
    std::vector<int64_t> keyTransfer;
    std::vector<float> valueTransfer;
    std::vector<float> out;
    uint32_t dim;
    pelk::KytoOpRemoteLookUpExecutor exec;

    LookupFixture(size_t n, uint32_t d)
        : keys(HalfRepeated(n)),
          keyTransfer(n + n / 2 + 1, 0),
          valueTransfer(n * d, 1.0F),
          out(n * d, 0.0F),
          dim(d) {
        pelk_bench::SetupTwoServers();
        std::vector<uint32_t> ranks = {0, 1};
        (void)exec.Init(ranks, 0);
    }

    std::unique_ptr<pelk::PartitionMapTask> Task(pelk::OpTaskType kind) {
        auto t = std::make_unique<pelk::PartitionMapTask>(kind, 1);
        t->keys = keys.data();
        t->value = out.data();
        t->keyMaxNum = keys.size();
        t->valueItemSize = dim * 4;
        t->keyTransferMem = keyTransfer.data();
        t->valueTransferMem = valueTransfer.data();
        return t;
    }

    bool Partition() {
        Op op;
        op.param_.keyNum = keys.size();
        op.taskQueue.push_back(Task(pelk::OpTaskType::TASK_KEY_REDUCE));
        return exec.ExecuteOp(&op) == PELK_OK;
    }
};

void BM_Partition(benchmark::State &state) {
    LookupFixture f(static_cast<size_t>(state.range(0)), 1);
    (void)f.Partition();  // the tables grow to the batch once
    for (auto _ : state) {
        if (!f.Partition()) {
            state.SkipWithError("key reduce failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_Recover(benchmark::State &state) {
    LookupFixture f(static_cast<size_t>(state.range(0)), static_cast<uint32_t>(state.range(1)));
    if (!f.Partition()) {
        state.SkipWithError("key reduce failed");
        return;
    }
    auto task = f.Task(pelk::OpTaskType::TASK_RECOVER_VALUE);
    const auto none = [](uint32_t) { return false; };
    for (auto _ : state) {
        if (f.exec.QcpuRecoverValue(*task, none) != PELK_OK) {
            state.SkipWithError("recovery failed");
            break;
        }
        benchmark::DoNotOptimize(f.out.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetBytesProcessed(state.iterations() * state.range(0) * state.range(1) * 4);
}

void BM_KytoReduceSum(benchmark::State &state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const uint32_t dim = static_cast<uint32_t>(state.range(1));
    pelk_bench::SetupTwoServers();
    std::vector<int64_t> keys = HalfRepeated(n);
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
    (void)exec.ReduceSum(&task);  // the maps grow to the batch once
    for (auto _ : state) {
        if (exec.ReduceSum(&task) != PELK_OK) {
            state.SkipWithError("reduce-sum failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetBytesProcessed(state.iterations() * state.range(0) * state.range(1) * 4);
}

void BM_Memcpy(benchmark::State &state) {
    const size_t bytes = static_cast<size_t>(state.range(0)) * state.range(1) * 4;
    std::vector<uint8_t> src(bytes, 1);
    std::vector<uint8_t> dst(bytes, 0);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), bytes);
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}

BENCHMARK(BM_Partition)->Name("Kyto/Partition")->Arg(1 << 16)->Arg(1 << 20);
BENCHMARK(BM_Recover)->Name("Kyto/Recover")->ArgsProduct({{1 << 16, 1 << 20}, {16, 128}});
BENCHMARK(BM_KytoReduceSum)->Name("Kyto/ReduceSum")->ArgsProduct({{1 << 16, 1 << 20}, {16, 128}});
BENCHMARK(BM_Memcpy)->Name("Kyto/Memcpy")->ArgsProduct({{1 << 16, 1 << 20}, {16, 128}});

}  // namespace
