/*
 * Runs two core facilities from several threads at once: the one-time load of external input
 * settings, and the record store of RankConsistentcyChecker. Each thread writes into its own slot,
 * or the store is checked after all threads join. The expectations therefore test only the end
 * state, not any particular interleaving.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "core/external_input.h"
#include "core/rank_consistency_checker.h"
#include "core_testing/external_input_testing.h"

namespace pelk {
namespace core_threaded_test {
namespace {

// The variable is set before any thread starts, so whichever thread loads the settings first, all
// eight read 11 while SetTcpMode calls run alongside.
TEST(ExternalInputThreadedTest, ConcurrentFirstReadsLoadOnce) {
    setenv("PELK_CONNECT_TIMEOUT", "11", 1);
    std::vector<std::thread> threads;
    std::vector<int32_t> seen(8, 0);
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&seen, i] {
            seen[i] = GetExternalInputPelkLinkTimeOut();
            SetTcpMode(i % 2 == 0);
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    for (int32_t v : seen) {
        EXPECT_EQ(v, 11);
    }
}

// Each thread records 200 tags of its own and removes the even-indexed half. That leaves 8 × 200 /
// 2 = 800 records, provided no record or removal is lost.
TEST(RankConsistentcyCheckerThreadedTest, ConcurrentRecordsAndRemovalsOfDistinctTags) {
    RankConsistentcyChecker &checker = RankConsistentcyChecker::GetInstance(255);
    checker.Clear();
    constexpr int kThreads = 8;
    constexpr int kTags = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&checker, t] {
            for (int i = 0; i < kTags; ++i) {
                const std::string tag = "t" + std::to_string(t) + "_" + std::to_string(i);
                EXPECT_EQ(checker.RecordOpPara(PELK_CMD_SEND, tag, 1, PELK_DATA_TYPE_INT8, 1u, 0u,
                                               0u, uint64_t{0}, uint64_t{0}, "g", 0u),
                          PELK_OK);
                if (i % 2 == 0) {
                    EXPECT_EQ(checker.DelOpPara(tag), PELK_OK);
                }
            }
        });
    }
    for (auto &th : threads) {
        th.join();
    }
    EXPECT_EQ(checker.RecordCount(), static_cast<size_t>(kThreads * kTags / 2));
}

}  // namespace
}  // namespace core_threaded_test
}  // namespace pelk
