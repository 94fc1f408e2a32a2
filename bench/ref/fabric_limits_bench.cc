// The fabric's limits on their own, for reading the other benchmarks' ratios.
#include <benchmark/benchmark.h>

#include "fabric_limits.h"

namespace {

void BM_RawTcpStream(benchmark::State &state) {
    const size_t bytes = static_cast<size_t>(state.range(0));
    double bw = 0;
    for (auto _ : state) {
        // Each benchmark iteration runs one complete stream with a single repeat, so the reported
        // time is the whole transfer. UseRealTime is needed because the reader thread's work does
        // not appear in this thread's CPU time.
        bw = pelk_bench::RawTcpBandwidth(bytes, 1 << 20, 1);
        benchmark::DoNotOptimize(bw);
    }
    state.counters["GB/s"] = bw / 1e9;
}
BENCHMARK(BM_RawTcpStream)
    ->Arg(1 << 20)
    ->Arg(64 << 20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_RawTcpRoundTrip(benchmark::State &state) {
    const size_t bytes = static_cast<size_t>(state.range(0));
    double rtt = 0;
    for (auto _ : state) {
        rtt = pelk_bench::RawTcpRoundTrip(bytes, 2000);
        benchmark::DoNotOptimize(rtt);
    }
    // Only the last iteration's round trip is kept, converted from seconds to microseconds. A
    // socket failure shows up as -1e6.
    state.counters["rtt_us"] = rtt * 1e6;
}
BENCHMARK(BM_RawTcpRoundTrip)->Arg(8)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Memcpy(benchmark::State &state) {
    const size_t bytes = static_cast<size_t>(state.range(0));
    double bw = 0;
    for (auto _ : state) {
        // The counter keeps the best of three copies from the last iteration only, divided by 1e9
        // to give GB/s.
        bw = pelk_bench::MemcpyBandwidth(bytes, 3);
        benchmark::DoNotOptimize(bw);
    }
    state.counters["GB/s"] = bw / 1e9;
}
BENCHMARK(BM_Memcpy)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
