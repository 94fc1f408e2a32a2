// Emulated RDMA: remote writes and reads land only inside a registered range and only
// with its key; the other roads refuse remote memory operations.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fabric_test_util.h"
#include "harness/multi_rank.h"
#include "infra/net/network_manager.h"
#include "infra/net/ra_function.h"
#include "infra_testing/net_testing.h"

namespace rdma_test {
namespace {

using fabric_test::Road;
using pelk::LinkRequest;
using pelk::TransportHeterog;

struct Region {
    uint64_t addr;
    uint32_t key;
    uint64_t size;
};

class RdmaRoads : public ::testing::TestWithParam<Road> {
protected:
    // End 0 owns `target` and registers it; end 1 runs `body` with the region's
    // description; end 0 then checks the target.
    void Run(uint32_t streams, const std::function<void(TransportHeterog &, const Region &)> &body,
             const std::function<void(std::vector<uint8_t> &)> &check) {
        const std::string addrs[2] = {pelk_test::ServerAddress(0), pelk_test::ServerAddress(1)};
        const uint16_t ports[2] = {block_.Port(1), block_.Port(2)};
        const uint32_t ranks[2] = {0, 1};
        // Both ends run as threads of one process. End 0's target is 3 MiB (3145728 bytes) filled
        // with 0xEE, so any byte that no remote write reached still reads 0xEE when `check` runs.
        pelk_test::RunRanksAsThreads(2, [&](int me) {
            auto spec = fabric_test::SpecFor(me, "rdma", addrs, ports, ranks, 10000);
            spec.streamNum = streams;
            auto link = fabric_test::MakeLink(GetParam(), spec);
            ASSERT_EQ(fabric_test::InitLink(*link), PELK_OK);
            if (me == 0) {
                std::vector<uint8_t> target(3 << 20, 0xEE);
                // The key starts at 0 and is filled in by RegMr before the region is sent. The
                // address is end 0's own pointer, and end 1 uses it as the remote address.
                Region r{reinterpret_cast<uintptr_t>(target.data()), 0, target.size()};
                ASSERT_EQ(link->RegMr(target.data(), target.size(), r.key), PELK_OK);
                // The region is sent only after registration succeeds. End 0 then blocks on tag 2,
                // so the target stays alive and registered for as long as `body` runs on end 1.
                ASSERT_EQ(link->Send(1, &r, sizeof(r)), PELK_OK);
                char done = 0;
                ASSERT_EQ(link->Recv(2, &done, 1), PELK_OK);
                // Registered memory outlives its registration: end the link first.
                EXPECT_EQ(link->DeInit(), PELK_OK);
                // The check runs only after the link has ended, so no remote operation can still
                // be writing into the target while it is inspected.
                check(target);
            } else {
                Region r{};
                ASSERT_EQ(link->Recv(1, &r, sizeof(r)), PELK_OK);
                // A failed ASSERT inside `body` returns only from `body`. End 1 still sends
                // `done`, so end 0 does not wait forever on tag 2.
                body(*link, r);
                const char done = 1;
                ASSERT_EQ(link->Send(2, &done, 1), PELK_OK);
            }
            EXPECT_EQ(link->DeInit(), PELK_OK);
        });
    }

