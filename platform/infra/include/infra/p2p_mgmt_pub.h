// P2P access between the devices of this server.  Enabling is counted per device, so
// two communicators that enable the same devices each disable their own share.
#ifndef PELK_PLATFORM_INFRA_P2P_MGMT_PUB_H
#define PELK_PLATFORM_INFRA_P2P_MGMT_PUB_H

#include <cstdint>
#include <vector>

#include "pelk/pelk_result.h"

namespace pelk {

class P2PMgmtPub {
public:
    // Enables P2P among the listed physical devices.  0; 1 when a device is unknown to
    // the runtime (nothing is enabled then).
    static PelkResult EnableP2P(std::vector<uint32_t> devicePhyIds);
    static PelkResult EnableP2P(std::vector<int32_t> devicePhyIds);

    // Removes one enabling of each listed device.  0; 1 when a device was not enabled
    // (nothing changes then).
    static PelkResult DisableP2P(std::vector<uint32_t> devicePhyIds);
    static PelkResult DisableP2P(std::vector<int32_t> devicePhyIds);

    // Enablings the device holds.
    static uint32_t EnabledCount(uint32_t devicePhyId);
};

}  // namespace pelk

#endif
