// Core library: the device communicator pelkComm.
//
// A world communicator is constructed with its two CCL buffer sizes and identifier and
// started from the parsed rank table (init); group communicators are made from it by
// CreateGroup and forgotten again by DestroyGroup.  This stand-in keeps identity,
// ranks, device and topology answers; it runs no collective operation.
//
// Every live pelkComm is entered in a process-wide registry from construction to
// destruction, so a graph-mode handle (the address of a pelkComm as a 64-bit value)
// can be checked before it is used (IsLiveHandle).
//
// Thread use: start-up (init) runs on one thread before the communicator is shared;
// the getters are read-only afterwards; CreateGroup, DestroyGroup and ReleaseSubComms
// may run on any thread (the sub-communicator table has its own mutex).
#ifndef PELK_PLATFORM_CORE_PELK_COMM_H
#define PELK_PLATFORM_CORE_PELK_COMM_H

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pelk/pelk_comm_params.h"
#include "pelk/pelk_rank_info.h"
#include "pelk/pelk_rank_table.h"
#include "pelk/pelk_result.h"
#include "pelk/pelk_vocab.h"

namespace pelk {

class pelkComm {
public:
    pelkComm(uint64_t inCCLbufferSize, uint64_t outCCLbufferSize, const std::string &identifier);
    virtual ~pelkComm();
    pelkComm(const pelkComm &) = delete;
    pelkComm &operator=(const pelkComm &) = delete;

    // World start-up from the parsed rank table.  Reads the record's rank, user rank
    // (realUserRank), rank count (totalRanks), logical device, device type and CRC
    // (rankTableCrc; a record without one gets RankTableCrc of the table) and copies the
    // identifier into the record's identifier.  0 when ready; PELK_E_BAD_PARAM when rank is not
    // below totalRanks or totalRanks differs from the table's rank count; PELK_E_NOT_READY (7) for
    // a communicator already started.  On failure nothing is kept.
    PelkResult init(TagPELKCollectiveParams &params, const tagRankTable &rankTable);

    // Group start-up from the members' records (sorted, record i of group rank i), as a
    // communicator of another kind builds its groups: the record's rank is this
    // process's group rank, realUserRank its world rank.  0; PELK_E_BAD_PARAM when rank
    // is not below totalRanks or the list does not hold totalRanks records;
    // PELK_E_NOT_READY for a communicator already started.
    PelkResult init(TagPELKCollectiveParams &params, const std::vector<TagRankInfo> &ranks);

    // Builds the group communicator of `group` (identifier = the group name) with this
    // process at groupRank and world rank userRank; `groupRanks` are the members'
    // world ranks in group-rank order.  The new communicator goes to groupComm and is
    // remembered under the group name (an earlier one of that name stays remembered).
    // 0; PELK_E_NOT_READY on a communicator that is not started; PELK_E_BAD_PARAM for
    // an empty name, an empty member list, groupRank not below the member count, a
    // member outside this communicator or groupRanks[groupRank] != userRank.  On
    // failure groupComm is left as it was.
    PelkResult CreateGroup(const std::string &group, uint32_t groupRank, uint32_t userRank,
                           const std::vector<uint32_t> &groupRanks,
                           std::shared_ptr<pelkComm> &groupComm);

    // Forgets the group communicator remembered under `group` (it ends once no other
    // owner holds it).  Always 0; a name never created is no error.
    PelkResult DestroyGroup(const std::string &group);

    // Forgets every remembered group communicator.  Always 0.
    PelkResult ReleaseSubComms();

    // Getters; each answers 0 and the value (the ranks are all ones before init).
    PelkResult GetRankSize(uint32_t &rankSize) const;
    PelkResult GetGroupRank(uint32_t &groupRank) const;
    PelkResult GetUserRank(uint32_t &userRank) const;
    PelkResult GetDeviceId(int32_t &deviceId) const;
    // Devices of this process's server that form one mesh aggregation (here: the
    // devices of the server).
    PelkResult GetDeviceNumPerAggregation(uint32_t &deviceNum) const;
    // True when no two devices of this process's server are linked chip to chip
    // (link types 0 and 3 of the runtime's pair query).
    PelkResult IsStandardCard(bool &isStandard) const;
    // The algorithm levels of a command: {10, 4, 0} on a single server, else {12, 10, 5}.
    PelkResult GetAlgType(TagAlgType &algType, PelkCMDType cmdType) const;
    std::string GetIdentifier() const;
    uint64_t GetConfigInCCLbufferSize() const { return inCCLbufferSize_; }
    uint64_t GetConfigOutCCLbufferSize() const { return outCCLbufferSize_; }
    uint32_t GetRankTableCrc() const { return rankTableCrc_; }
    bool IsInitialized() const { return initialized_.load(std::memory_order_acquire); }
    // Number of group communicators remembered right now.
    size_t SubCommCount() const;

    // True when `handle` is the address of a pelkComm that is alive right now.
    static bool IsLiveHandle(int64_t handle);

private:
    const uint64_t inCCLbufferSize_;
    const uint64_t outCCLbufferSize_;
    const std::string identifier_;
    std::atomic<bool> initialized_{false};
    uint32_t rank_ = 0xFFFFFFFFU;
    uint32_t userRank_ = 0xFFFFFFFFU;
    uint32_t rankSize_ = 0xFFFFFFFFU;
    int32_t deviceId_ = -1;
    DevType deviceType_ = DEV_TYPE_UNSET;
    uint32_t rankTableCrc_ = 0;
    uint32_t serverNum_ = 0;
    uint32_t deviceNumPerAggregation_ = 0;
    bool isStandardCard_ = true;
    mutable std::mutex subCommsMutex_;
    std::map<std::string, std::shared_ptr<pelkComm>> subComms_;  // guarded by subCommsMutex_
};

// Number of pelkComm objects alive in the process.
size_t LivePelkCommCount();

// CRC-32 (IEEE) of a rank table's ranks: rank id, server id, device id and host address
// of every entry, in list order.  Equal tables give equal values.
uint32_t RankTableCrc(const tagRankTable &rankTable);

}  // namespace pelk

#endif
