// Large messages between processes of one server are read by reference from the
// sender's memory.  A sender whose memory goes away during the copy and that is then
// killed: the receive fails within the link time-out and nothing is written past its
// buffer; a link whose reference reads the kernel refuses, at set-up or at a copy,
// carries the same bytes; messages from the device-memory arena are copied through the
// peer's mapping of it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "fabric_test_util.h"
#include "harness/multi_rank.h"
#include "infra/device_mem.h"
#include "infra_testing/net_testing.h"
#include "log_testing/log_capture.h"

namespace single_copy_test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t MSG = 32ULL << 20;
constexpr uint64_t CANARY = 1 << 16;
constexpr int64_t TIMEOUT_MS = 3000;

class SingleCopy : public ::testing::TestWithParam<bool> {};

// Tests until the request is done (its result), or PELK_E_RETRY after `bound`.  Unlike
// Wait, which fails a request not done within the link time-out, this waits as long as
// the test allows: a loaded machine may take longer to move the bytes, or to start.
PelkResult Finish(pelk::TransportHeterog &link, pelk::LinkRequest &req, Clock::duration bound) {
    const auto end = Clock::now() + bound;
    while (true) {
        int flag = 0;
        const PelkResult ret = link.Test(req, flag);
        if (ret != PELK_OK) {
            return ret;
        }
        if (flag != 0) {
            return req.Status().error;
        }
        if (Clock::now() > end) {
            return PELK_E_RETRY;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The sender's buffer is readable for its first half only, as if its memory went away
// in the middle of the copy; the sender is killed right after.
TEST_P(SingleCopy, AVanishingSenderFailsTheReceiveInTimeAndNoBytePastIt) {
    const bool refused = GetParam();
    pelk_test::PortBlock ports(4);
    const std::string addrs[2] = {"127.0.0.1", "127.0.0.1"};
    const uint16_t portList[2] = {ports.Port(1), ports.Port(2)};
    const uint32_t ranks[2] = {0, 1};
    auto results = pelk_test::RunRanksAsProcesses(2, [&](int me) {
        infra_testing::SendByReferenceFrom(64 << 10);
        infra_testing::RefuseReferenceReads(refused);
        auto link = fabric_test::MakeLink(
            fabric_test::Road::SHM,
            fabric_test::SpecFor(me, "single-copy", addrs, portList, ranks, TIMEOUT_MS));
        if (fabric_test::InitLink(*link) != PELK_OK) {
            return 2;
        }
        if (me == 1) {
            char *buf = static_cast<char *>(
                mmap(nullptr, MSG, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
            if (buf == MAP_FAILED) {
                return 3;
            }
            std::memset(buf, 0x11, MSG);
            // The peer sends the go once its receive is posted, however long it takes to
            // get there.
            char go = 0;
            pelk::LinkRequest goReq;
            if (link->Irecv(9, &go, 1, goReq) != PELK_OK ||
                Finish(*link, goReq, std::chrono::seconds(60)) != PELK_OK) {
                return 4;
            }
            if (!refused) {
                // Read by reference: the second half is gone before the peer reads it.
                (void)mprotect(buf + MSG / 2, MSG / 2, PROT_NONE);
            }
            pelk::LinkRequest req;
            (void)link->Isend(1, buf, MSG, req);
            if (refused) {
                // Over the ring the bytes have left once it completes.
                (void)Finish(*link, req, std::chrono::seconds(60));
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            raise(SIGKILL);
            return 5;
        }
        std::vector<char> buf(MSG + CANARY, 0x5a);
        pelk::LinkRequest req;
        if (link->Irecv(1, buf.data(), MSG, req) != PELK_OK) {
            return 6;
        }
        const char go = 1;
        if (link->Send(9, &go, 1) != PELK_OK) {
            return 7;
        }
        const auto start = Clock::now();
        const PelkResult ret = Finish(*link, req, std::chrono::seconds(60));
        if (refused) {
            EXPECT_EQ(ret, PELK_OK) << "the ring carried every byte before the sender died";
            EXPECT_EQ(buf[MSG - 1], 0x11);
        } else {
            EXPECT_EQ(ret, PELK_E_NET);
            EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2 * TIMEOUT_MS));
        }
        for (uint64_t i = MSG; i < MSG + CANARY; ++i) {
            if (buf[i] != 0x5a) {
                ADD_FAILURE() << "byte " << i - MSG << " past the receive was written";
                break;
            }
        }
        (void)link->DeInit();
        return 0;
    });
    ASSERT_EQ(results.size(), 2U);
    EXPECT_EQ(results[0].exitCode, 0);
    EXPECT_EQ(results[1].signal, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(ByReferenceAndRingOnly, SingleCopy, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? "RingOnly" : "ByReference";
                         });

// The kernel lets the link read its peer at set-up and refuses every copy after: each
// message, the first one included, arrives byte-exact through the ring, posted or late,
// in order with the small ones between, and the fallback is logged once, at info.
TEST(SingleCopyRefused, EveryMessageFallsBackToTheRingAndTheSwitchIsLoggedOnce) {
    pelk_test::PortBlock ports(4);
    const std::string addrs[2] = {"127.0.0.1", "127.0.0.1"};
    const uint16_t portList[2] = {ports.Port(1), ports.Port(2)};
    const uint32_t ranks[2] = {0, 1};
    const uint64_t sizes[] = {64u << 10, (3u << 20) + 7, 64u << 10, 1u << 20};
    infra_testing::SendByReferenceFrom(64 << 10);
    infra_testing::RefuseReferenceCopies(true);
    log_testing::SetLogLevel(1);
    log_testing::LogCapture logs;
    pelk_test::RunRanksAsThreads(2, [&](int me) {
        auto link = fabric_test::MakeLink(
            fabric_test::Road::SHM,
            fabric_test::SpecFor(me, "copy-refused", addrs, portList, ranks, TIMEOUT_MS));
        ASSERT_EQ(fabric_test::InitLink(*link), PELK_OK);
        for (size_t i = 0; i < sizeof(sizes) / sizeof(sizes[0]); ++i) {
            const uint32_t seed = static_cast<uint32_t>(i + 1);
            std::vector<uint8_t> buf(sizes[i]);
            if (me == 0) {
                fabric_test::FillPattern(buf, seed);
                pelk::LinkRequest req;
                ASSERT_EQ(link->Isend(1, buf.data(), buf.size(), req), PELK_OK);
                const char small = static_cast<char>(i);
                ASSERT_EQ(link->Send(2, &small, 1), PELK_OK);
                ASSERT_EQ(link->Wait(req), PELK_OK) << "message " << i;
                continue;
            }
            // Even messages find their receive posted, odd ones arrive first.
            pelk::LinkRequest req;
            if (i % 2 == 0) {
                ASSERT_EQ(link->Irecv(1, buf.data(), buf.size(), req), PELK_OK);
            }
            char small = -1;
            ASSERT_EQ(link->Recv(2, &small, 1), PELK_OK);
            EXPECT_EQ(small, static_cast<char>(i));
            if (i % 2 == 1) {
                ASSERT_EQ(link->Irecv(1, buf.data(), buf.size(), req), PELK_OK);
            }
            ASSERT_EQ(link->Wait(req), PELK_OK) << "message " << i;
            EXPECT_EQ(req.Status().bytes, sizes[i]);
            EXPECT_TRUE(fabric_test::SamePattern(buf, seed)) << "message " << i;
        }
        EXPECT_EQ(link->DeInit(), PELK_OK);
    });
    infra_testing::RefuseReferenceCopies(false);
    infra_testing::SendNothingByReference();
    log_testing::ResetSettings();
    EXPECT_EQ(logs.Count("refused a read by reference"), 1u);
    for (const auto &line : logs.Lines()) {
        if (line.text.find("refused a read by reference") != std::string::npos) {
            EXPECT_EQ(line.level, 1) << line.text;
        }
    }
}

// Between two processes whose links exchanged their arenas, a large message from arena
// memory is copied through the mapping -- also where the kernel refuses reads by
// reference -- into posted and late receives; smaller ones, and private memory, go
// through the ring.  Every byte arrives.
TEST(SingleCopyArena, ArenaMessagesGoThroughTheMappingAndTheRestThroughTheRing) {
    struct Case {
        uint64_t size;
        bool arena;
        bool late;
        bool mapped;  // expected to go through the mapping
    };
    const Case cases[] = {
        {(3u << 20) + 7, true, false, true},
        {64u << 10, true, true, true},
        {(64u << 10) - 1, true, false, false},
        {1u << 20, false, true, false},
    };
    pelk_test::PortBlock ports(4);
    const std::string addrs[2] = {"127.0.0.1", "127.0.0.1"};
    const uint16_t portList[2] = {ports.Port(1), ports.Port(2)};
    const uint32_t ranks[2] = {0, 1};
    auto results = pelk_test::RunRanksAsProcesses(2, [&](int me) {
        infra_testing::RefuseReferenceReads(true);
        infra_testing::SendArenaByReferenceFrom(64 << 10);
        infra_testing::NetCallRecorder calls;
        pelk::TransportShmEvent link(
            fabric_test::SpecFor(me, "arena-copy", addrs, portList, ranks, TIMEOUT_MS));
        pelk::TransportShmEventMember member;
        member.peerRank = ranks[1 - me];
        if (link.Init(member) != PELK_OK) {
            return 2;
        }
        size_t expectMapped = 0;
        for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
            const Case &c = cases[i];
            expectMapped += c.mapped ? 1 : 0;
            const uint32_t seed = static_cast<uint32_t>(i + 11);
            std::vector<uint8_t> pattern(c.size);
            fabric_test::FillPattern(pattern, seed);
            pelk::DeviceMem dev = pelk::DeviceMem::alloc(c.size);
            std::vector<uint8_t> priv(c.size, 0);
            uint8_t *buf = c.arena ? static_cast<uint8_t *>(dev.ptr()) : priv.data();
            if (buf == nullptr) {
                return 3;
            }
            pelk::LinkRequest req;
            if (me == 0) {
                // One message at a time: the receiver counts the copies of each.
                char go = 0;
                std::memcpy(buf, pattern.data(), c.size);
                if (link.Recv(3, &go, 1) != PELK_OK || link.Isend(1, buf, c.size, req) != PELK_OK ||
                    link.Wait(req) != PELK_OK) {
                    return 4;
                }
                continue;
            }
            std::vector<uint8_t> in(c.size + CANARY, 0x5a);
            if (!c.late && link.Irecv(1, in.data(), c.size, req) != PELK_OK) {
                return 7;
            }
            const char go = 1;
            if (link.Send(3, &go, 1) != PELK_OK) {
                return 4;
            }
            if (c.late) {
                int flag = 0;
                pelk::LinkMessage *msg = nullptr;
                const auto end = Clock::now() + std::chrono::milliseconds(TIMEOUT_MS);
                while (flag == 0) {
                    if (link.Improbe(1, flag, msg) != PELK_OK || Clock::now() > end) {
                        return 5;
                    }
                }
                if (link.Imrecv(msg, in.data(), c.size, req) != PELK_OK) {
                    return 6;
                }
            }
            if (link.Wait(req) != PELK_OK) {
                return 8;
            }
            EXPECT_EQ(std::memcmp(in.data(), pattern.data(), c.size), 0) << "case " << i;
            EXPECT_EQ(in[c.size], 0x5a) << "case " << i;
            EXPECT_EQ(calls.Calls({"ArenaCopy("}).size(), expectMapped) << "case " << i;
        }
        // Both ends are done before either one's memory goes.
        const char bye = 1;
        char got = 0;
        if (link.Send(2, &bye, 1) != PELK_OK || link.Recv(2, &got, 1) != PELK_OK) {
            return 9;
        }
        (void)link.DeInit();
        return ::testing::Test::HasFailure() ? 10 : 0;
    });
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
}

}  // namespace
}  // namespace single_copy_test
