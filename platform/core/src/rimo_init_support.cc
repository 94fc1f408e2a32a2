/*
 * Setup steps for a communicator built from a rank table. They copy profiling options into the
 * parameters, log the table, set the workflow mode, check the table's shape and parse it without a
 * device type. Each step that does work first calls core_faults::Take with its own name, and
 * returns any result other than PELK_OK before it touches its inputs. InitEnvConfig and
 * RimoCheckrtMemcpyAddrAsync do nothing and return PELK_OK.
 */
#include "core/rimo_init_support.h"

#include <map>
#include <set>

#include "core/cluster_info.h"
#include "core/external_input.h"
#include "core_api_faults.h"
#include "log/plat_log.h"

namespace pelk {

PelkResult InitRimoMiscInfo(TagPELKCollectiveParams &params, const char *rankTable) {
    const PelkResult fault = core_faults::Take("InitRimoMiscInfo");
    if (fault != PELK_OK) {
        return fault;
    }
    // rankTable is only checked for null here; its text is not read.
    if (rankTable == nullptr) {
        PLAT_ERROR("[Init][MiscInfo]rankTable is null");
        return PELK_E_PTR;
    }
    // Outside profiling mode, profilingOption keeps whatever value the caller left in it.
    if (GetExternalInputProfilingMode()) {
        params.profilingOption = GetExternalInputProfilingOption();
    }
    // Runs on every call that gets past the null check, so a second call also clears the flag.
    params.nicInitialized = false;
    return PELK_OK;
}

PelkResult InitEnvConfig() {
    return PELK_OK;
}

PelkResult ShowRanktableConfigInfo(bool show, const TagPELKCollectiveParams &params,
                                   const tagRankTable &rankTable) {
    const PelkResult fault = core_faults::Take("ShowRanktableConfigInfo");
    if (fault != PELK_OK) {
        return fault;
    }
    // The same lines are always written; show only raises them from debug to info level.
    const int level = show ? WLOG_INFO : WLOG_DEBUG;
    PLAT_LOG(level,
             "[Show][RankTable]rankNum[%u], serverNum[%u], deviceNum[%u], nicDeploy[%d], "
             "rank[%u], serverId[%s]",
             rankTable.rankNum, rankTable.serverNum, rankTable.deviceNum,
             static_cast<int>(rankTable.nicDeploy), params.rank, params.serverId.c_str());
    // One line per rankList entry, in list order.
    for (const auto &r : rankTable.rankList) {
        PLAT_LOG(level, "[Show][RankTable]rankId[%u], serverId[%s], devicePhyId[%d], hostIp[%s]",
                 r.rankId, r.serverId.c_str(), r.deviceInfo.devicePhyId,
                 r.hostIp.GetReadableAddress());
    }
    return PELK_OK;
}

PelkResult InitWorkflowMode(uint32_t mode) {
    const PelkResult fault = core_faults::Take("InitWorkflowMode");
    if (fault != PELK_OK) {
        return fault;
    }
    SetWorkflowMode(mode);
    return PELK_OK;
}

PelkResult RimoCheckrtMemcpyAddrAsync() {
    return PELK_OK;
}

PelkResult CheckRankTableConfigInfo(const std::vector<tagRankInfo> &rankList, uint32_t rankNum,
                                    uint32_t serverNum) {
    const PelkResult fault = core_faults::Take("CheckRankTableConfigInfo");
    if (fault != PELK_OK) {
        return fault;
    }
    // The entry count must equal rankNum exactly; rankList.size() 8 with rankNum 7 fails.
    if (rankList.size() != rankNum) {
        PLAT_ERROR("[Check][RankTable]%zu entries for rankNum[%u]", rankList.size(), rankNum);
        return PELK_E_BAD_PARAM;
    }
    // Maps server id to the physical device ids seen on it. operator[] runs before the host check,
    // so a server whose ranks are all HOST_DEVICE_ID still counts, with an empty set.
    std::map<std::string, std::set<int32_t>> devicesOfServer;
    for (const auto &r : rankList) {
        auto &devices = devicesOfServer[r.serverId];
        if (r.deviceInfo.devicePhyId == HOST_DEVICE_ID) {
            continue;
        }
        if (!devices.insert(r.deviceInfo.devicePhyId).second) {
            PLAT_ERROR("[Check][RankTable]device[%d] appears twice on server[%s]",
                       r.deviceInfo.devicePhyId, r.serverId.c_str());
            return PELK_E_BAD_PARAM;
        }
    }
    // Fewer distinct servers than serverNum is accepted; only more fails.
    if (devicesOfServer.size() > serverNum) {
        PLAT_ERROR("[Check][RankTable]members span %zu servers, serverNum[%u]",
                   devicesOfServer.size(), serverNum);
        return PELK_E_BAD_PARAM;
    }
    // Every server must hold as many distinct devices as the first server in id order. For
    // example, "a" {0,1} with "b" {0,1} passes, while "b" {0} fails.
    if (serverNum > 1) {
        const size_t first = devicesOfServer.begin()->second.size();
        for (const auto &s : devicesOfServer) {
            if (s.second.size() != first) {
                PLAT_ERROR("[Check][RankTable]server[%s] holds %zu devices, another %zu",
                           s.first.c_str(), s.second.size(), first);
                return PELK_E_BAD_PARAM;
            }
        }
    }
    return PELK_OK;
}

PelkResult CfgGetClusterInfoWithoutDev(const std::string &rankTableText,
                                       const std::string &identify, TagPELKCollectiveParams &params,
                                       tagRankTable &rankTable) {
    const PelkResult fault = core_faults::Take("CfgGetClusterInfoWithoutDev");
    if (fault != PELK_OK) {
        return fault;
    }
    // No device type is known here: the ranks keep the device ids of the text.
    return CfgGetClusterInfo(rankTableText, identify, params, rankTable, DEV_TYPE_UNSET);
}

}  // namespace pelk
