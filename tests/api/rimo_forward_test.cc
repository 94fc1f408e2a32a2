// Forwarders by handle and by group name, the topology and remote-access queries and
// the paired-lookup record check.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api_fixture.h"
#include "core/pelk_comm.h"
#include "core/process_settings.h"
#include "core/remote_access.h"
#include "pelk/rimo_mgmt_api.h"

namespace rimo_forward_test {
namespace {

using namespace pelk;

// A non-zero handle that no communicator lives at; every handle forwarder answers PELK_E_PTR for
// it without calling the communicator method.
constexpr int64_t UNKNOWN_HANDLE = 0x1000;

// Builds one device world per test and keeps the device communicator of group "g", so the handle
// tests can pass its address as a handle.
class ForwardTest : public api_fixture::ApiTest {
protected:
    // A device world of 8 ranks (this process rank 3) with the device group "g" {1, 3}
    // and "cpu", a group entry without a device communicator.
    void SetUp() override {
        api_fixture::ApiTest::SetUp();
        // Link type and current device are set before RimoInit, because the init reads them while
        // it builds the device world for rank 3.
        runtime_testing::SetDefaultPairLinkType(PCIE_TYPE);
        runtime_testing::SetDefaultCurrentDevice(3);
        const std::string table = api_fixture::RankTable(2, 4);
        ASSERT_EQ(RimoInit(table.c_str(), "3", PELK_WORKMODE_DEVICE), PELK_OK);
        ASSERT_EQ(RimoCreateGroupImplHeterog("g", {1, 3}), PELK_OK);
        RimoInfoTag &ctx = RimoGetCtxKivInfo();
        {
            // groupMap is shared with the library, so the direct edits below hold the same
            // groupMutex.
            std::lock_guard<std::mutex> lock(ctx.groupMutex);
            // operator[] inserts "cpu" with a default entry whose pSubComm stays null, so the
            // group is known by name but has no device communicator to forward to.
            TagPelkGroupParamsInfo &e = ctx.groupMap["cpu"];
            e.groupRank = 0;
            e.groupRankNum = 1;
            e.groupRanks = {3};
            // Copying the shared_ptr keeps the communicator alive for the whole test and gives
            // GroupHandle a stable address.
            group_ = ctx.groupMap["g"].pSubComm;
        }
        ASSERT_NE(group_, nullptr);
        // Faults and log lines left by init and group creation are dropped, so the CallCount and
        // Contains checks in the tests see only their own calls.
        core_testing::ResetFaults();
        capture_.Clear();
    }
    void TearDown() override {
        // The fixture's reference to the group communicator is released before the base TearDown,
        // and the remote access object one test installs is cleared so it does not reach the next
        // test.
        group_.reset();
        RimoGetCtxRemoteAccess().reset();
        api_fixture::ApiTest::TearDown();
    }
    // A handle is the communicator's address as an integer; the forwarders act only on the value
    // of a live communicator, as the zero and UNKNOWN_HANDLE cases show.
    int64_t GroupHandle() const {
        return static_cast<int64_t>(reinterpret_cast<intptr_t>(group_.get()));
    }
    std::shared_ptr<pelkComm> group_;
};

// One row per handle forwarder: site is the fault and call-count name of the pelkComm method,
// zeroRet is the answer for handle 0, and zeroLine, when set, must appear in the log for it.
struct HandleRow {
    const char *site;  // the pelkComm method
    std::function<PelkResult(int64_t)> call;
    PelkResult zeroRet;    // answer for handle 0
    const char *zeroLine;  // line of handle 0, or null
};

TEST_F(ForwardTest, HandleForwardersRunTheMethodOnlyForALiveHandle) {
    std::vector<void *> addrs = {this};
    std::vector<PelkDumpInfo> tasks;
    bool flag = false;
    const std::vector<HandleRow> rows = {
        {"pelkComm::SetAttachedStream",
         [&](int64_t h) { return PelkCommSetAttachedStream(h, addrs); }, PELK_E_PTR,
         "ptr [pelkComm] is nullptr"},
        {"pelkComm::SetGlobalWorkSpace",
         [&](int64_t h) { return PelkCommSetGlobalWorkSpace(h, addrs); }, PELK_E_PTR, nullptr},
        {"pelkComm::GetandClearOverFlowTasks",
         [&](int64_t h) { return PelkCommGetandClearOverFlowTasks(h, tasks); }, PELK_E_PTR,
         nullptr},
        {"pelkComm::SupportDeterministicOptim",
         [&](int64_t h) { return PelkCommSupportDeterministicOptim(h, flag); }, PELK_E_PTR,
         nullptr},
        {"pelkComm::SetQosCfg", [&](int64_t h) { return PelkCommSetQosCfg(h, 5); }, PELK_E_PTR,
         nullptr},
        {"pelkComm::ResetQosCfg", [&](int64_t h) { return PelkCommResetQosCfg(h); }, PELK_E_PTR,
         nullptr},
        {"pelkComm::ClearQvecSyncBuf",
         [&](int64_t h) { return PelkCommGraphClearQvecSyncBuf(h, true); }, PELK_OK, nullptr},
        {"pelkComm::ReStartVnic", [&](int64_t h) { return PelkReStartVnic(h); }, PELK_E_PTR,
         "[PelkReStartVnic]rimoInfo.pComm is null"},
    };
    // Each row runs handle 0, an unknown handle, the live handle, then the live handle with an
    // armed fault, in that order, because the call counts are read between the steps.
    for (const HandleRow &r : rows) {
        SCOPED_TRACE(r.site);
        core_testing::ResetFaults();
        capture_.Clear();
        // ClearQvecSyncBuf is the one row whose answer for handle 0 is PELK_OK, and for that
        // answer the log must also stay empty.
        EXPECT_EQ(r.call(0), r.zeroRet);
        if (r.zeroLine != nullptr) {
            EXPECT_TRUE(capture_.Contains(r.zeroLine));
        }
        if (r.zeroRet == PELK_OK) {
            EXPECT_EQ(capture_.Lines().size(), 0u);
        }
        // Neither refused handle reaches the method: its call count is still 0 after both calls.
        EXPECT_EQ(r.call(UNKNOWN_HANDLE), PELK_E_PTR);
        EXPECT_EQ(core_testing::CallCount(r.site), 0u);
        // Exactly one call reaches the method once the handle is the live group's address.
        EXPECT_EQ(r.call(GroupHandle()), PELK_OK);
        EXPECT_EQ(core_testing::CallCount(r.site), 1u);
        // A failure of the method travels up with the trace line.
        core_testing::ArmFault(r.site, 4);
        capture_.Clear();
        EXPECT_EQ(r.call(GroupHandle()), 4);
        EXPECT_TRUE(capture_.Contains("call trace: pelkRet -> 4"));
    }
}

// One row per group-name forwarder, with its answers for the "cpu" entry, which has no device
// communicator, and for a name absent from groupMap.
struct GroupRow {
    const char *site;
    std::function<PelkResult(const char *)> call;
    PelkResult cpuRet;      // a group without a device communicator
    PelkResult unknownRet;  // a group nobody knows
};

TEST_F(ForwardTest, GroupForwardersFindTheGroupsDeviceCommunicator) {
    std::vector<void *> addrs = {this};
    std::vector<PelkDumpInfo> tasks;
    bool flag = false;
    uint32_t links = 0;
    const std::vector<GroupRow> rows = {
        {"pelkComm::SetAttachedStream",
         [&](const char *g) { return RimoSetAttachedStream(g, addrs); }, PELK_OK, PELK_OK},
        {"pelkComm::SetGlobalWorkSpace",
         [&](const char *g) { return RimoSetGlobalWorkSpace(g, addrs); }, PELK_E_PTR,
         PELK_E_MISSING},
        {"pelkComm::GetandClearOverFlowTasks",
         [&](const char *g) { return RimoGetandClearOverFlowTasks(g, tasks); }, PELK_E_PTR,
         PELK_E_MISSING},
        {"pelkComm::SupportDeterministicOptim",
         [&](const char *g) { return RimoSupportDeterministicOptim(g, flag); }, PELK_E_PTR,
         PELK_E_MISSING},
        {"pelkComm::GetMirzLinkNum", [&](const char *g) { return RimoGetMirzLinkNum(g, links); },
         PELK_E_PTR, PELK_E_MISSING},
        {"pelkComm::SetQosCfg", [&](const char *g) { return RimoSetQosCfg(g, 5); }, PELK_E_PTR,
         PELK_E_MISSING},
        {"pelkComm::ResetQosCfg", [&](const char *g) { return RimoResetQosCfg(g); }, PELK_E_PTR,
         PELK_E_MISSING},
        {"pelkComm::ClearQvecSyncBuf",
         [&](const char *g) { return RimoClearQvecSyncBuf(g, false); }, PELK_OK, PELK_OK},
    };
    for (const GroupRow &r : rows) {
        SCOPED_TRACE(r.site);
        core_testing::ResetFaults();
        capture_.Clear();
        // SetAttachedStream and ClearQvecSyncBuf answer PELK_OK for both "cpu" and "nobody"; the
        // others answer PELK_E_PTR for "cpu" and PELK_E_MISSING for the unknown name.
        EXPECT_EQ(r.call("cpu"), r.cpuRet);
        EXPECT_EQ(r.call("nobody"), r.unknownRet);
        // Neither refused name reaches the method.
        EXPECT_EQ(core_testing::CallCount(r.site), 0u);
        EXPECT_EQ(r.call("g"), PELK_OK);
        EXPECT_EQ(core_testing::CallCount(r.site), 1u);
        // Unlike the handle forwarders, the group forwarders do not hand back the method's own
        // code: an armed 20 comes out as PELK_E_RETRY.
        core_testing::ArmFault(r.site, 20);
        EXPECT_EQ(r.call("g"), PELK_E_RETRY);
    }
    capture_.Clear();
    // For the "cpu" entry the attach call still answers PELK_OK but logs that the base
    // communicator cannot take an attached stream.
    EXPECT_EQ(RimoSetAttachedStream("cpu", addrs), PELK_OK);
    EXPECT_TRUE(capture_.Contains(
        "[RimoSetAttachedStream] PelkCommBase now don't support set attached stream"));
    // A null group name is refused here with PELK_E_PTR, while the overflow query below takes a
    // null name as the world group.
    EXPECT_EQ(RimoClearQvecSyncBuf(nullptr, true), PELK_E_PTR);
    EXPECT_TRUE(capture_.Contains("ptr [group] is nullptr"));
}

TEST_F(ForwardTest, KeptStateIsReadBack) {
    uint32_t qos = 0;
    // The QoS value goes in through the name forwarder, then through the handle forwarder, and is
    // read straight back from the communicator each time; the reset puts back PELK_QOS_CFG_UNSET.
    ASSERT_EQ(RimoSetQosCfg("g", 5), PELK_OK);
    ASSERT_EQ(group_->GetQosCfg(qos), PELK_OK);
    EXPECT_EQ(qos, 5u);
    ASSERT_EQ(PelkCommSetQosCfg(GroupHandle(), 6), PELK_OK);
    ASSERT_EQ(group_->GetQosCfg(qos), PELK_OK);
    EXPECT_EQ(qos, 6u);
    ASSERT_EQ(RimoResetQosCfg("g"), PELK_OK);
    ASSERT_EQ(group_->GetQosCfg(qos), PELK_OK);
    EXPECT_EQ(qos, PELK_QOS_CFG_UNSET);

    // Overflow records are handed over once; a null group is the world.
    RimoGetCtxKivInfo().pComm->RecordOverFlowTask(PelkDumpInfo{7, 1});
    RimoGetCtxKivInfo().pComm->RecordOverFlowTask(PelkDumpInfo{8, 2});
    std::vector<PelkDumpInfo> tasks;
    ASSERT_EQ(RimoGetandClearOverFlowTasks(nullptr, tasks), PELK_OK);
    ASSERT_EQ(tasks.size(), 2u);
    // Records come back in the order they were recorded: taskId 7 first, streamId 2 on the second.
    EXPECT_EQ(tasks[0].taskId, 7u);
    EXPECT_EQ(tasks[1].streamId, 2u);
    // The first call drained the world's records, so the second hands back an empty vector.
    ASSERT_EQ(RimoGetandClearOverFlowTasks(nullptr, tasks), PELK_OK);
    EXPECT_TRUE(tasks.empty());

    bool det = true;
    // SupportDeterministicOptim reports the process-wide setting, read back once through the group
    // name and once through the handle.
    ASSERT_EQ(SetDeterministic(false), PELK_OK);
    ASSERT_EQ(RimoSupportDeterministicOptim("g", det), PELK_OK);
    EXPECT_FALSE(det);
    ASSERT_EQ(SetDeterministic(true), PELK_OK);
    ASSERT_EQ(PelkCommSupportDeterministicOptim(GroupHandle(), det), PELK_OK);
    EXPECT_TRUE(det);
    // The setting is put back to false so that a true value does not carry into later tests.
    ASSERT_EQ(SetDeterministic(false), PELK_OK);
}

TEST_F(ForwardTest, TopologyDescriptions) {
    PelkTopoDescs descs[4] = {};
    // With both pointers null, the descriptions array is checked first and is the one named in the
    // log.
    EXPECT_EQ(RimoGetTopoDesc(nullptr, nullptr, 4), PELK_E_PTR);
    EXPECT_TRUE(capture_.Contains("ptr [topoDescs] is nullptr"));
    // A null group name is refused here, unlike the overflow query, where null stands for the
    // world.
    EXPECT_EQ(RimoGetTopoDesc(nullptr, descs, 4), PELK_E_PTR);
    EXPECT_TRUE(capture_.Contains("ptr [group] is nullptr"));
    // Neither refused call reached PelkDeviceRefresh.
    EXPECT_EQ(core_testing::CallCount("PelkDeviceRefresh"), 0u);
    // The device refresh runs before the communicator is asked: its armed failure answers
    // PELK_E_DEVICE_RUNTIME, and pelkComm::GetTopoDesc is never called.
    core_testing::ArmFault("PelkDeviceRefresh", 15);
    EXPECT_EQ(RimoGetTopoDesc("g", descs, 4), PELK_E_DEVICE_RUNTIME);
    EXPECT_EQ(core_testing::CallCount("pelkComm::GetTopoDesc"), 0u);

    // At most the given number of descriptions is written.
    descs[1] = PelkTopoDescs{99, 99, 99, 99};
    // With a count of 1 only descs[0] is written, so the 99 put into descs[1] survives.
    EXPECT_EQ(RimoGetTopoDesc("g", descs, 1), PELK_OK);
    EXPECT_EQ(descs[0].rankSize, 4u);
    EXPECT_EQ(descs[1].algoFlags, 99u);
    // The world group fills descs[1] with rankSize 2 and leaves algoFlags 0 in descs[3].
    EXPECT_EQ(RimoGetTopoDesc("pelk_world_group", descs, 4), PELK_OK);
    EXPECT_EQ(descs[1].rankSize, 2u);
    EXPECT_EQ(descs[3].algoFlags, 0u);
    // Neither a device nor a base communicator: 2.
    EXPECT_EQ(RimoGetTopoDesc("cpu", descs, 4), PELK_E_PTR);
    // An unknown name gets PELK_E_PTR here, not the PELK_E_MISSING that the group forwarders give.
    EXPECT_EQ(RimoGetTopoDesc("nobody", descs, 4), PELK_E_PTR);
}

TEST_F(ForwardTest, RemoteAccessPairedCheckAndTheUnsupportedRequest) {
    // out starts as a named object so the test can see that a failed query leaves it untouched.
    std::shared_ptr<RemoteAccess> out = std::make_shared<RemoteAccess>("old");
    EXPECT_EQ(RimoGetRemoteAccess(out), PELK_E_NOT_READY);
    EXPECT_EQ(out->GetName(), "old");
    EXPECT_TRUE(capture_.Contains("Unable to get remote access impl, the impl is null!"));
    // Once the context holds an object, the query hands back that same object, as the pointer
    // comparison shows.
    RimoGetCtxRemoteAccess() = std::make_shared<RemoteAccess>("ra");
    EXPECT_EQ(RimoGetRemoteAccess(out), PELK_OK);
    EXPECT_EQ(out, RimoGetCtxRemoteAccess());

    // The lookup request is refused with PELK_E_BAD_PARAM and a log line, here with every argument
    // null.
    EXPECT_EQ(PelkIgetLookupRequest(nullptr, nullptr, nullptr, nullptr, 0, nullptr),
              PELK_E_BAD_PARAM);
    EXPECT_TRUE(capture_.Contains("is not support PelkIgetLookupRequest interface"));

    int x = 0;
    RimoRemoteOperationParams params;
    // Pointers to the seven void* fields of params, in the order the check reports them; names
    // holds the matching log names.
    void **fields[] = {&params.keyAddr,    &params.value, &params.tableId, &params.indices,
                       &params.numUniqued, &params.psSeg, &params.psSegNum};
    const char *names[] = {"params.keyAddr",    "params.value", "params.tableId", "params.indices",
                           "params.numUniqued", "params.psSeg", "params.psSegNum"};
    // With every field from k on null, only field k is reported.
    for (size_t k = 0; k < 7; ++k) {
        SCOPED_TRACE(names[k]);
        // Fields before k point at x and fields from k on are null; with k = 2, keyAddr and value
        // are set and tableId is the first null field, the only one logged.
        for (size_t i = 0; i < 7; ++i) {
            *fields[i] = i < k ? &x : nullptr;
        }
        capture_.Clear();
        EXPECT_EQ(RimoCollRemotePairedParaCheck(params), PELK_E_PTR);
        EXPECT_TRUE(capture_.Contains(std::string("ptr [") + names[k] + "] is nullptr"));
        // A single "is nullptr" line shows the check stops at the first null field.
        EXPECT_EQ(capture_.Count("is nullptr"), 1u);
    }
    // With all seven fields set, the check answers PELK_OK.
    for (void **f : fields) {
        *f = &x;
    }
    EXPECT_EQ(RimoCollRemotePairedParaCheck(params), PELK_OK);
}

// Has no setup of its own, so the test can initialise a CPU world itself.
class CpuForwardTest : public api_fixture::ApiTest {};

TEST_F(CpuForwardTest, TopologyThroughTheBaseCommunicatorIgnoresItsFailure) {
    const std::string table = api_fixture::RankTable(2, 2, true);
    // CPU workmode goes through the base communicator; this process is rank 2.
    ASSERT_EQ(RimoInit(table.c_str(), "2", PELK_WORKMODE_CPU), PELK_OK);
    capture_.Clear();
    PelkTopoDescs descs[2] = {};
    EXPECT_EQ(RimoGetTopoDesc("pelk_world_group", descs, 2), PELK_OK);
    // Through the base communicator, the world's first description reports rankSize 4.
    EXPECT_EQ(descs[0].rankSize, 4u);
    // One description is too few for the base communicator: logged, still 0.
    EXPECT_EQ(RimoGetTopoDesc("pelk_world_group", descs, 1), PELK_OK);
    EXPECT_TRUE(capture_.Contains("topoDescs size is not enough"));
    // An unknown name still answers PELK_E_PTR in a CPU world.
    EXPECT_EQ(RimoGetTopoDesc("nobody", descs, 2), PELK_E_PTR);
    // The device forwarders have nothing to forward to.
    std::vector<void *> addrs;
    EXPECT_EQ(RimoSetAttachedStream(nullptr, addrs), PELK_OK);
    // The two forwarders differ: the attach call with a null group answers PELK_OK, as it did for
    // "cpu", while the QoS setter answers PELK_E_PTR.
    EXPECT_EQ(RimoSetQosCfg(nullptr, 1), PELK_E_PTR);
}

}  // namespace
}  // namespace rimo_forward_test
