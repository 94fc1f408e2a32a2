// Group creation, abort and destruction in one process on a device world of 8 ranks on
// two servers, this process being rank 3.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "api_fixture.h"
#include "comm/pelk_comm_base.h"
#include "comm/pelk_impl_base.h"
#include "core/pelk_comm.h"
#include "harness/alloc_failure.h"
#include "pelk/rimo_api.h"
#include "pelk/rimo_cpu_api.h"

namespace {

using namespace pelk;

using GroupTest = api_fixture::DeviceGroupTest;

// An exception inside an exported function stops at its frame: the caller gets a code
// and a line, the process goes on, and the failed call left nothing behind.
TEST_F(GroupTest, AFailedAllocationInsideAnExportedFunctionAnswersACode) {
    // The same name and members are used twice, so the retry shows that the failed call left
    // nothing holding "g".
    const std::string name = "g";
    const std::vector<uint32_t> members = {5, 1, 3};
    pelk_test::FailNextAllocation();
    const PelkResult ret = RimoCreateGroupImplHeterog(name, members);
    // Confirms that the armed allocation failure fired inside the call, so PELK_E_NO_MEMORY stems
    // from it.
    const bool failed = pelk_test::AllocationFailed();
    EXPECT_TRUE(failed);
    EXPECT_EQ(ret, PELK_E_NO_MEMORY);
    EXPECT_TRUE(
        capture_.Contains("[RimoCreateGroupImplHeterog]errNo[0x0000000005000003] stopped "
                          "by an exception"));
    EXPECT_FALSE(Exists("g"));
    // The same request now succeeds, so the failed one left no entry or half-built group in the
    // way.
    EXPECT_EQ(RimoCreateGroupImplHeterog("g", {5, 1, 3}), PELK_OK);
}

TEST_F(GroupTest, MembersAreSortedAndThisProcessPlaced) {
    // Members given as 5, 1, 3 are logged in that order but kept sorted, and this process's group
    // rank is its index in the sorted list: world rank 3 sits at index 1 of {1, 3, 5}.
    ASSERT_EQ(RimoCreateGroupImplHeterog("g", {5, 1, 3}), PELK_OK);
    EXPECT_TRUE(capture_.Contains("Entry-RimoCreateGroup:group[g], rankNum[3], rankIds[5,1,3]"));
    EXPECT_TRUE(capture_.Contains("rimo create group[g] success, take time ["));
    const TagPelkGroupParamsInfo e = Entry("g");
    EXPECT_EQ(e.groupRanks, (std::vector<uint32_t>{1, 3, 5}));
    EXPECT_EQ(e.groupRank, 1u);
    EXPECT_EQ(e.worldRank, 3u);
    EXPECT_EQ(e.groupRankNum, 3u);
    // serverNum counts server changes between sorted neighbours, plus one, as the A, A, B, A test
    // below shows; here it is 2 for {1, 3, 5}.
    EXPECT_EQ(e.serverNum, 2u);
    EXPECT_EQ(e.refCounter, 0);
    EXPECT_FALSE(e.spareFlag);
    // In device workmode only the device communicator slot is filled; the base slot stays null.
    ASSERT_NE(e.pSubComm, nullptr);
    EXPECT_EQ(e.pSubCommBase, nullptr);
    EXPECT_EQ(e.pSubComm->GetIdentifier(), "g");
    uint32_t rank = 0;
    // The communicator's own group rank agrees with the entry's.
    e.pSubComm->GetGroupRank(rank);
    EXPECT_EQ(rank, 1u);
    EXPECT_EQ(RimoCheckCommValidity("g"), PELK_OK);
}

TEST_F(GroupTest, RefusedMemberListsLeaveTheMapAndTheNameFree) {
    // Each case pairs a member list with the code and the log line it must produce.
    struct Case {
        std::vector<uint32_t> ranks;
        PelkResult code;
        const char *line;
    };
    // {0, 1} lacks world rank 3, so this process has no group rank; the repeat is reported at its
    // index 2 in the list as given; 8 lies outside the 8-rank world and is reported at index 1.
    const Case cases[] = {
        {{0, 1}, PELK_E_MISSING, "confirm groupRank from worldRank[3] error"},
        {{}, PELK_E_BAD_PARAM, "group has no member"},
        {{3, 1, 3}, PELK_E_BAD_PARAM, "groupRanks[2]:3 is repeated"},
        {{3, 8}, PELK_E_BAD_PARAM, "groupRanks[1]:8 is invalid"},
    };
    for (const auto &c : cases) {
        capture_.Clear();
        // The line is streamed into the failure message so that a failing case names itself.
        EXPECT_EQ(RimoCreateGroupImplHeterog("g", c.ranks), c.code) << c.line;
        EXPECT_TRUE(capture_.Contains(c.line)) << c.line;
        EXPECT_FALSE(Exists("g"));
    }
    // Nothing was built for a refused list.
    EXPECT_EQ(RimoGetCtxKivInfo().pComm->SubCommCount(), 0u);
    // The name is still free after all four refusals.
    EXPECT_EQ(RimoCreateGroupImplHeterog("g", {3}), PELK_OK);
}

TEST_F(GroupTest, AnEntryThatDoesNotCarryItsRankIsRefused) {
    // The rankList entry at index 5 now carries rank id 6, so asking for world rank 5 is refused,
    // and the log names 6, the id that entry holds.
    RimoGetCtxKivInfo().rankTable.rankList[5].rankId = 6;
    EXPECT_EQ(RimoCreateGroupImplHeterog("g", {3, 5}), PELK_E_BAD_PARAM);
    EXPECT_TRUE(capture_.Contains("in rankList, worldRanks[6] is invalid"));
}

TEST_F(GroupTest, AnExistingNameIsRefusedAndKeptAsItWas) {
    ASSERT_EQ(RimoCreateGroupImplHeterog("g", {3, 5}), PELK_OK);
    // The communicator pointer is kept to show that the refused second creation did not replace
    // it.
    const auto before = Entry("g").pSubComm;
    EXPECT_EQ(RimoCreateGroupImplHeterog("g", {1, 3}), PELK_E_BAD_PARAM);
    EXPECT_TRUE(capture_.Contains("errNo[0x0000000005010001] group[g] is already exist"));
    // Both the member list and the communicator stay those of the first creation.
    EXPECT_EQ(Entry("g").groupRanks, (std::vector<uint32_t>{3, 5}));
    EXPECT_EQ(Entry("g").pSubComm, before);
}

TEST_F(GroupTest, EveryServerChangeBetweenNeighboursCounts) {
    // Servers A, A, B, A for the world ranks 0 to 3.
    auto &list = RimoGetCtxKivInfo().rankTable.rankList;
    list[0].serverId = "A";
    list[1].serverId = "A";
    list[2].serverId = "B";
    list[3].serverId = "A";
    ASSERT_EQ(RimoCreateGroupImplHeterog("g", {0, 1, 2, 3}), PELK_OK);
    // Neighbours change server twice, A to B and B to A, giving 3; A counts again because it
    // reappears after B, so this is not a count of distinct servers.
    EXPECT_EQ(Entry("g").serverNum, 3u);
}

// One parameter set: the link type and device type the runtime reports, and whether creation must
// run the rank table check.
struct CheckCase {
    LinkTypeInServer link;
    DevType deviceType;
    bool checked;
};

// Builds the test name from the enum values as integers, so it holds only letters, digits and
// underscores, as gtest requires.
std::string Name(const CheckCase &c) {
    return "link" + std::to_string(static_cast<int>(c.link)) + "_type" +
           std::to_string(static_cast<int>(c.deviceType));
}
// Lets gtest print a case by its name and expected outcome in failure messages.
void PrintTo(const CheckCase &c, std::ostream *os) {
    *os << Name(c) << (c.checked ? ", checked" : ", not checked");
}

class RankTableCheck : public GroupTest, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(RankTableCheck, RunsOnlyForNonStandardCardsOfOtherDeviceTypes) {
    // Reset drops the fixture's world so that RimoInit can run again under this case's link and
    // device types.
    ApiTest::Reset();
    runtime_testing::SetDefaultPairLinkType(GetParam().link);
    runtime_testing::SetAllDeviceTypes(GetParam().deviceType);
    runtime_testing::SetDefaultCurrentDevice(3);
    const std::string table = api_fixture::RankTable(2, 4);
    ASSERT_EQ(RimoInit(table.c_str(), "3", PELK_WORKMODE_DEVICE), PELK_OK);
    ASSERT_EQ(RimoCreateGroupImplHeterog("g", {1, 3}), PELK_OK);
    // When expected, the check runs once for the creation; otherwise it is never reached.
    EXPECT_EQ(core_testing::CallCount("CheckRankTableConfigInfo"), GetParam().checked ? 1u : 0u);
}

// Of these five cases, the check runs for MIRZ_TYPE with DEV_TYPE_1 and for MIRZ_SW_TYPE with
// DEV_TYPE_3; the PCIe case and the MIRZ_TYPE cases with DEV_TYPE_2 and DEV_TYPE_4 skip it.
INSTANTIATE_TEST_SUITE_P(Cards, RankTableCheck,
                         ::testing::Values(CheckCase{PCIE_TYPE, DEV_TYPE_1, false},
                                           CheckCase{MIRZ_TYPE, DEV_TYPE_1, true},
                                           CheckCase{MIRZ_SW_TYPE, DEV_TYPE_3, true},
                                           CheckCase{MIRZ_TYPE, DEV_TYPE_2, false},
                                           CheckCase{MIRZ_TYPE, DEV_TYPE_4, false}),
                         [](const ::testing::TestParamInfo<CheckCase> &info) {
                             // The name built by Name becomes the suffix of the test.
                             return Name(info.param);
                         });

TEST_F(GroupTest, AFailingCheckOrBuildLeavesNothingBehind) {
    runtime_testing::SetDefaultPairLinkType(MIRZ_TYPE);
    // The world is rebuilt with a MIRZ link so that creation runs the rank table check, which the
    // next fault targets.
    ApiTest::Reset();
    runtime_testing::SetDefaultPairLinkType(MIRZ_TYPE);
    runtime_testing::SetDefaultCurrentDevice(3);
    const std::string table = api_fixture::RankTable(2, 4);
    ASSERT_EQ(RimoInit(table.c_str(), "3", PELK_WORKMODE_DEVICE), PELK_OK);
    // The check's failure travels up through GetRankListHeterog and RimoCreateGroupImplHeterog,
    // each of which logs a call trace, and creation answers that failure's code.
    core_testing::ArmFault("CheckRankTableConfigInfo", PELK_E_BAD_PARAM);
    EXPECT_EQ(RimoCreateGroupImplHeterog("g", {1, 3}), PELK_E_BAD_PARAM);
    EXPECT_TRUE(capture_.Contains("[GetRankListHeterog]call trace: pelkRet -> 1"));
    EXPECT_TRUE(capture_.Contains("[RimoCreateGroupImplHeterog]call trace: pelkRet -> 1"));
    // With the check passing, a failure inside pelkComm::CreateGroup is answered with its own
    // code.
    core_testing::ArmFault("pelkComm::CreateGroup", PELK_E_RETRY);
    EXPECT_EQ(RimoCreateGroupImplHeterog("g", {1, 3}), PELK_E_RETRY);
    EXPECT_FALSE(Exists("g"));
    // One live pelkComm remains and "g" is absent, so neither failed attempt left a communicator
    // or an entry behind.
    EXPECT_EQ(core_testing::LivePelkCommCount(), 1u);
    // The faults no longer fire, and the same request succeeds.
    EXPECT_EQ(RimoCreateGroupImplHeterog("g", {1, 3}), PELK_OK);
}

// A world whose CreateGroup forms are the base communicator's own: they build nothing.
class BareWorld : public PelkCommBase {
public:
    BareWorld() : PelkCommBase(0, 0, "pelk_world_group") {}
    PelkResult InitImpl(DevType) override {
        impl_.reset(new PelkImplBase());
        return PELK_OK;
    }
};

TEST_F(GroupTest, AWorldThatBuildsNothingMakesCreationAnswer2) {
    RimoInfoTag &ctx = RimoGetCtxKivInfo();
    auto bare = std::make_shared<BareWorld>();
    ASSERT_EQ(bare->InitImpl(DEV_TYPE_CPU), PELK_OK);
    // The bare world replaces the base slot; pComm stays as the fixture built it.
    ctx.pCommBase = bare;
    ctx.params.deviceType = DEV_TYPE_2;
    // In each of these modes, creation asks the world in the base slot, gets no communicator back,
    // answers PELK_E_PTR and keeps no entry.
    for (uint32_t workmode : {PELK_WORKMODE_CPU, PELK_WORKMODE_CLIENT_SERVER, PELK_WORKMODE_RPC}) {
        capture_.Clear();
        ctx.params.workmode = workmode;
        EXPECT_EQ(RimoCreateGroupImplHeterog("g", {3}), PELK_E_PTR);
        // CPU and client-server modes expect a base communicator for the group, while RPC mode
        // expects a device communicator, so the log names a different field.
        const bool base = workmode != PELK_WORKMODE_RPC;
        EXPECT_TRUE(capture_.Contains(
            std::string("[RimoCreateGroupImplHeterog]errNo[0x0000000005000002] ptr [") +
            (base ? "groupParamsTem.pSubCommBase" : "groupParamsTem.pSubComm") +
            "] is nullptr, return PELK_E_PTR"));
        EXPECT_FALSE(Exists("g"));
    }
    // Without the world of the kind creation answers 2 first.
    ctx.pCommBase.reset();
    // workmode is still PELK_WORKMODE_RPC from the last pass of the loop, so the empty base slot
    // is what gets reported.
    EXPECT_EQ(RimoCreateGroupImplHeterog("g", {3}), PELK_E_PTR);
    EXPECT_TRUE(capture_.Contains("[Create][Group]rimoInfo.pCommBase is null"));
    // In device workmode the world is looked up in pComm instead, and its absence gives the same
    // PELK_E_PTR with its own line.
    ctx.params.workmode = PELK_WORKMODE_DEVICE;
    ctx.pComm.reset();
    EXPECT_EQ(RimoCreateGroupImplHeterog("g", {3}), PELK_E_PTR);
    EXPECT_TRUE(capture_.Contains("[Create][Group]rimoInfo.pComm is null"));
}

TEST_F(GroupTest, AutoTuneChangesNeitherCreationNorItsChecks) {
    // Auto-tune mode 1 stays set for the calls below; a list without rank 3 is still refused, and
    // a valid list still builds a device communicator.
    RimoGetCtxAutoTuneMode()->store(1);
    EXPECT_EQ(RimoCreateGroupImplHeterog("g", {0, 1}), PELK_E_MISSING);
    EXPECT_EQ(RimoCreateGroupImplHeterog("g", {3, 1}), PELK_OK);
    EXPECT_NE(Entry("g").pSubComm, nullptr);
}

TEST_F(GroupTest, AbortAndDestroyOfAnIdleGroup) {
    ASSERT_EQ(RimoCreateGroupImplHeterog("g", {3, 5}), PELK_OK);
    // A weak_ptr observes the communicator without keeping it alive.
    std::weak_ptr<pelkComm> sub = Entry("g").pSubComm;
    // Destroy first aborts the group, as the two abort lines logged under it show, then removes
    // the entry.
    EXPECT_EQ(RimoDestroyGroupImplHeterog("g"), PELK_OK);
    EXPECT_TRUE(capture_.Contains("Entry-RimoDestroyGroup:group[g]"));
    EXPECT_TRUE(capture_.Contains("Entry-RimoAbortGroup : group[g]"));
    EXPECT_TRUE(capture_.Contains("rimo abort group[g] success."));
    EXPECT_TRUE(capture_.Contains("rimo destroy group[g] success."));
    EXPECT_FALSE(Exists("g"));
    // Once the entry is gone and the world has dropped the communicator, nothing keeps it alive,
    // so the weak_ptr has expired.
    EXPECT_TRUE(sub.expired());
    EXPECT_EQ(RimoGetCtxKivInfo().pComm->SubCommCount(), 0u);
    // A name never created: the abort runs, then the lookup answers 1.
    capture_.Clear();
    EXPECT_EQ(RimoDestroyGroupImplHeterog("never"), PELK_E_BAD_PARAM);
    EXPECT_TRUE(capture_.Contains("Entry-RimoAbortGroup : group[never]"));
    EXPECT_TRUE(capture_.Contains("errNo[0x0000000005010001] group[never] is not exist"));
}

TEST_F(GroupTest, AbortOfANullNameAnswers2BeforeAnything) {
    // The null check comes before the entry log line.
    EXPECT_EQ(RimoAbortGroup(nullptr), PELK_E_PTR);
    EXPECT_FALSE(capture_.Contains("Entry-RimoAbortGroup"));
    EXPECT_TRUE(capture_.Contains("ptr [group] is nullptr"));
}

TEST_F(GroupTest, AutoTuneAbortDoesNothingAndDestroyGoesStraightToTheLookup) {
    ASSERT_EQ(RimoCreateGroupImplHeterog("g", {3, 5}), PELK_OK);
    // With auto-tune on, abort returns at once without logging, and the destroy flag query still
    // answers PELK_OK.
    RimoGetCtxAutoTuneMode()->store(1);
    capture_.Clear();
    EXPECT_EQ(RimoAbortGroup("g"), PELK_OK);
    EXPECT_EQ(QueryDestroyFlag("g"), PELK_OK);
    EXPECT_TRUE(capture_.Lines().empty());
    // Destroy skips the abort and goes straight to the lookup and removal.
    EXPECT_EQ(RimoDestroyGroupImplHeterog("g"), PELK_OK);
    EXPECT_FALSE(capture_.Contains("Entry-RimoAbortGroup"));
    // Without a world communicator the destruction does not reach an empty slot.
    ASSERT_EQ(RimoCreateGroupImplHeterog("h", {3, 5}), PELK_OK);
    RimoGetCtxKivInfo().pComm.reset();
    EXPECT_EQ(RimoDestroyGroupImplHeterog("h"), PELK_E_PTR);
    EXPECT_TRUE(capture_.Contains("[Destroy][Group]rimoInfo.pComm is null"));
}

TEST_F(GroupTest, AFailedDestroyKeepsTheMarkedEntryForALaterTry) {
    ASSERT_EQ(RimoCreateGroupImplHeterog("g", {3, 5}), PELK_OK);
    // The armed fault makes the communicator's DestroyGroup fail; destroy returns that code and
    // leaves the entry in place.
    core_testing::ArmFault("pelkComm::DestroyGroup", PELK_E_INNER);
    EXPECT_EQ(RimoDestroyGroupImplHeterog("g"), PELK_E_INNER);
    EXPECT_TRUE(Exists("g"));
    // The entry now carries the destroy mark, and the flag query answers PELK_E_RETRY for it.
    EXPECT_EQ(QueryDestroyFlag("g"), PELK_E_RETRY);
    // The second try succeeds and removes the entry.
    EXPECT_EQ(RimoDestroyGroupImplHeterog("g"), PELK_OK);
    EXPECT_FALSE(Exists("g"));
    // A failing flag or count query ends the abort with its code.
    ASSERT_EQ(RimoCreateGroupImplHeterog("g", {3, 5}), PELK_OK);
    // A failing "DestroyFlag" ends the abort with PELK_E_INNER; after that, a failing reference
    // query ends it with PELK_E_MISSING.
    core_testing::ArmFault("DestroyFlag", PELK_E_INNER);
    EXPECT_EQ(RimoAbortGroup("g"), PELK_E_INNER);
    core_testing::ArmFault("RimoQueryGroupRef", PELK_E_MISSING);
    EXPECT_EQ(RimoAbortGroup("g"), PELK_E_MISSING);
}

TEST_F(GroupTest, ReleaseSubCommsReachesTheWorldAndEveryDeviceGroup) {
    ASSERT_EQ(RimoCreateGroupImplHeterog("a", {3, 5}), PELK_OK);
    ASSERT_EQ(RimoCreateGroupImplHeterog("b", {1, 3}), PELK_OK);
    // Each creation adds one sub communicator to the world.
    EXPECT_EQ(RimoGetCtxKivInfo().pComm->SubCommCount(), 2u);
    EXPECT_EQ(RimoReleaseSubComms(), PELK_OK);
    EXPECT_EQ(RimoGetCtxKivInfo().pComm->SubCommCount(), 0u);
    // Three calls: one for the world and one each for groups a and b.
    EXPECT_EQ(core_testing::CallCount("pelkComm::ReleaseSubComms"), 3u);
    EXPECT_TRUE(Exists("a"));  // entries stay
    // Armed this way, the release fails and RimoReleaseSubComms returns PELK_E_INNER.
    core_testing::ArmFault("pelkComm::ReleaseSubComms", PELK_E_INNER, 1);
    EXPECT_EQ(RimoReleaseSubComms(), PELK_E_INNER);
    ApiTest::Reset();
    // With no world after Reset, there is nothing to release and the call answers PELK_OK.
    EXPECT_EQ(RimoReleaseSubComms(), PELK_OK);
}

TEST_F(GroupTest, ValidityAndNormalCommChecks) {
    // In the device world, a null name and the world group name pass, an unknown name answers
    // PELK_E_PTR, and every name counts as normal.
    EXPECT_EQ(RimoCheckCommValidity(nullptr), PELK_OK);
    EXPECT_EQ(RimoCheckCommValidity("pelk_world_group"), PELK_OK);
    EXPECT_EQ(RimoCheckCommValidity("nope"), PELK_E_PTR);
    EXPECT_TRUE(RimoIsNormalComm(nullptr));
    EXPECT_TRUE(RimoIsNormalComm("anything"));
    ApiTest::Reset();
    // Without a world, a null name is neither normal nor valid.
    EXPECT_FALSE(RimoIsNormalComm(nullptr));
    EXPECT_EQ(RimoCheckCommValidity(nullptr), PELK_E_PTR);
    const std::string cpu = api_fixture::RankTable(1, 2, true);
    ASSERT_EQ(RimoInit(cpu.c_str(), "0", PELK_WORKMODE_CPU), PELK_OK);
    // In a CPU world, a null name is valid again, but the world group is not a normal
    // communicator.
    EXPECT_EQ(RimoCheckCommValidity(nullptr), PELK_OK);
    EXPECT_FALSE(RimoIsNormalComm("pelk_world_group"));
}

}  // namespace

