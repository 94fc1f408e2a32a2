// Put and get between processes on each road: two ranks of one simulated server (IPC),
// of two servers (emulated RDMA), and of one server with intra-server RoCE on (RDMA).
// Every byte is checked by the rank that owns the memory.  A second exchange on the same
// connection; then transfers outside the enabled range, after disabling, with a stale
// RDMA key and with forged descriptors, which must fail and leave the owner's bytes
// alone; a forged process id, a process of another user that comes first and a third
// process that knows the tag; and peers that die or stop while a batch runs.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core_testing/external_input_testing.h"
#include "core_testing/profiler_testing.h"
#include "infra/net/mem_region.h"
#include "infra/net/net_layer.h"
#include "infra/net/pelk_socket_manager.h"
#include "infra/net/ra_function.h"
#include "infra/pelk_socket.h"
#include "one_sided_fixture.h"
#include "onesided/pelk_one_sided_conn.h"
#include "onesided/pelk_one_sided_service.h"
#include "runtime/orla_runtime.h"
#include "runtime_testing/runtime_control.h"

namespace one_sided_multiproc_test {
namespace {

using namespace pelk;
using onesided_test::ConfigureRoad;
using onesided_test::Fill;
using onesided_test::LINK_TIME_OUT_S;
using onesided_test::MakeComm;
using onesided_test::MakeRankTable;
using onesided_test::Pair;
using onesided_test::Road;
using onesided_test::Session;
using onesided_test::Target;

const Road ROADS[] = {
    {"ipc", {0, 0}, 2, 0, false},
    {"ipc_arena", {0, 0}, 2, 0, true},
    {"rdma_two_servers", {0, 1}, 2, 0, false},
    {"rdma_intra_roce", {0, 0}, 2, 1, false},
};

// Items of one batch: sizes in bytes and their data types.  The largest spans several of
// the links' 8 MiB copy chunks with a tail.
struct Item {
    uint64_t bytes;
    PelkDataType type;
};
const std::vector<Item> ITEMS = {
    {1, PELK_DATA_TYPE_INT8},
    {4095, PELK_DATA_TYPE_INT8},
    {(1 << 20) + 3, PELK_DATA_TYPE_INT8},
    {(24ULL << 20) + 6, PELK_DATA_TYPE_FLOAT16},
    {4096 * 16, PELK_DATA_TYPE_INT128},
};

uint64_t TotalBytes() {
    uint64_t t = 0;
    for (const Item &i : ITEMS) {
        t += i.bytes;
    }
    return t;
}

// The batch that moves the whole of `local` to or from `remote`, item after item.
std::vector<PelkOneSideOpDesc> Batch(uint8_t *local, uint8_t *remote) {
    std::vector<PelkOneSideOpDesc> out;
    uint64_t off = 0;
    for (const Item &i : ITEMS) {
        uint32_t unit = 1;
        if (i.type == PELK_DATA_TYPE_FLOAT16) {
            unit = 2;
        } else if (i.type == PELK_DATA_TYPE_INT128) {
            unit = 16;
        }
        out.push_back({local + off, remote + off, i.bytes / unit, i.type});
        off += i.bytes;
    }
    return out;
}

class OneSidedRoads : public ::testing::TestWithParam<Road> {};

TEST_P(OneSidedRoads, PutAndGetEveryByteThenRefuseOutsideTheRange) {
    const Road road = GetParam();
    const bool rdma = road.servers[0] != road.servers[1] || road.intraRoce != 0;
    pelk_test::PortBlock ports(8);
    const tagRankTable table = MakeRankTable(road.servers, ports.Base());
    Pair pair;
    const uint64_t total = TotalBytes();
    auto results = pelk_test::RunRanksAsProcesses(2, [&](int rank) -> int {
        pair.Keep(rank);
        ConfigureRoad(road);
        Target target(total, road.arena);  // the memory the peer reaches
        std::vector<uint8_t> local(total, 0);
        Session s;
        if (!s.Open(table, static_cast<uint32_t>(rank), target.data(), total)) {
            return 2;
        }
        const uint32_t peer = 1 - static_cast<uint32_t>(rank);
        auto *remote = static_cast<uint8_t *>(s.remote.addr);
        // Rank 0 puts into rank 1; rank 1 checks, then fills its target anew, registers
        // it again and rank 0 gets that back through the new descriptor.
        std::vector<uint8_t> expect(total);
        if (rank == 0) {
            Fill(local, 7);
            auto batch = Batch(local.data(), remote);
            EXPECT_EQ(PelkBatchPut(s.comm.get(), peer, batch.data(),
                                   static_cast<uint32_t>(batch.size()), s.stream),
                      PELK_OK);
        }
        EXPECT_TRUE(pair.Barrier());
        if (rank == 1) {
            // A deregistration returns only after the remote writes into the range ended,
            // so what the link's thread wrote is read after it (also for the thread
            // sanitizer, which cannot follow the barrier through the other process).
            EXPECT_EQ(PelkDeregisterMem(s.comm.get(), &s.mine), PELK_OK);
            Fill(expect, 7);
            EXPECT_TRUE(target.Equals(expect)) << "put bytes differ";
            target.Fill(9);
            EXPECT_EQ(PelkRegisterMem(s.comm.get(), peer, PELK_MEM_TYPE_HOST, target.data(), total,
                                      &s.mine),
                      PELK_OK);
        }
        EXPECT_TRUE(pair.Barrier());
        if (rank == 0 && rdma) {
            // The range is registered again under a new key; the descriptor enabled first
            // still carries the old one, and the owner refuses the write on the wire.
            uint8_t one = 0x5a;
            PelkOneSideOpDesc d{&one, remote + 1, 1, PELK_DATA_TYPE_INT8};
            EXPECT_NE(PelkBatchPut(s.comm.get(), peer, &d, 1, s.stream), PELK_OK);
            EXPECT_NE(PelkBatchGet(s.comm.get(), peer, &d, 1, s.stream), PELK_OK);
        }
        // The second exchange runs on the first one's connection (an IPC peer's new
        // descriptor is granted to this process again).
        PelkMemDesc first = s.theirs;
        if (!s.Exchange(peer)) {
            return 2;
        }
        EXPECT_EQ(s.Connections(), 1U);
        Fill(expect, 9);
        if (rank == 0) {
            EXPECT_EQ(PelkDisableMemAccess(s.comm.get(), &first), PELK_OK);
            EXPECT_NE(memcmp(first.desc, s.theirs.desc, sizeof(first.desc)), 0);
            EXPECT_EQ(PelkEnableMemAccess(s.comm.get(), &s.theirs, &s.remote), PELK_OK);
            EXPECT_EQ(s.remote.addr, static_cast<void *>(remote));
            std::fill(local.begin(), local.end(), 0);
            auto batch = Batch(local.data(), remote);
            EXPECT_EQ(PelkBatchGet(s.comm.get(), peer, batch.data(),
                                   static_cast<uint32_t>(batch.size()), s.stream),
                      PELK_OK);
            EXPECT_TRUE(local == expect) << "got bytes differ";
        }
        // Refusals: rank 0 tries, rank 1 checks its bytes stayed.
        if (rank == 0) {
            uint8_t one[16] = {0};
            struct Case {
                const char *what;
                uint8_t *addr;
                uint64_t count;
            };
            const std::vector<Case> cases = {
                {"before the range", remote - 1, 1},
                {"past the end", remote + total, 1},
                {"crossing the end", remote + total - 4, 8},
            };
            for (const Case &k : cases) {
                PelkOneSideOpDesc d{one, k.addr, k.count, PELK_DATA_TYPE_INT8};
                EXPECT_NE(PelkBatchPut(s.comm.get(), peer, &d, 1, s.stream), PELK_OK) << k.what;
                EXPECT_NE(PelkBatchGet(s.comm.get(), peer, &d, 1, s.stream), PELK_OK) << k.what;
            }
            PelkOneSideOpDesc huge{one, remote, 1ULL << 62, PELK_DATA_TYPE_INT128};
            EXPECT_NE(PelkBatchPut(s.comm.get(), peer, &huge, 1, s.stream), PELK_OK);
            // A descriptor altered in transit (another key, another range) cannot be enabled.
            PelkMemDesc forged = s.theirs;
            char *key = strstr(forged.desc, "key=");
            EXPECT_NE(key, nullptr);
            if (key == nullptr) {
                return 3;
            }
            key[4] = key[4] == '9' ? '8' : '9';
            PelkMem m{};
            EXPECT_NE(PelkEnableMemAccess(s.comm.get(), &forged, &m), PELK_OK);
            // Nothing moves after the access was disabled.
            EXPECT_EQ(PelkDisableMemAccess(s.comm.get(), &s.theirs), PELK_OK);
            PelkOneSideOpDesc d{one, remote, 1, PELK_DATA_TYPE_INT8};
            EXPECT_NE(PelkBatchPut(s.comm.get(), peer, &d, 1, s.stream), PELK_OK);
            // An empty batch issues only the fence and reports count 0 with no data type.
            const uint64_t before = core_testing::HostApiReportCount();
            EXPECT_EQ(PelkBatchPut(s.comm.get(), peer, &d, 0, s.stream), PELK_OK);
            const auto reports = core_testing::HostApiReports();
            EXPECT_EQ(core_testing::HostApiReportCount(), before + 1);
            if (!reports.empty()) {
                EXPECT_EQ(reports.back().count, 0U);
                EXPECT_EQ(reports.back().dataType, PELK_DATA_TYPE_RESERVED);
            }
        }
        EXPECT_TRUE(pair.Barrier());
        if (rank == 1) {
            EXPECT_TRUE(target.Equals(expect)) << "a refused transfer changed bytes";
        }
        // Deregister, then leave one registration for the communicator's end.
        EXPECT_EQ(PelkDeregisterMem(s.comm.get(), &s.mine), PELK_OK);
        PelkMemDesc left{};
        EXPECT_EQ(PelkRegisterMem(s.comm.get(), peer, PELK_MEM_TYPE_HOST, local.data(), 64, &left),
                  PELK_OK);
        EXPECT_TRUE(pair.Barrier());
        const size_t before = PelkMemRegionCount();
        s.comm.reset();
        EXPECT_EQ(PelkMemRegionCount(), before - 1);
        return 0;
    });
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
}

INSTANTIATE_TEST_SUITE_P(Roads, OneSidedRoads, ::testing::ValuesIn(ROADS),
                         [](const ::testing::TestParamInfo<Road> &i) { return i.param.name; });

// A peer that dies (or stops) after access was enabled: the next batch fails within
// the link time-out instead of hanging.
TEST_P(OneSidedRoads, APeerThatDiesOrStopsFailsTheBatch) {
    const Road road = GetParam();
    for (int sig : {SIGKILL, SIGSTOP}) {
        pelk_test::PortBlock ports(8);
        const tagRankTable table = MakeRankTable(road.servers, ports.Base());
        Pair pair;
        auto results = pelk_test::RunRanksAsProcesses(
            2,
            [&](int rank) -> int {
                pair.Keep(rank);
                ConfigureRoad(road);
                Target target(1 << 20, road.arena);
                Session s;
                if (!s.Open(table, static_cast<uint32_t>(rank), target.data(), 1 << 20)) {
                    return 2;
                }
                EXPECT_TRUE(pair.Barrier());  // both ends enabled before one goes
                if (rank == 1) {
                    (void)pair.Send(static_cast<uint64_t>(getpid()));
                    raise(sig);
                    uint64_t w = 0;
                    (void)pair.Recv(w);
                    return 0;
                }
                uint64_t pid = 0;
                EXPECT_TRUE(pair.Recv(pid));
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                std::vector<uint8_t> src(1 << 20, 1);
                PelkOneSideOpDesc d{src.data(), s.remote.addr, src.size(), PELK_DATA_TYPE_INT8};
                const auto start = std::chrono::steady_clock::now();
                const PelkResult ret = PelkBatchGet(s.comm.get(), 1, &d, 1, s.stream);
                const auto took = std::chrono::steady_clock::now() - start;
                const bool ipc = road.intraRoce == 0 && road.servers[0] == road.servers[1];
                if (sig == SIGSTOP && ipc) {
                    EXPECT_EQ(ret, PELK_OK);  // a stopped IPC peer's memory is reached without it
                } else {
                    EXPECT_NE(ret, PELK_OK);
                }
                EXPECT_LT(took, std::chrono::seconds(2 * LINK_TIME_OUT_S));
                if (sig == SIGSTOP) {
                    kill(static_cast<pid_t>(pid), SIGKILL);
                }
                return 0;
            },
            std::chrono::seconds(60));
        ASSERT_EQ(results.size(), 2U);
        EXPECT_EQ(results[0].exitCode, 0) << "signal " << sig;
        EXPECT_EQ(results[1].signal, SIGKILL) << "signal " << sig;
    }
}

// Process 1 plays rank 1 by hand and names another process in its record: rank 0
// answers 1 and grants nothing.  Then process 2, which knows the socket tag too, finds
// nobody to meet.
TEST(OneSidedIpcPeer, ForgedProcessIdAndThirdProcessGetNothing) {
    pelk_test::PortBlock ports(8);
    const tagRankTable table = MakeRankTable({0, 0, 0}, ports.Base());
    Pair pair;
    auto results = pelk_test::RunRanksAsProcesses(3, [&](int rank) -> int {
        runtime_testing::SetAllDeviceTypes(2);
        core_testing::SetLinkTimeOut(LINK_TIME_OUT_S);
        if (rank == 0) {
            pair.Keep(0);
            std::vector<uint8_t> target(4096, 5);
            auto comm = MakeComm(table, 0);
            PelkMemDesc mine{};
            EXPECT_EQ(PelkRegisterMem(comm.get(), 1, PELK_MEM_TYPE_HOST, target.data(),
                                      target.size(), &mine),
                      PELK_OK);
            PelkMemDescs local{&mine, 1};
            PelkMemDesc slot{};
            PelkMemDescs got{&slot, 1};
            uint32_t n = 0;
            EXPECT_EQ(PelkExchangeMemDesc(comm.get(), 1, &local, LINK_TIME_OUT_S, &got, &n),
                      PELK_E_BAD_PARAM);
            uint64_t fakePid = 0;
            EXPECT_TRUE(pair.Recv(fakePid));
            EXPECT_FALSE(PelkMemIsGrantedTo(mine.desc, sizeof(mine.desc), 1));
            EXPECT_FALSE(
                PelkMemIsGrantedTo(mine.desc, sizeof(mine.desc), static_cast<uint32_t>(fakePid)));
            EXPECT_TRUE(pair.Send(1));
            return ::testing::Test::HasFailure() ? 3 : 0;
        }
        // Ranks 1 (the forger) and 2 (the third process) build rank 1's end by hand.
        if (rank == 1) {
            pair.Keep(1);
        }
        PelkRankLinkInfoDef self;
        self.rank = 1;
        self.port = ports.Base() + 1U;
        (void)orlaRaGetSingleSocketVnicIpInfo(1, 0, 1, self.ip);
        PelkRankLinkInfoDef peer;
        peer.rank = 0;
        peer.port = ports.Base();
        (void)orlaRaGetSingleSocketVnicIpInfo(1, 0, 0, peer.ip);
        const std::string tag = PelkOneSidedConn::SocketTag(self, peer, "onesided_world");
        PelkNetDevCtx ctx = nullptr;
        EXPECT_EQ(PelkNetOpenDev(ctx, NIC_TYPE_VNIC, 1, 1, self.ip, PelkIpAddress()), PELK_OK);
        PelkSocketManager manager(NIC_DEPLOYMENT_DEVICE, 1, 1, 1);
        std::vector<std::shared_ptr<PelkSocket>> sockets;
        if (rank == 2) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the pair met by now
            manager.SetLinkTimeOut(1000);
            EXPECT_EQ(manager.CreateSingleLinkSocket(tag, ctx, peer, sockets, true, true),
                      PELK_E_LINK_SETUP);
            return ::testing::Test::HasFailure() ? 3 : 0;
        }
        manager.SetLinkTimeOut(LINK_TIME_OUT_S * 1000);
        EXPECT_EQ(manager.CreateSingleLinkSocket(tag, ctx, peer, sockets, true, true), PELK_OK);
        if (sockets.empty()) {
            return 2;
        }
        EXPECT_EQ(sockets[0]->GetLocalRole(), 0U);  // the higher rank sends first
        PelkOneSidedConn::ProcessInfo forged{1, 0, 0};
        EXPECT_EQ(sockets[0]->Send(&forged, sizeof(forged)), PELK_OK);
        PelkOneSidedConn::ProcessInfo answer;
        EXPECT_EQ(sockets[0]->Recv(&answer, sizeof(answer)), PELK_OK);
        EXPECT_TRUE(pair.Send(static_cast<uint64_t>(getpid())));
        uint64_t w = 0;
        EXPECT_TRUE(pair.Recv(w));
        return ::testing::Test::HasFailure() ? 3 : 0;
    });
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
}

// The end of rank `rank` built by hand, for a process that plays it: its address on the
// road, the peer's, the socket tag both real ranks use and a socket manager.
struct HandMadeEnd {
    PelkRankLinkInfoDef self;
    PelkRankLinkInfoDef peer;
    std::string tag;
    PelkNetDevCtx ctx = nullptr;
    std::unique_ptr<PelkSocketManager> manager;

