// Group creation: the member list checked against the rank table, the sub-communicator
// built by the world communicator of the process's kind, the entry recorded.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/rimo_internal.h"
#include "comm/pelk_comm_base.h"
#include "common/pelk_boundary.h"
#include "common/pelk_log.h"
#include "core/pelk_comm.h"
#include "core/rimo_context.h"
#include "core/rimo_init_support.h"
#include "pelk/pelk_constants.h"
#include "pelk/rimo_api.h"

namespace pelk {

// Fills worldRank, groupRank, serverNum, groupRankNum and groupRanks of `info` from the
// members and checks them against the process's rank table.  groupRank stays all ones
// when this process is no member; that is not a failure here.
PelkResult GetRankListHeterog(uint32_t rankNum, const uint32_t *rankIds,
                              TagPelkGroupParamsInfo &info) {
    // The world rank, the member count and the all-ones groupRank are written before any check, so
    // even a failed call leaves them set.
    RimoInfoTag &ctx = RimoGetCtxKivInfo();
    info.groupRankNum = rankNum;
    info.worldRank = ctx.params.rank;
    info.groupRank = 0xFFFFFFFFU;
    if (rankNum == 0 || rankIds == nullptr) {
        PELK_ERROR("[get][RankList]errNo[0x%016llx] group has no member",
                   PelkPublicErrNo(PELK_E_BAD_PARAM));
        return PELK_E_BAD_PARAM;
    }
    // The members are appended to whatever groupRanks already holds; the caller passes a fresh
    // record. Sorting puts the smallest member first and the largest last for the bound checks,
    // and places repeats side by side for the scan below, e.g. {7,2,5} becomes {2,5,7}.
    info.groupRanks.insert(info.groupRanks.end(), rankIds, rankIds + rankNum);
    std::sort(info.groupRanks.begin(), info.groupRanks.end());
    const std::vector<uint32_t> &ranks = info.groupRanks;
    // The largest member must be below the rank table's declared rankNum; the log names index
    // rankNum - 1 because that is where the largest member sits after sorting.
    if (ranks.back() >= ctx.rankTable.rankNum) {
        PELK_ERROR("[get][RankList]errNo[0x%016llx] groupRanks[%u]:%u is invalid",
                   PelkPublicErrNo(PELK_E_BAD_PARAM), rankNum - 1, ranks.back());
        return PELK_E_BAD_PARAM;
    }
    const std::vector<tagRankInfo> &rankList = ctx.rankTable.rankList;
    // The smallest member must also index into rankList, whose size is checked separately from the
    // declared rankNum.
    if (ranks.front() >= rankList.size()) {
        PELK_ERROR("[get][RankList]errNo[0x%016llx] groupRanks[0] is invalid:[%u]",
                   PelkPublicErrNo(PELK_E_BAD_PARAM), ranks.front());
        return PELK_E_BAD_PARAM;
    }
    // A member named twice would make a group with a repeated member.
    for (uint32_t i = 1; i < rankNum; ++i) {
        if (ranks[i] == ranks[i - 1]) {
            PELK_ERROR("[get][RankList]errNo[0x%016llx] groupRanks[%u]:%u is repeated",
                       PelkPublicErrNo(PELK_E_BAD_PARAM), i, ranks[i]);
            return PELK_E_BAD_PARAM;
        }
    }
    // serverNum counts runs of equal serverId along the sorted members, starting at one for the
    // first; e.g. servers A,A,B give 2 and A,B,A give 3.
    uint32_t serverNum = 1;
    std::string currentServer = rankList[ranks.front()].serverId;
    std::vector<tagRankInfo> members;
    members.reserve(rankNum);
    for (uint32_t i = 0; i < rankNum; ++i) {
        // Each member is checked against the size of rankList here, because above only the
        // smallest one was.
        if (ranks[i] >= rankList.size()) {
            PELK_ERROR("[get][RankList]errNo[0x%016llx] groupRanks[%u]:%u is invalid",
                       PelkPublicErrNo(PELK_E_BAD_PARAM), i, ranks[i]);
            return PELK_E_BAD_PARAM;
        }
        const tagRankInfo &entry = rankList[ranks[i]];
        // The rankList entry at a member's index must carry that same index as its rankId, since
        // the table is indexed by world rank.
        if (entry.rankId != ranks[i]) {
            PELK_ERROR("[get][RankList]errNo[0x%016llx] in rankList, worldRanks[%u] is invalid",
                       PelkPublicErrNo(PELK_E_BAD_PARAM), entry.rankId);
            return PELK_E_BAD_PARAM;
        }
        if (entry.rankId == info.worldRank) {
            // groupRank is the position in sorted order: members {2,5,7} with world rank 5 give
            // groupRank 1.
            info.groupRank = i;
        }
        if (entry.serverId != currentServer) {
            ++serverNum;
            currentServer = entry.serverId;
        }
        members.push_back(entry);
        // Each copy is renumbered to its group position, so the members handed to the config check
        // carry ranks 0 to rankNum-1.
        members.back().rankId = i;
    }
    info.serverNum = serverNum;

    bool isStandardCard = false;
    // The world communicator of the process's kind is asked whether the card is standard, and a
    // missing communicator is an error.
    if (IsBaseWorkmode(ctx.params.workmode)) {
        std::shared_ptr<PelkCommBase> world = ctx.pCommBase;
        PELK_CHK_PTR(world);
        PELK_CHK(world->IsStandardCard(isStandardCard));
    } else {
        std::shared_ptr<pelkComm> world = ctx.pComm;
        PELK_CHK_PTR(world);
        PELK_CHK(world->IsStandardCard(isStandardCard));
    }
    const DevType deviceType = ctx.params.deviceType;
    // The rank-table layout check is skipped for standard cards and for device types 2 and 4.
    if (!isStandardCard && deviceType != DEV_TYPE_2 && deviceType != DEV_TYPE_4) {
        PELK_CHK(CheckRankTableConfigInfo(members, rankNum, serverNum));
    }
    return PELK_OK;
}

}  // namespace pelk

