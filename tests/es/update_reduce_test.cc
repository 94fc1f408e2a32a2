// The parameter server's reduce-sum by key, through the collective-update executor and,
// for refused allocations, through the reduce engine with a refusing table policy.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "es/op_coll_remote_update_executor.h"
#include "es/op_coll_remote_update_reduce.h"
#include "log_testing/log_capture.h"

namespace update_reduce_test {
namespace {

using pelk::MemoryStartAndSizeDef;
using pelk::OpCollRemoteUpdateExecutor;
using pelk::PsReduceSumTask;

constexpr int32_t UNTOUCHED = -7;

// One update as the server holds it after the receives: per worker rank a key slice and
// a value slice in the two transfer buffers, the totals in bytes, and the output buffers
// (capacity = every key received).
struct Update {
    std::vector<std::vector<int64_t>> keys;  // by worker rank; empty = no slice
    std::vector<std::vector<float>> rows;    // by worker rank, dim floats per key
    uint32_t dim = 0;
    std::vector<int64_t> keyMem;
    std::vector<float> valueMem;
    std::vector<MemoryStartAndSizeDef> keySlices;
    std::vector<MemoryStartAndSizeDef> valueSlices;
    uint32_t keyTotal = 0;
    uint32_t valueTotal = 0;
    std::vector<int64_t> outKeys;
    std::vector<float> outValues;
    uint32_t uniqueOut = UNTOUCHED;
    int32_t valueCountOut = UNTOUCHED;
    PsReduceSumTask task;

    // Rows hold small integers, so every float sum is exact whatever the order.
    Update(std::vector<std::vector<int64_t>> k, uint32_t d, uint32_t seed = 1)
        : keys(std::move(k)), rows(keys.size()), dim(d) {
        std::mt19937 rng(seed);
        size_t total = 0;
        for (size_t w = 0; w < keys.size(); ++w) {
            for (size_t i = 0; i < keys[w].size() * dim; ++i) {
                rows[w].push_back(static_cast<float>(static_cast<int>(rng() % 201) - 100));
            }
            total += keys[w].size();
        }
        keyMem.resize(total + 1);
        valueMem.resize((total + 1) * dim);
        keySlices.resize(keys.size());
        valueSlices.resize(keys.size());
        size_t at = 0;
        uint32_t workers = 0;
        for (size_t w = 0; w < keys.size(); ++w) {
            if (keys[w].empty()) {
                continue;
            }
            ++workers;
            std::copy(keys[w].begin(), keys[w].end(), keyMem.begin() + at);
            std::copy(rows[w].begin(), rows[w].end(), valueMem.begin() + at * dim);
            keySlices[w] = {reinterpret_cast<uint64_t>(&keyMem[at]), keys[w].size() * 8};
            valueSlices[w] = {reinterpret_cast<uint64_t>(&valueMem[at * dim]),
                              keys[w].size() * dim * 4};
            at += keys[w].size();
        }
        keyTotal = static_cast<uint32_t>(total * 8);
        valueTotal = static_cast<uint32_t>(total * dim * 4);
        outKeys.assign(total, 0);
        outValues.assign(total * dim, 0.0F);
        task.keys = outKeys.data();
        task.keyDataType = PELK_DATA_TYPE_INT64;
        task.value = outValues.data();
        task.valueDataType = PELK_DATA_TYPE_FLOAT32;
        task.keyNum = total;
        task.valueCount = total * dim;
        task.actualKeyCountOut = &uniqueOut;
        task.actualValueCountOut = &valueCountOut;
        task.workerKeyMems = &keySlices;
        task.workerValueMems = &valueSlices;
        task.keyTotal = &keyTotal;
        task.valueTotal = &valueTotal;
        task.workerCount = workers;
    }

    // key -> element-wise sum of its rows, from the inputs.
    std::map<int64_t, std::vector<float>> Reference() const {
        std::map<int64_t, std::vector<float>> ref;
        for (size_t w = 0; w < keys.size(); ++w) {
            for (size_t i = 0; i < keys[w].size(); ++i) {
                std::vector<float> &sum = ref[keys[w][i]];
                sum.resize(dim, 0.0F);
                for (uint32_t e = 0; e < dim; ++e) {
                    sum[e] += rows[w][i * dim + e];
                }
            }
        }
        return ref;
    }

    // The output as key -> row; fails the test on a key written twice.
    std::map<int64_t, std::vector<float>> Output() const {
        std::map<int64_t, std::vector<float>> out;
        for (uint32_t s = 0; s < uniqueOut; ++s) {
            const bool fresh =
                out.emplace(outKeys[s], std::vector<float>(outValues.begin() + s * dim,
                                                           outValues.begin() + (s + 1) * dim))
                    .second;
            EXPECT_TRUE(fresh) << "key " << outKeys[s] << " in two output slots";
        }
        return out;
    }

