// Core library: one rank's all-to-all-vc exchange, as the staging-size query takes it.
#ifndef PELK_PLATFORM_CORE_SEND_RECV_INFO_H
#define PELK_PLATFORM_CORE_SEND_RECV_INFO_H

#include <cstdint>
#include <vector>

#include "pelk/pelk_types.h"

namespace pelk {

// Counts and displacements in elements, one entry per peer rank.
struct SendRecvInfo {
    std::vector<uint64_t> sendCounts;
    std::vector<uint64_t> sendDispls;
    PelkDataType sendType = PELK_DATA_TYPE_RESERVED;
    std::vector<uint64_t> recvCounts;
    std::vector<uint64_t> recvDispls;
    PelkDataType recvType = PELK_DATA_TYPE_RESERVED;
};

}  // namespace pelk

#endif