using namespace pelk;

PelkResult RimoCreateGroupImplHeterog(const std::string &group,
                                      const std::vector<uint32_t> &rankIds) try {
    // The start time feeds the elapsed-time line logged on success.
    const auto start = std::chrono::steady_clock::now();
    RimoInfoTag &ctx = RimoGetCtxKivInfo();
    std::string members;
    // The members are joined with commas in the caller's order, e.g. {3,1} is logged as 3,1.
    for (size_t i = 0; i < rankIds.size(); ++i) {
        if (i != 0) {
            members += ",";
        }
        members += std::to_string(rankIds[i]);
    }
    PELK_RUN_INFO("Entry-RimoCreateGroup:group[%s], rankNum[%zu], rankIds[%s]", group.c_str(),
                  rankIds.size(), members.c_str());

    const uint32_t workmode = ctx.params.workmode;
    std::shared_ptr<PelkCommBase> worldBase;
    std::shared_ptr<pelkComm> worldDevice;
    // Base workmodes need the base world communicator and the others need the device one; a
    // missing slot fails before any group bookkeeping.
    if (IsBaseWorkmode(workmode)) {
        worldBase = ctx.pCommBase;
        if (worldBase == nullptr) {
            PELK_ERROR(
                "[Create][Group]rimoInfo.pCommBase is null, please check if the initialize "
                "process is called.");
            return PELK_E_PTR;
        }
    } else {
        worldDevice = ctx.pComm;
        if (worldDevice == nullptr) {
            PELK_ERROR(
                "[Create][Group]rimoInfo.pComm is null, please check if the initialize "
                "process is called.");
            return PELK_E_PTR;
        }
    }
    // An empty rank list is an inner error, since no member could be checked against it.
    if (ctx.rankTable.rankList.empty()) {
        PELK_ERROR("[Create][Group]group[%s] rankList is empty", group.c_str());
        return PELK_E_INNER;
    }
    // The world is no entry of the group map: a group of its name would shadow it, and
    // destroying that group would mark the world as being destroyed.
    if (group == PELK_WORLD_GROUP) {
        PELK_ERROR("[Create][Group]errNo[0x%016llx] group[%s] is the world group's name",
                   PelkPublicErrNo(PELK_E_BAD_PARAM), group.c_str());
        return PELK_E_BAD_PARAM;
    }
    {
        // This check only rejects names already present; the lock is released before the
        // communicator is built, so emplace checks the name again at insertion.
        std::lock_guard<std::mutex> lock(ctx.groupMutex);
        if (ctx.groupMap.find(group) != ctx.groupMap.end()) {
            PELK_ERROR("[Create][Group]errNo[0x%016llx] group[%s] is already exist",
                       PelkPublicErrNo(PELK_E_BAD_PARAM), group.c_str());
            return PELK_E_BAD_PARAM;
        }
    }
    // Bounding the count keeps the cast to uint32_t below from truncating the member count.
    if (rankIds.size() > UINT32_MAX) {
        PELK_ERROR("[Create][Group]group[%s] has %zu members", group.c_str(), rankIds.size());
        return PELK_E_BAD_PARAM;
    }

    TagPelkGroupParamsInfo groupParamsTem;
    PELK_CHK(
        GetRankListHeterog(static_cast<uint32_t>(rankIds.size()), rankIds.data(), groupParamsTem));
    // All ones means this process's world rank is not among the members, so creation is refused
    // with PELK_E_MISSING.
    if (groupParamsTem.groupRank == 0xFFFFFFFFU) {
        PELK_ERROR("[Create][Group]errNo[0x%016llx] confirm groupRank from worldRank[%u] error",
                   PelkPublicErrNo(PELK_E_MISSING), ctx.params.rank);
        return PELK_E_MISSING;
    }

    const uint32_t worldRank = ctx.params.rank;
    // CLIENT_SERVER and CPU workmodes build a base sub-communicator into pSubCommBase, RPC uses
    // the base world but stores into pSubComm, and every other workmode builds through the device
    // world; each branch requires the built pointer to be non-null.
    if (workmode == PELK_WORKMODE_CLIENT_SERVER || workmode == PELK_WORKMODE_CPU) {
        PELK_CHK(worldBase->CreateGroup(group, groupParamsTem.groupRank, worldRank,
                                        groupParamsTem.groupRanks, groupParamsTem.pSubCommBase));
        PELK_CHK_PTR_SP(groupParamsTem.pSubCommBase);
    } else if (workmode == PELK_WORKMODE_RPC) {
        PELK_CHK(worldBase->CreateGroup(group, groupParamsTem.groupRank, worldRank,
                                        groupParamsTem.groupRanks, groupParamsTem.pSubComm));
        PELK_CHK_PTR_SP(groupParamsTem.pSubComm);
    } else {
        PELK_CHK(worldDevice->CreateGroup(group, groupParamsTem.groupRank, worldRank,
                                          groupParamsTem.groupRanks, groupParamsTem.pSubComm));
        PELK_CHK_PTR_SP(groupParamsTem.pSubComm);
    }

    {
        std::lock_guard<std::mutex> lock(ctx.groupMutex);
        // An entry of this name that appeared meanwhile stays; ours is dropped below.
        (void)ctx.groupMap.emplace(group, groupParamsTem);
    }
    // The elapsed time is measured from the start taken at entry, in microseconds.
    PELK_RUN_INFO("rimo create group[%s] success, take time [%lld]us", group.c_str(),
                  ElapsedUs(start));
    return PELK_OK;
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}