    HandMadeEnd(const tagRankTable &table, uint32_t rank, bool ipc) {
        const uint32_t other = 1 - rank;
        self.rank = rank;
        self.port = table.rankList[rank].deviceInfo.port;
        peer.rank = other;
        peer.port = table.rankList[other].deviceInfo.port;
        if (ipc) {
            (void)orlaRaGetSingleSocketVnicIpInfo(rank, 0, rank, self.ip);
            (void)orlaRaGetSingleSocketVnicIpInfo(rank, 0, other, peer.ip);
        } else {
            self.ip = table.rankList[rank].deviceInfo.deviceIp[0];
            peer.ip = table.rankList[other].deviceInfo.deviceIp[0];
        }
        tag = PelkOneSidedConn::SocketTag(self, peer, "onesided_world");
        EXPECT_EQ(PelkNetOpenDev(ctx, ipc ? NIC_TYPE_VNIC : NIC_TYPE_DEVICE, rank, rank, self.ip,
                                 PelkIpAddress()),
                  PELK_OK);
        manager = std::make_unique<PelkSocketManager>(NIC_DEPLOYMENT_DEVICE, rank, rank, rank);
    }
    ~HandMadeEnd() {
        manager.reset();
        if (ctx != nullptr) {
            (void)PelkNetCloseDev(ctx);
        }
    }
    PelkResult Meet(const std::string &suffix, int64_t timeOutMs) {
        manager->SetLinkTimeOut(timeOutMs);
        std::vector<std::shared_ptr<PelkSocket>> sockets;
        return manager->CreateSingleLinkSocket(tag + suffix, ctx, peer, sockets, true, true);
    }
};

// A process of another user reaches the IPC rendezvous before the real peer, either as
// the end that connects or as the end that listens: it is never taken as the peer, and
// the real pair still meets and grants only to each other.
TEST(OneSidedIpcPeer, AProcessOfAnotherUserThatComesFirstIsNotTaken) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs to start a process of another user";
    }
    constexpr uid_t NOBODY = 65534;
    for (uint32_t impostorRank : {1U, 0U}) {
        pelk_test::PortBlock ports(8);
        const tagRankTable table = MakeRankTable({0, 0}, ports.Base());
        Pair ranks;     // rank 0 and rank 1
        Pair impostor;  // the impostor (its end 0) to the rank it plays (its end 1)
        auto results = pelk_test::RunRanksAsProcesses(3, [&](int who) -> int {
            runtime_testing::SetAllDeviceTypes(2);
            core_testing::SetLinkTimeOut(4 * LINK_TIME_OUT_S);
            if (who == 2) {
                impostor.Keep(0);
                if (setgid(NOBODY) != 0 || setuid(NOBODY) != 0) {
                    return 4;
                }
                HandMadeEnd end(table, impostorRank, true);
                EXPECT_TRUE(impostor.Send(static_cast<uint64_t>(getpid())));
                EXPECT_EQ(end.Meet("", 2000), PELK_E_LINK_SETUP);
                EXPECT_TRUE(impostor.Send(0));
                return ::testing::Test::HasFailure() ? 3 : 0;
            }
            const uint32_t rank = static_cast<uint32_t>(who);
            ranks.Keep(who);
            uint64_t peerPid = 0;
            EXPECT_TRUE(ranks.Send(static_cast<uint64_t>(getpid())));
            EXPECT_TRUE(ranks.Recv(peerPid));
            // The other real rank waits at the rendezvous at once; the one the impostor
            // plays comes only after the impostor gave up.
            uint64_t impostorPid = 0;
            if (rank == impostorRank) {
                impostor.Keep(1);
                uint64_t w = 0;
                EXPECT_TRUE(impostor.Recv(impostorPid));
                EXPECT_TRUE(impostor.Recv(w));
            }
            std::vector<uint8_t> target(4096, 5);
            auto comm = MakeComm(table, rank);
            if (comm == nullptr) {
                return 2;
            }
            PelkMemDesc mine{};
            EXPECT_EQ(PelkRegisterMem(comm.get(), 1 - rank, PELK_MEM_TYPE_HOST, target.data(),
                                      target.size(), &mine),
                      PELK_OK);
            PelkMemDescs local{&mine, 1};
            PelkMemDesc slot{};
            PelkMemDescs got{&slot, 1};
            uint32_t n = 0;
            EXPECT_EQ(
                PelkExchangeMemDesc(comm.get(), 1 - rank, &local, 4 * LINK_TIME_OUT_S, &got, &n),
                PELK_OK);
            EXPECT_EQ(n, 1U);
            EXPECT_TRUE(
                PelkMemIsGrantedTo(mine.desc, sizeof(mine.desc), static_cast<uint32_t>(peerPid)));
            if (impostorPid != 0) {
                EXPECT_FALSE(PelkMemIsGrantedTo(mine.desc, sizeof(mine.desc),
                                                static_cast<uint32_t>(impostorPid)));
            }
            EXPECT_TRUE(ranks.Barrier());
            return ::testing::Test::HasFailure() ? 3 : 0;
        });
        EXPECT_TRUE(pelk_test::AllSucceeded(results)) << "impostor plays rank " << impostorRank;
    }
}

