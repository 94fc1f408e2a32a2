// Rank-table checks, the rank list and the server and module topology, as tables of the
// layouts that matter.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "comm_test_support.h"
#include "core_testing/core_faults_testing.h"
#include "core_testing/external_input_testing.h"
#include "errmgr_testing/report_recorder.h"
#include "infra_testing/infra_control.h"
#include "log_testing/log_capture.h"
#include "runtime_testing/runtime_control.h"

namespace pelk {
namespace topology_test {
namespace {

using pelk_test::ImplProbe;
using ServerMap = std::map<std::string, std::vector<tagRankInfo>>;

tagRankInfo Entry(uint32_t rankId, const std::string &serverId, uint32_t serverIdx,
                  int32_t devicePhyId) {
    tagRankInfo e;
    e.rankId = rankId;
    e.serverId = serverId;
    e.serverIdx = serverIdx;
    e.deviceInfo.devicePhyId = devicePhyId;
    e.hostIp = PelkIpAddress(std::string("127.0.0.") + std::to_string(serverIdx + 2));
    e.deviceInfo.deviceIp.push_back(PelkIpAddress("10.0.0." + std::to_string(rankId + 1)));
    return e;
}

// Servers of the given device counts; device ids 0.. on each server.
std::vector<tagRankInfo> Servers(const std::vector<uint32_t> &devicesPerServer) {
    std::vector<tagRankInfo> list;
    uint32_t rank = 0;
    for (uint32_t s = 0; s < devicesPerServer.size(); ++s) {
        for (uint32_t d = 0; d < devicesPerServer[s]; ++d) {
            list.push_back(Entry(rank++, "s" + std::to_string(s), s, static_cast<int32_t>(d)));
        }
    }
    return list;
}

using TopologyTest = pelk_test::CommTest;

TEST_F(TopologyTest, RankTableDeviceCounts) {
    struct Case {
        const char *name;
        std::vector<uint32_t> devices;  // per server
        uint32_t deviceNum;             // what the table declares
        DevType deviceType;
        bool mirzPeers;
        PelkResult expected;
        bool report;       // EI0004
        const char *line;  // a line written, or nullptr
    };
    const Case cases[] = {
        {"2x8, declared 16", {8, 8}, 16, DEV_TYPE_0, true, PELK_OK, false, nullptr},
        {"2x8, declared 15",
         {8, 8},
         15,
         DEV_TYPE_0,
         true,
         PELK_E_BAD_PARAM,
         false,
         "devnum  isn't same, number in rankTable:[15], actual:[16]"},
        {"8 and 4: no comparison, first server judged",
         {8, 4},
         1,
         DEV_TYPE_0,
         true,
         PELK_OK,
         false,
         "devnum isn't same,(serverA:[s0],serverB:[s1])devNum(8, 4)"},
        {"6 on type 0 with chip links",
         {6},
         6,
         DEV_TYPE_0,
         true,
         PELK_E_BAD_PARAM,
         true,
         "devnum  is invalid in server."},
        {"6 on type 2", {6}, 6, DEV_TYPE_2, true, PELK_OK, false, nullptr},
        {"6 on type 4", {6}, 6, DEV_TYPE_4, true, PELK_OK, false, nullptr},
        {"6 without chip links", {6}, 6, DEV_TYPE_0, false, PELK_OK, false, nullptr},
        {"1 never counted", {1}, 1, DEV_TYPE_0, true, PELK_OK, false, nullptr},
        {"2 never counted", {2, 2}, 4, DEV_TYPE_0, true, PELK_OK, false, nullptr},
        {"16 out of range",
         {16},
         16,
         DEV_TYPE_0,
         true,
         PELK_E_BAD_PARAM,
         false,
         "devNum[16] out of range[0, 8]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        errmgr_testing::ClearReports();
        log_testing::LogCapture capture;
        ImplProbe impl;
        impl.EditLayout([&](PelkImplLayout &l) {
            l.deviceType = c.deviceType;
            if (c.mirzPeers) {
                l.linkTypeRankPeers[LINK_TYPE_MIRZ][0] = {1};
            }
        });
        tagRankTable table;
        table.deviceNum = c.deviceNum;
        table.rankList = Servers(c.devices);
        ServerMap servers;
        ASSERT_EQ(impl.TransformRankInfoByServerId(table.rankList, servers), PELK_OK);
        EXPECT_EQ(impl.CheckRankTable(table, servers), c.expected);
        EXPECT_EQ(errmgr_testing::ReportsWithCode("EI0004").size(), c.report ? 1u : 0u);
        if (c.line != nullptr) {
            EXPECT_TRUE(capture.Contains(c.line)) << c.line;
        }
        if (c.report) {
            const auto report = errmgr_testing::ReportsWithCode("EI0004")[0];
            EXPECT_EQ(report.keys, (std::vector<std::string>{"error_reason", "ranktable_path"}));
            EXPECT_EQ(report.ValueOf("error_reason"),
                      "devNum must be divisible by 8, or equal to 1, 2 or 4, please check devNum");
        }
    }
}

TEST_F(TopologyTest, NicDeploymentAndSkippedCountChecks) {
    tagRankTable table;
    table.deviceNum = 99;  // wrong on purpose: only a skipped check would let it pass
    table.rankList = Servers({8, 8});
    struct Case {
        const char *name;
        NICDeployment nicDeploy;
        bool heterog;
        bool noraP;
        uint32_t workmode;
        PelkResult expected;
    };
    const Case cases[] = {
        {"deploy 2", static_cast<NICDeployment>(2), false, false, 0, PELK_E_BAD_PARAM},
        {"deploy 2, heterogeneous", static_cast<NICDeployment>(2), true, false, 0,
         PELK_E_BAD_PARAM},
        {"heterogeneous", NIC_DEPLOYMENT_DEVICE, true, false, 0, PELK_OK},
        {"Nora P device", NIC_DEPLOYMENT_DEVICE, false, true, 0, PELK_OK},
        {"work mode 3", NIC_DEPLOYMENT_HOST, false, false, PELK_WORKMODE_RPC, PELK_OK},
        {"counted", NIC_DEPLOYMENT_DEVICE, false, false, 0, PELK_E_BAD_PARAM},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log_testing::LogCapture capture;
        infra_testing::SetNoraPDevice(c.noraP);
        ImplProbe impl;
        impl.EditLayout([&](PelkImplLayout &l) {
            l.isHeterogComm = c.heterog;
            l.workmode = c.workmode;
        });
        table.nicDeploy = c.nicDeploy;
        ServerMap servers;
        ASSERT_EQ(impl.TransformRankInfoByServerId(table.rankList, servers), PELK_OK);
        EXPECT_EQ(impl.CheckRankTable(table, servers), c.expected);
        if (c.nicDeploy == 2) {
            const auto lines = capture.Lines();
            ASSERT_EQ(lines.size(), 2u);
            EXPECT_NE(lines[0].text.find("[Check][NicDeploy]"), std::string::npos);
            EXPECT_NE(lines[1].text.find("[Check][RankTable]"), std::string::npos);
        }
    }
}

TEST_F(TopologyTest, DeviceIdsAndDeviceTypes) {
    ImplProbe impl;
    EXPECT_EQ(impl.CheckDevPhyId(-1), PELK_OK);
    EXPECT_EQ(impl.CheckDevPhyId(31), PELK_OK);
    EXPECT_EQ(impl.CheckDevPhyId(32), PELK_E_BAD_PARAM);
    EXPECT_EQ(impl.CheckDevPhyId(-2), PELK_E_BAD_PARAM);
    for (uint32_t n : {1u, 2u, 4u, 8u}) {
        EXPECT_TRUE(impl.Check2N(n)) << n;
    }
    for (uint32_t n : {0u, 3u, 6u, 7u}) {
        EXPECT_FALSE(impl.Check2N(n)) << n;
    }

    // The rank list takes its device type from the platform; type 2 on a communicator of
    // type 4 tests no device id.
    runtime_testing::SetAllDeviceTypes(2);
    tagRankTable table;
    table.rankList = {Entry(0, "s0", 0, 40)};
    table.deviceNum = 1;
    impl.EditLayout([&](PelkImplLayout &l) {
        l.deviceType = DEV_TYPE_4;
        l.userRank = 0;
    });
    ServerMap implServers;
    ASSERT_EQ(impl.TransformRankInfoByServerId(table.rankList, implServers), PELK_OK);
    impl.EditLayout([&](PelkImplLayout &l) { l.servRankInfo = implServers; });
    EXPECT_EQ(impl.GetRankInfoList(table), PELK_OK);
    ASSERT_EQ(impl.GetLayout().rankInfoList.size(), 1u);
    EXPECT_EQ(impl.GetLayout().rankInfoList[0].deviceType, DEV_TYPE_2);
    EXPECT_EQ(impl.GetLayout().rankInfoList[0].devicePhyId, 40);

    ImplProbe other;
    other.EditLayout([&](PelkImplLayout &l) { l.deviceType = DEV_TYPE_2; });
    ServerMap otherServers;
    ASSERT_EQ(other.TransformRankInfoByServerId(table.rankList, otherServers), PELK_OK);
    other.EditLayout([&](PelkImplLayout &l) { l.servRankInfo = otherServers; });
    EXPECT_EQ(other.GetRankInfoList(table), PELK_E_BAD_PARAM);
}

TEST_F(TopologyTest, SingleServerTwoModuleLayouts) {
    struct Case {
        const char *name;
        std::vector<int32_t> devices;
        uint32_t intraRoce;
        PelkResult expected;
        const char *line;
    };
    const Case cases[] = {
        {"4 and 4 on the same planes", {0, 1, 2, 3, 8, 9, 10, 11, -1}, 0, PELK_OK, nullptr},
        {"2 and 3",
         {0, 1, 8, 9, 10},
         0,
         PELK_E_UNSUPPORTED,
         "deviceNum in module0:[2] not equal to deviceNum in module1:[3]"},
        {"different planes",
         {0, 1, 8, 10},
         0,
         PELK_E_UNSUPPORTED,
         "deviceId[1] in module0 and deviceId[10] in module1 are not on the same plane"},
        {"2 and 3 with intra-server RoCE", {0, 1, 8, 9, 10}, 1, PELK_OK, nullptr},
        {"different planes with intra-server RoCE", {0, 1, 8, 10}, 1, PELK_OK, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        core_testing::SetIntraRoceSwitch(c.intraRoce);
        log_testing::LogCapture capture;
        ImplProbe impl;
        impl.EditLayout([&](PelkImplLayout &l) {
            l.serverNum = 1;
            l.moduleNum = 2;
        });
        std::vector<tagRankInfo> list;
        for (size_t i = 0; i < c.devices.size(); ++i) {
            list.push_back(Entry(static_cast<uint32_t>(i), "s0", 0, c.devices[i]));
        }
        EXPECT_EQ(impl.CheckSingleServerComm(list), c.expected);
        if (c.line != nullptr) {
            EXPECT_TRUE(capture.Contains(c.line)) << c.line;
        }
    }
    // Other layouts are not checked.
    ImplProbe impl;
    impl.EditLayout([&](PelkImplLayout &l) {
        l.serverNum = 2;
        l.moduleNum = 2;
    });
    EXPECT_EQ(impl.CheckSingleServerComm({Entry(0, "s0", 0, 0)}), PELK_OK);
}

TEST_F(TopologyTest, ServerIdsCountAsWrittenButGroupTrimmed) {
    ImplProbe impl;
    std::vector<tagRankInfo> list = {Entry(0, "srv", 0, 1), Entry(1, " srv", 0, 0),
                                     Entry(2, "srv ", 0, HOST_DEVICE_ID)};
    ASSERT_EQ(impl.GetServerNum(list), PELK_OK);
    EXPECT_EQ(impl.GetLayout().serverNum, 3u);
    ServerMap servers;
    ASSERT_EQ(impl.TransformRankInfoByServerId(list, servers), PELK_OK);
    ASSERT_EQ(servers.size(), 1u);
    const std::vector<tagRankInfo> &entries = servers["srv"];
    ASSERT_EQ(entries.size(), 3u);
    // Sorted by device id; the untrimmed ids are kept.
    EXPECT_EQ(entries[0].deviceInfo.devicePhyId, HOST_DEVICE_ID);
    EXPECT_EQ(entries[1].serverId, " srv");
    EXPECT_EQ(entries[2].deviceInfo.devicePhyId, 1);
    EXPECT_EQ(impl.GetServerNum({}), PELK_OK);
    EXPECT_EQ(impl.GetLayout().serverNum, 0u);
}

TEST_F(TopologyTest, OwnServerId) {
    tagRankTable table;
    table.rankList = {Entry(0, "s0", 0, 0), Entry(1, "s1", 1, HOST_DEVICE_ID)};
    table.rankList[1].superPodId = "pod";
    ImplProbe impl;
    impl.EditLayout([&](PelkImplLayout &l) { l.userRank = 1; });
    EXPECT_EQ(impl.GetServerId(table), PELK_OK);
    EXPECT_EQ(impl.GetLayout().serverId, "s1");
    EXPECT_EQ(impl.GetLayout().superPodId, "pod");
    EXPECT_TRUE(impl.GetLayout().isHostRank);
    ImplProbe missing;
    missing.EditLayout([&](PelkImplLayout &l) { l.userRank = 5; });
    log_testing::LogCapture capture;
    EXPECT_EQ(missing.GetServerId(table), PELK_E_BAD_PARAM);
    EXPECT_TRUE(capture.Contains("[Get][ServerId]GetServerId fail"));
}

TEST_F(TopologyTest, DevicesPerServerAndAggregation) {
    struct Case {
        const char *name;
        uint32_t devices;
        std::vector<std::pair<uint32_t, uint32_t>> indirectPairs;
        bool heterog;
        bool noraP;
        uint32_t perServer;
        uint32_t perAggregation;
    };
    const Case cases[] = {
        {"8 fully linked", 8, {}, false, false, 8, 8},
        {"8 with one indirect pair", 8, {{0, 5}}, false, false, 8, 4},
        {"7 with one indirect pair", 7, {{1, 6}}, false, false, 7, 3},
        {"heterogeneous: no pair query", 8, {{0, 5}}, true, false, 8, 8},
        {"Nora P: no pair query", 8, {{0, 5}}, false, true, 8, 8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        runtime_testing::ResetRuntime();
        for (const auto &p : c.indirectPairs) {
            runtime_testing::SetPairLinkType(p.first, p.second, PCIE_TYPE);
            runtime_testing::SetPairLinkType(p.second, p.first, PCIE_TYPE);
        }
        infra_testing::SetNoraPDevice(c.noraP);
        ImplProbe impl;
        impl.EditLayout([&](PelkImplLayout &l) {
            l.deviceType = DEV_TYPE_2;
            l.isHeterogComm = c.heterog;
            l.serverId = "s0";
        });
        tagRankTable table;
        table.rankList = Servers({c.devices, 3});
        table.rankList.push_back(Entry(99, "s0", 0, HOST_DEVICE_ID));
        EXPECT_EQ(impl.GetInnerServerAverageDevice(table), PELK_OK);
        EXPECT_EQ(impl.GetLayout().deviceNumPerServer, c.perServer);
        EXPECT_EQ(impl.GetLayout().deviceNumPerAggregation, c.perAggregation);
        EXPECT_TRUE(impl.GetLayout().isHaveCpuRank);
        EXPECT_EQ(runtime_testing::Calls().empty(), c.heterog || c.noraP);
    }
    // A failing pair query ends the count where it was.
    runtime_testing::ResetRuntime();
    infra_testing::SetNoraPDevice(false);
    runtime_testing::FailCall("orlaGetPairDeviceLinkType", PELK_E_DEVICE_RUNTIME, 1);
    ImplProbe impl;
    impl.EditLayout([&](PelkImplLayout &l) {
        l.deviceType = DEV_TYPE_2;
        l.serverId = "s0";
        l.deviceNumPerAggregation = 77;
    });
    tagRankTable table;
    table.rankList = Servers({4});
    EXPECT_EQ(impl.GetInnerServerAverageDevice(table), PELK_E_DEVICE_RUNTIME);
    EXPECT_EQ(impl.GetLayout().deviceNumPerServer, 1u);
    EXPECT_EQ(impl.GetLayout().deviceNumPerAggregation, 77u);

    // The group form: host ranks only count as one device.
    ImplProbe group;
    group.EditLayout([&](PelkImplLayout &l) {
        l.serverId = "s0";
        l.isHaveCpuRank = true;
    });
    std::vector<TagRankInfo> hosts(2);
    hosts[0].serverId = "s0";
    hosts[1].serverId = "s0";
    EXPECT_EQ(group.GetInnerServerAverageDevice(hosts), PELK_OK);
    EXPECT_EQ(group.GetLayout().deviceNumPerServer, 1u);
    EXPECT_EQ(group.GetLayout().deviceNumPerAggregation, 1u);
}

TEST_F(TopologyTest, ModuleLayouts) {
    struct Case {
        const char *name;
        DevType deviceType;
        std::vector<std::vector<int32_t>> devicesPerServer;
        PelkResult expected;
        uint32_t moduleNum;
        bool diffDeviceModule;
        bool diffDeviceNum;
    };
    const Case cases[] = {
        {"type 2, one server 0..15",
         DEV_TYPE_2,
         {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
         PELK_OK,
         2,
         true,
         false},
        {"type 2, two servers 0..15",
         DEV_TYPE_2,
         {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
          {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
         PELK_OK,
         4,
         true,
         false},
        {"type 2, 0..3 and 8..9", DEV_TYPE_2, {{0, 1, 2, 3, 8, 9}}, PELK_OK, 2, true, true},
        {"type 0: the server index", DEV_TYPE_0, {{0, 1, 2, 3, 8, 9}}, PELK_OK, 1, true, false},
        {"host ranks only: the server count",
         DEV_TYPE_CPU,
         {{-1, -1}, {-1}},
         PELK_OK,
         2,
         false,
         false},
        {"type not set", DEV_TYPE_UNSET, {{0}}, PELK_E_BAD_PARAM, 1, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log_testing::SetLogLevel(WLOG_INFO);
        log_testing::LogCapture capture;
        ImplProbe impl;
        impl.EditLayout([&](PelkImplLayout &l) { l.deviceType = c.deviceType; });
        std::vector<tagRankInfo> list;
        uint32_t rank = 0;
        for (uint32_t s = 0; s < c.devicesPerServer.size(); ++s) {
            for (int32_t d : c.devicesPerServer[s]) {
                list.push_back(Entry(rank++, "s" + std::to_string(s), s, d));
            }
        }
        ASSERT_EQ(impl.GetServerNum(list), PELK_OK);
        EXPECT_EQ(impl.GetModuleInfo(list), c.expected);
        EXPECT_EQ(impl.GetLayout().isDiffDeviceModule, c.diffDeviceModule);
        if (c.expected == PELK_OK) {
            EXPECT_EQ(impl.GetLayout().moduleNum, c.moduleNum);
            EXPECT_EQ(impl.GetLayout().multiModuleDiffDeviceNumMode, c.diffDeviceNum);
            EXPECT_EQ(capture.Count("different module contains different numbers of cards:[1]"),
                      c.diffDeviceNum ? 1u : 0u);
        } else {
            EXPECT_TRUE(capture.Contains("deviceType_ is invalid:[6], rankId:[0]"));
        }
        log_testing::ResetSettings();
    }
    ImplProbe impl;
    impl.EditLayout([&](PelkImplLayout &l) { l.deviceType = DEV_TYPE_0; });
    tagRankInfo unset = Entry(0, "s0", 0, 0);
    unset.serverIdx = 0xFFFFFFFFU;
    uint32_t idx = 0;
    EXPECT_EQ(impl.GetModuleIdx(unset, idx), PELK_E_BAD_PARAM);
    impl.EditLayout([&](PelkImplLayout &l) {
        l.deviceType = DEV_TYPE_2;
        l.isDiffDeviceModule = true;
    });
    EXPECT_EQ(impl.GetModuleIdx(Entry(0, "s1", 1, -1), idx), PELK_OK);
    EXPECT_EQ(idx, 2u);  // -1 / 8 rounds to 0
    EXPECT_EQ(impl.GetModuleIdx(Entry(0, "s1", 1, 9), idx), PELK_OK);
    EXPECT_EQ(idx, 3u);
}

TEST_F(TopologyTest, SuperPodsAndMeshAggregation) {
    std::vector<TagRankInfo> ranks(3);
    ranks[0].superPodId = "A";
    ranks[1].superPodId = "A";
    ranks[2].superPodId = "B";
    ImplProbe impl;
    impl.EditLayout([&](PelkImplLayout &l) { l.deviceType = DEV_TYPE_4; });
    EXPECT_EQ(impl.GetSuperPodNum(ranks), 2u);
    EXPECT_EQ(impl.GetSuperPodNum({}), 0u);
    ranks[1].superPodId.clear();
    EXPECT_EQ(impl.GetSuperPodNum(ranks), 0u);
    impl.EditLayout([&](PelkImplLayout &l) { l.deviceType = DEV_TYPE_2; });
    ranks[1].superPodId = "A";
    EXPECT_EQ(impl.GetSuperPodNum(ranks), 0u);

    struct Case {
        const char *name;
        DevType deviceType;
        bool diffDeviceModule;
        bool mirzPeers;
        std::vector<std::vector<int32_t>> servers;
        uint32_t expected;
    };
    const Case cases[] = {
        {"type 2, two module ranges",
         DEV_TYPE_2,
         true,
         false,
         {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {0, 1, 2, 3}},
         4},
        {"type 0 with chip links", DEV_TYPE_0, false, true, {{0, 1, 2, 3, 4, 5, 6, 7}}, 4},
        {"type 0 with chip links, all below 4", DEV_TYPE_0, false, true, {{0, 1, 2}}, 3},
        {"type 0 otherwise", DEV_TYPE_0, false, false, {{0, 1, 2, 3, 4, 5, 6, 7}}, 1},
        {"other types: first server's entries", DEV_TYPE_1, false, false, {{0, 1, 2}, {0}}, 3},
        {"other types, no server", DEV_TYPE_1, false, false, {}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ImplProbe p;
        p.EditLayout([&](PelkImplLayout &l) {
            l.deviceType = c.deviceType;
            l.isDiffDeviceModule = c.diffDeviceModule;
            if (c.mirzPeers) {
                l.linkTypeRankPeers[LINK_TYPE_MIRZ][0] = {1};
            }
            uint32_t rank = 0;
            for (uint32_t s = 0; s < c.servers.size(); ++s) {
                for (int32_t d : c.servers[s]) {
                    l.servRankInfo["s" + std::to_string(s)].push_back(
                        Entry(rank++, "s" + std::to_string(s), s, d));
                }
            }
        });
        EXPECT_EQ(p.CalAndSetMeshAggRankSize(), PELK_OK);
        EXPECT_EQ(p.GetLayout().meshAggregationRankSize, c.expected);
    }
    ImplProbe empty;
    EXPECT_EQ(empty.CalMeshAggRankSize(8), 0xFFFFFFFFU);
}

TEST_F(TopologyTest, ComparatorsAndRankListCopy) {
    tagServerInfo a;
    a.serverId = "a";
    tagServerInfo b;
    b.serverId = "b";
    EXPECT_TRUE(PelkImplBase::CompareWithServerId(a, b));
    EXPECT_FALSE(PelkImplBase::CompareWithServerId(b, a));
    tagNetworkInfo n1;
    n1.nicName = "eth0";
    tagNetworkInfo n2;
    n2.nicName = "eth1";
    EXPECT_TRUE(PelkImplBase::CompareWithNicName(n1, n2));
    TagRankInfo r0;
    r0.userRank = 0;
    TagRankInfo r1;
    r1.userRank = 0xFFFFFFFEU;
    EXPECT_TRUE(PelkImplBase::CompareWithUserRank(r0, r1));  // unsigned order
    ImplProbe impl;
    impl.EditLayout([&](PelkImplLayout &l) { l.rankInfoList = {r0, r1}; });
    EXPECT_EQ(impl.GetRanksList().size(), 2u);
}

}  // namespace
}  // namespace topology_test
}  // namespace pelk
