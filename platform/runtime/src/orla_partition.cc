/*
 * Maps keys to parameter-server positions through one process-wide partition map.
 * orlaInitPartitionMap checks a bucket count and a strictly increasing server id list, precomputes
 * reciprocals for both divisors and publishes the map. orlaGetBatchPsIds hashes each key, reduces
 * it modulo the buckets and then modulo the server count. The map is replaced as a whole
 * shared_ptr under one mutex, so a batch copies the pointer once and keeps that map even if it is
 * replaced or cleared meanwhile. Until a map is set up, batches answer PELK_E_NOT_READY.
 */
#include "runtime/orla_partition.h"

#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "log/plat_log.h"
#include "runtime_record.h"

namespace {

using Wide = unsigned __int128;

// x % d by multiplications with the reciprocal m = ceil(2^128 / d) (exact for every 64-bit
// x and d >= 1): the two divisions per key of a batch cost more than the rest of its key
// step together.
Wide Reciprocal64(uint64_t d) {
    // For d = 1 the sum wraps to 0, and Mod64 then answers 0, which is still x % 1.
    return ~Wide{0} / d + 1;
}
uint64_t Mod64(uint64_t x, Wide m, uint64_t d) {
    // The low 128 bits of m * x hold the fraction of x / d scaled by 2^128. Multiplying that
    // fraction by d and keeping the top word of the 256-bit product gives the remainder, built
    // here from the fraction's two 64-bit halves.
    const Wide low = m * x;
    const Wide bottom = (static_cast<Wide>(static_cast<uint64_t>(low)) * d) >> 64;
    const Wide top = static_cast<Wide>(static_cast<uint64_t>(low >> 64)) * d;
    return static_cast<uint64_t>((bottom + top) >> 64);
}
// The same for a 32-bit x with m = ceil(2^64 / d).
uint64_t Reciprocal32(uint32_t d) {
    return ~uint64_t{0} / d + 1;
}
uint32_t Mod32(uint32_t x, uint64_t m, uint32_t d) {
    // The same at half width: m * x wraps in 64 bits to the fraction. For d = 3 and x = 7, that
    // fraction is a little over a third of 2^64, and times 3 its top word is 1, which is 7 % 3.
    return static_cast<uint32_t>((static_cast<Wide>(m * x) * d) >> 64);
}

struct PartitionMap {
    uint32_t buckets = 0;
    std::vector<uint32_t> serverIds;
    Wide bucketReciprocal = 0;
    uint64_t serverReciprocal = 0;
};

std::mutex g_partitionMutex;
std::shared_ptr<const PartitionMap> g_partition;  // guarded by g_partitionMutex

std::shared_ptr<const PartitionMap> CurrentMap() {
    std::lock_guard<std::mutex> lock(g_partitionMutex);
    return g_partition;
}

uint64_t Mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

}  // namespace

namespace runtime_internal {

void ClearPartitionMap() {
    std::lock_guard<std::mutex> lock(g_partitionMutex);
    g_partition.reset();
}

}  // namespace runtime_internal

PelkResult orlaInitPartitionMap(uint32_t buckets, uint32_t serverNum, const uint32_t *serverIds) {
    if (serverIds == nullptr) {
        PLAT_ERROR("[orlaInitPartitionMap]serverIds is nullptr");
        return PELK_E_PTR;
    }
    if (buckets == 0 || serverNum == 0 || serverNum > ORLA_PARTITION_MAX_SERVERS ||
        buckets < serverNum) {
        PLAT_ERROR("[orlaInitPartitionMap]buckets[%u] serverNum[%u] out of range", buckets,
                   serverNum);
        return PELK_E_BAD_PARAM;
    }
    auto map = std::make_shared<PartitionMap>();
    map->buckets = buckets;
    map->serverIds.assign(serverIds, serverIds + serverNum);
    map->bucketReciprocal = Reciprocal64(buckets);
    map->serverReciprocal = Reciprocal32(serverNum);
    // The order check runs after the map is built; on failure the new map is dropped and the
    // published one stays as it was.
    for (uint32_t i = 1; i < serverNum; ++i) {
        if (serverIds[i] <= serverIds[i - 1]) {
            PLAT_ERROR("[orlaInitPartitionMap]server ids not increasing at [%u]", i);
            return PELK_E_BAD_PARAM;
        }
    }
    std::lock_guard<std::mutex> lock(g_partitionMutex);
    g_partition = std::move(map);
    return PELK_OK;
}

PelkResult orlaGetBatchPsIds(const uint64_t *keys, int32_t *psIds, uint64_t count) {
    // An empty batch may pass null arrays, but it still goes through the fault check and still
    // needs a map.
    if (count > 0 && (keys == nullptr || psIds == nullptr)) {
        PLAT_ERROR("[orlaGetBatchPsIds]keys[%p] psIds[%p]", static_cast<const void *>(keys),
                   static_cast<void *>(psIds));
        return PELK_E_PTR;
    }
    PelkResult fault = PELK_OK;
    if (runtime_internal::RecordFault(fault, "orlaGetBatchPsIds",
                                      [&] { return std::to_string(count); })) {
        return fault;
    }
    // The pointer is copied under the lock and the loop then runs without it; the copy keeps this
    // map alive until the batch ends.
    const std::shared_ptr<const PartitionMap> map = CurrentMap();
    if (map == nullptr) {
        PLAT_ERROR("[orlaGetBatchPsIds]the partition map is not set up");
        return PELK_E_NOT_READY;
    }
    // (Mix(key) % buckets) % servers.
    const uint64_t buckets = map->buckets;
    const Wide bucketM = map->bucketReciprocal;
    const auto servers = static_cast<uint32_t>(map->serverIds.size());
    const uint64_t serverM = map->serverReciprocal;
    for (uint64_t i = 0; i < count; ++i) {
        const auto bucket = static_cast<uint32_t>(Mod64(Mix(keys[i]), bucketM, buckets));
        // The answer is a position from 0 to servers - 1 in the map's list. For example, with 10
        // buckets and 4 servers, a key that mixes to 57 lands in bucket 7 and position 3.
        psIds[i] = static_cast<int32_t>(Mod32(bucket, serverM, servers));
    }
    return PELK_OK;
}
