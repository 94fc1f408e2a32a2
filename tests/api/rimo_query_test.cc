// Rank and device queries by group name and by graph-mode handle.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api_fixture.h"
#include "core/external_input.h"
#include "core/pelk_comm.h"
#include "errmgr_testing/report_recorder.h"
#include "pelk/rimo_mgmt_api.h"

namespace rimo_query_test {
namespace {

using namespace pelk;

// Exercises the rank, local-rank and device queries of a device-mode world, and the ways they
// refuse input. The queries are asked both by group name, where null means the world group, and by
// the integer handle used in graph mode. InitDevice builds a rank table of the given servers and
// devices per server, sets the current device to the rank modulo devices per server, initialises
// as that rank and clears the log capture, so each test sees only its own lines. WorldHandle turns
// the world communicator's address into the handle form the graph-mode queries take.
class QueryTest : public api_fixture::ApiTest {
protected:
    void SetUp() override {
        api_fixture::ApiTest::SetUp();
        errmgr_testing::ClearReports();
        runtime_testing::SetDefaultPairLinkType(PCIE_TYPE);
    }
    void InitDevice(int servers, int perServer, int rank) {
        runtime_testing::SetDefaultCurrentDevice(rank % perServer);
        const std::string table = api_fixture::RankTable(servers, perServer);
        ASSERT_EQ(RimoInit(table.c_str(), std::to_string(rank).c_str(), PELK_WORKMODE_DEVICE),
                  PELK_OK);
        capture_.Clear();
    }
    static int64_t WorldHandle() {
        return static_cast<int64_t>(reinterpret_cast<intptr_t>(RimoGetCtxKivInfo().pComm.get()));
    }
};

TEST_F(QueryTest, SixteenRanksOnTwoServers) {
    // Rank 11 of a 2x8 world sits on server 1 with local rank 11 % 8 = 3, hence device 3 and a
    // local size of 8.
    InitDevice(2, 8, 11);
    uint32_t rank = 0;
    uint32_t localSize = 0;
    uint32_t localRank = 0;
    EXPECT_EQ(RimoGetRankId(nullptr, &rank), PELK_OK);
    EXPECT_EQ(rank, 11u);
    EXPECT_TRUE(capture_.Contains("rimo get rank id success, group[pelk_world_group]"));
    EXPECT_EQ(RimoGetLocalRankSize(nullptr, &localSize), PELK_OK);
    EXPECT_EQ(localSize, 8u);
    EXPECT_EQ(RimoGetLocalRankId("pelk_world_group", &localRank), PELK_OK);
    EXPECT_EQ(localRank, 3u);
    EXPECT_TRUE(capture_.Contains("rimo get local rank id success, group[pelk_world_group]"));
    int32_t dev = -1;
    EXPECT_EQ(RimoGetDevId(nullptr, &dev), PELK_OK);
    EXPECT_EQ(dev, 3);

    // The same through the world's handle.
    uint32_t size = 0;
    // Workflow mode is set to 1 here only so the check after the size query can show it comes back
    // as 0.
    SetWorkflowMode(1);
    EXPECT_EQ(PelkCommGraphGetRankSize(WorldHandle(), &size), PELK_OK);
    EXPECT_EQ(size, 16u);
    EXPECT_EQ(GetWorkflowMode(), 0u);
    EXPECT_EQ(PelkCommGraphGetRankId(WorldHandle(), &rank), PELK_OK);
    EXPECT_EQ(rank, 11u);
    std::string identifier;
    EXPECT_EQ(PelkCommGraphGetIdentifier(WorldHandle(), identifier), PELK_OK);
    EXPECT_EQ(identifier, "pelk_world_group");
    dev = -1;
    EXPECT_EQ(PelkCommGraphGetDevId(WorldHandle(), &dev), PELK_OK);
    EXPECT_EQ(dev, 3);
    EXPECT_TRUE(capture_.Contains("PelkCommGraphGetDevId devID[3]"));
}

TEST_F(QueryTest, SixRanksOnFourServers) {
    InitDevice(4, 2, 3);
    // Group g6 holds world ranks 0,1,3,4,6,7. World rank 3 is at index 2, so its group rank is 2.
    // On its server (world ranks 2 and 3) only 3 is a member, giving local size 1 and local rank
    // 0. Its device is 3 % 2 = 1.
    ASSERT_EQ(RimoCreateGroupImplHeterog("g6", {0, 1, 3, 4, 6, 7}), PELK_OK);
    uint32_t rank = 0;
    uint32_t localSize = 0;
    uint32_t localRank = 9;
    EXPECT_EQ(RimoGetRankId("g6", &rank), PELK_OK);
    EXPECT_EQ(rank, 2u);
    EXPECT_EQ(RimoGetLocalRankSize("g6", &localSize), PELK_OK);
    EXPECT_EQ(localSize, 1u);
    EXPECT_EQ(RimoGetLocalRankId("g6", &localRank), PELK_OK);
    EXPECT_EQ(localRank, 0u);
    // The group's device communicator answers the device; its handle the rank.
    int32_t dev = -1;
    EXPECT_EQ(RimoGetDevId("g6", &dev), PELK_OK);
    EXPECT_EQ(dev, 1);
}

TEST_F(QueryTest, DeviceFromTheRankTableWhenTheGroupHasNoDeviceCommunicator) {
    InitDevice(2, 4, 3);
    // Inserts a group entry straight into the map, under its mutex, with no device communicator.
    // RimoGetDevId must then fall back to finding the member's world rank in the rank table.
    auto addEntry = [](const std::string &name, uint32_t member) {
        RimoInfoTag &ctx = RimoGetCtxKivInfo();
        std::lock_guard<std::mutex> lock(ctx.groupMutex);
        TagPelkGroupParamsInfo &e = ctx.groupMap[name];
        e.groupRank = 0;
        e.groupRankNum = 1;
        e.serverNum = 1;
        e.groupRanks = {member};
    };
    // World rank 2 of a 2x4 table is on device 2; rank 99 is absent from the table.
    addEntry("bare", 2);
    addEntry("stranger", 99);
    int32_t dev = -1;
    EXPECT_EQ(RimoGetDevId("bare", &dev), PELK_OK);
    EXPECT_EQ(dev, 2);
    // A world rank the rank table does not hold: 6 and the warning, output unchanged.
    dev = 77;
    EXPECT_EQ(RimoGetDevId("stranger", &dev), PELK_E_MISSING);
    EXPECT_EQ(dev, 77);
    EXPECT_TRUE(capture_.Contains("[Get][DevId]rankList has no item with rankId[99]"));
    // A group nobody knows: the rank query's 6.
    EXPECT_EQ(RimoGetDevId("nobody", &dev), PELK_E_MISSING);
    EXPECT_EQ(dev, 77);
}

TEST_F(QueryTest, NullOutputsAnswer2FirstAndAreNeverWritten) {
    // Auto-tune mode is on, yet every query still returns the pointer error, so the null-output
    // check runs before the auto-tune shortcut.
    RimoGetCtxAutoTuneMode()->store(1);
    struct Row {
        PelkResult ret;
        const char *report;  // the ccl_op of the EI0003 report, or null
        const char *line;
    };
    // Each row's query runs as the array is built. Rows with a report name must add an EI0003
    // report whose ccl_op is that name and whose value is nullptr; the other rows only log.
    const Row rows[] = {
        {RimoGetRankId(nullptr, nullptr), "RimoGetRankId", "ptr [rankId] is nullptr"},
        {RimoGetLocalRankSize(nullptr, nullptr), "RimoGetLocalRankSize",
         "ptr [localRankSize] is nullptr"},
        {RimoGetLocalRankId(nullptr, nullptr), nullptr, "ptr [localRankId] is nullptr"},
        {RimoGetDevId(nullptr, nullptr), nullptr, "ptr [devId] is nullptr"},
        {PelkCommGraphGetRankSize(0, nullptr), "PelkCommGraphGetRankSize",
         "ptr [rankSize] is nullptr"},
        {PelkCommGraphGetRankId(0, nullptr), "PelkCommGraphGetRankId", "ptr [rankId] is nullptr"},
        {PelkCommGraphGetDevId(0, nullptr), nullptr, "ptr [devId] is nullptr"},
    };
    size_t reports = 0;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.line);
        EXPECT_EQ(r.ret, PELK_E_PTR);
        EXPECT_TRUE(capture_.Contains(r.line));
        if (r.report != nullptr) {
            const auto all = errmgr_testing::ReportsWithCode("EI0003");
            // Reports accumulate across rows, so each reporting row must leave more reports than
            // the rows counted so far.
            ASSERT_GT(all.size(), reports);
            bool found = false;
            for (const auto &rep : all) {
                found = found ||
                        (rep.ValueOf("ccl_op") == r.report && rep.ValueOf("value") == "nullptr");
            }
            EXPECT_TRUE(found);
            ++reports;
        }
    }
    // The final count shows that the rows without a report name added no report.
    EXPECT_EQ(errmgr_testing::ReportsWithCode("EI0003").size(), reports);
}

