// The library's own rank-table record and the cluster-size queries.
#include <gtest/gtest.h>

#include <string>

#include "api_fixture.h"
#include "pelk/rimo_api.h"

namespace rimo_rank_table_test {
namespace {

using namespace pelk;

// Covers the library's own rank-table record, which is kept apart from initialisation, and the
// server and device counts reported by the device world. Setting a table records its rank count
// for RimoGetActualRankSizeImpl without initialising the process. The count queries instead read
// the initialised world's rank table and need its device communicator.
class RankTableRecord : public api_fixture::ApiTest {};

TEST_F(RankTableRecord, SetAndQueryIndependentlyOfTheProcess) {
    uint32_t size = 99;
    // Before any table is set, the recorded size reads 0.
    EXPECT_EQ(RimoGetActualRankSizeImpl(nullptr, &size), PELK_OK);
    EXPECT_EQ(size, 0u);
    const std::string eight = api_fixture::RankTable(2, 4);
    ASSERT_EQ(RimoSetRankTableImpl(eight.c_str()), PELK_OK);
    EXPECT_TRUE(capture_.Contains("Entry-RimoSetRankTable: rankTable \""));
    EXPECT_EQ(RimoGetActualRankSizeImpl(nullptr, &size), PELK_OK);
    EXPECT_EQ(size, 8u);
    // A rejected text keeps the earlier record.
    EXPECT_NE(RimoSetRankTableImpl("{\"server_list\": []}"), PELK_OK);
    EXPECT_TRUE(capture_.Contains("input rankTable error"));
    EXPECT_EQ(RimoGetActualRankSizeImpl(nullptr, &size), PELK_OK);
    EXPECT_EQ(size, 8u);
    // The process stays uninitialised and its context untouched.
    bool status = true;
    EXPECT_EQ(RimoGetInitStatus(&status), PELK_OK);
    EXPECT_FALSE(status);
    EXPECT_EQ(RimoGetCtxKivInfo().rankTable.rankNum, 0u);
    // A null output is refused even when a record is present.
    EXPECT_EQ(RimoGetActualRankSizeImpl(nullptr, nullptr), PELK_E_PTR);
}

TEST_F(RankTableRecord, NullTextIsRefusedBeforeAnyLineUsesIt) {
    EXPECT_EQ(RimoSetRankTableImpl(nullptr), PELK_E_PTR);
    EXPECT_FALSE(capture_.Contains("Entry-RimoSetRankTable"));
    EXPECT_TRUE(capture_.Contains("ptr [rankTable] is nullptr"));
}

TEST_F(RankTableRecord, ServerAndDeviceCountsOfTheDeviceWorld) {
    uint32_t servers = 0;
    uint32_t perServer = 0;
    uint32_t perAggregation = 0;
    // With no world yet, the counts fail with the inner error.
    EXPECT_EQ(RimoGetServerNumAndDeviceNumPerServer(&servers, &perServer, &perAggregation),
              PELK_E_INNER);
    EXPECT_TRUE(capture_.Contains("rimoInfo.pComm is null"));

    const std::string table = api_fixture::RankTable(2, 8);
    ASSERT_EQ(RimoInit(table.c_str(), "0", PELK_WORKMODE_DEVICE), PELK_OK);
    capture_.Clear();
    ASSERT_EQ(RimoGetServerNumAndDeviceNumPerServer(&servers, &perServer, &perAggregation),
              PELK_OK);
    EXPECT_EQ(servers, 2u);
    EXPECT_EQ(perServer, 8u);
    EXPECT_EQ(perAggregation, 8u);
    EXPECT_FALSE(capture_.Contains("devicenum is not Integer."));

    struct Case {
        uint32_t serverNum;
        uint32_t deviceNum;
        uint32_t perServer;
        bool line;
    };
    // Each case overwrites the table's server and device counts. 16 devices over 3 servers gives 5
    // per server, and the not-integer line appears because 16 is not a multiple of 3. With 0
    // servers the per-server count is 0, and the line appears only when the device count is
    // non-zero.
    for (const Case &c : {Case{3, 16, 5, true}, Case{0, 16, 0, true}, Case{0, 0, 0, false}}) {
        RimoGetCtxKivInfo().rankTable.serverNum = c.serverNum;
        RimoGetCtxKivInfo().rankTable.deviceNum = c.deviceNum;
        capture_.Clear();
        ASSERT_EQ(RimoGetServerNumAndDeviceNumPerServer(&servers, &perServer, &perAggregation),
                  PELK_OK);
        EXPECT_EQ(servers, c.serverNum);
        EXPECT_EQ(perServer, c.perServer);
        EXPECT_EQ(capture_.Contains("devicenum is not Integer."), c.line) << c.serverNum;
    }
}

TEST_F(RankTableRecord, CountsNeedTheDeviceWorld) {
    const std::string table = api_fixture::RankTable(1, 2, true);
    ASSERT_EQ(RimoInit(table.c_str(), "0", PELK_WORKMODE_CPU), PELK_OK);
    uint32_t a = 7;
    uint32_t b = 7;
    uint32_t c = 7;
    // A CPU world has no device communicator, so the counts fail and the outputs keep their 7.
    EXPECT_EQ(RimoGetServerNumAndDeviceNumPerServer(&a, &b, &c), PELK_E_INNER);
    EXPECT_EQ(a, 7u);
}

}  // namespace
}  // namespace rimo_rank_table_test
