// Helpers of the device-cache executor tests: the runtime's key partition and keys that
// land on chosen servers.
#ifndef PELK_TESTS_ES_KYTO_TEST_SUPPORT_H
#define PELK_TESTS_ES_KYTO_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

#include "runtime/orla_partition.h"

namespace kyto_test {

// The runtime's key partition over `servers` dense ids.
inline void SetupPartition(uint32_t servers) {
    std::vector<uint32_t> ids(servers);
    std::iota(ids.begin(), ids.end(), 0U);
    ASSERT_EQ(orlaInitPartitionMap(64, servers, ids.data()), PELK_OK);
}

inline int32_t PsIdOf(int64_t key) {
    uint64_t k = static_cast<uint64_t>(key);
    int32_t id = -1;
    EXPECT_EQ(orlaGetBatchPsIds(&k, &id, 1), PELK_OK);
    return id;
}

// Distinct keys, the j-th of server ids[j] under the current partition.
inline std::vector<int64_t> KeysOnServers(const std::vector<int32_t> &ids) {
    std::vector<int64_t> out;
    int64_t next = 1000;
    for (const int32_t want : ids) {
        while (PsIdOf(next) != want) {
            ++next;
        }
        out.push_back(next++);
    }
    return out;
}

// The row a server answers for a key.
inline float RowValue(int64_t key, uint32_t k) {
    return static_cast<float>(key % 1000) + 0.25F * k;
}

}  // namespace kyto_test

#endif
