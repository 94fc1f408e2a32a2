// The embedding-service job of es_blackbox_job.h on every road: batches of 1000, 3000, 0
// and 17 keys, uneven per worker, one worker without keys at each step, keys that are
// multiples of 2^20.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "es_blackbox_job.h"

namespace es_blackbox_job_multiproc_test {
namespace {

using es_blackbox::JobResult;
using es_blackbox::JobSpec;
using es_blackbox::kServers;
using es_blackbox::kWorkers;
using es_blackbox::Road;
using es_blackbox::RoadName;
using es_blackbox::RunJob;

class EsBlackBoxJob : public ::testing::TestWithParam<Road> {};

TEST_P(EsBlackBoxJob, ChangingUnevenAndEmptyBatches) {
    const Road road = GetParam();
    JobSpec spec;
    spec.road = road;
    const auto start = std::chrono::steady_clock::now();
    const JobResult r = RunJob(spec);
    EXPECT_TRUE(pelk_test::AllSucceeded(r.ranks)) << RoadName(road);
    if (road != Road::SHM) {
        // Every worker's lookup reaches every server, also when none of its keys do.
        for (int s = 0; s < kServers; ++s) {
            EXPECT_EQ(r.asyncRequests[s], static_cast<uint32_t>(kWorkers * spec.steps))
                << "server " << s;
        }
    }
    fprintf(stderr, "%s: %lld ms\n", RoadName(road),
            static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - start)
                                       .count()));
}

INSTANTIATE_TEST_SUITE_P(Roads, EsBlackBoxJob, ::testing::Values(Road::SHM, Road::ROCE, Road::TCP),
                         [](const ::testing::TestParamInfo<Road> &info) {
                             return std::string(info.param == Road::SHM    ? "SharedMemory"
                                                : info.param == Road::ROCE ? "RoCE"
                                                                           : "Tcp");
                         });

}  // namespace
}  // namespace es_blackbox_job_multiproc_test
