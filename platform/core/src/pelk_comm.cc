/*
 * Every pelkComm registers its address in a process-wide set, so raw integer handles can be
 * checked against it. init fills rank, device and topology fields from a rank table or a rank
 * list, then publishes initialized_. CreateGroup derives sub-communicators that the parent keeps
 * in subComms_ until DestroyGroup, ReleaseSubComms or the destructor drops them. Most entry points
 * consult core_faults::Take first and return any code it gives before doing work.
 */
#include "core/pelk_comm.h"

#include <algorithm>
#include <set>

#include "core_api_faults.h"
#include "log/plat_log.h"
#include "pelk_comm_data.h"
#include "runtime/orla_runtime.h"

namespace pelk {

namespace {

std::mutex &LiveMutex() {
    // The mutex and the set are function-local statics created on first use, so a communicator
    // built during static initialisation of another translation unit still finds them.
    static std::mutex *m = new std::mutex();  // never freed: communicators may die at exit
    return *m;
}

std::set<const pelkComm *> &LiveSet() {
    static auto *s = new std::set<const pelkComm *>();  // guarded by LiveMutex()
    return *s;
}

uint32_t Crc32Update(uint32_t crc, const void *data, size_t size) {
    const auto *p = static_cast<const unsigned char *>(data);
    // Inverting on entry and exit lets calls chain: passing the previous result continues one
    // checksum over several buffers, as RankTableCrc does field by field. In the inner step, 0U -
    // (crc & 1U) is all ones when the low bit is set and zero otherwise, so the constant is XORed
    // in only for odd values, without a branch.
    crc = ~crc;
    for (size_t i = 0; i < size; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k) {
            crc = (crc >> 1) ^ (0xEDB88320U & (0U - (crc & 1U)));
        }
    }
    return ~crc;
}

}  // namespace

// The checksum depends on rankList order as well as on content. It covers only the rank id, server
// id, physical device id and host address, so tables that differ only in other fields give the
// same value.
uint32_t RankTableCrc(const tagRankTable &rankTable) {
    uint32_t crc = 0;
    for (const auto &r : rankTable.rankList) {
        crc = Crc32Update(crc, &r.rankId, sizeof(r.rankId));
        // The size()+1 bytes take in the terminating null, so where each string ends is part of
        // the checksum. The host address is hashed the same way.
        crc = Crc32Update(crc, r.serverId.data(), r.serverId.size() + 1);
        crc = Crc32Update(crc, &r.deviceInfo.devicePhyId, sizeof(r.deviceInfo.devicePhyId));
        const char *host = r.hostIp.GetReadableAddress();
        crc = Crc32Update(crc, host, std::char_traits<char>::length(host) + 1);
    }
    return crc;
}

pelkComm::pelkComm(uint64_t inCCLbufferSize, uint64_t outCCLbufferSize,
                   const std::string &identifier)
    : inCCLbufferSize_(inCCLbufferSize),
      outCCLbufferSize_(outCCLbufferSize),
      identifier_(identifier) {
    std::lock_guard<std::mutex> lock(LiveMutex());
    LiveSet().insert(this);
}

pelkComm::~pelkComm() {
    {
        std::lock_guard<std::mutex> lock(LiveMutex());
        LiveSet().erase(this);
    }
    // Only the swap happens under subCommsMutex_. The sub-communicators whose last reference subs
    // holds are destroyed when it goes out of scope; their destructors take LiveMutex and their
    // own subCommsMutex_.
    std::map<std::string, std::shared_ptr<pelkComm>> subs;
    {
        std::lock_guard<std::mutex> lock(subCommsMutex_);
        subs.swap(subComms_);
    }
    // Sub-communicators are released outside the lock.
}

size_t LivePelkCommCount() {
    std::lock_guard<std::mutex> lock(LiveMutex());
    return LiveSet().size();
}

bool pelkComm::IsLiveHandle(int64_t handle) {
    if (handle == 0) {
        return false;
    }
    // The handle is the object's address as an integer. It is only compared against the set and
    // never dereferenced, so the handle of a destroyed communicator gives false.
    const auto *p = reinterpret_cast<const pelkComm *>(static_cast<intptr_t>(handle));
    std::lock_guard<std::mutex> lock(LiveMutex());
    return LiveSet().count(p) != 0;
}

