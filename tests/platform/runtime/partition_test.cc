// The key partition of the runtime stand-in: a fixed function of key, bucket count and
// server count, so every process sends a key to the same server.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/orla_partition.h"

namespace partition_test {
namespace {

// Expects that no map has been set up earlier in this process. A refused lookup leaves the output
// id at its sentinel of -7.
TEST(Partition, RefusedWithoutAMapAndForBadArguments) {
    uint64_t key = 1;
    int32_t id = -7;
    EXPECT_EQ(orlaGetBatchPsIds(&key, &id, 1), PELK_E_NOT_READY);
    EXPECT_EQ(id, -7);

    const uint32_t ids[] = {0, 3, 5};
    const uint32_t unordered[] = {0, 5, 3};
    // One id more than the limit, so the failure comes from the server count and not from a short
    // array.
    std::vector<uint32_t> many(ORLA_PARTITION_MAX_SERVERS + 1);
    for (uint32_t i = 0; i < many.size(); ++i) {
        many[i] = i;
    }
    struct Case {
        const char *what;
        uint32_t buckets;
        uint32_t servers;
        const uint32_t *ids;
        PelkResult want;
    };
    // A refused init must leave nothing set up, so the lookup after each case is still
    // PELK_E_NOT_READY.
    const Case cases[] = {
        {"null ids", 65537, 3, nullptr, PELK_E_PTR},
        {"no bucket", 0, 3, ids, PELK_E_BAD_PARAM},
        {"no server", 65537, 0, ids, PELK_E_BAD_PARAM},
        {"more servers than places", 65537, ORLA_PARTITION_MAX_SERVERS + 1, many.data(),
         PELK_E_BAD_PARAM},
        {"fewer buckets than servers", 2, 3, ids, PELK_E_BAD_PARAM},
        {"ids not increasing", 65537, 3, unordered, PELK_E_BAD_PARAM},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(orlaInitPartitionMap(c.buckets, c.servers, c.ids), c.want);
        EXPECT_EQ(orlaGetBatchPsIds(&key, &id, 1), PELK_E_NOT_READY);  // nothing set up
    }
    // Exactly ORLA_PARTITION_MAX_SERVERS servers is accepted, so the bound is inclusive.
    EXPECT_EQ(orlaInitPartitionMap(65537, ORLA_PARTITION_MAX_SERVERS, many.data()), PELK_OK);
    EXPECT_EQ(orlaGetBatchPsIds(nullptr, &id, 1), PELK_E_PTR);
    // A count of 0 succeeds without using either pointer, even when both are null.
    EXPECT_EQ(orlaGetBatchPsIds(nullptr, nullptr, 0), PELK_OK);
}

// Results are positions in ids (0 to 2), not the ids 2, 4 and 9 themselves, as the range checks
// below show.
TEST(Partition, FixedSpreadOverEveryServer) {
    const uint32_t ids[] = {2, 4, 9};
    ASSERT_EQ(orlaInitPartitionMap(65537, 3, ids), PELK_OK);
    std::vector<uint64_t> keys(30000);
    for (uint64_t i = 0; i < keys.size(); ++i) {
        keys[i] = i * 7919;
    }
    std::vector<int32_t> first(keys.size(), -1);
    ASSERT_EQ(orlaGetBatchPsIds(keys.data(), first.data(), keys.size()), PELK_OK);
    std::vector<uint64_t> perServer(3, 0);
    for (int32_t id : first) {
        ASSERT_GE(id, 0);
        ASSERT_LT(id, 3);
        ++perServer[id];
    }
    for (uint64_t n : perServer) {
        // With 30000 keys, each server must get more than 7500, against an even share of 10000.
        EXPECT_GT(n, keys.size() / 4);  // about a third each
    }
    // Set up again (as another process would): the same servers for the same keys.
    ASSERT_EQ(orlaInitPartitionMap(65537, 3, ids), PELK_OK);
    std::vector<int32_t> again(keys.size(), -1);
    ASSERT_EQ(orlaGetBatchPsIds(keys.data(), again.data(), keys.size()), PELK_OK);
    EXPECT_EQ(first, again);
    // Pinned: the function does not depend on the process.
    const uint64_t pinned[] = {0, 1, 42, 0xFFFFFFFFFFFFFFFFULL};
    std::vector<int32_t> got(4, -1);
    ASSERT_EQ(orlaGetBatchPsIds(pinned, got.data(), 4), PELK_OK);
    EXPECT_EQ(got, (std::vector<int32_t>{0, 1, 2, 1}));
}

// The partition is a format shared by every process: (Mix(key) % buckets) % servers with this
// Mix, for every bucket and server count, also at the ends of their ranges.
uint64_t MixReference(uint64_t x) {
    // Unsigned 64-bit addition and multiplication wrap modulo 2^64, so the result is defined for
    // every key, the all-ones key included.
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

TEST(Partition, EqualsTheKeyFunctionForEveryShape) {
    // Ids 0 up to the limit, so every shape's server count, up to ORLA_PARTITION_MAX_SERVERS, has
    // enough ids.
    std::vector<uint32_t> ids(ORLA_PARTITION_MAX_SERVERS);
    for (uint32_t i = 0; i < ids.size(); ++i) {
        ids[i] = i;
    }
    std::vector<uint64_t> keys = {0,
                                  1,
                                  2,
                                  0x7FFFFFFFFFFFFFFFULL,
                                  0x8000000000000000ULL,
                                  0xFFFFFFFFFFFFFFFEULL,
                                  0xFFFFFFFFFFFFFFFFULL};
    // A fixed seed, so the same xorshift keys come out on every run.
    uint64_t x = 88172645463325252ULL;
    for (int i = 0; i < 20000; ++i) {  // xorshift keys
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        keys.push_back(x);
        // Keys whose low 20 bits are all zero sit beside the random ones.
        keys.push_back(static_cast<uint64_t>(i) << 20);  // structured keys
    }
    struct Shape {
        uint32_t buckets;
        uint32_t servers;
    };
    // Covers one bucket, bucket counts equal to server counts, and bucket counts at 2^31 and at
    // the top of uint32. Servers go up to 256, so 256 must be within ORLA_PARTITION_MAX_SERVERS
    // for these inits to succeed.
    const Shape shapes[] = {{1, 1},
                            {2, 1},
                            {2, 2},
                            {3, 3},
                            {7, 3},
                            {1024, 2},
                            {65536, 4},
                            {65537, 2},
                            {65537, 7},
                            {65537, 256},
                            {1U << 31, 3},
                            {0x80000001U, 5},
                            {0xFFFFFFFEU, 255},
                            {0xFFFFFFFFU, 256}};
    for (const Shape &shape : shapes) {
        SCOPED_TRACE(std::to_string(shape.buckets) + " buckets, " + std::to_string(shape.servers) +
                     " servers");
        ASSERT_EQ(orlaInitPartitionMap(shape.buckets, shape.servers, ids.data()), PELK_OK);
        std::vector<int32_t> got(keys.size(), -1);
        ASSERT_EQ(orlaGetBatchPsIds(keys.data(), got.data(), keys.size()), PELK_OK);
        for (size_t i = 0; i < keys.size(); ++i) {
            // Buckets first, then servers. With 7 buckets and 3 servers, buckets 0 to 6 go to
            // servers 0, 1, 2, 0, 1, 2, 0, so server 0 takes three of the seven.
            const auto want =
                static_cast<int32_t>((MixReference(keys[i]) % shape.buckets) % shape.servers);
            ASSERT_EQ(got[i], want) << "key " << keys[i];
        }
    }
}

}  // namespace
}  // namespace partition_test
