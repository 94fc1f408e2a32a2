// Links of two processes on different simulated servers over TCP.  A link of several
// streams spreads them over a small bundle of connections of the pair and stripes large
// messages over them; everything else keeps to the pair's first connection.  Every size
// arrives byte-exact and nothing is written past a receive; a sender that dies or stops
// half way through a striped message fails the receive within the link time-out; and a
// garbled or cut frame on any connection of the bundle fails every link of the pair.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fabric_test_util.h"
#include "harness/multi_rank.h"
#include "infra_testing/net_testing.h"
#include "infra_testing/raw_peer.h"

namespace tcp_bundle_test {
namespace {

using fabric_test::Road;
using infra_testing::RawFrame;
using infra_testing::RawHello;
using infra_testing::RawLinkPeer;
using pelk::LinkRequest;
using pelk::LinkStatus;
using pelk::TransportHeterog;
using Clock = std::chrono::steady_clock;

// Messages from this size on are striped over a link's streams.
constexpr uint64_t STRIPE = 1ULL << 20;
#if !defined(__SANITIZE_THREAD__)
// Several of the engine's 8 MiB copy chunks, an odd tail.
constexpr uint64_t HUGE_MSG = (24ULL << 20) + 4097;
#endif
constexpr size_t GUARD = 4096;
constexpr uint8_t GUARD_BYTE = 0xC3;
constexpr int64_t BUILD_TIME_OUT_MS = 30000;
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int64_t SLACK_MS = 6000;
#else
constexpr int64_t SLACK_MS = 2000;
#endif

// A receive buffer of `n` bytes followed by a guard that no receive may touch.
struct Guarded {
    explicit Guarded(uint64_t n) : bytes(n + GUARD, GUARD_BYTE), size(n) {}
    uint8_t *Data() { return bytes.data(); }
    bool GuardIntact() const {
        for (size_t i = 0; i < GUARD; ++i) {
            if (bytes[size + i] != GUARD_BYTE) {
                return false;
            }
        }
        return true;
    }
    bool Holds(uint32_t seed) const {
        std::vector<uint8_t> got(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(size));
        return fabric_test::SamePattern(got, seed);
    }
    std::vector<uint8_t> bytes;
    uint64_t size;
};

// End `me` of a link between rank 0 on server 0 and rank 1 on server 1.
std::unique_ptr<TransportHeterog> PairLink(const pelk_test::PortBlock &block, int me,
                                           const std::string &tag, uint32_t streams) {
    const std::string addrs[2] = {pelk_test::ServerAddress(0), pelk_test::ServerAddress(1)};
    const uint16_t ports[2] = {block.Port(1), block.Port(2)};
    const uint32_t ranks[2] = {0, 1};
    auto spec = fabric_test::SpecFor(me, tag, addrs, ports, ranks, BUILD_TIME_OUT_MS);
    spec.streamNum = streams;
    return fabric_test::MakeLink(Road::TCP, spec);
}

TEST(TcpBundle, EverySizeArrivesByteExactBothWaysOverTheBundle) {
    std::vector<uint64_t> sizes = {0, 1, STRIPE - 1, STRIPE, STRIPE + 1, 3 * STRIPE + 4097};
#if !defined(__SANITIZE_THREAD__)
    sizes.push_back(HUGE_MSG);  // (under the thread sanitizer it outlasts the deadline)
#endif
    pelk_test::PortBlock block(8);
    const auto results = pelk_test::RunRanksAsProcesses(2, [&](int me) -> int {
        if (!pelk_test::RanksMeet()) {
            return 4;
        }
        const int socketsBefore = pelk_test::SocketCount();
        auto bundle = PairLink(block, me, "bundle", 4);
        auto single = PairLink(block, me, "single", 1);
        if (fabric_test::InitLink(*bundle) != PELK_OK ||
            fabric_test::InitLink(*single) != PELK_OK) {
            return 2;
        }
        if (me == 1) {
            // The connecting end: four connections to the peer, however many links.
            EXPECT_EQ(pelk_test::SocketCount() - socketsBefore, 4);
        }
        const char go = 1;
        char got = 0;
        for (uint64_t n : sizes) {
            const auto seed = static_cast<uint32_t>(n);
            // Rank 1 sends to a posted receive; rank 0 sends one that is received late.
            if (me == 1) {
                std::vector<uint8_t> out(n);
                fabric_test::FillPattern(out, seed);
                EXPECT_EQ(single->Recv(1, &got, 1), PELK_OK) << n;  // rank 0 posted
                EXPECT_EQ(bundle->Send(2, out.data(), n), PELK_OK) << n;
                EXPECT_EQ(single->Recv(3, &got, 1), PELK_OK) << n;  // rank 0 sent its own
                Guarded in(n);
                LinkStatus st;
                EXPECT_EQ(bundle->Recv(4, in.Data(), n, &st), PELK_OK) << n;
                EXPECT_EQ(st.bytes, n);
                EXPECT_TRUE(in.Holds(seed + 1)) << n;
                EXPECT_TRUE(in.GuardIntact()) << n;
            } else {
                Guarded in(n);
                LinkRequest req;
                EXPECT_EQ(bundle->Irecv(2, in.Data(), n, req), PELK_OK) << n;
                EXPECT_EQ(single->Send(1, &go, 1), PELK_OK) << n;
                EXPECT_EQ(bundle->Wait(req), PELK_OK) << n;
                EXPECT_EQ(req.Status().bytes, n);
                EXPECT_TRUE(in.Holds(seed)) << n;
                EXPECT_TRUE(in.GuardIntact()) << n;
                std::vector<uint8_t> out(n);
                fabric_test::FillPattern(out, seed + 1);
                EXPECT_EQ(bundle->Send(4, out.data(), n), PELK_OK) << n;
                EXPECT_EQ(single->Send(3, &go, 1), PELK_OK) << n;
            }
            if (::testing::Test::HasFailure()) {
                return 3;
            }
        }
        // Both links end in order.
        EXPECT_EQ(single->Send(5, &go, 1), PELK_OK);
        EXPECT_EQ(single->Recv(5, &got, 1), PELK_OK);
        EXPECT_EQ(bundle->DeInit(), PELK_OK);
        EXPECT_EQ(single->DeInit(), PELK_OK);
        return ::testing::Test::HasFailure() ? 3 : 0;
    });
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
}

// The sender of a striped message dies or stops once the receiver has half of it: the
// receive fails within the link time-out and writes nothing past its buffer.
TEST(TcpBundle, ASenderKilledOrStoppedHalfWayFailsTheReceiveWithinTheTimeOut) {
    constexpr int64_t TIME_OUT_MS = 3000;
    constexpr uint64_t BIG = 32ULL << 20;
    for (int sig : {SIGKILL, SIGSTOP}) {
        SCOPED_TRACE(sig == SIGKILL ? "killed" : "stopped");
        pelk_test::PortBlock block(8);
        int pidPipe[2];
        ASSERT_EQ(pipe(pidPipe), 0);
        const auto results = pelk_test::RunRanksAsProcesses(2, [&](int me) -> int {
            if (!pelk_test::RanksMeet()) {
                return 4;
            }
            auto link = PairLink(block, me, "dies", 4);
            if (fabric_test::InitLink(*link) != PELK_OK) {
                return 2;
            }
            if (me == 1) {
                const pid_t self = getpid();
                if (write(pidPipe[1], &self, sizeof(self)) != sizeof(self)) {
                    return 3;
                }
                std::vector<uint8_t> out(BIG);
                fabric_test::FillPattern(out, 7);
                char go = 0;
                if (link->Recv(2, &go, 1) != PELK_OK) {  // the receiver is ready
                    return 3;
                }
                while (link->Send(1, out.data(), out.size()) == PELK_OK) {
                }
                return 0;  // not reached: the receiver ends this process
            }
            pid_t sender = 0;
            if (read(pidPipe[0], &sender, sizeof(sender)) != sizeof(sender)) {
                return 3;
            }
            std::atomic<int64_t> signalledAt{0};
            infra_testing::SetHalfReadHook(BIG, [&] {
                if (signalledAt.load() == 0) {
                    (void)kill(sender, sig);
                    signalledAt.store(Clock::now().time_since_epoch().count());
                }
            });
            Guarded in(BIG);
            LinkRequest req;
            EXPECT_EQ(link->Irecv(1, in.Data(), BIG, req), PELK_OK);
            const char go = 1;
            EXPECT_EQ(link->Send(2, &go, 1), PELK_OK);
            // The reader fills the posted receive; the wait, bounded by the time-out,
            // begins once the sender was signalled (however slowly half of it came).
            const auto halfBy = Clock::now() + std::chrono::seconds(60);
            while (signalledAt.load() == 0 && Clock::now() < halfBy) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            link->SetOpTimeOut(TIME_OUT_MS);
            EXPECT_EQ(link->Wait(req), PELK_E_NET);
            const auto end = Clock::now();
            infra_testing::ClearHalfReadHook();
            EXPECT_NE(signalledAt.load(), 0);
            const auto since = end - Clock::time_point(Clock::duration(signalledAt.load()));
            EXPECT_LT(since, std::chrono::milliseconds(TIME_OUT_MS + SLACK_MS));
            EXPECT_TRUE(in.GuardIntact());
            if (sig == SIGSTOP) {
                (void)kill(sender, SIGKILL);
            }
            (void)link->DeInit();
            return ::testing::Test::HasFailure() ? 3 : 0;
        });
        close(pidPipe[0]);
        close(pidPipe[1]);
        ASSERT_EQ(results.size(), 2u);
        EXPECT_EQ(results[0].exitCode, 0);
        EXPECT_FALSE(results[0].timedOut);
        EXPECT_EQ(results[1].signal, SIGKILL);
    }
}

// A message probed and received while it still arrives (its reader held half way through
// it): the bytes staged before the receive and those that arrive after it make the whole
// message, byte-exact, over a bundle (slices staged, taken over half way and landed
// whole) and over one stream.  A receive withdrawn meanwhile gets no byte more of it,
// and the link goes on.
struct LateReceive {
    uint32_t streams;
    bool cancel;
};

class TcpBundleLateReceive : public ::testing::TestWithParam<LateReceive> {};

TEST_P(TcpBundleLateReceive, TheBytesStagedAndLandedMakeTheWholeMessage) {
    constexpr uint64_t BIG = (8ULL << 20) + 4097;
    constexpr uint32_t SEED = 11;
    const LateReceive c = GetParam();
    pelk_test::PortBlock block(8);
    const auto results = pelk_test::RunRanksAsProcesses(2, [&](int me) -> int {
        if (!pelk_test::RanksMeet()) {
            return 4;
        }
        auto link = PairLink(block, me, "late", c.streams);
        if (fabric_test::InitLink(*link) != PELK_OK) {
            return 2;
        }
        char go = 1;
        if (me == 1) {
            std::vector<uint8_t> out(BIG);
            fabric_test::FillPattern(out, SEED);
            const uint64_t ping = 0x5157;
            EXPECT_EQ(link->Recv(2, &go, 1), PELK_OK);
            EXPECT_EQ(link->Send(1, out.data(), out.size()), PELK_OK);
            EXPECT_EQ(link->Send(3, &ping, sizeof(ping)), PELK_OK);
            EXPECT_EQ(link->Recv(5, &go, 1), PELK_OK);  // both ends close in order
            EXPECT_EQ(link->DeInit(), PELK_OK);
            return ::testing::Test::HasFailure() ? 3 : 0;
        }
        std::atomic<bool> held{false};
        std::atomic<bool> release{false};
        infra_testing::SetHalfReadHook(BIG, [&] {
            held.store(true);
            const auto end = Clock::now() + std::chrono::seconds(30);
            while (!release.load() && Clock::now() < end) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        Guarded in(BIG);
        EXPECT_EQ(link->Send(2, &go, 1), PELK_OK);
        const auto giveUp = Clock::now() + std::chrono::seconds(30);
        while (!held.load() && Clock::now() < giveUp) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_TRUE(held.load());
        // Its header came before half of its bytes: the message waits to be probed.
        int flag = 0;
        pelk::LinkMessage *msg = nullptr;
        EXPECT_EQ(link->Improbe(1, flag, msg), PELK_OK);
        EXPECT_EQ(flag, 1);
        LinkRequest req;
        if (flag == 1) {
            EXPECT_EQ(link->Imrecv(msg, in.Data(), BIG, req), PELK_OK);
        }
        std::vector<uint8_t> before;
        if (c.cancel) {
            EXPECT_EQ(link->Cancel(req), PELK_E_RETRY);
            before = in.bytes;
        }
        release.store(true);
        if (c.cancel) {
            // The ping comes after the message: its reader is past it by then.
            uint64_t ping = 0;
            EXPECT_EQ(link->Recv(3, &ping, sizeof(ping)), PELK_OK);
            EXPECT_EQ(ping, 0x5157u);
            EXPECT_TRUE(in.bytes == before) << "bytes written after the receive was withdrawn";
        } else {
            EXPECT_EQ(link->Wait(req), PELK_OK);
            EXPECT_EQ(req.Status().bytes, BIG);
            EXPECT_TRUE(in.Holds(SEED));
            EXPECT_TRUE(in.GuardIntact());
            uint64_t ping = 0;
            EXPECT_EQ(link->Recv(3, &ping, sizeof(ping)), PELK_OK);
        }
        infra_testing::ClearHalfReadHook();
        EXPECT_EQ(link->Send(5, &go, 1), PELK_OK);
        EXPECT_EQ(link->DeInit(), PELK_OK);
        return ::testing::Test::HasFailure() ? 3 : 0;
    });
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
}

INSTANTIATE_TEST_SUITE_P(StripedAndOneStream, TcpBundleLateReceive,
                         ::testing::Values(LateReceive{4, false}, LateReceive{1, false},
                                           LateReceive{1, true}),
                         [](const ::testing::TestParamInfo<LateReceive> &info) {
                             return std::to_string(info.param.streams) + "Streams" +
                                    (info.param.cancel ? "Withdrawn" : "Received");
                         });

// A hand-played peer spreads a four-stream link over two connections and runs a
// one-stream link on the first; a garbled or cut frame on the second connection fails
// both links at once (their waits would last a minute).
class TcpBundleGarbled : public ::testing::Test {
protected:
    // Bounds the building of the links only (their waits are set to a minute after): a
    // busy machine may take seconds to run the hand-played peer's connects.
    static constexpr int64_t TIME_OUT_MS = 10000;
    static constexpr uint32_t LINK_RANK = 3;  // listens: the smaller rank accepts
    static constexpr uint32_t PEER_RANK = 7;

    RawHello HelloFor(const std::string &tag, uint16_t streams) const {
        RawHello h;
        h.tag = tag;
        h.srcRank = PEER_RANK;
        h.dstRank = LINK_RANK;
        h.fromAddr = pelk_test::ServerAddress(1);
        h.fromPort = block_.Port(2);
        h.toAddr = pelk_test::ServerAddress(0);
        h.toPort = block_.Port(1);
        h.streams = streams;
        return h;
    }

    std::unique_ptr<TransportHeterog> LinkFor(const std::string &tag, uint32_t streams) const {
        const std::string addrs[2] = {pelk_test::ServerAddress(0), pelk_test::ServerAddress(1)};
        const uint16_t ports[2] = {block_.Port(1), block_.Port(2)};
        const uint32_t ranks[2] = {LINK_RANK, PEER_RANK};
        auto spec = fabric_test::SpecFor(0, tag, addrs, ports, ranks, TIME_OUT_MS);
        spec.streamNum = streams;
        return fabric_test::MakeLink(Road::TCP, spec);
    }

    // Builds the four-stream link over two connections (streams 0 and 2 on the first,
    // 1 and 3 on the second) and the one-stream link on the first.
    void Connect() {
        bundle_ = LinkFor("bundle", 4);
        single_ = LinkFor("single", 1);
        PelkResult built = PELK_E_INNER;
        std::thread init([&] { built = fabric_test::InitLink(*bundle_); });
        RawHello h = HelloFor("bundle", 4);
        h.nonce = 0x5eed;
        h.only = {0, 2};
        uint32_t status = 0;
        const PelkResult first = RawLinkPeer::Connect(h, TIME_OUT_MS + 1000, first_, status);
        h.only = {1, 3};
        const PelkResult second = RawLinkPeer::Connect(h, TIME_OUT_MS + 1000, second_, status);
        init.join();
        ASSERT_EQ(first, PELK_OK);
        ASSERT_EQ(second, PELK_OK);
        ASSERT_EQ(built, PELK_OK);
        std::thread initSingle([&] { built = fabric_test::InitLink(*single_); });
        const PelkResult more = first_->OpenMore(HelloFor("single", 1), TIME_OUT_MS + 1000, status);
        initSingle.join();
        ASSERT_EQ(more, PELK_OK) << "status " << status;
        ASSERT_EQ(built, PELK_OK);
        // Waits as long as the test: only the failure of the bundle may end them.
        bundle_->SetOpTimeOut(60000);
        single_->SetOpTimeOut(60000);
    }

    void TearDown() override {
        for (auto *p : {&first_, &second_}) {
            if (*p != nullptr) {
                (*p)->Close();
            }
        }
        for (auto *l : {&bundle_, &single_}) {
            if (*l != nullptr) {
                EXPECT_EQ((*l)->DeInit(), PELK_OK);
            }
        }
    }

    pelk_test::PortBlock block_{8};
    std::unique_ptr<TransportHeterog> bundle_;
    std::unique_ptr<TransportHeterog> single_;
    std::unique_ptr<RawLinkPeer> first_;   // streams 0 and 2 of "bundle", then "single"
    std::unique_ptr<RawLinkPeer> second_;  // streams 1 and 3 of "bundle"
};

TEST_F(TcpBundleGarbled, AGarbledOrCutFrameOnTheSecondConnectionFailsEveryLinkOfThePair) {
    struct Case {
        const char *name;
        std::function<void(RawLinkPeer &)> spoil;
    };
    const Case cases[] = {
        {"garbled",
         [](RawLinkPeer &p) {
             RawFrame f;
             f.magic = 0x20544547;  // "GET "
             (void)p.Write(0, f);
         }},
        {"cut short",
         [](RawLinkPeer &p) {
             // A message of 64 KiB of which only the header and 100 bytes come.
             RawFrame f;
             f.tag = 99;
             f.size = 64 << 10;
             std::vector<uint8_t> part(100);
             fabric_test::FillPattern(part, 1);
             (void)p.Write(0, f, part.data(), part.size());
             p.Close();
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Connect();
        if (HasFatalFailure()) {
            return;
        }
        std::vector<uint8_t> a(64 << 10);
        std::vector<uint8_t> b(64);
        LinkRequest ra;
        LinkRequest rb;
        ASSERT_EQ(bundle_->Irecv(99, a.data(), a.size(), ra), PELK_OK);
        ASSERT_EQ(single_->Irecv(99, b.data(), b.size(), rb), PELK_OK);
        const auto start = Clock::now();
        c.spoil(*second_);
        EXPECT_EQ(bundle_->Wait(ra), PELK_E_NET);
        EXPECT_EQ(single_->Wait(rb), PELK_E_NET);
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(SLACK_MS));
        EXPECT_EQ(bundle_->GetState(), pelk::LINK_STATE_FAILED);
        EXPECT_EQ(single_->GetState(), pelk::LINK_STATE_FAILED);
        char x = 0;
        EXPECT_NE(single_->Send(1, &x, 1), PELK_OK);
        TearDown();
        first_.reset();
        second_.reset();
        bundle_.reset();
        single_.reset();
    }
}

}  // namespace
}  // namespace tcp_bundle_test
