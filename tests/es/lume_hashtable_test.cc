/*
 * Checks the hash table against std::unordered_map and pins down its capacity rule, the key -1,
 * chains and windows, overflow maps, migration, Clear, Reserve and failed allocations. Its
 * template slots take the test policies: PlainHome homes a key by its own bits so a test can pick
 * colliding keys, CountingFaults refuses one chosen allocation, and CountedKey counts comparisons.
 * InsertAll and ExpectHolds keep a reference map in step with the table and compare the two. The
 * fault tests first count the allocations of a run that succeeds, then replay it once per
 * allocation with just that one refused. CountingFaults state is static and shared by every
 * FaultTable, so Arm must precede each operation being counted.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "es/lume_hashtable.h"
#include "log_testing/log_capture.h"

namespace lume_hashtable_test {
namespace {

// The structure tests home keys by their own bits, so that they can pick the keys of one
// home; the table's default hash is tested through MixedTable.
struct PlainHome {
    // -1 marks empty cells, yet the tests still insert -1 as a real key and expect it kept.
    static constexpr long long EmptyKey() { return -1; }
    // The home is the key itself, so multiples of a core's capacity share home 0: in a core of
    // 2048, keys 2048, 4096 and 6144 all land there.
    static constexpr uint64_t Home(const long long &key) { return static_cast<uint64_t>(key); }
};
using Table = Lume::UnsafeHashtable<long long, int, PlainHome>;
using MixedTable = Lume::UnsafeHashtable<long long, int>;

// Refuses the n-th allocation the table asks for (counted from Arm) and records every
// allocation site it is asked about.
struct CountingFaults {
    // Since calls is at least 1 after its increment, a failAt of 0 never matches.
    static inline int failAt = 0;  // 0: refuse nothing
    static inline int calls = 0;
    static inline std::vector<Lume::AllocSite> sites;

    // Restarts counting at 1 and forgets the sites, so the n of the next refusal counts only the
    // allocations made after this call.
    static void Arm(int n) {
        failAt = n;
        calls = 0;
        sites.clear();
    }
    // Refuses exactly one call: with Arm(3), calls 1 and 2 pass, call 3 is refused, and calls 4
    // onward pass again because the counter has gone past failAt.
    static bool Refuse(Lume::AllocSite site) {
        sites.push_back(site);
        return ++calls == failAt;
    }
    static bool Asked(Lume::AllocSite site) {
        for (const Lume::AllocSite s : sites) {
            if (s == site) {
                return true;
            }
        }
        return false;
    }
};
using FaultTable =
    Lume::UnsafeHashtable<long long, int, PlainHome, Lume::ValueTraits<int>, CountingFaults>;

// Every key of `ref` is in the table with its value, and the table holds nothing else.
template <typename T>
void ExpectHolds(const T &table, const std::unordered_map<long long, int> &ref) {
    // Equal sizes plus every reference key found with its value means the table holds no extra
    // key.
    ASSERT_EQ(table.Size(), ref.size());
    for (const auto &kv : ref) {
        const int *value = table.Find(kv.first);
        ASSERT_NE(value, nullptr) << "key " << kv.first;
        ASSERT_EQ(*value, kv.second) << "key " << kv.first;
    }
}

// Random insert-or-find, writes through the returned pointer, clears and Reserve over
// random, dense, clustered and -1 keys, checked step by step against std::unordered_map.
template <typename T>
void AgreesWithUnorderedMap() {
    // A fixed seed makes every failing step reproducible by its step number.
    std::mt19937_64 rng(20261214);
    // Each hint starts the table from a different core size: the capacity rule below gives 8 for
    // both 0 and 8.
    for (const uint64_t hint : {uint64_t{0}, uint64_t{8}, uint64_t{3000}}) {
        T table(hint);
        std::unordered_map<long long, int> ref;
        for (int step = 0; step < 60000; ++step) {
            // Out of 1000 picks: 300 random keys, 300 dense keys below 4096, 350 clustered keys,
            // 40 times the key -1, 5 clears and 5 Reserves.
            const uint64_t pick = rng() % 1000;
            long long key = 0;
            if (pick < 300) {
                key = static_cast<long long>(rng());
            } else if (pick < 600) {
                key = static_cast<long long>(rng() % 4096);
            } else if (pick < 950) {
                // Multiples of a core capacity: one home in every core up to 2^20 cells.
                key =
                    static_cast<long long>((rng() % 600) << 20) + static_cast<long long>(rng() % 3);
            } else if (pick < 990) {
                key = -1;
            } else if (pick < 995) {
                table.Clear();
                ref.clear();
                ASSERT_EQ(table.Size(), 0u);
                continue;
            } else {
                const uint64_t n = rng() % 5000;
                ASSERT_EQ(table.Reserve(n), 0);
                // Capacity() may exceed CapacityForKeys(n), since a Reserve smaller than the
                // current need changes nothing.
                ASSERT_GE(table.Capacity(), Lume::CapacityForKeys(n));
                ExpectHolds(table, ref);
                continue;
            }
            int *value = nullptr;
            // Returns 1 for a new key, whose value starts at 0, and 0 for a key already present,
            // whose stored value comes back.
            const int ret = table.InsertOrFind(key, value);
            const auto it = ref.find(key);
            if (it == ref.end()) {
                ASSERT_EQ(ret, 1) << "step " << step << " key " << key;
                ASSERT_EQ(*value, 0);
            } else {
                ASSERT_EQ(ret, 0) << "step " << step << " key " << key;
                ASSERT_EQ(*value, it->second);
            }
            *value = static_cast<int>(rng());
            ref[key] = *value;
            ASSERT_EQ(table.Size(), ref.size());
            if (step % 4000 == 0) {
                ExpectHolds(table, ref);
                for (int i = 0; i < 100; ++i) {
                    // Setting bit 62 keeps these keys away from the dense and clustered ones, but
                    // a random key can still collide, so the result is compared with ref rather
                    // than with null.
                    const long long absent = static_cast<long long>(rng() | 1ULL << 62);
                    ASSERT_EQ(table.Find(absent) == nullptr, ref.count(absent) == 0);
                }
            }
        }
        ExpectHolds(table, ref);
    }
}

// Runs once with homes taken from the key bits and once with the table's default hash.
TEST(LumeHashtable, AgreesWithUnorderedMap) {
    AgreesWithUnorderedMap<Table>();
    AgreesWithUnorderedMap<MixedTable>();
}

// A key that counts the comparisons the table makes: the keys of a chain or a window
// it walks, and the steps of an overflow map's search.
struct CountedKey {
    long long v = 0;
    static inline uint64_t compares = 0;

    constexpr CountedKey() = default;
    // Implicit so that the table can build its empty key from -1.
    constexpr CountedKey(long long x) : v(x) {}  // NOLINT: the table makes -1 its empty key
    explicit constexpr operator uint64_t() const { return static_cast<uint64_t>(v); }
    friend bool operator==(const CountedKey &a, const CountedKey &b) {
        // Each equality test counts as one comparison, and so does each < step, which the comment
        // above ties to an overflow map's search.
        ++compares;
        return a.v == b.v;
    }
    friend bool operator!=(const CountedKey &a, const CountedKey &b) { return !(a == b); }
    friend bool operator<(const CountedKey &a, const CountedKey &b) {
        ++compares;
        return a.v < b.v;
    }
};

// Keys alike in their low bits cost what random keys cost: a table reserved for 16,384
// multiples of 2^20 (or of 2^12, or ids over a table id in their low bits) keeps the
// core it was given, makes no overflow map and compares a key with a few others per
// insert and per find, as it does for random keys.
TEST(LumeHashtable, StructuredKeysCostWhatRandomKeysCost) {
    constexpr size_t N = 16384;
    // A mean over all N keys, applied to the inserts and the finds separately.
    constexpr double MOST_COMPARES_PER_KEY = 4.0;
    std::mt19937_64 rng(5);
    std::vector<long long> random(N);
    for (long long &k : random) {
        // Shifting right by one keeps the random keys non-negative, so none is -1.
        k = static_cast<long long>(rng() >> 1);
    }
    struct Pattern {
        const char *name;
        std::function<long long(size_t)> key;
    };
    const std::vector<Pattern> patterns = {
        {"random", [&random](size_t i) { return random[i]; }},
        {"multiples of 2^20", [](size_t i) { return static_cast<long long>(i) << 20; }},
        {"multiples of 2^12", [](size_t i) { return static_cast<long long>(i) << 12; }},
        {"ids over a 3-bit table id", [](size_t i) { return static_cast<long long>(i) << 3 | 5; }},
    };
    for (const Pattern &p : patterns) {
        SCOPED_TRACE(p.name);
        // Reserved for all N keys at construction, so no insert should need to migrate; the test
        // checks this afterwards.
        Lume::UnsafeHashtable<CountedKey, int> table(N);
        const uint64_t capacity = table.CurrentCore().Capacity();
        // The counter is reset before the inserts and again before the finds, so each phase is
        // measured by itself.
        CountedKey::compares = 0;
        for (size_t i = 0; i < N; ++i) {
            int *value = nullptr;
            ASSERT_EQ(table.InsertOrFind(CountedKey(p.key(i)), value), 1) << i;
            *value = static_cast<int>(i);
        }
        EXPECT_LE(static_cast<double>(CountedKey::compares) / N, MOST_COMPARES_PER_KEY);
        CountedKey::compares = 0;
        for (size_t i = 0; i < N; ++i) {
            const int *value = table.Find(CountedKey(p.key(i)));
            ASSERT_NE(value, nullptr);
            ASSERT_EQ(*value, static_cast<int>(i));
        }
        EXPECT_LE(static_cast<double>(CountedKey::compares) / N, MOST_COMPARES_PER_KEY);
        EXPECT_EQ(table.Size(), N);
        EXPECT_EQ(table.CurrentCore().Capacity(), capacity);
        EXPECT_EQ(table.CurrentCore().OverflowMapNum(), 0u);
    }
}

// Inserts keys, each at most once, into `table` and `ref`; every insert must succeed.
template <typename T>
void InsertAll(T &table, std::unordered_map<long long, int> &ref,
               const std::vector<long long> &keys) {
    for (const long long key : keys) {
        int *value = nullptr;
        // Expects 1 for a key not yet in ref and 0 for one already there.
        ASSERT_EQ(table.InsertOrFind(key, value), ref.count(key) != 0 ? 0 : 1) << key;
        *value = static_cast<int>(key % 1000003);
        ref[key] = *value;
    }
}

// Both ends are included: Range(0, 56, 8) gives the 8 keys 0, 8, …, 56.
std::vector<long long> Range(long long first, long long last, long long stride = 1) {
    std::vector<long long> keys;
    for (long long k = first; k <= last; k += stride) {
        keys.push_back(k);
    }
    return keys;
}

// A core of 2048 cells with one overflow map at home 0 (keys 4096 and 6144) and cells
// 200..328 full: the next key of home 200 fills its window with no allowance left.
void FillUpTo2048Full(Table &table, std::unordered_map<long long, int> &ref) {
    // Under PlainHome each of the keys 1..128 sits at its own home cell.
    InsertAll(table, ref, Range(1, 128));
    InsertAll(table, ref, {2048, 4096, 6144});
    // Range(200, 328) is 129 keys, one for each cell 200 through 328.
    InsertAll(table, ref, Range(200, 328));
}

struct EdgeCase {
    const char *name;
    std::function<void()> run;
};

TEST(LumeHashtable, EdgeCases) {
    // Each case runs under SCOPED_TRACE with its name, so a failed assertion reports which case it
    // came from.
    const std::vector<EdgeCase> cases = {
        {"a key inserted twice answers 1 then 0 with the same value",
         [] {
             Table table(8);
             int *first = nullptr;
             int *second = nullptr;
             ASSERT_EQ(table.InsertOrFind(42, first), 1);
             *first = 9;
             ASSERT_EQ(table.InsertOrFind(42, second), 0);
             EXPECT_EQ(second, first);
             EXPECT_EQ(*second, 9);
         }},
        {"capacity rule of the constructor and Reserve",
         [] {
             for (const auto &c : std::vector<std::pair<uint64_t, uint64_t>>{
                      {0, 8}, {8, 8}, {9, 16}, {1000, 2048}}) {
                 Table table(c.first);
                 EXPECT_EQ(table.CurrentCore().Capacity(), c.second) << c.first;
                 EXPECT_EQ(table.Capacity(), c.second);
             }
             Table table(8);
             // Every one of these needs fits the core of 8 cells, so the core is kept.
             for (const uint64_t n : {0, 1, 2, 6}) {
                 EXPECT_EQ(table.Reserve(n), 0);
                 EXPECT_EQ(table.CurrentCore().Capacity(), 8u) << n;
             }
         }},
        {"the key -1 lives in the side slot, survives migration and Reserve, goes with a clear",
         [] {
             Table table(8);
             std::unordered_map<long long, int> ref;
             InsertAll(table, ref, {-1});
             InsertAll(table, ref, Range(0, 7));
             // Nine keys fit in 8 cells because -1 is not stored in a cell.
             EXPECT_EQ(table.CurrentCore().Capacity(), 8u);  // 8 cells, 9 keys
             InsertAll(table, ref, {8});
             EXPECT_EQ(table.CurrentCore().Capacity(), 16u);
             ExpectHolds(table, ref);
             ASSERT_EQ(table.Reserve(100), 0);
             ExpectHolds(table, ref);
             table.Clear();
             EXPECT_EQ(table.Find(-1), nullptr);
             int *value = nullptr;
             EXPECT_EQ(table.InsertOrFind(-1, value), 1);
             EXPECT_EQ(*value, 0);
         }},
        {"keys of one home chain behind it; the ninth key of a core of 8 doubles it first",
         [] {
             Table table(8);
             std::unordered_map<long long, int> ref;
             // All eight keys have home 0 in a core of 8, so together they fill every cell.
             InsertAll(table, ref, Range(0, 56, 8));
             EXPECT_EQ(table.CurrentCore().Capacity(), 8u);
             ExpectHolds(table, ref);
             InsertAll(table, ref, {64});
             EXPECT_EQ(table.CurrentCore().Capacity(), 16u);
             ExpectHolds(table, ref);
         }},
        {"a core of 2048 takes one overflow map, then the next full window migrates",
         [] {
             // The hint 1536 gives a core of 2048, the same size that Reserve(1000) gives further
             // down.
             Table table(1536);
             ASSERT_EQ(table.CurrentCore().Capacity(), 2048u);
             std::unordered_map<long long, int> ref;
             FillUpTo2048Full(table, ref);
             EXPECT_EQ(table.CurrentCore().Capacity(), 2048u);
             EXPECT_EQ(table.CurrentCore().OverflowMapNum(), 1u);
             // 2248 has home 200, whose window is full and whose overflow allowance is used up.
             InsertAll(table, ref, {2048 + 200});
             EXPECT_EQ(table.CurrentCore().Capacity(), 4096u);
             // Capacity() reports the size last set by the constructor or Reserve, not the core
             // that a migration produced.
             EXPECT_EQ(table.Capacity(), 2048u);  // migrations keep the recorded capacity
             ExpectHolds(table, ref);
         }},
        {"a clear and a larger Reserve give a fresh core; a smaller need changes nothing",
         [] {
             Table table(8);
             std::unordered_map<long long, int> ref;
             InsertAll(table, ref, Range(0, 40));
             table.Clear();
             // After Clear, Reserve(1000) gets the same 2048 cells that the constructor gives for
             // that hint.
             ASSERT_EQ(table.Reserve(1000), 0);
             EXPECT_EQ(table.CurrentCore().Capacity(), 2048u);
             ref.clear();
             InsertAll(table, ref, {5, 6});
             // 1536 keys fit in the current 2048 cells, so nothing is rebuilt and keys 5 and 6
             // stay.
             ASSERT_EQ(table.Reserve(1536), 0);
             EXPECT_EQ(table.CurrentCore().Capacity(), 2048u);
             ExpectHolds(table, ref);
         }},
        {"Reserve of a filled table keeps its keys and size",
         [] {
             Table table(8);
             std::unordered_map<long long, int> ref;
             // 101 keys (0, 3, …, 300) plus -1; Reserve(5000) then grows the core to 8192.
             InsertAll(table, ref, Range(0, 300, 3));
             InsertAll(table, ref, {-1});
             ASSERT_EQ(table.Reserve(5000), 0);
             EXPECT_EQ(table.CurrentCore().Capacity(), 8192u);
             ExpectHolds(table, ref);
         }},
        {"a clear keeps the core and touches only its keys",
         [] {
             Table table(1536);
             std::unordered_map<long long, int> ref;
             FillUpTo2048Full(table, ref);
             table.Clear();
             EXPECT_EQ(table.Size(), 0u);
             EXPECT_EQ(table.CurrentCore().Capacity(), 2048u);
             EXPECT_EQ(table.Find(4096), nullptr);
             // Clear removes the keys but keeps the overflow map and its spent allowance.
             EXPECT_EQ(table.CurrentCore().OverflowMapNum(), 1u);
             // The allowance stays spent: the first full window now migrates.
             ref.clear();
             InsertAll(table, ref, Range(1, 128));
             InsertAll(table, ref, {2048});
             // Key 2048 still fits; key 4096, also of home 0, would need a second map, which the
             // spent allowance forbids, so it migrates.
             EXPECT_EQ(table.CurrentCore().Capacity(), 2048u);
             InsertAll(table, ref, {4096});
             EXPECT_EQ(table.CurrentCore().Capacity(), 4096u);
             ExpectHolds(table, ref);
         }},
    };
    for (const EdgeCase &c : cases) {
        SCOPED_TRACE(c.name);
        c.run();
    }
}

// Clustered keys: `homes` homes in every core, so windows fill and a migration also
// makes overflow maps in the new core.
std::vector<long long> ClusteredKeys(size_t n, uint64_t homes) {
    std::mt19937_64 rng(7);
    std::vector<long long> keys;
    std::unordered_map<long long, int> seen;
    while (keys.size() < n) {
        // The low bits are below `homes` and the high part is shifted above them, so any core of
        // at least 64 cells sees no more than 64 homes.
        const long long key = static_cast<long long>((rng() % 100000) << 32 | rng() % homes);
        // The seen map drops duplicate keys, so every returned key is distinct.
        if (seen.emplace(key, 0).second) {
            keys.push_back(key);
        }
    }
    return keys;
}

// The index of the first key whose insert migrates a core and makes overflow maps on
// the way, and the allocations that migration asks for.
size_t FirstMigrationWithMaps(const std::vector<long long> &keys, int &allocations) {
    FaultTable table(8);
    for (size_t i = 0; i < keys.size(); ++i) {
        const uint64_t before = table.CurrentCore().Capacity();
        // Arming before each insert makes calls count that insert's allocations and nothing else.
        CountingFaults::Arm(0);
        int *value = nullptr;
        EXPECT_EQ(table.InsertOrFind(keys[i], value), 1);
        if (table.CurrentCore().Capacity() != before && i > 200 &&
            CountingFaults::Asked(Lume::AllocSite::OVERFLOW_MAP)) {
            allocations = CountingFaults::calls;
            return i;
        }
    }
    return keys.size();
}

TEST(LumeHashtable, FailedMigrationKeepsEveryKey) {
    const std::vector<long long> keys = ClusteredKeys(5000, 64);
    int allocations = 0;
    const size_t m = FirstMigrationWithMaps(keys, allocations);
    ASSERT_LT(m, keys.size()) << "no migration made overflow maps";
    ASSERT_GE(allocations, 5);  // core, entry list, bitmap, cells, at least one map
    // Replaying the same keys into a fresh table repeats the same allocation sequence, so refusal
    // k always hits the k-th allocation of the migrating insert.
    for (int k = 1; k <= allocations; ++k) {
        SCOPED_TRACE("allocation " + std::to_string(k));
        FaultTable table(8);
        std::unordered_map<long long, int> ref;
        CountingFaults::Arm(0);
        InsertAll(table, ref, std::vector<long long>(keys.begin(), keys.begin() + m));
        const uint64_t capacity = table.CurrentCore().Capacity();
        log_testing::LogCapture capture;
        CountingFaults::Arm(k);
        int *value = nullptr;
        const int ret = table.InsertOrFind(keys[m], value);
        // Sites are recorded in call order, so entry k - 1 is the one that was refused.
        const Lume::AllocSite site = CountingFaults::sites[k - 1];
        // A refused core allocation makes the insert return -3, while a refused overflow map or
        // overflow key makes it return -1.
        const bool coreAlloc =
            site != Lume::AllocSite::OVERFLOW_MAP && site != Lume::AllocSite::OVERFLOW_KEY;
        EXPECT_EQ(ret, coreAlloc ? -3 : -1);
        // A map of the key itself may fail after a migration that succeeded.
        const bool migrated = table.CurrentCore().Capacity() != capacity;
        if (!migrated) {
            EXPECT_TRUE(capture.Contains(coreAlloc ? "no enough mem!" : "MigrateHashCore failed!"));
        }
        EXPECT_TRUE(capture.Contains("InsertOrFind failed!"));
        for (const auto &line : capture.Lines()) {
            if (line.text.find("InsertOrFind failed!") != std::string::npos) {
                EXPECT_EQ(line.moduleId, 65597);
                EXPECT_EQ(line.level, WLOG_ERROR);
                EXPECT_NE(line.text.find("tid:"), std::string::npos);
                EXPECT_NE(line.text.find(",InsertOrFind("), std::string::npos);
            }
        }
        // The failed key is absent and every earlier key keeps its value.
        EXPECT_EQ(table.Find(keys[m]), nullptr);
        ExpectHolds(table, ref);
        CountingFaults::Arm(0);
        // With nothing refused, the same insert succeeds and the core grows beyond its size before
        // the failure.
        InsertAll(table, ref, {keys[m]});
        EXPECT_GT(table.CurrentCore().Capacity(), capacity);
        ExpectHolds(table, ref);
    }
}

TEST(LumeHashtable, FailedReserveKeepsEveryKey) {
    const std::vector<long long> keys = ClusteredKeys(400, 64);
    FaultTable probe(8);
    std::unordered_map<long long, int> probeRef;
    CountingFaults::Arm(0);
    InsertAll(probe, probeRef, keys);
    CountingFaults::Arm(0);
    // The run that succeeds must make an overflow map, so the replay loop below also refuses map
    // allocations.
    ASSERT_EQ(probe.Reserve(20000), 0);
    const int allocations = CountingFaults::calls;
    ASSERT_TRUE(CountingFaults::Asked(Lume::AllocSite::OVERFLOW_MAP));
    for (int k = 1; k <= allocations; ++k) {
        SCOPED_TRACE("allocation " + std::to_string(k));
        FaultTable table(8);
        std::unordered_map<long long, int> ref;
        CountingFaults::Arm(0);
        InsertAll(table, ref, keys);
        const uint64_t capacity = table.CurrentCore().Capacity();
        const uint64_t recorded = table.Capacity();
        log_testing::LogCapture capture;
        CountingFaults::Arm(k);
        const int ret = table.Reserve(20000);
        const Lume::AllocSite site = CountingFaults::sites[k - 1];
        const bool coreAlloc =
            site != Lume::AllocSite::OVERFLOW_MAP && site != Lume::AllocSite::OVERFLOW_KEY;
        EXPECT_EQ(ret, coreAlloc ? -3 : -1);
        EXPECT_TRUE(capture.Contains(coreAlloc ? "make_unique failed, exception caught:"
                                               : "RehashInsert failed! ret[-1]"));
        // A failed Reserve leaves both the current core and the recorded capacity as they were.
        EXPECT_EQ(table.CurrentCore().Capacity(), capacity);
        EXPECT_EQ(table.Capacity(), recorded);
        ExpectHolds(table, ref);
        CountingFaults::Arm(0);
        // Reserve succeeds afterwards, so the failure left no partial state behind.
        ASSERT_EQ(table.Reserve(20000), 0);
        ExpectHolds(table, ref);
    }
}

TEST(LumeHashtable, OverflowMapFailureFailsOnlyThatInsert) {
    FaultTable table(1536);
    std::unordered_map<long long, int> ref;
    CountingFaults::Arm(0);
    // In the core of 2048, keys 1..128 and then 2048 fill the window of home 0.
    InsertAll(table, ref, Range(1, 128));
    InsertAll(table, ref, {2048});
    log_testing::LogCapture capture;
    // The first allocation of the next insert is refused; the checks below expect it to be the
    // overflow map for key 4096.
    CountingFaults::Arm(1);
    int *value = nullptr;
    EXPECT_EQ(table.InsertOrFind(4096, value), -1);
    EXPECT_TRUE(capture.Contains("[LinearAndMap]Memory application failed."));
    EXPECT_TRUE(capture.Contains("InsertOrFind failed!"));
    // The refused map is not left attached to the core.
    EXPECT_EQ(table.CurrentCore().OverflowMapNum(), 0u);
    ExpectHolds(table, ref);
    CountingFaults::Arm(0);
    // The retry creates one map that holds both 4096 and 6144.
    InsertAll(table, ref, {4096, 6144});
    EXPECT_EQ(table.CurrentCore().OverflowMapNum(), 1u);
    ExpectHolds(table, ref);
}

TEST(LumeHashtable, ConstructorThrowsWhenItCannotAllocate) {
    log_testing::LogCapture capture;
    // Refusing any one of the first four allocations makes construction of a core of 8 throw
    // std::bad_alloc.
    for (int k = 1; k <= 4; ++k) {
        CountingFaults::Arm(k);
        EXPECT_THROW(FaultTable table(8), std::bad_alloc);
    }
    CountingFaults::Arm(0);
    EXPECT_TRUE(capture.Contains(",UnsafeHashtable("));
    EXPECT_TRUE(capture.Contains(",UnsafeHashCore("));
    // A hint of 2^62 keys cannot be allocated and also throws.
    EXPECT_THROW(Table table(uint64_t{1} << 62), std::bad_alloc);
    Table table(8);
    // Reserve reports this failure with -3 instead of throwing, and the recorded capacity stays 8.
    EXPECT_EQ(table.Reserve(UINT64_MAX), -3);
    EXPECT_EQ(table.Capacity(), 8u);
}

}  // namespace
}  // namespace lume_hashtable_test
