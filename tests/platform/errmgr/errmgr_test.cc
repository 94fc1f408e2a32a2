/*
 * Checks the error manager singleton through a test recorder. Each report passed to
 * ZulReportErrMessage lands as a record with its code, keys and values. The records are read back
 * through Reports and ReportsWithCode and emptied by ClearReports. Each test clears the recorder
 * first, because it is shared across tests. The tests also require that reports with mismatched
 * key and value counts or an empty code are refused with -1 and leave nothing recorded, and that
 * reports sent from several threads are all kept.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "errmgr/error_manager.h"
#include "errmgr_testing/report_recorder.h"

namespace errmgr_test {
namespace {

TEST(ErrorManagerTest, ReportsAreRecordedWithTheirKeysAndValues) {
    errmgr_testing::ClearReports();
    auto &em = pelk::ErrorManager::GetInstance();
    // Two calls return the same object, so state set through one reference is seen by every
    // caller.
    EXPECT_EQ(&em, &pelk::ErrorManager::GetInstance());
    EXPECT_EQ(em.ZulReportErrMessage("EI0003", {"ccl_op", "parameter", "value", "tips"},
                                     {"RimoAllReduce", "inputPtr", "nullptr", "please check"}),
              0);
    EXPECT_EQ(em.ZulReportErrMessage("EI0004", {"error_reason", "ranktable_path"}, {"bad", "x"}),
              0);

    auto all = errmgr_testing::Reports();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].code, "EI0003");
    EXPECT_EQ(all[0].ValueOf("parameter"), "inputPtr");
    EXPECT_EQ(all[0].ValueOf("ccl_op"), "RimoAllReduce");
    // An absent key reads back as an empty string instead of failing.
    EXPECT_EQ(all[0].ValueOf("missing"), "");
    auto ei4 = errmgr_testing::ReportsWithCode("EI0004");
    ASSERT_EQ(ei4.size(), 1u);
    EXPECT_EQ(ei4[0].keys, (std::vector<std::string>{"error_reason", "ranktable_path"}));

    errmgr_testing::ClearReports();
    EXPECT_TRUE(errmgr_testing::Reports().empty());
}

TEST(ErrorManagerTest, MalformedReportsAreRefused) {
    errmgr_testing::ClearReports();
    auto &em = pelk::ErrorManager::GetInstance();
    // Two keys against one value is refused.
    EXPECT_EQ(em.ZulReportErrMessage("EI0003", {"parameter", "value"}, {"x"}), -1);
    EXPECT_EQ(em.ZulReportErrMessage("", {}, {}), -1);
    EXPECT_TRUE(errmgr_testing::Reports().empty());
}

TEST(ErrorManagerTest, ConcurrentReportsAreAllKept) {
    errmgr_testing::ClearReports();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 100; ++i) {
                pelk::ErrorManager::GetInstance().ZulReportErrMessage("EI0003", {"k"}, {"v"});
            }
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    // 4 threads times 100 reports each gives 400; a report lost under contention would show as a
    // smaller count.
    EXPECT_EQ(errmgr_testing::Reports().size(), 400u);
}

}  // namespace
}  // namespace errmgr_test
