// Workspace, sub-streams, per-tag teardown, profiling and the topology queries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alg_testing/alg_testing.h"
#include "comm_test_support.h"
#include "core/external_input.h"
#include "core_testing/external_input_testing.h"
#include "infra/stream_active_manager.h"
#include "infra_testing/infra_control.h"
#include "log_testing/log_capture.h"
#include "runtime_testing/runtime_control.h"

namespace pelk {
namespace resources_test {
namespace {

using pelk_test::ImplProbe;

// Shared helper for setting the algorithm type; because SetLevel0 returns void, a failing ASSERT
// inside it ends only the helper, not the calling test.
class ResourcesTest : public pelk_test::ImplTest {
protected:
    // Sets only level 0 and zeroes levels 1 and 2, so each case differs from the others in level 0
    // alone.
    static void SetLevel0(ImplProbe &impl, uint32_t level0, PelkCMDType cmd) {
        TagAlgType t;
        t.algoLevel0 = level0;
        t.algoLevel1 = 0;
        t.algoLevel2 = 0;
        ASSERT_EQ(impl.GetAlgContext()->SetAlgType(t, cmd), PELK_OK);
    }
};

TEST_F(ResourcesTest, SubStreamCountByLevelZeroAlgorithm) {
    struct Case {
        uint32_t level0;
        // Expected sub-stream count for a 1024-byte operation; the 64 MiB operation is expected to
        // need this count plus one.
        uint64_t smallData;  // no pipelining
        PelkResult expected;
    };
    // Levels 0 to 13 in order; only 11 and 13 are refused with PELK_E_INNER, and their stream
    // counts are never compared.
    const Case cases[] = {
        {0, 0, PELK_OK},  {1, 3, PELK_OK},       {2, 2, PELK_OK},  {3, 0, PELK_OK},
        {4, 0, PELK_OK},  {5, 0, PELK_OK},       {6, 0, PELK_OK},  {7, 1, PELK_OK},
        {8, 6, PELK_OK},  {9, 0, PELK_OK},       {10, 0, PELK_OK}, {11, 0, PELK_E_INNER},
        {12, 0, PELK_OK}, {13, 0, PELK_E_INNER},
    };
    ImplProbe impl;
    // Two modules of eight ranks each, the same shape as the "16 ranks in 2 modules" case of the
    // next test.
    Start(impl, DEV_TYPE_1, 2, 8);
    // The capture is made before the loop so the message logged for level 11 is still there at the
    // final check.
    log_testing::LogCapture capture;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.level0);
        SetLevel0(impl, c.level0, PELK_CMD_ALLREDUCE);
        // Preset to 99 so a call that reports success without writing the output fails the
        // comparison.
        uint64_t streams = 99;
        EXPECT_EQ(impl.GetWorkspaceSubStreamNum(streams, 1024, PELK_CMD_ALLREDUCE), c.expected);
        if (c.expected == PELK_OK) {
            EXPECT_EQ(streams, c.smallData);
            // A pipelined operation needs one stream more.
            EXPECT_EQ(impl.GetWorkspaceSubStreamNum(streams, 64 << 20, PELK_CMD_ALLREDUCE),
                      PELK_OK);
            EXPECT_EQ(streams, c.smallData + 1);
        }
    }
    // Only level 11's message is checked; level 13 is checked by its return code alone.
    EXPECT_TRUE(capture.Contains("[GetWorkspaceSubStreamNum]level0: algType[11] is invalid."));
}

// Level-0 algorithm 8 on a broadcast: it succeeds only with at least two ranks in each module and
// a non-zero module count.
TEST_F(ResourcesTest, MeshOfAModuleNeedsTwoRanksPerModule) {
    struct Case {
        const char *name;
        uint32_t ranks;
        uint32_t modules;
        PelkResult expected;
        uint64_t streams;
    };
    const Case cases[] = {
        {"16 ranks in 2 modules", 16, 2, PELK_OK, 6},
        {"2 ranks per module", 4, 2, PELK_OK, 0},
        {"1 rank per module", 2, 2, PELK_E_INNER, 0},
        {"no module", 4, 0, PELK_E_INNER, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ImplProbe impl;
        // Start cannot take zero modules because it divides the rank count by the module count, so
        // "no module" starts as one module of four ranks and the count is set to zero afterwards.
        const uint32_t modules = c.modules == 0 ? 1 : c.modules;
        Start(impl, DEV_TYPE_1, modules, c.ranks / modules);
        // Overwrites the module count after Start, so this value is the one
        // GetWorkspaceSubStreamNum reads.
        impl.EditLayout([&](PelkImplLayout &l) { l.moduleNum = c.modules; });
        SetLevel0(impl, 8, PELK_CMD_BROADCAST);
        uint64_t streams = 0;
        EXPECT_EQ(impl.GetWorkspaceSubStreamNum(streams, 8, PELK_CMD_BROADCAST), c.expected);
        if (c.expected == PELK_OK) {
            EXPECT_EQ(streams, c.streams);
        }
    }
}

// GetWorkSpace before any InitWorkSpace succeeds and zeroes both outputs, which were preset to 1
// to show the overwrite.
TEST_F(ResourcesTest, CommunicatorWorkspaceIsMadeOnce) {
    ImplProbe impl;
    uint64_t size = 1;
    uint64_t addr = 1;
    EXPECT_EQ(impl.GetWorkSpace(size, addr), PELK_OK);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(addr, 0u);
    const int64_t before = runtime_testing::LiveAllocations();
    EXPECT_EQ(impl.InitWorkSpace(), PELK_OK);
    // The second InitWorkSpace has to reuse the first buffer: the live allocation count rises by
    // exactly one across both calls.
    EXPECT_EQ(impl.InitWorkSpace(), PELK_OK);
    EXPECT_EQ(runtime_testing::LiveAllocations(), before + 1);
    EXPECT_EQ(impl.GetWorkSpace(size, addr), PELK_OK);
    EXPECT_EQ(size, PELK_COMM_WORKSPACE_SIZE);
    EXPECT_NE(addr, 0u);
    // Releasing the buffer brings the allocation count back to where it was before InitWorkSpace.
    impl.ReleaseWorkSpacebuffer();
    EXPECT_EQ(runtime_testing::LiveAllocations(), before);

    DeviceMem mem;
    // A zero-size request succeeds and leaves the memory object without a pointer.
    EXPECT_EQ(impl.CreateWorkSpace(0, mem), PELK_OK);
    EXPECT_EQ(mem.ptr(), nullptr);
    // The next single DeviceMem::alloc fails with PELK_E_NO_MEMORY; CreateWorkSpace reports it as
    // PELK_E_PTR and logs the requested size.
    infra_testing::FailCall("DeviceMem::alloc", PELK_E_NO_MEMORY, 1);
    log_testing::LogCapture capture;
    EXPECT_EQ(impl.CreateWorkSpace(4096, mem), PELK_E_PTR);
    EXPECT_TRUE(capture.Contains("Create work space size[4096] fail"));
}

TEST_F(ResourcesTest, SubStreamsAndNotifiesOfATagAreReused) {
    ImplProbe impl;
    Start(impl, DEV_TYPE_1, 1, 2);
    // Stream activation is set up for device 0 first, since the requests below activate their
    // sub-streams through this manager.
    ASSERT_EQ(StreamActiveManager::GetInstance(0).Init(), PELK_OK);  // as a device rank's start-up
    SetWorkflowMode(0);
    PelkOperator<EmbeddingServiceParam> first;
    first.param_.tagText = "7";
    // A request of 2 under workflow mode 0 yields 3 sub-streams and 8 notifies; later requests of
    // 1 and 4 under the same tag see 5 and 14 notifies.
    ASSERT_EQ(impl.RegSubStreamAndNotify(&first, 2), PELK_OK);
    ASSERT_EQ(first.param_.subStreams.size(), 3u);
    ASSERT_EQ(first.param_.subNotifies.size(), 8u);
    EXPECT_EQ(infra_testing::CallsWithPrefix("WorkspaceResource::AllocSlaveStreams").size(), 1u);
    // Three StreamActive calls, one for each of the three sub-streams.
    EXPECT_EQ(infra_testing::CallsWithPrefix("StreamActiveManager::StreamActive").size(), 3u);

    PelkOperator<EmbeddingServiceParam> second;
    second.param_.tagText = "7";
    // Same tag "7" with a smaller request: the streams are the same as the first request's, the
    // five notifies are the first five of its eight, and no second stream allocation happens.
    ASSERT_EQ(impl.RegSubStreamAndNotify(&second, 1), PELK_OK);
    EXPECT_EQ(second.param_.subStreams, first.param_.subStreams);
    ASSERT_EQ(second.param_.subNotifies.size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(second.param_.subNotifies[i], first.param_.subNotifies[i]);
    }
    EXPECT_EQ(infra_testing::CallsWithPrefix("WorkspaceResource::AllocSlaveStreams").size(), 1u);

    // A larger request than the record was made for: the record grows, the first
    // notifies stay the same.
    PelkOperator<EmbeddingServiceParam> larger;
    larger.param_.tagText = "7";
    // A request of 4 under the same tag grows the record to 14 notifies: the first 8 are kept, the
    // 6 added are non-null, and the streams still come from the single allocation.
    ASSERT_EQ(impl.RegSubStreamAndNotify(&larger, 4), PELK_OK);
    ASSERT_EQ(larger.param_.subNotifies.size(), 14u);
    for (size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(larger.param_.subNotifies[i], first.param_.subNotifies[i]);
    }
    for (size_t i = 8; i < 14; ++i) {
        EXPECT_NE(larger.param_.subNotifies[i], nullptr);
    }
    EXPECT_EQ(impl.GetTagStreamNotifies().at("7"), 14u);
    EXPECT_EQ(infra_testing::CallsWithPrefix("WorkspaceResource::AllocSlaveStreams").size(), 1u);
}

TEST_F(ResourcesTest, SubStreamsThatCannotBeMadeLeaveNoRecord) {
    ImplProbe impl;
    Start(impl, DEV_TYPE_1, 1, 2);
    // Workflow mode 1; on the retry of this test StreamActive is never called.
    SetWorkflowMode(1);
    // Only the next stream allocation fails, so the retry below succeeds.
    infra_testing::FailCall("WorkspaceResource::AllocSlaveStreams", PELK_E_INNER, 1);
    log_testing::LogCapture capture;
    PelkOperator<EmbeddingServiceParam> request;
    request.param_.tagText = "3";
    EXPECT_EQ(impl.RegSubStreamAndNotify(&request, 1), PELK_E_INNER);
    // Three sub-streams were expected for this request of 1, and the failed allocation delivered
    // none.
    EXPECT_TRUE(capture.Contains("expect to get size [3], but only get [0]."));
    // A failed request leaves no record under its tag, so the retry starts from nothing.
    EXPECT_TRUE(impl.GetTagStreamNotifies().empty());
    EXPECT_EQ(impl.RegSubStreamAndNotify(&request, 1), PELK_OK);
    EXPECT_TRUE(infra_testing::CallsWithPrefix("StreamActiveManager::StreamActive").empty());
    // A null operator is refused with PELK_E_PTR.
    EXPECT_EQ(impl.RegSubStreamAndNotify(nullptr, 1), PELK_E_PTR);
}

// Cases run in order on the same object, so each case's expected list follows from the cases
// before it.
TEST_F(ResourcesTest, ClearOpResourceTearsDownOnlyNumericEmbeddingServiceTags) {
    ImplProbe impl;
    Start(impl, DEV_TYPE_1, 1, 2);
    impl.AddTransferMem(0);
    impl.AddTransferMem(12);
    struct Case {
        const char *tag;
        std::vector<int32_t> left;  // transfer memories left afterwards
    };
    // Non-numeric, partly numeric, empty and too-large tags (99999999999 is above the int32
    // maximum 2147483647) leave both memories; "12" then removes 12 and "0" removes 0.
    const Case cases[] = {
        {"abc", {0, 12}},         {"12x", {0, 12}}, {"", {0, 12}},
        {"99999999999", {0, 12}}, {"12", {0}},      {"0", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tag);
        EXPECT_EQ(impl.ClearOpResource(c.tag), PELK_OK);
        EXPECT_EQ(impl.GetTransferMemTags(), c.left);
    }
    // DestroyWorkspaceResource is called once for every one of the six tags, numeric or not.
    EXPECT_EQ(infra_testing::CallsWithPrefix("WorkspaceResource::DestroyWorkspaceResource").size(),
              6u);
    // The first algorithm context's last call is ClearOpResource, so each clear is also passed on
    // to the context.
    EXPECT_EQ(alg_testing::AlgCallsOf(alg_testing::AlgCalls().front().instance).back(),
              "ClearOpResource");
}

// A non-numeric tag still gets sub-streams, and clearing it deactivates them.
TEST_F(ResourcesTest, ClearOpResourceDeactivatesTheTagsStreams) {
    ImplProbe impl;
    Start(impl, DEV_TYPE_1, 1, 2);
    PelkOperator<EmbeddingServiceParam> request;
    request.param_.tagText = "tagA";
    ASSERT_EQ(impl.RegSubStreamAndNotify(&request, 1), PELK_OK);
    infra_testing::FailCall("StreamActiveManager::StreamsUnactive", PELK_E_INNER, 1);
    // A failed deactivation returns its error and keeps the tag's record, so the clear can be
    // retried; the retry removes it.
    EXPECT_EQ(impl.ClearOpResource("tagA"), PELK_E_INNER);
    EXPECT_EQ(impl.GetTagStreamNotifies().count("tagA"), 1u);  // left in place
    EXPECT_EQ(impl.ClearOpResource("tagA"), PELK_OK);
    EXPECT_EQ(impl.GetTagStreamNotifies().count("tagA"), 0u);
}

TEST_F(ResourcesTest, ProfilingIsSetUpOnceAndOnlyForDevices) {
    ImplProbe host;
    // A probe without a device keeps both profiling flags off even though the call succeeds.
    EXPECT_EQ(host.InitProfiling(), PELK_OK);
    EXPECT_FALSE(host.GetOpened().profilingInitiated);
    EXPECT_FALSE(host.GetOpened().profilingStarted);

    // At debug level the capture also sees debug-level lines.
    log_testing::SetLogLevel(WLOG_DEBUG);
    log_testing::LogCapture capture;
    ImplProbe device;
    // Setting a physical device id of 0 makes the probe a device, and the option text set
    // beforehand has to survive InitProfiling.
    device.EditLayout([&](PelkImplLayout &l) {
        l.devicePhyId = 0;
        l.profilingOption = "from the record";
    });
    EXPECT_EQ(device.InitProfiling(), PELK_OK);
    EXPECT_TRUE(device.GetOpened().profilingInitiated);
    EXPECT_TRUE(device.GetOpened().profilingStarted);
    EXPECT_EQ(device.GetLayout().profilingMode, 0u);  // the setting is off
    EXPECT_EQ(device.GetLayout().profilingOption, "from the record");
    // A repeated init succeeds without starting profiling again and logs that it was already
    // initiated; a repeated deinit likewise succeeds and logs that it was not.
    EXPECT_EQ(device.InitProfiling(), PELK_OK);
    EXPECT_TRUE(capture.Contains("Profiling plugin has already been Initiated."));
    EXPECT_EQ(device.DeinitProfiling(), PELK_OK);
    EXPECT_FALSE(device.GetOpened().profilingInitiated);
    EXPECT_EQ(device.DeinitProfiling(), PELK_OK);
    EXPECT_TRUE(capture.Contains("Profiling plugin has not been Initiated"));
}

TEST_F(ResourcesTest, EmbeddingServiceProfilerIsRegisteredOncePerProcess) {
    ImplProbe a;
    ImplProbe b;
    // The first probe registers the callback in slot 3.
    EXPECT_EQ(a.InitESProfiler(), PELK_OK);
    EXPECT_NE(runtime_testing::RegisteredProfCallback(3), nullptr);
    EXPECT_EQ(b.InitESProfiler(), PELK_OK);
    // The second probe's call does not load the profiler functions again: one DlProfFunction call
    // for both probes.
    EXPECT_EQ(infra_testing::CallsWithPrefix("DlProfFunction").size(), 1u);
}

TEST_F(ResourcesTest, TopologyQueries) {
    ImplProbe impl;
    // Device type 4 with 16 ranks is the combination for which GetTopoDesc fills the descriptors.
    impl.EditLayout([&](PelkImplLayout &l) {
        l.deviceType = DEV_TYPE_4;
        l.rankSize = 16;
    });
    // Only the first descriptor is written: algoFlags 6, rankSize 16, linkFlags 4, and reserved is
    // reset from 9 to 0; the second keeps its 7s.
    PelkTopoDescs descs[2] = {{0, 0, 0, 9}, {7, 7, 7, 7}};
    EXPECT_EQ(impl.GetTopoDesc(descs, 2), PELK_OK);
    EXPECT_EQ(descs[0].algoFlags, 6u);
    EXPECT_EQ(descs[0].rankSize, 16u);
    EXPECT_EQ(descs[0].linkFlags, 4u);
    EXPECT_EQ(descs[0].reserved, 0u);
    EXPECT_EQ(descs[1].algoFlags, 7u);
    log_testing::LogCapture capture;
    // A topoSize of 1 is too small for this layout and is refused with a log naming the size; a
    // null array gives PELK_E_PTR.
    EXPECT_EQ(impl.GetTopoDesc(descs, 1), PELK_E_BAD_PARAM);
    EXPECT_TRUE(capture.Contains("topoDescs size is not enough, please check topoSize[1]"));
    EXPECT_EQ(impl.GetTopoDesc(nullptr, 2), PELK_E_PTR);
    impl.EditLayout([&](PelkImplLayout &l) { l.deviceType = DEV_TYPE_3; });
    // With device type 3 the call still succeeds but writes nothing.
    EXPECT_EQ(impl.GetTopoDesc(descs, 2), PELK_OK);
    EXPECT_EQ(descs[0].algoFlags, 6u);  // left as it was

    uint32_t links = 5;
    // Before IsStandardCard has added entries, the link count query fails and leaves its output at
    // 5.
    EXPECT_EQ(impl.GetMirzLinkNum(links), PELK_E_BAD_PARAM);
    EXPECT_EQ(links, 5u);
    EXPECT_TRUE(impl.IsStandardCard());  // adds empty entries of both link types
    EXPECT_EQ(impl.GetMirzLinkNum(links), PELK_OK);
    EXPECT_EQ(links, 0u);
    // A single inner-RoCE peer is enough to make the card non-standard.
    impl.EditLayout([&](PelkImplLayout &l) { l.linkTypeRankPeers[LINK_TYPE_INNER_ROCE][0] = {1}; });
    EXPECT_FALSE(impl.IsStandardCard());
    impl.EditLayout([&](PelkImplLayout &l) {
        // With MIRZ peers {1, 2} for rank 0 and {0} for rank 1, the reported count is 2.
        l.linkTypeRankPeers[LINK_TYPE_MIRZ][0] = {1, 2};
        l.linkTypeRankPeers[LINK_TYPE_MIRZ][1] = {0};
    });
    EXPECT_EQ(impl.GetMirzLinkNum(links), PELK_OK);
    EXPECT_EQ(links, 2u);
}

TEST_F(ResourcesTest, OverflowModeQualityOfServiceAndTrace) {
    ImplProbe impl;
    // A saturation mode of 1 reports the overflow-infnan mode, unless dump debugging is on.
    runtime_testing::SetSatMode(1);
    EXPECT_TRUE(impl.IsOverFlowInfnanMode());
    core_testing::SetDumpDebug(true);
    EXPECT_FALSE(impl.IsOverFlowInfnanMode());
    core_testing::SetDumpDebug(false);
    // When the device query fails once, the mode is reported as off and the failure is logged.
    runtime_testing::FailCall("orlaGetDeviceSatMode", PELK_E_DEVICE_RUNTIME, 1);
    log_testing::LogCapture capture;
    EXPECT_FALSE(impl.IsOverFlowInfnanMode());  // the mode stays 2
    EXPECT_TRUE(capture.Contains("[impl][IsOverFlowInfnanMode] GetDeviceSatMode failed"));

    uint32_t qos = 0;
    // Before Start the three QoS calls fail with PELK_E_PTR, while fetching the overflow tasks
    // succeeds and only logs that the profiler manager is missing.
    EXPECT_EQ(impl.SetQosCfg(3), PELK_E_PTR);
    EXPECT_EQ(impl.GetQosCfg(qos), PELK_E_PTR);
    EXPECT_EQ(impl.ResetQosCfg(), PELK_E_PTR);
    std::vector<PelkDumpInfo> tasks;
    EXPECT_EQ(impl.GetandClearOverFlowTasks(tasks), PELK_OK);
    EXPECT_TRUE(capture.Contains("[impl][GetDumpTask] profilerManager_ not set"));

    // After Start the QoS value round-trips, and reset and task fetch succeed.
    Start(impl, DEV_TYPE_1, 1, 2);
    EXPECT_EQ(impl.SetQosCfg(3), PELK_OK);
    EXPECT_EQ(impl.GetQosCfg(qos), PELK_OK);
    EXPECT_EQ(qos, 3u);
    EXPECT_EQ(impl.ResetQosCfg(), PELK_OK);
    EXPECT_EQ(impl.GetandClearOverFlowTasks(tasks), PELK_OK);

    TagPELKCollectiveParams params;
    params.rank = 0;
    params.totalRanks = 2;
    // The communicator params give the trace record its rank and size before anything is saved.
    ASSERT_EQ(impl.InitCommunicatorParams(params), PELK_OK);
    std::string text = "op done";
    EXPECT_EQ(impl.SaveTraceInfo(text), PELK_OK);
    // A non-heterogeneous communicator keeps the saved text as a line of its trace record.
    EXPECT_EQ(impl.GetTraceInfo()->Lines(), std::vector<std::string>{"op done"});
    impl.EditLayout([&](PelkImplLayout &l) { l.isHeterogComm = true; });
    log_testing::SetLogLevel(WLOG_INFO);
    EXPECT_EQ(impl.SaveTraceInfo(text), PELK_OK);
    // Of the two saves made while capturing, only one put the text into the log.
    EXPECT_EQ(capture.Count("op done"), 1u);
}

TEST_F(ResourcesTest, WorkspaceForwarders) {
    ImplProbe impl;
    Start(impl, DEV_TYPE_1, 1, 2);
    uint32_t rankSize = 4;
    uint64_t memSize = 0;
    DevType type = DEV_TYPE_1;
    EXPECT_EQ(
        impl.GetWorkspaceMemSize("allreduce", 10, PELK_DATA_TYPE_FLOAT32, rankSize, memSize, type),
        PELK_OK);
    // 160 is 10 float32 elements of 4 bytes multiplied by the rank size of 4.
    EXPECT_EQ(memSize, 160u);
    EXPECT_EQ(impl.CreateRemoteOpBasedResources(64, "t"), PELK_OK);
    EXPECT_EQ(impl.CreateOrUpdateRemoteOpBasedResources(128, "t"), PELK_OK);
    EXPECT_EQ(impl.DestroyRemoteOpBasedMem("t"), PELK_OK);
    RimoCollOpInfo info{};
    EXPECT_EQ(impl.CreateOpBasedResources(PELK_CMD_BROADCAST, "t", info), PELK_OK);
    // The second size is the one GetOutCCLbuffer reports.
    EXPECT_EQ(impl.InitCCLbuffer(4096, 8192), PELK_OK);
    EXPECT_EQ(impl.CreateCommCCLbuffer(), PELK_OK);
    void *buffer = nullptr;
    uint64_t size = 0;
    EXPECT_EQ(impl.GetOutCCLbuffer(buffer, size), PELK_OK);
    EXPECT_EQ(size, 8192u);
    EXPECT_NE(buffer, nullptr);
    EXPECT_EQ(impl.ReleaseCommCCLbuffer(), PELK_OK);
    // The address taken from the output buffer is passed on to PelkSetGlobalWorkSpace by one call.
    std::vector<void *> addrs = {buffer};
    EXPECT_EQ(impl.SetGlobalWorkSpace(addrs), PELK_OK);
    EXPECT_EQ(infra_testing::CallsWithPrefix("PelkSetGlobalWorkSpace").size(), 1u);
}

}  // namespace
}  // namespace resources_test
}  // namespace pelk
