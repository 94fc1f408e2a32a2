// Cost of the name functions (a name found, and the fallback text) and of the op cache
// key: both run on operation paths for log lines and task launches.
#include <benchmark/benchmark.h>

#include "pelk/pelk_op_meta.h"
#include "pelk/pelk_types.h"

namespace {

void BM_DataTypeNameHit(benchmark::State &state) {
    PelkDataType t = PELK_DATA_TYPE_FLOAT32;
    for (auto _ : state) {
        benchmark::DoNotOptimize(t);
        benchmark::DoNotOptimize(GetDataTypeEnumStr(t));
    }
}
BENCHMARK(BM_DataTypeNameHit);

void BM_DataTypeNameMiss(benchmark::State &state) {
    PelkDataType t = static_cast<PelkDataType>(-2147483647 - 1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(t);
        benchmark::DoNotOptimize(GetDataTypeEnumStr(t));
    }
}
BENCHMARK(BM_DataTypeNameMiss);

void BM_ReduceOpNameHit(benchmark::State &state) {
    PelkReduceOp op = PELK_REDUCE_OP_MIN;
    for (auto _ : state) {
        benchmark::DoNotOptimize(op);
        benchmark::DoNotOptimize(GetReduceOpEnumStr(op));
    }
}
BENCHMARK(BM_ReduceOpNameHit);

void BM_ReduceOpNameMiss(benchmark::State &state) {
    PelkReduceOp op = static_cast<PelkReduceOp>(4);
    for (auto _ : state) {
        benchmark::DoNotOptimize(op);
        benchmark::DoNotOptimize(GetReduceOpEnumStr(op));
    }
}
BENCHMARK(BM_ReduceOpNameMiss);

void BM_OpCacheKey(benchmark::State &state) {
    pelk::PelkOpMetaInfoDef meta;
    meta.opType = 5;
    meta.flag6 = false;
    for (auto _ : state) {
        benchmark::DoNotOptimize(meta);
        benchmark::DoNotOptimize(meta.GetCacheKey());
    }
}
BENCHMARK(BM_OpCacheKey);

}  // namespace

BENCHMARK_MAIN();
