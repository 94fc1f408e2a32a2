// Defaults, copies and ownership of the shared records.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "pelk/pelk_comm_params.h"
#include "pelk/pelk_group_params.h"
#include "pelk/pelk_rank_info.h"
#include "pelk/pelk_rank_table.h"
#include "pelk/rimo_info.h"

namespace {

using pelk::PelkIpAddress;
using pelk::RoleTableInfoTag;
using pelk::RoleTableNodeInfoTag;
using pelk::tagDeviceInfo;
using pelk::TagRankInfo;
using pelk::tagRankInfo;
using pelk::tagRankTable;

// An all-ones 32-bit value is the default many record fields below are expected to hold.
constexpr uint32_t ONES = 0xFFFFFFFFU;

PelkIpAddress Ip(const char *text) {
    return PelkIpAddress(std::string(text));
}

// A shared pointer of an incomplete communicator type whose release `alive` observes.
template <typename T>
std::shared_ptr<T> Tracked(std::weak_ptr<int> &alive) {
    // The aliasing constructor shares ownership of the int while storing the int's address
    // reinterpreted as T. Nothing is dereferenced, so an incomplete T is enough, and `alive`
    // expires when the last copy of the returned pointer is released.
    auto owner = std::make_shared<int>(0);
    alive = owner;
    return std::shared_ptr<T>(owner, reinterpret_cast<T *>(owner.get()));
}

TEST(RankTableRecords, Defaults) {
    const tagRankTable t;
    EXPECT_EQ(t.nicDeploy, NIC_DEPLOYMENT_DEVICE);
    EXPECT_EQ(t.deviceNum, 0u);
    EXPECT_EQ(t.serverNum, 0u);
    EXPECT_EQ(t.rankNum, 0u);
    // The OR is 0 only when all three spare words are 0.
    EXPECT_EQ(t.spareWord0 | t.spareWord1 | t.spareWord2, 0u);
    EXPECT_TRUE(t.rankList.empty() && t.serverList.empty() && t.spareTextList.empty());
    EXPECT_TRUE(t.collectiveId.empty() && t.spareText0.empty() && t.spareText1.empty());

    const tagRankInfo r;
    for (uint32_t v : {r.rankId, r.localRank, r.serverIdx, r.superDeviceId, r.spareWord0,
                       r.spareWord1, r.spareWord2, r.spareWord3}) {
        EXPECT_EQ(v, ONES);
    }
    EXPECT_TRUE(r.serverId.empty() && r.superPodId.empty() && r.spareText0.empty());
    EXPECT_TRUE(r.hostIp.IsInvalid());
    // Ports default to 65536, one past the largest 16-bit port number.
    EXPECT_EQ(r.hostPort, 65536u);
    EXPECT_TRUE(r.spareEntryList.empty());
    const tagDeviceInfo &d = r.deviceInfo;
    EXPECT_EQ(d.devicePhyId, HOST_DEVICE_ID);
    EXPECT_EQ(d.spareWord0, 5u);
    EXPECT_TRUE(d.deviceIp.empty() && d.spareIpList.empty());
    EXPECT_TRUE(d.spareIp.IsInvalid());
    EXPECT_EQ(d.port, 65536u);
    EXPECT_EQ(d.sparePort0, 65536u);
    EXPECT_EQ(d.sparePort1, 65536u);
}

tagRankInfo RankEntry(uint32_t id) {
    tagRankInfo r;
    r.rankId = id;
    // Server ids alternate by parity: ids 0 and 2 go to "server-0" and id 1 to "server-1".
    r.serverId = "server-" + std::to_string(id % 2);
    r.hostIp = Ip("10.0.0.1");
    r.deviceInfo.devicePhyId = static_cast<int32_t>(id);
    // An IPv6 text with a zone suffix is included so the test checks that such an address survives
    // copying and sorting.
    r.deviceInfo.deviceIp = {Ip("192.168.1.1"), Ip("192.168.1.2"), Ip("fe80::1%eth0")};
    r.spareEntryList = {id, id + 1};
    return r;
}

TEST(RankTableRecords, CopiesAreIndependentAndSortingKeepsEntries) {
    tagRankTable src;
    src.rankNum = 3;
    src.collectiveId = "job";
    for (uint32_t id : {2u, 0u, 1u}) {
        src.rankList.push_back(RankEntry(id));
    }
    src.serverList.push_back({"server-0", {{"eth0", Ip("1.1.1.1"), 1, Ip("2.2.2.2"), 2}}});

    // The copy is changed in nested vectors, strings and the server list, and the asserts that
    // follow require the source to keep its values, so the copy is deep.
    tagRankTable copy = src;
    copy.rankList[0].deviceInfo.deviceIp[0] = Ip("9.9.9.9");
    copy.rankList[0].serverId = "changed";
    copy.serverList[0].networkInfoList.clear();
    EXPECT_EQ(src.rankList[0].deviceInfo.deviceIp[0], Ip("192.168.1.1"));
    EXPECT_EQ(src.rankList[0].serverId, "server-0");
    EXPECT_EQ(src.serverList[0].networkInfoList.size(), 1u);

    // The entries were inserted as 2, 0, 1. After sorting by rankId, each slot must still carry
    // its matching device id, addresses and spare list, which shows whole entries move together.
    std::sort(copy.rankList.begin(), copy.rankList.end(),
              [](const tagRankInfo &a, const tagRankInfo &b) { return a.rankId < b.rankId; });
    for (uint32_t i = 0; i < 3; ++i) {
        const tagRankInfo &r = copy.rankList[i];
        EXPECT_EQ(r.rankId, i);
        EXPECT_EQ(r.deviceInfo.devicePhyId, static_cast<int32_t>(i));
        ASSERT_EQ(r.deviceInfo.deviceIp.size(), 3u);
        EXPECT_EQ(r.deviceInfo.deviceIp[2], Ip("fe80::1%eth0"));
        EXPECT_EQ(r.spareEntryList, (std::vector<uint64_t>{i, i + 1}));
    }

    // Assigning a smaller table leaves exactly its entries.
    tagRankTable small;
    small.rankList.push_back(RankEntry(7));
    // Assigning a smaller table replaces the list rather than merging, and also leaves serverList
    // empty.
    copy = small;
    ASSERT_EQ(copy.rankList.size(), 1u);
    EXPECT_EQ(copy.rankList[0].rankId, 7u);
    EXPECT_TRUE(copy.serverList.empty());
}

TEST(RankInfoRecord, Defaults) {
    const TagRankInfo r;
    for (uint32_t v : {r.userRank, r.worldRank, r.localRank, r.serverIdx, r.spareWord0}) {
        EXPECT_EQ(v, ONES);
    }
    // Unlike the other spare words, spareWord1 is compared with -1.
    EXPECT_EQ(r.spareWord1, -1);
    EXPECT_EQ(r.devicePhyId, HOST_DEVICE_ID);
    EXPECT_EQ(r.deviceType, DEV_TYPE_CPU);
    EXPECT_EQ(r.sparePort0, 65536u);
    EXPECT_EQ(r.sparePort1, 65536u);
    EXPECT_EQ(r.sparePort2, 65536u);
    EXPECT_EQ(r.hostPort, 65536u);
    EXPECT_EQ(r.nicDeploy, NIC_DEPLOYMENT_DEVICE);
    EXPECT_TRUE(r.nicIp.empty() && r.spareIpList.empty() && r.nicList.empty());
    EXPECT_TRUE(r.serverId.empty() && r.superPodId.empty());
    EXPECT_STREQ(r.hostIp.GetReadableAddress(), "0.0.0.0");
}

TEST(RankInfoRecord, CopySortAndGroupRenumbering) {
    std::vector<TagRankInfo> world;
    // `rank-- > 0` visits 5 down to 0, so world[0] holds rank 5 before the sort.
    for (uint32_t rank = 6; rank-- > 0;) {  // given in decreasing order
        TagRankInfo r;
        r.userRank = r.worldRank = rank;
        r.devicePhyId = static_cast<int32_t>(rank);
        r.nicIp = {Ip("10.0.0.9")};
        r.nicList = {0, 1};
        r.serverId = "s" + std::to_string(rank);
        world.push_back(r);
    }
    // Changes to the copy's vectors must not reach world[0].
    TagRankInfo copy = world[0];
    copy.nicList.push_back(5);
    copy.nicIp[0] = Ip("1.1.1.1");
    EXPECT_EQ(world[0].nicList.size(), 2u);
    EXPECT_EQ(world[0].nicIp[0], Ip("10.0.0.9"));

    std::sort(world.begin(), world.end(),
              [](const TagRankInfo &a, const TagRankInfo &b) { return a.userRank < b.userRank; });
    for (uint32_t i = 0; i < world.size(); ++i) {
        EXPECT_EQ(world[i].userRank, i);
        EXPECT_EQ(world[i].devicePhyId, static_cast<int32_t>(i));
        EXPECT_EQ(world[i].serverId, "s" + std::to_string(i));
        EXPECT_EQ(world[i].nicList, (std::vector<uint32_t>{0, 1}));
    }

    std::vector<TagRankInfo> group;
    // Entries keep their worldRank (2 and 5) while userRank is renumbered to the position in the
    // group (0 and 1).
    for (uint32_t worldRank : {2u, 5u}) {
        group.push_back(world[worldRank]);
        group.back().userRank = static_cast<uint32_t>(group.size() - 1);
    }
    EXPECT_EQ(group[0].userRank, 0u);
    EXPECT_EQ(group[0].worldRank, 2u);
    EXPECT_EQ(group[1].userRank, 1u);
    EXPECT_EQ(group[1].worldRank, 5u);
}

TEST(RoleTable, DefaultsAndCopies) {
    const RoleTableInfoTag empty;
    EXPECT_TRUE(empty.servers.empty() && empty.clients.empty());
    const RoleTableNodeInfoTag n;
    EXPECT_EQ(n.rankId, ONES);
    EXPECT_EQ(n.devicePhyId, HOST_DEVICE_ID);
    EXPECT_TRUE(n.ip.IsInvalid() && n.hostIp.IsInvalid());

    RoleTableInfoTag table;
    for (uint32_t id : {3u, 1u, 2u}) {
        RoleTableNodeInfoTag node;
        node.id = id;
        node.ip = Ip("10.0.0.2");
        node.port = 6000 + id;
        node.serverId = "srv";
        table.servers.push_back(node);
    }
    // Only the copy is sorted; the original keeps id 3 first.
    RoleTableInfoTag copy = table;
    std::sort(
        copy.servers.begin(), copy.servers.end(),
        [](const RoleTableNodeInfoTag &a, const RoleTableNodeInfoTag &b) { return a.id < b.id; });
    EXPECT_EQ(copy.servers[0].id, 1u);
    EXPECT_EQ(copy.servers[0].port, 6001u);
    EXPECT_EQ(copy.servers[0].serverId, "srv");
    EXPECT_EQ(table.servers[0].id, 3u);
}

TEST(CollectiveParams, Defaults) {
    const TagPELKCollectiveParams p;
    EXPECT_EQ(p.rank, ONES);
    EXPECT_EQ(p.realUserRank, ONES);
    EXPECT_EQ(p.totalRanks, ONES);
    EXPECT_EQ(p.logicDevId, -1);
    EXPECT_EQ(p.deviceType, DEV_TYPE_UNSET);
    EXPECT_EQ(p.workmode, PELK_WORKMODE_DEVICE);
    EXPECT_EQ(p.attr.mode, 0u);
    EXPECT_EQ(p.attr.value, 0u);
    EXPECT_EQ(p.rpcComm, nullptr);
    EXPECT_FALSE(p.isHeterogComm || p.nicInitialized || p.profilingInitiated);
    EXPECT_EQ(p.rankTableCrc, 0u);
    EXPECT_EQ(p.profilingMode, 0u);
    // The number of NUL bytes in commId must equal PELK_COMM_ID_LEN.
    EXPECT_EQ(std::count(std::begin(p.commId), std::end(p.commId), '\0'),
              static_cast<long>(PELK_COMM_ID_LEN));
    EXPECT_TRUE(p.serverId.empty() && p.profilingOption.empty() && p.identifier.empty());
}

TEST(GroupEntry, DefaultsAndRelease) {
    const TagPelkGroupParamsInfo g;
    EXPECT_EQ(g.groupRank, ONES);
    EXPECT_EQ(g.refCounter, 0);
    EXPECT_FALSE(g.spareFlag);
    EXPECT_TRUE(g.groupRanks.empty());
    EXPECT_EQ(g.pSubComm, nullptr);
    EXPECT_EQ(g.pSubCommBase, nullptr);
}

TEST(ProcessContext, DefaultsAndOwnership) {
    std::weak_ptr<int> world;
    std::weak_ptr<int> groupBase;
    std::weak_ptr<int> heldElsewhere;
    std::weak_ptr<int> detector;
    std::shared_ptr<pelk::pelkComm> keep;
    {
        // The inner scope lets the test observe what ctx releases when it is destroyed.
        RimoInfoTag ctx;
        EXPECT_EQ(ctx.pComm, nullptr);
        EXPECT_EQ(ctx.pCommBase, nullptr);
        EXPECT_EQ(ctx.pRpcComm, nullptr);
        EXPECT_TRUE(ctx.groupMap.empty());
        EXPECT_FALSE(ctx.isRimoInit);
        EXPECT_FALSE(ctx.rankTableShowFlag);
        EXPECT_EQ(ctx.spareWord0, ONES);
        EXPECT_EQ(ctx.params.deviceType, DEV_TYPE_UNSET);
        EXPECT_EQ(ctx.rankTable.nicDeploy, NIC_DEPLOYMENT_DEVICE);

        ctx.pCommBase = Tracked<pelk::PelkCommBase>(world);
        TagPelkGroupParamsInfo entry;
        entry.groupRanks = {0, 2};
        entry.pSubCommBase = Tracked<pelk::PelkCommBase>(groupBase);
        // `keep` holds a second reference outside ctx, so this communicator outlives the context.
        keep = Tracked<pelk::pelkComm>(heldElsewhere);
        entry.pSubComm = keep;
        {
            // groupMap is changed only while groupMutex is held.
            std::lock_guard<std::mutex> lock(ctx.groupMutex);
            ctx.groupMap.emplace("g1", entry);
        }
        // Resetting the local entry drops its references, so only the copy inside groupMap keeps
        // groupBase alive.
        entry = TagPelkGroupParamsInfo();
        ctx.topoDetectAgentMap.emplace("pelk_world_group", Tracked<pelk::TopoInfoDetect>(detector));
        EXPECT_FALSE(world.expired() || groupBase.expired() || detector.expired());
    }
    // Destroying ctx releases its own pointer, its group map entries and its detector map, so
    // every tracked object without another owner expires.
    EXPECT_TRUE(world.expired());
    EXPECT_TRUE(groupBase.expired());
    EXPECT_TRUE(detector.expired());
    EXPECT_FALSE(heldElsewhere.expired());  // another owner still holds it
}

}  // namespace

