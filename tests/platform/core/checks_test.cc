/*
 * Exercises the core library's argument checks, the rank consistency record store, the topology
 * parser and the device counter. Each check is called with values just inside and just outside its
 * bounds, and the returned PelkResult is compared. RankConsistentcyChecker::GetInstance hands back
 * one object per argument that lives for the whole process, so each checker test calls Clear
 * before recording. InjectCoreFault makes a named function fail with a given code for a given
 * number of calls. Topology parser answers are configured through core_testing and reset so that
 * later tests start from the defaults.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/rank_consistency_checker.h"
#include "core/rimo_check.h"
#include "core/topo_info_parse.h"
#include "core_testing/core_faults_testing.h"
#include "core_testing/topo_info_testing.h"

namespace pelk {
namespace checks_test {
namespace {

TEST(RimoCheckTest, ValueChecks) {
    // A user rank passes only when it is below the first argument: rank 7 of 8 passes, rank 8 of 8
    // fails, and a size of 0 leaves no valid rank at all.
    EXPECT_EQ(RimoCheckUserRank(8, 7), PELK_OK);
    EXPECT_EQ(RimoCheckUserRank(8, 8), PELK_E_BAD_PARAM);
    EXPECT_EQ(RimoCheckUserRank(0, 0), PELK_E_BAD_PARAM);
    // The count bound is inclusive: zero and PELK_MAX_COUNT pass, and one past it is a bad
    // parameter.
    EXPECT_EQ(RimoCheckCount(0), PELK_OK);
    EXPECT_EQ(RimoCheckCount(PELK_MAX_COUNT), PELK_OK);
    EXPECT_EQ(RimoCheckCount(PELK_MAX_COUNT + 1), PELK_E_BAD_PARAM);
    EXPECT_EQ(RimoCheckDataType(PELK_DATA_TYPE_INT8), PELK_OK);
    EXPECT_EQ(RimoCheckDataType(PELK_DATA_TYPE_INT128), PELK_OK);
    // A value cast in from a plain integer, a negative one and the RESERVED marker are all
    // answered as unsupported, not as a bad parameter.
    EXPECT_EQ(RimoCheckDataType(static_cast<PelkDataType>(13)), PELK_E_UNSUPPORTED);
    EXPECT_EQ(RimoCheckDataType(PELK_DATA_TYPE_RESERVED), PELK_E_UNSUPPORTED);
    EXPECT_EQ(RimoCheckDataType(static_cast<PelkDataType>(-1)), PELK_E_UNSUPPORTED);
    // Reduction ops follow the same rule: MIN passes, while a cast value and RESERVED are
    // unsupported.
    EXPECT_EQ(RimoCheckReductionOp(PELK_REDUCE_OP_MIN), PELK_OK);
    EXPECT_EQ(RimoCheckReductionOp(static_cast<PelkReduceOp>(4)), PELK_E_UNSUPPORTED);
    EXPECT_EQ(RimoCheckReductionOp(PELK_REDUCE_OP_RESERVED), PELK_E_UNSUPPORTED);
}

TEST(RimoCheckTest, GroupNameAndOpParam) {
    // A null group name is accepted while an empty one is refused. The length limit is inclusive:
    // PELK_GROUP_NAME_MAX_LEN characters pass and one more fails.
    EXPECT_EQ(RimoCheckGroupName(nullptr), PELK_OK);
    EXPECT_EQ(RimoCheckGroupName("g"), PELK_OK);
    EXPECT_EQ(RimoCheckGroupName(""), PELK_E_BAD_PARAM);
    EXPECT_EQ(RimoCheckGroupName(std::string(PELK_GROUP_NAME_MAX_LEN, 'g').c_str()), PELK_OK);
    EXPECT_EQ(RimoCheckGroupName(std::string(PELK_GROUP_NAME_MAX_LEN + 1, 'g').c_str()),
              PELK_E_BAD_PARAM);

    // A null tag yields PELK_E_PTR even when the optional group is also null. An empty tag, or one
    // longer than PELK_TAG_MAX_LEN, is a bad parameter instead.
    EXPECT_EQ(RimoCheckOpParam("tag", 1, PELK_DATA_TYPE_FLOAT32), PELK_OK);
    EXPECT_EQ(RimoCheckOpParam(nullptr, 1, PELK_DATA_TYPE_FLOAT32), PELK_E_PTR);
    EXPECT_EQ(RimoCheckOpParam(nullptr, 1, PELK_DATA_TYPE_FLOAT32, nullptr), PELK_E_PTR);
    EXPECT_EQ(RimoCheckOpParam("", 1, PELK_DATA_TYPE_FLOAT32), PELK_E_BAD_PARAM);
    EXPECT_EQ(
        RimoCheckOpParam(std::string(PELK_TAG_MAX_LEN + 1, 't').c_str(), 1, PELK_DATA_TYPE_FLOAT32),
        PELK_E_BAD_PARAM);
    // Count and data type get the same codes as RimoCheckCount and RimoCheckDataType give on their
    // own.
    EXPECT_EQ(RimoCheckOpParam("tag", PELK_MAX_COUNT + 1, PELK_DATA_TYPE_FLOAT32),
              PELK_E_BAD_PARAM);
    EXPECT_EQ(RimoCheckOpParam("tag", 1, PELK_DATA_TYPE_RESERVED), PELK_E_UNSUPPORTED);
    // The optional group argument follows RimoCheckGroupName: null passes and empty is a bad
    // parameter.
    EXPECT_EQ(RimoCheckOpParam("tag", 1, PELK_DATA_TYPE_INT8, nullptr, nullptr), PELK_OK);
    EXPECT_EQ(RimoCheckOpParam("tag", 1, PELK_DATA_TYPE_INT8, "", nullptr), PELK_E_BAD_PARAM);
}

TEST(RimoCheckTest, InitClusterInfo) {
    // The identify string must be a decimal that fits in 32 bits: 4294967295 passes, while -1 and
    // 12345678901 fail. Null pointers give PELK_E_PTR and empty strings a bad parameter. The
    // cluster text "{}" is accepted here, so this check does not look for a server list.
    EXPECT_EQ(RimoCheckInitClusterInfo("{}", "0"), PELK_OK);
    EXPECT_EQ(RimoCheckInitClusterInfo("{}", "4294967295"), PELK_OK);
    EXPECT_EQ(RimoCheckInitClusterInfo(nullptr, "0"), PELK_E_PTR);
    EXPECT_EQ(RimoCheckInitClusterInfo("{}", nullptr), PELK_E_PTR);
    EXPECT_EQ(RimoCheckInitClusterInfo("", "0"), PELK_E_BAD_PARAM);
    EXPECT_EQ(RimoCheckInitClusterInfo("{}", ""), PELK_E_BAD_PARAM);
    EXPECT_EQ(RimoCheckInitClusterInfo("{}", "-1"), PELK_E_BAD_PARAM);
    EXPECT_EQ(RimoCheckInitClusterInfo("{}", "12345678901"), PELK_E_BAD_PARAM);
}

TEST(RankConsistentcyCheckerTest, RecordsAreKeyedByTagInEveryForm) {
    // GetInstance returns the same object on each call with 255 and a different one for 0. Clear
    // empties any records left by earlier tests in the process.
    RankConsistentcyChecker &checker = RankConsistentcyChecker::GetInstance(255);
    EXPECT_EQ(&checker, &RankConsistentcyChecker::GetInstance(255));
    EXPECT_NE(&checker, &RankConsistentcyChecker::GetInstance(0));
    checker.Clear();

    const uint32_t root = 2;
    const uint64_t inSize = 1024;
    EXPECT_EQ(checker.RecordOpPara(PELK_CMD_BROADCAST, "b", 10, PELK_DATA_TYPE_INT8, root, inSize,
                                   0, "g", 7u),
              PELK_OK);
    // The form of a record follows its argument list. Root and one size give ROOTED_ONE_SIZE;
    // root, srTag, selfRank and two sizes give POINT_TO_POINT; two sizes alone give PLAIN.
    EXPECT_EQ(
        checker.RecordOpPara(PELK_CMD_GATHER, "g", 11, PELK_DATA_TYPE_INT16, root, inSize, "g", 7u),
        PELK_OK);
    EXPECT_EQ(checker.RecordOpPara(PELK_CMD_SEND, "s", 12, PELK_DATA_TYPE_INT32, 3u, 9u, 1u, inSize,
                                   uint64_t{2048}, "g", 7u),
              PELK_OK);
    EXPECT_EQ(checker.RecordOpPara(PELK_CMD_ALLTOALLV, "a", 0, PELK_DATA_TYPE_RESERVED, inSize,
                                   uint64_t{0}, "g", 7u),
              PELK_OK);
    // Four distinct tags give four records, whatever command made them.
    EXPECT_EQ(checker.RecordCount(), 4u);

    // GetOpPara fills r for the given tag and returns whether the tag was found; r is reused for
    // each lookup.
    RankConsistentcyRecord r;
    ASSERT_TRUE(checker.GetOpPara("g", r));
    EXPECT_EQ(r.form, RankConsistentcyRecord::ROOTED_ONE_SIZE);
    EXPECT_EQ(r.cmdType, PELK_CMD_GATHER);
    EXPECT_EQ(r.root, root);
    EXPECT_EQ(r.inCCLbufferSize, inSize);
    ASSERT_TRUE(checker.GetOpPara("s", r));
    EXPECT_EQ(r.form, RankConsistentcyRecord::POINT_TO_POINT);
    // The send record returns its fields in argument order: root 3, srTag 9, selfRank 1 and output
    // size 2048.
    EXPECT_EQ(r.root, 3u);
    EXPECT_EQ(r.srTag, 9u);
    EXPECT_EQ(r.selfRank, 1u);
    EXPECT_EQ(r.outCCLbufferSize, 2048u);
    ASSERT_TRUE(checker.GetOpPara("a", r));
    EXPECT_EQ(r.form, RankConsistentcyRecord::PLAIN);

    // A second record of a tag replaces the first.
    EXPECT_EQ(checker.RecordOpPara(PELK_CMD_BROADCAST, "b", 99, PELK_DATA_TYPE_INT8, root, inSize,
                                   0, "g", 7u),
              PELK_OK);
    ASSERT_TRUE(checker.GetOpPara("b", r));
    EXPECT_EQ(r.count, 99u);
    EXPECT_EQ(checker.DelOpPara("b"), PELK_OK);
    EXPECT_FALSE(checker.GetOpPara("b", r));
    EXPECT_EQ(checker.DelOpPara("b"), PELK_OK);  // no record: nothing to remove
    // Of the four tags only b was removed, so 4 - 1 = 3 remain; replacing the record of b never
    // made it count twice.
    EXPECT_EQ(checker.RecordCount(), 3u);
}

TEST(RankConsistentcyCheckerTest, InjectedFailuresLeaveTheRecords) {
    RankConsistentcyChecker &checker = RankConsistentcyChecker::GetInstance(255);
    checker.Clear();
    // The fault arms RecordOpPara to fail once with PELK_E_INNER, and the failed call stores
    // nothing. The next call with the same arguments succeeds because the single armed failure is
    // used up.
    core_testing::InjectCoreFault("RecordOpPara", PELK_E_INNER, 1);
    EXPECT_EQ(checker.RecordOpPara(PELK_CMD_BROADCAST, "t", 1, PELK_DATA_TYPE_INT8, 0u, uint64_t{0},
                                   0, "g", 0u),
              PELK_E_INNER);
    EXPECT_EQ(checker.RecordCount(), 0u);
    EXPECT_EQ(checker.RecordOpPara(PELK_CMD_BROADCAST, "t", 1, PELK_DATA_TYPE_INT8, 0u, uint64_t{0},
                                   0, "g", 0u),
              PELK_OK);
    // A failed removal leaves the record in place, so the count stays at 1.
    core_testing::InjectCoreFault("DelOpPara", PELK_E_NET, 1);
    EXPECT_EQ(checker.DelOpPara("t"), PELK_E_NET);
    EXPECT_EQ(checker.RecordCount(), 1u);
    // Faults are cleared so that later tests in the process run without them.
    core_testing::ClearCoreFaults();
}

TEST(TopoInfoParseTest, DefaultAnswersDescribeAStandardCard) {
    // ResetTopoInfo restores the default answers and empties the call log that is read at the end.
    core_testing::ResetTopoInfo();
    TopoInfoParse parser;
    LinkTypeCounterMap counter{{9, 9}};
    LinkTypeRankPeersMap peers;
    bool single = true;
    // Before Init the parser answers PELK_E_NOT_READY and leaves the caller's map as it was, so
    // the one entry {9, 9} is still there.
    EXPECT_EQ(parser.GetServerInnerLinkInfo(counter, peers), PELK_E_NOT_READY);
    EXPECT_EQ(counter.size(), 1u);
    tagRankTable table;
    ASSERT_EQ(parser.Init(table, "s0", 4), PELK_OK);
    // After Init the default link info replaces the map contents, leaving it empty. The defaults
    // also report no single mesh aggregation and all ranks on one plane, and they leave the NIC
    // list as given.
    EXPECT_EQ(parser.GetServerInnerLinkInfo(counter, peers), PELK_OK);
    EXPECT_TRUE(counter.empty());
    EXPECT_TRUE(peers.empty());
    EXPECT_EQ(parser.IsSingleMeshAggregation(single), PELK_OK);
    EXPECT_FALSE(single);
    bool samePlane = false;
    EXPECT_EQ(parser.IsAllRankSamePlane(samePlane), PELK_OK);
    EXPECT_TRUE(samePlane);
    std::vector<uint32_t> nics{1, 2};
    EXPECT_EQ(parser.ParseAndCheck(nics), PELK_OK);
    EXPECT_EQ(nics.size(), 2u);
    EXPECT_EQ(parser.GetServerId(), "s0");
    EXPECT_EQ(parser.GetDeviceNumPerServer(), 4u);
    // The log holds each parser call in order, including the failed call before Init. The plain
    // getters GetServerId and GetDeviceNumPerServer add no entry.
    const std::vector<std::string> expected = {"GetServerInnerLinkInfo", "Init(table)",
                                               "GetServerInnerLinkInfo", "IsSingleMeshAggregation",
                                               "IsAllRankSamePlane",     "ParseAndCheck"};
    EXPECT_EQ(core_testing::TopoInfoCalls(), expected);
}

TEST(TopoInfoParseTest, ConfiguredAnswersAndFailures) {
    core_testing::TopoInfoAnswers answers;
    answers.linkTypeCounter = {{LINK_TYPE_MIRZ, 12}};
    answers.linkTypeRankPeers[LINK_TYPE_MIRZ][0] = {1, 2, 3};
    answers.singleMeshAggregation = true;
    answers.checkResult = PELK_E_UNSUPPORTED;
    core_testing::SetTopoInfoAnswers(answers);
    TopoInfoParse parser;
    std::vector<TagRankInfo> ranks(3);
    // Initialising from a list of ranks takes the rank count from the list's size, three here.
    ASSERT_EQ(parser.Init(ranks, "s0", 4), PELK_OK);
    EXPECT_EQ(parser.GetRankNum(), 3u);
    LinkTypeCounterMap counter;
    LinkTypeRankPeersMap peers;
    EXPECT_EQ(parser.GetServerInnerLinkInfo(counter, peers), PELK_OK);
    EXPECT_EQ(counter[LINK_TYPE_MIRZ], 12u);
    EXPECT_EQ(peers[LINK_TYPE_MIRZ][0].size(), 3u);
    bool single = false;
    EXPECT_EQ(parser.IsSingleMeshAggregation(single), PELK_OK);
    EXPECT_TRUE(single);
    // Check hands back the configured checkResult unchanged.
    EXPECT_EQ(parser.Check(), PELK_E_UNSUPPORTED);

    // A configured initResult makes Init fail with that code. A parser whose Init failed stays not
    // ready, so Check answers PELK_E_NOT_READY instead of checkResult.
    answers.initResult = PELK_E_INNER;
    core_testing::SetTopoInfoAnswers(answers);
    TopoInfoParse failing;
    EXPECT_EQ(failing.Init(ranks, "s0", 4), PELK_E_INNER);
    EXPECT_EQ(failing.Check(), PELK_E_NOT_READY);
    core_testing::ResetTopoInfo();
}

TEST(GetDevNumTest, CountsDeviceEntriesOnly) {
    // Entries holding HOST_DEVICE_ID are host entries and are not counted, so the device ids 0 and
    // 7 give 2. Starting n at 99 shows that the count overwrites it rather than adding to it.
    std::vector<tagRankInfo> entries(4);
    entries[0].deviceInfo.devicePhyId = 0;
    entries[1].deviceInfo.devicePhyId = HOST_DEVICE_ID;
    entries[2].deviceInfo.devicePhyId = 7;
    entries[3].deviceInfo.devicePhyId = HOST_DEVICE_ID;
    uint32_t n = 99;
    EXPECT_EQ(GetDevNum(entries, n), PELK_OK);
    EXPECT_EQ(n, 2u);
    // When the injected fault fires, GetDevNum leaves n at its earlier value.
    core_testing::InjectCoreFault("GetDevNum", PELK_E_INNER, 1);
    EXPECT_EQ(GetDevNum(entries, n), PELK_E_INNER);
    EXPECT_EQ(n, 2u);
}

}  // namespace
}  // namespace checks_test
}  // namespace pelk
