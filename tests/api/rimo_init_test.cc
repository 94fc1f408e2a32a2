// World initialisation: the kinds, the failure tail, a second initialisation and
// re-initialisation after teardown.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <ostream>
#include <string>
#include <vector>

#include "api_fixture.h"
#include "comm/pelk_comm_base.h"
#include "core/external_input.h"
#include "core/pelk_comm.h"
#include "core/rimo_group.h"
#include "infra/dl_functions.h"
#include "pelk/rimo_api.h"

namespace rimo_init_test {
namespace {

using namespace pelk;

// RimoInitTest adds nothing to ApiTest; it exists so these tests share one fixture name, and the
// parameterised suites below derive from it to get the same setup, log capture (`capture_`) and
// Reset.
class RimoInitTest : public api_fixture::ApiTest {};

// Runs a prefix test on every recorded runtime call, because rfind starting at position 0 only
// matches at the start. Both prefixes are needed: "orlaGetDeviceType(" does not begin with
// "orlaGetDevice(", since the parenthesis differs from the 'T'.
bool AskedTheRuntimeForTheDevice() {
    for (const auto &call : runtime_testing::Calls()) {
        if (call.rfind("orlaGetDevice(", 0) == 0 || call.rfind("orlaGetDeviceType(", 0) == 0) {
            return true;
        }
    }
    return false;
}

// Both device queries are armed to fail and both call logs are cleared first, so the checks below
// see only what this RimoInit did. The CPU kind must still succeed and must never load the brel
// functions.
TEST_F(RimoInitTest, CpuKindNeverAsksTheRuntimeAndParsesHostRanks) {
    runtime_testing::FailCall("orlaGetDevice", PELK_E_DEVICE_RUNTIME);
    runtime_testing::FailCall("orlaGetDeviceType", PELK_E_DEVICE_RUNTIME);
    runtime_testing::ClearCalls();
    infra_testing::ClearCalls();
    SetWorkflowMode(1);
    // Two servers of two ranks each give the four rank-list entries asserted below, and every
    // entry gets HOST_DEVICE_ID.
    const std::string table = api_fixture::RankTable(2, 2);
    ASSERT_EQ(RimoInit(table.c_str(), "2", PELK_WORKMODE_CPU), PELK_OK);

    RimoInfoTag &ctx = RimoGetCtxKivInfo();
    EXPECT_FALSE(AskedTheRuntimeForTheDevice());
    EXPECT_TRUE(infra_testing::CallsWithPrefix("DlBrelFunction").empty());
    EXPECT_EQ(GetWorkflowMode(), 1u);
    EXPECT_EQ(ctx.params.workmode, PELK_WORKMODE_CPU);
    EXPECT_EQ(ctx.params.deviceType, DEV_TYPE_CPU);
    ASSERT_EQ(ctx.rankTable.rankList.size(), 4u);
    for (const auto &r : ctx.rankTable.rankList) {
        EXPECT_EQ(r.deviceInfo.devicePhyId, HOST_DEVICE_ID);
    }
    // The CPU kind fills only pCommBase with the world group and leaves pComm null. The device
    // kinds do the opposite.
    ASSERT_NE(ctx.pCommBase, nullptr);
    EXPECT_EQ(ctx.pCommBase->GetIdentifier(), "pelk_world_group");
    EXPECT_EQ(ctx.pComm, nullptr);
    // A plain RimoInit of the CPU kind leaves isRimoInit false, and RimoGetInitStatus reports the
    // same. Only the wrappers set the flag, as the last test shows.
    EXPECT_FALSE(ctx.isRimoInit);
    bool status = true;
    EXPECT_EQ(RimoGetInitStatus(&status), PELK_OK);
    EXPECT_FALSE(status);
    uint32_t rankNum = 0;
    // The world group's topology is registered even for the CPU kind, with one entry per rank of
    // the table.
    EXPECT_EQ(RimoGetGroupTopoInfo("pelk_world_group", rankNum), PELK_OK);
    EXPECT_EQ(rankNum, 4u);
}

class DeviceKinds : public RimoInitTest, public ::testing::WithParamInterface<uint32_t> {};

// With current device 1 and identify "1", the world communicator's group rank is 1. The device
// kinds also reset the workflow mode to 0, load the brel functions and query the runtime for the
// device.
TEST_P(DeviceKinds, MakeTheDeviceWorldCommunicator) {
    SetWorkflowMode(1);
    runtime_testing::SetDefaultCurrentDevice(1);
    const std::string table = api_fixture::RankTable(1, 4);
    ASSERT_EQ(RimoInit(table.c_str(), "1", GetParam()), PELK_OK);
    RimoInfoTag &ctx = RimoGetCtxKivInfo();
    ASSERT_NE(ctx.pComm, nullptr);
    EXPECT_EQ(ctx.pCommBase, nullptr);
    EXPECT_EQ(ctx.pComm->GetIdentifier(), "pelk_world_group");
    EXPECT_EQ(GetWorkflowMode(), 0u);
    EXPECT_TRUE(DlBrelFunction::GetInstance().IsLoaded());
    EXPECT_TRUE(AskedTheRuntimeForTheDevice());
    uint32_t rank = 0;
    EXPECT_EQ(ctx.pComm->GetGroupRank(rank), PELK_OK);
    EXPECT_EQ(rank, 1u);
    // Unlike the CPU kind, RimoGetInitStatus reports true here after a plain RimoInit, and logs
    // the status line checked below.
    bool status = false;
    EXPECT_EQ(RimoGetInitStatus(&status), PELK_OK);
    EXPECT_TRUE(status);
    EXPECT_TRUE(capture_.Contains("Get Rimo Init Status: [1]"));
}

// 0 is the device kind, 2 (client/server) takes the device row, any other value too.
INSTANTIATE_TEST_SUITE_P(Workmodes, DeviceKinds, ::testing::Values(0u, 2u, 9u),
                         [](const ::testing::TestParamInfo<uint32_t> &info) {
                             // The case name carries the workmode, for example "workmode9".
                             return "workmode" + std::to_string(info.param);
                         });

// One heterogeneous case: the number of servers in the table, the device type every device
// reports, and whether the heterogeneous settings are expected to be read.
struct HeterogCase {
    int servers;
    int deviceType;
    bool loaded;
};

// For example {2, 3, true} is named "2_servers_of_type3".
std::string Name(const HeterogCase &c) {
    return std::to_string(c.servers) + "_servers_of_type" + std::to_string(c.deviceType);
}
// gtest prints a parameter with this in failure messages, for example "2_servers_of_type1,
// loaded".
void PrintTo(const HeterogCase &c, std::ostream *os) {
    *os << Name(c) << (c.loaded ? ", loaded" : ", not loaded");
}

class HeterogSettings : public RimoInitTest, public ::testing::WithParamInterface<HeterogCase> {};

// The bad PELK_MEM_BLOCK_NUM turns a settings load into PELK_E_BAD_PARAM. So a result of PELK_OK
// proves the settings were never read.
TEST_P(HeterogSettings, AreLoadedOnlyForSeveralServersOfDeviceType1Or3) {
    // The heterogeneous settings fail to load on this value, which shows whether they were.
    setenv("PELK_MEM_BLOCK_NUM", "not-a-number", 1);
    runtime_testing::SetAllDeviceTypes(GetParam().deviceType);
    const std::string table = api_fixture::RankTable(GetParam().servers, 1);
    const PelkResult ret = RimoInit(table.c_str(), "0", PELK_WORKMODE_DEVICE);
    EXPECT_EQ(ret, GetParam().loaded ? PELK_E_BAD_PARAM : PELK_OK);
    // A failing settings load ends the call without the failure tail.
    EXPECT_EQ(core_testing::CallCount("RimoDestroy"), 0u);
    EXPECT_FALSE(capture_.Contains("rimo init failed"));
}

// Only the two-server tables of type 1 or 3 expect loading. A single server, or types 0 and 2,
// skip it.
INSTANTIATE_TEST_SUITE_P(ServersAndTypes, HeterogSettings,
                         ::testing::Values(HeterogCase{1, 1, false}, HeterogCase{1, 3, false},
                                           HeterogCase{2, 1, true}, HeterogCase{2, 3, true},
                                           HeterogCase{2, 0, false}, HeterogCase{2, 2, false}),
                         [](const ::testing::TestParamInfo<HeterogCase> &info) {
                             return Name(info.param);
                         });

// One failing step of RimoInit and what the call must do about it.
struct FailureCase {
    // Used as the test name and by PrintTo.
    const char *name;
    // Installs the one failure for this case before RimoInit runs.
    void (*arm)();
    PelkResult code;
    bool tail;  // "rimo init failed" and RimoDestroy
    // A log text that must appear, or nullptr when none is checked.
    const char *line;
};

void PrintTo(const FailureCase &c, std::ostream *os) {
    *os << c.name;
}

// Each Arm function makes one named step return the given code. ArmRetry differs from ArmTopo only
// in its code, which shows a retry code still ends in the failure tail.
void ArmMisc() {
    core_testing::ArmFault("InitRimoMiscInfo", PELK_E_INNER);
}
void ArmDevice() {
    runtime_testing::FailCall("orlaGetDevice", PELK_E_DEVICE_RUNTIME, 1);
}
void ArmDeviceType() {
    runtime_testing::FailCall("orlaGetDeviceType", PELK_E_DEVICE_RUNTIME, 1);
}
void ArmParse() {
    core_testing::InjectCoreFault("CfgGetClusterInfo", PELK_E_BAD_PARAM, 1);
}
void ArmBrel() {
    infra_testing::FailCall("DlBrelFunction::DlBrelFunctionInit", PELK_E_SYS_FUNC, 1);
}
void ArmCommInit() {
    core_testing::ArmFault("pelkComm::init", PELK_E_NOT_READY);
}
void ArmShow() {
    core_testing::ArmFault("ShowRanktableConfigInfo", PELK_E_INNER);
}
void ArmWorkflow() {
    core_testing::ArmFault("InitWorkflowMode", PELK_E_INNER);
}
void ArmFlush() {
    core_testing::ArmFault("RimoFlushBackloggedGroups", PELK_E_MISSING);
}
void ArmTopo() {
    core_testing::ArmFault("RimoSetGroupTopoInfo", PELK_E_INNER);
}
void ArmRetry() {
    core_testing::ArmFault("RimoSetGroupTopoInfo", PELK_E_RETRY);
}

class FailureTail : public RimoInitTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureTail, CallsTheTeardownOnlyAfterTheStepsThatEndInIt) {
    const FailureCase &c = GetParam();
    c.arm();
    const std::string table = api_fixture::RankTable(1, 2);
    // A one-server table of two ranks is used, with identify "0", for the device kind.
    EXPECT_EQ(RimoInit(table.c_str(), "0", PELK_WORKMODE_DEVICE), c.code);
    EXPECT_EQ(capture_.Contains("rimo init failed"), c.tail);
    EXPECT_EQ(core_testing::CallCount("RimoDestroy"), c.tail ? 1u : 0u);
    if (c.line != nullptr) {
        EXPECT_TRUE(capture_.Contains(c.line)) << c.line;
    }
    RimoInfoTag &ctx = RimoGetCtxKivInfo();
    // After the tail, the world communicator, the rank count and the world group's topology are
    // all gone. The topology lookup then answers PELK_E_MISSING.
    if (c.tail) {
        // The teardown left nothing behind.
        EXPECT_EQ(ctx.pComm, nullptr);
        EXPECT_EQ(ctx.rankTable.rankNum, 0u);
        uint32_t rankNum = 0;
        EXPECT_EQ(RimoGetGroupTopoInfo("pelk_world_group", rankNum), PELK_E_MISSING);
    }
    // A later initialisation works either way once the failing step is repaired.
    ApiTest::Reset();
    EXPECT_EQ(RimoInit(table.c_str(), "0", PELK_WORKMODE_DEVICE), PELK_OK);
}

// Only the deviceType and brel failures return without the tail, and their logs carry a call trace
// instead.
INSTANTIATE_TEST_SUITE_P(
    Steps, FailureTail,
    ::testing::Values(
        FailureCase{"misc", ArmMisc, PELK_E_INNER, true, "init other Info."},
        FailureCase{"device", ArmDevice, PELK_E_DEVICE_RUNTIME, true, nullptr},
        FailureCase{"deviceType", ArmDeviceType, PELK_E_DEVICE_RUNTIME, false,
                    "call trace: pelkRet -> 15"},
        FailureCase{"parse", ArmParse, PELK_E_BAD_PARAM, true, "info error: identify[0]"},
        FailureCase{"brel", ArmBrel, PELK_E_SYS_FUNC, false, "call trace: pelkRet -> 8"},
        FailureCase{"commInit", ArmCommInit, PELK_E_NOT_READY, true, "pelkComm init error"},
        FailureCase{"show", ArmShow, PELK_E_INNER, true, "put ranktable info error"},
        FailureCase{"workflow", ArmWorkflow, PELK_E_INNER, true,
                    "errNo[0x0000000005000004] init work flow mode error"},
        FailureCase{"flush", ArmFlush, PELK_E_MISSING, true, "create backlogged group failed"},
        FailureCase{"topo", ArmTopo, PELK_E_INNER, true,
                    "SetGroupTopoInfo error, group[pelk_world_group]"},
        FailureCase{"retry", ArmRetry, PELK_E_RETRY, true, "return[0x0000000005010014]"}),
    [](const ::testing::TestParamInfo<FailureCase> &info) { return info.param.name; });

TEST_F(RimoInitTest, SecondInitialisationAnswers7AndChangesNothing) {
    const std::string cpu = api_fixture::RankTable(1, 4, true);
    ASSERT_EQ(RimoInit(cpu.c_str(), "1", PELK_WORKMODE_CPU), PELK_OK);
    RimoInfoTag &ctx = RimoGetCtxKivInfo();
    const auto world = ctx.pCommBase;
    const std::string other = api_fixture::RankTable(2, 2);
    for (uint32_t workmode : {PELK_WORKMODE_DEVICE, PELK_WORKMODE_CPU}) {
        // The capture is cleared each round, so each round's checks see only that round's log.
        capture_.Clear();
        EXPECT_EQ(RimoInit(other.c_str(), "0", workmode), PELK_E_NOT_READY);
        EXPECT_TRUE(
            capture_.Contains("identify[0],        multiple initialization is not supported"));
        EXPECT_TRUE(capture_.Contains("errNo[0x0000000005010007]"));
    }
    // Both refused calls left the first initialisation intact: same kind, rank, rank count and
    // world object, and no teardown.
    EXPECT_EQ(ctx.params.workmode, PELK_WORKMODE_CPU);
    EXPECT_EQ(ctx.params.rank, 1u);
    EXPECT_EQ(ctx.rankTable.rankNum, 4u);
    EXPECT_EQ(ctx.pCommBase, world);
    EXPECT_EQ(ctx.pComm, nullptr);
    EXPECT_EQ(core_testing::CallCount("RimoDestroy"), 0u);
}

TEST_F(RimoInitTest, NullTextsAnswer2AfterTheAutoTuneByteIsCleared) {
    // The auto-tune byte is set to 1 first, to show that even a call rejected for a null table
    // clears it to 0.
    RimoGetCtxAutoTuneMode()->store(1);
    EXPECT_EQ(RimoInit(nullptr, "0", PELK_WORKMODE_CPU), PELK_E_PTR);
    EXPECT_EQ(RimoGetCtxAutoTuneMode()->load(), 0);
    // The lines name the exported function, whichever helper writes them.
    EXPECT_TRUE(capture_.Contains(
        "[RimoInit]errNo[0x0000000005000002]ptr [rankTableM] is nullptr, return PELK_E_PTR"));
    const std::string table = api_fixture::RankTable(1, 1);
    EXPECT_EQ(RimoInit(table.c_str(), nullptr, PELK_WORKMODE_CPU), PELK_E_PTR);
    EXPECT_TRUE(capture_.Contains("[RimoInit]errNo[0x0000000005000002]ptr [identify] is nullptr"));
    // The internal locked helper never appears in the log; each line is attributed to RimoInit.
    EXPECT_FALSE(capture_.Contains("RimoInitLocked"));
    EXPECT_EQ(RimoGetInitStatus(nullptr), PELK_E_PTR);
}

// Each round runs a CPU world and then a device world, each torn down by RimoDestroy. The two
// rounds show that teardown empties the slot that kind used (pCommBase or pComm), so the next
// initialisation of either kind works.
TEST_F(RimoInitTest, ReinitialisationAfterTeardownWorksForBothSlots) {
    const std::string cpu = api_fixture::RankTable(1, 2, true);
    const std::string dev = api_fixture::RankTable(1, 2);
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(RimoInitByString(cpu.c_str(), "0", PELK_WORKMODE_CPU), PELK_OK);
        EXPECT_TRUE(RimoGetCtxKivInfo().isRimoInit);
        RimoDestroy();
        EXPECT_EQ(RimoGetCtxKivInfo().pCommBase, nullptr);
        ASSERT_EQ(RimoInitByString(dev.c_str(), "1", PELK_WORKMODE_DEVICE), PELK_OK);
        RimoDestroy();
        EXPECT_EQ(RimoGetCtxKivInfo().pComm, nullptr);
    }
}

