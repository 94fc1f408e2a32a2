// Topology description of a communicator, filled by the topology-description queries.
#ifndef PELK_INCLUDE_PELK_TOPO_DESC_H
#define PELK_INCLUDE_PELK_TOPO_DESC_H

#include <cstdint>

struct PelkTopoDescs {
    uint32_t algoFlags;
    uint32_t rankSize;
    uint32_t linkFlags;
    uint32_t reserved;
};

#endif
