// Separate processes: two parameter servers with ids {7, 2} on two simulated servers and
// three host-rank workers start the client/server side from the role table, bind tags
// to workers and build the tags' links, prove every link with bytes naming both ends,
// destroy one tag while another carries messages, and tear down to nothing; a start-up
// that fails half way leaves its ports free for a retry.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/external_input.h"
#include "core_testing/external_input_testing.h"
#include "core_testing/profiler_testing.h"
#include "harness/multi_rank.h"
#include "infra_testing/net_testing.h"
#include "rpc_fixture.h"
#include "runtime_testing/runtime_control.h"

namespace rpc_world_test {
namespace {

using pelk::RoleTableInfoTag;
using rpc_test::JobRank;
using rpc_test::RoleNode;
using rpc_test::RpcProbe;

constexpr uint32_t kRanks = 5;
constexpr int32_t kFirstTag = 11;  // bound to workers {4, 2}
constexpr int32_t kOneTag = 12;    // bound to worker {3}
constexpr int32_t kAllTag = 13;    // bound to every worker

// Ranks 0 (server 0) and 1 (server 1) are the parameter servers with ids 7 and 2; ranks
// 2 (server 0), 3 and 4 (server 1) the workers.
std::vector<JobRank> Job(const pelk_test::PortBlock &block) {
    std::vector<JobRank> job;
    for (uint32_t r = 0; r < kRanks; ++r) {
        job.push_back(
            JobRank{r, (r == 0 || r == 2) ? 0 : 1, -1, block.Port(1 + static_cast<int>(r))});
    }
    return job;
}

RoleTableInfoTag Roles(const std::vector<JobRank> &job) {
    RoleTableInfoTag t;
    t.servers = {RoleNode(7, job[0]), RoleNode(2, job[1])};
    t.clients = {RoleNode(0, job[2]), RoleNode(0, job[3]), RoleNode(0, job[4])};
    return t;
}

// The peers of rank `me` on `tag`.
std::vector<uint32_t> PeersOf(uint32_t me, int32_t tag) {
    const std::map<int32_t, std::vector<uint32_t>> bound = {
        {kFirstTag, {4, 2}}, {kOneTag, {3}}, {kAllTag, {2, 3, 4}}};
    const std::vector<uint32_t> &workers = bound.at(tag);
    if (me <= 1) {
        return workers;
    }
    for (uint32_t w : workers) {
        if (w == me) {
            return {0, 1};
        }
    }
    return {};
}

std::string Text(uint32_t from, uint32_t to, int32_t tag, int round) {
    return "r" + std::to_string(from) + "->r" + std::to_string(to) + " t" + std::to_string(tag) +
           " #" + std::to_string(round);
}

// One message each way on the link of (tag, peer), naming both ends.
void Exchange(RpcProbe &p, uint32_t me, int32_t tag, uint32_t peer, int round) {
    auto link = p.GetTransport(tag, peer);
    ASSERT_NE(link, nullptr) << "tag " << tag << " peer " << peer;
    const std::string mine = Text(me, peer, tag, round);
    ASSERT_EQ(link->Send(static_cast<uint32_t>(tag), mine.data(), mine.size()), PELK_OK);
    const std::string want = Text(peer, me, tag, round);
    std::string got(want.size(), '\0');
    ASSERT_EQ(link->Recv(static_cast<uint32_t>(tag), &got[0], got.size()), PELK_OK);
    EXPECT_EQ(got, want);
}

// Builds `tag` on rank `me`: a server binds it to its workers, a worker links to both
// servers when it serves the tag.
PelkResult BuildTag(RpcProbe &p, uint32_t me, int32_t tag) {
    if (me <= 1) {
        const std::vector<uint32_t> workers = PeersOf(me, tag);
        return p.CreateTagAndBuildLinks(tag, workers.data(), workers.size());
    }
    return PeersOf(me, tag).empty() ? PELK_OK : p.BuildEsWorkerTransportLinks(tag);
}

int RunRank(const std::vector<JobRank> &job, uint32_t me, bool rdma) {
    core_testing::SetLinkTimeOut(10);
    pelk::SetTcpMode(!rdma);
    RpcProbe p;
    rpc_test::DescribeRank(p, job, me);
    const RoleTableInfoTag roles = Roles(job);
    EXPECT_EQ(p.CsInit(roles), PELK_OK);
    if (::testing::Test::HasFailure()) {
        return 1;
    }
    std::map<uint32_t, uint32_t> psMap;
    EXPECT_EQ(p.GetPsMap(psMap), PELK_OK);
    EXPECT_EQ(psMap, (std::map<uint32_t, uint32_t>{{2, 1}, {7, 0}}));
    EXPECT_EQ(p.GetNetState().isWorker, me <= 1 ? 0u : 1u);
    EXPECT_EQ(p.GetNetState().isPsRaInit, me <= 1);
    EXPECT_EQ(p.GetNetState().isWorkerRaInit, me >= 2);

    // The first build of a server runs alone; then two tags build at once.
    EXPECT_EQ(BuildTag(p, me, kFirstTag), PELK_OK);
    infra_testing::NetCallRecorder calls;
    std::atomic<int> arrived{0};
    std::set<std::string> seen;
    std::mutex seenMutex;
    if (me <= 1) {
        // Each tag's build waits (bounded) at its first link until the other tag's build
        // has started, so that the two builds overlap.
        infra_testing::SetLinkBuildHook([&](const infra_testing::LinkBuildInfo &info) {
            {
                std::lock_guard<std::mutex> lock(seenMutex);
                if (seen.insert(info.tag).second) {
                    ++arrived;
                }
            }
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (arrived.load() < 2 && std::chrono::steady_clock::now() < end) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return PELK_OK;
        });
    }
    std::thread second([&] { EXPECT_EQ(BuildTag(p, me, kOneTag), PELK_OK); });
    EXPECT_EQ(BuildTag(p, me, kAllTag), PELK_OK);
    second.join();
    infra_testing::ClearLinkBuildHook();
    if (me <= 1) {
        // The listen opened once for both builds and closed after the last.
        EXPECT_EQ(calls.Calls({"HeterogStartListen"}).size(), 1u);
        EXPECT_EQ(calls.Calls({"HeterogStopListen"}).size(), 1u);
        std::vector<uint32_t> workers;
        EXPECT_EQ(p.GetTagWorkerList(kFirstTag, workers), PELK_OK);
        EXPECT_EQ(workers, (std::vector<uint32_t>{4, 2}));
    }
    if (::testing::Test::HasFailure()) {
        return 1;
    }
    for (int32_t tag : {kFirstTag, kOneTag, kAllTag}) {
        for (uint32_t peer : PeersOf(me, tag)) {
            Exchange(p, me, tag, peer, 0);
            const char *want = p.GetLayout().serverId == rpc_test::ServerIdOf(job[peer].server)
                                   ? "TransportShmEvent"
                                   : (rdma ? "TransportRoce" : "TransportHeterogEventTcp");
            EXPECT_STREQ(p.GetTransport(tag, peer)->LinkClass(), want);
        }
    }
    // One tag goes while another carries messages.
    std::thread traffic([&] {
        for (int round = 1; round <= 50 && !::testing::Test::HasFailure(); ++round) {
            for (uint32_t peer : PeersOf(me, kAllTag)) {
                Exchange(p, me, kAllTag, peer, round);
            }
        }
    });
    EXPECT_EQ(p.DestroyCDomainResource(kOneTag), PELK_OK);
    traffic.join();
    std::map<uint32_t, bool> links;
    EXPECT_FALSE(p.GetTagLinks(kOneTag, links));
    EXPECT_TRUE(p.GetTagLinks(kAllTag, links));
    if (me <= 1) {
        std::vector<uint32_t> workers;
        EXPECT_EQ(p.GetTagWorkerList(kOneTag, workers), PELK_E_BAD_PARAM);
    }
    // Everybody is done with the links before anybody tears down.
    for (uint32_t peer : PeersOf(me, kAllTag)) {
        Exchange(p, me, kAllTag, peer, 99);
    }
    EXPECT_EQ(p.CsDeInit(), PELK_OK);
    EXPECT_FALSE(p.GetTagLinks(kFirstTag, links));
    EXPECT_FALSE(p.GetTagLinks(kAllTag, links));
    EXPECT_EQ(infra_testing::OpenListeners(), 0u);
    EXPECT_FALSE(p.GetNetState().isPsRaInit);
    EXPECT_FALSE(p.GetNetState().isWorkerRaInit);
    EXPECT_TRUE(p.GetNetState().serversInfo.empty());
    const auto pools = p.GetEsPools();
    if (pools.message != nullptr) {
        EXPECT_EQ(pools.message->FreeCount(), pools.message->Capacity());
    }
    // The same ports serve a second start-up.
    EXPECT_EQ(p.CsInit(roles), PELK_OK);
    EXPECT_EQ(p.CsDeInit(), PELK_OK);
    EXPECT_EQ(infra_testing::OpenListeners(), 0u);
    return ::testing::Test::HasFailure() ? 1 : 0;
}

class RpcWorld : public ::testing::TestWithParam<bool> {
protected:
    pelk_test::PortBlock block_{16};
};

TEST_P(RpcWorld, StartUpLinksAndTeardown) {
    const std::vector<JobRank> job = Job(block_);
    const bool rdma = GetParam();
    auto results = pelk_test::RunRanksAsProcesses(
        kRanks, [&](int rank) { return RunRank(job, static_cast<uint32_t>(rank), rdma); },
        std::chrono::seconds(90));
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
}

INSTANTIATE_TEST_SUITE_P(Modes, RpcWorld, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? "EmulatedRdma" : "Tcp";
                         });

// Runs `body` in one parameter-server process of Job (TCP links, a 10 s link time-out),
// then ends the role and checks that no listener is left.
void RunServerRank(const std::function<void(RpcProbe &, const std::vector<JobRank> &)> &body) {
    pelk_test::PortBlock block(16);
    const std::vector<JobRank> job = Job(block);
    auto results = pelk_test::RunRanksAsProcesses(1, [&](int) {
        core_testing::SetLinkTimeOut(10);
        pelk::SetTcpMode(true);
        RpcProbe p;
        rpc_test::DescribeRank(p, job, 0);
        body(p, job);
        EXPECT_EQ(p.CsDeInit(), PELK_OK);
        EXPECT_EQ(infra_testing::OpenListeners(), 0u);
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
}

// A server's start-up that fails after its listeners opened closes them, and the retry
// on the same ports succeeds.
TEST(RpcStartUpFailure, FailedStartUpLeavesThePortsFree) {
    RunServerRank([](RpcProbe &p, const std::vector<JobRank> &job) {
        runtime_testing::FailCall("orlaProfRegisterCtrlCallback", PELK_E_INNER, 1);
        EXPECT_NE(p.CsInit(Roles(job)), PELK_OK);
        EXPECT_EQ(infra_testing::OpenListeners(), 0u);
        EXPECT_FALSE(p.GetNetState().isPsRaInit);
        EXPECT_EQ(p.CsDeInit(), PELK_OK);
        EXPECT_EQ(p.CsInit(Roles(job)), PELK_OK);
        EXPECT_GT(infra_testing::OpenListeners(), 0u);
    });
}

// A parameter server's failed link builds give their count of the listen back: the first
// build of the object relies on the start-up's listener, and every later build that finds
// none running opens the listen and closes it when it ends, failed or not.
TEST(RpcStartUpFailure, FailedLinkBuildsGiveTheirListenBack) {
    RunServerRank([](RpcProbe &p, const std::vector<JobRank> &job) {
        EXPECT_EQ(p.CsInit(Roles(job)), PELK_OK);
        infra_testing::SetLinkBuildHook(
            [](const infra_testing::LinkBuildInfo &) { return PELK_E_INNER; });
        infra_testing::NetCallRecorder calls;
        for (int build = 0; build < 3; ++build) {
            EXPECT_NE(p.BuildEsPsTransportLinks(kAllTag, false), PELK_OK) << build;
        }
        infra_testing::ClearLinkBuildHook();
        EXPECT_EQ(calls.Calls({"HeterogStartListen"}).size(), 2u);
        EXPECT_EQ(calls.Calls({"HeterogStopListen"}).size(), 2u);
    });
}

// A parameter server's link build reports the task "Build_Cs_Transport" once its links
// are built and answers the report's result, its listen count given back either way; a
// build that fails reports nothing.  A tag without a binding links to nobody.
TEST(RpcStartUpFailure, ServerLinkBuildsReportTheirTask) {
    RunServerRank([](RpcProbe &p, const std::vector<JobRank> &job) {
        EXPECT_EQ(p.CsInit(Roles(job)), PELK_OK);
        constexpr int32_t kUnboundTag = 99;
        core_testing::ResetProfiler();
        EXPECT_EQ(p.BuildEsPsTransportLinks(kUnboundTag, true), PELK_OK);
        auto reports = core_testing::EsTaskReports();
        EXPECT_EQ(reports.size(), 1u);
        if (reports.size() == 1) {
            EXPECT_EQ(reports[0].kind, pelk::TASK_BUILD_CS_TRANSPORT);
            EXPECT_FALSE(reports[0].flag);
            EXPECT_LE(reports[0].beginTime, reports[0].endTime);
        }
        infra_testing::NetCallRecorder calls;
        core_testing::ArmEsReportFault(pelk::TASK_BUILD_CS_TRANSPORT, PELK_E_RETRY);
        EXPECT_EQ(p.BuildEsPsTransportLinks(kUnboundTag, true), PELK_E_RETRY);
        EXPECT_EQ(core_testing::EsTaskReports().size(), 1u);
        infra_testing::SetLinkBuildHook(
            [](const infra_testing::LinkBuildInfo &) { return PELK_E_INNER; });
        EXPECT_NE(p.BuildEsPsTransportLinks(kAllTag, false), PELK_OK);
        infra_testing::ClearLinkBuildHook();
        EXPECT_EQ(core_testing::EsTaskReports().size(), 1u);
        // Both later builds opened the listen and closed it again.
        EXPECT_EQ(calls.Calls({"HeterogStartListen"}).size(), 2u);
        EXPECT_EQ(calls.Calls({"HeterogStopListen"}).size(), 2u);
        core_testing::ResetProfiler();
    });
}

}  // namespace
}  // namespace rpc_world_test
