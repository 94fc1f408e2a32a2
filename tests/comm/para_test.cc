// The algorithm-context start-up (InitPara), its forwarders, and the argument checks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alg_testing/alg_testing.h"
#include "comm_test_support.h"
#include "core/external_input.h"
#include "core_testing/external_input_testing.h"
#include "infra_testing/infra_control.h"
#include "log_testing/log_capture.h"
#include "runtime_testing/runtime_control.h"

namespace pelk {
namespace para_test {
namespace {

using pelk_test::ImplProbe;

using ParaTest = pelk_test::ImplTest;

// devicePhyId is changed after Describe, so the probe's own device no longer matches rank 0's
// device in the rank list.
TEST_F(ParaTest, OwnDeviceMustMatchTheRankList) {
    ImplProbe impl;
    Describe(impl, DEV_TYPE_1, 2);
    impl.EditLayout([&](PelkImplLayout &l) { l.devicePhyId = 3; });
    log_testing::LogCapture capture;
    EXPECT_EQ(impl.InitPara("cid"), PELK_E_BAD_PARAM);
    EXPECT_TRUE(
        capture.Contains("userrank[0] == rankInfoList.userrank[0],phyid[3] != "
                         "rankInfoList.devid[0]"));
    // The check fails before any infrastructure call or notify pool, and before the collective id
    // is stored.
    EXPECT_TRUE(infra_testing::Calls().empty());
    EXPECT_FALSE(impl.GetOpened().notifyPool);
    EXPECT_EQ(impl.GetLayout().collectiveId, "");
}

TEST_F(ParaTest, SuperPodModeNeedsSeveralServers) {
    struct Case {
        const char *name;
        uint32_t servers;
        std::vector<std::string> pods;
        bool mirzDisabled;
        bool expected;
    };
    // Super-pod mode needs more than one server, chip links enabled and a non-empty pod name.
    // superPodNum follows the pod name alone, so the one-server case still counts one pod.
    const Case cases[] = {
        {"two servers, one super pod", 2, {"p", "p"}, false, true},
        {"one server", 1, {"p"}, false, false},
        {"chip links disabled", 2, {"p", "p"}, true, false},
        {"no super pod", 2, {"", ""}, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Set before the probe is built, for each case.
        core_testing::SetInterMirzDisable(c.mirzDisabled);
        ImplProbe impl;
        Describe(impl, DEV_TYPE_4, c.servers, 1, c.pods);
        ASSERT_EQ(impl.InitPara("cid"), PELK_OK);
        EXPECT_EQ(impl.GetLayout().useSuperPodMode, c.expected);
        ASSERT_NE(impl.GetAlgContext(), nullptr);
        EXPECT_EQ(impl.GetAlgContext()->GetAlgoAttr().useSuperPodMode, c.expected);
        EXPECT_EQ(impl.GetLayout().superPodNum, c.pods[0].empty() ? 0u : 1u);
    }
}

TEST_F(ParaTest, AttributesHandedToTheAlgorithmContext) {
    ImplProbe impl;
    Describe(impl, DEV_TYPE_1, 2);
    // Each field set after Describe must reach the algorithm context's attributes unchanged.
    impl.EditLayout([&](PelkImplLayout &l) {
        l.isHaveCpuRank = true;
        l.algSwitchOn = false;
        l.nicDeploy = NIC_DEPLOYMENT_HOST;
        l.workmode = 4;
        l.nicList = {0};
        l.deviceNumPerServer = 1;
        l.linkTypeCounter[LINK_TYPE_MIRZ] = 3;
    });
    ASSERT_EQ(impl.InitPara("cid"), PELK_OK);
    const PelkAlgoAttrDef &algo = impl.GetAlgContext()->GetAlgoAttr();
    EXPECT_TRUE(algo.isHaveCpuRank);
    EXPECT_FALSE(algo.algSwitchOn);
    EXPECT_EQ(algo.algConfigText, "world");
    // The identifier is the string passed to InitPara.
    EXPECT_EQ(algo.identifier, "cid");
    EXPECT_EQ(algo.nicDeploy, static_cast<uint32_t>(NIC_DEPLOYMENT_HOST));
    EXPECT_EQ(algo.workmode, 4u);
    const PelkTopoAttr &topo = impl.GetAlgContext()->GetTopoAttr();
    EXPECT_EQ(topo.serverNum, 2u);
    EXPECT_EQ(topo.moduleNum, 2u);
    EXPECT_EQ(topo.deviceNumPerServer, 1u);
    EXPECT_EQ(topo.meshAggregationRankSize, 1u);
    EXPECT_EQ(topo.nicList, impl.GetLayout().nicList);
    EXPECT_EQ(topo.linkTypeCounter.at(LINK_TYPE_MIRZ), 3u);
    EXPECT_EQ(topo.spareValue0, -1);
    // The context holds the same dispatcher pointers as the communicator, not its own.
    EXPECT_EQ(impl.GetAlgContext()->GetDispatcher(), impl.GetDispatcher());
    EXPECT_EQ(impl.GetAlgContext()->GetVDispatcher(), impl.GetVDispatcher());
    EXPECT_TRUE(impl.GetOpened().profiler);
}

TEST_F(ParaTest, HeterogeneousCommunicatorMakesNoDispatchersAndNoProfiler) {
    ImplProbe impl;
    Describe(impl, DEV_TYPE_2, 2);
    impl.EditLayout([&](PelkImplLayout &l) { l.isHeterogComm = true; });
    // With an empty id, a heterogeneous communicator gets no dispatchers, no profiler and no
    // SetWtskSwitch call. It still opens the notify pool, queue notify manager, callback task and
    // workspace, and its algorithm context has a null dispatcher.
    ASSERT_EQ(impl.InitPara(""), PELK_OK);
    EXPECT_FALSE(impl.GetOpened().dispatcher);
    EXPECT_FALSE(impl.GetOpened().vDispatcher);
    EXPECT_FALSE(impl.GetOpened().profiler);
    EXPECT_TRUE(infra_testing::CallsWithPrefix("SetWtskSwitch").empty());
    EXPECT_TRUE(impl.GetOpened().notifyPool);
    EXPECT_TRUE(impl.GetOpened().queueNotifyManager);
    EXPECT_TRUE(impl.GetOpened().callbackTask);
    EXPECT_TRUE(impl.GetOpened().workspace);
    ASSERT_NE(impl.GetAlgContext(), nullptr);
    EXPECT_EQ(impl.GetAlgContext()->GetDispatcher(), nullptr);
    EXPECT_EQ(impl.GetLayout().meshAggregationRankSize, 0u);  // not computed
}

TEST_F(ParaTest, RpcKindHasNoAlgorithmContext) {
    ImplProbe impl;
    Describe(impl, DEV_TYPE_1, 2);
    // RPC mode opens the workspace but builds no algorithm context.
    impl.EditLayout([&](PelkImplLayout &l) { l.workmode = PELK_WORKMODE_RPC; });
    ASSERT_EQ(impl.InitPara("cid"), PELK_OK);
    EXPECT_EQ(impl.GetAlgContext(), nullptr);
    EXPECT_TRUE(impl.GetOpened().workspace);
    EXPECT_EQ(impl.GetLayout().meshAggregationRankSize, 0u);
    TagAlgType algType;
    // Without a context, GetAlgType succeeds and reports zero levels, while
    // SupportDeterministicOptim answers PELK_E_PTR.
    EXPECT_EQ(impl.GetAlgType(algType, PELK_CMD_BROADCAST), PELK_OK);
    EXPECT_EQ(algType.algoLevel0, 0u);
    EXPECT_EQ(algType.algoLevel1, 0u);
    bool deterministic = true;
    EXPECT_EQ(impl.SupportDeterministicOptim(deterministic), PELK_E_PTR);
    EXPECT_EQ(impl.Break(), PELK_OK);
    EXPECT_EQ(impl.ReleaseCommInfos(), PELK_OK);
    // Preset to 9 so the check shows that the call writes 0.
    uint64_t streams = 9;
    EXPECT_EQ(impl.GetWorkspaceSubStreamNum(streams, 1 << 20, PELK_CMD_ALLREDUCE), PELK_OK);
    EXPECT_EQ(streams, 0u);
}

TEST_F(ParaTest, WtskSwitchIsOnlyEverTurnedOff) {
    struct Case {
        const char *name;
        DevType type;
        bool setting;
        uint32_t workflowMode;
        bool switchedOff;
        bool wtskLine;
    };
    // SetWtskSwitch is called for type 1 with the setting and for type 2 without it. Type 2 with
    // the setting skips the call and logs the wtsk line. Type 4 in workflow mode 0 does neither.
    const Case cases[] = {
        {"type 1 with the setting", DEV_TYPE_1, true, 1, true, false},
        {"type 2 without the setting", DEV_TYPE_2, false, 1, true, false},
        {"type 2 with the setting", DEV_TYPE_2, true, 1, false, true},
        {"type 4 with the setting, graph mode", DEV_TYPE_4, true, 0, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Calls are cleared per case, so each count covers one InitPara.
        infra_testing::ClearCalls();
        core_testing::SetEnableWtsk(c.setting);
        SetWorkflowMode(c.workflowMode);
        // INFO level is needed for the wtsk line to reach the capture.
        log_testing::SetLogLevel(WLOG_INFO);
        log_testing::LogCapture capture;
        ImplProbe impl;
        Describe(impl, c.type, 1);
        ASSERT_EQ(impl.InitPara("cid"), PELK_OK);
        EXPECT_EQ(infra_testing::CallsWithPrefix("SetWtskSwitch").size(), c.switchedOff ? 1u : 0u);
        EXPECT_EQ(capture.Contains("Will use wtsk mode."), c.wtskLine);
    }
}

TEST_F(ParaTest, CreationFailuresNameTheMember) {
    struct Case {
        const char *fault;
        PelkResult code;
        PelkResult expected;
        const char *line;
    };
    // A dispatcher init that returns PELK_OK but leaves the pointer null gives PELK_E_PTR. Other
    // codes pass through with a call-trace line, except a profiler failure, which is reported as
    // PELK_E_BAD_PARAM. Any failure leaves no algorithm context.
    const Case cases[] = {
        {"PelkDispatcherInit", PELK_OK, PELK_E_PTR, "ptr [dispatcher_] is nullptr"},
        {"PelkDispatcherInit", PELK_E_INNER, PELK_E_INNER, "[InitPara]call trace: pelkRet -> 4"},
        {"NotifyPool::Init", PELK_E_NOT_READY, PELK_E_NOT_READY,
         "[InitPara]call trace: pelkRet -> 7"},
        {"QueueNotifyManager::Init", PELK_E_INNER, PELK_E_INNER,
         "[InitPara]call trace: pelkRet -> 4"},
        {"ProfilerManager::InitProfiler", PELK_E_INNER, PELK_E_BAD_PARAM,
         "[BASE][InitProfiler]profilerManager_ InitProfiler failed."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault);
        // Faults are cleared first, so each case has exactly one injected failure.
        infra_testing::ClearFaults();
        infra_testing::FailCall(c.fault, c.code, 1);
        log_testing::LogCapture capture;
        ImplProbe impl;
        Describe(impl, DEV_TYPE_1, 1);
        EXPECT_EQ(impl.InitPara("cid"), c.expected);
        EXPECT_TRUE(capture.Contains(c.line)) << c.line;
        EXPECT_EQ(impl.GetAlgContext(), nullptr);
    }
    // The second dispatcher.
    infra_testing::ClearFaults();
    infra_testing::FailCall("PelkDispatcherInit", PELK_OK, 2);
    ImplProbe impl;
    Describe(impl, DEV_TYPE_1, 1);
    log_testing::LogCapture capture;
    EXPECT_EQ(impl.InitPara("cid"), PELK_E_PTR);
    EXPECT_TRUE(capture.Contains("ptr [dispatcher_] is nullptr"));
}

TEST_F(ParaTest, ForwardersToTheAlgorithmContext) {
    ImplProbe impl;
    Describe(impl, DEV_TYPE_1, 2);
    impl.EditLayout([&](PelkImplLayout &l) { l.deviceNumPerAggregation = 4; });
    ASSERT_EQ(impl.InitPara("cid"), PELK_OK);
    TagAlgType set;
    set.algoLevel0 = 10;
    set.algoLevel1 = 4;
    set.algoLevel2 = 0;
    // The level is set on the context directly and read back through the communicator, showing
    // that GetAlgType forwards to it.
    ASSERT_EQ(impl.GetAlgContext()->SetAlgType(set, PELK_CMD_BROADCAST), PELK_OK);
    TagAlgType got;
    EXPECT_EQ(impl.GetAlgType(got, PELK_CMD_BROADCAST), PELK_OK);
    EXPECT_EQ(got.algoLevel0, 10u);
    EXPECT_EQ(got.algoLevel1, 4u);
    bool deterministic = true;
    EXPECT_EQ(impl.SupportDeterministicOptim(deterministic), PELK_OK);
    EXPECT_FALSE(deterministic);
    uint32_t perAggregation = 0;
    EXPECT_EQ(impl.GetDeviceNumPerAggregation(perAggregation), PELK_OK);
    EXPECT_EQ(perAggregation, 4u);
    float bandWidth = 0;
    EXPECT_EQ(impl.GetBandWidthPerNPU(0, bandWidth), PELK_OK);
    EXPECT_GT(bandWidth, 0.0F);
    EXPECT_EQ(impl.Break(), PELK_OK);
    EXPECT_EQ(impl.ReleaseCommInfos(), PELK_OK);
    // Break and then ReleaseCommInfos must be the last two calls recorded on the first algorithm
    // instance.
    const auto calls = alg_testing::AlgCallsOf(alg_testing::AlgCalls().front().instance);
    EXPECT_EQ(calls.back(), "ReleaseCommInfos");
    EXPECT_EQ(calls[calls.size() - 2], "Break");
}

// ---- Argument validation ----

TEST_F(ParaTest, ValueChecks) {
    log_testing::LogCapture capture;
    ImplProbe impl;
    // rankSize 8 makes valid user ranks 0 to 7.
    impl.EditLayout([&](PelkImplLayout &l) { l.rankSize = 8; });
    EXPECT_EQ(impl.CheckDeviceType(DEV_TYPE_CPU), PELK_OK);
    // DEV_TYPE_UNSET is 6 in the log, just past the range [0, 5]. A cast of -1 is refused as well.
    EXPECT_EQ(impl.CheckDeviceType(DEV_TYPE_UNSET), PELK_E_BAD_PARAM);
    EXPECT_TRUE(capture.Contains("deivce Type[6] out of range[0, 5]"));
    EXPECT_EQ(impl.CheckDeviceType(static_cast<DevType>(-1)), PELK_E_BAD_PARAM);
    EXPECT_EQ(impl.CheckReductionOp(static_cast<PelkReduceOp>(4)), PELK_OK);
    EXPECT_EQ(impl.CheckReductionOp(PELK_REDUCE_OP_RESERVED), PELK_E_BAD_PARAM);
    EXPECT_EQ(impl.CheckUserRank(7), PELK_OK);
    EXPECT_EQ(impl.CheckUserRank(8), PELK_E_BAD_PARAM);
    EXPECT_TRUE(capture.Contains("errNo[0x0000000005000001] userRank:[8] is out of range[0 ~ 8]"));
    EXPECT_EQ(impl.CheckCount(0), PELK_OK);
    // 0x7ffffffff is 34359738367, the largest count accepted. 1 << 35 is one more and is refused.
    EXPECT_EQ(impl.CheckCount(0x7ffffffffULL), PELK_OK);
    EXPECT_EQ(impl.CheckCount(1ULL << 35), PELK_E_BAD_PARAM);
    EXPECT_TRUE(
        capture.Contains("count[34359738368] is invalid(bigger than MAX "
                         "count[34359738367])"));
}

TEST_F(ParaTest, DataTypes) {
    struct Case {
        int32_t type;
        bool needReduce;
        PelkResult expected;
    };
    // Each case gives the raw type value and whether reduction is needed. Value 6 passes without
    // reduction but is refused with it. 255, 256 and -1 are refused either way.
    const Case cases[] = {
        {255, false, PELK_E_UNSUPPORTED},
        {256, false, PELK_E_UNSUPPORTED},
        {-1, false, PELK_E_UNSUPPORTED},
        {12, false, PELK_OK},
        {254, false, PELK_OK},
        {6, false, PELK_OK},
        {11, true, PELK_OK},
        {5, true, PELK_OK},
        {13, true, PELK_OK},
        {6, true, PELK_E_UNSUPPORTED},
        {10, true, PELK_E_UNSUPPORTED},
        {255, true, PELK_E_UNSUPPORTED},
    };
    ImplProbe impl;
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.type << (c.needReduce ? " reduce" : ""));
        EXPECT_EQ(impl.CheckDataType(static_cast<PelkDataType>(c.type), c.needReduce), c.expected);
    }
    log_testing::LogCapture capture;
    EXPECT_EQ(impl.CheckDataType(PELK_DATA_TYPE_FLOAT64, true), PELK_E_UNSUPPORTED);
    // float64 with reduction is refused, and the log names the type.
    EXPECT_TRUE(capture.Contains("errNo[0x0000000005000005] data type[float64] not supported"));
}

TEST_F(ParaTest, ReduceDataTypesPerDeviceType) {
    struct Case {
        DevType type;
        PelkDataType dataType;
        PelkReduceOp op;
        PelkResult expected;
    };
    // Each case gives a device type, data type and op, with the expected result. The same int16
    // product is refused on types 4 and 2 and accepted on types 3 and CPU. Type 1 accepts an int16
    // sum but not min, and type 0 refuses an int16 sum but accepts an int8 product.
    const Case cases[] = {
        {DEV_TYPE_4, PELK_DATA_TYPE_INT16, PELK_REDUCE_OP_PROD, PELK_E_UNSUPPORTED},
        {DEV_TYPE_4, PELK_DATA_TYPE_BFLOAT16, PELK_REDUCE_OP_PROD, PELK_E_UNSUPPORTED},
        {DEV_TYPE_4, PELK_DATA_TYPE_INT16, PELK_REDUCE_OP_MAX, PELK_OK},
        {DEV_TYPE_2, PELK_DATA_TYPE_INT16, PELK_REDUCE_OP_PROD, PELK_E_UNSUPPORTED},
        {DEV_TYPE_1, PELK_DATA_TYPE_INT16, PELK_REDUCE_OP_SUM, PELK_OK},
        {DEV_TYPE_1, PELK_DATA_TYPE_INT16, PELK_REDUCE_OP_MIN, PELK_E_UNSUPPORTED},
        {DEV_TYPE_0, PELK_DATA_TYPE_INT16, PELK_REDUCE_OP_SUM, PELK_E_UNSUPPORTED},
        {DEV_TYPE_0, PELK_DATA_TYPE_INT8, PELK_REDUCE_OP_PROD, PELK_OK},
        {DEV_TYPE_3, PELK_DATA_TYPE_INT16, PELK_REDUCE_OP_PROD, PELK_OK},
        {DEV_TYPE_CPU, PELK_DATA_TYPE_BFLOAT16, PELK_REDUCE_OP_PROD, PELK_OK},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "type " << c.type << " data " << c.dataType << " op " << c.op);
        ImplProbe impl;
        impl.EditLayout([&](PelkImplLayout &l) { l.deviceType = c.type; });
        EXPECT_EQ(impl.CheckReduceDataType(c.dataType, c.op), c.expected);
    }
    log_testing::LogCapture capture;
    ImplProbe impl;
    impl.EditLayout([&](PelkImplLayout &l) { l.deviceType = DEV_TYPE_4; });
    EXPECT_EQ(impl.CheckReduceDataType(PELK_DATA_TYPE_INT16, PELK_REDUCE_OP_PROD),
              PELK_E_UNSUPPORTED);
    // For type 4 the product message names both refused types, bfloat16 and int16.
    EXPECT_TRUE(
        capture.Contains("device type[4] does not support the data type[bfloat16] and "
                         "data type[int16] for Op[prod]"));
    // Type 1 also refuses int16 max, a case outside the table; its message names only that type
    // and op.
    impl.EditLayout([&](PelkImplLayout &l) { l.deviceType = DEV_TYPE_1; });
    EXPECT_EQ(impl.CheckReduceDataType(PELK_DATA_TYPE_INT16, PELK_REDUCE_OP_MAX),
              PELK_E_UNSUPPORTED);
    EXPECT_TRUE(
        capture.Contains("device type[1] does not support the data type[int16] for "
                         "Op[max]"));
}

}  // namespace
}  // namespace para_test
}  // namespace pelk
