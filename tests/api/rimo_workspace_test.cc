// Workspace sizing and hand-over by group name and by handle, and operation tags.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api_fixture.h"
#include "core/external_input.h"
#include "core/pelk_comm.h"
#include "core/send_recv_info.h"
#include "pelk/rimo_mgmt_api.h"

namespace rimo_workspace_test {
namespace {

using namespace pelk;

// WorldKind picks what MakeWorld builds; NONE builds nothing, so every query runs against a
// context that was never initialised.
enum WorldKind { DEVICE, CPU, NONE };

// Both SetUp and TearDown clear the op-tag counter map, so tag numbering in one test never carries
// on from a test run earlier.
class WorkspaceTest : public api_fixture::ApiTest {
protected:
    // The base fixture's setup runs first; then the counters are cleared and the pair link type is
    // pinned to PCIe before any world is made.
    void SetUp() override {
        api_fixture::ApiTest::SetUp();
        RimoGetCtxOpTagInfo().clear();
        runtime_testing::SetDefaultPairLinkType(PCIE_TYPE);
    }
    // Teardown reverses SetUp's order: the counters are cleared before the base fixture tears
    // down.
    void TearDown() override {
        RimoGetCtxOpTagInfo().clear();
        api_fixture::ApiTest::TearDown();
    }
    // DEVICE: 8 ranks on 2 servers, this process rank 3, groups "g" {1, 3} and "solo" {3}.
    // CPU: 4 host ranks on 2 servers, this process rank 2, group "g" an entry whose base
    // communicator is the world's.
    void MakeWorld(WorldKind kind) {
        if (kind == DEVICE) {
            // The current device is set to 3 before RimoInit is told rank "3", so the device and
            // the rank named in the table agree.
            runtime_testing::SetDefaultCurrentDevice(3);
            const std::string table = api_fixture::RankTable(2, 4);
            ASSERT_EQ(RimoInit(table.c_str(), "3", PELK_WORKMODE_DEVICE), PELK_OK);
            ASSERT_EQ(RimoCreateGroupImplHeterog("g", {1, 3}), PELK_OK);
            ASSERT_EQ(RimoCreateGroupImplHeterog("solo", {3}), PELK_OK);
        } else if (kind == CPU) {
            const std::string table = api_fixture::RankTable(2, 2, true);
            ASSERT_EQ(RimoInit(table.c_str(), "2", PELK_WORKMODE_CPU), PELK_OK);
            // The "g" entry is written straight into the group map under groupMutex instead of
            // through group creation; the lock_guard holds until the branch ends.
            RimoInfoTag &ctx = RimoGetCtxKivInfo();
            std::lock_guard<std::mutex> lock(ctx.groupMutex);
            TagPelkGroupParamsInfo &e = ctx.groupMap["g"];
            e.groupRank = 0;
            e.groupRankNum = 2;
            e.serverNum = 2;
            e.groupRanks = {0, 2};
            // Sharing the world's pCommBase makes any base-communicator lookup for "g" land on the
            // world's base.
            e.pSubCommBase = ctx.pCommBase;
        }
        // Injected failures and captured log lines are reset after setup, so call counts and log
        // checks see only the calls under test.
        core_testing::ResetFaults();
        capture_.Clear();
    }
    // Graph-mode handles are the world pelkComm's pointer value widened to int64_t; the tests use
    // 0 and 12345 as handles that name no communicator.
    static int64_t WorldHandle() {
        return static_cast<int64_t>(reinterpret_cast<intptr_t>(RimoGetCtxKivInfo().pComm.get()));
    }
};

// All-ones marks rows whose value is not compared; such rows only require the query to have
// overwritten the 0xAB seed.
constexpr uint64_t NOT_CHECKED = ~0ULL;

// Each row builds a fresh world of its kind and runs one of three queries. It checks the return
// code and out, whether the named pelkComm method was reached, and one log line.
TEST_F(WorkspaceTest, WhichCommunicatorAnswersByWorldKindAndGroup) {
    struct Row {
        WorldKind kind;
        const char *group;
        const char *query;  // "mem", "streams", "scratch"
        PelkResult ret;
        uint64_t value;  // NOT_CHECKED: the value is the base communicator's
        bool byDevice;   // a pelkComm answered
        const char *line;
    };
    // A null group and W are expected to behave alike, since W is the world group's name.
    const char *W = "pelk_world_group";
    // Device mem rows are count times element size times rank count: 1024*4*8 = 32768 for the
    // 8-rank world and 1024*4*2 = 8192 for the 2-rank "g". The device scratch rows are 1024*4*2
    // for every known name, and the unknown name's estimate is 7*1024*4 = 28672.
    const Row rows[] = {
        // Workspace: the world communicator answers with the group's rank count.
        {DEVICE, nullptr, "mem", PELK_OK, 1024 * 4 * 8, true, nullptr},
        {DEVICE, W, "mem", PELK_OK, 1024 * 4 * 8, true, nullptr},
        {DEVICE, "g", "mem", PELK_OK, 1024 * 4 * 2, true, nullptr},
        {DEVICE, "unknown", "mem", PELK_E_MISSING, 0xAB, false, "call trace: pelkRet -> 6"},
        {CPU, nullptr, "mem", PELK_OK, NOT_CHECKED, false, nullptr},
        {CPU, W, "mem", PELK_OK, NOT_CHECKED, false, nullptr},
        {CPU, "g", "mem", PELK_OK, NOT_CHECKED, false, nullptr},
        {CPU, "unknown", "mem", PELK_E_MISSING, 0xAB, false, nullptr},
        {NONE, nullptr, "mem", PELK_OK, 0, false, "please check if the initialize"},
        {NONE, W, "mem", PELK_OK, 0, false, "please check if the initialize"},
        {NONE, "g", "mem", PELK_OK, 0, false, "please check if the initialize"},
        {NONE, "unknown", "mem", PELK_OK, 0, false, "please check if the initialize"},
        // Sub-streams: the group's own communicator; an unknown group the world's.
        {DEVICE, nullptr, "streams", PELK_OK, 0, true, nullptr},
        {DEVICE, W, "streams", PELK_OK, 0, true, nullptr},
        {DEVICE, "g", "streams", PELK_OK, 0, true, nullptr},
        {DEVICE, "unknown", "streams", PELK_OK, 0, true, "[GetWorkspaceSubStreamNum], please"},
        {CPU, nullptr, "streams", PELK_OK, NOT_CHECKED, false, nullptr},
        {CPU, W, "streams", PELK_OK, NOT_CHECKED, false, nullptr},
        {CPU, "g", "streams", PELK_OK, NOT_CHECKED, false, nullptr},
        {CPU, "unknown", "streams", PELK_OK, NOT_CHECKED, false, "[GetWorkspaceSubStreamNum], "},
        {NONE, nullptr, "streams", PELK_OK, 0, false, "[GetWorkspaceSubStreamNum], please"},
        {NONE, W, "streams", PELK_OK, 0, false, "[GetWorkspaceSubStreamNum], please"},
        {NONE, "g", "streams", PELK_OK, 0, false, "[GetWorkspaceSubStreamNum], please"},
        {NONE, "unknown", "streams", PELK_OK, 0, false, "[GetWorkspaceSubStreamNum], please"},
        // Scratch: device communicators only; an unregistered name gets the estimate.
        {DEVICE, nullptr, "scratch", PELK_OK, 1024 * 4 * 2, true, nullptr},
        {DEVICE, W, "scratch", PELK_OK, 1024 * 4 * 2, true, nullptr},
        {DEVICE, "g", "scratch", PELK_OK, 1024 * 4 * 2, true, nullptr},
        {DEVICE, "unknown", "scratch", PELK_OK, 7 * 1024 * 4, false, nullptr},
        {CPU, nullptr, "scratch", PELK_OK, 0, false, "[GetAllReduceScratchSize], please"},
        {CPU, W, "scratch", PELK_OK, 0, false, "[GetAllReduceScratchSize], please"},
        {CPU, "g", "scratch", PELK_OK, 0, false, "[GetAllReduceScratchSize], please"},
        {CPU, "unknown", "scratch", PELK_OK, 0, false, "[GetAllReduceScratchSize], please"},
        {NONE, nullptr, "scratch", PELK_OK, 0, false, "[GetAllReduceScratchSize], please"},
        // No name check on this road: an empty name is only not found.
        {NONE, "", "scratch", PELK_OK, 0, false, "[GetAllReduceScratchSize], please"},
    };
    for (const Row &r : rows) {
        // The trace labels any failure with the query, the kind number and the group, with a null
        // group printed as "null".
        SCOPED_TRACE(std::string(r.query) + " kind " + std::to_string(r.kind) + " group " +
                     (r.group == nullptr ? "null" : r.group));
        // Reset, the counter clear and the link type repeat SetUp's steps, because each row needs
        // a clean world of its own kind.
        Reset();
        RimoGetCtxOpTagInfo().clear();
        runtime_testing::SetDefaultPairLinkType(PCIE_TYPE);
        MakeWorld(r.kind);
        // out is seeded with 0xAB so rows can tell a written value from an untouched one; the
        // failing mem rows expect the seed back.
        uint64_t out = 0xAB;
        PelkResult ret = PELK_OK;
        const std::string q = r.query;
        // site names the pelkComm method whose call count tells whether a device communicator
        // answered the query.
        std::string site;
        if (q == "mem") {
            ret = RimoGetWorkspaceMemSize("AllReduce", 1024, PELK_DATA_TYPE_FLOAT32, r.group, out);
            site = "pelkComm::GetWorkspaceMemSize";
        } else if (q == "streams") {
            ret = RimoGetWorkspaceSubStreamNum(r.group, out, 4096, PELK_CMD_ALLREDUCE);
            site = "pelkComm::GetWorkspaceSubStreamNum";
        } else {
            ret = RimoGetAllReduceScratchSize(r.group, 1024, PELK_DATA_TYPE_FLOAT32, out);
            site = "pelkComm::GetAllReduceScratchSize";
        }
        EXPECT_EQ(ret, r.ret);
        if (r.value != NOT_CHECKED) {
            EXPECT_EQ(out, r.value);
        } else {
            EXPECT_NE(out, 0xABu);
        }
        // byDevice must equal whether the counted method ran at least once, not how many times it
        // ran.
        EXPECT_EQ(core_testing::CallCount(site) != 0, r.byDevice);
        // A null line means the row makes no log check.
        if (r.line != nullptr) {
            EXPECT_TRUE(capture_.Contains(r.line));
        }
    }
}

TEST_F(WorkspaceTest, WorkspaceLimitAndScratchEstimateBoundaries) {
    MakeWorld(DEVICE);
    // With INT8 (1 byte) on the one-rank "solo" group, the size asked for equals the count. limit
    // is therefore the largest size accepted, and limit + 1 is refused.
    const uint64_t limit = 17179869184ULL;
    uint64_t out = 0;
    EXPECT_EQ(RimoGetWorkspaceMemSize("AllReduce", limit, PELK_DATA_TYPE_INT8, "solo", out),
              PELK_OK);
    EXPECT_EQ(out, limit);
    EXPECT_EQ(RimoGetWorkspaceMemSize("AllReduce", limit + 1, PELK_DATA_TYPE_INT8, "solo", out),
              PELK_E_BAD_PARAM);
    // Even on the PELK_E_BAD_PARAM return, out holds the oversize value that was computed.
    EXPECT_EQ(out, limit + 1);
    EXPECT_TRUE(capture_.Contains(
        "[GetWorkspaceMemSize]workspace memory size is over than 17179869184 bytes."));

    struct Row {
        uint32_t count;
        PelkDataType type;
        uint64_t scratch;
    };
    // For 16384 FLOAT32 elements the estimate is 7 * 16384 * 4 = 458752. One element more gives 0,
    // as do reserved and out-of-range types, and every row still returns PELK_OK.
    const Row rows[] = {
        {16384, PELK_DATA_TYPE_FLOAT32, 7 * 65536},  {16385, PELK_DATA_TYPE_FLOAT32, 0},
        {(1U << 30) + 1, PELK_DATA_TYPE_FLOAT32, 0},  // 4 bytes in a 32-bit product
        {100, PELK_DATA_TYPE_RESERVED, 0},           {100, static_cast<PelkDataType>(-7), 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.count);
        // out is reseeded each row, so a 0 shows the estimate was written and not left over from
        // an earlier row.
        out = 0xAB;
        EXPECT_EQ(RimoGetAllReduceScratchSize("unregistered", r.count, r.type, out), PELK_OK);
        EXPECT_EQ(out, r.scratch);
    }
}

TEST_F(WorkspaceTest, ResourcesOfATagLiveUntilTheTaskIsUnloaded) {
    MakeWorld(DEVICE);
    int mem = 0;
    // The two "streams" are just distinct addresses; they are only compared, never used as
    // streams.
    std::vector<void *> streams = {&mem, &streams};
    // The world pointer is kept so GetWorkspaceResource can be asked directly whether the tag's
    // resources are still held.
    std::shared_ptr<pelkComm> world = RimoGetCtxKivInfo().pComm;
    ASSERT_EQ(RimoSetWorkspaceResource("t1", nullptr, streams, &mem, 4096), PELK_OK);
    void *p = nullptr;
    uint64_t size = 0;
    std::vector<void *> got;
    ASSERT_EQ(world->GetWorkspaceResource("t1", p, size, got), PELK_OK);
    EXPECT_EQ(p, &mem);
    EXPECT_EQ(size, 4096u);
    EXPECT_EQ(got, streams);

    // A null tag is refused with PELK_E_PTR, and the next check shows t1's resources stay
    // registered.
    EXPECT_EQ(RimoUnloadTask("pelk_world_group", nullptr), PELK_E_PTR);
    EXPECT_EQ(world->GetWorkspaceResource("t1", p, size, got), PELK_OK);
    EXPECT_EQ(RimoUnloadTask("pelk_world_group", "t1"), PELK_OK);
    EXPECT_TRUE(capture_.Contains("[UnloadTask]RimoUnloadTask: tag[t1]"));
    EXPECT_EQ(world->GetWorkspaceResource("t1", p, size, got), PELK_E_MISSING);
    // An unknown group still returns PELK_OK; the only effect is the log line checked below.
    EXPECT_EQ(RimoUnloadTask("nobody", "t1"), PELK_OK);
    EXPECT_TRUE(capture_.Contains("[RimoUnloadTask]group[nobody] is not exist, do nothing."));

    // By handle: the graph mode is set, and unloading forgets the tag.
    SetWorkflowMode(1);
    // The handle form of the setter leaves the workflow mode at 0 afterwards, even though it was 1
    // before the call.
    ASSERT_EQ(PelkCommGraphSetWorkspaceResource("t2", WorldHandle(), streams, &mem, 64), PELK_OK);
    EXPECT_EQ(GetWorkflowMode(), 0u);
    EXPECT_EQ(world->GetWorkspaceResource("t2", p, size, got), PELK_OK);
    SetWorkflowMode(1);
    // Handle 0 returns PELK_OK and leaves the mode at 1. A live handle with a null tag returns
    // PELK_E_PTR, and a handle that is no communicator (12345) also returns PELK_E_PTR.
    EXPECT_EQ(PelkCommGraphUnloadTask(0, nullptr), PELK_OK);
    EXPECT_EQ(GetWorkflowMode(), 1u);
    EXPECT_EQ(PelkCommGraphUnloadTask(WorldHandle(), nullptr), PELK_E_PTR);
    EXPECT_EQ(PelkCommGraphUnloadTask(WorldHandle(), "t2"), PELK_OK);
    EXPECT_EQ(world->GetWorkspaceResource("t2", p, size, got), PELK_E_MISSING);
    EXPECT_EQ(PelkCommGraphUnloadTask(12345, "t2"), PELK_E_PTR);

    // A group without any communicator: the base lookup's failure.
    EXPECT_EQ(RimoSetWorkspaceResource("t3", "nobody", streams, &mem, 64), PELK_E_MISSING);
}

TEST_F(WorkspaceTest, AllToAllStagingChecksItsArraysFirst) {
    MakeWorld(DEVICE);
    const std::vector<uint64_t> counts(8, 2);
    const std::vector<uint64_t> displs = {0, 2, 4, 6, 8, 10, 12, 14};
    uint64_t out = 0xAB;
    const uint64_t *c = counts.data();
    const uint64_t *d = displs.data();
    const auto F = PELK_DATA_TYPE_FLOAT32;
    // A null sendCounts is reported before anything else is looked at; the next call shows a null
    // rdispls is caught as well.
    EXPECT_EQ(RimoGetAlltoAllStagedWorkSpaceMemSize(nullptr, nullptr, d, F, c, d, F, out),
              PELK_E_PTR);
    EXPECT_TRUE(capture_.Contains("ptr [sendCounts] is nullptr"));
    EXPECT_EQ(RimoGetAlltoAllStagedWorkSpaceMemSize(nullptr, c, d, F, c, nullptr, F, out),
              PELK_E_PTR);
    EXPECT_TRUE(capture_.Contains("ptr [rdispls] is nullptr"));
    // An unsupported send type returns PELK_E_UNSUPPORTED and leaves out at its seed.
    EXPECT_EQ(
        RimoGetAlltoAllStagedWorkSpaceMemSize(nullptr, c, d, PELK_DATA_TYPE_RESERVED, c, d, F, out),
        PELK_E_UNSUPPORTED);
    EXPECT_EQ(out, 0xABu);
    EXPECT_EQ(
        RimoGetAlltoAllStagedWorkSpaceMemSize(nullptr, c, d, F, c, d, PELK_DATA_TYPE_INT8, out),
        PELK_OK);
    // Eight counts of 2 make 16 elements: float32 send 16*4 = 64 plus int8 receive 16*1 = 16,
    // giving 80.
    EXPECT_EQ(out, 16u * 4 + 16u * 1);
    // By handle with float32 on both sides: 16*4 + 16*4 = 128.
    EXPECT_EQ(PelkCommGraphGetAlltoAllStagedWorkSpaceMemSize(WorldHandle(), c, d, F, c, d, F, out),
              PELK_OK);
    EXPECT_EQ(out, 16u * 8);
    EXPECT_EQ(PelkCommGraphGetAlltoAllStagedWorkSpaceMemSize(0, c, d, F, c, d, F, out), PELK_E_PTR);

    // Send counts {1, 1} at displacements {0, 5}, in 8-byte FLOAT64.
    SendRecvInfo one;
    one.sendCounts = {1, 1};
    one.sendDispls = {0, 5};
    one.sendType = PELK_DATA_TYPE_FLOAT64;
    one.recvCounts = {1};
    one.recvDispls = {0};
    one.recvType = PELK_DATA_TYPE_FLOAT64;
    // A list whose second entry is a default SendRecvInfo is refused, while the single-entry list
    // below is accepted.
    EXPECT_EQ(RimoGetAlltoAllvcStagedWorkSpaceMemSize("g", {one, SendRecvInfo()}, out),
              PELK_E_BAD_PARAM);
    EXPECT_EQ(RimoGetAlltoAllvcStagedWorkSpaceMemSize("g", {one}, out), PELK_OK);
    // The send side's 6 equals the last displacement 5 plus its count 1, at 8 bytes each; one
    // 8-byte receive element is added.
    EXPECT_EQ(out, 6u * 8 + 1u * 8);
    EXPECT_EQ(RimoGetAlltoAllvcStagedWorkSpaceMemSize("nobody", {one}, out), PELK_E_MISSING);
}

TEST_F(WorkspaceTest, GraphFormsOfTheSizeQueriesAskTheHandle) {
    MakeWorld(DEVICE);
    uint64_t out = 0xAB;
    // 10 INT16 elements give 10*2*2 = 40, the same factor 2 as the device scratch rows of the
    // first test.
    EXPECT_EQ(PelkCommGraphGetAllReduceScratchSize(WorldHandle(), 10, PELK_DATA_TYPE_INT16, out),
              PELK_OK);
    EXPECT_EQ(out, 40u);
    // Pinning the level-0 algorithm to the mesh makes the sub-stream count follow the server's
    // mesh size.
    core_testing::FixAlgType(TagAlgType{ALG_LEVEL0_MESH_2, ALG_LEVEL1_NA, ALG_LEVEL2_NA});
    EXPECT_EQ(PelkCommGraphGetWorkspaceSubStreamNum(WorldHandle(), out, 1, PELK_CMD_ALLREDUCE),
              PELK_OK);
    EXPECT_EQ(out, 3u);  // four devices in the server's mesh
    // Once armed, the sub-stream call on the pelkComm makes the handle form return PELK_E_RETRY.
    core_testing::ArmFault("pelkComm::GetWorkspaceSubStreamNum", 20);
    EXPECT_EQ(PelkCommGraphGetWorkspaceSubStreamNum(WorldHandle(), out, 1, PELK_CMD_ALLREDUCE),
              PELK_E_RETRY);
    out = 0xAB;
    // Handles 0 and 12345 are refused by all three graph forms, and none of them writes out.
    for (int64_t h : {int64_t{0}, int64_t{12345}}) {
        EXPECT_EQ(PelkCommGraphGetAllReduceScratchSize(h, 10, PELK_DATA_TYPE_INT16, out),
                  PELK_E_PTR);
        EXPECT_EQ(PelkCommGraphGetWorkspaceSubStreamNum(h, out, 1, PELK_CMD_ALLREDUCE), PELK_E_PTR);
        EXPECT_EQ(PelkCommGraphSetWorkspaceResource("t", h, {}, nullptr, 0), PELK_E_PTR);
    }
    EXPECT_EQ(out, 0xABu);
}

TEST_F(WorkspaceTest, OpTagsCountPerIdentifier) {
    MakeWorld(DEVICE);
    const std::string worldHash = "16359002448124534305";
    std::string tag;
    const int64_t none = 0;
    // With handle 0 the identifier is the group name. The tag is the op name, the identifier's
    // hash and that identifier's running counter.
    ASSERT_EQ(GenerateCclOpTag("AllReduce", none, "pelk_world_group", tag), PELK_OK);
    EXPECT_EQ(tag, "AllReduce_" + worldHash + "_0");
    EXPECT_TRUE(capture_.Contains("generate ccl op tag success, tag[AllReduce_" + worldHash));
    ASSERT_EQ(GenerateCclOpTag("AllReduce", none, "pelk_world_group", tag), PELK_OK);
    EXPECT_EQ(tag, "AllReduce_" + worldHash + "_1");
    // The handle of the world shares the world group's hash and counter.
    const int64_t handle = WorldHandle();
    // A live handle replaces the group text, so the world's hash and counter carry on at 2.
    ASSERT_EQ(GenerateCclOpTag("Broadcast", handle, "ignored", tag), PELK_OK);
    EXPECT_EQ(tag, "Broadcast_" + worldHash + "_2");
    // Another identifier starts its own counter; the empty text is hashed as it is.
    ASSERT_EQ(GenerateCclOpTag("AllReduce", none, "g", tag), PELK_OK);
    EXPECT_EQ(tag.substr(tag.size() - 2), "_0");
    // The empty name is accepted and, like "g" and the 37-character text, starts its own counter
    // at 0.
    ASSERT_EQ(GenerateCclOpTag("AllReduce", none, "", tag), PELK_OK);
    EXPECT_EQ(tag, "AllReduce_6142509188972423790_0");
    const std::string longText(37, 'x');
    ASSERT_EQ(GenerateCclOpTag("A", none, longText, tag), PELK_OK);
    EXPECT_EQ(tag, "A_4625002442380887385_0");
    // A handle that is no live communicator: 2, the tag and counters untouched.
    const int64_t bogus = 12345;
    tag = "kept";
    // An unknown handle returns PELK_E_PTR before any tag is formed, so tag keeps its old text.
    EXPECT_EQ(GenerateCclOpTag("AllReduce", bogus, "pelk_world_group", tag), PELK_E_PTR);
    EXPECT_EQ(tag, "kept");
    // The world's counter stands at 3 after three successful tags; the handle call counted under
    // the group name, and the failed call added nothing.
    EXPECT_EQ(RimoGetCtxOpTagInfo()["pelk_world_group"], 3u);
}

}  // namespace
}  // namespace rimo_workspace_test