PelkResult pelkComm::init(TagPELKCollectiveParams &params, const tagRankTable &rankTable) {
    if (initialized_.load(std::memory_order_acquire)) {
        PLAT_ERROR("[pelkComm][Init]communicator[%s] is already initialised", identifier_.c_str());
        return PELK_E_NOT_READY;
    }
    const PelkResult fault = core_faults::Take("pelkComm::init");
    if (fault != PELK_OK) {
        return fault;
    }
    if (params.rank >= params.totalRanks) {
        PLAT_ERROR("[pelkComm][Init]rank[%u] out of range[0, %u)", params.rank, params.totalRanks);
        return PELK_E_BAD_PARAM;
    }
    // All three counts must agree: totalRanks 8 with rankNum 8 but seven rankList entries is
    // refused. So is rank 8 of totalRanks 8, by the check above.
    if (params.totalRanks != rankTable.rankNum || rankTable.rankList.size() != rankTable.rankNum) {
        PLAT_ERROR("[pelkComm][Init]totalRanks[%u] does not match the rank table's %u ranks",
                   params.totalRanks, rankTable.rankNum);
        return PELK_E_BAD_PARAM;
    }
    params.commId[PELK_COMM_ID_LEN - 1] = '\0';
    params.identifier = identifier_;
    // The parser's CRC of the text stays; a record without one gets the table's.
    if (params.rankTableCrc == 0) {
        params.rankTableCrc = RankTableCrc(rankTable);
    }

    rank_ = params.rank;
    // A realUserRank of 0xFFFFFFFF is treated as absent and the group rank is used instead; any
    // other value is taken as given.
    userRank_ = params.realUserRank == 0xFFFFFFFFU ? params.rank : params.realUserRank;
    rankSize_ = params.totalRanks;
    deviceId_ = params.logicDevId;
    deviceType_ = params.deviceType;
    rankTableCrc_ = params.rankTableCrc;
    serverNum_ = rankTable.serverNum;
    rankTable_ = rankTable;
    ends_ = RankEndsOf(rankTable);

    // Devices of this process's server, by physical id.
    const tagRankInfo *self = nullptr;
    // The loop does not stop at the first match, so with duplicate rank ids the last entry wins.
    // If none matches, self stays null and the device count below is zero.
    for (const auto &r : rankTable.rankList) {
        if (r.rankId == userRank_) {
            self = &r;
        }
    }
    std::vector<int32_t> serverDevices;
    if (self != nullptr) {
        for (const auto &r : rankTable.rankList) {
            // Entries whose physical id is HOST_DEVICE_ID are left out. A server listing four
            // devices and one such entry gives deviceNumPerAggregation_ 4.
            if (r.serverId == self->serverId && r.deviceInfo.devicePhyId != HOST_DEVICE_ID) {
                serverDevices.push_back(r.deviceInfo.devicePhyId);
            }
        }
    }
    deviceNumPerAggregation_ = static_cast<uint32_t>(serverDevices.size());
    // A record without a logical device gets the one of this rank's device.
    if (deviceId_ < 0 && self != nullptr && self->deviceInfo.devicePhyId != HOST_DEVICE_ID) {
        int32_t logic = -1;
        if (orlaGetDeviceIndexByPhyId(static_cast<uint32_t>(self->deviceInfo.devicePhyId), logic) ==
            PELK_OK) {
            deviceId_ = logic;
        }
    }
    isStandardCard_ = true;
    // Every unordered pair of this server's devices is queried (six pairs for four devices) until
    // one reports a MIRZ_TYPE or MIRZ_SW_TYPE link. A failed query counts as neither, and zero or
    // one device leaves the card standard.
    for (size_t a = 0; a < serverDevices.size() && isStandardCard_; ++a) {
        for (size_t b = a + 1; b < serverDevices.size(); ++b) {
            LinkTypeInServer link = RESERVED_LINK_TYPE;
            if (orlaGetPairDeviceLinkType(static_cast<uint32_t>(serverDevices[a]),
                                          static_cast<uint32_t>(serverDevices[b]),
                                          link) == PELK_OK &&
                (link == MIRZ_TYPE || link == MIRZ_SW_TYPE)) {
                isStandardCard_ = false;
                break;
            }
        }
    }
    // The release store comes after every field is written, so a thread that reads true from
    // initialized_ with acquire order also sees the filled fields.
    initialized_.store(true, std::memory_order_release);
    PLAT_INFO("[pelkComm][Init]identifier[%s] rank[%u] userRank[%u] rankSize[%u] device[%d]",
              identifier_.c_str(), rank_, userRank_, rankSize_, deviceId_);
    return PELK_OK;
}

