// The client/server start-up on one process: matching the role table to the rank list,
// the order and dense index of the parameter servers, the role queries and the tag
// bindings of a process that takes no role (so that nothing is opened).
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <vector>

#include "core_testing/external_input_testing.h"
#include "core_testing/profiler_testing.h"
#include "harness/multi_rank.h"
#include "infra_testing/infra_control.h"
#include "infra_testing/net_testing.h"
#include "log_testing/log_capture.h"
#include "rpc_fixture.h"
#include "runtime_testing/runtime_control.h"

namespace rpc_startup_test {
namespace {

using pelk::RoleTableInfoTag;
using pelk::RoleTableNodeInfoTag;
using rpc_test::JobRank;
using rpc_test::RoleNode;
using rpc_test::RpcProbe;

class RpcStartUp : public ::testing::Test {
protected:
    void SetUp() override {
        core_testing::ResetExternalInput();
        runtime_testing::ResetRuntime();
        infra_testing::ResetInfra();
        // Rank 6 is the observer: no role, so the start-up opens nothing.
        for (uint32_t r = 0; r < 7; ++r) {
            JobRank j;
            j.rank = r;
            j.server = r < 3 ? 0 : 1;
            j.devicePhyId = r == 5 ? 3 : -1;
            j.port = block_.Port(1 + static_cast<int>(r));
            ranks_.push_back(j);
        }
        rpc_test::DescribeRank(probe_, ranks_, 6);
    }

    // Servers with ids {7, 2, 5} on ranks 0, 1, 3; workers on ranks 2, 4, 5.
    RoleTableInfoTag Roles() const {
        RoleTableInfoTag t;
        t.servers = {RoleNode(7, ranks_[0]), RoleNode(2, ranks_[1]), RoleNode(5, ranks_[3])};
        t.clients = {RoleNode(0, ranks_[4]), RoleNode(0, ranks_[2]), RoleNode(0, ranks_[5])};
        return t;
    }

    pelk_test::PortBlock block_{16};
    std::vector<JobRank> ranks_;
    RpcProbe probe_;
};

TEST_F(RpcStartUp, ServersSortByIdAndNodesTakeTheMatchedRanks) {
    ASSERT_EQ(probe_.CsInit(Roles()), PELK_OK);
    const pelk::PelkImplNetState s = probe_.GetNetState();
    ASSERT_EQ(s.serversInfo.size(), 3u);
    const uint32_t ids[] = {2, 5, 7};
    const uint32_t serverRanks[] = {1, 3, 0};
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(s.serversInfo[i].id, ids[i]);
        EXPECT_EQ(s.serversInfo[i].rankId, serverRanks[i]);
        EXPECT_EQ(s.serversInfo[i].peerPort, s.serversInfo[i].port);
        uint32_t index = 99;
        EXPECT_TRUE(probe_.GetPsIndex(ids[i], index));
        EXPECT_EQ(index, i);
    }
    uint32_t index = 0;
    EXPECT_FALSE(probe_.GetPsIndex(3, index));
    EXPECT_EQ(s.serversInfo[2].serverId, "s0");
    EXPECT_EQ(s.serversInfo[1].serverId, "s1");

    // Workers keep the role-table order; a host-rank worker is reached on its own port,
    // a device worker on the worker base port plus its device id.
    std::vector<uint32_t> workers;
    EXPECT_EQ(probe_.GetWorkerList(workers), PELK_OK);
    EXPECT_EQ(workers, (std::vector<uint32_t>{4, 2, 5}));
    EXPECT_EQ(s.clientsInfo[0].peerPort, ranks_[4].port);
    EXPECT_EQ(s.clientsInfo[2].peerPort, 60008u + 3u);
    EXPECT_EQ(s.clientsInfo[2].devicePhyId, 3);

    std::map<uint32_t, uint32_t> psMap{{100, 9}};  // entries the caller put in stay
    EXPECT_EQ(probe_.GetPsMap(psMap), PELK_OK);
    EXPECT_EQ(psMap, (std::map<uint32_t, uint32_t>{{2, 1}, {5, 3}, {7, 0}, {100, 9}}));

    // No role: neither start-up ran, the pools were made.
    EXPECT_FALSE(s.isPsRaInit);
    EXPECT_FALSE(s.isWorkerRaInit);
    EXPECT_TRUE(probe_.GetOpened().messagePool);

