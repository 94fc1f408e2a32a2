// The host address this process's ranks use.
//
// On this host every simulated server is one loopback address (127.0.0.x); the
// process learns which from the setting PELK_HOST_IP (an IPv4 or IPv6 text), read once
// per process; without it the address is 127.0.0.1.
#ifndef PELK_PLATFORM_INFRA_LOCAL_HOST_IP_H
#define PELK_PLATFORM_INFRA_LOCAL_HOST_IP_H

#include <cstdint>

#include "pelk/pelk_ip_address.h"
#include "pelk/pelk_result.h"

namespace pelk {

// The host address for the device with physical id devicePhyId (every device of a
// host shares it).  0 and the address; PELK_E_BAD_PARAM when PELK_HOST_IP is set to a
// text that is not an address (`ip` then left as it was).
PelkResult GetLocalHostIP(PelkIpAddress &ip, uint32_t devicePhyId);

}  // namespace pelk

#endif