TEST_F(QueryTest, AutoTuneAnswersWithoutAnyCommunicator) {
    // With auto-tune on and no init, the queries answer fixed single-rank values for any name or
    // handle: rank 0, local size 1, local rank 0. They write no log line.
    RimoGetCtxAutoTuneMode()->store(1);
    uint32_t v = 9;
    EXPECT_EQ(RimoGetRankId("anything", &v), PELK_OK);
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(RimoGetLocalRankSize("anything", &v), PELK_OK);
    EXPECT_EQ(v, 1u);
    v = 9;
    EXPECT_EQ(RimoGetLocalRankId("anything", &v), PELK_OK);
    EXPECT_EQ(v, 0u);
    SetWorkflowMode(1);
    EXPECT_EQ(PelkCommGraphGetRankSize(0, &v), PELK_OK);
    EXPECT_EQ(v, 1u);
    EXPECT_EQ(PelkCommGraphGetRankId(12345, &v), PELK_OK);
    EXPECT_EQ(v, 0u);
    // Here the handle queries leave workflow mode as set, unlike the device-world case, where it
    // reads 0 afterwards.
    EXPECT_EQ(GetWorkflowMode(), 1u);
    EXPECT_EQ(capture_.Lines().size(), 0u);
}

TEST_F(QueryTest, ACpuWorldHasNoDeviceCommunicatorToAsk) {
    // A CPU-mode world initialised as rank 2 has no device communicator. Every name query
    // therefore gets the pointer error and leaves its output untouched.
    const std::string table = api_fixture::RankTable(2, 2, true);
    ASSERT_EQ(RimoInit(table.c_str(), "2", PELK_WORKMODE_CPU), PELK_OK);
    uint32_t v = 9;
    int32_t dev = 9;
    EXPECT_EQ(RimoGetRankId(nullptr, &v), PELK_E_PTR);
    EXPECT_TRUE(capture_.Contains("[Get][RankId]rimoInfo.pComm is null"));
    EXPECT_EQ(RimoGetLocalRankSize(nullptr, &v), PELK_E_PTR);
    EXPECT_TRUE(capture_.Contains("[Get][LocalRankSize]rimoInfo.pComm is null"));
    EXPECT_EQ(RimoGetLocalRankId(nullptr, &v), PELK_E_PTR);
    EXPECT_TRUE(capture_.Contains("[Get][LocalRankId]rimoInfo.pComm is null"));
    EXPECT_EQ(RimoGetDevId(nullptr, &dev), PELK_E_PTR);
    EXPECT_EQ(v, 9u);
    EXPECT_EQ(dev, 9);
}

