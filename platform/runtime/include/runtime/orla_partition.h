// Runtime wrappers of the key partition: which parameter server holds each key.
//
// The partition is a fixed function of the key, the bucket count and the server count,
// so every process that sets up the same map sends a key to the same server: a key
// falls into bucket splitmix64(key) mod buckets, and bucket b belongs to the server at
// index b mod (server count).  The map is per process; setting it up again replaces it.
// Threads: every function may be called from any thread.
#ifndef PELK_PLATFORM_RUNTIME_ORLA_PARTITION_H
#define PELK_PLATFORM_RUNTIME_ORLA_PARTITION_H

#include <cstdint>

#include "pelk/pelk_result.h"

// Largest server count a map takes.
constexpr uint32_t ORLA_PARTITION_MAX_SERVERS = 256;

// Sets up the partition over `serverNum` servers whose ids are `serverIds`, smallest
// first.  0; PELK_E_PTR for null ids; PELK_E_BAD_PARAM for no bucket, no server, more
// than ORLA_PARTITION_MAX_SERVERS servers, fewer buckets than servers or ids not strictly
// increasing.  A failure keeps the map as it was.
PelkResult orlaInitPartitionMap(uint32_t buckets, uint32_t serverNum, const uint32_t *serverIds);

// psIds[i] = the index (0 to server count - 1) of the server of keys[i], for `count`
// keys.  0; PELK_E_PTR for a null array when count > 0; PELK_E_NOT_READY without a map.
PelkResult orlaGetBatchPsIds(const uint64_t *keys, int32_t *psIds, uint64_t count);

#endif
