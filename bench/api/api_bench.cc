// Cost of the management API's per-call paths: the gradient split strategy for large
// models (shape types 0 and 1 with the built-in ratio, and 8 user sizes) beside the
// single-precision prefix sum alone, an operation tag, and the rank query.
//
// The split strategy should cost the prefix sum (n) plus a binary search per split
// point (splits x log n); the "splits" counter gives the number of split points.  Log
// lines are off (PELK_LOG_LEVEL 4) unless the environment sets a level.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "core/segment_maps.h"
#include "pelk/rimo_api.h"
#include "pelk/rimo_gradient_split.h"
#include "pelk/rimo_mgmt_api.h"

namespace {

// Gradient sizes of 4 KiB .. 4 MiB, fixed seed.
const std::vector<float> &Sizes(size_t n) {
    static std::vector<float> sizes;
    if (sizes.size() != n) {
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> dist(4096.0F, 4194304.0F);
        sizes.resize(n);
        for (float &s : sizes) {
            s = dist(rng);
        }
    }
    return sizes;
}

void BM_PrefixSum(benchmark::State &state) {
    const std::vector<float> &sizes = Sizes(static_cast<size_t>(state.range(0)));
    std::vector<float> accum(sizes.size());
    for (auto _ : state) {
        float sum = 0.0F;
        for (size_t k = 0; k < sizes.size(); ++k) {
            sum += sizes[k];
            accum[k] = sum;
        }
        benchmark::DoNotOptimize(accum.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// range(1): 0 built-in ratio, shape 0; 1 built-in ratio, shape 1; 2 user sizes.
void BM_SplitStrategy(benchmark::State &state) {
    const std::vector<float> &sizes = Sizes(static_cast<size_t>(state.range(0)));
    const int mode = static_cast<int>(state.range(1));
    const char *group = mode == 2 ? "bench_user_sizes" : "bench_builtin";
    if (mode == 2) {
        std::lock_guard<std::mutex> lock(pelk::g_segmentSizeMapLock);
        pelk::g_segmentSizeMap[group] = std::vector<float>(8, 12.5F);
    }
    const float time = 0.0F;
    const model_feature f{"bench", static_cast<uint32_t>(sizes.size()), sizes.data(), &time};
    const auto shape = mode == 1 ? UNKNOWN_SHAPE : KNOWN_SHAPE;
    std::vector<uint32_t> out;
    bool builtIn = false;
    for (auto _ : state) {
        if (RimoGetSplitStrategy(group, &f, out, builtIn, FORCE_NONE, shape) != PELK_OK) {
            state.SkipWithError("RimoGetSplitStrategy failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["splits"] = static_cast<double>(out.size());
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetLabel(mode == 0 ? "shape 0" : mode == 1 ? "shape 1" : "8 user sizes");
}

void BM_GenerateCclOpTag(benchmark::State &state) {
    const int64_t none = 0;
    const std::string group = "pelk_world_group";
    std::string tag;
    for (auto _ : state) {
        (void)GenerateCclOpTag("AllReduce", none, group, tag);
        benchmark::DoNotOptimize(tag.data());
    }
}

// A device world of 8 ranks on 1 server; this process is rank 3.
bool InitWorld() {
    std::string table =
        "{\"version\": \"1.0\", \"status\": \"completed\", \"server_count\": 1, \"server_list\": "
        "[{\"server_id\": \"127.0.0.2\", \"host_ip\": \"127.0.0.2\", \"device\": [";
    for (int d = 0; d < 8; ++d) {
        table += std::string(d == 0 ? "" : ", ") + "{\"rank_id\": " + std::to_string(d) +
                 ", \"device_id\": " + std::to_string(d) + ", \"device_ip\": \"127.0.0.2\"}";
    }
    table += "]}]}";
    return RimoInit(table.c_str(), "3", 0) == PELK_OK;
}

void BM_RimoGetRankId(benchmark::State &state) {
    static const bool ready = InitWorld();
    if (!ready) {
        state.SkipWithError("no device world");
        return;
    }
    uint32_t rank = 0;
    for (auto _ : state) {
        (void)RimoGetRankId(nullptr, &rank);
        benchmark::DoNotOptimize(rank);
    }
}

BENCHMARK(BM_PrefixSum)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SplitStrategy)
    ->ArgsProduct({{1000, 100000, 1000000}, {0, 1, 2}})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GenerateCclOpTag);
BENCHMARK(BM_RimoGetRankId);

}  // namespace

int main(int argc, char **argv) {
    // Log lines (the capped split's warning among them) are not what is measured.
    setenv("PELK_LOG_LEVEL", "4", 0);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