    // The board version: the first answer stays.
    EXPECT_TRUE(probe_.GetBoardVersion(s.clientsInfo));  // worker rank 4 shares server s1
    EXPECT_TRUE(probe_.GetBoardVersion({}));
    EXPECT_EQ(probe_.CsDeInit(), PELK_OK);
    EXPECT_EQ(probe_.GetWorkerList(workers), PELK_OK);
    EXPECT_TRUE(workers.empty());
    EXPECT_TRUE(probe_.GetBoardVersion({}));
    EXPECT_EQ(probe_.CsDeInit(), PELK_OK);
}

TEST_F(RpcStartUp, IdsSortAsUnsigned) {
    RoleTableInfoTag t = Roles();
    t.servers[0].id = 0x80000000u;
    ASSERT_EQ(probe_.CsInit(t), PELK_OK);
    const pelk::PelkImplNetState s = probe_.GetNetState();
    EXPECT_EQ(s.serversInfo[0].id, 2u);
    EXPECT_EQ(s.serversInfo[2].id, 0x80000000u);
    uint32_t index = 0;
    EXPECT_TRUE(probe_.GetPsIndex(0x80000000u, index));
    EXPECT_EQ(index, 2u);
}

TEST_F(RpcStartUp, EveryNodeMustMatchExactlyOneRank) {
    struct Case {
        const char *name;
        void (*edit)(RoleTableInfoTag &t, std::vector<JobRank> &ranks);
    };
    const Case cases[] = {
        {"a node whose port is another's",
         [](RoleTableInfoTag &t, std::vector<JobRank> &) { t.clients[0].port = 1; }},
        {"address right, port of no rank of that address",
         [](RoleTableInfoTag &t, std::vector<JobRank> &r) { t.clients[1].port = r[4].port; }},
        {"a node matching two ranks, another matching none",
         [](RoleTableInfoTag &t, std::vector<JobRank> &r) {
             r[4].port = r[3].port;  // ranks 3 and 4 share address and port
             t.clients[0].port = 2;  // and the worker node of rank 4 matches nothing
         }},
        {"two nodes naming one rank",
         [](RoleTableInfoTag &t, std::vector<JobRank> &) { t.clients[1] = t.clients[0]; }},
        {"a server id twice",
         [](RoleTableInfoTag &t, std::vector<JobRank> &) { t.servers[1].id = 7; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RoleTableInfoTag t = Roles();
        std::vector<JobRank> ranks = ranks_;
        c.edit(t, ranks);
        RpcProbe probe;
        rpc_test::DescribeRank(probe, ranks, 6);
        log_testing::LogCapture capture;
        EXPECT_EQ(probe.CsInit(t), PELK_E_BAD_PARAM);
        // Nothing stays: the lists are empty, no pool was made.
        EXPECT_TRUE(probe.GetNetState().serversInfo.empty());
        EXPECT_FALSE(probe.GetOpened().messagePool);
        EXPECT_EQ(probe.CsDeInit(), PELK_OK);
    }
    {
        SCOPED_TRACE("257 servers");
        RoleTableInfoTag t;
        std::vector<JobRank> ranks;
        for (uint32_t r = 0; r < 257; ++r) {
            ranks.push_back(JobRank{r, 0, -1, 1024 + r});
            t.servers.push_back(RoleNode(r, ranks.back()));
        }
        ranks.push_back(JobRank{257, 1, -1, 2000});
        RpcProbe probe;
        rpc_test::DescribeRank(probe, ranks, 257);
        log_testing::LogCapture capture;
        EXPECT_EQ(probe.CsInit(t), PELK_E_BAD_PARAM);
        EXPECT_TRUE(capture.Contains("is bigger than [256]"));
        t.servers.pop_back();
        EXPECT_EQ(probe.CsInit(t), PELK_OK);
    }
}

TEST_F(RpcStartUp, EmptyRoleTableTakesNoRole) {
    EXPECT_EQ(probe_.CsInit(RoleTableInfoTag()), PELK_OK);
    std::vector<uint32_t> workers{1};
    EXPECT_EQ(probe_.GetWorkerList(workers), PELK_OK);
    EXPECT_TRUE(workers.empty());
    EXPECT_FALSE(probe_.GetBoardVersion({}));
    EXPECT_EQ(probe_.GetNetState().isWorker, 0u);
}

// The start-up ends with the notify set-up, whose answer does not matter.
TEST_F(RpcStartUp, StartUpSetsTheNotifyEventWhateverItAnswers) {
    for (PelkResult answer : {PELK_OK, PELK_E_INNER}) {
        SCOPED_TRACE(answer);
        infra_testing::ClearCalls();
        if (answer != PELK_OK) {
            infra_testing::FailCall("LocalIpcNotify::SetEventIdAndTid", answer, 1);
        }
        rpc_test::RpcProbe probe;
        rpc_test::DescribeRank(probe, ranks_, 6);
        EXPECT_EQ(probe.CsInit(Roles()), PELK_OK);
        EXPECT_EQ(infra_testing::CallsWithPrefix("LocalIpcNotify::"),
                  (std::vector<std::string>{"LocalIpcNotify::SetEventIdAndTid(51, 512)"}));
        EXPECT_EQ(probe.CsDeInit(), PELK_OK);
        infra_testing::ClearFaults();
    }
}

// Every link builder ends with the profiling task "Build_Cs_Transport" and answers its
// result; a process without a node of the builder's role builds nothing and only reports.
TEST_F(RpcStartUp, LinkBuildersReportTheirTask) {
    ASSERT_EQ(probe_.CsInit(Roles()), PELK_OK);
    struct Case {
        const char *name;
        std::function<PelkResult()> build;
    };
    const Case cases[] = {
        {"worker links", [&] { return probe_.BuildEsWorkerTransportLinks(3); }},
        {"server links to every worker", [&] { return probe_.BuildEsPsTransportLinks(3, false); }},
        {"server links to the bound workers",
         [&] { return probe_.BuildEsPsTransportLinks(3, true); }},
        {"a tag for every worker", [&] { return probe_.CreateTagAndBuildLinks(3, nullptr, 0); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        core_testing::ResetProfiler();
        EXPECT_EQ(c.build(), PELK_OK);
        const auto reports = core_testing::EsTaskReports();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].kind, pelk::TASK_BUILD_CS_TRANSPORT);
        EXPECT_FALSE(reports[0].flag);
        EXPECT_LE(reports[0].beginTime, reports[0].endTime);
        core_testing::ArmEsReportFault(pelk::TASK_BUILD_CS_TRANSPORT, PELK_E_INNER);
        EXPECT_EQ(c.build(), PELK_E_INNER);
        EXPECT_EQ(core_testing::EsTaskReports().size(), 1u);  // the refused one kept nothing
    }
    core_testing::ResetProfiler();
}

TEST_F(RpcStartUp, TagBindingsAreCompleteOrAbsent) {
    ASSERT_EQ(probe_.CsInit(Roles()), PELK_OK);
    struct Case {
        const char *name;
        int32_t tag;
        std::vector<uint32_t> ranks;
        PelkResult expected;
        const char *line;
    };
    const Case cases[] = {
        {"two workers in the caller's order", 7, {5, 2}, PELK_OK, nullptr},
        {"tag again", 7, {4}, PELK_E_BAD_PARAM, "tag[7] has been created, please check"},
        {"a rank twice", 8, {2, 2}, PELK_E_BAD_PARAM, "workerRanks can't contains duplicate"},
        {"a server is no worker",
         9,
         {2, 3},
         PELK_E_BAD_PARAM,
         "tag[9] workerRanks[3] can't find from clientsInfo_"},
        {"after a failed binding the tag binds", 9, {2}, PELK_OK, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log_testing::LogCapture capture;
        EXPECT_EQ(probe_.CreateTagAndBuildLinks(c.tag, c.ranks.data(), c.ranks.size()), c.expected);
        if (c.line != nullptr) {
            EXPECT_TRUE(capture.Contains(c.line)) << c.line;
        }
    }
    std::vector<uint32_t> workers;
    EXPECT_EQ(probe_.GetTagWorkerList(7, workers), PELK_OK);
    EXPECT_EQ(workers, (std::vector<uint32_t>{5, 2}));
    EXPECT_EQ(probe_.GetTagWorkerList(8, workers), PELK_E_BAD_PARAM);
    EXPECT_TRUE(workers.empty());
    EXPECT_EQ(probe_.GetTagWorkerList(9, workers), PELK_OK);
    EXPECT_EQ(workers, (std::vector<uint32_t>{2}));

    // A tag without links loses its binding when destroyed, and may be bound again.
    EXPECT_EQ(probe_.DestroyCDomainResource(7), PELK_OK);
    EXPECT_EQ(probe_.GetTagWorkerList(7, workers), PELK_E_BAD_PARAM);
    const uint32_t again[] = {4};
    EXPECT_EQ(probe_.CreateTagAndBuildLinks(7, again, 1), PELK_OK);
    EXPECT_EQ(probe_.DestroyCDomainResource(42), PELK_OK);  // nothing there

    // Without a list every tag serves every worker, until the bindings are cleared.
    EXPECT_EQ(probe_.CreateTagAndBuildLinks(10, nullptr, 0), PELK_OK);
    EXPECT_EQ(probe_.GetTagWorkerList(99, workers), PELK_OK);
    EXPECT_EQ(workers, (std::vector<uint32_t>{4, 2, 5}));
    EXPECT_EQ(probe_.ClearPsTagNodesInfo(), PELK_OK);
    EXPECT_EQ(probe_.GetTagWorkerList(99, workers), PELK_E_BAD_PARAM);
    EXPECT_EQ(probe_.GetTagWorkerList(9, workers), PELK_E_BAD_PARAM);
    EXPECT_EQ(probe_.DeinitAndClearTransportMap(), PELK_OK);
}

}  // namespace
}  // namespace rpc_startup_test
