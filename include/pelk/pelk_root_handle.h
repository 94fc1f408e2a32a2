// The root handle of a discovery through a master address: what the discovery
// server and every discovery agent of one job share.
#ifndef PELK_INCLUDE_PELK_ROOT_HANDLE_H
#define PELK_INCLUDE_PELK_ROOT_HANDLE_H

#include <cstdint>

constexpr uint32_t PELK_ROOT_HANDLE_IP_LEN = 64;
constexpr uint32_t PELK_ROOT_HANDLE_IDENTIFIER_LEN = 128;

struct PelkRootHandleDef {
    char ip[PELK_ROOT_HANDLE_IP_LEN];                  // the master address, NUL-terminated
    uint32_t port;                                     // the master port
    uint32_t nicDeploy;                                // 1 when the device NIC is in use, else 0
    char identifier[PELK_ROOT_HANDLE_IDENTIFIER_LEN];  // the world group's name, NUL-terminated
};

#endif