    pelk_test::PortBlock block_{8};
};

TEST_P(RdmaRoads, WriteAndReadInsideTheRegisteredRange) {
    // The same exchange runs once over one stream and once over four. Each Run builds fresh links
    // on the same ports, one after the other.
    for (uint32_t streams : {1u, 4u}) {
        Run(
            streams,
            [](TransportHeterog &link, const Region &r) {
                // The buffer holds (2 << 20) + 17 = 2097169 bytes. Written at offset 100, it
                // reaches byte 2097268, well inside the 3145728-byte target.
                std::vector<uint8_t> src((2 << 20) + 17);
                fabric_test::FillPattern(src, 99);
                LinkRequest w;
                ASSERT_EQ(link.Write(src.data(), r.addr + 100, r.key, src.size(), w), PELK_OK);
                ASSERT_EQ(link.Wait(w), PELK_OK);
                std::vector<uint8_t> back(src.size());
                LinkRequest rd;
                ASSERT_EQ(link.Read(back.data(), r.addr + 100, r.key, back.size(), rd), PELK_OK);
                ASSERT_EQ(link.Wait(rd), PELK_OK);
                // The read-back is checked on end 1 before end 0 looks at the target. Together
                // they cover both directions of the remote copy.
                EXPECT_EQ(back, src);
            },
            [](std::vector<uint8_t> &target) {
                std::vector<uint8_t> want((2 << 20) + 17);
                fabric_test::FillPattern(want, 99);
                EXPECT_EQ(std::memcmp(target.data() + 100, want.data(), want.size()), 0);
                // Byte 99 and byte 100 + size are the two neighbours of the written range. Both
                // still holding 0xEE shows the write stopped exactly at both edges.
                EXPECT_EQ(target[99], 0xEE);
                EXPECT_EQ(target[100 + want.size()], 0xEE);
            });
    }
}

TEST_P(RdmaRoads, RefusesWrongKeysAndRangesAndLeavesMemoryAlone) {
    Run(
        1,
        [](TransportHeterog &link, const Region &r) {
            std::vector<uint8_t> src(64, 0x11);
            struct Case {
                const char *what;
                uint64_t addr;
                uint32_t key;
                uint64_t size;
            };
            // Each case breaks one rule. r.key + 1 is a key other than the one granted, r.addr - 8
            // starts 8 bytes early, and r.addr + r.size - 32 with 64 bytes runs 32 bytes past the
            // end. 0x1000 lies outside the target but carries the right key.
            const Case cases[] = {
                {"wrong key", r.addr, r.key + 1, 64},
                {"before the range", r.addr - 8, r.key, 64},
                {"past the end", r.addr + r.size - 32, r.key, 64},
                {"unregistered memory", 0x1000, r.key, 64},
            };
            for (const auto &c : cases) {
                LinkRequest w;
                // Posting always succeeds. The refusal shows up only when Wait returns PELK_E_NET.
                // For reads, the local buffer must keep its 0x22 fill, because nothing may be
                // copied back.
                ASSERT_EQ(link.Write(src.data(), c.addr, c.key, c.size, w), PELK_OK) << c.what;
                EXPECT_EQ(link.Wait(w), PELK_E_NET) << c.what;
                std::vector<uint8_t> back(64, 0x22);
                LinkRequest rd;
                ASSERT_EQ(link.Read(back.data(), c.addr, c.key, c.size, rd), PELK_OK) << c.what;
                EXPECT_EQ(link.Wait(rd), PELK_E_NET) << c.what;
                EXPECT_EQ(back, std::vector<uint8_t>(64, 0x22)) << c.what;
            }
            // The link is still usable after refusals.
            LinkRequest ok;
            // This write covers exactly the last 64 bytes, from r.addr + r.size - 64 up to the
            // end. It is the only write `check` expects to find.
            ASSERT_EQ(link.Write(src.data(), r.addr + r.size - 64, r.key, 64, ok), PELK_OK);
            EXPECT_EQ(link.Wait(ok), PELK_OK);
        },
        [](std::vector<uint8_t> &target) {
            const size_t n = target.size();
            // All but the last 64 bytes (3145664 of them) must still be 0xEE, and the last 64 must
            // be 0x11. So none of the refused writes touched the target.
            EXPECT_EQ(std::count(target.begin(), target.end() - 64, 0xEE),
                      static_cast<long>(n - 64));
            EXPECT_EQ(std::count(target.end() - 64, target.end(), 0x11), 64);
        });
}

// This test builds its own link instead of using Run, because end 0 must deregister the range
// before it sends the region's description.
TEST_P(RdmaRoads, DeregisteredRangeIsRefused) {
    const std::string addrs[2] = {pelk_test::ServerAddress(0), pelk_test::ServerAddress(1)};
    const uint16_t ports[2] = {block_.Port(1), block_.Port(2)};
    const uint32_t ranks[2] = {0, 1};
    pelk_test::RunRanksAsThreads(2, [&](int me) {
        auto link = fabric_test::MakeLink(
            GetParam(), fabric_test::SpecFor(me, "dereg", addrs, ports, ranks, 10000));
        ASSERT_EQ(fabric_test::InitLink(*link), PELK_OK);
        if (me == 0) {
            std::vector<uint8_t> target(4096, 0);
            Region r{reinterpret_cast<uintptr_t>(target.data()), 0, target.size()};
            ASSERT_EQ(link->RegMr(target.data(), target.size(), r.key), PELK_OK);
            // A second deregistration of the same address reports PELK_E_MISSING, since the
            // registration was removed by the first one.
            ASSERT_EQ(link->DeRegMr(target.data()), PELK_OK);
            EXPECT_EQ(link->DeRegMr(target.data()), PELK_E_MISSING);
            ASSERT_EQ(link->Send(1, &r, sizeof(r)), PELK_OK);
            char done = 0;
            ASSERT_EQ(link->Recv(2, &done, 1), PELK_OK);
            // The range is unchanged after end 1's refused write. End 0 checks this only after end
            // 1 has seen the refusal and sent `done`.
            EXPECT_EQ(target, std::vector<uint8_t>(4096, 0));
        } else {
            Region r{};
            ASSERT_EQ(link->Recv(1, &r, sizeof(r)), PELK_OK);
            const char v[8] = {1, 2, 3, 4, 5, 6, 7, 8};
            LinkRequest w;
            ASSERT_EQ(link->Write(v, r.addr, r.key, sizeof(v), w), PELK_OK);
            // The key end 1 holds was valid before deregistration. The refusal shows the
            // deregistered range is no longer honoured under it.
            EXPECT_EQ(link->Wait(w), PELK_E_NET);
            const char done = 1;
            ASSERT_EQ(link->Send(2, &done, 1), PELK_OK);
        }
        EXPECT_EQ(link->DeInit(), PELK_OK);
    });
}

INSTANTIATE_TEST_SUITE_P(RdmaRoadsOnly, RdmaRoads,
                         ::testing::Values(Road::ROCE, Road::HETEROG_ROCE, Road::EVENT_ROCE),
                         [](const ::testing::TestParamInfo<Road> &info) {
                             return fabric_test::RoadName(info.param);
                         });

// These links are made but never initialised, so the refusals come before any connection exists.
// The 100 ms build time-out is never used.
TEST(OtherRoads, RefuseRemoteMemoryOperations) {
    pelk_test::PortBlock block(8);
    const std::string addrs[2] = {pelk_test::ServerAddress(0), pelk_test::ServerAddress(1)};
    const uint16_t ports[2] = {block.Port(1), block.Port(2)};
    const uint32_t ranks[2] = {0, 1};
    for (Road road : {Road::SHM, Road::TCP}) {
        auto link =
            fabric_test::MakeLink(road, fabric_test::SpecFor(0, "x", addrs, ports, ranks, 100));
        uint32_t key = 0;
        char buf[8] = {0};
        LinkRequest req;
        EXPECT_EQ(link->RegMr(buf, sizeof(buf), key), PELK_E_UNSUPPORTED);
        EXPECT_EQ(link->Write(buf, 0x1000, 1, sizeof(buf), req), PELK_E_UNSUPPORTED);
        EXPECT_EQ(link->Read(buf, 0x1000, 1, sizeof(buf), req), PELK_E_UNSUPPORTED);
    }
}

TEST(QueuePairs, DepthOfTheNicBoundsAndCountsRdmaLinks) {
    pelk_test::PortBlock block(8);
    const std::string addrs[2] = {pelk_test::ServerAddress(0), pelk_test::ServerAddress(1)};
    const uint16_t ports[2] = {block.Port(1), block.Port(2)};
    const uint32_t ranks[2] = {0, 1};
    // The writing end's NIC allows two outstanding remote operations per link.
    auto &nm = pelk::NetworkManager::GetInstance(0);
    ASSERT_EQ(nm.InitRdmaHandle(0, fabric_test::Ip(addrs[1]), false, false), PELK_OK);
    pelk::TagRaResourceInfo info;
    ASSERT_EQ(nm.GetRaResourceInfo(info), PELK_OK);
    // The RDMA handle is looked up by the IP of addrs[1], the same NIC the depth is set on and the
    // count is read from.
    void *handle = info.nicSocketMap[fabric_test::Ip(addrs[1])].nicRdmaHandle;
    ASSERT_NE(handle, nullptr);
    uint32_t depth = 0;
    uint32_t qpNum = 0;
    // The depth is set to 2 before any link exists, so every ROCE link built below is bounded by
    // it.
    ASSERT_EQ(pelk::OrlaRaSetQpDepth(handle, 2, qpNum), PELK_OK);
    pelk_test::RunRanksAsThreads(2, [&](int me) {
        auto link = fabric_test::MakeLink(
            Road::ROCE, fabric_test::SpecFor(me, "qp", addrs, ports, ranks, 10000));
        ASSERT_EQ(fabric_test::InitLink(*link), PELK_OK);
        if (me == 0) {
            std::vector<uint8_t> target(1 << 16, 0);
            Region r{reinterpret_cast<uintptr_t>(target.data()), 0, target.size()};
            ASSERT_EQ(link->RegMr(target.data(), target.size(), r.key), PELK_OK);
            ASSERT_EQ(link->Send(1, &r, sizeof(r)), PELK_OK);
            char done = 0;
            ASSERT_EQ(link->Recv(2, &done, 1), PELK_OK);
            EXPECT_EQ(link->DeInit(), PELK_OK);
            for (size_t i = 0; i < 16; ++i) {
                // Page i of the target must hold i + 1, so the first byte runs from 1 to 16. This
                // shows every one of the sixteen writes landed in its own page.
                EXPECT_EQ(target[i * 4096], static_cast<uint8_t>(i + 1));
            }
        } else {
            uint32_t d = 0;
            uint32_t n = 0;
            ASSERT_EQ(pelk::OrlaRaGetQpDepth(handle, d, n), PELK_OK);
            EXPECT_EQ(d, 2u);
            // While this link is up, the handle counts one queue pair.
            EXPECT_EQ(n, 1u);
            Region r{};
            ASSERT_EQ(link->Recv(1, &r, sizeof(r)), PELK_OK);
            // Eight times the depth: posting waits for acknowledgements and every write lands.
            std::vector<uint8_t> src(16);
            std::vector<LinkRequest> reqs(16);
            // Sixteen one-byte writes, 4096 bytes apart, are all posted before any Wait. That is
            // eight times the depth of 2, so posting has to wait for acknowledgements on the way.
            for (size_t i = 0; i < 16; ++i) {
                src[i] = static_cast<uint8_t>(i + 1);
                ASSERT_EQ(link->Write(&src[i], r.addr + i * 4096, r.key, 1, reqs[i]), PELK_OK);
            }
            for (auto &q : reqs) {
                EXPECT_EQ(link->Wait(q), PELK_OK);
            }
            const char done = 1;
            ASSERT_EQ(link->Send(2, &done, 1), PELK_OK);
        }
        EXPECT_EQ(link->DeInit(), PELK_OK);
    });
    // Once both ends have ended their links, the handle's count of queue pairs is back to zero.
    ASSERT_EQ(pelk::OrlaRaGetQpDepth(handle, depth, qpNum), PELK_OK);
    EXPECT_EQ(qpNum, 0u);
}

}  // namespace
}  // namespace rdma_test