TEST_F(RimoInitTest, WrappersSetTheInitialisedFlagOnlyOnSuccess) {
    // The failure comes after the wrapper's own checks, so RimoInitByString returns PELK_E_INNER
    // and must leave isRimoInit false.
    core_testing::ArmFault("InitWorkflowMode", PELK_E_INNER);
    const std::string dev = api_fixture::RankTable(1, 2);
    EXPECT_EQ(RimoInitByString(dev.c_str(), "0", PELK_WORKMODE_DEVICE), PELK_E_INNER);
    EXPECT_FALSE(RimoGetCtxKivInfo().isRimoInit);
    EXPECT_TRUE(capture_.Contains("[RimoInitByString]errNo[0x0000000005000004] rankTable["));
    // The wrappers check their texts before anything else.
    EXPECT_EQ(RimoInitByString(dev.c_str(), "x", PELK_WORKMODE_DEVICE), PELK_E_BAD_PARAM);
    EXPECT_EQ(RimoInitByString(nullptr, "0", PELK_WORKMODE_DEVICE), PELK_E_PTR);

    const std::string cpu = api_fixture::RankTable(2, 4, true);
    // RimoInitByRankTable takes the rank as a number, selects the CPU kind and goes through
    // RimoInitByString with identify "7". Two servers of four ranks give the rankNum[8] in the
    // log.
    ASSERT_EQ(RimoInitByRankTable(cpu.c_str(), 7), PELK_OK);
    RimoInfoTag &ctx = RimoGetCtxKivInfo();
    EXPECT_TRUE(ctx.isRimoInit);
    EXPECT_EQ(ctx.params.workmode, PELK_WORKMODE_CPU);
    EXPECT_EQ(ctx.params.rank, 7u);
    EXPECT_TRUE(capture_.Contains("Entry-RimoInitByString, identify[7]"));
    EXPECT_TRUE(capture_.Contains("rankNum[8], rank[7]"));
}

}  // namespace
}  // namespace rimo_init_test