PelkResult pelkComm::init(TagPELKCollectiveParams &params, const std::vector<TagRankInfo> &ranks) {
    if (initialized_.load(std::memory_order_acquire)) {
        PLAT_ERROR("[pelkComm][Init]communicator[%s] is already initialised", identifier_.c_str());
        return PELK_E_NOT_READY;
    }
    const PelkResult fault = core_faults::Take("pelkComm::init");
    if (fault != PELK_OK) {
        return fault;
    }
    // This overload reads members by position: ranks.size() must equal totalRanks, and
    // ranks[rank_] is this process's own record.
    if (params.rank >= params.totalRanks || ranks.size() != params.totalRanks) {
        PLAT_ERROR("[pelkComm][Init]rank[%u] of totalRanks[%u] with %zu member records",
                   params.rank, params.totalRanks, ranks.size());
        return PELK_E_BAD_PARAM;
    }
    params.commId[PELK_COMM_ID_LEN - 1] = '\0';
    params.identifier = identifier_;
    rank_ = params.rank;
    // Unlike the rank-table overload, realUserRank is copied with no fallback and no CRC is
    // computed. rankTable_ is left as it was, and no device pairs are queried, so isStandardCard_
    // is simply set true.
    userRank_ = params.realUserRank;
    rankSize_ = params.totalRanks;
    deviceId_ = params.logicDevId;
    deviceType_ = params.deviceType;
    rankTableCrc_ = params.rankTableCrc;
    ends_ = RankEndsOf(ranks);
    const std::string &ownServer = ranks[rank_].serverId;
    std::vector<std::string> servers;
    deviceNumPerAggregation_ = 0;
    // Distinct servers are counted by linear search, so n records cost up to n squared
    // comparisons. Devices on the own server, other than HOST_DEVICE_ID entries, are counted in
    // the same pass.
    for (const auto &r : ranks) {
        if (std::find(servers.begin(), servers.end(), r.serverId) == servers.end()) {
            servers.push_back(r.serverId);
        }
        if (r.serverId == ownServer && r.devicePhyId != HOST_DEVICE_ID) {
            ++deviceNumPerAggregation_;
        }
    }
    serverNum_ = static_cast<uint32_t>(servers.size());
    isStandardCard_ = true;
    initialized_.store(true, std::memory_order_release);
    return PELK_OK;
}

PelkResult pelkComm::CreateGroup(const std::string &group, uint32_t groupRank, uint32_t userRank,
                                 const std::vector<uint32_t> &groupRanks,
                                 std::shared_ptr<pelkComm> &groupComm) {
    if (!IsInitialized()) {
        PLAT_ERROR("[pelkComm][CreateGroup]communicator[%s] is not initialised",
                   identifier_.c_str());
        return PELK_E_NOT_READY;
    }
    const PelkResult fault = core_faults::Take("pelkComm::CreateGroup");
    if (fault != PELK_OK) {
        return fault;
    }
    core_faults::Rendezvous("pelkComm::CreateGroup");
    // groupRanks lists world ranks by group position. For {2, 5, 7} with groupRank 1, the caller's
    // userRank must be 5, and each member must be below this communicator's rankSize_.
    if (group.empty() || groupRanks.empty() || groupRank >= groupRanks.size()) {
        PLAT_ERROR("[pelkComm][CreateGroup]group[%s] groupRank[%u] of %zu members is invalid",
                   group.c_str(), groupRank, groupRanks.size());
        return PELK_E_BAD_PARAM;
    }
    for (uint32_t r : groupRanks) {
        if (r >= rankSize_) {
            PLAT_ERROR("[pelkComm][CreateGroup]group[%s] member[%u] outside [0, %u)", group.c_str(),
                       r, rankSize_);
            return PELK_E_BAD_PARAM;
        }
    }
    if (groupRanks[groupRank] != userRank) {
        PLAT_ERROR("[pelkComm][CreateGroup]group[%s] member at groupRank[%u] is %u, not %u",
                   group.c_str(), groupRank, groupRanks[groupRank], userRank);
        return PELK_E_BAD_PARAM;
    }
    auto sub = std::make_shared<pelkComm>(0, 0, group);
    sub->rank_ = groupRank;
    sub->userRank_ = userRank;
    sub->rankSize_ = static_cast<uint32_t>(groupRanks.size());
    sub->deviceId_ = deviceId_;
    sub->deviceType_ = deviceType_;
    sub->rankTableCrc_ = rankTableCrc_;
    sub->serverNum_ = serverNum_;
    sub->deviceNumPerAggregation_ = deviceNumPerAggregation_;
    sub->isStandardCard_ = isStandardCard_;
    // End points are copied by world rank, and a member beyond ends_ is skipped. sub->ends_ then
    // holds fewer entries than its rank count, and DataOf refuses it with PELK_E_NOT_READY at the
    // first data operation.
    for (uint32_t r : groupRanks) {
        if (r < ends_.size()) {
            sub->ends_.push_back(ends_[r]);
        }
    }
    sub->initialized_.store(true, std::memory_order_release);
    {
        std::lock_guard<std::mutex> lock(subCommsMutex_);
        // emplace keeps an existing entry. A second group with a name already in use is still
        // returned to the caller but is not kept in the map.
        subComms_.emplace(group, sub);
    }
    groupComm = std::move(sub);
    return PELK_OK;
}

