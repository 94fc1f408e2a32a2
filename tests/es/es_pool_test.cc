// The lock-free pool: growth, refused returns, failed builds and expansions, and many
// threads taking and returning across expansions.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "infra/lockless_ring_memory_allocate.h"
#include "log_testing/log_capture.h"

namespace pelk {
namespace es_pool_test {
namespace {

// An element whose construction can be made to fail, and that counts live objects.
struct Fragile {
    // Counts Fragile objects that are built and not yet destroyed; the tests compare it with the
    // pool's capacity to see how many objects the pool has built or destroyed.
    static std::atomic<int> live;
    static std::atomic<int> failIn;  // > 0: the failIn-th construction from now throws

    Fragile() {
        // fetch_sub returns the old value, so with failIn = 5 the first four constructions count
        // it down to 1 and the fifth sees 1, throws and leaves 0. The load check then stops the
        // count at zero, so every later construction succeeds.
        if (failIn.load() > 0 && failIn.fetch_sub(1) == 1) {
            throw std::runtime_error("no room");
        }
        // Counted only after the throw check, so a construction that throws never counts and runs
        // no destructor.
        ++live;
    }
    ~Fragile() { --live; }
    Fragile(const Fragile &) = delete;
    Fragile &operator=(const Fragile &) = delete;