TEST_F(QueryTest, RefusedGroupNamesAreReportedCutTo128Characters) {
    InitDevice(2, 4, 3);
    // A 200-character name is refused as a bad parameter, and the reports carry only its first 128
    // characters.
    const std::string name(200, 'n');
    uint32_t v = 9;
    EXPECT_EQ(RimoGetRankId(name.c_str(), &v), PELK_E_BAD_PARAM);
    EXPECT_TRUE(capture_.Contains(
        "[Get][RankId]errNo[0x0000000005010001] get_rank_id group name is invalid"));
    EXPECT_EQ(RimoGetLocalRankSize(name.c_str(), &v), PELK_E_BAD_PARAM);
    EXPECT_TRUE(capture_.Contains("get local ranksize group name is invalid"));
    EXPECT_EQ(RimoGetLocalRankId(name.c_str(), &v), PELK_E_BAD_PARAM);
    EXPECT_TRUE(capture_.Contains("[RimoGetLocalRankId]call trace: pelkRet -> 1"));
    const auto reports = errmgr_testing::ReportsWithCode("EI0003");
    // Only the rank-id and local-rank-size queries report; the local-rank-id query just logs its
    // call trace.
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].ValueOf("ccl_op"), "RimoGetRankId");
    EXPECT_EQ(reports[1].ValueOf("ccl_op"), "RimoGetLocalRankSize");
    for (const auto &r : reports) {
        EXPECT_EQ(r.ValueOf("parameter"), "group");
        EXPECT_EQ(r.ValueOf("value"), std::string(128, 'n'));
        EXPECT_EQ(r.ValueOf("tips"), "please check group name");
    }
    EXPECT_EQ(v, 9u);
}

TEST_F(QueryTest, HandlesThatAreNoLiveCommunicatorAreNeverUsed) {
    InitDevice(2, 4, 3);
    // A communicator that has ended, and an address that never was one.
    auto gone = std::make_unique<pelkComm>(0, 0, "gone");
    const int64_t freed = static_cast<int64_t>(reinterpret_cast<intptr_t>(gone.get()));
    gone.reset();
    int local = 0;
    const int64_t stack = static_cast<int64_t>(reinterpret_cast<intptr_t>(&local));
    for (int64_t h : {int64_t{0}, freed, stack}) {
        SCOPED_TRACE(h);
        SetWorkflowMode(1);
        uint32_t v = 9;
        int32_t dev = 9;
        std::string id = "kept";
        EXPECT_EQ(PelkCommGraphGetRankSize(h, &v), PELK_E_PTR);
        EXPECT_EQ(PelkCommGraphGetRankId(h, &v), PELK_E_PTR);
        EXPECT_EQ(PelkCommGraphGetIdentifier(h, id), PELK_E_PTR);
        EXPECT_EQ(PelkCommGraphGetDevId(h, &dev), PELK_E_PTR);
        EXPECT_EQ(v, 9u);
        EXPECT_EQ(dev, 9);
        EXPECT_EQ(id, "kept");
        EXPECT_EQ(GetWorkflowMode(), 1u);
        EXPECT_TRUE(capture_.Contains("is not a live communicator, return PELK_E_PTR"));
    }
}

}  // namespace
}  // namespace rimo_query_test
