#include "alg/pelk_alg.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "alg_testing/alg_testing.h"
#include "infra/ccl_buffer_manager.h"

namespace pelk {
namespace alg_test {
namespace {

class AlgTest : public ::testing::Test {
protected:
    void SetUp() override {
        alg_testing::UseRecordingStandIn();
        alg_testing::ResetAlgRecord();
    }
    void TearDown() override { alg_testing::ResetAlgRecord(); }

    // Only userRankSize and identifier are set, because the first test reads exactly these back
    // through GetTopoAttr and GetAlgoAttr; every pointer is null.
    PelkResult InitAlg(PelkAlg &alg) {
        PelkTopoAttr topo;
        topo.userRankSize = 4;
        PelkAlgoAttrDef algo;
        algo.identifier = "cid";
        return alg.Init(nullptr, 0, nullptr, nullptr, netDevCtx_, nullptr, algo, topo, false);
    }

    // GetCCLBufferManager answers this same object, so it must outlive every PelkAlg a test builds
    // on it.
    CCLBufferManager ccl_;
    NetDevCtxMap netDevCtx_;
};

TEST_F(AlgTest, RecordsWhatItIsGivenAndAnswers) {
    int dispatcher = 0;
    PelkAlg alg(ccl_, &dispatcher, nullptr);
    EXPECT_EQ(alg.GetDispatcher(), &dispatcher);
    EXPECT_EQ(alg.GetVDispatcher(), nullptr);
    EXPECT_EQ(&alg.GetCCLBufferManager(), &ccl_);
    EXPECT_FALSE(alg.IsInitialized());
    ASSERT_EQ(InitAlg(alg), PELK_OK);
    EXPECT_TRUE(alg.IsInitialized());
    EXPECT_EQ(alg.GetTopoAttr().userRankSize, 4u);
    EXPECT_EQ(alg.GetAlgoAttr().identifier, "cid");
    EXPECT_EQ(InitAlg(alg), PELK_E_INNER);  // a context starts once

    TagAlgType algType;
    EXPECT_EQ(alg.GetAlgType(algType, PELK_CMD_GATHER), PELK_OK);
    EXPECT_EQ(algType.algoLevel0, 0u);
    TagAlgType star;
    star.algoLevel0 = 10;
    star.algoLevel1 = 4;
    star.algoLevel2 = 0;
    EXPECT_EQ(alg.SetAlgType(star, PELK_CMD_GATHER), PELK_OK);
    EXPECT_EQ(alg.GetAlgType(algType, PELK_CMD_GATHER), PELK_OK);
    EXPECT_EQ(algType.algoLevel0, 10u);
    EXPECT_EQ(algType.algoLevel1, 4u);

    DeviceMem in;
    DeviceMem out;
    Stream stream;
    EXPECT_FALSE(alg.IsExistCommRes("b"));
    // Without CreateComm for the tag, Broadcast answers PELK_E_UNSUPPORTED; after CreateComm it
    // succeeds, and ClearOpResource removes the tag again.
    EXPECT_EQ(alg.Broadcast("b", nullptr, 0, PELK_DATA_TYPE_INT8, 0, stream), PELK_E_UNSUPPORTED);
    EXPECT_EQ(alg.CreateComm("b", in, out, star, 0), PELK_OK);
    EXPECT_TRUE(alg.IsExistCommRes("b"));
    EXPECT_EQ(alg.Broadcast("b", nullptr, 0, PELK_DATA_TYPE_INT8, 0, stream), PELK_OK);
    EXPECT_EQ(alg.Gather("b", nullptr, nullptr, 0, 0, PELK_DATA_TYPE_INT8, stream), PELK_OK);
    EXPECT_EQ(alg.ClearOpResource("b"), PELK_OK);
    EXPECT_FALSE(alg.IsExistCommRes("b"));
    // Clearing a tag that was never created is not an error.
    EXPECT_EQ(alg.ClearOpResource("never"), PELK_OK);

    // The 9 is a marker: a query on an unknown tag answers PELK_E_MISSING and leaves status
    // untouched.
    uint32_t status = 9;
    EXPECT_EQ(alg.CreateP2PCommQuerry("p", status), PELK_E_MISSING);
    EXPECT_EQ(status, 9u);
    // The async create reports CONNECTING, and Send is refused until a query has seen READY.
    EXPECT_EQ(alg.CreateP2PCommAsync("p", in, 1, status), PELK_OK);
    EXPECT_EQ(status, PELK_P2P_STATUS_CONNECTING);
    EXPECT_EQ(alg.Send("p", nullptr, 0, PELK_DATA_TYPE_INT8, 1, stream), PELK_E_UNSUPPORTED);
    EXPECT_EQ(alg.CreateP2PCommQuerry("p", status), PELK_OK);
    EXPECT_EQ(status, PELK_P2P_STATUS_READY);
    EXPECT_EQ(alg.Send("p", nullptr, 0, PELK_DATA_TYPE_INT8, 1, stream), PELK_OK);
    EXPECT_EQ(alg.Receive("p", nullptr, 0, PELK_DATA_TYPE_INT8, 1, stream), PELK_OK);
    bool deterministic = true;
    EXPECT_EQ(alg.SupportDeterministicOptim(deterministic), PELK_OK);
    EXPECT_FALSE(deterministic);
    // Releasing the comm infos drops the P2P tag, so the same query answers PELK_E_MISSING again.
    EXPECT_EQ(alg.ReleaseCommInfos(), PELK_OK);
    EXPECT_EQ(alg.CreateP2PCommQuerry("p", status), PELK_E_MISSING);
    // After Break, even a tag created afterwards gets PELK_E_RETRY from Broadcast.
    EXPECT_EQ(alg.Break(), PELK_OK);
    ASSERT_EQ(alg.CreateComm("b", in, out, star, 0), PELK_OK);
    EXPECT_EQ(alg.Broadcast("b", nullptr, 0, PELK_DATA_TYPE_INT8, 0, stream), PELK_E_RETRY);
}

TEST_F(AlgTest, LinksNeedAnInitialisedContext) {
    PelkAlg alg(ccl_, nullptr, nullptr);
    DeviceMem mem;
    TagAlgType t;
    uint32_t status = 0;
    EXPECT_EQ(alg.CreateComm("b", mem, mem, t, 0), PELK_E_NOT_READY);
    EXPECT_EQ(alg.CreateP2PCommAsync("p", mem, 0, status), PELK_E_NOT_READY);
}

TEST_F(AlgTest, CallRecordAndFaults) {
    std::vector<std::string> hooked;
    alg_testing::SetAlgCallHook(
        [&hooked](uint64_t, const std::string &op) { hooked.push_back(op); });
    std::unique_ptr<PelkAlg> alg(new PelkAlg(ccl_, nullptr, nullptr));
    // The fault fails exactly one Init with PELK_E_NET; the next Init succeeds, so a failed Init
    // leaves the context uninitialised, unlike the PELK_E_INNER of a second successful start.
    alg_testing::InjectAlgFault("Init", PELK_E_NET, 1);
    EXPECT_EQ(InitAlg(*alg), PELK_E_NET);
    EXPECT_EQ(InitAlg(*alg), PELK_OK);
    // The first record entry is the constructor's, and its instance id selects this object's
    // calls; the hook sees the same four operations in the same order.
    const uint64_t id = alg_testing::AlgCalls().front().instance;
    EXPECT_EQ(alg_testing::LiveAlgCount(), 1u);
    alg.reset();
    EXPECT_EQ(alg_testing::LiveAlgCount(), 0u);
    const std::vector<std::string> expected = {"PelkAlg", "Init", "Init", "~PelkAlg"};
    EXPECT_EQ(alg_testing::AlgCallsOf(id), expected);
    EXPECT_EQ(hooked, expected);
}

TEST(AlgFreeFunctionsTest, BandWidthAndPipelineSlices) {
    float bw = 0;
    EXPECT_EQ(GetBandWidthPerNPU(0, 8, 8, bw), PELK_OK);
    EXPECT_GT(bw, 0.0F);
    // Only a first argument of 0 is shown to succeed; 3 answers PELK_E_BAD_PARAM.
    EXPECT_EQ(GetBandWidthPerNPU(3, 8, 8, bw), PELK_E_BAD_PARAM);
    TagAlgType t;
    // A 64 MiB allreduce with a last argument of 2 gives 4 slices; 1024 bytes, a last argument of
    // 1, or a gather each give a single slice.
    EXPECT_EQ(CalculatePiplineSliceNum(PELK_CMD_ALLREDUCE, 64 << 20, t, DEV_TYPE_1, 8, 2), 4u);
    EXPECT_EQ(CalculatePiplineSliceNum(PELK_CMD_ALLREDUCE, 1024, t, DEV_TYPE_1, 8, 2), 1u);
    EXPECT_EQ(CalculatePiplineSliceNum(PELK_CMD_ALLREDUCE, 64 << 20, t, DEV_TYPE_1, 8, 1), 1u);
    EXPECT_EQ(CalculatePiplineSliceNum(PELK_CMD_GATHER, 64 << 20, t, DEV_TYPE_1, 8, 2), 1u);
}

}  // namespace
}  // namespace alg_test
}  // namespace pelk
