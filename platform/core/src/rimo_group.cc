/*
 * Answers group membership queries and runs group creation and teardown over the context from
 * RimoGetCtxKivInfo. A null name or WORLD_GROUP means the world, answered from the context's
 * communicators and params. Any other name is looked up in ctx.groupMap under ctx.groupMutex.
 * RimoCreateGroup calls the installed create callback once the world is initialised, and otherwise
 * backlogs the request until RimoFlushBackloggedGroups runs it. A registry holds the backlog,
 * topology rank counts and the world's destroy flag, and RimoDestroy empties it together with the
 * context.
 */
#include "core/rimo_group.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

#include "core/pelk_comm.h"
#include "core/rimo_context.h"
#include "core/topo_info_detect.h"
#include "core_api_faults.h"
#include "log/plat_log.h"

namespace pelk {

namespace {

constexpr const char *WORLD_GROUP = "pelk_world_group";

bool IsWorld(const char *group) {
    // Null counts as the world, so every function below treats a null group as the world group.
    return group == nullptr || std::strcmp(group, WORLD_GROUP) == 0;
}

bool HasWorld(const RimoInfoTag &ctx) {
    // Either communicator pointer is enough to count as having a world.
    return ctx.pComm != nullptr || ctx.pCommBase != nullptr;
}

// One deferred create, with its own copy of the name and the member ranks.
struct BacklogEntry {
    std::string group;
    std::vector<uint32_t> rankIds;
};

struct RegistryState {
    std::mutex backlogMutex;
    std::vector<BacklogEntry> backlog;  // guarded by backlogMutex
    std::mutex topoMutex;
    std::map<std::string, uint32_t> topo;  // guarded by topoMutex
    // The destroy flag for the world, which has no groupMap entry to hold spareFlag.
    std::atomic<bool> worldDestroying{false};
};

RegistryState &Registry() {
    static RegistryState *s = new RegistryState();  // never freed: used from exit paths
    return *s;
}

}  // namespace

PelkResult RimoGetCommByGroup(const char *group, std::shared_ptr<pelkComm> &comm) {
    RimoInfoTag &ctx = RimoGetCtxKivInfo();
    if (IsWorld(group)) {
        // The shared pointer is copied before it is tested, so the caller gets the same object
        // that passed the check.
        std::shared_ptr<pelkComm> world = ctx.pComm;
        if (world == nullptr) {
            PLAT_ERROR("[Get][CommByGroup]rimoInfo.pComm is null");
            return PELK_E_PTR;
        }
        comm = std::move(world);
        return PELK_OK;
    }
    std::lock_guard<std::mutex> lock(ctx.groupMutex);
    auto it = ctx.groupMap.find(group);
    if (it == ctx.groupMap.end()) {
        PLAT_WARNING("[Get][CommByGroup]group[%s] is not exist", group);
        return PELK_E_MISSING;
    }
    // An unknown group answers PELK_E_MISSING; a known group without a device communicator answers
    // PELK_E_PTR.
    if (it->second.pSubComm == nullptr) {
        PLAT_WARNING("[Get][CommByGroup]group[%s] has no device communicator", group);
        return PELK_E_PTR;
    }
    comm = it->second.pSubComm;
    return PELK_OK;
}

PelkResult PelkGetCommHandle(const char *group, std::shared_ptr<pelkComm> &comm) {
    return RimoGetCommByGroup(group, comm);
}

PelkResult GetGroupRankInfo(const char *group, uint32_t type, uint32_t index, uint32_t &value) {
    RimoInfoTag &ctx = RimoGetCtxKivInfo();
    if (IsWorld(group)) {
        if (!HasWorld(ctx)) {
            PLAT_ERROR("[Get][GroupRankInfo]no world communicator");
            return PELK_E_PTR;
        }
        // The world's group rank is its world rank, so WORLD_RANK answers the index itself. With 8
        // ranks, index 5 answers 5 and index 8 fails. Any unknown type answers PELK_E_BAD_PARAM.
        switch (type) {
            case RANK_INFO_RANK_SIZE:
                value = ctx.params.totalRanks;
                return PELK_OK;
            case RANK_INFO_GROUP_RANK:
                value = ctx.params.rank;
                return PELK_OK;
            case RANK_INFO_WORLD_RANK:
                if (index >= ctx.params.totalRanks) {
                    return PELK_E_BAD_PARAM;
                }
                value = index;
                return PELK_OK;
            case RANK_INFO_SERVER_NUM:
                value = ctx.rankTable.serverNum;
                return PELK_OK;
            default:
                return PELK_E_BAD_PARAM;
        }
    }
    std::lock_guard<std::mutex> lock(ctx.groupMutex);
    auto it = ctx.groupMap.find(group);
    if (it == ctx.groupMap.end()) {
        PLAT_WARNING("[Get][GroupRankInfo]group[%s] is not exist", group);
        return PELK_E_MISSING;
    }
    const TagPelkGroupParamsInfo &info = it->second;
    switch (type) {
        case RANK_INFO_RANK_SIZE:
            // The size comes from groupRankNum, not from the length of groupRanks.
            value = info.groupRankNum;
            return PELK_OK;
        case RANK_INFO_GROUP_RANK:
            // This process's group rank is answered only if it indexes the member list.
            if (info.groupRank >= info.groupRanks.size()) {
                return PELK_E_BAD_PARAM;
            }
            value = info.groupRank;
            return PELK_OK;
        case RANK_INFO_WORLD_RANK:
            if (index >= info.groupRanks.size()) {
                return PELK_E_BAD_PARAM;
            }
            // The index is a group rank, and groupRanks maps it to a world rank: with members
            // {4,6,9}, index 1 answers 6.
            value = info.groupRanks[index];
            return PELK_OK;
        case RANK_INFO_SERVER_NUM:
            value = info.serverNum;
            return PELK_OK;
        default:
            return PELK_E_BAD_PARAM;
    }
}

PelkResult RimoGetRankSize(const char *group, uint32_t &rankSize) {
    return GetGroupRankInfo(group, RANK_INFO_RANK_SIZE, 0, rankSize);
}

PelkResult RimoGetWorldRankFromGroupRank(const char *group, uint32_t groupRank,
                                         uint32_t &worldRank) {
    const PelkResult ret = GetGroupRankInfo(group, RANK_INFO_WORLD_RANK, groupRank, worldRank);
    // Only a rank outside the group is logged here. A missing group has already been warned about.
    if (ret == PELK_E_BAD_PARAM) {
        PLAT_ERROR("[Get][WorldRank]group rank[%u] is not in group[%s]", groupRank,
                   group == nullptr ? WORLD_GROUP : group);
    }
    return ret;
}

PelkResult RimoGetGroupRankFromWorldRank(uint32_t worldRank, const char *group,
                                         uint32_t &groupRank) {
    RimoInfoTag &ctx = RimoGetCtxKivInfo();
    if (IsWorld(group)) {
        if (!HasWorld(ctx)) {
            return PELK_E_PTR;
        }
        if (worldRank >= ctx.params.totalRanks) {
            PLAT_ERROR("[Get][GroupRank]world rank[%u] is not in the world", worldRank);
            return PELK_E_BAD_PARAM;
        }
        groupRank = worldRank;
        return PELK_OK;
    }
    std::lock_guard<std::mutex> lock(ctx.groupMutex);
    auto it = ctx.groupMap.find(group);
    if (it == ctx.groupMap.end()) {
        PLAT_WARNING("[Get][GroupRank]group[%s] is not exist", group);
        return PELK_E_MISSING;
    }
    const auto &ranks = it->second.groupRanks;
    // The position of the first match is the group rank: with members {4,6,9}, world rank 9
    // answers 2.
    auto pos = std::find(ranks.begin(), ranks.end(), worldRank);
    if (pos == ranks.end()) {
        PLAT_ERROR("[Get][GroupRank]world rank[%u] is not in group[%s]", worldRank, group);
        return PELK_E_BAD_PARAM;
    }
    groupRank = static_cast<uint32_t>(pos - ranks.begin());
    return PELK_OK;
}

PelkResult RimoQueryGroupRef(const char *group, uint32_t &count) {
    const PelkResult fault = core_faults::Take("RimoQueryGroupRef");
    if (fault != PELK_OK) {
        return fault;
    }
    if (IsWorld(group)) {
        // The world is not reference counted here, so it always answers 0.
        count = 0;
        return PELK_OK;
    }
    RimoInfoTag &ctx = RimoGetCtxKivInfo();
    std::lock_guard<std::mutex> lock(ctx.groupMutex);
    auto it = ctx.groupMap.find(group);
    if (it == ctx.groupMap.end()) {
        // An unknown group answers 0 with OK, not an error.
        count = 0;
        return PELK_OK;
    }
    // A negative counter is answered as 0.
    count = it->second.refCounter > 0 ? static_cast<uint32_t>(it->second.refCounter) : 0;
    return PELK_OK;
}

PelkResult DestroyFlag(const char *group, bool flag) {
    const PelkResult fault = core_faults::Take("DestroyFlag");
    if (fault != PELK_OK) {
        return fault;
    }
    if (IsWorld(group)) {
        // The world's flag lives in the registry, not in groupMap.
        Registry().worldDestroying.store(flag);
        return PELK_OK;
    }
    RimoInfoTag &ctx = RimoGetCtxKivInfo();
    std::lock_guard<std::mutex> lock(ctx.groupMutex);
    auto it = ctx.groupMap.find(group);
    // An unknown group is ignored and still answers OK.
    if (it != ctx.groupMap.end()) {
        it->second.spareFlag = flag;
    }
    return PELK_OK;
}

PelkResult QueryDestroyFlag(const char *group) {
    if (IsWorld(group)) {
        // Answers PELK_E_RETRY while the flag is set, for the world and for known groups alike.
        return Registry().worldDestroying.load() ? PELK_E_RETRY : PELK_OK;
    }
    RimoInfoTag &ctx = RimoGetCtxKivInfo();
    std::lock_guard<std::mutex> lock(ctx.groupMutex);
    auto it = ctx.groupMap.find(group);
    return (it != ctx.groupMap.end() && it->second.spareFlag) ? PELK_E_RETRY : PELK_OK;
}

PelkResult RimoSetGroupTopoInfo(const std::string &identifier, uint32_t rankNum) {
    const PelkResult fault = core_faults::Take("RimoSetGroupTopoInfo");
    if (fault != PELK_OK) {
        return fault;
    }
    RegistryState &s = Registry();
    std::lock_guard<std::mutex> lock(s.topoMutex);
    // Setting an identifier again overwrites its rank count.
    s.topo[identifier] = rankNum;
    return PELK_OK;
}

PelkResult RimoUnSetGroupTopoInfo(const std::string &identifier) {
    RegistryState &s = Registry();
    std::lock_guard<std::mutex> lock(s.topoMutex);
    // Unsetting an identifier that is not there does nothing.
    s.topo.erase(identifier);
    return PELK_OK;
}

PelkResult RimoGetGroupTopoInfo(const std::string &identifier, uint32_t &rankNum) {
    RegistryState &s = Registry();
    std::lock_guard<std::mutex> lock(s.topoMutex);
    auto it = s.topo.find(identifier);
    if (it == s.topo.end()) {
        return PELK_E_MISSING;
    }
    rankNum = it->second;
    return PELK_OK;
}

PelkResult RimoCreateGroup(const char *group, uint32_t rankNum, const uint32_t *rankIds) {
    if (group == nullptr) {
        PLAT_ERROR("[Create][Group]group name is null");
        return PELK_E_PTR;
    }
    // The checks run before any state is touched, so a rejected call leaves the backlog and the
    // groups unchanged.
    if (rankIds == nullptr || rankNum == 0) {
        PLAT_ERROR("[Create][Group]group[%s] has no member", group);
        return PELK_E_BAD_PARAM;
    }
    if (IsWorld(group)) {
        PLAT_ERROR("[Create][Group]group[%s] is the world group's name", group);
        return PELK_E_BAD_PARAM;
    }
    const RimoGroupCallbacks callbacks = RimoGetGroupCallbacks();
    if (callbacks.createGroup == nullptr) {
        PLAT_ERROR("[Create][Group]no group-create callback is installed");
        return PELK_E_NOT_READY;
    }
    // Copies the ranks so the request owns them after the caller's array is gone.
    std::vector<uint32_t> ranks(rankIds, rankIds + rankNum);
    {
        RegistryState &s = Registry();
        std::lock_guard<std::mutex> lock(s.backlogMutex);
        RimoInfoTag &ctx = RimoGetCtxKivInfo();
        // The check and the push both run under backlogMutex, the lock the flush takes to swap the
        // backlog out, so no swap can fall between them. groupIsInit is consulted only when pComm
        // is null.
        const bool initialised = ctx.pComm != nullptr ||
                                 (callbacks.groupIsInit != nullptr && callbacks.groupIsInit(ctx));
        if (!initialised) {
            PLAT_INFO("[Create][Group]group[%s] kept until initialisation", group);
            s.backlog.push_back(BacklogEntry{group, std::move(ranks)});
            return PELK_OK;
        }
    }
    // Called outside the backlog lock, with the copied ranks.
    return callbacks.createGroup(group, ranks);
}

PelkResult RimoDestroyGroup(const char *group) {
    if (group == nullptr) {
        PLAT_ERROR("[Destroy][Group]group name is null");
        return PELK_E_PTR;
    }
    if (IsWorld(group)) {
        PLAT_ERROR("[Destroy][Group]group[%s] is the world group", group);
        return PELK_E_BAD_PARAM;
    }
    const RimoGroupCallbacks callbacks = RimoGetGroupCallbacks();
    if (callbacks.destroyGroup == nullptr) {
        PLAT_ERROR("[Destroy][Group]no group-destroy callback is installed");
        return PELK_E_NOT_READY;
    }
    // Called only when a destroy callback is installed; otherwise PELK_E_NOT_READY is returned.
    return callbacks.destroyGroup(group);
}

PelkResult RimoFlushBackloggedGroups() {
    // A fault is returned before the backlog is touched, so the entries stay for a later flush.
    const PelkResult fault = core_faults::Take("RimoFlushBackloggedGroups");
    if (fault != PELK_OK) {
        return fault;
    }
    std::vector<BacklogEntry> backlog;
    {
        RegistryState &s = Registry();
        std::lock_guard<std::mutex> lock(s.backlogMutex);
        // Swapped out so the callbacks run without the lock. Requests arriving meanwhile go into
        // the now-empty backlog.
        backlog.swap(s.backlog);
    }
    if (backlog.empty()) {
        return PELK_OK;
    }
    const RimoGroupCallbacks callbacks = RimoGetGroupCallbacks();
    // With no callback installed, the entries already taken are dropped, not put back.
    if (callbacks.createGroup == nullptr) {
        PLAT_ERROR("[Create][Group]no group-create callback is installed");
        return PELK_E_NOT_READY;
    }
    for (const auto &entry : backlog) {
        const PelkResult ret = callbacks.createGroup(entry.group, entry.rankIds);
        // Stops at the first failure. Entries after it are neither created nor put back.
        if (ret != PELK_OK) {
            PLAT_ERROR("[Create][Group]backlogged group[%s] failed, ret[%d]", entry.group.c_str(),
                       ret);
            return ret;
        }
    }
    return PELK_OK;
}

void RimoDestroy() {
    (void)core_faults::Take("RimoDestroy");
    RimoInfoTag &ctx = RimoGetCtxKivInfo();
    const RimoGroupCallbacks callbacks = RimoGetGroupCallbacks();
    // The device callback runs first, while the context is still intact.
    if (callbacks.destroyOneDevice != nullptr) {
        (void)callbacks.destroyOneDevice(ctx);
    }
    std::map<std::string, TagPelkGroupParamsInfo> groups;
    {
        std::lock_guard<std::mutex> lock(ctx.groupMutex);
        // Swapped out under the lock and cleared outside it, so sub-communicators are released
        // without groupMutex held.
        groups.swap(ctx.groupMap);
    }
    groups.clear();  // sub-communicators end here unless an operation still holds one
    ctx.pCommBase.reset();
    ctx.pComm.reset();
    // The rest of the context is reset without taking groupMutex.
    ctx.rankTable = tagRankTable();
    ctx.params = TagPELKCollectiveParams();
    ctx.isRimoInit = false;
    ctx.topoDetectServerMap.clear();
    ctx.topoDetectAgentMap.clear();
    RegistryState &s = Registry();
    {
        std::lock_guard<std::mutex> lock(s.backlogMutex);
        s.backlog.clear();
    }
    {
        std::lock_guard<std::mutex> lock(s.topoMutex);
        s.topo.clear();
    }
    // The world's destroy flag is cleared, so the next initialisation starts with QueryDestroyFlag
    // answering OK.
    s.worldDestroying.store(false);
}

}  // namespace pelk
