// The port a rank's NIC listens on.
#ifndef PELK_PLATFORM_INFRA_NET_NIC_PORT_H
#define PELK_PLATFORM_INFRA_NET_NIC_PORT_H

#include <cstdint>
#include <vector>

namespace pelk {

constexpr uint32_t DEFAULT_NIC_PORT = 16666;

// The rank's entry of the port table when the table has one for it (an entry of 0 or
// 65536, the rank table's "no port", counts as none); otherwise the default port 16666.
// `useRankPort` asks for the table entry explicitly; the table is consulted either way.
uint32_t GetNicPort(int32_t devicePhyId, const std::vector<uint32_t> &ranksPort, uint32_t userRank,
                    bool useRankPort);

}  // namespace pelk

#endif
