// Core half of the implementation object: the rank list, the rank-table checks and the
// server and module topology.
#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "comm/pelk_impl_base.h"
#include "common/pelk_log.h"
#include "core/external_input.h"
#include "errmgr/error_manager.h"
#include "infra/device_family.h"
#include "infra/dl_functions.h"
#include "infra/sal.h"
#include "runtime/orla_runtime.h"

namespace pelk {
namespace {

// Builds and checks the rank view of a communicator from a parsed rank table, then derives the
// server and module layout that other code reads from this object's fields. GetRankInfoList starts
// from servRankInfo_, the per-server map that TransformRankInfoByServerId fills with trimmed
// server ids and device-id-sorted entries. It validates the table, flattens the map into
// rankInfoList_ and sorts it by user rank. The topology methods set serverId_, serverNum_,
// deviceNumPerServer_, moduleNum_ and meshAggregationRankSize_. Several of them read fields that
// others set: GetInnerServerAverageDevice needs serverId_, GetModuleIdx needs isDiffDeviceModule_,
// and the mesh size needs servRankInfo_.
constexpr uint32_t MODULE_DEVICE_SPLIT = 8;  // device ids from 8 on form the second module
constexpr uint32_t PLANE_MASK = 7;           // low three bits of a device id: its plane
constexpr uint32_t PELK_INVALID_SERVER_IDX = 0xFFFFFFFFU;

}  // namespace

// ---- Rank list ----

PelkResult PelkImplBase::GetRankInfoList(const tagRankTable &rankTable) {
    // The check runs over servRankInfo_, not over rankTable.rankList, so the map must already be
    // filled; with an empty map the loop below adds nothing.
    PELK_CHK(CheckRankTable(rankTable, servRankInfo_));
    PELK_CHK(DlHalFunction::GetInstance().DlHalFunctionInit());
    DevType halDeviceType = DEV_TYPE_UNSET;
    // Only device 0 is queried, and its type is stamped on every rank in the table, local or
    // remote.
    PELK_CHK(orlaHalGetDeviceType(0, halDeviceType));
    PELK_INFO("[GetRankInfoList]get device type is[%lld]", static_cast<long long>(halDeviceType));
    // Cleared so that a repeated call rebuilds the list instead of appending a second copy.
    rankInfoList_.clear();
    for (const auto &server : servRankInfo_) {
        const std::vector<tagRankInfo> &entries = server.second;
        for (uint32_t i = 0; i < entries.size(); ++i) {
            const tagRankInfo &entry = entries[i];
            TagRankInfo rank;
            rank.userRank = entry.rankId;
            rank.worldRank = entry.rankId;
            rank.deviceType = halDeviceType;
            PELK_CHK(CheckDeviceType(rank.deviceType));
            // The physical-id range check is skipped only when the HAL reports DEV_TYPE_2 while
            // this object is configured as DEV_TYPE_4.
            if (!(halDeviceType == DEV_TYPE_2 && deviceType_ == DEV_TYPE_4)) {
                PELK_CHK(CheckDevPhyId(entry.deviceInfo.devicePhyId));
            }
            rank.devicePhyId = entry.deviceInfo.devicePhyId;
            rank.serverId = entry.serverId;
            rank.serverIdx = entry.serverIdx;
            rank.hostIp = entry.hostIp;
            rank.hostPort = entry.hostPort;
            rank.localRank = entry.localRank;
            rank.superPodId = entry.superPodId;
            // i is the entry's position inside its own server's device-id-sorted list, not its
            // global rank. rank.nicList is then assigned from nicList_ as it stands after this
            // call.
            PELK_CHK(GetNicInfo(rankTable.nicDeploy, i, entries, rank));
            rank.nicList = nicList_;
            rankInfoList_.push_back(std::move(rank));
        }
    }
    // A failure here leaves rankInfoList_ filled but rejected.
    PELK_CHK(SortRankInfoList());
    return PELK_OK;
}

// After sorting, each user rank must equal its index, so the ranks must be exactly 0..N-1 with
// each value once. For example {2,0,1} sorts to 0,1,2 and passes; {0,2} fails at index 1; {0,0}
// fails at index 1 as well.
PelkResult PelkImplBase::SortRankInfoList() {
    std::sort(rankInfoList_.begin(), rankInfoList_.end(), CompareWithUserRank);
    for (uint32_t i = 0; i < rankInfoList_.size(); ++i) {
        if (rankInfoList_[i].userRank != i) {
            PELK_ERROR(
                "[PelkImplBase][SortRankInfoList]errNo[0x%016llx] index[%u] != "
                "rankInfoList.userRank[%u]",
                PelkLibErrNo(PELK_E_BAD_PARAM), i, rankInfoList_[i].userRank);
            return PELK_E_BAD_PARAM;
        }
    }
    return PELK_OK;
}

bool PelkImplBase::CompareWithUserRank(const TagRankInfo &left, const TagRankInfo &right) {
    return left.userRank < right.userRank;
}

PelkResult PelkImplBase::CheckRankTable(
    const tagRankTable &rankTable,
    const std::map<std::string, std::vector<tagRankInfo>> &servRankInfo) {
    // The nicDeploy range is checked before any early return, so every mode is held to it.
    if (CheckNicDeploy(rankTable.nicDeploy, deviceType_) != PELK_OK) {
        PELK_ERROR("[Check][RankTable]errNo[0x%016llx] nicDeploy[%d] out of range[%d, %d]",
                   PelkLibErrNo(PELK_E_BAD_PARAM), static_cast<int32_t>(rankTable.nicDeploy),
                   NIC_DEPLOYMENT_HOST, NIC_DEPLOYMENT_DEVICE);
        return PELK_E_BAD_PARAM;
    }
    // Heterogeneous, NoraP and RPC-mode communicators skip all the device-count checks that
    // follow.
    if (isHeterogComm_ || IsNoraPDevice() || workmode_ == PELK_WORKMODE_RPC) {
        return PELK_OK;
    }
    // A table without entries has no server to judge: nothing to check.
    if (servRankInfo.empty()) {
        return PELK_OK;
    }
    const auto &first = *servRankInfo.begin();
    uint32_t devNum0 = 0;
    // The first map entry, which is the smallest trimmed server id, is the reference the other
    // servers are compared with.
    PELK_CHK(GetDevNum(first.second, devNum0));
    bool sameCount = true;
    for (const auto &server : servRankInfo) {
        uint32_t devNum = 0;
        PELK_CHK(GetDevNum(server.second, devNum));
        if (devNum != devNum0) {
            // Unequal per-server counts only warn. They also disable the total check below,
            // because no single product describes the table then.
            PELK_WARNING(
                "[Check][RankTable] devnum isn't same,(serverA:[%s],serverB:[%s])"
                "devNum(%u, %u)",
                first.first.c_str(), server.first.c_str(), devNum0, devNum);
            sameCount = false;
        }
    }
    // The product is taken in 64 bits so a large count cannot wrap. Example: 2 servers with 8
    // devices need deviceNum 16; a table saying 15 is rejected.
    const unsigned long long product = static_cast<unsigned long long>(devNum0) *
                                       static_cast<unsigned long long>(servRankInfo.size());
    if (sameCount && static_cast<unsigned long long>(rankTable.deviceNum) != product) {
        PELK_WARNING(
            "[Check][RankTable]errNo[0x%016llx] devnum  isn't same, number in "
            "rankTable:[%u], actual:[%llu]",
            PelkLibErrNo(PELK_E_BAD_PARAM), rankTable.deviceNum, product);
        return PELK_E_BAD_PARAM;
    }
    auto mirz = linkTypeRankPeers_.find(LINK_TYPE_MIRZ);
    const bool noMirzPeers = mirz == linkTypeRankPeers_.end() || mirz->second.empty();
    // The per-server count rule applies only when MIRZ peers exist, the servers hold more than 2
    // devices and the type is neither DEV_TYPE_2 nor DEV_TYPE_4.
    if (noMirzPeers || devNum0 <= 2 || deviceType_ == DEV_TYPE_2 || deviceType_ == DEV_TYPE_4) {
        return PELK_OK;
    }
    if (CheckDevCount(devNum0) != PELK_OK) {
        PELK_ERROR("[Check][RankTable]errNo[0x%016llx] devnum  is invalid in server.",
                   PelkLibErrNo(PELK_E_BAD_PARAM));
        return PELK_E_BAD_PARAM;
    }
    return PELK_OK;
}

PelkResult PelkImplBase::CheckNicDeploy(NICDeployment nicDeploy, DevType deviceType) const {
    (void)deviceType;
    if (nicDeploy != NIC_DEPLOYMENT_HOST && nicDeploy != NIC_DEPLOYMENT_DEVICE) {
        PELK_ERROR("[Check][NicDeploy]errNo[0x%016llx] nicDeploy[%u] out of range[%d, %d]",
                   PelkLibErrNo(PELK_E_BAD_PARAM), static_cast<uint32_t>(nicDeploy),
                   NIC_DEPLOYMENT_HOST, NIC_DEPLOYMENT_DEVICE);
        return PELK_E_BAD_PARAM;
    }
    return PELK_OK;
}

// Accepts a count no greater than PELK_MAX_SERVER_DEVICE_NUM that is also a nonzero power of two.
// So 4 and 8 pass and 6 fails, whatever the reported text says.
PelkResult PelkImplBase::CheckDevCount(uint32_t devNum) {
    if (devNum > PELK_MAX_SERVER_DEVICE_NUM) {
        PELK_ERROR("[Check][DevCount]errNo[0x%016llx] devNum[%u] out of range[%u, %u]",
                   PelkLibErrNo(PELK_E_BAD_PARAM), devNum, 0U, PELK_MAX_SERVER_DEVICE_NUM);
        return PELK_E_BAD_PARAM;
    }
    if (Check2N(devNum)) {
        return PELK_OK;
    }
    // A user-facing report is raised in addition to the log line, and only for the power-of-two
    // failure, not for the upper-bound one.
    ErrorManager::GetInstance().ZulReportErrMessage(
        "EI0004", std::vector<std::string>({"error_reason", "ranktable_path"}),
        std::vector<std::string>(
            {"devNum must be divisible by 8, or equal to 1, 2 or 4, please check devNum",
             "The ranktable path configured in the training can be found in the journals."}));
    PELK_ERROR(
        "[Check][DevCount]errNo[0x%016llx] devNum[%u] devNum must be divisible by 8, or "
        "equal to 1, 2 or 4",
        PelkLibErrNo(PELK_E_BAD_PARAM), devNum);
    return PELK_E_BAD_PARAM;
}

bool PelkImplBase::Check2N(uint32_t num) const {
    // n & (n-1) clears the lowest set bit, so the result is zero only for a single set bit: 8&7 is
    // 0, while 6&5 is 4. Zero is excluded separately because 0&(0-1) is also 0.
    return num != 0 && (num & (num - 1)) == 0;
}

PelkResult PelkImplBase::CheckDevPhyId(const int32_t &devicePhyId) const {
    // HOST_DEVICE_ID is the lower bound, so host ranks pass this check.
    if (devicePhyId < HOST_DEVICE_ID || devicePhyId > PELK_MAX_DEVICE_PHY_ID) {
        PELK_ERROR("[Check][DevPhyId]errNo[0x%016llx] devicePhyId[%d] out of range[-1, %d]",
                   PelkLibErrNo(PELK_E_BAD_PARAM), devicePhyId, PELK_MAX_DEVICE_PHY_ID);
        return PELK_E_BAD_PARAM;
    }
    return PELK_OK;
}

PelkResult PelkImplBase::CheckSingleServerComm(const std::vector<tagRankInfo> &rankList) const {
    // The check only applies to one server split into two modules, and only when the external
    // intra-RoCE switch is 0.
    if (serverNum_ != 1 || moduleNum_ != 2 || GetExternalInputIntraRoceSwitch() != 0) {
        return PELK_OK;
    }
    std::vector<int32_t> module0;
    std::vector<int32_t> module1;
    for (const tagRankInfo &entry : rankList) {
        const int32_t id = entry.deviceInfo.devicePhyId;
        if (id == HOST_DEVICE_ID) {
            continue;
        }
        (id < static_cast<int32_t>(MODULE_DEVICE_SPLIT) ? module0 : module1).push_back(id);
    }
    // After sorting, the k-th device of each module is paired with the k-th of the other.
    std::sort(module0.begin(), module0.end());
    std::sort(module1.begin(), module1.end());
    if (module0.size() != module1.size()) {
        PELK_ERROR(
            "[Check][SingleServerComm]errNo[0x%016llx]. In Q+T serverNum_[%d], moduleNum_[%d] "
            "case: deviceNum in module0:[%d] not equal to deviceNum in module1:[%d]",
            PelkLibErrNo(PELK_E_UNSUPPORTED), static_cast<int32_t>(serverNum_),
            static_cast<int32_t>(moduleNum_), static_cast<int32_t>(module0.size()),
            static_cast<int32_t>(module1.size()));
        return PELK_E_UNSUPPORTED;
    }
    // Paired devices must share the low three bits. {0,1} with {8,9} passes (0=0, 1=1); {0,1} with
    // {9,10} fails on the first pair (0 against 1).
    for (size_t k = 0; k < module0.size(); ++k) {
        if ((static_cast<uint32_t>(module0[k]) & PLANE_MASK) !=
            (static_cast<uint32_t>(module1[k]) & PLANE_MASK)) {
            PELK_ERROR(
                "[Check][SingleServerComm]errNo[0x%016llx]. In Q+T serverNum_[%d], "
                "moduleNum_[%d] case: deviceId[%d] in module0 and deviceId[%d] in module1 "
                "are not on the same plane",
                PelkLibErrNo(PELK_E_UNSUPPORTED), static_cast<int32_t>(serverNum_),
                static_cast<int32_t>(moduleNum_), module0[k], module1[k]);
            return PELK_E_UNSUPPORTED;
        }
    }
    return PELK_OK;
}

// ---- Server and module topology ----

PelkResult PelkImplBase::GetServerId(const tagRankTable &rankTable) {
    for (const tagRankInfo &entry : rankTable.rankList) {
        // The first entry whose rankId is this object's own user rank decides the server; any
        // later duplicates are ignored.
        if (entry.rankId == userRank_) {
            serverId_ = entry.serverId;
            superPodId_ = entry.superPodId;
            if (entry.deviceInfo.devicePhyId == HOST_DEVICE_ID) {
                // The flag is only ever set here, never cleared.
                isHostRank_ = true;
            }
            break;
        }
    }
    // The error fires whenever serverId_ is still empty after the scan, which includes a matched
    // entry whose serverId is empty.
    if (serverId_.empty()) {
        PELK_ERROR("[Get][ServerId]GetServerId fail");
        return PELK_E_BAD_PARAM;
    }
    return PELK_OK;
}

PelkResult PelkImplBase::GetServerNum(const std::vector<tagRankInfo> &rankList) {
    // Counts distinct serverId strings as given, without the trimming that
    // TransformRankInfoByServerId applies.
    std::set<std::string> servers;
    for (const tagRankInfo &entry : rankList) {
        servers.insert(entry.serverId);
    }
    serverNum_ = static_cast<uint32_t>(servers.size());
    return PELK_OK;
}

PelkResult PelkImplBase::GetInnerServerAverageDevice(const tagRankTable &rankTable) {
    deviceNumPerServer_ = 0;
    bool allDirect = true;
    const std::vector<tagRankInfo> &entries = rankTable.rankList;
    const bool queryLinks = !isHeterogComm_ && !IsNoraPDevice();
    for (size_t i = 0; i < entries.size(); ++i) {
        const tagRankInfo &a = entries[i];
        if (a.deviceInfo.devicePhyId == HOST_DEVICE_ID) {
            // Set when the table holds a host rank on any server, not only on this one.
            isHaveCpuRank_ = true;
        }
        if (a.serverId != serverId_ || a.deviceInfo.devicePhyId == HOST_DEVICE_ID) {
            continue;
        }
        ++deviceNumPerServer_;
        if (!queryLinks) {
            continue;
        }
        // Starting j at i+1 queries each unordered pair of local devices once.
        for (size_t j = i + 1; j < entries.size(); ++j) {
            const tagRankInfo &b = entries[j];
            if (b.serverId != serverId_ || b.deviceInfo.devicePhyId == HOST_DEVICE_ID) {
                continue;
            }
            LinkTypeInServer linkType = static_cast<LinkTypeInServer>(0);
            PELK_CHK(orlaGetPairDeviceLinkType(static_cast<uint32_t>(a.deviceInfo.devicePhyId),
                                               static_cast<uint32_t>(b.deviceInfo.devicePhyId),
                                               linkType));
            // Any nonzero link type for any pair marks the server as not fully direct.
            if (static_cast<int32_t>(linkType) != 0) {
                allDirect = false;
            }
        }
    }
    // For DEV_TYPE_2 with a non-direct pair, aggregation covers half the server, rounded down. For
    // example 8 devices give 4, and 7 give 3.
    deviceNumPerAggregation_ =
        (deviceType_ == DEV_TYPE_2 && !allDirect) ? deviceNumPerServer_ / 2 : deviceNumPerServer_;
    return PELK_OK;
}

PelkResult PelkImplBase::GetInnerServerAverageDevice(const std::vector<TagRankInfo> &rankList) {
    deviceNumPerServer_ = 0;
    bool allDirect = true;
    // Unlike the table overload, link queries are also skipped once isHaveCpuRank_ has been set.
    const bool queryLinks = !isHeterogComm_ && !IsNoraPDevice() && !isHaveCpuRank_;
    for (size_t i = 0; i < rankList.size(); ++i) {
        const TagRankInfo &a = rankList[i];
        if (a.serverId != serverId_ || a.devicePhyId == HOST_DEVICE_ID) {
            continue;
        }
        ++deviceNumPerServer_;
        if (!queryLinks) {
            continue;
        }
        for (size_t j = i + 1; j < rankList.size(); ++j) {
            const TagRankInfo &b = rankList[j];
            // Only the server id is checked here; host entries are filtered for a but not for b.
            if (b.serverId != serverId_) {
                continue;
            }
            LinkTypeInServer linkType = static_cast<LinkTypeInServer>(0);
            PELK_CHK(orlaGetPairDeviceLinkType(static_cast<uint32_t>(a.devicePhyId),
                                               static_cast<uint32_t>(b.devicePhyId), linkType));
            if (static_cast<int32_t>(linkType) != 0) {
                allDirect = false;
            }
        }
    }
    // A server holding only a CPU rank is counted as one device, so later division or sizing does
    // not see zero.
    if (deviceNumPerServer_ == 0 && isHaveCpuRank_) {
        deviceNumPerServer_ = 1;
    }
    deviceNumPerAggregation_ =
        (deviceType_ == DEV_TYPE_2 && !allDirect) ? deviceNumPerServer_ / 2 : deviceNumPerServer_;
    return PELK_OK;
}

PelkResult PelkImplBase::TransformRankInfoByServerId(
    const std::vector<tagRankInfo> &rankList,
    std::map<std::string, std::vector<tagRankInfo>> &servRankInfo) const {
    for (const tagRankInfo &entry : rankList) {
        // Entries are appended to whatever the map already holds; the map is not cleared first.
        servRankInfo[SalTrim(entry.serverId)].push_back(entry);
    }
    for (auto &server : servRankInfo) {
        // Each server's entries are sorted by physical id, which is what GetNicInfo's index and
        // the device-count checks rely on.
        std::sort(server.second.begin(), server.second.end(), CompareWithDevicePhyId);
    }
    return PELK_OK;
}

// Returns true only when the list holds ids on both sides of 8. An empty list, or one with all ids
// below 8, gives false.
bool PelkImplBase::IsDiffDeviceModule(const std::vector<tagRankInfo> &rankList) const {
    if (rankList.empty()) {
        PELK_INFO("[IsDiffDeviceModule] rankList.size() is 0");
        return false;
    }
    bool low = false;
    bool high = false;
    for (const tagRankInfo &entry : rankList) {
        if (entry.deviceInfo.devicePhyId < static_cast<int32_t>(MODULE_DEVICE_SPLIT)) {
            low = true;
        } else {
            high = true;
        }
    }
    return low && high;
}

PelkResult PelkImplBase::GetModuleIdx(const tagRankInfo &rankInfo, uint32_t &moduleIdx) {
    if (rankInfo.serverIdx == PELK_INVALID_SERVER_IDX) {
        PELK_ERROR("serverIdx is invalid:[%u], rankId:[%u]", rankInfo.serverIdx, rankInfo.rankId);
        return PELK_E_BAD_PARAM;
    }
    if (deviceType_ == DEV_TYPE_UNSET) {
        PELK_ERROR("deviceType_ is invalid:[%d], rankId:[%u]", static_cast<int32_t>(deviceType_),
                   rankInfo.rankId);
        return PELK_E_BAD_PARAM;
    }
    // In the split-module case each server holds two modules. Example: serverIdx 3 gives module 6
    // for device 2 and module 7 for device 10.
    if (deviceType_ == DEV_TYPE_2 && isDiffDeviceModule_) {
        const int64_t idx =
            static_cast<int64_t>(rankInfo.serverIdx) * 2 +
            rankInfo.deviceInfo.devicePhyId / static_cast<int32_t>(MODULE_DEVICE_SPLIT);
        moduleIdx = static_cast<uint32_t>(idx);
        if (moduleIdx == PELK_INVALID_SERVER_IDX) {
            PELK_ERROR("GetModuleIdx failed. moduleIdx:[%d], rankId:[%u]",
                       static_cast<int32_t>(moduleIdx), rankInfo.rankId);
            return PELK_E_BAD_PARAM;
        }
        return PELK_OK;
    }
    // Otherwise a module is a whole server.
    moduleIdx = rankInfo.serverIdx;
    return PELK_OK;
}

PelkResult PelkImplBase::GetModuleInfo(const std::vector<tagRankInfo> &rankList) {
    // Must run before GetModuleIdx below, which reads isDiffDeviceModule_.
    isDiffDeviceModule_ = IsDiffDeviceModule(rankList);
    multiModuleDiffDeviceNumMode_ = false;
    moduleNum_ = serverNum_;
    std::map<uint32_t, std::vector<const tagRankInfo *>> modules;
    for (const tagRankInfo &entry : rankList) {
        uint32_t idx = 0;
        // The index is validated for every entry, host ranks included, before host ranks are
        // skipped from grouping.
        PELK_CHK(GetModuleIdx(entry, idx));
        if (entry.deviceInfo.devicePhyId == HOST_DEVICE_ID) {
            continue;
        }
        modules[idx].push_back(&entry);
    }
    // With no device ranks, moduleNum_ keeps the server count set above.
    if (modules.empty()) {
        return PELK_OK;
    }
    moduleNum_ = static_cast<uint32_t>(modules.size());
    // The module with the smallest index is the reference size. Module sizes {8,8,4} turn the
    // mixed-count mode on.
    const size_t firstSize = modules.begin()->second.size();
    for (const auto &module : modules) {
        PELK_INFO("module[%d] contains [%d]devices", static_cast<int32_t>(module.first),
                  static_cast<int32_t>(module.second.size()));
        for (const tagRankInfo *entry : module.second) {
            PELK_INFO(
                "moduleIdx[%d] Info: rankId[%d], serverId[%s], serverIdx[%d], devicePhyId[%d]",
                static_cast<int32_t>(module.first), static_cast<int32_t>(entry->rankId),
                entry->serverId.c_str(), static_cast<int32_t>(entry->serverIdx),
                entry->deviceInfo.devicePhyId);
        }
        if (module.second.size() != firstSize) {
            multiModuleDiffDeviceNumMode_ = true;
            PELK_RUN_INFO("different module contains different numbers of cards:[%d]",
                          static_cast<int32_t>(multiModuleDiffDeviceNumMode_));
        }
    }
    return PELK_OK;
}

uint32_t PelkImplBase::GetSuperPodNum(const std::vector<TagRankInfo> &rankList) const {
    // Only DEV_TYPE_4 has super pods; other types report 0.
    if (deviceType_ != DEV_TYPE_4) {
        PELK_DEBUG("deviceType is not match superPod.");
        return 0;
    }
    std::set<std::string> pods;
    for (uint32_t i = 0; i < rankList.size(); ++i) {
        // One rank without a super pod id makes the whole count 0.
        if (rankList[i].superPodId.empty()) {
            PELK_DEBUG("ranks[%u] superPodId[%s] is empty, set superPodNum to zero", i,
                       rankList[i].superPodId.c_str());
            return 0;
        }
        pods.insert(rankList[i].superPodId);
    }
    // An empty list reaches here with an empty set and returns 0.
    return static_cast<uint32_t>(pods.size());
}

// For each non-empty server, devices are split at halfDevNum. A server spanning both halves
// contributes its lower-half count; otherwise it contributes its full size. The smallest
// contribution wins. Example with halfDevNum 8: servers {0-3, 8-11} and {0-7} give 4 and 8, so the
// result is 4.
uint32_t PelkImplBase::CalMeshAggRankSize(int32_t halfDevNum) const {
    uint32_t size = 0xFFFFFFFFU;
    for (const auto &server : servRankInfo_) {
        uint32_t n = static_cast<uint32_t>(server.second.size());
        if (n == 0) {
            continue;
        }
        uint32_t below = 0;
        uint32_t above = 0;
        for (const tagRankInfo &entry : server.second) {
            if (entry.deviceInfo.devicePhyId < halfDevNum) {
                ++below;
            } else {
                ++above;
            }
        }
        if (below != 0 && above != 0) {
            n = below;
        }
        size = std::min(size, n);
    }
    // If every server is empty, or there are none, the initial 0xFFFFFFFF is returned unchanged.
    return size;
}

PelkResult PelkImplBase::CalAndSetMeshAggRankSize() {
    uint32_t size = 0;
    auto mirz = linkTypeRankPeers_.find(LINK_TYPE_MIRZ);
    const bool hasMirzPeers = mirz != linkTypeRankPeers_.end() && !mirz->second.empty();
    // The split point is 8 for DEV_TYPE_2 split modules and 4 for DEV_TYPE_0 with MIRZ peers;
    // DEV_TYPE_0 without them aggregates single ranks.
    if (deviceType_ == DEV_TYPE_2 && isDiffDeviceModule_) {
        size = CalMeshAggRankSize(static_cast<int32_t>(MODULE_DEVICE_SPLIT));
    } else if (deviceType_ == DEV_TYPE_0 && hasMirzPeers) {
        size = CalMeshAggRankSize(4);
    } else if (deviceType_ == DEV_TYPE_0) {
        size = 1;
    } else {
        // A communicator without servers has no aggregation; 0 ranks.
        size =
            servRankInfo_.empty() ? 0 : static_cast<uint32_t>(servRankInfo_.begin()->second.size());
    }
    return SetMeshAggregationRankSize(size);
}

PelkResult PelkImplBase::SetMeshAggregationRankSize(uint32_t size) {
    PELK_INFO("[Set][PelkImplBase][MeshAggregationRankSize]set MeshAggregationRankSize[%u].", size);
    meshAggregationRankSize_ = size;
    return PELK_OK;
}

// Returns a copy, so callers cannot change rankInfoList_ through it.
std::vector<TagRankInfo> PelkImplBase::GetRanksList() const {
    return rankInfoList_;
}

bool PelkImplBase::CompareWithDevicePhyId(const tagRankInfo &left, const tagRankInfo &right) {
    return left.deviceInfo.devicePhyId < right.deviceInfo.devicePhyId;
}

bool PelkImplBase::CompareWithServerId(const tagServerInfo &left, const tagServerInfo &right) {
    // strcmp stops at the first NUL, so any bytes after an embedded NUL do not affect the order.
    return std::strcmp(left.serverId.c_str(), right.serverId.c_str()) < 0;
}

bool PelkImplBase::CompareWithNicName(const tagNetworkInfo &left, const tagNetworkInfo &right) {
    // Same C-string ordering as the server-id comparator, applied to NIC names.
    return std::strcmp(left.nicName.c_str(), right.nicName.c_str()) < 0;
}

}  // namespace pelk
