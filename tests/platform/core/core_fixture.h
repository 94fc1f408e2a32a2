// Rank tables and a process context made by hand for the core library's tests.
#ifndef PELK_TESTS_PLATFORM_CORE_CORE_FIXTURE_H
#define PELK_TESTS_PLATFORM_CORE_CORE_FIXTURE_H

#include <memory>
#include <string>
#include <vector>

#include "core/pelk_comm.h"
#include "core/rimo_context.h"
#include "core/rimo_group.h"
#include "pelk/rimo_info.h"

namespace core_fixture {

// A rank table of ranks on servers: serverOfRank[i] is the server id of rank i; device
// physical ids count up per server from 0 (or -1 for every rank when hostRanks).
inline pelk::tagRankTable MakeTable(const std::vector<std::string> &serverOfRank,
                                    bool hostRanks = false) {
    pelk::tagRankTable table;
    std::vector<std::string> servers;
    for (size_t i = 0; i < serverOfRank.size(); ++i) {
        pelk::tagRankInfo r;
        r.rankId = static_cast<uint32_t>(i);
        r.serverId = serverOfRank[i];
        int32_t local = 0;
        for (size_t k = 0; k < i; ++k) {
            local += serverOfRank[k] == serverOfRank[i] ? 1 : 0;
        }
        r.localRank = static_cast<uint32_t>(local);
        r.deviceInfo.devicePhyId = hostRanks ? -1 : local;
        bool known = false;
        for (const auto &s : servers) {
            known = known || s == serverOfRank[i];
        }
        if (!known) {
            servers.push_back(serverOfRank[i]);
        }
        if (!hostRanks) {
            ++table.deviceNum;
        }
        table.rankList.push_back(r);
    }
    table.rankNum = static_cast<uint32_t>(serverOfRank.size());
    table.serverNum = static_cast<uint32_t>(servers.size());
    return table;
}

// Puts a started device world communicator for `rank` of `table` into the context.
inline std::shared_ptr<pelk::pelkComm> InstallDeviceWorld(const pelk::tagRankTable &table,
                                                          uint32_t rank) {
    RimoInfoTag &ctx = RimoGetCtxKivInfo();
    ctx.rankTable = table;
    ctx.params = TagPELKCollectiveParams();
    ctx.params.rank = rank;
    ctx.params.realUserRank = rank;
    ctx.params.totalRanks = table.rankNum;
    ctx.params.logicDevId = 0;
    ctx.params.deviceType = DEV_TYPE_1;
    ctx.params.serverId = table.rankList[rank].serverId;
    auto world = std::make_shared<pelk::pelkComm>(0, 0, "pelk_world_group");
    if (world->init(ctx.params, ctx.rankTable) != PELK_OK) {
        return nullptr;
    }
    ctx.pComm = world;
    return world;
}

// Enters a group in the context's group map as the group-create callback would.
inline void InsertGroup(const std::string &name, const std::vector<uint32_t> &ranks,
                        uint32_t groupRank, std::shared_ptr<pelk::pelkComm> sub) {
    TagPelkGroupParamsInfo info;
    info.worldRank = RimoGetCtxKivInfo().params.rank;
    info.groupRank = groupRank;
    info.groupRankNum = static_cast<uint32_t>(ranks.size());
    info.groupRanks = ranks;
    info.serverNum = 1;
    info.pSubComm = std::move(sub);
    RimoInfoTag &ctx = RimoGetCtxKivInfo();
    std::lock_guard<std::mutex> lock(ctx.groupMutex);
    ctx.groupMap.emplace(name, info);
}

}  // namespace core_fixture

#endif