    // A taker claims the object by exchanging 0 for its own id; a failed exchange means some other
    // thread still holds it.
    std::atomic<uint32_t> holder{0};  // the thread that holds it, 0 when home
    uint64_t payload = 0;
};
std::atomic<int> Fragile::live{0};
std::atomic<int> Fragile::failIn{0};

class EsPoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The statics are shared by every test in the process, so each test starts from zero.
        Fragile::live = 0;
        Fragile::failIn = 0;
    }
};

// 4096 takes empty the pool and the 4097th doubles it to 8192. The set shows that no object was
// handed out twice across the old and new objects. After every return the capacity stays at 8192.
TEST_F(EsPoolTest, DoublesOnlyWhenEveryObjectIsOut) {
    LocklessRingMemoryAllocate<RecvWrInfo> pool(4096);
    std::vector<RecvWrInfo *> out;
    std::set<RecvWrInfo *> distinct;
    for (int i = 0; i < 4096; ++i) {
        out.push_back(pool.Alloc());
        ASSERT_NE(out.back(), nullptr);
        distinct.insert(out.back());
    }
    EXPECT_EQ(pool.Capacity(), 4096u);
    EXPECT_EQ(pool.FreeCount(), 0u);
    out.push_back(pool.Alloc());
    ASSERT_NE(out.back(), nullptr);
    distinct.insert(out.back());
    EXPECT_EQ(pool.Capacity(), 8192u);
    EXPECT_EQ(distinct.size(), out.size());
    for (RecvWrInfo *p : out) {
        pool.Free(p);
    }
    EXPECT_EQ(pool.Capacity(), 8192u);
    EXPECT_EQ(pool.FreeCount(), 8192u);
}

// With capacity 0, Alloc's build fails, so it answers null and logs. A direct Init gives
// PELK_E_BAD_PARAM.
TEST_F(EsPoolTest, CapacityZeroIsNeverBuilt) {
    LocklessRingMemoryAllocate<RecvWrInfo> pool(0);
    log_testing::LogCapture capture;
    EXPECT_EQ(pool.Alloc(), nullptr);
    EXPECT_TRUE(capture.Contains("[LocklessRingMemoryAllocate]Capacity incorrect setting [0]"));
    EXPECT_TRUE(capture.Contains("Init fail."));
    EXPECT_EQ(pool.Init(), PELK_E_BAD_PARAM);
    EXPECT_FALSE(pool.IsBuilt());
}

TEST_F(EsPoolTest, RefusesReturnsOfObjectsNotOutOrNotItsOwn) {
    LocklessRingMemoryAllocate<Fragile> pool(4);
    LocklessRingMemoryAllocate<Fragile> other(4);
    Fragile *a = pool.Alloc();
    Fragile *b = pool.Alloc();
    Fragile *foreign = other.Alloc();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Built outside any pool, so the pool must refuse it.
    Fragile onStack;

    log_testing::LogCapture capture;
    pool.Free(a);
    // With a home and b out, three of the four objects are home.
    const uint64_t home = pool.FreeCount();
    struct Case {
        const char *what;
        Fragile *ptr;
    };
    // Each pointer must be refused: a is already home, and the rest were never handed out by this
    // pool. Every refusal logs "Free limited!" once and leaves FreeCount unchanged.
    const Case cases[] = {
        {"second return while others are out", a},
        {"another pool's object", foreign},
        {"an object on the stack", &onStack},
        {"a pointer inside an object",
         reinterpret_cast<Fragile *>(reinterpret_cast<char *>(b) + 8)},
        {"null", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const size_t before = capture.Count("Free limited!");
        pool.Free(c.ptr);
        EXPECT_EQ(capture.Count("Free limited!"), before + 1);
        EXPECT_EQ(pool.FreeCount(), home);
    }
    // No object is handed out twice: the four takes that empty the pool are distinct.
    std::set<Fragile *> taken{b};
    // With b still out, three takes empty the pool without doubling it.
    for (int i = 0; i < 3; ++i) {
        taken.insert(pool.Alloc());
    }
    EXPECT_EQ(taken.size(), 4u);
    EXPECT_EQ(pool.Capacity(), 4u);
    for (Fragile *p : taken) {
        pool.Free(p);
    }
    // b was already returned in the loop above, so this second return must leave FreeCount at 4.
    pool.Free(b);  // every object is home
    EXPECT_EQ(pool.FreeCount(), 4u);
    other.Free(foreign);
    EXPECT_EQ(other.FreeCount(), 4u);
}

TEST_F(EsPoolTest, FailedInitReleasesEverythingThenAGoodCycle) {
    {
        LocklessRingMemoryAllocate<Fragile> pool(8);
        // Of the eight objects the build needs, the fifth throws, which is slot index 4 in the
        // log. live at 0 shows the four already built were destroyed.
        Fragile::failIn = 5;
        log_testing::LogCapture capture;
        EXPECT_EQ(pool.Init(), PELK_E_PTR);
        EXPECT_FALSE(pool.IsBuilt());
        EXPECT_EQ(Fragile::live.load(), 0);
        EXPECT_TRUE(capture.Contains("ptr [ringQueue_[4]] is nullptr"));

        // A good build afterwards behaves as a new pool: eight takes, the ninth doubles,
        // and every object comes home.
        std::vector<Fragile *> out;
        // A failed Init still leaves Alloc able to build: eight takes fill capacity 8, the ninth
        // doubles it to 16 and builds 16 live objects.
        for (int i = 0; i < 9; ++i) {
            out.push_back(pool.Alloc());
            ASSERT_NE(out.back(), nullptr);
        }
        EXPECT_EQ(pool.Capacity(), 16u);
        EXPECT_EQ(Fragile::live.load(), 16);
        for (Fragile *p : out) {
            pool.Free(p);
        }
        EXPECT_EQ(pool.FreeCount(), 16u);
        // Cleared and built again: still a full cycle.
        pool.ResourseClear();
        EXPECT_EQ(Fragile::live.load(), 0);
        ASSERT_EQ(pool.Init(), PELK_OK);
        out.clear();
        for (int i = 0; i < 17; ++i) {
            out.push_back(pool.Alloc());
            ASSERT_NE(out.back(), nullptr);
        }
        EXPECT_EQ(pool.Capacity(), 32u);
        for (Fragile *p : out) {
            pool.Free(p);
        }
        EXPECT_EQ(pool.FreeCount(), 32u);
    }
    EXPECT_EQ(Fragile::live.load(), 0);
}

TEST_F(EsPoolTest, FailedExpansionAnswersNullAndKeepsObjectsOut) {
    LocklessRingMemoryAllocate<Fragile> pool(4);
    std::vector<Fragile *> out;
    for (int i = 0; i < 4; ++i) {
        out.push_back(pool.Alloc());
        out.back()->payload = 100 + i;
    }
    // Doubling from 4 must build four new objects; the third throws, so the expansion fails. live
    // staying at 4 shows that the two new ones were destroyed.
    Fragile::failIn = 3;
    log_testing::LogCapture capture;
    EXPECT_EQ(pool.Alloc(), nullptr);
    EXPECT_TRUE(capture.Contains("CapacityExpansion from [4] failed"));
    EXPECT_EQ(pool.Capacity(), 4u);
    EXPECT_EQ(Fragile::live.load(), 4);
    // The objects that were out keep their payloads.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(out[i]->payload, 100u + i);
    }
    // Returns still work, and the next doubling succeeds.
    pool.Free(out[0]);
    out[0] = pool.Alloc();
    ASSERT_NE(out[0], nullptr);
    out.push_back(pool.Alloc());
    ASSERT_NE(out.back(), nullptr);
    EXPECT_EQ(pool.Capacity(), 8u);
    for (Fragile *p : out) {
        pool.Free(p);
    }
    EXPECT_EQ(pool.FreeCount(), 8u);
}

// Eight threads each hold up to 24 objects at a time (more than the pool starts with),
// so the pool doubles while others take and return.  No object is ever held twice.
TEST_F(EsPoolTest, EightThreadsAcrossExpansions) {
    LocklessRingMemoryAllocate<Fragile> pool(16);
    constexpr int THREADS = 8;
    constexpr int ROUNDS = 10000;
    std::atomic<int> clashes{0};
    std::atomic<int> nulls{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            const uint32_t me = static_cast<uint32_t>(t + 1);
            std::mt19937 rng(t);
            std::vector<Fragile *> held;
            for (int r = 0; r < ROUNDS; ++r) {
                // Each round grows to want (0 to 24) and then shrinks to want / 2, so objects stay
                // held across rounds. Eight threads can hold up to 192 objects at once, well past
                // the starting 16.
                const size_t want = rng() % 25;
                while (held.size() < want) {
                    Fragile *p = pool.Alloc();
                    if (p == nullptr) {
                        ++nulls;
                        break;
                    }
                    uint32_t expected = 0;
                    // A failed exchange means the pool handed out an object that another thread
                    // still holds.
                    if (!p->holder.compare_exchange_strong(expected, me)) {
                        ++clashes;
                    }
                    p->payload = (static_cast<uint64_t>(me) << 32) | static_cast<uint64_t>(r);
                    held.push_back(p);
                }
                while (held.size() > want / 2) {
                    Fragile *p = held.back();
                    held.pop_back();
                    // The high 32 bits hold the owner's id; any other value means another thread
                    // wrote to the object while this one held it.
                    if ((p->payload >> 32) != me) {
                        ++clashes;
                    }
                    // Cleared before the return: once the object is back in the pool, another
                    // thread may take it and expects 0.
                    p->holder.store(0);
                    pool.Free(p);
                }
            }
            for (Fragile *p : held) {
                p->holder.store(0);
                pool.Free(p);
            }
        });
    }
    for (std::thread &th : threads) {
        th.join();
    }
    EXPECT_EQ(clashes.load(), 0);
    EXPECT_EQ(nulls.load(), 0);
    EXPECT_GE(pool.Capacity(), 32u);
    // Every object is home and live equals capacity, so the expansions built no object that was
    // lost or counted twice.
    EXPECT_EQ(pool.FreeCount(), pool.Capacity());
    EXPECT_EQ(static_cast<uint64_t>(Fragile::live.load()), pool.Capacity());
}

}  // namespace
}  // namespace es_pool_test
}  // namespace pelk