namespace {

using namespace pelk;

class RpcKind : public api_fixture::ApiTest {};

// workmode 3: the RPC world communicator sits in the base slot and builds each group's
// device communicator.
TEST_F(RpcKind, WorldInTheBaseSlotAndDeviceGroupCommunicators) {
    runtime_testing::SetDefaultPairLinkType(PCIE_TYPE);
    runtime_testing::SetDefaultCurrentDevice(1);
    const std::string table = api_fixture::RankTable(1, 4);
    // In RPC workmode the world sits in pCommBase and pComm stays null.
    ASSERT_EQ(RimoInit(table.c_str(), "1", PELK_WORKMODE_RPC), PELK_OK);
    RimoInfoTag &ctx = RimoGetCtxKivInfo();
    ASSERT_NE(ctx.pCommBase, nullptr);
    EXPECT_EQ(ctx.pComm, nullptr);
    // The group-init callback answers true with only the base slot filled.
    EXPECT_TRUE(RimoCallBackGroupIsInitHeterog(ctx));
    // This process is world rank 1, first in {1, 2}, so its group rank is 0.
    ASSERT_EQ(RimoCreateGroupImplHeterog("g", {1, 2}), PELK_OK);
    TagPelkGroupParamsInfo entry;
    {
        std::lock_guard<std::mutex> lock(ctx.groupMutex);
        // The entry is copied under the lock so that it can still be read after unlocking.
        entry = ctx.groupMap.at("g");
    }
    ASSERT_NE(entry.pSubComm, nullptr);
    // As in device mode, the group gets a device communicator and no base one.
    EXPECT_EQ(entry.pSubCommBase, nullptr);
    uint32_t rank = 9;
    EXPECT_EQ(entry.pSubComm->GetGroupRank(rank), PELK_OK);
    EXPECT_EQ(rank, 0u);
    EXPECT_EQ(entry.pSubComm->GetIdentifier(), "g");
    std::shared_ptr<pelkComm> comm;
    EXPECT_EQ(RimoGetCommByGroup("g", comm), PELK_OK);
    EXPECT_EQ(RimoDestroyGroupImplHeterog("g"), PELK_OK);
    // After destruction the name no longer resolves.
    EXPECT_EQ(RimoGetCommByGroup("g", comm), PELK_E_MISSING);
}

}  // namespace

