// The profiler bookkeeping, the consistency checker's bound and the all-to-all checks of
// the core library.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/profiler.h"
#include "core/rank_consistency_checker.h"
#include "core/rimo_check_alltoall.h"
#include "core_testing/profiler_testing.h"

namespace profiler_test {
namespace {

using namespace pelk;

class ProfilerTest : public ::testing::Test {
protected:
    void SetUp() override { core_testing::ResetProfiler(); }
    void TearDown() override { core_testing::ResetProfiler(); }
};

// Two holders of one key (two calls on one stream or group at once): the record stays
// until both let go; a removal of a key not held is no error; a refused call changes
// nothing.
TEST_F(ProfilerTest, RecordsCountTheirHoldersAndRefusalsChangeNothing) {
    ASSERT_EQ(ProfilerBase::AddStream(0, "a", 0, TagAlgType{12, 10, 5}), PELK_OK);
    ASSERT_EQ(ProfilerBase::AddStream(0, "b", 0, TagAlgType{12, 10, 5}), PELK_OK);
    core_testing::StreamView s;
    ASSERT_TRUE(core_testing::GetStreamRecord(0, s));
    EXPECT_EQ(s.tag, "b");
    ASSERT_EQ(ProfilerBase::DelStream(0), PELK_OK);
    EXPECT_TRUE(core_testing::GetStreamRecord(0, s));
    ASSERT_EQ(ProfilerBase::DelStream(0), PELK_OK);
    EXPECT_FALSE(core_testing::GetStreamRecord(0, s));
    EXPECT_EQ(ProfilerBase::DelTag("never"), PELK_OK);

    ASSERT_TRUE(core_testing::ArmProfilerFault("ProfilerBase::AddTag", 20, 1, 1));
    EXPECT_EQ(ProfilerBase::AddTag("t1", "g", 1, false), PELK_OK);
    EXPECT_EQ(ProfilerBase::AddTag("t2", "g", 1, false), PELK_E_RETRY);
    EXPECT_EQ(ProfilerBase::AddTag("t3", "g", 1, true), PELK_OK);
    core_testing::TagRecordView t;
    EXPECT_FALSE(core_testing::GetTagRecord("t2", t));
    ASSERT_TRUE(core_testing::GetTagRecord("t3", t));
    EXPECT_TRUE(t.isSendRecv);
    EXPECT_EQ(core_testing::ProfilerCalls("ProfilerBase::AddTag"), 3u);
    EXPECT_FALSE(core_testing::ArmProfilerFault("ProfilerBase::NoSuchCall", 1));
}

// Embedding-service reports: a fault armed for one task kind fails only that kind's
// reports (task and additional information), the others are kept in order.
TEST_F(ProfilerTest, EsReportsKeepTheirKindAndFailOnlyTheArmedKind) {
    ProfilingManager &m = ProfilingManager::Instance();
    core_testing::ArmEsReportFault(TASK_UPDATE_IMRECV, PELK_E_RETRY, 1);
    core_testing::ArmEsReportFault(TASK_EVENT_WAIT, PELK_E_INNER, -1, 1);
    EXPECT_EQ(m.CallEsVemoReportTaskApi(false, 5, TASK_UPDATE_IMRECV), PELK_E_RETRY);
    EXPECT_EQ(m.CallEsVemoReportTaskApi(false, 6, TASK_UPDATE_IMRECV), PELK_OK) << "once";
    EXPECT_EQ(m.CallEsVemoReportTaskApi(true, 7, TASK_UPDATE_GLOBAL_REDUCE), PELK_OK);
    EXPECT_EQ(m.CallEsVemoReportTaskApi(false, 8, TASK_EVENT_WAIT), PELK_OK) << "skipped";
    EXPECT_EQ(m.CallEsVemoReportTaskApi(false, 9, TASK_EVENT_WAIT), PELK_E_INNER);
    EsLoopUpPara lookup;
    lookup.tag = 3;
    lookup.keys = 0x1000;
    lookup.keyNum = 12;
    EXPECT_EQ(m.CallVemoReportAdditionInfoForEsLookup(lookup, TASK_EVENT_WAIT), PELK_E_INNER);
    EXPECT_EQ(m.CallVemoReportAdditionInfoForEsLookup(lookup, TASK_SEND_KEYS), PELK_OK);
    EsUpdatePara update;
    update.tag = 4;
    update.values = 0x2000;
    EXPECT_EQ(m.CallVemoReportAdditionInfoForEsUpdate(update, TASK_UPDATE_GLOBAL_REDUCE), PELK_OK);

    auto reports = core_testing::EsTaskReports();
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0].kind, TASK_UPDATE_IMRECV);
    EXPECT_EQ(reports[0].beginTime, 6u);
    EXPECT_EQ(reports[1].kind, TASK_UPDATE_GLOBAL_REDUCE);
    EXPECT_TRUE(reports[1].flag);
    EXPECT_EQ(reports[2].beginTime, 8u);
    EXPECT_GE(reports[2].endTime, reports[2].beginTime);
    auto infos = core_testing::EsAdditionInfos();
    ASSERT_EQ(infos.size(), 2u);
    EXPECT_FALSE(infos[0].update);
    EXPECT_EQ(infos[0].tag, 3u);
    EXPECT_EQ(infos[0].keys, 0x1000u);
    EXPECT_EQ(infos[0].keyNum, 12u);
    EXPECT_TRUE(infos[1].update);
    EXPECT_EQ(infos[1].values, 0x2000u);