#if __has_include("infra/device_mem.h")
#include "infra/net/tag_machine_para.h"

namespace {

// This test is compiled only when infra/device_mem.h can be included.
TEST(MachinePara, Defaults) {
    const pelk::TagMachinePara p;
    EXPECT_TRUE(p.collectiveId.empty() && p.tag.empty() && p.spareText.empty());
    EXPECT_STREQ(p.localIp.GetReadableAddress(), "0.0.0.0");
    EXPECT_TRUE(p.localIp.IsInvalid() && p.spareIp.IsInvalid());
    EXPECT_EQ(p.spareWord0, 2u);
    EXPECT_EQ(p.spareWord1, 2u);
    EXPECT_EQ(p.spareWord2, 0u);
    EXPECT_EQ(p.deviceLogicId, 0);
    EXPECT_EQ(p.linkFlag, 1u);
    EXPECT_EQ(p.spareWord4, 6u);
    EXPECT_EQ(p.spareWord5, 1u);
    EXPECT_EQ(p.spareWord6, 0u);
    for (uint32_t v : {p.localUserRank, p.remoteUserRank, p.localWorldRank, p.remoteWorldRank,
                       p.remoteLogicDevId, p.spareWord3, p.spareWord7}) {
        EXPECT_EQ(v, ONES);
    }
    // spareWord8 defaults to all 64 bits set.
    EXPECT_EQ(p.spareWord8, ~0ULL);
    EXPECT_FALSE(p.spareFlag0 || p.spareFlag1);
    EXPECT_TRUE(p.spareHandleList.empty() && p.spareList0.empty() && p.spareList1.empty() &&
                p.spareMemList.empty());
    // Both memory descriptors start with a null pointer, and keyMem also with size 0.
    EXPECT_EQ(p.keyMem.ptr(), nullptr);
    EXPECT_EQ(p.keyMem.size(), 0u);
    EXPECT_EQ(p.valueMem.ptr(), nullptr);
}

}  // namespace
#endif