// On the emulated RDMA road a third process that knows the socket tags, coming after the
// pair met, finds nobody on either socket; the pair's link goes on working.
TEST(OneSidedRdmaPeer, AThirdProcessAfterThePairMetFindsNobody) {
    pelk_test::PortBlock ports(8);
    const tagRankTable table = MakeRankTable({0, 1}, ports.Base());
    Pair ranks;
    Pair third;  // rank 0 (end 0) to the third process (end 1)
    auto results = pelk_test::RunRanksAsProcesses(3, [&](int who) -> int {
        runtime_testing::SetAllDeviceTypes(2);
        core_testing::SetLinkTimeOut(LINK_TIME_OUT_S);
        if (who == 2) {
            third.Keep(1);
            uint64_t w = 0;
            EXPECT_TRUE(third.Recv(w));  // the pair met
            HandMadeEnd end(table, 1, false);
            EXPECT_EQ(end.Meet("", 1000), PELK_E_LINK_SETUP);
            EXPECT_EQ(end.Meet("_QP", 1000), PELK_E_LINK_SETUP);
            EXPECT_TRUE(third.Send(0));
            return ::testing::Test::HasFailure() ? 3 : 0;
        }
        ranks.Keep(who);
        if (who == 0) {
            third.Keep(0);
        }
        Target target(4096, false);
        Session s;
        if (!s.Open(table, static_cast<uint32_t>(who), target.data(), 4096)) {
            return 2;
        }
        if (who == 0) {
            uint64_t w = 0;
            EXPECT_TRUE(third.Send(1));
            EXPECT_TRUE(third.Recv(w));
            std::vector<uint8_t> src(4096, 3);
            PelkOneSideOpDesc d{src.data(), s.remote.addr, src.size(), PELK_DATA_TYPE_INT8};
            EXPECT_EQ(PelkBatchPut(s.comm.get(), 1, &d, 1, s.stream), PELK_OK);
        }
        EXPECT_TRUE(ranks.Barrier());
        if (who == 1) {
            EXPECT_EQ(PelkDeregisterMem(s.comm.get(), &s.mine), PELK_OK);  // orders the read
            EXPECT_TRUE(target.Equals(std::vector<uint8_t>(4096, 3)));
        }
        EXPECT_TRUE(ranks.Barrier());
        return ::testing::Test::HasFailure() ? 3 : 0;
    });
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
}

}  // namespace
}  // namespace one_sided_multiproc_test