    core_testing::ResetProfiler();
    EXPECT_EQ(m.CallEsVemoReportTaskApi(false, 1, TASK_EVENT_WAIT), PELK_OK) << "disarmed";
    EXPECT_EQ(core_testing::EsTaskReports().size(), 1u);
}

TEST_F(ProfilerTest, ReportsKeepTheNewest) {
    for (uint64_t i = 0; i < 300; ++i) {
        ASSERT_EQ(ProfilingManager::Instance().CallVemoReportHostApi(
                      PELK_CMD_ALLREDUCE, i, i, PELK_DATA_TYPE_INT8, TagAlgType{1, 2, 3}, 7, 0),
                  PELK_OK);
    }
    EXPECT_EQ(core_testing::HostApiReportCount(), 300u);
    const auto kept = core_testing::HostApiReports();
    ASSERT_EQ(kept.size(), 256u);
    EXPECT_EQ(kept.back().count, 299u);
}

// The checker drops its oldest record beyond its bound; records removed meanwhile do not
// count, and a replaced tag is dropped by its newest recording.
TEST_F(ProfilerTest, ConsistencyCheckerIsBounded) {
    RankConsistentcyChecker &c = RankConsistentcyChecker::GetInstance(255);
    c.Clear();
    const size_t max = RankConsistentcyChecker::MAX_RECORDS;
    for (size_t i = 0; i < 3 * max; ++i) {
        ASSERT_EQ(c.RecordOpPara(PELK_CMD_BROADCAST, "gone" + std::to_string(i), 1,
                                 PELK_DATA_TYPE_INT8, 0, 0, 0, "g", 0),
                  PELK_OK);
        ASSERT_EQ(c.DelOpPara("gone" + std::to_string(i)), PELK_OK);
    }
    for (size_t i = 0; i < max + 10; ++i) {
        ASSERT_EQ(
            c.RecordOpPara(PELK_CMD_ALLTOALLV, "kept" + std::to_string(i), uint64_t{0},
                           PELK_DATA_TYPE_RESERVED, uint64_t{0}, uint64_t{0}, nullptr, uint32_t{0}),
            PELK_OK);
    }
    EXPECT_EQ(c.RecordCount(), max);
    RankConsistentcyRecord r;
    EXPECT_FALSE(c.GetOpPara("kept9", r));
    EXPECT_TRUE(c.GetOpPara("kept10", r));
    c.Clear();
}

