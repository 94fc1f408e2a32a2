// Gathers through the root's gather area, with threads as ranks over the in-process
// fabric (the ranks share one process, so every sender reaches the root's area directly;
// the mapping between processes is tested by the CPU communicator's tests).
#include <gtest/gtest.h>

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

namespace coll_gather_test {
namespace {

using alg_test::RankKey;
using pelk::coll::CollComm;
using Clock = std::chrono::steady_clock;

constexpr uint64_t SLOT = 16384;
constexpr uint32_t SLOTS = 4;
constexpr uint64_t RING = SLOT * SLOTS;
constexpr uint64_t AREA_MAX = 256ULL << 10;
using coll_test::GUARD;
using coll_test::GUARD_BYTE;
using coll_test::Guarded;

// Small rings so that small blocks already wrap around them many times; with more than
// two senders the largest blocks go over the links.
pelk::coll::CollTuning GatherTuning() {
    pelk::coll::CollTuning t;
    t.eagerMax = 1024;
    t.gatherAreaMax = AREA_MAX;
    t.gatherAreaTotalMax = AREA_MAX * 2;
    t.gatherSlots = SLOTS;
    t.gatherSlotBytes = SLOT;
    return t;
}

// Blocks of WRITE_MIN to WRITE_MAX bytes are written straight into the root's output by
// the ranks of its server; the area is off.
constexpr uint64_t WRITE_MIN = 20000;
constexpr uint64_t WRITE_MAX = 100000;
pelk::coll::CollTuning WriteTuning() {
    pelk::coll::CollTuning t;
    t.eagerMax = 1024;
    t.gatherAreaMax = 0;
    t.gatherWriteMin = WRITE_MIN;
    t.gatherWriteMax = WRITE_MAX;
    return t;
}

// Ranks with this file's tuning unless a test names its own.
struct Ranks : coll_test::Ranks {
    Ranks(uint32_t n, const std::vector<uint32_t> &serverOf, int64_t timeoutMs = 10000,
          const pelk::coll::CollTuning &tuning = GatherTuning())
        : coll_test::Ranks(n, serverOf, timeoutMs, tuning) {}
};

uint8_t PatternByte(uint32_t rank, uint32_t op, uint64_t i) {
    return static_cast<uint8_t>((i * 131 + rank * 29 + op * 7 + (i >> 11)) & 0xff);
}

std::vector<uint8_t> Pattern(uint32_t rank, uint32_t op, uint64_t bytes) {
    std::vector<uint8_t> v(bytes);
    for (uint64_t i = 0; i < bytes; ++i) {
        v[i] = PatternByte(rank, op, i);
    }
    return v;
}

// An output of `bytes` followed by guard bytes that nothing may write.

// Ranks of one communicator, spread over servers (empty: one server).
struct Layout {
    const char *name;
    uint32_t ranks;
    std::vector<uint32_t> serverOf;
};

// Per layout, one tag: two gathers of every size, the roots taking turns; the root's
// output is checked byte for byte and nothing is written past it.
void ExpectByteExactGathers(const std::vector<Layout> &layouts, const std::vector<uint64_t> &sizes,
                            const pelk::coll::CollTuning &tuning) {
    for (const Layout &l : layouts) {
        Ranks ranks(l.ranks, l.serverOf, 10000, tuning);
        ranks.Run([&](uint32_t me, CollComm &comm) {
            ASSERT_EQ(comm.CreateComm("g"), PELK_OK);
            uint32_t turn = 0;
            for (const uint64_t bytes : sizes) {
                for (int k = 0; k < 2; ++k, ++turn) {
                    const uint32_t root = (turn * 3 + static_cast<uint32_t>(k)) % l.ranks;
                    const std::vector<uint8_t> in = Pattern(me, turn, bytes);
                    Guarded out(me == root ? bytes * l.ranks : 0);
                    ASSERT_EQ(
                        comm.Gather("g", in.data(), me == root ? out.Data() : nullptr, bytes, root),
                        PELK_OK)
                        << l.name << " rank " << me << " root " << root << " bytes " << bytes;
                    if (me != root) {
                        continue;
                    }
                    for (uint32_t r = 0; r < l.ranks; ++r) {
                        const std::vector<uint8_t> want = Pattern(r, turn, bytes);
                        EXPECT_EQ(0, std::memcmp(out.Data() + r * bytes, want.data(), bytes))
                            << l.name << " block of rank " << r << " root " << root << " bytes "
                            << bytes;
                    }
                    EXPECT_TRUE(out.GuardIntact())
                        << l.name << " root " << root << " bytes " << bytes;
                }
            }
        });
    }
}

// Block sizes at the chunk, slot, ring and area-size edges (the last one above the area
// size goes over the links, and so do the larger ones of three senders or more: their
// total passes the area's), one tag per layout, the roots taking turns (so that a tag
// holds areas of several roots and each sender's rings wrap from one operation to the
// next); the root's output is checked byte for byte and nothing is written past it.
TEST(CollGather, FromSeveralRootsIsByteExactAtSlotRingAndAreaEdges) {
    const std::vector<Layout> layouts = {
        {"2 ranks", 2, {}},
        {"3 ranks", 3, {}},
        {"4 ranks", 4, {}},
        {"8 ranks", 8, {}},
        {"5 ranks on 2 servers", 5, {0, 1, 0, 1, 1}},
        {"6 ranks on 3 servers", 6, {2, 0, 1, 2, 0, 2}},
    };
    const std::vector<uint64_t> sizes = {1,    8,        SLOT - 1,     SLOT,     SLOT + 1,
                                         RING, RING + 1, RING * 3 + 7, AREA_MAX, AREA_MAX + 1};
    ExpectByteExactGathers(layouts, sizes, GatherTuning());
}

// A sender that moves another size than the root: the root fails without writing past
// its output, and within the time-out.
TEST(CollGather, ASenderOfAnotherSizeFailsTheRootWithoutWritingPastTheOutput) {
    for (const uint64_t wrong : {uint64_t{30000}, uint64_t{50000}}) {
        Ranks ranks(3, {}, 2000);
        const uint64_t bytes = 40000;
        ranks.Run([&](uint32_t me, CollComm &comm) {
            ASSERT_EQ(comm.CreateComm("g"), PELK_OK);
            const uint64_t mine = me == 1 ? wrong : bytes;
            const std::vector<uint8_t> in = Pattern(me, 0, mine);
            Guarded out(me == 0 ? bytes * 3 : 0);
            const auto start = Clock::now();
            const PelkResult ret =
                comm.Gather("g", in.data(), me == 0 ? out.Data() : nullptr, mine, 0);
            if (me == 0) {
                EXPECT_NE(ret, PELK_OK) << "sender of " << wrong;
                EXPECT_TRUE(out.GuardIntact()) << "sender of " << wrong;
                EXPECT_LT(Clock::now() - start, std::chrono::seconds(8)) << "sender of " << wrong;
            }
        });
    }
}

// After the area was mapped: a root waiting for a rank that stays away, and a sender
// waiting for a free slot of a root that stays away, are broken off (20) by Break; a rank
// that stays away without a break ends the root at the link time-out, and a root that
// stays away ends a sender whose ring is full at the time-out too.
TEST(CollGather, BreakAndTheTimeOutEndTheWaitsOfTheRootAndTheSenders) {
    struct Case {
        const char *name;
        uint32_t away;  // the rank that takes no part in the second gather
        bool brk;
    };
    const std::vector<Case> cases = {
        {"root broken off", 3, true},
        {"sender broken off", 0, true},
        {"root timed out", 3, false},
        {"sender timed out", 0, false},
    };
    for (const Case &c : cases) {
        Ranks ranks(4, {}, 1500);
        std::atomic<int> running{0};
        ranks.Run([&](uint32_t me, CollComm &comm) {
            ASSERT_EQ(comm.CreateComm("g"), PELK_OK);
            const uint64_t bytes = RING * 3;  // more than a ring holds
            const std::vector<uint8_t> in = Pattern(me, 0, bytes);
            std::vector<uint8_t> out(me == 0 ? bytes * 4 : 0);
            // The first gather goes over the links, the second maps the area.
            for (int i = 0; i < 2; ++i) {
                ASSERT_EQ(comm.Gather("g", in.data(), out.data(), bytes, 0), PELK_OK) << c.name;
            }
            if (me == c.away) {
                if (c.brk) {
                    while (running.load() < 3) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    for (uint32_t r = 0; r < 4; ++r) {
                        if (r != me) {
                            ranks.comms[r]->Break();
                        }
                    }
                }
                return;
            }
            ++running;
            const auto start = Clock::now();
            const PelkResult ret = comm.Gather("g", in.data(), out.data(), bytes, 0);
            EXPECT_LT(Clock::now() - start, std::chrono::seconds(8)) << c.name << " rank " << me;
            // The other senders may be done before the rank that stays away is missed.
            if (me != 0 && c.away != 0) {
                return;
            }
            if (c.brk) {
                EXPECT_EQ(ret, PELK_E_RETRY) << c.name << " rank " << me;
            } else {
                EXPECT_EQ(ret, PELK_E_NET) << c.name << " rank " << me;
            }
            // The tag is out of step: the next operation fails at once.
            EXPECT_EQ(comm.Gather("g", in.data(), out.data(), bytes, 0), PELK_E_NET) << c.name;
        });
    }
}

// A root whose connection to a sender is cut in the middle of gathers (like a killed
// process) fails at once, not at the time-out.
TEST(CollGather, ACutOffSenderEndsTheRootAtOnce) {
    Ranks ranks(3, {}, 30000);
    std::atomic<int> warm{0};  // ranks whose first two gathers ended
    ranks.Run([&](uint32_t me, CollComm &comm) {
        ASSERT_EQ(comm.CreateComm("g"), PELK_OK);
        const uint64_t bytes = RING * 2;
        const std::vector<uint8_t> in = Pattern(me, 0, bytes);
        std::vector<uint8_t> out(me == 0 ? bytes * 3 : 0);
        for (int i = 0; i < 2; ++i) {  // over the links, then the area is mapped
            ASSERT_EQ(comm.Gather("g", in.data(), out.data(), bytes, 0), PELK_OK);
        }
        ++warm;
        if (me == 2) {
            // Not before the root's second gather ended: the cut is for the third.
            const auto bound = Clock::now() + std::chrono::seconds(30);
            while (warm.load() < 3 && Clock::now() < bound) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            ranks.fabric->BreakPair(RankKey(0), RankKey(2));
            return;
        }
        const auto start = Clock::now();
        const PelkResult ret = comm.Gather("g", in.data(), out.data(), bytes, 0);
        if (me == 0) {
            EXPECT_NE(ret, PELK_OK);
            EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
        }
    });
}

// Blocks written straight into the root's output, at the edges of the sizes that are
// (1 byte and WRITE_MIN - 1 and WRITE_MAX + 1 go over the links), with two and three
// ranks, eight, and ranks of other servers whose blocks come over the links meanwhile;
// the roots take turns.  Every block lands byte-exact and nothing past the output.
TEST(CollGather, WrittenBlocksAreByteExactAtTheWriteSizeEdges) {
    const std::vector<Layout> layouts = {
        {"2 ranks", 2, {}},
        {"3 ranks", 3, {}},
        {"8 ranks", 8, {}},
        {"5 ranks on 2 servers", 5, {0, 1, 0, 0, 1}},
    };
    const std::vector<uint64_t> sizes = {
        1, WRITE_MIN - 1, WRITE_MIN, WRITE_MIN + 1, WRITE_MAX - 1, WRITE_MAX, WRITE_MAX + 1};
    ExpectByteExactGathers(layouts, sizes, WriteTuning());
}

// A writer whose block is longer or shorter than the range the root names fails the
// gather without writing: the root's output keeps its other bytes and nothing past it
// is written, and the root fails within the time-out.
TEST(CollGather, AWriterOfAnotherSizeWritesNothing) {
    const uint64_t bytes = 50000;
    for (const uint64_t wrong : {bytes - 4096, bytes + 4096}) {
        Ranks ranks(3, {}, 2000, WriteTuning());
        ranks.Run([&](uint32_t me, CollComm &comm) {
            ASSERT_EQ(comm.CreateComm("w"), PELK_OK);
            const uint64_t mine = me == 2 ? wrong : bytes;
            const std::vector<uint8_t> in = Pattern(me, 0, mine);
            Guarded out(me == 0 ? bytes * 3 : 0);
            const auto start = Clock::now();
            const PelkResult ret =
                comm.Gather("w", in.data(), me == 0 ? out.Data() : nullptr, mine, 0);
            if (me == 0) {
                EXPECT_NE(ret, PELK_OK) << "writer of " << wrong;
                EXPECT_LT(Clock::now() - start, std::chrono::seconds(8)) << "writer of " << wrong;
                for (uint64_t i = 2 * bytes; i < 3 * bytes; ++i) {
                    ASSERT_EQ(out.mem[i], 0xEE) << "writer of " << wrong << " byte " << i;
                }
                EXPECT_TRUE(out.GuardIntact()) << "writer of " << wrong;
            }
        });
    }
}

// A writer that comes after its root gave the gather up finds the range the root named
// no longer its own: once the failed root handed its output back (and its caller wrote
// into it), the late writer's block is not written into it, and the writer fails too.
TEST(CollGather, AWriterLaterThanItsFailedRootWritesNothing) {
    const uint64_t bytes = 50000;
    Ranks ranks(3, {}, 500, WriteTuning());
    std::atomic<bool> rootBack{false};
    std::atomic<bool> writerBack{false};
    std::atomic<int> writerRet{-1};
    ranks.Run([&](uint32_t me, CollComm &comm) {
        ASSERT_EQ(comm.CreateComm("w"), PELK_OK);
        const std::vector<uint8_t> in = Pattern(me, 0, bytes);
        if (me == 2) {
            while (!rootBack.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            writerRet = comm.Gather("w", in.data(), nullptr, bytes, 0);
            writerBack = true;
            return;
        }
        Guarded out(me == 0 ? bytes * 3 : 0);
        const PelkResult ret =
            comm.Gather("w", in.data(), me == 0 ? out.Data() : nullptr, bytes, 0);
        if (me != 0) {
            return;
        }
        EXPECT_NE(ret, PELK_OK);
        std::fill(out.mem.begin(), out.mem.end() - GUARD, 0x11);
        rootBack = true;
        const auto giveUp = Clock::now() + std::chrono::seconds(10);
        while (!writerBack.load() && Clock::now() < giveUp) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(writerBack.load());
        uint64_t changed = 0;
        for (uint64_t i = 0; i < 3 * bytes; ++i) {
            changed += out.mem[i] != 0x11 ? 1 : 0;
        }
        EXPECT_EQ(changed, 0u);
        EXPECT_TRUE(out.GuardIntact());
    });
    EXPECT_NE(writerRet.load(), PELK_OK);
}

// A writer held between its last look at the root's abort and its write (as a stopped
// process would be) while its root gives the gather up (another writer stays away): once
// the root returned and its caller wrote into the output, the held writer goes on and
// writes nothing into it, and fails.
TEST(CollGather, AWriterHeldBeforeItsWriteWritesNothingOnceItsRootGaveUp) {
    const uint64_t bytes = 50000;
    Ranks ranks(3, {}, 500, WriteTuning());
    std::atomic<bool> held{false};
    std::atomic<bool> rootBack{false};
    std::atomic<bool> writerBack{false};
    std::atomic<int> writerRet{-1};
    thread_local bool holds = false;
    coll_testing::SetHook([&](coll_testing::Point p) {
        if (p != coll_testing::Point::WRITER_BEFORE_WRITE || !holds) {
            return;
        }
        held = true;
        const auto giveUp = Clock::now() + std::chrono::seconds(10);
        while (!rootBack.load() && Clock::now() < giveUp) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    ranks.Run([&](uint32_t me, CollComm &comm) {
        ASSERT_EQ(comm.CreateComm("w"), PELK_OK);
        if (me == 1) {
            return;  // stays away: the root gives up at the time-out
        }
        const std::vector<uint8_t> in = Pattern(me, 0, bytes);
        if (me == 2) {
            holds = true;
            writerRet = comm.Gather("w", in.data(), nullptr, bytes, 0);
            holds = false;
            writerBack = true;
            return;
        }
        Guarded out(bytes * 3);
        EXPECT_NE(comm.Gather("w", in.data(), out.Data(), bytes, 0), PELK_OK);
        EXPECT_TRUE(held.load());
        std::fill(out.mem.begin(), out.mem.end() - GUARD, 0x11);
        rootBack = true;
        const auto giveUp = Clock::now() + std::chrono::seconds(10);
        while (!writerBack.load() && Clock::now() < giveUp) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_TRUE(writerBack.load());
        uint64_t changed = 0;
        for (uint64_t i = 0; i < 3 * bytes; ++i) {
            changed += out.mem[i] != 0x11 ? 1 : 0;
        }
        EXPECT_EQ(changed, 0u);
        EXPECT_TRUE(out.GuardIntact());
    });
    coll_testing::ClearHook();
    EXPECT_NE(writerRet.load(), PELK_OK);
}

}  // namespace
}  // namespace coll_gather_test