PelkResult pelkComm::DestroyGroup(const std::string &group) {
    const PelkResult fault = core_faults::Take("pelkComm::DestroyGroup");
    if (fault != PELK_OK) {
        return fault;
    }
    // gone is declared before the lock, so it is destroyed after the lock is released and the
    // sub-communicator's destructor never runs under subCommsMutex_. An unknown group name still
    // returns PELK_OK.
    std::shared_ptr<pelkComm> gone;
    std::lock_guard<std::mutex> lock(subCommsMutex_);
    auto it = subComms_.find(group);
    if (it != subComms_.end()) {
        gone = std::move(it->second);
        subComms_.erase(it);
    }
    return PELK_OK;
}

PelkResult pelkComm::ReleaseSubComms() {
    const PelkResult fault = core_faults::Take("pelkComm::ReleaseSubComms");
    if (fault != PELK_OK) {
        return fault;
    }
    // As in DestroyGroup, the swapped-out map outlives the lock, so its contents are freed after
    // subCommsMutex_ is released.
    std::map<std::string, std::shared_ptr<pelkComm>> gone;
    std::lock_guard<std::mutex> lock(subCommsMutex_);
    gone.swap(subComms_);
    return PELK_OK;
}

size_t pelkComm::SubCommCount() const {
    std::lock_guard<std::mutex> lock(subCommsMutex_);
    return subComms_.size();
}

PelkResult pelkComm::GetRankSize(uint32_t &rankSize) const {
    rankSize = rankSize_;
    return PELK_OK;
}

PelkResult pelkComm::GetGroupRank(uint32_t &groupRank) const {
    groupRank = rank_;
    return PELK_OK;
}

PelkResult pelkComm::GetUserRank(uint32_t &userRank) const {
    userRank = rank_;
    return PELK_OK;
}

PelkResult pelkComm::GetDeviceId(int32_t &deviceId) const {
    deviceId = deviceId_;
    return PELK_OK;
}

PelkResult pelkComm::GetDeviceNumPerAggregation(uint32_t &deviceNum) const {
    deviceNum = deviceNumPerAggregation_;
    return PELK_OK;
}

PelkResult pelkComm::IsStandardCard(bool &isStandard) const {
    isStandard = isStandardCard_;
    return PELK_OK;
}

// cmdType is not consulted. core_faults may supply a fixed type; otherwise zero or one server gets
// star, star and ring levels, and several servers get the NA levels.
PelkResult pelkComm::GetAlgType(TagAlgType &algType, PelkCMDType cmdType) const {
    (void)cmdType;
    const PelkResult fault = core_faults::Take("pelkComm::GetAlgType");
    if (fault != PELK_OK) {
        return fault;
    }
    if (core_faults::FixedAlgType(algType)) {
        return PELK_OK;
    }
    if (serverNum_ <= 1) {
        algType = TagAlgType{ALG_LEVEL0_STAR, ALG_LEVEL1_STAR, ALG_LEVEL2_RING_0};
    } else {
        algType = TagAlgType{ALG_LEVEL0_NA, ALG_LEVEL1_NA, ALG_LEVEL2_NA};
    }
    return PELK_OK;
}

std::string pelkComm::GetIdentifier() const {
    return identifier_;
}

}  // namespace pelk
