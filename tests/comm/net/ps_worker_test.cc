// Separate processes: one parameter server and three workers on two simulated servers
// open their role resources and build the links of two tags through the network half;
// every link carries bytes that name both ends.  In emulated-RDMA mode the workers also
// write into and read from memory the server registered.  A server whose white list
// leaves a worker out refuses it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/external_input.h"
#include "core_testing/external_input_testing.h"
#include "harness/multi_rank.h"
#include "infra/net/ra_function.h"
#include "infra_testing/net_testing.h"
#include "net_probe.h"

namespace ps_worker_test {
namespace {

using comm_net_test::NetProbe;
using comm_net_test::Node;
using pelk::PelkIpAddress;
using pelk::RoleTableNodeInfoTag;

constexpr uint32_t kRanks = 4;
// Each tag value also serves as the message type of the first exchange on its links.
constexpr int32_t kTags[] = {11, 12};

// The port numbers are fixed before the ranks start, so every rank process sees the same ones.
struct Job {
    uint16_t port[kRanks];   // each rank's link port
    uint16_t inner[kRanks];  // each rank's shared-memory port
};

// Ranks 0 and 1 share server s0, and ranks 2 and 3 share s1.
std::string ServerOf(uint32_t rank) {
    return rank <= 1 ? "s0" : "s1";
}
// Ranks on the same server share an address and differ only by port.
std::string AddrOf(uint32_t rank) {
    return pelk_test::ServerAddress(rank <= 1 ? 0 : 1);
}

// The inner, shared-memory port becomes the node's peerPort.
RoleTableNodeInfoTag NodeOf(const Job &job, uint32_t rank) {
    return Node(rank, ServerOf(rank), AddrOf(rank), job.port[rank], job.inner[rank]);
}

// Rank 0 is the parameter server, ranks 1 (its own server), 2 and 3 the workers.
void SetupRank(NetProbe &p, const Job &job, uint32_t rank) {
    p.EditLayout([&](pelk::PelkImplLayout &l) {
        l.userRank = rank;
        l.realUserRank = rank;
        l.rankSize = kRanks;
        l.serverId = ServerOf(rank);
        l.hostIp = PelkIpAddress(AddrOf(rank));
        l.devIpAddr = {l.hostIp};
        l.deviceLogicId = -1;
        l.ranksPort.assign(job.port, job.port + kRanks);
    });
    // Every rank gets the same role table: rank 0 as the only server, then clients in rank order,
    // so clientsInfo[r - 1] is rank r.
    p.EditNetState([&](pelk::PelkImplNetState &s) {
        s.isWorker = rank == 0 ? 0 : 1;
        s.serversInfo = {NodeOf(job, 0)};
        for (uint32_t r = 1; r < kRanks; ++r) {
            s.clientsInfo.push_back(NodeOf(job, r));
        }
    });
}

// For example, Text(2, 0, 11) is "rank2->rank0 tag11". Because the text names both ends and the
// tag, a message arriving on the wrong link or tag cannot match.
std::string Text(uint32_t from, uint32_t to, int32_t tag) {
    return "rank" + std::to_string(from) + "->rank" + std::to_string(to) + " tag" +
           std::to_string(tag);
}

// The server sends this struct as raw bytes; workers read it back with the same layout.
struct Region {
    uint64_t addr;
    uint32_t key;
};

// Returns 0 when this rank saw no test failure and 1 otherwise; the parent checks these results.
int RunRank(const Job &job, uint32_t rank, bool rdma) {
    core_testing::SetLinkTimeOut(10);
    pelk::SetTcpMode(!rdma);
    NetProbe p;
    SetupRank(p, job, rank);
    const pelk::PelkImplNetState roles = p.GetNetState();
    const RoleTableNodeInfoTag &own =
        rank == 0 ? roles.serversInfo[0] : roles.clientsInfo[rank - 1];
    // The server links to every client, while each worker links only to the server. Workers never
    // link to one another.
    const std::vector<RoleTableNodeInfoTag> &linkPeers =
        rank == 0 ? roles.clientsInfo : roles.serversInfo;
    if (rank == 0) {
        EXPECT_EQ(p.InitPsRaResource(), PELK_OK);
        if (rdma) {
            // The RDMA handle is set up only in emulated-RDMA mode, and only on the server.
            EXPECT_EQ(p.InitPsRdmaHandle(), PELK_OK);
        }
    } else {
        EXPECT_EQ(p.InitWorkerRaResource(), PELK_OK);
    }
    // Both tags at once: two builders per process.
    std::vector<std::thread> builders;
    for (int32_t tag : kTags) {
        builders.emplace_back([&, tag] {
            EXPECT_EQ(p.BuildTransport(own.port, own.peerPort, tag, linkPeers), PELK_OK)
                << "tag " << tag;
        });
    }
    for (auto &b : builders) {
        b.join();
    }
    // Stop early, because the lookups below would touch links that never got built.
    if (::testing::Test::HasFailure()) {
        return 1;
    }
    std::vector<uint32_t> peers;
    if (rank == 0) {
        peers = {1, 2, 3};
    } else {
        peers = {0};
    }
    for (int32_t tag : kTags) {
        for (uint32_t peer : peers) {
            auto link = p.GetTransport(tag, peer);
            EXPECT_NE(link, nullptr) << "tag " << tag << " peer " << peer;
            if (link == nullptr) {
                return 1;
            }
            // A peer on the same server always gets shared memory, whatever the mode; only
            // cross-server links follow the mode.
            EXPECT_STREQ(link->LinkClass(),
                         ServerOf(peer) == p.GetLayout().serverId
                             ? "TransportShmEvent"
                             : (rdma ? "TransportRoce" : "TransportHeterogEventTcp"));
            const std::string mine = Text(rank, peer, tag);
            // Both ends send before they receive, so the test relies on Send completing before the
            // peer's Recv.
            EXPECT_EQ(link->Send(tag, mine.data(), mine.size()), PELK_OK);
            const std::string want = Text(peer, rank, tag);
            std::string got(want.size(), '\0');
            pelk::LinkStatus st;
            EXPECT_EQ(link->Recv(tag, &got[0], got.size(), &st), PELK_OK);
            EXPECT_EQ(got, want);
            EXPECT_EQ(st.bytes, want.size());
        }
    }
    if (rdma) {
        // Remote memory over the links that cross servers.
        const int32_t tag = kTags[0];
        if (rank == 0) {
            // One 1024-word buffer is kept per rank index; only the entries of workers 2 and 3 are
            // used.
            std::vector<std::vector<uint32_t>> slots(kRanks, std::vector<uint32_t>(1024, 0));
            for (uint32_t w : {2u, 3u}) {
                auto link = p.GetTransport(tag, w);
                Region r{reinterpret_cast<uintptr_t>(slots[w].data()), 0};
                // 1024 words of 4 bytes make 4096 bytes. RegMr fills r.key before the region is
                // sent on message type 100.
                EXPECT_EQ(link->RegMr(slots[w].data(), slots[w].size() * 4, r.key), PELK_OK);
                EXPECT_EQ(link->Send(100, &r, sizeof(r)), PELK_OK);
            }
            // Each worker's done byte on type 101 must arrive before its words are checked. Every
            // word must equal w * 1000, for example 2000 for rank 2.
            for (uint32_t w : {2u, 3u}) {
                char done = 0;
                EXPECT_EQ(p.GetTransport(tag, w)->Recv(101, &done, 1), PELK_OK);
                for (uint32_t v : slots[w]) {
                    EXPECT_EQ(v, w * 1000u);
                }
            }
            for (uint32_t w : {2u, 3u}) {
                EXPECT_EQ(p.GetTransport(tag, w)->DeRegMr(slots[w].data()), PELK_OK);
            }
        } else if (rank >= 2) {
            auto link = p.GetTransport(tag, 0);
            Region r{};
            EXPECT_EQ(link->Recv(100, &r, sizeof(r)), PELK_OK);
            std::vector<uint32_t> mine(1024, rank * 1000u);
            pelk::LinkRequest w;
            // The write of the full 4096 bytes completes only through Wait on its request.
            EXPECT_EQ(link->Write(mine.data(), r.addr, r.key, mine.size() * 4, w), PELK_OK);
            EXPECT_EQ(link->Wait(w), PELK_OK);
            std::vector<uint32_t> back(1024, 0);
            pelk::LinkRequest rd;
            EXPECT_EQ(link->Read(back.data(), r.addr, r.key, back.size() * 4, rd), PELK_OK);
            EXPECT_EQ(link->Wait(rd), PELK_OK);
            EXPECT_EQ(back, mine);
            // Outside the range: refused.
            pelk::LinkRequest bad;
            // The address r.addr + 4096 starts just past the registered region. The Write call
            // itself still returns OK; the refusal shows up in Wait.
            EXPECT_EQ(link->Write(mine.data(), r.addr + 4096, r.key, 16, bad), PELK_OK);
            EXPECT_EQ(link->Wait(bad), PELK_E_NET);
            const char done = 1;
            EXPECT_EQ(link->Send(101, &done, 1), PELK_OK);
        }
    }
    // Everybody received everything before anybody tears down.
    for (int32_t tag : kTags) {
        for (uint32_t peer : peers) {
            const char bye = 1;
            // The final byte on type 200 goes both ways on every link of both tags.
            EXPECT_EQ(p.GetTransport(tag, peer)->Send(200, &bye, 1), PELK_OK);
            char got = 0;
            EXPECT_EQ(p.GetTransport(tag, peer)->Recv(200, &got, 1), PELK_OK);
        }
    }
    EXPECT_EQ(rank == 0 ? p.DeinitPsRaResource() : p.DeinitWorkerRaResource(), PELK_OK);
    return ::testing::Test::HasFailure() ? 1 : 0;
}

class PsWorkers : public ::testing::TestWithParam<bool> {
protected:
    // Link ports take indices 1 to 4 and inner ports 11 to 14, so a rank's two ports never
    // collide.
    Job MakeJob() {
        Job job{};
        for (uint32_t r = 0; r < kRanks; ++r) {
            job.port[r] = block_.Port(1 + static_cast<int>(r));
            job.inner[r] = block_.Port(11 + static_cast<int>(r));
        }
        return job;
    }
    pelk_test::PortBlock block_{32};
};

TEST_P(PsWorkers, EveryLinkReachesTheIntendedPeer) {
    const Job job = MakeJob();
    const bool rdma = GetParam();
    // All four processes must finish within 60 seconds.
    auto results = pelk_test::RunRanksAsProcesses(
        kRanks, [&](int rank) { return RunRank(job, static_cast<uint32_t>(rank), rdma); },
        std::chrono::seconds(60));
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
}

INSTANTIATE_TEST_SUITE_P(Modes, PsWorkers, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             // Names the two instances after the transport mode.
                             return info.param ? "EmulatedRdma" : "Tcp";
                         });

TEST(PsWhiteList, WorkerOutsideTheListIsRefused) {
    pelk_test::PortBlock block(32);
    // The workers start their builds once the server's white list is in place.
    int ready[2] = {-1, -1};
    // The pipe is opened before the ranks start, so the server's write end and the workers' read
    // end are shared.
    ASSERT_EQ(pipe(ready), 0);
    Job job{};
    for (uint32_t r = 0; r < kRanks; ++r) {
        job.port[r] = block.Port(1 + static_cast<int>(r));
        job.inner[r] = block.Port(11 + static_cast<int>(r));
    }
    auto results = pelk_test::RunRanksAsProcesses(
        kRanks,
        [&](int r) {
            const uint32_t rank = static_cast<uint32_t>(r);
            core_testing::SetLinkTimeOut(3);
            pelk::SetTcpMode(true);
            NetProbe p;
            SetupRank(p, job, rank);
            if (rank == 0) {
                EXPECT_EQ(p.InitPsRaResource(), PELK_OK);
                // Only the peers of server s0 may reach the server's host address.
                pelk::socket_wlist_info_t entry{};
                // The only allowed address is the server's own host address. Rank 1 shares it
                // through AddrOf, while ranks 2 and 3 use the other server's address.
                std::memcpy(entry.remoteIp, &p.GetLayout().hostIp.GetBinaryAddress(), 16);
                entry.connLimit = pelk::WLIST_DEFAULT_CONN_LIMIT;
                EXPECT_EQ(p.InitVoxWhlistAddImpl(-1, p.GetLayout().hostIp, {entry}), PELK_OK);
                // One byte per worker, so each of the three reads exactly one.
                const char go[kRanks - 1] = {1, 1, 1};
                EXPECT_EQ(write(ready[1], go, sizeof(go)), static_cast<ssize_t>(sizeof(go)));
                // Worker 1 (same server) gets its shared-memory link; 2 and 3 are
                // refused, so the server's build of 2 fails at its time-out.
                EXPECT_EQ(p.BuildTransport(job.port[0], job.inner[0], kTags[0],
                                           {p.GetNetState().clientsInfo[0]}),
                          PELK_OK);
                EXPECT_EQ(p.BuildTransport(job.port[0], job.inner[0], kTags[0],
                                           {p.GetNetState().clientsInfo[1]}),
                          PELK_E_LINK_SETUP);
                EXPECT_GE(infra_testing::RefusedConnections(AddrOf(0), job.port[0]), 1u);
                EXPECT_EQ(p.DeinitPsRaResource(), PELK_OK);
            } else {
                char go = 0;
                // Block until the server has its white list in place.
                EXPECT_EQ(read(ready[0], &go, 1), 1);
                const auto start = std::chrono::steady_clock::now();
                const PelkResult ret = p.BuildTransport(job.port[rank], job.inner[rank], kTags[0],
                                                        p.GetNetState().serversInfo);
                if (rank == 1) {
                    EXPECT_EQ(ret, PELK_OK);
                } else {
                    EXPECT_EQ(ret, PELK_E_LINK_SETUP);
                    // Being refused ends the worker's build in under 2 seconds, well before its
                    // time-out of 3.
                    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
                }
            }
            return ::testing::Test::HasFailure() ? 1 : 0;
        },
        std::chrono::seconds(60));
    // The parent closes both pipe ends once every rank has finished.
    close(ready[0]);
    close(ready[1]);
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
}

}  // namespace
}  // namespace ps_worker_test
