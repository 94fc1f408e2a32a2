// The description of one end point of a one-sided link.
#ifndef PELK_PLATFORM_INFRA_NET_RANK_LINK_INFO_H
#define PELK_PLATFORM_INFRA_NET_RANK_LINK_INFO_H

#include <cstdint>

#include "pelk/pelk_ip_address.h"

namespace pelk {

struct PelkRankLinkInfoDef {
    uint32_t rank = 0;         // rank id of the end point
    uint32_t devicePhyId = 0;  // physical id of its device
    PelkIpAddress ip;          // device NIC address (RDMA) or virtual-NIC address (IPC)
    uint32_t port = 0;
    uint32_t linkFlag = 0;
};

}  // namespace pelk

#endif
