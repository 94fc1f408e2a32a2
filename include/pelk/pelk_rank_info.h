// A communicator's record of one member rank, and the embedding service's role table.
// Shared with the core library's device communicator: member order and widths matter.
#ifndef PELK_INCLUDE_PELK_RANK_INFO_H
#define PELK_INCLUDE_PELK_RANK_INFO_H

#include <cstdint>
#include <string>
#include <vector>

#include "pelk/pelk_ip_address.h"
#include "pelk/pelk_rank_table.h"
#include "pelk/pelk_types.h"

namespace pelk {

// One member rank of a communicator.  A communicator keeps its records sorted by
// userRank, the record at position i having userRank i.  The library exports the copy
// and move constructors and the destructor (defined in include/src/pelk_rank_info.cc).
struct TagRankInfo {
    TagRankInfo() = default;
    PELK_API TagRankInfo(const TagRankInfo &other);
    PELK_API TagRankInfo(TagRankInfo &&other) noexcept;
    TagRankInfo &operator=(const TagRankInfo &other) = default;
    TagRankInfo &operator=(TagRankInfo &&other) = default;
    PELK_API ~TagRankInfo();

    uint32_t userRank = PELK_INVALID_U32;   // rank in this communicator
    uint32_t worldRank = PELK_INVALID_U32;  // rank in the world communicator
    uint32_t localRank = PELK_INVALID_U32;
    int32_t devicePhyId = HOST_DEVICE_ID;  // HOST_DEVICE_ID: a CPU rank
    DevType deviceType = DEV_TYPE_CPU;
    std::vector<PelkIpAddress> nicIp;  // the rank's NIC address (first entry)
    std::vector<PelkIpAddress> spareIpList;
    uint32_t sparePort0 = PELK_RANK_TABLE_NO_PORT;
    uint32_t sparePort1 = PELK_RANK_TABLE_NO_PORT;
    uint32_t sparePort2 = PELK_RANK_TABLE_NO_PORT;
    std::vector<uint32_t> nicList;  // device ids of the building communicator's server
    NICDeployment nicDeploy = NIC_DEPLOYMENT_DEVICE;
    PelkIpAddress hostIp;
    uint32_t hostPort = PELK_RANK_TABLE_NO_PORT;  // 65536: not set
    std::string serverId;
    uint32_t serverIdx = PELK_INVALID_U32;
    uint32_t spareWord0 = PELK_INVALID_U32;
    std::string superPodId;
    int32_t spareWord1 = -1;
};

// One node of the embedding service's role table: a parameter server or a worker.
// The parser fills id, ip and port; the service start-up fills the rest from the rank
// the node belongs to.  The library exports the copy and move constructors and the
// destructor (defined in include/src/pelk_rank_info.cc).
struct RoleTableNodeInfoTag {
    RoleTableNodeInfoTag() = default;
    PELK_API RoleTableNodeInfoTag(const RoleTableNodeInfoTag &other);
    PELK_API RoleTableNodeInfoTag(RoleTableNodeInfoTag &&other);
    RoleTableNodeInfoTag &operator=(const RoleTableNodeInfoTag &other) = default;
    RoleTableNodeInfoTag &operator=(RoleTableNodeInfoTag &&other) = default;
    PELK_API ~RoleTableNodeInfoTag();

    uint32_t id = 0;  // parameter-server number for a server; orders the server list
    std::string serverId;
    PelkIpAddress ip;                    // the node's address from the role table
    uint32_t port = 0;                   // an RDMA link needs 1024..65535
    uint32_t rankId = PELK_INVALID_U32;  // userRank of the rank the node belongs to
    PelkIpAddress hostIp;
    uint32_t peerPort = 0;  // shared-memory peer port
    int32_t devicePhyId = HOST_DEVICE_ID;
};

// The role table: parameter servers and workers.
struct RoleTableInfoTag {
    std::vector<RoleTableNodeInfoTag> servers;
    std::vector<RoleTableNodeInfoTag> clients;
};

}  // namespace pelk

#endif