// Records of failed operations are never removed: each kind keeps its newest
// MAX_RECORDS keys.  Keys removed meanwhile do not count, and a key added again is as new
// as its last adding.
TEST_F(ProfilerTest, RecordsAreBoundedOverFreshKeys) {
    const size_t max = ProfilerBase::MAX_RECORDS;
    for (size_t i = 0; i < 3 * max; ++i) {
        const std::string t = "gone" + std::to_string(i);
        ASSERT_EQ(ProfilerBase::AddTag(t, "g", 0, false), PELK_OK);
        ASSERT_EQ(ProfilerBase::DelTag(t), PELK_OK);
    }
    for (size_t i = 0; i < max + 10; ++i) {
        const std::string t = "kept" + std::to_string(i);
        ASSERT_EQ(ProfilerBase::AddTag(t, "g", 0, false), PELK_OK);
        ASSERT_EQ(ProfilerBase::AddOpData(t, i, nullptr, nullptr, PELK_DATA_TYPE_INT8, 0, "g",
                                          PELK_REDUCE_OP_SUM),
                  PELK_OK);
        ASSERT_EQ(ProfilerBase::AddStream(static_cast<int32_t>(i), t, 0, TagAlgType{12, 10, 5}),
                  PELK_OK);
        ASSERT_EQ(ProfilerBase::AddGroupRankInfo("g" + std::to_string(i), 2, 1, false, 0), PELK_OK);
        if (i == max - 1) {
            // Added again just before the bound is reached: outlives kept1..kept10.
            ASSERT_EQ(ProfilerBase::AddTag("kept0", "g", 0, false), PELK_OK);
        }
    }
    const core_testing::ProfilerCounts c = core_testing::ProfilerRecordCounts();
    EXPECT_EQ(c.tags, max);
    EXPECT_EQ(c.opData, max);
    EXPECT_EQ(c.streams, max);
    EXPECT_EQ(c.groupRanks, max);
    core_testing::TagRecordView t;
    EXPECT_TRUE(core_testing::GetTagRecord("kept0", t));
    EXPECT_FALSE(core_testing::GetTagRecord("kept1", t));
    EXPECT_FALSE(core_testing::GetTagRecord("kept10", t));
    EXPECT_TRUE(core_testing::GetTagRecord("kept11", t));
    core_testing::OpDataView o;
    EXPECT_FALSE(core_testing::GetOpDataRecord("kept9", o));
    ASSERT_TRUE(core_testing::GetOpDataRecord("kept10", o));
    EXPECT_EQ(o.count, 10u);
    core_testing::StreamView s;
    EXPECT_FALSE(core_testing::GetStreamRecord(9, s));
    EXPECT_TRUE(core_testing::GetStreamRecord(static_cast<int32_t>(max + 9), s));
}

TEST_F(ProfilerTest, AllToAllChecksReadOnlyWhatTheyMay) {
    const uint64_t counts[2] = {0, 3};
    char buf[8] = {};
    EXPECT_EQ(RimoCheckAlltoAllVExternalMem(buf, counts, buf, counts, 2), PELK_OK);
    EXPECT_EQ(RimoCheckAlltoAllVExternalMem(nullptr, counts, buf, counts, 2), PELK_E_PTR);
    EXPECT_EQ(RimoCheckAlltoAllVExternalMem(buf, nullptr, buf, counts, 2), PELK_E_PTR);
    EXPECT_EQ(RimoCheckAlltoAllVExternalMem(buf, counts, buf, counts, 0), PELK_E_BAD_PARAM);
    // Row 0 of the matrix is what rank 0 sends, column 0 what it receives.
    const uint64_t matrix[4] = {0, 0, 5, 0};
    EXPECT_EQ(RimoCheckAlltoAllVCExternalMem(nullptr, matrix, buf, 2, 0), PELK_OK);
    EXPECT_EQ(RimoCheckAlltoAllVCExternalMem(buf, matrix, nullptr, 2, 0), PELK_E_PTR);
    EXPECT_EQ(RimoCheckAlltoAllVCExternalMem(nullptr, matrix, buf, 2, 1), PELK_E_PTR);
    // A rank not below the rank size is refused before the matrix is read.
    EXPECT_EQ(RimoCheckAlltoAllVCExternalMem(buf, matrix, buf, 2, 2), PELK_E_BAD_PARAM);
    uint64_t h1 = 0;
    uint64_t h2 = 0;
    const uint64_t same[4] = {0, 0, 5, 0};
    ASSERT_EQ(RimoGetHashFromSendCountMatrix(h1, matrix, 2, "t"), PELK_OK);
    ASSERT_EQ(RimoGetHashFromSendCountMatrix(h2, same, 2, "t"), PELK_OK);
    EXPECT_EQ(h1, h2);
    EXPECT_EQ(RimoGetHashFromSendCountMatrix(h2, nullptr, 2, "t"), PELK_E_BAD_PARAM);
}

}  // namespace
}  // namespace profiler_test
