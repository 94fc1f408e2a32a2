/*
 * Tests of the multi-rank harness itself: exit codes, signals and deadlines of forked ranks, the
 * children's environment settings, the first failing rank and the deadline of thread ranks, and
 * the layout of port blocks. Tests that make threads fail on purpose run their body inside
 * EXPECT_EXIT, so the deliberate failures and the process exit stay in the death-test child, and
 * the parent checks only the exit code and the text on standard error. The process tests need a
 * thread-free parent, so the thread tests join all their threads, and ThreadsJoinAll checks that
 * with IsThreadFree.
 */
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "harness/multi_rank.h"

namespace pelk_test {
namespace {

TEST(Harness, ProcessesReportThroughExitCodes) {
    auto results = RunRanksAsProcesses(3, [](int rank) {
        if (rank == 1) {
            // This failing EXPECT runs in a forked child, so it does not fail this test; the
            // harness turns the child's return of 0 into exit code 1.
            EXPECT_EQ(rank, 2) << "deliberate failure inside a child";
        }
        return rank == 2 ? 5 : 0;
    });
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].exitCode, 0);
    EXPECT_EQ(results[1].exitCode, 1);
    EXPECT_EQ(results[2].exitCode, 5);
    EXPECT_FALSE(AllSucceeded(results));
}

TEST(Harness, ChildrenSetTheirEnvironmentAndLeaveTheParentsAlone) {
    // Cleared first, so the check after the run shows that the children's setenv never reached the
    // parent.
    unsetenv("PELK_HARNESS_TEST_SETTING");
    auto results = RunRanksAsProcesses(2, {{"PELK_HARNESS_TEST_SETTING", "child"}}, [](int) {
        const char *value = std::getenv("PELK_HARNESS_TEST_SETTING");
        return value != nullptr && std::string(value) == "child" ? 0 : 3;
    });
    EXPECT_TRUE(AllSucceeded(results));
    EXPECT_EQ(std::getenv("PELK_HARNESS_TEST_SETTING"), nullptr);
}

TEST(Harness, DeadlineKillsStragglers) {
    auto results = RunRanksAsProcesses(
        2,
        [](int rank) {
            if (rank == 0) {
                // pause() blocks until a signal arrives, so rank 0 is still running at the 300 ms
                // deadline and is ended with SIGKILL.
                pause();
            }
            return 0;
        },
        std::chrono::milliseconds(300));
    EXPECT_TRUE(results[0].timedOut);
    EXPECT_EQ(results[0].signal, SIGKILL);
    EXPECT_EQ(results[1].exitCode, 0);
}

TEST(Harness, ThreadsJoinAll) {
    std::atomic<int> sum{0};
    RunRanksAsThreads(8, [&](int rank) { sum += rank; });
    // The ranks 0 to 7 add up to 0+1+...+7 = 28.
    EXPECT_EQ(sum.load(), 28);
    EXPECT_TRUE(IsThreadFree());
}

TEST(Harness, ThreadsNameTheRankThatFailedFirst) {
    // The "threadsafe" style runs the death test in a fresh run of the test binary rather than
    // forking a process that has threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In a child process: the deliberate failures must not fail this test.
    EXPECT_EXIT(
        {
            std::atomic<bool> failed{false};
            const ThreadRanksResult result = RunRanksAsThreads(3, [&](int rank) {
                if (rank == 1) {
                    ADD_FAILURE() << "deliberate failure of rank 1";
                    failed = true;
                    return;
                }
                // Ranks 0 and 2 wait for rank 1's failure, so rank 2's later failure follows it in
                // the record, and the harness must name rank 1, not the last rank that failed.
                while (!failed.load()) {
                    std::this_thread::yield();
                }
                if (rank == 2) {
                    ADD_FAILURE() << "a peer giving up on rank 1";
                }
            });
            const bool named = result.firstFailedRank == 1 &&
                               result.firstFailure.find("deliberate") != std::string::npos;
            std::exit(named ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "first failure: rank 1");
}

TEST(Harness, ThreadsPastTheDeadlineEndTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            RunRanksAsThreads(
                2,
                [](int rank) {
                    if (rank == 0) {
                        ADD_FAILURE() << "deliberate failure of rank 0";
                        return;
                    }
                    // Rank 1 never returns, so the 200 ms wait runs out: the harness prints the
                    // ranks still running and rank 0's failure, then ends the process with exit
                    // code 1.
                    pause();
                },
                std::chrono::milliseconds(200));
        },
        ::testing::ExitedWithCode(1), "ranks 1 still running after 200 ms; first failure: rank 0");
}

TEST(Harness, PortBlocksDoNotOverlap) {
    PortBlock a;
    PortBlock b;
    EXPECT_NE(a.Base(), b.Base());
    // Every block ends below 32768, where the ephemeral range starts.
    EXPECT_LT(a.Base() + a.Size(), 32769);
    EXPECT_EQ(a.Port(1), a.Base() + 1);
    EXPECT_EQ(ServerAddress(0), "127.0.0.2");
}

// Blocks of different sizes held at once (as by tests running side by side) share no
// port, and none holds the ports a rank without a port of its own listens on.
TEST(Harness, PortBlocksOfDifferentSizesDoNotOverlap) {
    std::vector<std::unique_ptr<PortBlock>> blocks;
    // 180 blocks of sizes 4, 40 and 64, all held at once by this one process.
    for (int i = 0; i < 60; ++i) {
        for (int size : {4, 40, 64}) {
            blocks.push_back(std::make_unique<PortBlock>(size));
        }
    }
    std::vector<std::pair<int, int>> spans;
    for (const auto &b : blocks) {
        ASSERT_NE(b->Base(), 0);
        spans.emplace_back(b->Base(), b->Base() + b->Size());
        // 16666 is the first of the ports a rank without a port of its own listens on; no block
        // may cover it.
        EXPECT_FALSE(b->Base() <= 16666 && 16666 < b->Base() + b->Size()) << b->Base();
    }
    // Sorted by base, each span must end at or before the next one starts, so no port is in two
    // blocks.
    std::sort(spans.begin(), spans.end());
    for (size_t i = 1; i < spans.size(); ++i) {
        EXPECT_LE(spans[i - 1].second, spans[i].first)
            << "[" << spans[i - 1].first << ", " << spans[i - 1].second << ") and ["
            << spans[i].first << ", " << spans[i].second << ")";
    }
}

}  // namespace
}  // namespace pelk_test