    void ExpectReduced() const {
        const auto ref = Reference();
        EXPECT_EQ(uniqueOut, ref.size());
        EXPECT_EQ(valueCountOut, static_cast<int32_t>(ref.size() * dim));
        EXPECT_EQ(Output(), ref);
    }

    void ExpectNoResult() const {
        EXPECT_EQ(uniqueOut, static_cast<uint32_t>(UNTOUCHED));
        EXPECT_EQ(valueCountOut, UNTOUCHED);
    }
};

// Keys of one worker: `n` keys, a share `repeat` of them drawn from `pool` (keys seen
// before), the others fresh; fresh keys come from `next`, spread over the 64-bit range.
std::vector<int64_t> DrawKeys(size_t n, double repeat, std::vector<int64_t> &pool,
                              std::mt19937_64 &rng) {
    std::vector<int64_t> out;
    std::bernoulli_distribution again(repeat);
    for (size_t i = 0; i < n; ++i) {
        if (!pool.empty() && again(rng)) {
            out.push_back(pool[rng() % pool.size()]);
        } else {
            const int64_t k = static_cast<int64_t>(rng() >> 1);
            out.push_back(k);
            pool.push_back(k);
        }
    }
    return out;
}

class ReduceSumTest : public ::testing::TestWithParam<uint32_t> {
protected:
    void SetUp() override {
        ASSERT_EQ(exe.Init(std::map<uint32_t, pelk::TransportHeterog *>{}, {},
                           {0, 1, 2, 3, 4, 5, 6, 7}, GetParam(), true),
                  PELK_OK);
    }
    OpCollRemoteUpdateExecutor exe;
};

// Overlapping keys between workers, duplicates within one worker, the key -1, keys that
// share their low 10 bits, a rank without a slice: every key once with the sum of its
// rows, whatever thread it went to.
TEST_P(ReduceSumTest, SumsEqualReference) {
    std::mt19937_64 rng(GetParam());
    struct Case {
        const char *name;
        size_t workers;
        size_t keysEach;
        double repeat;
        uint32_t dim;
    };
    const Case cases[] = {
        {"distinct", 3, 500, 0.0, 16},
        {"half repeated", 8, 700, 0.5, 8},
        {"mostly repeated, wide", 3, 300, 0.9, 256},
        {"one column", 8, 1000, 0.5, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int64_t> pool;
        std::vector<std::vector<int64_t>> keys(c.workers + 1);  // rank 1 has no slice
        for (size_t w = 0; w < keys.size(); ++w) {
            if (w != 1) {
                keys[w] = DrawKeys(c.keysEach, c.repeat, pool, rng);
            }
        }
        keys[0].push_back(-1);
        keys[2].push_back(-1);
        keys[0].push_back(keys[0][0]);  // repeated within the worker
        for (int64_t m = 1; m <= 4; ++m) {
            keys[2].push_back(m * 1024 + 5);  // same low 10 bits
        }
        Update u(keys, c.dim);
        ASSERT_EQ(exe.ReduceSum(&u.task), PELK_OK);
        u.ExpectReduced();
        // The totals became counts.
        EXPECT_EQ(u.keyTotal, u.task.keyNum);
        EXPECT_EQ(u.valueTotal, u.task.keyNum * c.dim);
    }
}

// The tables are emptied between batches: a second batch counts only its own keys.
TEST_P(ReduceSumTest, BatchesAreIndependent) {
    Update first({{1, 2, 3}, {3, 4}}, 4, 1);
    ASSERT_EQ(exe.ReduceSum(&first.task), PELK_OK);
    first.ExpectReduced();
    Update second({{5, 6}, {6}, {2}}, 4, 2);
    ASSERT_EQ(exe.ReduceSum(&second.task), PELK_OK);
    second.ExpectReduced();
    EXPECT_EQ(second.uniqueOut, 3U);
}

INSTANTIATE_TEST_SUITE_P(Threads, ReduceSumTest, ::testing::Values(8U, 1U),
                         [](const auto &info) { return std::to_string(info.param) + "threads"; });

TEST(ReduceSumSingleWorker, CopiesAsReceivedDuplicatesIncluded) {
    OpCollRemoteUpdateExecutor exe;  // no threads are needed for one worker
    ASSERT_EQ(exe.Init(std::map<uint32_t, pelk::TransportHeterog *>{}, {}, {3}, 8, false), PELK_OK);
    Update u({{}, {}, {}, {7, 7, -1, 9}}, 3);
    ASSERT_EQ(exe.ReduceSum(&u.task), PELK_OK);
    EXPECT_EQ(u.outKeys, u.keys[3]);
    EXPECT_EQ(u.outValues, u.rows[3]);
    EXPECT_EQ(u.uniqueOut, 4U);
    EXPECT_EQ(u.valueCountOut, 12);
    EXPECT_EQ(u.keyTotal, 32U);  // the totals keep their bytes
}

TEST(ReduceSumThreads, IdsWrittenAndJoinedByDeInit) {
    OpCollRemoteUpdateExecutor exe;
    ASSERT_EQ(exe.Init(std::map<uint32_t, pelk::TransportHeterog *>{}, {}, {0, 1}, 8, true),
              PELK_OK);
    ASSERT_EQ(exe.ReduceThreadCount(), 8U);
    std::set<uint32_t> ids;
    for (uint32_t i = 0; i < 8; ++i) {
        ids.insert(exe.ReduceThreadId(i));
    }
    EXPECT_EQ(ids.size(), 8U);
    EXPECT_EQ(ids.count(INVALID_UINT), 0U);
    EXPECT_EQ(exe.DeInit(), PELK_OK);
    // Without threads a batch of several workers is refused, never waited for.
    Update u({{1}, {1}}, 2);
    EXPECT_EQ(exe.ReduceSum(&u.task), PELK_E_NOT_READY);
    u.ExpectNoResult();
    EXPECT_EQ(exe.DeInit(), PELK_OK);

    OpCollRemoteUpdateExecutor worker;
    log_testing::LogCapture log;
    ASSERT_EQ(worker.Init(std::map<uint32_t, pelk::TransportHeterog *>{}, {}, {0, 1}, 8, false),
              PELK_OK);
    EXPECT_EQ(worker.ReduceThreadCount(), 0U);
    EXPECT_EQ(worker.ReduceSum(&u.task), PELK_E_NOT_READY);
}

// Keys alike in their low bits spread over the reduce threads like random keys: with 8
// threads, no thread takes more than twice its share of 4096 keys of any pattern.
TEST(ReduceSumThreads, StructuredKeysSpreadOverEveryThread) {
    pelk::PsReduceEngine<> engine;
    ASSERT_EQ(engine.Start(8), PELK_OK);
    for (const int shift : {0, 3, 12, 20, 32}) {
        std::vector<uint32_t> perThread(8, 0);
        for (int64_t i = 0; i < 4096; ++i) {
            const uint32_t t = engine.ThreadOfKey(i << shift);
            ASSERT_LT(t, 8U);
            ++perThread[t];
        }
        for (uint32_t t = 0; t < 8; ++t) {
            EXPECT_LE(perThread[t], 2U * 4096 / 8) << "shift " << shift << " thread " << t;
            EXPECT_GT(perThread[t], 0U) << "shift " << shift << " thread " << t;
        }
    }
    engine.Stop();
}

// Sizes that came from the workers and do not fit each other, the types or the output:
// each is refused before anything is read, and no count is written.
TEST(ReduceSumChecks, RefusedSizes) {
    OpCollRemoteUpdateExecutor exe;
    ASSERT_EQ(exe.Init(std::map<uint32_t, pelk::TransportHeterog *>{}, {}, {0, 1}, 2, true),
              PELK_OK);
    struct Case {
        const char *name;
        void (*garble)(Update &);
    };
    const Case cases[] = {
        {"int32 keys", [](Update &u) { u.task.keyDataType = PELK_DATA_TYPE_INT32; }},
        {"float16 values", [](Update &u) { u.task.valueDataType = PELK_DATA_TYPE_FLOAT16; }},
        {"key bytes not whole keys",
         [](Update &u) {
             u.keyTotal -= 4;
             u.keySlices[0].size -= 4;
         }},
        {"values not whole rows",
         [](Update &u) {
             u.valueTotal -= 4;
             u.valueSlices[1].size -= 4;
         }},
        {"another row width",
         [](Update &u) {
             u.valueSlices[0].size -= 8;  // worker 0 rows one float narrower...
             u.valueSlices[1].size += 8;  // ...worker 1 wider, same total
         }},
        {"zero keys with values",
         [](Update &u) {
             u.keyTotal -= static_cast<uint32_t>(u.keySlices[1].size);
             u.keySlices[1].size = 0;
         }},
        {"keys but no values", [](Update &u) { u.valueTotal = 0; }},
        {"slices beyond the totals", [](Update &u) { u.keySlices[0].size += 8; }},
        // Four rows of three keys {1, 2, 3}: the sum by key must fit the output.
        {"distinct keys beyond the output", [](Update &u) { u.task.keyNum = 2; }},
        {"distinct values beyond the output", [](Update &u) { u.task.valueCount = 3 * 4 - 1; }},
        {"a slice larger than all keys",
         [](Update &u) { u.keySlices[0].size = uint64_t{1} << 62; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Update u({{1, 2}, {2, 3}}, 4);
        c.garble(u);
        const std::vector<int64_t> keysBefore = u.outKeys;
        const std::vector<float> valuesBefore = u.outValues;
        EXPECT_EQ(exe.ReduceSum(&u.task), PELK_E_BAD_PARAM);
        u.ExpectNoResult();
        EXPECT_EQ(u.outKeys, keysBefore);
        EXPECT_EQ(u.outValues, valuesBefore);
    }
    // Nothing received: success, nothing written.
    Update empty({{}, {}}, 4);
    EXPECT_EQ(exe.ReduceSum(&empty.task), PELK_OK);
    empty.ExpectNoResult();
    // The executor still reduces after the refusals.
    Update good({{1, 2}, {2, 3}}, 4);
    ASSERT_EQ(exe.ReduceSum(&good.task), PELK_OK);
    good.ExpectReduced();
}

// The workers' rows together may be more than the output holds when they share keys:
// an output of exactly the distinct keys takes their sums.  A single worker's rows are
// copied as they came, so they must fit the output themselves.
TEST(ReduceSumChecks, RowsBeyondTheOutputSumIntoIt) {
    OpCollRemoteUpdateExecutor exe;
    ASSERT_EQ(exe.Init(std::map<uint32_t, pelk::TransportHeterog *>{}, {}, {0, 1, 2}, 4, true),
              PELK_OK);
    Update u({{1, 2, 5}, {2, 5, 7}, {5, 1}}, 4);
    u.outKeys.assign(4, 0);  // keys 1, 2, 5, 7 of eight rows
    u.outValues.assign(4 * 4, 0.0F);
    u.task.keys = u.outKeys.data();
    u.task.value = u.outValues.data();
    u.task.keyNum = 4;
    u.task.valueCount = 4 * 4;
    ASSERT_EQ(exe.ReduceSum(&u.task), PELK_OK);
    u.ExpectReduced();

    Update single({{3, 3, 4}}, 4);
    single.task.keyNum = 2;  // two distinct keys, three rows
    EXPECT_EQ(exe.ReduceSum(&single.task), PELK_E_BAD_PARAM);
    single.ExpectNoResult();
}

// A row copy that fails (the output overlaps a received row) fails the batch with 4 and
// writes no counts, in both roads.
TEST(ReduceSumChecks, FailedCopyAnswers4) {
    OpCollRemoteUpdateExecutor exe;
    ASSERT_EQ(exe.Init(std::map<uint32_t, pelk::TransportHeterog *>{}, {}, {0, 1}, 4, true),
              PELK_OK);
    log_testing::LogCapture log;
    Update u({{1, 1}, {1}}, 4);
    u.task.value = u.valueMem.data();  // slot 0 is worker 0's first row
    EXPECT_EQ(exe.ReduceSum(&u.task), PELK_E_INNER);
    u.ExpectNoResult();
    EXPECT_TRUE(log.Contains("memcpy_sp failed"));

    Update one({{1, 2, 3}}, 4);
    one.task.keys = one.keyMem.data();
    EXPECT_EQ(exe.ReduceSum(&one.task), PELK_E_INNER);
    one.ExpectNoResult();
}

// Table allocations refused: the sizing before the batch fails (the table keeps its
// emptied core), then the migrations the batch needs fail too.
struct RefuseWhenArmed {
    static std::atomic<bool> armed;
    static bool Refuse(Lume::AllocSite) { return armed.load(std::memory_order_relaxed); }
};
std::atomic<bool> RefuseWhenArmed::armed{false};

TEST(ReduceSumChecks, FailedInsertAnswers3) {
    pelk::PsReduceEngine<RefuseWhenArmed> engine;
    ASSERT_EQ(engine.Start(4), PELK_OK);
    log_testing::LogCapture log;
    std::mt19937_64 rng(5);
    std::vector<int64_t> pool;
    Update u({DrawKeys(3000, 0.0, pool, rng), DrawKeys(3000, 0.0, pool, rng)}, 2);
    RefuseWhenArmed::armed = true;
    EXPECT_EQ(engine.ReduceSum(&u.task), PELK_E_NO_MEMORY);
    RefuseWhenArmed::armed = false;
    u.ExpectNoResult();

    Update again({DrawKeys(3000, 0.5, pool, rng), DrawKeys(3000, 0.5, pool, rng)}, 2);
    ASSERT_EQ(engine.ReduceSum(&again.task), PELK_OK);
    again.ExpectReduced();
    engine.Stop();
}

}  // namespace
}  // namespace update_reduce_test
