// Records of a discovery through a master address: the root handle that the discovery
// server and every discovery agent of one job share, and an agent's listen configuration.
#ifndef PELK_INCLUDE_PELK_ROOT_HANDLE_H
#define PELK_INCLUDE_PELK_ROOT_HANDLE_H

#include <cstdint>

#include "pelk/pelk_ip_address.h"

constexpr uint32_t PELK_ROOT_HANDLE_IP_LEN = 64;
constexpr uint32_t PELK_ROOT_HANDLE_IDENTIFIER_LEN = 128;

struct PelkRootHandleDef {
    char ip[PELK_ROOT_HANDLE_IP_LEN];                  // the master address, NUL-terminated
    uint32_t port;                                     // the master port
    uint32_t nicDeploy;                                // 1 when the device NIC is in use, else 0
    char identifier[PELK_ROOT_HANDLE_IDENTIFIER_LEN];  // the world group's name, NUL-terminated
};

// Where a discovery agent can be reached: its host address, its device and the local
// port of its discovery connection.
struct PelkSocketPortConfigDef {
    pelk::PelkIpAddress ip;
    uint32_t port = 0;
    int32_t devicePhyId = -1;
};

#endif
