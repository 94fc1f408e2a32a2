#include "runtime/orla_partition.h"

#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "log/plat_log.h"
#include "runtime_record.h"

namespace {

struct PartitionMap {
    uint32_t buckets = 0;
    std::vector<uint32_t> serverIds;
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
    const std::shared_ptr<const PartitionMap> map = CurrentMap();
    if (map == nullptr) {
        PLAT_ERROR("[orlaGetBatchPsIds]the partition map is not set up");
        return PELK_E_NOT_READY;
    }
    const uint64_t buckets = map->buckets;
    const uint64_t servers = map->serverIds.size();
    for (uint64_t i = 0; i < count; ++i) {
        psIds[i] = static_cast<int32_t>((Mix(keys[i]) % buckets) % servers);
    }
    return PELK_OK;
}
