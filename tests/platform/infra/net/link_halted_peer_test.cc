// Links whose peer halts: a peer that stops (SIGSTOP) and a shared-memory writer that
// stops or dies half way through a message, each noticed within the link time-out.  The
// halting end runs as a process of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fabric_test_util.h"
#include "harness/multi_rank.h"
#include "infra_testing/net_testing.h"
#include "log_testing/log_capture.h"

namespace link_suite_test {
namespace {

using fabric_test::Road;
using pelk::LinkMessage;
using pelk::LinkRequest;
using pelk::LinkStatus;
using pelk::TransportHeterog;
using Clock = std::chrono::steady_clock;

// A peer that stops (SIGSTOP) closes nothing: a waiting receive and a send that fills
// what the road holds notice it within the link time-out, as they do a killed one.
class StoppedPeer : public ::testing::TestWithParam<Road> {};

TEST_P(StoppedPeer, IsNoticedWithinTheLinkTimeOut) {
    const Road road = GetParam();
    pelk_test::PortBlock block(8);
    std::string addrs[2] = {pelk_test::ServerAddress(0), pelk_test::ServerAddress(1)};
    if (road == Road::SHM) {
        addrs[0] = addrs[1] = "127.0.0.1";
    }
    const uint16_t ports[2] = {block.Port(1), block.Port(2)};
    const uint32_t ranks[2] = {0, 1};
    int pidPipe[2];
    ASSERT_EQ(pipe(pidPipe), 0);
    const auto results = pelk_test::RunRanksAsProcesses(
        2,
        [&](int me) -> int {
            auto link = fabric_test::MakeLink(
                road, fabric_test::SpecFor(me, "stopped", addrs, ports, ranks, 5000));
            if (fabric_test::InitLink(*link) != PELK_OK) {
                return 3;
            }
            char c = 1;
            if (me == 1) {
                const pid_t self = getpid();
                if (write(pidPipe[1], &self, sizeof(self)) != sizeof(self) ||
                    link->Send(1, &c, 1) != PELK_OK) {
                    return 4;
                }
                raise(SIGSTOP);
                (void)link->DeInit();
                return 0;
            }
            pid_t peer = 0;
            if (read(pidPipe[0], &peer, sizeof(peer)) != sizeof(peer) ||
                link->Recv(1, &c, 1) != PELK_OK) {
                return 5;
            }
            const auto stopBy = Clock::now() + std::chrono::seconds(5);
            while (!pelk_test::ProcessStopped(peer) && Clock::now() < stopBy) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            EXPECT_TRUE(pelk_test::ProcessStopped(peer));
            link->SetOpTimeOut(500);
            auto start = Clock::now();
            EXPECT_EQ(link->Recv(2, &c, 1), PELK_E_NET);
            EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
            std::vector<uint8_t> big(64 << 20, 7);
            start = Clock::now();
            EXPECT_EQ(link->Send(3, big.data(), big.size()), PELK_E_NET);
            EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
            EXPECT_EQ(link->GetState(), pelk::LINK_STATE_FAILED);
            (void)kill(peer, SIGCONT);
            EXPECT_EQ(link->DeInit(), PELK_OK);
            return 0;
        },
        std::chrono::seconds(40));
    close(pidPipe[0]);
    close(pidPipe[1]);
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
}

// A writer that stops (SIGSTOP) or dies half way through a message larger than the
// ring.  The receiving thread polls and reads the ring itself, or nobody waits for the
// message and the process's reader pool reads it: the reading thread waits for the rest
// of the frame no longer than the link time-out, the link fails (and with it the
// receive), and nothing is written past the receive buffer.
struct Halt {
    int sig;
    bool polling;  // false: the pool reads, nobody waits
};

class ShmWriterHaltsMidFrame : public ::testing::TestWithParam<Halt> {};

TEST_P(ShmWriterHaltsMidFrame, ReadingEndsWithinTheLinkTimeOut) {
    const int sig = GetParam().sig;
    const bool polling = GetParam().polling;
    constexpr size_t kSize = 1 << 20;
    constexpr size_t kGuard = 4096;
    constexpr int64_t kTimeoutMs = 500;
    pelk_test::PortBlock block(4);
    const std::string addrs[2] = {"127.0.0.1", "127.0.0.1"};
    const uint16_t ports[2] = {block.Port(1), block.Port(2)};
    const uint32_t ranks[2] = {0, 1};
    const auto results = pelk_test::RunRanksAsProcesses(
        2,
        [&](int me) -> int {
            auto spec = fabric_test::SpecFor(me, "halt", addrs, ports, ranks, 10000);
            spec.shmRingBytes = 64 << 10;  // the message fills it many times over
            auto link = fabric_test::MakeLink(Road::SHM, spec);
            if (fabric_test::InitLink(*link) != PELK_OK) {
                return 3;
            }
            if (me == 1) {
                char go = 0;
                const int32_t self = getpid();
                if (link->Send(1, &self, sizeof(self)) != PELK_OK ||
                    link->Recv(2, &go, 1) != PELK_OK) {
                    return 4;
                }
                std::vector<uint8_t> big(kSize);
                fabric_test::FillPattern(big, 5);
                (void)link->Send(3, big.data(), big.size());  // fails once the reader gave up
                (void)link->DeInit();
                return 0;
            }
            int32_t peer = 0;
            if (link->Recv(1, &peer, sizeof(peer)) != PELK_OK || peer <= 0) {
                return 5;
            }
            // Half way through the message the writer halts; the rest of what the ring
            // holds is read, then the reader waits for bytes that never come.
            std::atomic<bool> halted{false};
            infra_testing::SetHalfReadHook(kSize, [&] {
                (void)kill(peer, sig);
                const auto end = Clock::now() + std::chrono::seconds(5);
                while (sig == SIGSTOP && !pelk_test::ProcessStopped(peer) && Clock::now() < end) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                halted.store(true);
            });
            link->SetOpTimeOut(kTimeoutMs);
            std::vector<uint8_t> buf(kSize + kGuard, 0xee);
            LinkRequest req;
            if (polling) {
                link->SetCallerPolling(true);
                if (link->Irecv(3, buf.data(), kSize, req) != PELK_OK) {
                    return 6;
                }
            }
            const char go = 1;
            if (link->Send(2, &go, 1) != PELK_OK) {
                return 7;
            }
            if (!polling) {
                const auto giveUp = Clock::now() + std::chrono::seconds(20);
                while (!halted.load() && Clock::now() < giveUp) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                const auto start = Clock::now();
                while (link->GetState() == pelk::LINK_STATE_READY && Clock::now() < giveUp) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                EXPECT_TRUE(halted.load());
                EXPECT_EQ(link->GetState(), pelk::LINK_STATE_FAILED);
                EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(kTimeoutMs + 2500));
                infra_testing::ClearHalfReadHook();
                (void)kill(peer, SIGCONT);
                EXPECT_EQ(link->DeInit(), PELK_OK);
                return 0;
            }
            int flag = 0;
            const auto giveUp = Clock::now() + std::chrono::seconds(20);
            while (flag == 0 && !halted.load() && Clock::now() < giveUp) {
                EXPECT_EQ(link->Test(req, flag), PELK_OK);
            }
            const auto start = Clock::now();
            while (flag == 0 && Clock::now() < giveUp) {
                EXPECT_EQ(link->Test(req, flag), PELK_OK);
            }
            link->SetCallerPolling(false);
            EXPECT_TRUE(halted.load());
            EXPECT_EQ(flag, 1);
            EXPECT_EQ(req.Status().error, PELK_E_NET);
            EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(kTimeoutMs + 2500));
            EXPECT_EQ(link->GetState(), pelk::LINK_STATE_FAILED);
            EXPECT_EQ(std::count(buf.begin() + kSize, buf.end(), 0xee),
                      static_cast<std::ptrdiff_t>(kGuard))
                << "bytes written past the receive buffer";
            infra_testing::ClearHalfReadHook();
            (void)kill(peer, SIGCONT);
            EXPECT_EQ(link->DeInit(), PELK_OK);
            return 0;
        },
        std::chrono::seconds(40));
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].exitCode, 0);
    if (sig == SIGKILL) {
        EXPECT_EQ(results[1].signal, SIGKILL);
    } else {
        EXPECT_EQ(results[1].exitCode, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(StoppedAndKilled, ShmWriterHaltsMidFrame,
                         ::testing::Values(Halt{SIGSTOP, true}, Halt{SIGKILL, true},
                                           Halt{SIGSTOP, false}),
                         [](const ::testing::TestParamInfo<Halt> &info) {
                             return std::string(info.param.sig == SIGSTOP ? "Stopped" : "Killed") +
                                    (info.param.polling ? "Polling" : "PoolReads");
                         });

INSTANTIATE_TEST_SUITE_P(SharedMemoryAndTcp, StoppedPeer, ::testing::Values(Road::SHM, Road::TCP),
                         [](const ::testing::TestParamInfo<Road> &info) {
                             return fabric_test::RoadName(info.param);
                         });

}  // namespace
}  // namespace link_suite_test