namespace {

using namespace pelk;

class Backlog : public api_fixture::ApiTest {};

TEST_F(Backlog, GroupsRequestedBeforeInitialisationExistAfterIt) {
    const uint32_t members[] = {5, 3};
    // Before RimoInit the request answers PELK_OK yet adds nothing to groupMap, so it is held
    // back.
    ASSERT_EQ(RimoCreateGroup("early", 2, members), PELK_OK);
    {
        RimoInfoTag &ctx = RimoGetCtxKivInfo();
        std::lock_guard<std::mutex> lock(ctx.groupMutex);
        EXPECT_TRUE(ctx.groupMap.empty());
    }
    runtime_testing::SetDefaultPairLinkType(PCIE_TYPE);
    runtime_testing::SetDefaultCurrentDevice(3);
    const std::string table = api_fixture::RankTable(2, 4);
    // RimoInit creates the held-back group: it resolves afterwards, and world rank 3 takes group
    // rank 0 in the sorted {3, 5}.
    ASSERT_EQ(RimoInit(table.c_str(), "3", PELK_WORKMODE_DEVICE), PELK_OK);
    std::shared_ptr<pelkComm> comm;
    EXPECT_EQ(RimoGetCommByGroup("early", comm), PELK_OK);
    uint32_t groupRank = 9;
    EXPECT_EQ(GetGroupRankInfo("early", RANK_INFO_GROUP_RANK, 0, groupRank), PELK_OK);
    EXPECT_EQ(groupRank, 0u);
    // After initialisation the user entry creates at once.
    ASSERT_EQ(RimoCreateGroup("late", 2, members), PELK_OK);
    EXPECT_EQ(RimoGetCommByGroup("late", comm), PELK_OK);
    EXPECT_EQ(RimoDestroyGroup("late"), PELK_OK);
    EXPECT_EQ(RimoGetCommByGroup("late", comm), PELK_E_MISSING);
}

TEST_F(Backlog, ABackloggedGroupThatCannotBeCreatedFailsTheInitialisation) {
    const uint32_t members[] = {0, 1};  // this process (rank 3) is no member
    // The held-back request is accepted at first; its failure shows only when RimoInit builds it.
    ASSERT_EQ(RimoCreateGroup("early", 2, members), PELK_OK);
    const std::string table = api_fixture::RankTable(1, 4);
    runtime_testing::SetDefaultCurrentDevice(3);
    // The group cannot place rank 3, so RimoInit answers with the creation's PELK_E_MISSING and
    // logs the backlog failure.
    EXPECT_EQ(RimoInit(table.c_str(), "3", PELK_WORKMODE_DEVICE), PELK_E_MISSING);
    EXPECT_TRUE(capture_.Contains("create backlogged group failed"));
    // The failed initialisation leaves no world communicator.
    EXPECT_EQ(RimoGetCtxKivInfo().pComm, nullptr);
}

}  // namespace
