// One named group's entry in the process context's group map.
#ifndef PELK_INCLUDE_PELK_GROUP_PARAMS_H
#define PELK_INCLUDE_PELK_GROUP_PARAMS_H

#include <cstdint>
#include <memory>
#include <vector>

#include "pelk/pelk_fwd.h"

// Written and erased under the context's group mutex.  Destroying an entry releases
// the base sub-communicator first, then the device one, then the rank list.
struct TagPelkGroupParamsInfo {
    uint32_t worldRank = 0;                    // this process's world rank
    uint32_t groupRank = 0xFFFFFFFFU;          // position in groupRanks; all ones: not a member
    uint32_t serverNum = 0;                    // servers the members span
    uint32_t groupRankNum = 0;                 // number of members
    std::vector<uint32_t> groupRanks;          // members' world ranks, smallest first
    std::shared_ptr<pelk::pelkComm> pSubComm;  // device sub-communicator
    std::shared_ptr<pelk::PelkCommBase> pSubCommBase;  // base sub-communicator
    int32_t refCounter = 0;                            // running operations on the group
    bool spareFlag = false;
};

#endif
