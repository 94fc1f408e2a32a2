// Broadcasts through staging areas, with threads as ranks over the in-process fabric
// (the ranks share one process, so every reader reaches its writer's area directly; the
// mapping between processes is tested by the CPU communicator's tests).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "coll/coll_comm.h"
#include "coll_ranks.h"
#include "coll_testing/coll_testing.h"
#include "harness/multi_rank.h"
#include "mem_fabric.h"

namespace coll_stage_test {
namespace {

using alg_test::RankKey;
using pelk::coll::CollComm;
using Clock = std::chrono::steady_clock;

constexpr uint64_t SLOT = 16384;
constexpr uint32_t SLOTS = 4;
using coll_test::GUARD;
using coll_test::GUARD_BYTE;
using coll_test::Guarded;

// Small slots so that small buffers already wrap around the area many times.
pelk::coll::CollTuning StageTuning() {
    pelk::coll::CollTuning t;
    t.eagerMax = 1024;
    t.flatMax = 2048;
    t.minChunk = 4096;
    t.maxChunk = 16384;
    t.stageMin = 4096;
    t.stageSlots = SLOTS;
    t.stageSlotBytes = SLOT;
    t.stageLines = SLOTS;  // the line slots of small broadcasts wrap around as often
    return t;
}

// Small broadcasts through the slots up to SMALL_MAX bytes, the links from there to the
// staged size.
constexpr uint64_t SMALL_MAX = 1024;
constexpr uint64_t STAGE_MIN = 8192;
pelk::coll::CollTuning SmallTuning() {
    pelk::coll::CollTuning t = StageTuning();
    t.stageSmallMax = SMALL_MAX;
    t.stageMin = STAGE_MIN;
    return t;
}

// Ranks with this file's tuning unless a test names its own.
struct Ranks : coll_test::Ranks {
    Ranks(uint32_t n, const std::vector<uint32_t> &serverOf, int64_t timeoutMs = 10000,
          const pelk::coll::CollTuning &tuning = StageTuning())
        : coll_test::Ranks(n, serverOf, timeoutMs, tuning) {}
};

std::vector<uint8_t> Pattern(uint32_t root, uint64_t bytes) {
    std::vector<uint8_t> v(bytes);
    for (uint64_t i = 0; i < bytes; ++i) {
        v[i] = static_cast<uint8_t>((i * 131 + root * 29 + (i >> 11)) & 0xff);
    }
    return v;
}

// Under a sanitizer every copied byte is checked: the largest buffers are smaller there
// (and the broadcasts large enough to land with streaming stores are left out).
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr uint64_t LARGE = (256ULL << 10) + 3;
constexpr uint64_t LARGEST = LARGE;
#else
constexpr uint64_t LARGE = (1ULL << 20) + 3;
constexpr uint64_t LARGEST = (8ULL << 20) + 5;
#endif

// Sizes at the chunk and ring edges, one tag per layout, the roots taking turns (so the
// tag's areas of several writers are reused from one operation to the next), every
// rank's buffer checked byte for byte and nothing written past it.
TEST(CollStage, BroadcastFromSeveralRootsIsByteExactAtChunkAndRingEdges) {
    struct Layout {
        const char *name;
        uint32_t ranks;
        std::vector<uint32_t> serverOf;
    };
    const std::vector<Layout> layouts = {
        {"2 ranks", 2, {}},
        {"3 ranks", 3, {}},
        {"4 ranks", 4, {}},
        {"8 ranks", 8, {}},
        {"5 ranks on 2 servers", 5, {0, 1, 0, 1, 1}},
        {"6 ranks on 3 servers", 6, {2, 0, 1, 2, 0, 2}},
    };
    const std::vector<uint64_t> sizes = {
        4096,  SLOT - 1, SLOT, SLOT + 1, SLOT * SLOTS, SLOT * SLOTS + 1, SLOT * (2 * SLOTS + 1) + 7,
        LARGE, LARGEST};
    for (const Layout &l : layouts) {
        std::vector<std::vector<uint8_t>> pattern;  // by root, of the largest size
        for (uint32_t r = 0; r < l.ranks; ++r) {
            pattern.push_back(Pattern(r, LARGEST));
        }
        Ranks ranks(l.ranks, l.serverOf);
        ranks.Run([&](uint32_t me, CollComm &comm) {
            ASSERT_EQ(comm.CreateComm("s"), PELK_OK);
            uint32_t turn = 0;
            for (const uint64_t bytes : sizes) {
                // Two roots per size, a different pair each time.
                for (int k = 0; k < 2; ++k, ++turn) {
                    const uint32_t root = (turn * 3 + static_cast<uint32_t>(k)) % l.ranks;
                    Guarded buf(bytes);
                    if (me == root) {
                        std::memcpy(buf.Data(), pattern[root].data(), bytes);
                    }
                    ASSERT_EQ(comm.Broadcast("s", buf.Data(), bytes, root), PELK_OK)
                        << l.name << " root " << root << " bytes " << bytes;
                    EXPECT_EQ(0, std::memcmp(buf.Data(), pattern[root].data(), bytes))
                        << l.name << " rank " << me << " root " << root << " bytes " << bytes;
                    EXPECT_TRUE(buf.GuardIntact())
                        << l.name << " rank " << me << " bytes " << bytes;
                }
            }
        });
    }
}

// Small broadcasts around the slots' edges and the roads' thresholds, from roots other
// than 0, each size many times in a row (the root runs ahead of its readers and the ring
// wraps around), on one server and on several (where the servers' writers get the bytes
// from the root over the links first).
TEST(CollStage, SmallBroadcastsAreByteExactAroundTheRoadsEdges) {
    struct Layout {
        const char *name;
        uint32_t ranks;
        std::vector<uint32_t> serverOf;
    };
    const std::vector<Layout> layouts = {
        {"2 ranks", 2, {}},
        {"3 ranks", 3, {}},
        {"4 ranks", 4, {}},
        {"8 ranks", 8, {}},
        {"5 ranks on 2 servers", 5, {0, 1, 0, 1, 1}},
        {"6 ranks on 3 servers", 6, {2, 0, 1, 2, 0, 2}},
    };
    const std::vector<uint64_t> sizes = {
        1, 8, 63, 64, 65, SMALL_MAX, SMALL_MAX + 1, STAGE_MIN - 1, STAGE_MIN};
    constexpr uint32_t REPEATS = 3 * SLOTS + 1;
    for (const Layout &l : layouts) {
        Ranks ranks(l.ranks, l.serverOf, 10000, SmallTuning());
        ranks.Run([&](uint32_t me, CollComm &comm) {
            ASSERT_EQ(comm.CreateComm("s"), PELK_OK);
            uint32_t turn = 0;
            for (const uint64_t bytes : sizes) {
                const uint32_t root = (turn++ * 3 + 1) % l.ranks;
                for (uint32_t k = 0; k < REPEATS; ++k) {
                    const std::vector<uint8_t> want = Pattern(root + 7 * k, bytes);
                    Guarded buf(bytes);
                    if (me == root) {
                        std::memcpy(buf.Data(), want.data(), bytes);
                    }
                    ASSERT_EQ(comm.Broadcast("s", buf.Data(), bytes, root), PELK_OK)
                        << l.name << " root " << root << " bytes " << bytes;
                    ASSERT_EQ(0, std::memcmp(buf.Data(), want.data(), bytes))
                        << l.name << " rank " << me << " root " << root << " bytes " << bytes
                        << " repeat " << k;
                    ASSERT_TRUE(buf.GuardIntact())
                        << l.name << " rank " << me << " bytes " << bytes;
                }
            }
        });
    }
}

// A root's small broadcasts end before its readers copied them, so the last one of a
// tag may still be read after the root released the tag: the root's next tag must not
// take that area over (the reader would find it given away, or copy the new tag's bytes).
TEST(CollStage, AReleasedAreaIsNotReusedBeforeItsReadersCopiedIt) {
    Ranks ranks(2, {}, 10000, SmallTuning());
    ranks.Run([&](uint32_t me, CollComm &comm) {
        ASSERT_EQ(comm.CreateComm("a"), PELK_OK);
        uint64_t v = me == 0 ? 1 : 0;
        ASSERT_EQ(comm.Broadcast("a", &v, sizeof(v), 0), PELK_OK);  // makes the area
        ASSERT_EQ(v, 1U);
        if (me == 0) {
            v = 2;
            ASSERT_EQ(comm.Broadcast("a", &v, sizeof(v), 0), PELK_OK);
            ASSERT_EQ(comm.Clear("a"), PELK_OK);
            ASSERT_EQ(comm.CreateComm("b"), PELK_OK);
            v = 3;
            ASSERT_EQ(comm.Broadcast("b", &v, sizeof(v), 0), PELK_OK);
            return;
        }
        // The second broadcast of "a" is read late, on another thread, while "b" runs.
        uint64_t late = 0;
        std::thread slow([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            EXPECT_EQ(comm.Broadcast("a", &late, sizeof(late), 0), PELK_OK);
        });
        ASSERT_EQ(comm.CreateComm("b"), PELK_OK);
        ASSERT_EQ(comm.Broadcast("b", &v, sizeof(v), 0), PELK_OK);
        EXPECT_EQ(v, 3U);
        slow.join();
        EXPECT_EQ(late, 2U);
    });
}

// A reader that waits for its root's broadcast, and looks at the root only after the root
// published it, returned and released the tag (its rank prepared the next one): the
// bytes it waited for are in the area, and it takes them instead of failing.  Through a
// line slot and through the chunk slots, whose readers also wait for the root's end.
TEST(CollStage, AReaderTakesWhatItsRootPublishedBeforeReleasingTheTag) {
    struct Case {
        const char *name;
        uint64_t bytes;
    };
    for (const Case &c : {Case{"line slot", 64}, Case{"chunk slots", 3 * SLOT + 5}}) {
        Ranks ranks(2, {}, 10000, SmallTuning());
        std::atomic<bool> looking{false};
        std::atomic<bool> released{false};
        thread_local bool parks = false;
        coll_testing::SetHook([&](coll_testing::Point p) {
            if (p != coll_testing::Point::READER_LOOKS_AT_WRITER || !parks ||
                looking.exchange(true)) {
                return;
            }
            const auto giveUp = Clock::now() + std::chrono::seconds(5);
            while (!released.load() && Clock::now() < giveUp) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        ranks.Run([&](uint32_t me, CollComm &comm) {
            ASSERT_EQ(comm.CreateComm("a"), PELK_OK);
            uint64_t v = me == 0 ? 1 : 0;
            ASSERT_EQ(comm.Broadcast("a", &v, sizeof(v), 0), PELK_OK);  // makes the area
            std::vector<uint8_t> buf =
                me == 0 ? Pattern(0, c.bytes) : std::vector<uint8_t>(c.bytes);
            if (me == 0) {
                const auto giveUp = Clock::now() + std::chrono::seconds(5);
                while (!looking.load() && Clock::now() < giveUp) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                ASSERT_EQ(comm.Broadcast("a", buf.data(), c.bytes, 0), PELK_OK) << c.name;
                ASSERT_EQ(comm.Clear("a"), PELK_OK);
                released = true;
                return;
            }
            parks = true;
            EXPECT_EQ(comm.Broadcast("a", buf.data(), c.bytes, 0), PELK_OK) << c.name;
            parks = false;
            EXPECT_TRUE(buf == Pattern(0, c.bytes)) << c.name;
        });
        coll_testing::ClearHook();
        EXPECT_TRUE(looking.load()) << c.name;
    }
}

// A root runs at most a ring of small broadcasts ahead of a reader that stays away, then
// waits: Break ends that wait, and the wait of a reader whose root stays away, with 20.
TEST(CollStage, BreakEndsARootARingAheadAndAReaderWithoutItsRoot) {
    for (const uint32_t away : {2U, 0U}) {
        Ranks ranks(3, {}, 30000, SmallTuning());
        std::atomic<int> waiting{0};
        ranks.Run([&](uint32_t me, CollComm &comm) {
            ASSERT_EQ(comm.CreateComm("s"), PELK_OK);
            uint64_t v = 5;
            ASSERT_EQ(comm.Broadcast("s", &v, sizeof(v), 0), PELK_OK);  // makes the area
            if (me == away) {
                while (waiting.load() < 2) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                for (uint32_t r = 0; r < 3; ++r) {
                    if (r != away) {
                        ranks.comms[r]->Break();
                    }
                }
                return;
            }
            if (away != 0) {
                for (uint32_t i = 0; i < SLOTS; ++i) {  // each fits in a free slot
                    ASSERT_EQ(comm.Broadcast("s", &v, sizeof(v), 0), PELK_OK) << i;
                }
            }
            ++waiting;
            const auto start = Clock::now();
            EXPECT_EQ(comm.Broadcast("s", &v, sizeof(v), 0), PELK_E_RETRY)
                << "away " << away << " rank " << me;
            EXPECT_LT(Clock::now() - start, std::chrono::seconds(10)) << "rank " << me;
        });
    }
}

// A rank that asks for fewer bytes than the root moves: every rank fails, and the short
// rank's buffer is not written past its end.
TEST(CollStage, RanksThatDisagreeOnTheSizeFailWithoutWritingPastTheBuffer) {
    Ranks ranks(3, {}, 5000);
    std::atomic<int> failed{0};
    ranks.Run([&](uint32_t me, CollComm &comm) {
        ASSERT_EQ(comm.CreateComm("s"), PELK_OK);
        const uint64_t bytes = me == 1 ? 60000 : 100000;
        Guarded buf(bytes);
        const auto start = Clock::now();
        const PelkResult ret = comm.Broadcast("s", buf.Data(), bytes, 0);
        EXPECT_NE(ret, PELK_OK) << "rank " << me;
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(4)) << "rank " << me;
        EXPECT_TRUE(buf.GuardIntact()) << "rank " << me;
        failed += ret != PELK_OK ? 1 : 0;
    });
    EXPECT_EQ(failed.load(), 3);
}

// Break ends a writer that waits for a silent reader and a reader that waits for the
// writer's end: both answer 20.
TEST(CollStage, BreakEndsTheWaitingWriterAndReader) {
    Ranks ranks(3, {}, 30000);
    std::atomic<int> running{0};
    ranks.Run([&](uint32_t me, CollComm &comm) {
        ASSERT_EQ(comm.CreateComm("s"), PELK_OK);
        std::vector<uint8_t> buf(LARGE, 1);
        // The first broadcast makes the area; in the second, rank 2 stays away.
        ASSERT_EQ(comm.Broadcast("s", buf.data(), buf.size(), 0), PELK_OK);
        if (me == 2) {
            while (running.load() < 2) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            ranks.comms[0]->Break();
            ranks.comms[1]->Break();
            return;
        }
        ++running;
        const auto start = Clock::now();
        EXPECT_EQ(comm.Broadcast("s", buf.data(), buf.size(), 0), PELK_E_RETRY) << "rank " << me;
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(10)) << "rank " << me;
    });
}

// After an area was made: a reader that stays silent (like a stopped process) ends the
// others at the link time-out; one whose connection to the writer is cut (like a killed
// process) ends them at once; a silent writer ends its readers at the time-out.
TEST(CollStage, ASilentOrCutOffRankEndsTheOthers) {
    struct Case {
        const char *name;
        uint32_t victim;
        bool cut;
        int64_t timeoutMs;
        std::chrono::milliseconds within;
    };
    const std::vector<Case> cases = {
        {"silent reader", 3, false, 1500, std::chrono::milliseconds(8000)},
        {"cut-off reader", 3, true, 20000, std::chrono::milliseconds(5000)},
        {"silent writer", 0, false, 1500, std::chrono::milliseconds(8000)},
    };
    for (const Case &c : cases) {
        Ranks ranks(4, {}, c.timeoutMs);
        ranks.Run([&](uint32_t me, CollComm &comm) {
            ASSERT_EQ(comm.CreateComm("s"), PELK_OK);
            std::vector<uint8_t> buf(LARGE, 1);
            ASSERT_EQ(comm.Broadcast("s", buf.data(), buf.size(), 0), PELK_OK) << c.name;
            if (me == c.victim) {
                if (c.cut) {
                    ranks.fabric->BreakPair(RankKey(0), RankKey(me));
                }
                return;
            }
            const auto start = Clock::now();
            EXPECT_NE(comm.Broadcast("s", buf.data(), buf.size(), 0), PELK_OK)
                << c.name << " rank " << me;
            EXPECT_LT(Clock::now() - start, c.within) << c.name << " rank " << me;
        });
    }
}

// Readers that sleep at every wait (no polling at all) and a root that publishes at
// uneven moments, so that readers go to sleep before, while and after the root publishes:
// with sleeps long enough that one missed wake-up would show, every broadcast arrives in
// far less time, byte-exact, through the line slots and the chunk slots (whose readers
// wait for the root's end too) at both edges of a line slot, on one server and on two
// (where the root's readers wait for its sends to the other server to end).
TEST(CollStage, SleepingReadersMissNoWakeUp) {
    struct Layout {
        const char *name;
        uint32_t ranks;
        std::vector<uint32_t> serverOf;
    };
    const std::vector<Layout> layouts = {
        {"4 ranks", 4, {}},
        {"5 ranks on 2 servers", 5, {0, 1, 0, 1, 1}},
    };
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    constexpr uint32_t BROADCASTS = 400;
#else
    constexpr uint32_t BROADCASTS = 2000;
#endif
    // 224 bytes fill a line slot; 225 and 1000 take the chunk slots.
    const std::vector<uint64_t> sizes = {8, 1, 224, 225, 8, 1000};
    constexpr auto SLEEP = std::chrono::seconds(3);
    pelk::coll::CollTuning t = SmallTuning();
    t.stageSpinUs = 0;
    t.stageSleepUs = static_cast<uint32_t>(std::chrono::microseconds(SLEEP).count());
    for (const Layout &l : layouts) {
        Ranks ranks(l.ranks, l.serverOf, 60000, t);
        ranks.Run([&](uint32_t me, CollComm &comm) {
            ASSERT_EQ(comm.CreateComm("s"), PELK_OK);
            constexpr uint32_t ROOT = 1;
            auto slowest = Clock::duration::zero();
            for (uint32_t i = 0; i < BROADCASTS; ++i) {
                const uint64_t bytes = sizes[i % sizes.size()];
                const std::vector<uint8_t> want = Pattern(i, bytes);
                Guarded buf(bytes);
                if (me == ROOT) {
                    std::memcpy(buf.Data(), want.data(), bytes);
                    // Uneven gaps: none, a yield, a short sleep.
                    if (i % 3 == 1) {
                        std::this_thread::yield();
                    } else if (i % 7 == 2) {
                        std::this_thread::sleep_for(std::chrono::microseconds(20 + i % 50));
                    }
                }
                const auto start = Clock::now();
                ASSERT_EQ(comm.Broadcast("s", buf.Data(), bytes, ROOT), PELK_OK)
                    << l.name << " rank " << me << " broadcast " << i;
                slowest = std::max(slowest, Clock::now() - start);
                ASSERT_EQ(0, std::memcmp(buf.Data(), want.data(), bytes))
                    << l.name << " rank " << me << " broadcast " << i;
                ASSERT_TRUE(buf.GuardIntact()) << l.name << " rank " << me << " broadcast " << i;
            }
            EXPECT_LT(slowest, SLEEP / 2)
                << l.name << " rank " << me << ": a broadcast took "
                << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms";
        });
    }
}

// Two ranks that take turns as the root of one-word broadcasts, with readers that sleep
// at once: each rank waits on the other at every broadcast, so that a reader's
// announcement and its writer's publishing race again and again.  A wake-up lost there
// shows as a broadcast that lasts a whole sleep.
TEST(CollStage, TakingTurnsAsRootMissesNoWakeUp) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    constexpr uint32_t BROADCASTS = 4000;
#else
    constexpr uint32_t BROADCASTS = 40000;
#endif
    constexpr auto SLEEP = std::chrono::seconds(3);
    pelk::coll::CollTuning t = SmallTuning();
    t.stageSpinUs = 0;
    t.stageSleepUs = static_cast<uint32_t>(std::chrono::microseconds(SLEEP).count());
    Ranks ranks(2, {}, 10000, t);
    ranks.Run([&](uint32_t me, CollComm &comm) {
        ASSERT_EQ(comm.CreateComm("s"), PELK_OK);
        for (uint32_t i = 0; i < BROADCASTS; ++i) {
            const uint32_t root = i % 2;
            uint64_t v = me == root ? i * 0x9E3779B97F4A7C15ULL : 0;
            if (me == root) {
                // The root publishes a little after its reader went to sleep, or while it
                // goes: a few hundred cycles of uneven work.
                for (volatile uint32_t k = 0; k < (i * 7919U) % 3000U; k = k + 1) {
                }
            }
            const auto start = Clock::now();
            ASSERT_EQ(comm.Broadcast("s", &v, sizeof(v), root), PELK_OK)
                << "rank " << me << " broadcast " << i;
            const auto took = Clock::now() - start;
            ASSERT_EQ(v, i * 0x9E3779B97F4A7C15ULL) << "rank " << me << " broadcast " << i;
            ASSERT_LT(took, SLEEP / 2)
                << "rank " << me << " broadcast " << i << " took "
                << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        }
    });
}

// Ranks that disagree on the size of a small broadcast, one of them on each side of a
// line slot's size: the rank that waits in the other ring fails long before the
// time-out, without writing past its buffer, and the rank that agrees with the root gets
// the root's bytes, or, when the other rank gave up first, fails as quickly.
TEST(CollStage, SmallSizesThatDisagreeAcrossTheRingsFailAtOnce) {
    for (const auto &sizes :
         {std::make_pair(uint64_t{8}, uint64_t{300}), std::make_pair(uint64_t{300}, uint64_t{8})}) {
        Ranks ranks(3, {}, 30000, SmallTuning());
        ranks.Run([&](uint32_t me, CollComm &comm) {
            ASSERT_EQ(comm.CreateComm("s"), PELK_OK);
            uint64_t v = 3;
            ASSERT_EQ(comm.Broadcast("s", &v, sizeof(v), 0), PELK_OK);  // makes the area
            const uint64_t bytes = me == 1 ? sizes.first : sizes.second;
            const std::vector<uint8_t> want = Pattern(0, bytes);
            Guarded buf(bytes);
            if (me == 0) {
                std::memcpy(buf.Data(), want.data(), bytes);
            }
            const auto start = Clock::now();
            const PelkResult ret = comm.Broadcast("s", buf.Data(), bytes, 0);
            EXPECT_TRUE(buf.GuardIntact()) << "rank " << me << " of " << bytes;
            if (me == 1) {
                EXPECT_NE(ret, PELK_OK) << "of " << bytes;
                EXPECT_LT(Clock::now() - start, std::chrono::seconds(5)) << "of " << bytes;
            } else if (ret == PELK_OK) {
                EXPECT_EQ(0, std::memcmp(buf.Data(), want.data(), bytes)) << "rank " << me;
            } else {
                // Rank 1 gave the operation up before this rank had the root's bytes.
                EXPECT_EQ(ret, PELK_E_NET) << "rank " << me << " of " << bytes;
                EXPECT_LT(Clock::now() - start, std::chrono::seconds(5)) << "rank " << me;
            }
        });
    }
}

}  // namespace
}  // namespace coll_stage_test
