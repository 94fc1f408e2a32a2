// World and group start-up of the implementation object from generated rank tables, in
// one process: the CPU kind (device type 5, host ranks), a heterogeneous job and device
// ranks of a device world.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "alg_testing/alg_testing.h"
#include "comm_test_support.h"
#include "core/cluster_info.h"
#include "core/external_input.h"
#include "core_testing/external_input_testing.h"
#include "core_testing/topo_info_testing.h"
#include "harness/multi_rank.h"
#include "infra/tcp_send_thread_pool.h"
#include "infra_testing/infra_control.h"
#include "log_testing/log_capture.h"
#include "pelk/pelk_constants.h"
#include "rank_table_builder.h"
#include "runtime_testing/runtime_control.h"

namespace pelk {
namespace startup_test {
namespace {

using pelk_test::ImplProbe;
using pelk_test::RankTableLayout;
using pelk_test::TestComm;

// True when any recorded infra call name starts with the prefix.
bool Recorded(const std::string &prefix) {
    return !infra_testing::CallsWithPrefix(prefix).empty();
}

// Keeps every parsed table and communicator of a test alive until TearDown; tables_ is declared
// first, so the communicators are destroyed before the tables they were built from.
class StartUpTest : public pelk_test::CommTest {
protected:
    // Destroys the communicators before the base fixture's TearDown runs.
    void TearDown() override {
        comms_.clear();
        CommTest::TearDown();
    }

    // Parses the table for `rank` and starts a world communicator on it.
    PelkResult StartWorld(const std::string &text, uint32_t rank, DevType type,
                          TagPELKCollectiveParams &params, uint32_t workmode, bool heterog = false,
                          uint32_t attrMode = 0) {
        // A new table for every call, so the tables of earlier communicators stay where they are;
        // a parse failure is only an EXPECT, so init still runs.
        tables_.emplace_back(new tagRankTable());
        EXPECT_EQ(CfgGetClusterInfo(text, std::to_string(rank), params, *tables_.back(), type),
                  PELK_OK);
        // These settings overwrite what the parse put into params.
        params.workmode = workmode;
        params.isHeterogComm = heterog;
        params.attr.mode = attrMode;
        comms_.emplace_back(new TestComm(PELK_WORLD_GROUP));
        // The communicator is kept even when init fails, so Last() can inspect a failed start-up.
        return comms_.back()->init(params, *tables_.back());
    }
    ImplProbe &Last() { return *comms_.back()->Probe(); }

