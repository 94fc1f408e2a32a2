// Links of two processes over their shared TCP connection while one of them is stopped
// (SIGSTOP): the other closes a link and gives up building another one, so it withdraws
// their channels while the stopped side has read neither the openings nor the
// withdrawals.  Once the stopped side is continued it reads them all, and a new link of
// the pair must take only the channels of the peer's new build: its bytes go both ways.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "fabric_test_util.h"
#include "harness/multi_rank.h"

namespace stale_channel_test {
namespace {

using fabric_test::Road;
using Clock = std::chrono::steady_clock;

class StaleChannel : public ::testing::TestWithParam<Road> {};

TEST_P(StaleChannel, ANewLinkTakesOnlyTheChannelsOfThePeersNewBuild) {
    constexpr int64_t TIME_OUT_MS = 3000;
    constexpr int64_t GIVE_UP_MS = 800;  // the build made while the peer is stopped
    const Road road = GetParam();
    for (int stopped : {0, 1}) {  // the listening end of the pair, then the connecting one
        SCOPED_TRACE(stopped == 0 ? "rank 0 stopped" : "rank 1 stopped");
        pelk_test::PortBlock block(8);
        const std::string addrs[2] = {pelk_test::ServerAddress(0), pelk_test::ServerAddress(1)};
        const uint16_t ports[2] = {block.Port(1), block.Port(2)};
        const uint32_t ranks[2] = {0, 1};
        int pidPipe[2];
        ASSERT_EQ(pipe(pidPipe), 0);
        const auto results = pelk_test::RunRanksAsProcesses(
            2,
            [&](int me) -> int {
                auto spec = [&](const char *tag, int64_t ms) {
                    return fabric_test::SpecFor(me, tag, addrs, ports, ranks, ms);
                };
                // A first link opens the pair's connection.
                auto first = fabric_test::MakeLink(road, spec("first", TIME_OUT_MS));
                char c = 1;
                if (fabric_test::InitLink(*first) != PELK_OK ||
                    (me == 0 ? first->Send(1, &c, 1) : first->Recv(1, &c, 1)) != PELK_OK) {
                    return 3;
                }
                if (me == stopped) {
                    const pid_t self = getpid();
                    if (write(pidPipe[1], &self, sizeof(self)) != sizeof(self)) {
                        return 4;
                    }
                    raise(SIGSTOP);
                } else {
                    pid_t peer = 0;
                    if (read(pidPipe[0], &peer, sizeof(peer)) != sizeof(peer)) {
                        return 4;
                    }
                    const auto stopBy = Clock::now() + std::chrono::seconds(5);
                    while (!pelk_test::ProcessStopped(peer) && Clock::now() < stopBy) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    }
                    if (!pelk_test::ProcessStopped(peer)) {
                        return 5;
                    }
                    // While the peer is stopped: a build that gives up, and a link that
                    // closes.  Both leave their channels.
                    auto lost = fabric_test::MakeLink(road, spec("next", GIVE_UP_MS));
                    if (fabric_test::InitLink(*lost) == PELK_OK) {
                        return 6;
                    }
                    (void)lost->DeInit();
                    lost.reset();
                    (void)first->DeInit();
                    (void)kill(peer, SIGCONT);
                }
                // The link of the same name again, now with both ends running.
                auto next = fabric_test::MakeLink(road, spec("next", TIME_OUT_MS));
                if (fabric_test::InitLink(*next) != PELK_OK ||
                    next->GetState() != pelk::LINK_STATE_READY) {
                    return 7;
                }
                char word[4] = {0};
                const char *mine = me == 0 ? "zero" : "one!";
                const char *theirs = me == 0 ? "one!" : "zero";
                const bool both = (me == 0 ? next->Send(2, mine, 4) == PELK_OK &&
                                                 next->Recv(3, word, sizeof(word)) == PELK_OK
                                           : next->Recv(2, word, sizeof(word)) == PELK_OK &&
                                                 next->Send(3, mine, 4) == PELK_OK) &&
                                  std::memcmp(word, theirs, 4) == 0;
                if (!both) {
                    return 8;
                }
                (void)next->DeInit();
                if (me == stopped) {
                    (void)first->DeInit();
                }
                return 0;
            },
            std::chrono::seconds(60));
        close(pidPipe[0]);
        close(pidPipe[1]);
        EXPECT_TRUE(pelk_test::AllSucceeded(results));
    }
}

INSTANTIATE_TEST_SUITE_P(SharedConnection, StaleChannel, ::testing::Values(Road::TCP, Road::TCP4),
                         [](const ::testing::TestParamInfo<Road> &info) {
                             return std::string(info.param == Road::TCP ? "OneStream"
                                                                        : "FourStreams");
                         });

}  // namespace
}  // namespace stale_channel_test
