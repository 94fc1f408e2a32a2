#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "harness/multi_rank.h"

namespace pelk_test {
namespace {

TEST(Harness, ProcessesReportThroughExitCodes) {
    auto results = RunRanksAsProcesses(3, [](int rank) {
        if (rank == 1) {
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

TEST(Harness, DeadlineKillsStragglers) {
    auto results = RunRanksAsProcesses(
        2,
        [](int rank) {
            if (rank == 0) {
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
    EXPECT_EQ(sum.load(), 28);
    EXPECT_TRUE(IsThreadFree());
}

TEST(Harness, PortBlocksDoNotOverlap) {
    PortBlock a;
    PortBlock b;
    EXPECT_NE(a.Base(), b.Base());
    EXPECT_LT(a.Base() + a.Size(), 32769);
    EXPECT_EQ(a.Port(1), a.Base() + 1);
    EXPECT_EQ(ServerAddress(0), "127.0.0.2");
}

}  // namespace
}  // namespace pelk_test
