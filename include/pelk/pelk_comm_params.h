// The start-up record of a communicator.
#ifndef PELK_INCLUDE_PELK_COMM_PARAMS_H
#define PELK_INCLUDE_PELK_COMM_PARAMS_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "pelk/pelk_fwd.h"
#include "pelk/pelk_root_handle.h"
#include "pelk/pelk_types.h"

// Length of the collective-id buffer `commId`, terminating NUL included.
constexpr uint32_t PELK_COMM_ID_LEN = 4108;

// Attribute pair of the RPC initialisation: mode PELK_MODE_PS, PELK_MODE_Q_CPU or
// another; for other modes the value is the device physical id of this process.
struct TagPelkCommAttr {
    uint32_t mode = 0;
    uint32_t value = 0;
};

// The start-up record: identity, device and kind of a communicator.  The process
// context holds the world communicator's record by value.
struct TagPELKCollectiveParams {
    char commId[PELK_COMM_ID_LEN] = {};   // collective id; last character forced to 0
    uint32_t rank = 0xFFFFFFFFU;          // rank in the communicator, below totalRanks
    uint32_t realUserRank = 0xFFFFFFFFU;  // rank in the world
    uint32_t totalRanks = 0xFFFFFFFFU;
    int32_t logicDevId = -1;
    std::string serverId;
    DevType deviceType = DEV_TYPE_UNSET;
    std::string profilingOption;
    bool profilingInitiated = false;
    pelk::PelkCommRpc *rpcComm = nullptr;  // not owned
    bool isHeterogComm = false;
    bool nicInitialized = false;
    TagPelkCommAttr attr;
    uint32_t workmode = PELK_WORKMODE_DEVICE;  // kind of the world communicator
    std::string identifier;
    uint32_t rankTableCrc = 0;
    uint32_t profilingMode = 0;  // written with profilingOption by the settings API
    // Connections of a master-address discovery kept alive while the record lives:
    // the discovery server's, by peer rank, and the agent's.
    std::map<uint32_t, std::shared_ptr<pelk::PelkSocket>> topoDetectServerConnections;
    std::shared_ptr<pelk::PelkSocket> topoDetectAgentConnection;
    // Whether this process ran the discovery server of a kept master-address discovery,
    // and the listen configuration of this process's discovery agent.
    bool isTopoDetectServer = false;
    PelkSocketPortConfigDef topoDetectAgentListenSocket;
};

#endif