    std::vector<std::unique_ptr<tagRankTable>> tables_;
    std::vector<std::unique_ptr<TestComm>> comms_;
};

// Two servers of two host ranks; the four ranks start one after another in this process, and the
// earlier communicators stay alive in comms_.
TEST_F(StartUpTest, CpuWorldOfHostRanksOnTwoServers) {
    pelk_test::PortBlock ports;
    const std::string text = pelk_test::BuildRankTable(pelk_test::HostRanks(2, 2, ports.Port(1)));
    for (uint32_t rank = 0; rank < 4; ++rank) {
        SCOPED_TRACE(rank);
        // Clears the recorded calls and topology state so the counts below belong only to this
        // rank's start-up.
        infra_testing::ClearCalls();
        core_testing::ResetTopoInfo();
        TagPELKCollectiveParams params;
        ASSERT_EQ(StartWorld(text, rank, DEV_TYPE_CPU, params, PELK_WORKMODE_CPU), PELK_OK);
        ImplProbe &impl = Last();
        EXPECT_EQ(impl.GetGroupRank(), rank);
        EXPECT_EQ(impl.GetUserRank(), rank);
        EXPECT_EQ(impl.GetRankSize(), 4u);
        EXPECT_TRUE(impl.GetLayout().isHostRank);
        EXPECT_TRUE(impl.GetLayout().isHaveCpuRank);
        EXPECT_EQ(impl.GetLayout().devicePhyId, HOST_DEVICE_ID);
        EXPECT_EQ(impl.GetLayout().deviceLogicId, 0);
        EXPECT_EQ(impl.GetLayout().deviceType, DEV_TYPE_CPU);
        // Ranks 0 and 1 are on the first server, 2 and 3 on the second.
        EXPECT_EQ(impl.GetLayout().serverId, rank < 2 ? "server-0" : "server-1");
        EXPECT_EQ(impl.GetLayout().serverNum, 2u);
        EXPECT_EQ(impl.GetLayout().moduleNum, 2u);  // no device: the server count
        EXPECT_EQ(impl.GetLayout().deviceNumPerServer, 0u);
        EXPECT_TRUE(impl.GetLayout().nicList.empty());
        // For example, rank 3 is local rank 1 on server-1.
        EXPECT_EQ(impl.GetLayout().localRank, rank % 2);
        EXPECT_STREQ(impl.GetLayout().hostIp.GetReadableAddress(),
                     pelk_test::ServerAddress(static_cast<int>(rank / 2)).c_str());
        EXPECT_TRUE(impl.GetLayout().interServer);
        EXPECT_EQ(impl.GetLayout().nicDeploy, NIC_DEPLOYMENT_HOST);
        EXPECT_TRUE(GetExternalInputPelkIsTcpMode());  // host NICs without host RDMA
        ASSERT_EQ(impl.GetLayout().rankInfoList.size(), 4u);
        for (uint32_t i = 0; i < 4; ++i) {
            const TagRankInfo r = impl.GetLayout().rankInfoList[i];
            EXPECT_EQ(r.userRank, i);
            EXPECT_EQ(r.worldRank, i);
            ASSERT_EQ(r.nicIp.size(), 1u);
            EXPECT_EQ(r.nicIp[0], r.hostIp);  // host deployment: the host's address
            // Each rank's port is the table's base port plus its rank id.
            EXPECT_EQ(impl.GetLayout().ranksPort[i], ports.Port(1) + i);
        }
        // No topology parse for a host rank; no profiler, exception handler or streams.
        EXPECT_TRUE(core_testing::TopoInfoCalls().empty());
        EXPECT_FALSE(impl.GetLayout().isStandardCard);
        EXPECT_FALSE(Recorded("TaskExceptionHandler::"));
        EXPECT_FALSE(Recorded("ProfilerManager::"));
        EXPECT_FALSE(Recorded("StreamActiveManager::"));
        // Every host-rank start-up here initialises the dispatcher twice and switches the task
        // switch off once.
        EXPECT_EQ(infra_testing::CallsWithPrefix("PelkDispatcherInit").size(), 2u);
        EXPECT_EQ(infra_testing::CallsWithPrefix("SetWtskSwitch"),
                  std::vector<std::string>{"SetWtskSwitch(false)"});
        EXPECT_TRUE(impl.GetOpened().raResource);
        EXPECT_FALSE(impl.GetOpened().mrManager);
        EXPECT_FALSE(impl.GetOpened().messagePool);
        // The algorithm context got the communicator's description.
        ASSERT_NE(impl.GetAlgContext(), nullptr);
        const PelkTopoAttr &topo = impl.GetAlgContext()->GetTopoAttr();
        EXPECT_EQ(topo.userRank, rank);
        EXPECT_EQ(topo.userRankSize, 4u);
        EXPECT_EQ(topo.serverNum, 2u);
        EXPECT_EQ(topo.devicePhyId, HOST_DEVICE_ID);
        EXPECT_EQ(topo.deviceType, static_cast<uint32_t>(DEV_TYPE_CPU));
        EXPECT_EQ(topo.meshAggregationRankSize, 2u);  // entries of the first server
        EXPECT_EQ(topo.rankInfoList.size(), 4u);
        const PelkAlgoAttrDef &algo = impl.GetAlgContext()->GetAlgoAttr();
        EXPECT_TRUE(algo.isHaveCpuRank);
        EXPECT_EQ(algo.workmode, PELK_WORKMODE_CPU);
        EXPECT_EQ(algo.algConfigText, PELK_WORLD_GROUP);
        EXPECT_EQ(algo.identifier, std::string(params.commId));  // the table has no collective id
        EXPECT_EQ(impl.GetLayout().collectiveId, std::string(params.commId));
        EXPECT_TRUE(impl.GetOpened().traceInfo);
    }
}

// Ports 0 and 65536 (one above the 16-bit maximum 65535) are treated as no port, while a valid
// port is kept.
TEST_F(StartUpTest, PortTableMapsTheDefaultPortsAndRefusesRanksOutsideIt) {
    RankTableLayout layout = pelk_test::HostRanks(1, 3, pelk_test::TestPorts());
    layout.servers[0].ranks[0].devicePort = 0;
    layout.servers[0].ranks[1].devicePort = 65536;
    layout.servers[0].ranks[2].devicePort = pelk_test::TestPorts() + 2;
    const std::string text = pelk_test::BuildRankTable(layout);
    TagPELKCollectiveParams params;
    ASSERT_EQ(StartWorld(text, 0, DEV_TYPE_CPU, params, PELK_WORKMODE_CPU), PELK_OK);
    // The ranks without a port share a host: each gets a default of its own.
    EXPECT_EQ(Last().GetLayout().ranksPort,
              (std::vector<uint32_t>{16666, 16667, pelk_test::TestPorts() + 2u}));

    // A table of more ranks than the record's rank count would index past the port
    // table.
    log_testing::LogCapture capture;
    // The same three-rank table, but the record claims two ranks, so the port table has two
    // entries and rank id 2 lies outside it.
    tagRankTable table;
    TagPELKCollectiveParams short2;
    ASSERT_EQ(CfgGetClusterInfo(text, "0", short2, table, DEV_TYPE_CPU), PELK_OK);
    short2.totalRanks = 2;
    short2.workmode = PELK_WORKMODE_CPU;
    TestComm comm(PELK_WORLD_GROUP);
    EXPECT_EQ(comm.init(short2, table), PELK_E_BAD_PARAM);
    EXPECT_TRUE(capture.Contains("rankId[2] is out of the port table of [2] ranks"));
    // The refused communicator is never marked as initialised.
    EXPECT_FALSE(comm.Probe()->IsAtomicInit());
}

// No two ranks of one host get the same default device port: the ranks without one
// take 16666 and on, in rank order, past every port a rank of the host names itself.
TEST_F(StartUpTest, DefaultDevicePortsAreDistinctPerHost) {
    // A base port of 0 gives the ranks no ports of their own, except those set below.
    RankTableLayout layout = pelk_test::HostRanks(2, 3, 0);
    layout.servers[0].ranks[1].devicePort = 16667;
    layout.servers[0].ranks[2].hostPort = 16668;
    layout.servers[1].ranks[2].devicePort = 30000;
    TagPELKCollectiveParams params;
    ASSERT_EQ(
        StartWorld(pelk_test::BuildRankTable(layout), 0, DEV_TYPE_CPU, params, PELK_WORKMODE_CPU),
        PELK_OK);
    // Server 0: rank 0 takes 16666, rank 1 names 16667, and rank 2, which names only the host port
    // 16668, takes 16669; server 1 counts again from 16666, and its rank 5 keeps 30000.
    EXPECT_EQ(Last().GetLayout().ranksPort,
              (std::vector<uint32_t>{16666, 16667, 16669, 16666, 16667, 30000}));
}

TEST_F(StartUpTest, RankIdsWithAGapAreRefusedAfterTheRecordsWereBuilt) {
    RankTableLayout layout = pelk_test::HostRanks(1, 3, pelk_test::TestPorts());
    // The third rank's id is 3 instead of 2, leaving a gap at 2.
    layout.servers[0].ranks[2].rankId = 3;
    log_testing::LogCapture capture;
    TagPELKCollectiveParams params;
    EXPECT_EQ(
        StartWorld(pelk_test::BuildRankTable(layout), 0, DEV_TYPE_CPU, params, PELK_WORKMODE_CPU),
        PELK_E_BAD_PARAM);
    EXPECT_TRUE(capture.Contains("index[2] != rankInfoList.userRank[3]"));
    // All three rank records were built before the check refused them.
    EXPECT_EQ(Last().GetLayout().rankInfoList.size(), 3u);
}

// Which resources each road of the world start-up opens.
enum class Kind { DEVICE, HETEROG };
enum class OwnRank { DEVICE_RANK, HOST_RANK };
enum class Protocol { RDMA, TCP };
// A resource a start-up may open.
enum Opened : unsigned {
    ALG_CONTEXT = 1U << 0,
    HETEROG_RA = 1U << 1,
    RA_RESOURCE = 1U << 2,
    EXCEPTION_HANDLER = 1U << 3,
    STREAMS = 1U << 4,
    MR_MANAGER = 1U << 5,
    MESSAGE_POOLS = 1U << 6,
    SRQ = 1U << 7,
    SEND_POOL = 1U << 8,
};

// Each road is one world start-up of a mixed table, checked against the resources it is expected
// to open.
TEST_F(StartUpTest, RoadsOfTheWorldStartUp) {
    struct Road {
        const char *name;
        Kind kind;
        uint32_t attrMode;
        uint32_t workmode;
        OwnRank own;
        int servers;
        Protocol protocol;
        unsigned opened;  // Opened values
    };
    // For example, mode 3 over RDMA opens none of the listed resources, and the same mode over TCP
    // opens the send pool alone.
    const Road roads[] = {
        {"heterogeneous, mode 2", Kind::HETEROG, PELK_MODE_PS, PELK_MODE_PS, OwnRank::DEVICE_RANK,
         2, Protocol::RDMA, ALG_CONTEXT},
        {"heterogeneous, mode 3", Kind::HETEROG, PELK_MODE_Q_CPU, PELK_WORKMODE_RPC,
         OwnRank::DEVICE_RANK, 2, Protocol::RDMA, 0},
        {"heterogeneous, mode 3 over TCP", Kind::HETEROG, PELK_MODE_Q_CPU, PELK_WORKMODE_RPC,
         OwnRank::DEVICE_RANK, 2, Protocol::TCP, SEND_POOL},
        {"heterogeneous, other mode", Kind::HETEROG, 1, 1, OwnRank::DEVICE_RANK, 2, Protocol::RDMA,
         ALG_CONTEXT | HETEROG_RA | MR_MANAGER | MESSAGE_POOLS | SRQ},
        {"device branch, host rank", Kind::DEVICE, 0, 0, OwnRank::HOST_RANK, 2, Protocol::RDMA,
         ALG_CONTEXT | RA_RESOURCE},
        // A device communicator that is not heterogeneous binds no memory-region manager
        // (neither a Nora P device nor a general server).
        {"device rank, one server", Kind::DEVICE, 0, 0, OwnRank::DEVICE_RANK, 1, Protocol::RDMA,
         ALG_CONTEXT | RA_RESOURCE | EXCEPTION_HANDLER | STREAMS},
        {"device rank, two servers over TCP", Kind::DEVICE, 0, 0, OwnRank::DEVICE_RANK, 2,
         Protocol::TCP, ALG_CONTEXT | RA_RESOURCE | EXCEPTION_HANDLER | STREAMS},
        {"device rank, two servers over RDMA", Kind::DEVICE, 0, 0, OwnRank::DEVICE_RANK, 2,
         Protocol::RDMA, ALG_CONTEXT | RA_RESOURCE | EXCEPTION_HANDLER | STREAMS | MESSAGE_POOLS},
    };
    for (const Road &c : roads) {
        SCOPED_TRACE(c.name);
        const bool heterog = c.kind == Kind::HETEROG;
        // True when the road's opened bits contain the given one.
        const auto opens = [&c](Opened what) { return (c.opened & what) != 0; };
        infra_testing::ClearCalls();
        // Resets the external input of the previous road, then selects TCP or RDMA for this one.
        core_testing::ResetExternalInput();
        core_testing::SetProtocolType(c.protocol == Protocol::TCP ? 1 : 2);
        // Two device ranks and one host rank per server; the own rank is the first
        // device rank, or the host rank.
        const std::string text = pelk_test::BuildRankTable(pelk_test::MixedRanks(c.servers, 2, 0));
        TagPELKCollectiveParams params;
        // Rank 2 is the first server's host rank, since each server lists two device ranks and
        // then its host rank.
        ASSERT_EQ(StartWorld(text, c.own == OwnRank::HOST_RANK ? 2 : 0, DEV_TYPE_1, params,
                             c.workmode, heterog, c.attrMode),
                  PELK_OK);
        ImplProbe &impl = Last();
        EXPECT_EQ(impl.GetOpened().algContext, opens(ALG_CONTEXT));
        // Every road opens the notify pool and workspace and loads the HAL functions; the
        // dispatcher, task switch and trace info are opened only on the non-heterogeneous roads.
        EXPECT_TRUE(impl.GetOpened().notifyPool);
        EXPECT_TRUE(impl.GetOpened().workspace);
        EXPECT_EQ(impl.GetOpened().dispatcher, !heterog);
        EXPECT_EQ(impl.GetOpened().heterogRa, opens(HETEROG_RA));
        EXPECT_EQ(impl.GetOpened().raResource, opens(RA_RESOURCE));
        EXPECT_EQ(Recorded("TaskExceptionHandler::Init"), opens(EXCEPTION_HANDLER));
        EXPECT_EQ(Recorded("StreamActiveManager::Init"), opens(STREAMS));
        EXPECT_EQ(impl.GetOpened().mrManager, opens(MR_MANAGER));
        EXPECT_EQ(impl.GetOpened().messagePool, opens(MESSAGE_POOLS));
        // The request pool opens on exactly the roads that open the message pools.
        EXPECT_EQ(impl.GetOpened().requestPool, opens(MESSAGE_POOLS));
        EXPECT_EQ(impl.GetOpened().srq, opens(SRQ));
        EXPECT_EQ(Recorded("TcpSendThreadPool::Init"), opens(SEND_POOL));
        EXPECT_EQ(Recorded("DlHalFunction"), true);
        EXPECT_EQ(Recorded("SetWtskSwitch"), !heterog);
        EXPECT_EQ(impl.GetOpened().traceInfo, !heterog);
        // Destroys this road's communicator before the next road starts.
        comms_.clear();
    }
}

TEST_F(StartUpTest, DeviceRankParsesTheTopologyAndOwnServerNics) {
    core_testing::TopoInfoAnswers answers;
    // A MIRZ peer for rank 0 makes the card non-standard, so the parse ends with ParseAndCheck.
    answers.linkTypeRankPeers[LINK_TYPE_MIRZ][0] = {1};
    answers.singleMeshAggregation = true;
    core_testing::SetTopoInfoAnswers(answers);
    RankTableLayout layout = pelk_test::MixedRanks(2, 4, pelk_test::TestPorts());
    layout.servers[0].ranks[2].deviceIps = {"0.0.0.0"};  // device 2: no address of its own
    layout.servers[0].ranks[2].hostIp = "0.0.0.0";       // ... nor a host address
    const std::string text = pelk_test::BuildRankTable(layout);
    TagPELKCollectiveParams params;
    // The own rank is rank 1, device 1 of the first server.
    ASSERT_EQ(StartWorld(text, 1, DEV_TYPE_1, params, 0), PELK_OK);
    ImplProbe &impl = Last();
    const std::vector<std::string> expected = {"Init(table)", "GetServerInnerLinkInfo",
                                               "IsSingleMeshAggregation", "IsAllRankSamePlane",
                                               "ParseAndCheck"};
    EXPECT_EQ(core_testing::TopoInfoCalls(), expected);
    EXPECT_TRUE(impl.GetLayout().isSingleMeshAggregation);
    EXPECT_TRUE(impl.GetLayout().isAllRankSamePlane);
    EXPECT_FALSE(impl.GetLayout().isStandardCard);
    // Device 2, with no address of its own, is left out of the server's NIC list.
    EXPECT_EQ(impl.GetLayout().nicList, (std::vector<uint32_t>{0, 1, 3}));
    EXPECT_EQ(impl.GetLayout().devicePhyId, 1);
    EXPECT_EQ(impl.GetLayout().deviceNumPerServer, 4u);
    EXPECT_EQ(impl.GetLayout().rankInfoList[1].nicList, impl.GetLayout().nicList);
    ASSERT_EQ(impl.GetLayout().devIpAddr.size(), 1u);
    EXPECT_STREQ(impl.GetLayout().devIpAddr[0].GetReadableAddress(), "10.0.0.2");
    // Each host rank makes its host's device NICs known.
    EXPECT_EQ(impl.GetLayout().phyIdNicInfoMap.size(), 2u);
    ASSERT_EQ(impl.GetLayout().phyIdNicInfoMap["127.0.0.3"].size(), 4u);
    EXPECT_STREQ(impl.GetLayout().phyIdNicInfoMap["127.0.0.3"][2].GetReadableAddress(), "10.1.0.3");
    EXPECT_TRUE(Recorded("ProfilerManager::InitProfiler"));
    EXPECT_TRUE(impl.GetOpened().profilingStarted);
}

TEST_F(StartUpTest, TopologyParseFailureEndsTheStartUp) {
    core_testing::TopoInfoAnswers answers;
    // Only ParseAndCheck fails, and the start-up returns that error code.
    answers.parseAndCheckResult = PELK_E_UNSUPPORTED;
    core_testing::SetTopoInfoAnswers(answers);
    TagPELKCollectiveParams params;
    EXPECT_EQ(
        StartWorld(pelk_test::BuildRankTable(pelk_test::MixedRanks(1, 2, pelk_test::TestPorts())),
                   0, DEV_TYPE_1, params, 0),
        PELK_E_UNSUPPORTED);
    // The failed parse ends the start-up before any algorithm context is created.
    EXPECT_EQ(Last().GetAlgContext(), nullptr);
}

TEST_F(StartUpTest, InitParaFailureNamesTheCollectiveId) {
    log_testing::LogCapture capture;
    // The algorithm context's next Init fails once.
    alg_testing::InjectAlgFault("Init", PELK_E_INNER, 1);
    TagPELKCollectiveParams params;
    EXPECT_EQ(
        StartWorld(pelk_test::BuildRankTable(pelk_test::HostRanks(1, 2, pelk_test::TestPorts())), 0,
                   DEV_TYPE_CPU, params, PELK_WORKMODE_CPU),
        PELK_E_INNER);
    EXPECT_TRUE(capture.Contains("collectiveid[" + std::string(params.commId) +
                                 "] parameter initialization failed"));
    EXPECT_NE(Last().GetAlgContext(), nullptr);  // left for the destructor
}

// ---- Group start-up ----

class GroupStartUpTest : public StartUpTest {
protected:
    // Starts world rank `worldRank` and, on it, the group of `members`.
    PelkResult StartGroup(const std::string &text, uint32_t worldRank, DevType type,
                          uint32_t workmode, const std::vector<uint32_t> &members,
                          bool heterog = false, uint32_t attrMode = 0) {
        // The world has to start first, since the group takes its shared data and rank records
        // from it.
        TagPELKCollectiveParams worldParams;
        EXPECT_EQ(StartWorld(text, worldRank, type, worldParams, workmode, heterog, attrMode),
                  PELK_OK);
        ImplProbe &world = Last();
        worldGroupInfo info;
        EXPECT_EQ(world.GetGroupCommonData(info), PELK_OK);
        std::vector<TagRankInfo> ranks;
        EXPECT_EQ(world.GetGroupRanksInfo(members, ranks), PELK_OK);
        TagPELKCollectiveParams params;
        // This id becomes the group's collective id and its algorithm identifier.
        std::snprintf(params.commId, sizeof(params.commId), "root-group");
        const auto pos = std::find(members.begin(), members.end(), worldRank);
        // The group rank is the position of the own world rank in members; for {3, 1} with world
        // rank 1 it is 1.
        params.rank = static_cast<uint32_t>(pos - members.begin());
        params.realUserRank = worldRank;
        params.totalRanks = static_cast<uint32_t>(members.size());
        params.logicDevId = info.deviceLogicId;
        params.profilingInitiated = info.profilingInitiated;
        params.deviceType = type;
        params.nicInitialized = world.GetNicInitialized();
        // The group is heterogeneous exactly when the world communicator it was built from is.
        params.isHeterogComm = comms_.back()->IsHeterogComm();
        group_.reset(new TestComm("group"));
        return group_->init(params, ranks, info);
    }
    // Destroys the group before the world communicators.
    void TearDown() override {
        group_.reset();
        StartUpTest::TearDown();
    }
    std::unique_ptr<TestComm> group_;
};

TEST_F(GroupStartUpTest, CpuGroupOfTwoServers) {
    pelk_test::PortBlock ports;
    const std::string text = pelk_test::BuildRankTable(pelk_test::HostRanks(2, 2, ports.Port(1)));
    // World rank 1 in the group {3, 1}.
    ASSERT_EQ(StartGroup(text, 1, DEV_TYPE_CPU, PELK_WORKMODE_CPU, {3, 1}), PELK_OK);
    ImplProbe &g = *group_->Probe();
    EXPECT_EQ(g.GetGroupRank(), 1u);
    EXPECT_EQ(g.GetUserRank(), 1u);
    EXPECT_EQ(g.GetRankSize(), 2u);
    ASSERT_EQ(g.GetLayout().rankInfoList.size(), 2u);
    // The records follow the order of the member list, not world rank order.
    EXPECT_EQ(g.GetLayout().rankInfoList[0].worldRank, 3u);
    EXPECT_EQ(g.GetLayout().rankInfoList[1].worldRank, 1u);
    // Group ports are the world ports of ranks 3 and 1, in member order.
    EXPECT_EQ(g.GetLayout().groupRanksPort,
              (std::vector<uint32_t>{ports.Port(1) + 3u, ports.Port(1) + 1u}));
    EXPECT_EQ(g.GetLayout().serverNum, 2u);
    EXPECT_TRUE(g.GetLayout().interServer);
    EXPECT_TRUE(g.GetLayout().isServerInter);
    EXPECT_TRUE(g.GetLayout().isHaveCpuRank);
    EXPECT_TRUE(g.GetLayout().isUseRankPort);
    EXPECT_TRUE(g.GetLayout().isHostRank);
    EXPECT_EQ(g.GetLayout().deviceNumPerServer, 1u);  // host ranks only
    EXPECT_EQ(g.GetLayout().deviceNumPerAggregation, 1u);
    EXPECT_EQ(g.GetLayout().serverId, "server-0");
    // The world's size is kept next to the group's size of 2.
    EXPECT_EQ(g.GetLayout().worldRankCount, 4u);
    EXPECT_EQ(g.GetLayout().collectiveId, "root-group");
    EXPECT_TRUE(core_testing::TopoInfoCalls().empty());
    ASSERT_NE(g.GetAlgContext(), nullptr);
    EXPECT_EQ(g.GetAlgContext()->GetTopoAttr().userRankSize, 2u);
    EXPECT_EQ(g.GetAlgContext()->GetAlgoAttr().identifier, "root-group");
    // The algorithm config text is the group's name.
    EXPECT_EQ(g.GetAlgContext()->GetAlgoAttr().algConfigText, "group");
}

TEST_F(GroupStartUpTest, HeterogeneousGroupSkipsTheTopologyParse) {
    // A heterogeneous job: two servers of two device ranks and a host rank each; this
    // process is device rank 1, the group its server's devices and the other server's
    // host rank.
    const std::string text =
        pelk_test::BuildRankTable(pelk_test::MixedRanks(2, 2, pelk_test::TestPorts()));
    // Members 0 and 1 are the first server's devices, and 5 is the second server's host rank.
    ASSERT_EQ(StartGroup(text, 1, DEV_TYPE_1, PELK_MODE_PS, {0, 1, 5}, true, PELK_MODE_PS),
              PELK_OK);
    ImplProbe &g = *group_->Probe();
    EXPECT_TRUE(g.GetLayout().isHeterogComm);
    EXPECT_TRUE(core_testing::TopoInfoCalls().empty());
    EXPECT_FALSE(g.GetLayout().isStandardCard);
    EXPECT_TRUE(g.GetOpened().raResource);
    EXPECT_FALSE(g.GetOpened().dispatcher);
    EXPECT_FALSE(g.GetOpened().traceInfo);
    ASSERT_NE(g.GetAlgContext(), nullptr);
    EXPECT_EQ(g.GetGroupRank(), 1u);
    EXPECT_EQ(g.GetLayout().devicePhyId, 1);
    EXPECT_FALSE(g.GetLayout().isHostRank);
    EXPECT_TRUE(g.GetLayout().isHaveCpuRank);
    EXPECT_TRUE(g.GetLayout().isServerInter);
    EXPECT_EQ(g.GetLayout().serverNum, 2u);
    EXPECT_EQ(g.GetLayout().deviceNumPerServer, 2u);
    // Only the own server's device members 0 and 1 are in the NIC list.
    EXPECT_EQ(g.GetLayout().nicList, (std::vector<uint32_t>{0, 1}));
    ASSERT_EQ(g.GetLayout().devIpAddr.size(), 1u);
    EXPECT_STREQ(g.GetLayout().devIpAddr[0].GetReadableAddress(), "10.0.0.2");
    EXPECT_EQ(g.GetLayout().rankInfoList[2].worldRank, 5u);
    // The host rank member carries the host device id.
    EXPECT_EQ(g.GetLayout().rankInfoList[2].devicePhyId, HOST_DEVICE_ID);
}

TEST_F(GroupStartUpTest, MembersOnTheOwnHostStayIntraServer) {
    const std::string text =
        pelk_test::BuildRankTable(pelk_test::HostRanks(2, 2, pelk_test::TestPorts()));
    // Ranks 0 and 1 are both on server-0.
    ASSERT_EQ(StartGroup(text, 0, DEV_TYPE_CPU, PELK_WORKMODE_CPU, {0, 1}), PELK_OK);
    EXPECT_FALSE(group_->Probe()->GetLayout().isServerInter);
    EXPECT_FALSE(group_->Probe()->GetLayout().interServer);
}

TEST_F(GroupStartUpTest, DeviceGroupNarrowsTheNicListAndParsesItsTopology) {
    // World: two servers of devices 0..3 and a host rank each (ranks 0..4, 5..9).
    const std::string text =
        pelk_test::BuildRankTable(pelk_test::MixedRanks(2, 4, pelk_test::TestPorts()));
    // Devices 1 and 3 of the own server and device 2 of the other one.
    ASSERT_EQ(StartGroup(text, 1, DEV_TYPE_1, 0, {1, 3, 7}), PELK_OK);
    ImplProbe &g = *group_->Probe();
    // Only the own server's members 1 and 3 remain; member 7 is on the other server.
    EXPECT_EQ(g.GetLayout().nicList, (std::vector<uint32_t>{1, 3}));
    EXPECT_TRUE(g.GetLayout().isUseRankPort);   // the world has host ranks
    EXPECT_FALSE(g.GetLayout().isHaveCpuRank);  // the group has none
    EXPECT_EQ(g.GetLayout().deviceNumPerServer, 2u);
    // A standard card (default answers) skips the check of the group's topology.
    const std::vector<std::string> expected = {"Init(table)",
                                               "GetServerInnerLinkInfo",
                                               "IsSingleMeshAggregation",
                                               "IsAllRankSamePlane",
                                               "ParseAndCheck",
                                               "Init(list)",
                                               "GetServerInnerLinkInfo",
                                               "IsSingleMeshAggregation",
                                               "IsAllRankSamePlane"};
    // The world start-up parses fully; the group is then parsed from its list without
    // ParseAndCheck.
    EXPECT_EQ(core_testing::TopoInfoCalls(), expected);
    EXPECT_TRUE(g.GetLayout().isStandardCard);
}

TEST_F(GroupStartUpTest, NonStandardCardGroupChecksItsTopology) {
    core_testing::TopoInfoAnswers answers;
    // A MIRZ peer for rank 1 makes the group's card non-standard, so its topology is checked and
    // the check fails.
    answers.linkTypeRankPeers[LINK_TYPE_MIRZ][1] = {3};
    answers.checkResult = PELK_E_UNSUPPORTED;
    core_testing::SetTopoInfoAnswers(answers);
    const std::string text =
        pelk_test::BuildRankTable(pelk_test::MixedRanks(1, 4, pelk_test::TestPorts()));
    // The world start-up still succeeds, since only the group's Check is set to fail.
    EXPECT_EQ(StartGroup(text, 1, DEV_TYPE_1, 0, {1, 3}), PELK_E_UNSUPPORTED);
    EXPECT_EQ(core_testing::TopoInfoCalls().back(), "Check");
}

TEST_F(GroupStartUpTest, GroupRanksOutsideTheWorldAreRefused) {
    TagPELKCollectiveParams params;
    ASSERT_EQ(
        StartWorld(pelk_test::BuildRankTable(pelk_test::HostRanks(1, 4, pelk_test::TestPorts())), 0,
                   DEV_TYPE_CPU, params, PELK_WORKMODE_CPU),
        PELK_OK);
    log_testing::LogCapture capture;
    std::vector<TagRankInfo> ranks;
    // userRank is the position in the member list and worldRank the member itself.
    EXPECT_EQ(Last().GetGroupRanksInfo({3, 1}, ranks), PELK_OK);
    ASSERT_EQ(ranks.size(), 2u);
    EXPECT_EQ(ranks[0].userRank, 0u);
    EXPECT_EQ(ranks[0].worldRank, 3u);
    EXPECT_EQ(ranks[1].worldRank, 1u);
    // Member 4 is past the four world records.
    EXPECT_EQ(Last().GetGroupRanksInfo({0, 4}, ranks), PELK_E_BAD_PARAM);
    EXPECT_TRUE(capture.Contains("groupRanks[1]=[4], >= rankinfolist size[4]"));
    // The two entries from the previous call are gone; only member 0's entry, appended before the
    // refusal, remains.
    EXPECT_EQ(ranks.size(), 1u);  // what was appended before stays
}

TEST_F(GroupStartUpTest, WorldWithoutPortsGivesZeroGroupPorts) {
    TagPELKCollectiveParams worldParams;
    ASSERT_EQ(
        StartWorld(pelk_test::BuildRankTable(pelk_test::HostRanks(1, 3, pelk_test::TestPorts())), 0,
                   DEV_TYPE_CPU, worldParams, PELK_WORKMODE_CPU),
        PELK_OK);
    worldGroupInfo info;
    ASSERT_EQ(Last().GetGroupCommonData(info), PELK_OK);
    // Without world ports, the group gets a port of 0 for each member.
    info.ranksPort.clear();
    std::vector<TagRankInfo> ranks;
    ASSERT_EQ(Last().GetGroupRanksInfo({0, 2}, ranks), PELK_OK);
    log_testing::SetLogLevel(WLOG_INFO);
    log_testing::LogCapture capture;
    TagPELKCollectiveParams params;
    params.rank = 0;
    params.totalRanks = 2;
    params.deviceType = DEV_TYPE_CPU;
    TestComm group("g");
    // Minimal group params: rank 0 of 2 on the CPU device type.
    ASSERT_EQ(group.init(params, ranks, info), PELK_OK);
    EXPECT_EQ(group.Probe()->GetLayout().groupRanksPort, (std::vector<uint32_t>{0, 0}));
    // Even at info level, no line about the group's per-rank records is logged.
    EXPECT_FALSE(capture.Contains("rankInfo.userRank["));
    // Restores the log settings changed by this test.
    log_testing::ResetSettings();
}

}  // namespace
}  // namespace startup_test
}  // namespace pelk
