// The process context: all process-wide state shared with the core library, which
// owns the one instance (RimoGetCtxKivInfo).
#ifndef PELK_INCLUDE_RIMO_INFO_H
#define PELK_INCLUDE_RIMO_INFO_H

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pelk/pelk_comm_params.h"
#include "pelk/pelk_fwd.h"
#include "pelk/pelk_group_params.h"
#include "pelk/pelk_rank_table.h"

// Destroying the record releases its shares of the communicators, the group entries and
// the discovery objects; the communicator behind pRpcComm is not owned.
struct RimoInfoTag {
    std::shared_ptr<pelk::pelkComm> pComm;          // device world communicator
    std::shared_ptr<pelk::PelkCommBase> pCommBase;  // CPU or RPC world communicator
    pelk::PelkCommRpc *pRpcComm = nullptr;          // made by the RPC initialisation; not owned
    TagPELKCollectiveParams params;                 // start-up record of the world communicator
    std::map<std::string, TagPelkGroupParamsInfo> groupMap;  // guarded by groupMutex
    std::mutex groupMutex;
    pelk::tagRankTable rankTable;  // parsed rank table of the world
    uint32_t spareWord0 = 0xFFFFFFFFU;
    bool rankTableShowFlag = false;
    bool isRimoInit = false;
    std::mutex spareMutex;
    std::map<std::string, std::vector<uint32_t>> spareRankListMap;
    std::map<std::string, std::shared_ptr<pelk::TopoInfoDetect>> topoDetectServerMap;
    std::map<std::string, std::shared_ptr<pelk::TopoInfoDetect>> topoDetectAgentMap;
};

#endif
