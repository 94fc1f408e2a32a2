/*
 * Checks the manager that drops duplicate keys from a batch, split first by server and then by
 * shard: each server's distinct keys, with their occurrence counts when the key counter is on, go
 * into that server's slice of the unique array, and each position gets the slot of its key in a
 * mapping array. `Batch` lays out keys, server ids and slices the way an executor would, and
 * `Reference` computes the expected result independently with hash maps. The tests call `Cfg`,
 * then `DropDuplicates`, then `FetchUniquedCounts` to fill the slice counts, and `ClearData`
 * before the next batch. The other tests cover `Cfg` validation and layout, slice bounds, the
 * range checks of the fetch, and the shard count per server.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "es/unique_mappers_mgr.h"
#include "log_testing/log_capture.h"

namespace unique_mapper_test {
namespace {

using Mgr = pelk::ConUniqueMappersMgr<long long, int>;
using Info = Mgr::Info;

// One batch of an executor: keys, their server ids, the per-server slices (offset = the
// keys of lower servers, as the executors lay them out) and the output arrays.
struct Batch {
    // Key `p` belongs to server `psIds[p]`; with one server the ids are ignored.
    std::vector<long long> keys;
    std::vector<int32_t> psIds;
    std::vector<pelk::PsBufferInfo> slices;
    // In counter mode slot `s` uses elements `2*s` (the key) and `2*s+1` (its count), so the array
    // holds twice as many elements as there are keys.
    std::vector<long long> unique;  // 8-byte keys or 16-byte {key, count} entries
    std::vector<int32_t> mapping;
    uint32_t servers = 1;

    // Slice offsets are prefix sums of how many positions each server has, counting only in-range
    // ids. For example, ids {0,1,1,0,0,1} over two servers give three positions each, so the
    // offsets are {0,3}. This way every server has room even if all of its keys are distinct.
    Batch(std::vector<long long> k, std::vector<int32_t> ids, uint32_t serverNum, bool counter)
        : keys(std::move(k)), psIds(std::move(ids)), slices(serverNum), servers(serverNum) {
        std::vector<uint64_t> perServer(serverNum, 0);
        for (size_t p = 0; p < keys.size(); ++p) {
            // With one server every position belongs to server 0, whatever its id says.
            const int32_t id = serverNum > 1 ? psIds[p] : 0;
            // Out-of-range ids (negative or too large) get no room in any slice.
            if (id >= 0 && static_cast<uint32_t>(id) < serverNum) {
                ++perServer[id];
            }
        }
        uint64_t offset = 0;
        for (uint32_t s = 0; s < serverNum; ++s) {
            slices[s].offset = offset;
            offset += perServer[s];
        }
        unique.assign(keys.size() * (counter ? 2 : 1), 0);
        // The pass is expected to write every position, including -1 for out-of-range ids, so any
        // position it leaves unwritten still holds -7 and fails the comparison with the reference.
        mapping.assign(keys.size(), -7);
    }

    // Builds the manager's configuration over this batch's own arrays, so the pass writes straight
    // into `unique` and `mapping`; the batch must outlive the pass.
    Info MakeInfo(uint32_t parallelNum, uint32_t maxParallelNum, bool counter) {
        Info info;
        info.conMapperNum = servers;
        info.parallelNum = parallelNum;
        info.maxParallelNum = maxParallelNum;
        const uint32_t n = static_cast<uint32_t>(keys.size());
        info.srcData = {keys.data(), n, n};
        info.uniqueData = {unique.data(), 0, n};
        info.preSlicingOffsetAndNum = slices.data();
        info.psIds = psIds.data();
        // The reservation is each shard's even share of the keys: 5000 keys over 3 servers and 2
        // shards reserve 833 entries.
        info.mapReserveNum = n / servers / parallelNum;
        info.mapperFlag = 1;
        info.enableKeyCounter = counter ? 1 : 0;
        return info;
    }
};

// What the pass must produce: per server its distinct keys in first-occurrence order with
// their occurrences, and every position's slot.
struct Expected {
    std::vector<std::vector<std::pair<long long, uint64_t>>> distinct;
    std::vector<int32_t> mapping;
};

// Assigns slots per server in first-occurrence order and counts occurrences. For keys
// {1,2,2,3,1,-1} with ids {0,1,1,0,0,1} and offsets {0,3}, server 0 gets (1,2),(3,1) and server 1
// gets (2,2),(-1,1), so the mapping is {0,3,3,1,0,4}.
Expected Reference(const Batch &b) {
    Expected e;
    e.distinct.resize(b.servers);
    std::vector<std::unordered_map<long long, size_t>> index(b.servers);
    for (size_t p = 0; p < b.keys.size(); ++p) {
        const int32_t id = b.servers > 1 ? b.psIds[p] : 0;
        // Positions with an out-of-range id are expected to map to -1 and take no slot.
        if (id < 0 || static_cast<uint32_t>(id) >= b.servers) {
            e.mapping.push_back(-1);
            continue;
        }
        auto found = index[id].find(b.keys[p]);
        if (found == index[id].end()) {
            found = index[id].emplace(b.keys[p], e.distinct[id].size()).first;
            e.distinct[id].push_back({b.keys[p], 0});
        }
        ++e.distinct[id][found->second].second;
        // The slot is the key's index within its server, shifted by that server's slice offset.
        e.mapping.push_back(static_cast<int32_t>(b.slices[id].offset + found->second));
    }
    return e;
}

// Fetches the per-server distinct counts into the slices first, because the per-server checks
// below read `slices[s].count`.
void ExpectMatchesReference(Mgr &mgr, Batch &b, bool counter, uint32_t maxParallelNum) {
    const Expected e = Reference(b);
    ASSERT_EQ(pelk::FetchUniquedCounts(mgr, b.servers, maxParallelNum, b.slices.data()), PELK_OK);
    EXPECT_EQ(b.mapping, e.mapping);
    for (uint32_t s = 0; s < b.servers; ++s) {
        SCOPED_TRACE("server " + std::to_string(s));
        ASSERT_EQ(b.slices[s].count, e.distinct[s].size());
        EXPECT_EQ(mgr.ConMappers()[s].UniquedCount(), e.distinct[s].size());
        for (size_t j = 0; j < e.distinct[s].size(); ++j) {
            const uint64_t slot = b.slices[s].offset + j;
            // A counter-mode entry is a {key, count} pair; the count is stored in a `long long`
            // element and compared as unsigned.
            if (counter) {
                EXPECT_EQ(b.unique[2 * slot], e.distinct[s][j].first);
                EXPECT_EQ(static_cast<uint64_t>(b.unique[2 * slot + 1]), e.distinct[s][j].second);
            } else {
                EXPECT_EQ(b.unique[slot], e.distinct[s][j].first);
            }
        }
    }
}

// Draws keys from a small pool so that duplicates are frequent: about 5000 draws over 302 values.
Batch RandomBatch(std::mt19937_64 &rng, size_t n, uint32_t servers, bool counter) {
    std::vector<long long> pool;
    for (int i = 0; i < 300; ++i) {
        pool.push_back(static_cast<long long>(rng()));
    }
    // The edge values -1 and 0 are always in the pool.
    pool.push_back(-1);
    pool.push_back(0);
    std::vector<long long> keys;
    std::vector<int32_t> ids;
    for (size_t i = 0; i < n; ++i) {
        keys.push_back(pool[rng() % pool.size()]);
        // A few positions carry a server id no server has.
        const uint64_t r = rng() % 100;
        // About 1% of positions get -1 and another 1% get `servers`, so both ends of the range
        // check are exercised.
        ids.push_back(r == 0   ? -1
                      : r == 1 ? static_cast<int32_t>(servers)
                               : static_cast<int32_t>(rng() % servers));
    }
    return Batch(std::move(keys), std::move(ids), servers, counter);
}

// Also checks that each shard's table and its recorded count equal the number of distinct keys
// that shard's `Excludes` filter lets through.
TEST(UniqueMappers, PassAgreesWithReference) {
    std::mt19937_64 rng(99);
    struct Case {
        uint32_t servers, parallelNum, maxParallelNum;
        bool counter;
    };
    // The fields are servers, shards, kept shards and counter mode. The case {3, 2, 4, true} keeps
    // more shards than it configures.
    for (const Case &c : std::vector<Case>{{1, 1, 1, false},
                                           {1, 1, 1, true},
                                           {3, 1, 1, false},
                                           {3, 2, 2, false},
                                           {3, 2, 4, true},
                                           {4, 3, 3, true}}) {
        SCOPED_TRACE("servers " + std::to_string(c.servers) + " shards " +
                     std::to_string(c.parallelNum) + " counter " + std::to_string(c.counter));
        Batch b = RandomBatch(rng, 5000, c.servers, c.counter);
        Mgr mgr;
        ASSERT_EQ(mgr.Cfg(b.MakeInfo(c.parallelNum, c.maxParallelNum, c.counter)), PELK_OK);
        ASSERT_EQ(mgr.DropDuplicates(b.mapping.data()), PELK_OK);
        ExpectMatchesReference(mgr, b, c.counter, c.maxParallelNum);
        // Each shard holds only the keys its filter lets through.
        for (uint32_t s = 0; s < c.servers; ++s) {
            const auto &con = mgr.ConMappers()[s];
            for (uint32_t i = 0; i < c.parallelNum; ++i) {
                std::unordered_map<long long, int> mine;
                for (size_t p = 0; p < b.keys.size(); ++p) {
                    // A shard holds a key exactly when its filter does not exclude that key's
                    // position.
                    if (!con.Mappers()[i].Excludes(static_cast<uint32_t>(p), b.keys[p])) {
                        mine.emplace(b.keys[p], 0);
                    }
                }
                EXPECT_EQ(con.Mappers()[i].EntryCount(), mine.size());
                EXPECT_EQ(con.MapperCounts()[i], mine.size());
            }
        }
    }
}

// Each pass starts from empty tables: a second batch counts only its own keys.
TEST(UniqueMappers, TwoBatchesCountOnlyTheirOwnKeys) {
    std::mt19937_64 rng(5);
    for (const bool counter : {false, true}) {
        Mgr mgr;
        Batch first = RandomBatch(rng, 4000, 2, counter);
        ASSERT_EQ(mgr.Cfg(first.MakeInfo(2, 2, counter)), PELK_OK);
        ASSERT_EQ(mgr.DropDuplicates(first.mapping.data()), PELK_OK);
        ExpectMatchesReference(mgr, first, counter, 2);
        // `ClearData` empties the per-shard counts; the check below confirms this on server 0.
        ASSERT_EQ(mgr.ClearData(), PELK_OK);
        EXPECT_TRUE(mgr.ConMappers()[0].MapperCounts().empty());

        // This is the batch traced in `Reference`: each server ends up with two distinct keys.
        Batch second({1, 2, 2, 3, 1, -1}, {0, 1, 1, 0, 0, 1}, 2, counter);
        ASSERT_EQ(mgr.Cfg(second.MakeInfo(2, 2, counter)), PELK_OK);
        ASSERT_EQ(mgr.DropDuplicates(second.mapping.data()), PELK_OK);
        ExpectMatchesReference(mgr, second, counter, 2);
        EXPECT_EQ(second.slices[0].count, 2u);
        EXPECT_EQ(second.slices[1].count, 2u);
    }
}

// Batches with many distinct keys, reserved for far fewer: the tables grow during the
// pass (and past their reservation) and keep every slot; a later, smaller batch reuses
// them.  Keys alike in their low bits (multiples of 2^20) and -1 among them.
TEST(UniqueMappers, TablesGrowDuringThePass) {
    std::mt19937_64 rng(11);
    for (const bool counter : {false, true}) {
        for (const uint32_t servers : {1u, 3u}) {
            SCOPED_TRACE("counter " + std::to_string(counter) + " servers " +
                         std::to_string(servers));
            Mgr mgr;
            // The same manager runs a large batch and then a small one, clearing in between, so
            // the second pass reuses tables that have already grown.
            for (const size_t distinct : {size_t{40000}, size_t{700}}) {
                std::vector<long long> pool;
                for (size_t i = 0; i < distinct; ++i) {
                    // Half the pool is random values and half is 40-bit random values shifted left
                    // by 20, so those keys all have zero low bits.
                    pool.push_back(i % 2 == 0 ? static_cast<long long>(rng())
                                              : static_cast<long long>((rng() >> 24) << 20));
                }
                pool.push_back(-1);
                // Every pool value appears at least once, followed by as many extra draws, which
                // makes 2 × distinct + 1 keys.
                std::vector<long long> keys = pool;
                for (size_t i = 0; i < distinct; ++i) {
                    keys.push_back(pool[rng() % pool.size()]);
                }
                std::shuffle(keys.begin(), keys.end(), rng);
                std::vector<int32_t> ids;
                for (size_t i = 0; i < keys.size(); ++i) {
                    ids.push_back(static_cast<int32_t>(rng() % servers));
                }
                Batch b(std::move(keys), std::move(ids), servers, counter);
                Info info = b.MakeInfo(2, 2, counter);
                // A reservation of one entry forces every table to grow many times during the
                // pass.
                info.mapReserveNum = 1;
                ASSERT_EQ(mgr.Cfg(info), PELK_OK);
                ASSERT_EQ(mgr.DropDuplicates(b.mapping.data()), PELK_OK);
                ExpectMatchesReference(mgr, b, counter, 2);
                ASSERT_EQ(mgr.ClearData(), PELK_OK);
            }
        }
    }
}

// The key whose mixed value is `mixed` (the mix is a bijection).
uint64_t Unmix(uint64_t mixed) {
    // Computes the inverse modulo 2^64 of an odd number by Newton iteration.
    const auto inverse = [](uint64_t odd) {
        uint64_t x = odd;  // right in 3 bits; each step doubles them
        for (int i = 0; i < 5; ++i) {
            // Each step doubles the number of correct low bits: 3, 6, 12, 24, 48, 96. Five steps
            // therefore cover all 64 bits.
            x *= 2 - odd * x;
        }
        return x;
    };
    uint64_t h = mixed;
    // Undoes the mix's steps in reverse order. An xor with a 33-bit right shift undoes itself,
    // because the top 33 bits pass through unchanged.
    h ^= h >> 33;
    h *= inverse(0xc4ceb9fe1a85ec53ULL);
    h ^= h >> 33;
    h *= inverse(0xff51afd7ed558ccdULL);
    h ^= h >> 33;
    return h;
}

// Keys whose mixed values agree in their top 24 bits (all ones) share a home cell, the
// last one, so their probes run past the end of the table and wrap round, through
// growth of the tables during the pass; the server is the low bit of the mixed value,
// as a caller picking servers by the mix modulo the server count would have it.
TEST(UniqueMappers, KeysSharingAHomeWrapRound) {
    std::mt19937_64 rng(23);
    std::vector<long long> pool;
    std::vector<int32_t> poolIds;
    for (uint64_t j = 0; j < 3000; ++j) {
        // Bits 40–63 are all ones, bits 8–39 hold `j` and the low 8 bits are random. Each `j`
        // gives a distinct mixed value, so all 3000 keys are distinct.
        const uint64_t mixed = (~uint64_t{0} << 40) | (j << 8) | (rng() & 0xff);
        const uint64_t key = Unmix(mixed);
        // Confirms that `Unmix` really inverts `Lume::MixKey` for this key.
        ASSERT_EQ(Lume::MixKey(key), mixed);
        pool.push_back(static_cast<long long>(key));
        // The server is the low bit of the mixed value, as the comment above the test describes.
        poolIds.push_back(static_cast<int32_t>(mixed % 2));
    }
    for (const bool counter : {false, true}) {
        for (const uint32_t servers : {1u, 2u}) {
            SCOPED_TRACE("counter " + std::to_string(counter) + " servers " +
                         std::to_string(servers));
            std::vector<size_t> order;
            // Each pool key appears exactly twice, in shuffled order, so every key also goes
            // through a lookup that finds it.
            for (size_t i = 0; i < 2 * pool.size(); ++i) {
                order.push_back(i % pool.size());
            }
            std::shuffle(order.begin(), order.end(), rng);
            std::vector<long long> keys;
            std::vector<int32_t> ids;
            for (const size_t i : order) {
                keys.push_back(pool[i]);
                ids.push_back(poolIds[i]);
            }
            Batch b(std::move(keys), std::move(ids), servers, counter);
            Info info = b.MakeInfo(1, 1, counter);
            // One shard and a one-entry reservation put every key of a server in the same table,
            // starting from a minimal size.
            info.mapReserveNum = 1;
            Mgr mgr;
            ASSERT_EQ(mgr.Cfg(info), PELK_OK);
            ASSERT_EQ(mgr.DropDuplicates(b.mapping.data()), PELK_OK);
            ExpectMatchesReference(mgr, b, counter, 1);
        }
    }
}

// One `Cfg` input to validate. The `null*` flags replace the corresponding array with nullptr, and
// `result` is the code `Cfg` must return.
struct CfgCase {
    const char *name;
    uint32_t conMapperNum;
    uint32_t parallelNum;
    uint32_t maxParallelNum;
    bool nullSlices;
    bool nullSrc;
    bool nullUnique;
    bool nullPsIds;
    uint64_t mapReserveNum;
    bool counter;
    PelkResult result;
    const char *line;  // a line the failure writes
};

TEST(UniqueMappers, CfgCases) {
    // The three cases using this text share one failure line: no servers, no shards, or no slice
    // array.
    const char *const zero = "or parallelNum[";
    const std::vector<CfgCase> cases = {
        {"no servers", 0, 1, 1, false, false, false, false, 1, false, 1, zero},
        {"no shards", 2, 0, 1, false, false, false, false, 1, false, 1, zero},
        {"no slice array", 2, 1, 1, true, false, false, false, 1, false, 1, zero},
        {"no key array", 2, 1, 1, false, true, false, false, 1, false, 1,
         "srcData.eles or uniqueData.eles is nullptr"},
        {"no unique array", 2, 1, 1, false, false, true, false, 1, false, 1,
         "srcData.eles or uniqueData.eles is nullptr"},
        {"several servers without server ids", 2, 1, 1, false, false, false, true, 1, false, 1,
         "psIds is nullptr"},
        {"one server needs no server ids", 1, 1, 1, false, false, false, true, 1, false, 0, ""},
        {"more shards than kept", 2, 2, 1, false, false, false, false, 1, false, 1,
         "> maxParallelNum"},
        {"key table cannot grow", 2, 1, 1, false, false, false, false, uint64_t{1} << 62, false, 4,
         "unsafeTable_ Reserve failed ret"},
        {"counter table cannot grow", 2, 1, 1, false, false, false, false, uint64_t{1} << 62, true,
         4, "counterUnsafeTable_ Reserve failed ret"},
        {"fine, counter mode", 3, 2, 2, false, false, false, false, 100, true, 0, ""},
    };
    for (const CfgCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Eight keys; `unique` has 16 elements so it is also large enough in counter mode, and
        // four slices cover up to four servers.
        std::vector<long long> keys(8, 1);
        std::vector<long long> unique(16);
        std::vector<int32_t> ids(8, 0);
        std::vector<pelk::PsBufferInfo> slices(4);
        Info info;
        info.conMapperNum = c.conMapperNum;
        info.parallelNum = c.parallelNum;
        info.maxParallelNum = c.maxParallelNum;
        info.srcData = {c.nullSrc ? nullptr : keys.data(), 8, 8};
        info.uniqueData = {c.nullUnique ? nullptr : unique.data(), 0, 8};
        info.preSlicingOffsetAndNum = c.nullSlices ? nullptr : slices.data();
        info.psIds = c.nullPsIds ? nullptr : ids.data();
        info.mapReserveNum = c.mapReserveNum;
        info.enableKeyCounter = c.counter ? 1 : 0;
        log_testing::LogCapture capture;
        Mgr mgr;
        EXPECT_EQ(mgr.Cfg(info), c.result);
        if (c.result != PELK_OK) {
            EXPECT_TRUE(capture.Contains(c.line));
            std::vector<int32_t> mapping(8);
            // After a failed `Cfg` the manager refuses to run a pass.
            EXPECT_EQ(mgr.DropDuplicates(mapping.data()), PELK_E_BAD_PARAM);
        }
    }
}

TEST(UniqueMappers, CfgLaysOutServersAndShards) {
    std::vector<long long> keys = {10, 11, -1, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    std::vector<int32_t> ids = {0, 1, 2, 1, 0, 1, 2, 2, 0, 1, 1, 0};
    std::vector<long long> unique(12);
    // Offsets {0,5,9} are given directly rather than derived from the ids.
    std::vector<pelk::PsBufferInfo> slices = {{0, 0}, {5, 0}, {9, 0}};
    Info info;
    info.conMapperNum = 3;
    info.parallelNum = 2;
    info.maxParallelNum = 2;
    info.srcData = {keys.data(), 12, 12};
    info.uniqueData = {unique.data(), 0, 12};
    info.preSlicingOffsetAndNum = slices.data();
    info.psIds = ids.data();
    info.mapperFlag = 1;
    Mgr mgr;
    ASSERT_EQ(mgr.Cfg(info), PELK_OK);
    EXPECT_EQ(mgr.MapperFlag(), 1);
    const auto &server1 = mgr.ConMappers()[1];
    // Every shard of a server starts at that server's slice offset, here 5 for server 1.
    EXPECT_EQ(server1.Mappers()[0].UniqueStart(), 5u);
    EXPECT_EQ(server1.Mappers()[1].UniqueStart(), 5u);
    for (uint32_t p = 0; p < 12; ++p) {
        // A server excludes exactly the positions whose id is not its own.
        EXPECT_EQ(server1.ExcludesPosition(p), ids[p] != 1) << p;
        // Shard 0 takes the server's even keys, shard 1 its odd ones (-1 among them).
        const bool odd = (static_cast<uint64_t>(keys[p]) % 2) == 1;
        // -1 cast to unsigned is odd, so the key at position 2 (id 2) goes to shard 1 of server 2.
        EXPECT_EQ(mgr.ConMappers()[2].Mappers()[1].Excludes(p, keys[p]), ids[p] != 2 || !odd);
        EXPECT_EQ(mgr.ConMappers()[2].Mappers()[0].Excludes(p, keys[p]), ids[p] != 2 || odd);
    }

    info.conMapperNum = 1;
    info.psIds = nullptr;
    // Reconfiguring the same manager to one server without ids is accepted, and no position is
    // excluded.
    ASSERT_EQ(mgr.Cfg(info), PELK_OK);
    ASSERT_EQ(mgr.ConMappers().size(), 1u);
    for (uint32_t p = 0; p < 12; ++p) {
        EXPECT_FALSE(mgr.ConMappers()[0].ExcludesPosition(p));
    }

    std::vector<pelk::PsBufferInfo> four(4);
    info.conMapperNum = 4;
    info.psIds = ids.data();
    info.preSlicingOffsetAndNum = four.data();
    // The server array follows the latest `Cfg`: it grows to four servers and then shrinks to two.
    ASSERT_EQ(mgr.Cfg(info), PELK_OK);
    info.conMapperNum = 2;
    ASSERT_EQ(mgr.Cfg(info), PELK_OK);
    EXPECT_EQ(mgr.ConMappers().size(), 2u);
    EXPECT_EQ(mgr.ConMapperNum(), 2u);
}

// A slice that runs past the unique array stops the pass before it writes out of bounds.
TEST(UniqueMappers, SliceBeyondTheUniqueArrayIsRefused) {
    Batch b({1, 2, 3, 4, 5, 6}, {0, 0, 0, 1, 1, 1}, 2, false);
    b.slices[1].offset = 4;  // three distinct keys from slot 4 on: slot 6 is beyond 6 slots
    log_testing::LogCapture capture;
    Mgr mgr;
    ASSERT_EQ(mgr.Cfg(b.MakeInfo(1, 1, false)), PELK_OK);
    EXPECT_EQ(mgr.DropDuplicates(b.mapping.data()), PELK_E_BAD_PARAM);
    EXPECT_TRUE(capture.Contains("is beyond the capacity[6]"));
    // A null mapping pointer is refused with a different code than a bad slice.
    EXPECT_EQ(mgr.DropDuplicates(nullptr), PELK_E_PTR);
}

TEST(UniqueMappers, ClearDataAndFetchUniquedCountsRangeChecks) {
    Batch b({1, 2, 2}, {0, 1, 1}, 2, false);
    Mgr mgr;
    // On an unconfigured manager, fetching zero servers succeeds because there is nothing to read,
    // while fetching one server fails with `PELK_E_MISSING` and logs.
    EXPECT_EQ(pelk::FetchUniquedCounts(mgr, 0, 1, b.slices.data()), PELK_OK);
    log_testing::LogCapture capture;
    // The log line reports a caught exception, and the function returns a code instead of
    // throwing.
    EXPECT_EQ(pelk::FetchUniquedCounts(mgr, 1, 1, b.slices.data()), PELK_E_MISSING);
    EXPECT_TRUE(capture.Contains("[FetchUniquedCounts]Failed, exception caught:"));
    EXPECT_EQ(mgr.ClearData(), PELK_OK);
    ASSERT_EQ(mgr.Cfg(b.MakeInfo(1, 1, false)), PELK_OK);
    ASSERT_EQ(mgr.DropDuplicates(b.mapping.data()), PELK_OK);
    EXPECT_EQ(pelk::FetchUniquedCounts(mgr, 3, 1, b.slices.data()), PELK_E_MISSING);
    EXPECT_EQ(pelk::FetchUniquedCounts(mgr, 2, 2, b.slices.data()), PELK_E_MISSING);
    EXPECT_EQ(pelk::FetchUniquedCounts(mgr, 2, 1, nullptr), PELK_E_PTR);
    ASSERT_EQ(pelk::FetchUniquedCounts(mgr, 2, 1, b.slices.data()), PELK_OK);
    // Server 0 saw key 1 once and server 1 saw key 2 twice, so each has one distinct key.
    EXPECT_EQ(b.slices[0].count, 1u);
    EXPECT_EQ(b.slices[1].count, 1u);
    EXPECT_EQ(mgr.ClearData(), PELK_OK);
    // `ClearData` also empties the counts of servers other than the first.
    EXPECT_TRUE(mgr.ConMappers()[1].MapperCounts().empty());
}

TEST(UniqueMappers, CalThreadNumEachPs) {
    struct Case {
        uint32_t keys, psSize, parallelNum, shards;
    };
    // The fields are keys, servers, shards allowed and expected shards per server. With 2 servers
    // and 3 shards, 20 keys give 2 shards while 19 give 1. One shard is expected when parallelism
    // is 1, and also when the server count is 0.
    for (const Case &c : std::vector<Case>{{9, 1, 4, 1},
                                           {40, 2, 4, 2},
                                           {40, 2, 3, 2},
                                           {20, 2, 3, 2},
                                           {19, 2, 3, 1},
                                           {1000000, 3, 1, 1},
                                           {100, 0, 4, 1}}) {
        EXPECT_EQ(pelk::CalThreadNumEachPs(c.keys, c.psSize, c.parallelNum), c.shards)
            << c.keys << " keys, " << c.psSize << " servers, " << c.parallelNum;
    }
}

}  // namespace
}  // namespace unique_mapper_test
