/*
 * Returns ranksPort[userRank], or DEFAULT_NIC_PORT when the rank is out of range or its entry is 0
 * or 65536; the other arguments are ignored.
 */
#include "infra/net/nic_port.h"

namespace pelk {

uint32_t GetNicPort(int32_t devicePhyId, const std::vector<uint32_t> &ranksPort, uint32_t userRank,
                    bool useRankPort) {
    (void)devicePhyId;
    (void)useRankPort;
    if (userRank < ranksPort.size()) {
        const uint32_t port = ranksPort[userRank];
        if (port != 0 && port != 65536) {
            return port;
        }
    }
    return DEFAULT_NIC_PORT;
}

}  // namespace pelk
