// The runtime's partition map of two servers (ids 0 and 1, 64 partitions), as the
// executors' host steps find it in a job with two parameter servers.
#ifndef PELK_BENCH_ES_TWO_SERVERS_MAP_H
#define PELK_BENCH_ES_TWO_SERVERS_MAP_H

#include <cstdint>

#include "runtime/orla_partition.h"

namespace pelk_bench {

inline void SetupTwoServers() {
    const uint32_t ids[2] = {0, 1};
    (void)orlaInitPartitionMap(64, 2, ids);
}

}  // namespace pelk_bench

#endif
