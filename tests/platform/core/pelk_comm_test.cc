// The device communicator stand-in: start-up rules, group communicators, the registry
// of live communicators.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "core/pelk_comm.h"
#include "core_fixture.h"
#include "runtime_testing/runtime_control.h"

namespace pelk_comm_test {
namespace {

using namespace pelk;

// Every field not set here keeps its default. Device id 2 is what `GetDeviceId` reads back in the
// first test.
TagPELKCollectiveParams ParamsFor(const tagRankTable &table, uint32_t rank) {
    TagPELKCollectiveParams p;
    p.rank = rank;
    p.realUserRank = rank;
    p.totalRanks = table.rankNum;
    p.logicDevId = 2;
    p.deviceType = DEV_TYPE_1;
    return p;
}

TEST(PelkComm, StartUpRecordsIdentityAndRefusesBadRanksAndASecondStart) {
    const tagRankTable table = core_fixture::MakeTable({"a", "a", "b", "b"});
    {
        // Rank 4 is not below the table's 4 ranks, so init is refused and the communicator stays
        // uninitialised.
        pelkComm comm(1, 2, "pelk_world_group");
        TagPELKCollectiveParams p = ParamsFor(table, 4);
        EXPECT_EQ(comm.init(p, table), PELK_E_BAD_PARAM);
        EXPECT_FALSE(comm.IsInitialized());
    }
    pelkComm comm(1, 2, "pelk_world_group");
    TagPELKCollectiveParams p = ParamsFor(table, 2);
    // Filled with other content to show that init overwrites the identifier with the
    // communicator's own name and terminates `commId`.
    p.identifier = "something else";
    std::memset(p.commId, 'x', sizeof(p.commId));
    ASSERT_EQ(comm.init(p, table), PELK_OK);
    EXPECT_EQ(p.identifier, "pelk_world_group");
    EXPECT_EQ(p.commId[PELK_COMM_ID_LEN - 1], '\0');
    EXPECT_EQ(p.rankTableCrc, RankTableCrc(table));
    uint32_t v = 0;
    int32_t dev = 0;
    EXPECT_EQ(comm.GetRankSize(v), PELK_OK);
    EXPECT_EQ(v, 4u);
    EXPECT_EQ(comm.GetGroupRank(v), PELK_OK);
    EXPECT_EQ(v, 2u);
    EXPECT_EQ(comm.GetUserRank(v), PELK_OK);
    EXPECT_EQ(v, 2u);
    EXPECT_EQ(comm.GetDeviceId(dev), PELK_OK);
    EXPECT_EQ(dev, 2);
    // 2 per aggregation: the table puts two ranks on "a" and two on "b".
    EXPECT_EQ(comm.GetDeviceNumPerAggregation(v), PELK_OK);
    EXPECT_EQ(v, 2u);
    // The first two constructor arguments (1, 2) come back as the in and out buffer sizes.
    EXPECT_EQ(comm.GetConfigInCCLbufferSize(), 1u);
    EXPECT_EQ(comm.GetConfigOutCCLbufferSize(), 2u);
    // A second init on a started communicator answers PELK_E_NOT_READY.
    EXPECT_EQ(comm.init(p, table), PELK_E_NOT_READY);
}

TEST(PelkComm, StandardCardFollowsTheDevicePairLinks) {
    const tagRankTable table = core_fixture::MakeTable({"a", "a"});
    // Only the MIRZ and MIRZ_SW link kinds make the card non-standard. The runtime is reset
    // afterwards so later tests see its default link.
    for (auto link : {PCIE_TYPE, MIRZ_TYPE, MIRZ_SW_TYPE, SIO_TYPE}) {
        runtime_testing::SetDefaultPairLinkType(link);
        pelkComm comm(0, 0, "pelk_world_group");
        TagPELKCollectiveParams p = ParamsFor(table, 0);
        ASSERT_EQ(comm.init(p, table), PELK_OK);
        bool standard = false;
        EXPECT_EQ(comm.IsStandardCard(standard), PELK_OK);
        EXPECT_EQ(standard, link != MIRZ_TYPE && link != MIRZ_SW_TYPE) << "link " << link;
    }
    runtime_testing::ResetRuntime();
}

TEST(PelkComm, GroupsAreMadeRememberedAndForgotten) {
    const tagRankTable table = core_fixture::MakeTable({"a", "a", "a", "a"});
    pelkComm world(0, 0, "pelk_world_group");
    std::shared_ptr<pelkComm> sub;
    EXPECT_EQ(world.CreateGroup("g", 0, 1, {1, 3}, sub), PELK_E_NOT_READY);
    TagPELKCollectiveParams p = ParamsFor(table, 1);
    ASSERT_EQ(world.init(p, table), PELK_OK);

    struct Bad {
        const char *name;
        uint32_t groupRank;
        std::vector<uint32_t> ranks;
    };
    // Refused in turn: an empty name; group rank 2 of two members; no members; world rank 4
    // outside a 4-rank table; group rank 1, whose member is world rank 3 while this process is
    // world rank 1.
    const Bad bad[] = {
        {"", 0, {1, 3}}, {"g", 2, {1, 3}}, {"g", 0, {}}, {"g", 0, {1, 4}}, {"g", 1, {1, 3}}};
    for (const auto &b : bad) {
        EXPECT_EQ(world.CreateGroup(b.name, b.groupRank, 1, b.ranks, sub), PELK_E_BAD_PARAM)
            << b.name << " " << b.groupRank;
        // A refused creation leaves the output null.
        EXPECT_EQ(sub, nullptr);
    }
    ASSERT_EQ(world.CreateGroup("g", 0, 1, {1, 3}, sub), PELK_OK);
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(sub->GetIdentifier(), "g");
    uint32_t v = 0;
    sub->GetRankSize(v);
    EXPECT_EQ(v, 2u);
    sub->GetGroupRank(v);
    EXPECT_EQ(v, 0u);
    sub->GetUserRank(v);
    EXPECT_EQ(v, 0u) << "the rank inside the group, not the world rank";
    EXPECT_EQ(world.SubCommCount(), 1u);

    // The world keeps its own reference, so the group outlives the test's pointer until
    // `DestroyGroup`. Destroying it again is no error.
    std::weak_ptr<pelkComm> weak = sub;
    sub.reset();
    EXPECT_FALSE(weak.expired());  // the world still remembers it
    EXPECT_EQ(world.DestroyGroup("g"), PELK_OK);
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(world.DestroyGroup("g"), PELK_OK);

    std::shared_ptr<pelkComm> a;
    std::shared_ptr<pelkComm> b;
    ASSERT_EQ(world.CreateGroup("a", 0, 1, {1}, a), PELK_OK);
    ASSERT_EQ(world.CreateGroup("b", 0, 1, {1}, b), PELK_OK);
    // Drops every remembered group at once; `use_count` 1 shows the test holds the only remaining
    // reference to "a".
    EXPECT_EQ(world.ReleaseSubComms(), PELK_OK);
    EXPECT_EQ(world.SubCommCount(), 0u);
    EXPECT_EQ(a.use_count(), 1);
}

// Only the address of an existing communicator counts as live: 0, an unrelated stack address, and
// the address of a destroyed communicator do not.
TEST(PelkComm, HandlesAreCheckedAgainstLiveCommunicators) {
    EXPECT_FALSE(pelkComm::IsLiveHandle(0));
    int64_t handle = 0;
    {
        auto comm = std::make_shared<pelkComm>(0, 0, "pelk_world_group");
        handle = static_cast<int64_t>(reinterpret_cast<intptr_t>(comm.get()));
        EXPECT_TRUE(pelkComm::IsLiveHandle(handle));
        int local = 0;
        EXPECT_FALSE(
            pelkComm::IsLiveHandle(static_cast<int64_t>(reinterpret_cast<intptr_t>(&local))));
    }
    EXPECT_FALSE(pelkComm::IsLiveHandle(handle));
}

}  // namespace
}  // namespace pelk_comm_test
