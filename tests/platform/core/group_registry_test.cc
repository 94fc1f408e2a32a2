// The core library's group registry over the process context, its user-facing group
// entries and process teardown.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/pelk_comm.h"
#include "core/rimo_context.h"
#include "core/rimo_group.h"
#include "core_fixture.h"
#include "core_testing/core_api_testing.h"

namespace group_registry_test {
namespace {

using namespace pelk;

// Shared record of what the installed callbacks saw, reset in SetUp. `created` keeps each create
// request (name and ranks) in call order, failed ones included. `createResult` is what every
// create request answers, so a test can make creation fail. `isInit` is the only answer
// `RecordIsInit` gives.
struct Recorded {
    std::vector<std::pair<std::string, std::vector<uint32_t>>> created;
    std::vector<std::string> destroyed;
    int destroyOneDevice = 0;
    bool sawWorld = false;
    bool isInit = false;
    PelkResult createResult = PELK_OK;
};
// The callbacks are plain functions without a user argument, so this global is the only place
// where they and the tests meet.
Recorded g_rec;

// Records the request before answering, so `created.size()` counts attempts, not successes.
PelkResult RecordCreate(const std::string &group, const std::vector<uint32_t> &ranks) {
    g_rec.created.emplace_back(group, ranks);
    return g_rec.createResult;
}
// Ignores the context: the answer comes only from `g_rec.isInit`, which each test sets itself.
bool RecordIsInit(RimoInfoTag &) {
    return g_rec.isInit;
}
PelkResult RecordDestroy(const std::string &group) {
    g_rec.destroyed.push_back(group);
    return PELK_OK;
}
// Counts the calls, so a test can check that teardown calls this exactly once.
PelkResult RecordDestroyOneDevice(RimoInfoTag &ctx) {
    ++g_rec.destroyOneDevice;
    // The callback sees the context before the core releases it.
    g_rec.sawWorld = ctx.pComm != nullptr;
    return PELK_OK;
}

// Each test starts from the same state. The recording callbacks are installed, faults are cleared,
// an 8-rank world is set up in which this process is rank 3, and group "g" is made of world ranks
// {1, 3, 5} and registered.
class GroupRegistry : public ::testing::Test {
protected:
    void SetUp() override {
        g_rec = Recorded();
        // Installed before the world exists, so every create or destroy request made during the
        // test reaches the recorders. ASSERT stops SetUp on failure.
        ASSERT_EQ(RimoGroupCallbackFuncInstall(RecordCreate, RecordIsInit, RecordDestroy,
                                               RecordDestroyOneDevice),
                  PELK_OK);
        core_testing::ResetFaults();
        // World of 8 ranks on two servers; this process is rank 3.
        world_ = core_fixture::InstallDeviceWorld(
            core_fixture::MakeTable({"a", "a", "a", "a", "b", "b", "b", "b"}), 3);
        ASSERT_NE(world_, nullptr);
        // This process is world rank 3, which sits at index 1 of {1, 3, 5}, hence group rank 1.
        ASSERT_EQ(world_->CreateGroup("g", 1, 3, {1, 3, 5}, sub_), PELK_OK);
        // Adds the registry entry under "g" with the same ranks and `sub_`, so the lookups by name
        // below resolve "g" to `sub_`.
        core_fixture::InsertGroup("g", {1, 3, 5}, 1, sub_);
    }
    // The test's own references are dropped before `RimoDestroy`, so clearing the context can free
    // both communicators. `RimoDestroy` also leaves the global context empty for the next test.
    void TearDown() override {
        sub_.reset();
        world_.reset();
        RimoDestroy();
    }
    std::shared_ptr<pelkComm> world_;
    std::shared_ptr<pelkComm> sub_;
};

// Expected answers: a null name and "pelk_world_group" both give the world; "g" gives `sub_`
// through both lookup calls. An unknown name gives PELK_E_MISSING. An entry without a
// communicator, or a context without a world communicator, gives PELK_E_PTR.
TEST_F(GroupRegistry, CommByGroupAnswersWorldGroupAndFailures) {
    std::shared_ptr<pelkComm> comm;
    EXPECT_EQ(RimoGetCommByGroup(nullptr, comm), PELK_OK);
    EXPECT_EQ(comm, world_);
    comm.reset();
    EXPECT_EQ(RimoGetCommByGroup("pelk_world_group", comm), PELK_OK);
    EXPECT_EQ(comm, world_);
    EXPECT_EQ(RimoGetCommByGroup("g", comm), PELK_OK);
    EXPECT_EQ(comm, sub_);
    EXPECT_EQ(PelkGetCommHandle("g", comm), PELK_OK);
    EXPECT_EQ(comm, sub_);

    // Starts non-empty so that a failing lookup that wrote to its output would show.
    std::shared_ptr<pelkComm> untouched = world_;
    EXPECT_EQ(RimoGetCommByGroup("nope", untouched), PELK_E_MISSING);
    EXPECT_EQ(untouched, world_);
    // An entry of the CPU kind carries no device communicator.
    core_fixture::InsertGroup("cpu", {3}, 0, nullptr);
    // The entry exists but holds a null communicator, so this fails with a pointer error rather
    // than a missing-name error.
    EXPECT_EQ(RimoGetCommByGroup("cpu", untouched), PELK_E_PTR);
    // Clears only the context's pointer; `world_` still owns the object, so only the registry's
    // view of the world is gone.
    RimoGetCtxKivInfo().pComm.reset();
    EXPECT_EQ(RimoGetCommByGroup(nullptr, untouched), PELK_E_PTR);
}

// Traced from SetUp: "g" = {1, 3, 5} has size 3, this process is at index 1, and index 2 holds
// world rank 5. The null name means the world: 8 ranks, this process is rank 3, and the table
// names two servers. Index 3 is not below the size of 3, and a type value outside the named kinds
// is refused.
TEST_F(GroupRegistry, RankInformationAndTranslationBothWays) {
    uint32_t v = 0;
    struct Case {
        const char *group;
        uint32_t type;
        uint32_t index;
        PelkResult ret;
        uint32_t value;
    };
    const Case cases[] = {
        {"g", RANK_INFO_RANK_SIZE, 0, PELK_OK, 3},
        {"g", RANK_INFO_GROUP_RANK, 0, PELK_OK, 1},
        {"g", RANK_INFO_WORLD_RANK, 2, PELK_OK, 5},
        {"g", RANK_INFO_SERVER_NUM, 0, PELK_OK, 1},
        {"g", RANK_INFO_WORLD_RANK, 3, PELK_E_BAD_PARAM, 0},
        {"g", 3, 0, PELK_E_BAD_PARAM, 0},
        {nullptr, RANK_INFO_RANK_SIZE, 0, PELK_OK, 8},
        {nullptr, RANK_INFO_GROUP_RANK, 0, PELK_OK, 3},
        {nullptr, RANK_INFO_SERVER_NUM, 0, PELK_OK, 2},
        {"nope", RANK_INFO_RANK_SIZE, 0, PELK_E_MISSING, 0},
    };
    for (const auto &c : cases) {
        // Cleared each round, so a value left over from the previous case cannot make a later one
        // pass.
        v = 0;
        EXPECT_EQ(GetGroupRankInfo(c.group, c.type, c.index, v), c.ret)
            << (c.group ? c.group : "null") << " type " << c.type;
        if (c.ret == PELK_OK) {
            EXPECT_EQ(v, c.value) << (c.group ? c.group : "null") << " type " << c.type;
        }
    }
    EXPECT_EQ(RimoGetRankSize("g", v), PELK_OK);
    EXPECT_EQ(v, 3u);
    // A round trip through both translations must give back each group rank 0..2.
    for (uint32_t groupRank = 0; groupRank < 3; ++groupRank) {
        uint32_t worldRank = 0;
        uint32_t back = 99;
        ASSERT_EQ(RimoGetWorldRankFromGroupRank("g", groupRank, worldRank), PELK_OK);
        ASSERT_EQ(RimoGetGroupRankFromWorldRank(worldRank, "g", back), PELK_OK);
        EXPECT_EQ(back, groupRank);
    }
    // World rank 2 is not a member of "g", group rank 7 is not below 3, "nope" is unknown, and
    // world rank 8 is not below the world size of 8.
    EXPECT_EQ(RimoGetGroupRankFromWorldRank(2, "g", v), PELK_E_BAD_PARAM);
    EXPECT_EQ(RimoGetWorldRankFromGroupRank("g", 7, v), PELK_E_BAD_PARAM);
    EXPECT_EQ(RimoGetGroupRankFromWorldRank(2, "nope", v), PELK_E_MISSING);
    EXPECT_EQ(RimoGetGroupRankFromWorldRank(8, nullptr, v), PELK_E_BAD_PARAM);
}

// `QueryDestroyFlag` answers PELK_OK for an unmarked group and PELK_E_RETRY for a marked one.
TEST_F(GroupRegistry, DestroyMarkLivesInTheEntryAndEndsWithIt) {
    EXPECT_EQ(QueryDestroyFlag("g"), PELK_OK);
    EXPECT_EQ(DestroyFlag("g", true), PELK_OK);
    EXPECT_EQ(QueryDestroyFlag("g"), PELK_E_RETRY);
    // An unknown name is no error and is not marked.
    EXPECT_EQ(DestroyFlag("nope", true), PELK_OK);
    EXPECT_EQ(QueryDestroyFlag("nope"), PELK_OK);
    // A group created again under the same name starts unmarked.
    {
        // The entry is removed under `groupMutex`, the lock also taken around registry entries in
        // the threaded test. Re-inserting it then shows that the mark belonged to the removed
        // entry.
        RimoInfoTag &ctx = RimoGetCtxKivInfo();
        std::lock_guard<std::mutex> lock(ctx.groupMutex);
        ctx.groupMap.erase("g");
    }
    core_fixture::InsertGroup("g", {1, 3, 5}, 1, sub_);
    EXPECT_EQ(QueryDestroyFlag("g"), PELK_OK);
    // The world group has its own mark.
    EXPECT_EQ(DestroyFlag(nullptr, true), PELK_OK);
    EXPECT_EQ(QueryDestroyFlag("pelk_world_group"), PELK_E_RETRY);
    RimoDestroy();
    EXPECT_EQ(QueryDestroyFlag(nullptr), PELK_OK);
}

// No topology record exists until one is set. Unsetting twice is no error, and afterwards the
// record is gone again.
TEST_F(GroupRegistry, TopologyRecords) {
    uint32_t n = 0;
    EXPECT_EQ(RimoGetGroupTopoInfo("pelk_world_group", n), PELK_E_MISSING);
    EXPECT_EQ(RimoSetGroupTopoInfo("pelk_world_group", 8), PELK_OK);
    EXPECT_EQ(RimoGetGroupTopoInfo("pelk_world_group", n), PELK_OK);
    EXPECT_EQ(n, 8u);
    EXPECT_EQ(RimoUnSetGroupTopoInfo("pelk_world_group"), PELK_OK);
    EXPECT_EQ(RimoUnSetGroupTopoInfo("pelk_world_group"), PELK_OK);
    EXPECT_EQ(RimoGetGroupTopoInfo("pelk_world_group", n), PELK_E_MISSING);
}

TEST_F(GroupRegistry, UserEntriesCallTheInstalledCallbacks) {
    const uint32_t ranks[] = {5, 3};
    // The ranks reach the callback in the given order (5, 3), not sorted.
    EXPECT_EQ(RimoCreateGroup("h", 2, ranks), PELK_OK);
    ASSERT_EQ(g_rec.created.size(), 1u);
    EXPECT_EQ(g_rec.created[0].first, "h");
    EXPECT_EQ(g_rec.created[0].second, (std::vector<uint32_t>{5, 3}));
    // The callback's answer becomes `RimoCreateGroup`'s answer.
    g_rec.createResult = PELK_E_MISSING;
    EXPECT_EQ(RimoCreateGroup("h", 2, ranks), PELK_E_MISSING);
    // Null name gives PELK_E_PTR, while a zero count or null rank list gives PELK_E_BAD_PARAM.
    EXPECT_EQ(RimoCreateGroup(nullptr, 2, ranks), PELK_E_PTR);
    EXPECT_EQ(RimoCreateGroup("h", 0, ranks), PELK_E_BAD_PARAM);
    EXPECT_EQ(RimoCreateGroup("h", 2, nullptr), PELK_E_BAD_PARAM);
    EXPECT_EQ(RimoDestroyGroup("h"), PELK_OK);
    EXPECT_EQ(g_rec.destroyed, (std::vector<std::string>{"h"}));
    EXPECT_EQ(RimoDestroyGroup(nullptr), PELK_E_PTR);
}

// After `RimoDestroy` the context is empty and `isInit` is false, so creation requests are held
// back and reach the callback only on a flush, in request order.
TEST_F(GroupRegistry, GroupsRequestedBeforeInitialisationWaitForTheFlush) {
    RimoDestroy();
    const uint32_t a[] = {0, 1};
    const uint32_t b[] = {2};
    EXPECT_EQ(RimoCreateGroup("a", 2, a), PELK_OK);
    EXPECT_EQ(RimoCreateGroup("b", 1, b), PELK_OK);
    EXPECT_TRUE(g_rec.created.empty());
    EXPECT_EQ(RimoFlushBackloggedGroups(), PELK_OK);
    ASSERT_EQ(g_rec.created.size(), 2u);
    EXPECT_EQ(g_rec.created[0].first, "a");
    EXPECT_EQ(g_rec.created[1].first, "b");
    // Flushed requests are forgotten.
    EXPECT_EQ(RimoFlushBackloggedGroups(), PELK_OK);
    EXPECT_EQ(g_rec.created.size(), 2u);
    // A failing creation stops the flush and is answered.
    EXPECT_EQ(RimoCreateGroup("c", 1, b), PELK_OK);
    EXPECT_EQ(RimoCreateGroup("d", 1, b), PELK_OK);
    g_rec.createResult = PELK_E_BAD_PARAM;
    EXPECT_EQ(RimoFlushBackloggedGroups(), PELK_E_BAD_PARAM);
    // a, b and c make 3 attempts. The flush stopped at the failing c, so d was never tried.
    EXPECT_EQ(g_rec.created.size(), 3u);
    // Once the process counts as initialised, creation goes straight to the callback.
    g_rec.createResult = PELK_OK;
    // With `isInit` true, "e" is created at once without any flush.
    g_rec.isInit = true;
    EXPECT_EQ(RimoCreateGroup("e", 1, b), PELK_OK);
    EXPECT_EQ(g_rec.created.back().first, "e");
}

// Teardown order: the callback runs while the context still holds the world, then every part of
// the context is reset and the communicators are freed.
TEST_F(GroupRegistry, DestroyCallsTheCallbackFirstThenEmptiesTheContext) {
    // Weak pointers watch the communicators without keeping them alive, so after the test's
    // references are dropped only the context owns them.
    std::weak_ptr<pelkComm> sub = sub_;
    sub_.reset();
    std::weak_ptr<pelkComm> world = world_;
    world_.reset();
    RimoInfoTag &ctx = RimoGetCtxKivInfo();
    // Set so the test can show that `RimoDestroy` clears it.
    ctx.isRimoInit = true;
    ASSERT_EQ(RimoSetGroupTopoInfo("pelk_world_group", 8), PELK_OK);
    RimoDestroy();
    EXPECT_EQ(g_rec.destroyOneDevice, 1);
    EXPECT_TRUE(g_rec.sawWorld);
    EXPECT_EQ(core_testing::CallCount("RimoDestroy"), 1u);
    EXPECT_TRUE(ctx.groupMap.empty());
    EXPECT_EQ(ctx.pComm, nullptr);
    EXPECT_EQ(ctx.rankTable.rankNum, 0u);
    // The rank is reset to the all-ones value, not to 0.
    EXPECT_EQ(ctx.params.rank, 0xFFFFFFFFU);
    EXPECT_FALSE(ctx.isRimoInit);
    // Both expired: nothing else held the communicators once the context let go.
    EXPECT_TRUE(sub.expired());
    EXPECT_TRUE(world.expired());
    uint32_t n = 0;
    EXPECT_EQ(RimoGetGroupTopoInfo("pelk_world_group", n), PELK_E_MISSING);
}

}  // namespace
}  // namespace group_registry_test
