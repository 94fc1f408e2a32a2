/*
 * Tests CfgGetClusterInfo, which parses a JSON rank table text and an identify string into the
 * caller's collective parameters and rank table. RimoCheckRankTable and PelkRankTableCrc are
 * tested as well. Tables come from RankTableLayout values through pelk_test::BuildRankTable, so
 * each test edits a layout and checks the parsed fields that should follow from it. A refused
 * input must answer PELK_E_BAD_PARAM and leave both outputs untouched, and an injected fault fails
 * only the armed number of calls.
 */
#include "core/cluster_info.h"

#include <gtest/gtest.h>

#include <string>

#include "core/rimo_check.h"
#include "core_testing/core_faults_testing.h"
#include "rank_table_builder.h"

namespace pelk {
namespace cluster_info_test {
namespace {

using pelk_test::BuildRankTable;
using pelk_test::RankLayout;
using pelk_test::RankTableLayout;
using pelk_test::ServerLayout;

TEST(CfgGetClusterInfoTest, CpuTableGivesHostRanksWithServerIndexAddressesAndCounts) {
    // Two servers of two host ranks each. The expectations below read rank 3's device port as
    // 20003 from the 20000 given here.
    RankTableLayout layout = pelk_test::HostRanks(2, 2, 20000);
    layout.servers[1].ranks[1].hostPort = 31000;
    layout.servers[1].ranks[1].deviceId = 5;  // ignored for the CPU kind
    const std::string text = BuildRankTable(layout);
    TagPELKCollectiveParams params;
    tagRankTable table;
    // Identify "3" selects rank id 3, so params describe the second rank of server-1.
    ASSERT_EQ(CfgGetClusterInfo(text, "3", params, table, DEV_TYPE_CPU), PELK_OK);

    EXPECT_EQ(table.serverNum, 2u);
    EXPECT_EQ(table.rankNum, 4u);
    // With DEV_TYPE_CPU no rank counts as a device, NICs are deployed on the host, and every
    // devicePhyId becomes HOST_DEVICE_ID whatever deviceId the layout gave.
    EXPECT_EQ(table.deviceNum, 0u);
    EXPECT_EQ(table.nicDeploy, NIC_DEPLOYMENT_HOST);
    ASSERT_EQ(table.rankList.size(), 4u);
    const tagRankInfo &r3 = table.rankList[3];
    EXPECT_EQ(r3.rankId, 3u);
    EXPECT_EQ(r3.serverId, "server-1");
    EXPECT_EQ(r3.serverIdx, 1u);
    EXPECT_EQ(r3.localRank, 1u);
    EXPECT_STREQ(r3.hostIp.GetReadableAddress(), "127.0.0.3");
    EXPECT_EQ(r3.hostPort, 31000u);
    EXPECT_EQ(r3.deviceInfo.devicePhyId, HOST_DEVICE_ID);
    EXPECT_EQ(r3.deviceInfo.port, 20003u);
    // A rank with no host port in the layout gets PELK_RANK_TABLE_NO_PORT.
    EXPECT_EQ(table.rankList[0].hostPort, PELK_RANK_TABLE_NO_PORT);

    EXPECT_EQ(params.rank, 3u);
    EXPECT_EQ(params.realUserRank, 3u);
    EXPECT_EQ(params.totalRanks, 4u);
    EXPECT_EQ(params.serverId, "server-1");
    EXPECT_EQ(params.deviceType, DEV_TYPE_CPU);
    // rankTableCrc is the CRC of the exact text passed in. commId is that CRC written as eight
    // lowercase hex digits, which the snprintf below rebuilds.
    EXPECT_EQ(params.rankTableCrc, PelkRankTableCrc(text));
    char crcText[16];
    snprintf(crcText, sizeof(crcText), "%08x", PelkRankTableCrc(text));
    EXPECT_STREQ(params.commId, crcText);
}

TEST(CfgGetClusterInfoTest, HeterogeneousTableKeepsDevicesAndCountsThem) {
    RankTableLayout layout = pelk_test::MixedRanks(2, 2, 0);
    layout.servers[0].superPodId = "pod-a";
    layout.servers[1].superPodId = "pod-b";
    layout.servers[0].ranks[0].deviceIps = {"10.0.0.1", "10.0.1.1"};
    TagPELKCollectiveParams params;
    tagRankTable table;
    ASSERT_EQ(CfgGetClusterInfo(BuildRankTable(layout), "0", params, table, DEV_TYPE_1), PELK_OK);
    // Four of the six ranks have a device id, so deviceNum is 4 and NICs are deployed on the
    // devices. Rank 2 is a host rank and keeps HOST_DEVICE_ID.
    EXPECT_EQ(table.deviceNum, 4u);
    EXPECT_EQ(table.rankNum, 6u);
    EXPECT_EQ(table.nicDeploy, NIC_DEPLOYMENT_DEVICE);
    EXPECT_EQ(table.rankList[0].deviceInfo.devicePhyId, 0);
    // Both device addresses of rank 0 are kept, in order.
    ASSERT_EQ(table.rankList[0].deviceInfo.deviceIp.size(), 2u);
    EXPECT_STREQ(table.rankList[0].deviceInfo.deviceIp[1].GetReadableAddress(), "10.0.1.1");
    EXPECT_EQ(table.rankList[2].deviceInfo.devicePhyId, HOST_DEVICE_ID);
    // Each rank carries its own server's superPodId. With 0 as the third MixedRanks argument, the
    // device port is PELK_RANK_TABLE_NO_PORT.
    EXPECT_EQ(table.rankList[3].superPodId, "pod-b");
    EXPECT_EQ(table.rankList[3].deviceInfo.port, PELK_RANK_TABLE_NO_PORT);
    EXPECT_EQ(params.deviceType, DEV_TYPE_1);
}

TEST(CfgGetClusterInfoTest, UnusableTextsAreRefusedAndLeaveTheOutputsAlone) {
    const std::string good = BuildRankTable(pelk_test::HostRanks(1, 2, 0));
    struct Case {
        const char *name;
        std::string text;
        std::string identify;
    };
    // Each case breaks one rule of the text or of the identify string. The "rank twice" case shows
    // that a rank id given as the string "0" counts as the same id as the number 0.
    const Case cases[] = {
        {"not json", "{\"server_list\": [", "0"},
        {"not an object", "[1, 2]", "0"},
        {"no server list", R"({"status": "completed"})", "0"},
        {"status not completed",
         R"({"status": "pending", "server_list": [{"server_id": "a", "device": [{"rank_id": 0}]}]})",
         "0"},
        {"server count mismatch",
         R"({"server_count": "2", "server_list": [{"server_id": "a", "device": [{"rank_id": 0}]}]})",
         "0"},
        {"server without id", R"({"server_list": [{"device": [{"rank_id": 0}]}]})", "0"},
        {"server twice",
         R"({"server_list": [{"server_id": "a", "device": [{"rank_id": 0}]},
                             {"server_id": "a", "device": [{"rank_id": 1}]}]})",
         "0"},
        {"rank twice",
         R"({"server_list": [{"server_id": "a", "device": [{"rank_id": 0}, {"rank_id": "0"}]}]})",
         "0"},
        {"rank id not a number",
         R"({"server_list": [{"server_id": "a", "device": [{"rank_id": "x"}]}]})", "0"},
        {"device id below -1",
         R"({"server_list": [{"server_id": "a", "device": [{"rank_id": 0, "device_id": -2}]}]})",
         "0"},
        {"address does not parse",
         R"({"server_list": [{"server_id": "a", "device": [{"rank_id": 0, "host_ip": "1.2.3"}]}]})",
         "0"},
        {"port out of range",
         R"({"server_list": [{"server_id": "a", "device": [{"rank_id": 0, "device_port": 70000}]}]})",
         "0"},
        {"deploy mode 2",
         R"({"deploy_mode": 2, "server_list": [{"server_id": "a", "device": [{"rank_id": 0}]}]})",
         "0"},
        {"identify names no rank", good, "7"},
        {"identify not a number", good, "1a"},
        {"identify empty", good, ""},
    };
    // params.rank and table.rankNum are preset to values that no case would produce, so any
    // partial write by a refused parse shows up.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TagPELKCollectiveParams params;
        params.rank = 42;
        tagRankTable table;
        table.rankNum = 99;
        EXPECT_EQ(CfgGetClusterInfo(c.text, c.identify, params, table, DEV_TYPE_CPU),
                  PELK_E_BAD_PARAM);
        EXPECT_EQ(params.rank, 42u);
        EXPECT_EQ(table.rankNum, 99u);
    }
}

TEST(CfgGetClusterInfoTest, RankIdsNeedNotBeContiguous) {
    // The communicator's own checks judge the rank ids; the parser keeps them as given.
    RankTableLayout layout = pelk_test::HostRanks(1, 3, 0);
    // The rank ids become 0, 1 and 3. Identify 3 still finds the third rank, and totalRanks is the
    // number of ranks, 3, not the largest id plus one.
    layout.servers[0].ranks[2].rankId = 3;
    TagPELKCollectiveParams params;
    tagRankTable table;
    ASSERT_EQ(CfgGetClusterInfo(BuildRankTable(layout), "3", params, table, DEV_TYPE_CPU), PELK_OK);
    EXPECT_EQ(params.rank, 3u);
    EXPECT_EQ(params.totalRanks, 3u);
}

TEST(CfgGetClusterInfoTest, InjectedFaultIsAnswered) {
    // The fault is armed for one call, so the first parse fails with PELK_E_INNER and the second,
    // with the same inputs, succeeds.
    core_testing::InjectCoreFault("CfgGetClusterInfo", PELK_E_INNER, 1);
    TagPELKCollectiveParams params;
    tagRankTable table;
    const std::string text = BuildRankTable(pelk_test::HostRanks(1, 1, 0));
    EXPECT_EQ(CfgGetClusterInfo(text, "0", params, table, DEV_TYPE_CPU), PELK_E_INNER);
    EXPECT_EQ(CfgGetClusterInfo(text, "0", params, table, DEV_TYPE_CPU), PELK_OK);
}

TEST(RimoCheckRankTableTest, AnswersTheRankCountOfAUsableTable) {
    // On success RimoCheckRankTable writes the rank count, 2 servers times 3 ranks = 6. A refused
    // table such as "{}" with no server list leaves rankNum at its earlier 5, and a null text
    // gives PELK_E_PTR.
    uint32_t rankNum = 0;
    EXPECT_EQ(RimoCheckRankTable(BuildRankTable(pelk_test::HostRanks(2, 3, 0)).c_str(), rankNum),
              PELK_OK);
    EXPECT_EQ(rankNum, 6u);
    rankNum = 5;
    EXPECT_EQ(RimoCheckRankTable("{}", rankNum), PELK_E_BAD_PARAM);
    EXPECT_EQ(rankNum, 5u);
    EXPECT_EQ(RimoCheckRankTable(nullptr, rankNum), PELK_E_PTR);
}

TEST(PelkRankTableCrcTest, KnownValue) {
    // 0xCBF43926 is the common CRC-32 check value for "123456789", and the empty text gives 0.
    EXPECT_EQ(PelkRankTableCrc("123456789"), 0xCBF43926u);
    EXPECT_EQ(PelkRankTableCrc(""), 0u);
}

}  // namespace
}  // namespace cluster_info_test
}  // namespace pelk
