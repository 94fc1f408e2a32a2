// The collective engine with threads as ranks over the in-process fabric.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "coll/coll_comm.h"
#include "harness/multi_rank.h"
#include "mem_fabric.h"

namespace coll_test {
namespace {

using alg_test::MakeSpec;
using alg_test::MemFabric;
using alg_test::RankKey;
using pelk::coll::CollComm;
using pelk::coll::CommSpec;
using pelk::coll::P2P_BUILDING;
using pelk::coll::P2P_READY;
using pelk::coll::PeerHub;
using Clock = std::chrono::steady_clock;

// Small chunks so that small buffers already run through a long pipeline.
pelk::coll::CollTuning SmallTuning() {
    pelk::coll::CollTuning t;
    t.eagerMax = 1024;
    t.flatMax = 2048;
    t.minChunk = 4096;
    t.maxChunk = 16384;
    t.stageSmallMax = 0;  // small broadcasts take the links too: these tests are about them
    return t;
}

struct Ranks {
    std::shared_ptr<MemFabric> fabric = std::make_shared<MemFabric>();
    std::vector<std::shared_ptr<PeerHub>> hubs;
    std::vector<std::unique_ptr<CollComm>> comms;

    Ranks(uint32_t n, const std::vector<uint32_t> &serverOf = {}, int64_t timeoutMs = 10000,
          pelk::coll::CollTuning tuning = SmallTuning()) {
        for (uint32_t r = 0; r < n; ++r) {
            hubs.push_back(std::make_shared<PeerHub>(fabric->Factory(RankKey(r))));
            CommSpec spec = MakeSpec(r, n, serverOf, timeoutMs);
            spec.tuning = tuning;
            comms.push_back(std::make_unique<CollComm>(spec, hubs[r]));
        }
    }
    void Run(const std::function<void(uint32_t rank, CollComm &comm)> &fn) {
        pelk_test::RunRanksAsThreads(static_cast<int>(comms.size()), [&](int r) {
            fn(static_cast<uint32_t>(r), *comms[static_cast<size_t>(r)]);
        });
    }
};

uint8_t Pattern(uint32_t rank, uint64_t i) {
    return static_cast<uint8_t>((i * 131 + rank * 29 + (i >> 9)) & 0xff);
}

std::vector<uint8_t> Filled(uint32_t rank, uint64_t bytes) {
    std::vector<uint8_t> v(bytes);
    for (uint64_t i = 0; i < bytes; ++i) {
        v[i] = Pattern(rank, i);
    }
    return v;
}

TEST(CollPlan, ChainStartsAtRootAndEntersEveryServerOnce) {
    // Ranks 0..5; servers: 0,1,0,1,2,2.
    auto fabric = std::make_shared<MemFabric>();
    auto hub = std::make_shared<PeerHub>(fabric->Factory(RankKey(0)));
    CollComm comm(MakeSpec(0, 6, {0, 1, 0, 1, 2, 2}), hub);
    EXPECT_EQ(comm.ChainOrder(0), (std::vector<uint32_t>{0, 2, 1, 3, 4, 5}));
    EXPECT_EQ(comm.ChainOrder(3), (std::vector<uint32_t>{3, 1, 0, 2, 4, 5}));
    EXPECT_EQ(comm.ChainOrder(5), (std::vector<uint32_t>{5, 4, 0, 2, 1, 3}));
}

TEST(CollPlan, ChunksGrowWithTheBufferWithinTheirBounds) {
    auto fabric = std::make_shared<MemFabric>();
    auto hub = std::make_shared<PeerHub>(fabric->Factory(RankKey(0)));
    CollComm comm8(MakeSpec(0, 8), hub);
    const pelk::coll::CollTuning t;
    EXPECT_EQ(comm8.ChunkBytes(100), 100u);
    uint64_t last = 0;
    for (uint64_t bytes : {1ULL << 20, 16ULL << 20, 256ULL << 20, 4ULL << 30}) {
        const uint64_t c = comm8.ChunkBytes(bytes);
        EXPECT_GE(c, t.minChunk);
        EXPECT_LE((bytes + c - 1) / c, t.maxChunks);
        EXPECT_GE(c, last);
        EXPECT_EQ(c % 4096, 0u);
        last = c;
    }
    // Two ranks gain nothing from small chunks: the largest chunk is used.
    CollComm comm2(MakeSpec(0, 2), hub);
    EXPECT_EQ(comm2.ChunkBytes(64ULL << 20), t.maxChunk);
}

struct CollCase {
    uint32_t ranks;
    uint64_t bytes;
};

std::string Name(const CollCase &c) {
    return std::to_string(c.ranks) + "_ranks_" + std::to_string(c.bytes) + "_bytes";
}
void PrintTo(const CollCase &c, std::ostream *os) {
    *os << Name(c);
}

class CollData : public ::testing::TestWithParam<CollCase> {};

TEST_P(CollData, BroadcastFromEveryRootIsByteExact) {
    const CollCase c = GetParam();
    Ranks ranks(c.ranks, {}, 10000);
    ranks.Run([&](uint32_t me, CollComm &comm) {
        ASSERT_EQ(comm.CreateComm("bcast"), PELK_OK);
        for (uint32_t root = 0; root < c.ranks; ++root) {
            std::vector<uint8_t> buf =
                me == root ? Filled(root, c.bytes) : std::vector<uint8_t>(c.bytes, 0xEE);
            ASSERT_EQ(comm.Broadcast("bcast", buf.data(), c.bytes, root), PELK_OK)
                << "root " << root;
            EXPECT_EQ(buf, Filled(root, c.bytes)) << "rank " << me << " root " << root;
        }
    });
}

TEST_P(CollData, GatherToEveryRootIsByteExact) {
    const CollCase c = GetParam();
    Ranks ranks(c.ranks);
    ranks.Run([&](uint32_t me, CollComm &comm) {
        ASSERT_EQ(comm.CreateComm("gather"), PELK_OK);
        const std::vector<uint8_t> in = Filled(me, c.bytes);
        for (uint32_t root = 0; root < c.ranks; ++root) {
            std::vector<uint8_t> out(c.bytes * c.ranks, 0xEE);
            ASSERT_EQ(comm.Gather("gather", in.data(), out.data(), c.bytes, root), PELK_OK);
            if (me == root) {
                for (uint32_t r = 0; r < c.ranks; ++r) {
                    EXPECT_EQ(0, std::memcmp(out.data() + r * c.bytes, Filled(r, c.bytes).data(),
                                             c.bytes))
                        << "block of rank " << r << " at root " << root;
                }
            }
        }
    });
}

// Rank counts 2, 3 (odd), 4 and 8; sizes 1 byte, the eager boundary and one past it,
// the flat-broadcast boundary and one past it, and buffers of many chunks with a ragged
// last chunk.
INSTANTIATE_TEST_SUITE_P(Table, CollData,
                         ::testing::Values(CollCase{2, 1}, CollCase{3, 1024}, CollCase{3, 1025},
                                           CollCase{3, 2048}, CollCase{3, 2049}, CollCase{4, 4095},
                                           CollCase{4, 100003}, CollCase{8, 1},
                                           CollCase{8, 65536 + 3}, CollCase{2, 300001}),
                         [](const ::testing::TestParamInfo<CollCase> &info) {
                             return Name(info.param);
                         });

TEST(CollData, GatherInPlaceAtTheRoot) {
    Ranks ranks(3);
    const uint64_t bytes = 5000;
    ranks.Run([&](uint32_t me, CollComm &comm) {
        ASSERT_EQ(comm.CreateComm("g"), PELK_OK);
        std::vector<uint8_t> out(bytes * 3, 0);
        const std::vector<uint8_t> mine = Filled(me, bytes);
        std::memcpy(out.data() + me * bytes, mine.data(), bytes);
        ASSERT_EQ(comm.Gather("g", out.data() + me * bytes, out.data(), bytes, 1), PELK_OK);
        if (me == 1) {
            for (uint32_t r = 0; r < 3; ++r) {
                EXPECT_EQ(0, std::memcmp(out.data() + r * bytes, Filled(r, bytes).data(), bytes));
            }
        }
    });
}

TEST(CollData, ChainAcrossServersMovesTheBuffer) {
    Ranks ranks(5, {0, 1, 0, 1, 1});
    const uint64_t bytes = 200000;
    ranks.Run([&](uint32_t me, CollComm &comm) {
        ASSERT_EQ(comm.CreateComm("b"), PELK_OK);
        std::vector<uint8_t> buf = me == 3 ? Filled(3, bytes) : std::vector<uint8_t>(bytes);
        ASSERT_EQ(comm.Broadcast("b", buf.data(), bytes, 3), PELK_OK);
        EXPECT_EQ(buf, Filled(3, bytes));
    });
}

TEST(CollData, EagerSenderNeverRunsMoreThanAWindowAhead) {
    Ranks ranks(3);
    const uint32_t window = SmallTuning().eagerWindow;
    std::atomic<uint32_t> done{0};
    std::atomic<bool> go{false};
    ranks.Run([&](uint32_t me, CollComm &comm) {
        ASSERT_EQ(comm.CreateComm("b"), PELK_OK);
        if (me == 1) {
            // The receivers hold back until the root waits for their clear-to-send:
            // operations 1 .. window-1 went eagerly, the window-th waits for the others.
            const bool rootWaits =
                ranks.fabric->AwaitWaitingReceive(RankKey(0), std::chrono::seconds(10));
            EXPECT_TRUE(rootWaits);
            EXPECT_EQ(done.load(), window - 1);
            go.store(true);
        }
        while (me != 0 && !go.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        for (uint32_t i = 1; i <= 3 * window; ++i) {
            uint32_t v = me == 0 ? i : 0;
            ASSERT_EQ(comm.Broadcast("b", &v, sizeof(v), 0), PELK_OK);
            ASSERT_EQ(v, i);
            if (me == 0) {
                done.store(i);
            }
        }
    });
}

TEST(CollLinks, RanksDisagreeingOnTheSizeFail) {
    Ranks ranks(2);
    ranks.Run([&](uint32_t me, CollComm &comm) {
        ASSERT_EQ(comm.CreateComm("b"), PELK_OK);
        std::vector<uint8_t> buf(4096);
        const uint64_t bytes = me == 0 ? 600 : 500;  // both eager
        const auto ret = comm.Broadcast("b", buf.data(), bytes, 0);
        if (me == 1) {
            EXPECT_EQ(ret, PELK_E_BAD_PARAM);
        }
    });
}

TEST(CollLinks, OperationsOnUnpreparedTagsAndBadArguments) {
    Ranks ranks(2);
    ranks.Run([&](uint32_t me, CollComm &comm) {
        std::vector<uint8_t> buf(16);
        EXPECT_EQ(comm.Broadcast("none", buf.data(), 16, 0), PELK_E_MISSING);
        EXPECT_FALSE(comm.IsExist("b"));
        ASSERT_EQ(comm.CreateComm("b"), PELK_OK);
        EXPECT_TRUE(comm.IsExist("b"));
        EXPECT_EQ(comm.CreateComm("b"), PELK_OK);  // prepared already
        EXPECT_EQ(comm.Broadcast("b", buf.data(), 16, 2), PELK_E_BAD_PARAM);
        EXPECT_EQ(comm.Gather("b", buf.data(), nullptr, 16, me), PELK_E_BAD_PARAM);
        EXPECT_EQ(comm.Broadcast("b", nullptr, 0, 0), PELK_OK);
        uint32_t status = 9;
        EXPECT_EQ(comm.StartP2P("p", me, status), PELK_E_BAD_PARAM);
        EXPECT_EQ(comm.QueryP2P("never", status), PELK_E_MISSING);
        EXPECT_EQ(status, 9u);
    });
}

TEST(CollLinks, PeerThatNeverLinksFailsTheCreationWithinTheTimeOut) {
    // Rank 1 never takes part: its hub never builds the connection.
    Ranks ranks(2, {}, 300);
    const auto start = Clock::now();
    EXPECT_EQ(ranks.comms[0]->CreateComm("b"), PELK_E_LINK_SETUP);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    EXPECT_FALSE(ranks.comms[0]->IsExist("b"));
}

TEST(CollP2P, EitherOrderOfPreparationLinksAndMovesData) {
    Ranks ranks(2, {}, 10000);
    const uint64_t small = 100;
    const uint64_t large = (1 << 20) + 3;
    ranks.Run([&](uint32_t me, CollComm &comm) {
        const uint32_t peer = 1 - me;
        // "t1": the receiver prepares first; "t2": the sender does.
        const bool early = me == 1;
        if (!early) {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        for (const char *tag : {"t1", "t2", "t3"}) {
            uint32_t status = 7;
            ASSERT_EQ(comm.StartP2P(tag, peer, status), PELK_OK);
            EXPECT_TRUE(status == P2P_BUILDING || status == P2P_READY);
        }
        for (const char *tag : {"t1", "t2", "t3"}) {
            uint32_t status = P2P_BUILDING;
            const auto end = Clock::now() + std::chrono::seconds(10);
            while (status != P2P_READY && Clock::now() < end) {
                ASSERT_EQ(comm.QueryP2P(tag, status), PELK_OK);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            ASSERT_EQ(status, P2P_READY) << tag;
            EXPECT_TRUE(comm.IsExist(tag));
        }
        for (uint64_t bytes : {small, large}) {
            for (const char *tag : {"t1", "t2", "t3"}) {
                if (me == 0) {
                    const auto data = Filled(7, bytes);
                    ASSERT_EQ(comm.Send(tag, data.data(), bytes, peer), PELK_OK);
                } else {
                    std::vector<uint8_t> got(bytes);
                    ASSERT_EQ(comm.Receive(tag, got.data(), bytes, peer), PELK_OK);
                    EXPECT_EQ(got, Filled(7, bytes));
                }
            }
        }
    });
}

TEST(CollP2P, PeerThatNeverPreparesStaysBuildingUntilCleared) {
    Ranks ranks(2, {}, 10000);
    ranks.Run([&](uint32_t me, CollComm &comm) {
        if (me == 1) {
            // Builds the connection (another tag), never the link of "lonely".
            ASSERT_EQ(comm.CreateComm("other"), PELK_OK);
            return;
        }
        ASSERT_EQ(comm.CreateComm("other"), PELK_OK);
        uint32_t status = 9;
        ASSERT_EQ(comm.StartP2P("lonely", 1, status), PELK_OK);
        for (int i = 0; i < 50; ++i) {
            ASSERT_EQ(comm.QueryP2P("lonely", status), PELK_OK);
            EXPECT_EQ(status, P2P_BUILDING);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_FALSE(comm.IsExist("lonely"));
        EXPECT_EQ(comm.Clear("lonely"), PELK_OK);
        EXPECT_EQ(comm.QueryP2P("lonely", status), PELK_E_MISSING);
    });
}

TEST(CollP2P, ReleasedHalfLinkDoesNotPairWithTheNextOne) {
    // Rank 0 prepares "x", gives it up before rank 1 prepared, then both prepare "x":
    // the new pair must link with each other, not with the dropped half.
    Ranks ranks(2, {}, 10000);
    std::atomic<int> phase{0};
    ranks.Run([&](uint32_t me, CollComm &comm) {
        ASSERT_EQ(comm.CreateComm("c"), PELK_OK);  // the connection exists
        uint32_t status = 0;
        if (me == 0) {
            ASSERT_EQ(comm.StartP2P("x", 1, status), PELK_OK);
            ASSERT_EQ(comm.Clear("x"), PELK_OK);
            phase.store(1);
        } else {
            while (phase.load() == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            // Let the release reach this rank before it binds.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            std::vector<uint8_t> dummy(4);
            ASSERT_EQ(comm.Broadcast("c", dummy.data(), 4, 0), PELK_OK);
        }
        if (me == 0) {
            std::vector<uint8_t> dummy(4);
            ASSERT_EQ(comm.Broadcast("c", dummy.data(), 4, 0), PELK_OK);
        }
        ASSERT_EQ(comm.StartP2P("x", 1 - me, status), PELK_OK);
        const auto end = Clock::now() + std::chrono::seconds(10);
        while (status != P2P_READY && Clock::now() < end) {
            ASSERT_EQ(comm.QueryP2P("x", status), PELK_OK);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_EQ(status, P2P_READY);
        std::vector<uint8_t> v(64, static_cast<uint8_t>(me == 0 ? 42 : 0));
        if (me == 0) {
            ASSERT_EQ(comm.Send("x", v.data(), v.size(), 1), PELK_OK);
        } else {
            ASSERT_EQ(comm.Receive("x", v.data(), v.size(), 0), PELK_OK);
            EXPECT_EQ(v[63], 42);
        }
    });
}

// Direct copies between ranks of one server, switched on from the first byte.
pelk::coll::CollTuning DirectTuning() {
    pelk::coll::CollTuning t = SmallTuning();
    t.directMin = 1;
    return t;
}

// A direct copy moves a whole buffer with one call whatever its size, so the largest
// buffer only needs to be far past the links' chunks (and the pipeline's 1024 chunks of
// at most 16 KiB here).  Under a sanitizer every copied byte is checked: it is smaller
// there.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr uint64_t DIRECT_LARGE = 4ULL << 20;
#else
constexpr uint64_t DIRECT_LARGE = (16ULL << 20) + 4099;
#endif

// Broadcast and gather from every root on one server (every rank copies out of the
// root's buffer; the root copies every block) and on two servers (a chain of one rank
// per server, then the copies inside each server; blocks of the other server over the
// link), byte for byte.
TEST(CollDirect, BroadcastAndGatherFromEveryRootAreByteExact) {
    struct Layout {
        const char *name;
        uint32_t ranks;
        std::vector<uint32_t> serverOf;
        std::vector<uint64_t> sizes;
    };
    const std::vector<Layout> layouts = {
        {"one server", 4, {}, {0, 1, 4095, (1 << 20) + 3, DIRECT_LARGE}},
        {"two servers", 5, {0, 1, 0, 1, 1}, {1, 100003, (4 << 20) + 5}},
    };
    for (const Layout &l : layouts) {
        for (const uint64_t bytes : l.sizes) {
            std::vector<std::vector<uint8_t>> pattern;  // every rank's bytes, made once
            for (uint32_t r = 0; r < l.ranks; ++r) {
                pattern.push_back(Filled(r, bytes));
            }
            Ranks ranks(l.ranks, l.serverOf, 30000, DirectTuning());
            ranks.Run([&](uint32_t me, CollComm &comm) {
                ASSERT_EQ(comm.CreateComm("d"), PELK_OK);
                std::vector<uint8_t> buf(bytes);
                // Only a root's gather writes here (and only it is checked): left unset,
                // the pages of the other ranks are never touched.
                std::unique_ptr<uint8_t[]> out(new uint8_t[bytes * l.ranks]);
                // The largest buffer from one root only (every root: smaller ones).
                const uint32_t roots = bytes == DIRECT_LARGE ? 1 : l.ranks;
                for (uint32_t root = l.ranks - roots; root < l.ranks; ++root) {
                    if (me == root) {
                        buf = pattern[root];
                    } else {
                        std::fill(buf.begin(), buf.end(), 0xEE);
                    }
                    ASSERT_EQ(comm.Broadcast("d", buf.data(), bytes, root), PELK_OK)
                        << l.name << " root " << root << " bytes " << bytes;
                    EXPECT_TRUE(buf == pattern[root])
                        << l.name << " rank " << me << " root " << root << " bytes " << bytes;
                    if (me == root) {
                        std::fill(out.get(), out.get() + bytes * l.ranks, 0xEE);
                    }
                    ASSERT_EQ(comm.Gather("d", pattern[me].data(), out.get(), bytes, root), PELK_OK)
                        << l.name << " root " << root << " bytes " << bytes;
                    for (uint32_t r = 0; me == root && bytes > 0 && r < l.ranks; ++r) {
                        EXPECT_EQ(0, std::memcmp(out.get() + r * bytes, pattern[r].data(), bytes))
                            << l.name << " block of rank " << r << " at root " << root;
                    }
                }
            });
        }
    }
}

// A rank that stays silent (like a stopped process) or whose connection to the root is
// cut (like a killed one): the others' direct broadcast and gather fail, the silent
// case at the link time-out (2 s).
TEST(CollDirect, ASilentOrCutOffRankEndsTheOthers) {
    for (const bool cut : {false, true}) {
        for (const bool gather : {false, true}) {
            Ranks ranks(4, {}, 2000, DirectTuning());
            ranks.Run([&](uint32_t me, CollComm &comm) {
                ASSERT_EQ(comm.CreateComm("d"), PELK_OK);
                if (me == 3) {
                    if (cut) {
                        ranks.fabric->BreakPair(RankKey(0), RankKey(3));
                    }
                    return;
                }
                std::vector<uint8_t> buf(1 << 20, 1);
                std::vector<uint8_t> out(4 << 20);
                const auto start = Clock::now();
                const PelkResult ret = gather
                                           ? comm.Gather("d", buf.data(), out.data(), buf.size(), 0)
                                           : comm.Broadcast("d", buf.data(), buf.size(), 0);
                EXPECT_NE(ret, PELK_OK) << "rank " << me << " cut " << cut << " gather " << gather;
                EXPECT_LT(Clock::now() - start, std::chrono::seconds(10)) << "rank " << me;
            });
        }
    }
}

TEST(CollBreak, BreakEndsAWaitingOperationWith20AndLeavesTheTagOutOfStep) {
    Ranks ranks(3, {}, 60000);
    std::atomic<bool> waiting{false};
    ranks.Run([&](uint32_t me, CollComm &comm) {
        ASSERT_EQ(comm.CreateComm("b"), PELK_OK);
        if (me == 2) {
            return;  // withholds
        }
        std::vector<uint8_t> buf(200000, 1);
        if (me == 1) {
            std::thread breaker([&] {
                while (!waiting.load()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                comm.Break();
            });
            waiting.store(true);
            const auto start = Clock::now();
            EXPECT_EQ(comm.Gather("b", buf.data(), nullptr, 1000, 0), PELK_OK);
            EXPECT_EQ(comm.Broadcast("b", buf.data(), buf.size(), 2), PELK_E_RETRY);
            EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
            breaker.join();
            EXPECT_EQ(comm.Broadcast("b", buf.data(), buf.size(), 2), PELK_E_NET);
        } else {
            std::vector<uint8_t> out(3000);
            // Rank 2 withholds its block: the gather is broken off by rank 1's abort or
            // ends with the peers' failure.
            (void)comm.Gather("b", buf.data(), out.data(), 1000, 0);
        }
    });
}

// Ranks 0 and 1 wait for a root (rank 2) that never sends, and the group's abort reaches
// rank 0 first: rank 1, whose own break has not come yet when rank 0's notice arrives,
// answers 20 as well (the operation was broken off by the abort, not by a failure).
TEST(CollBreak, APeerBrokenOffByTheAbortEndsTheOthersWith20) {
    Ranks ranks(3, {}, 60000);
    ranks.Run([&](uint32_t me, CollComm &comm) {
        ASSERT_EQ(comm.CreateComm("b"), PELK_OK);
        if (me == 2) {
            return;  // the root withholds its data
        }
        std::vector<uint8_t> buf(4096);
        std::thread breaker([&] {
            if (me == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                comm.Break();
            }
        });
        const auto start = Clock::now();
        EXPECT_EQ(comm.Broadcast("b", buf.data(), buf.size(), 2), PELK_E_RETRY) << "rank " << me;
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
        breaker.join();
        // The tag is out of step on both: the next operation fails at once.
        EXPECT_EQ(comm.Broadcast("b", buf.data(), buf.size(), 2), PELK_E_NET);
    });
}

TEST(CollBreak, MessagesOfABrokenOperationDoNotStayBehind) {
    Ranks ranks(2);
    std::atomic<int> phase{0};
    const uint64_t bytes = 100000;  // above the eager size: the receiver asks for it
    ranks.Run([&](uint32_t me, CollComm &comm) {
        uint32_t status = P2P_BUILDING;
        ASSERT_EQ(comm.StartP2P("b", 1 - me, status), PELK_OK);
        while (status != P2P_READY) {
            ASSERT_EQ(comm.QueryP2P("b", status), PELK_OK);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::vector<uint8_t> buf(bytes, 1);
        if (me == 1) {
            std::thread breaker([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                comm.Break();
            });
            EXPECT_EQ(comm.Receive("b", buf.data(), bytes, 0), PELK_E_RETRY);
            breaker.join();
            phase.store(1);  // the sender goes on: its data finds no receive
            while (phase.load() != 2) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            EXPECT_EQ(ranks.fabric->WaitingMessages(), 1u);
            EXPECT_EQ(comm.Clear("b"), PELK_OK);
            EXPECT_EQ(ranks.fabric->WaitingMessages(), 0u);
            phase.store(3);  // a late message of the given-up tag
            while (phase.load() != 4) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            ASSERT_EQ(comm.CreateComm("c"), PELK_OK);  // looks at the connection
            EXPECT_EQ(ranks.fabric->WaitingMessages(), 0u);
        } else {
            while (phase.load() != 1) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            EXPECT_EQ(comm.Send("b", buf.data(), bytes, 1), PELK_OK);
            phase.store(2);
            while (phase.load() != 3) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            EXPECT_EQ(comm.Send("b", buf.data(), 100, 1), PELK_OK);
            phase.store(4);
            ASSERT_EQ(comm.CreateComm("c"), PELK_OK);
        }
    });
}

TEST(CollBreak, BreakEndsALinkWaitWith20) {
    Ranks ranks(2, {}, 60000);
    std::thread breaker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ranks.comms[0]->Break();
    });
    EXPECT_EQ(ranks.comms[0]->CreateComm("b"), PELK_E_RETRY);
    breaker.join();
    EXPECT_EQ(ranks.comms[0]->TagCount(), 0u);
}

TEST(CollBreak, BrokenConnectionEndsEveryRankOfAChain) {
    // Rank 1 of the chain 0 -> 1 -> 2 -> 3 loses its connection to rank 0 mid-way; the
    // ranks behind it hear of it and fail instead of waiting for the time-out.
    Ranks ranks(4, {}, 60000);
    std::atomic<int> started{0};
    ranks.Run([&](uint32_t me, CollComm &comm) {
        ASSERT_EQ(comm.CreateComm("b"), PELK_OK);
        std::vector<uint8_t> buf(4 << 20, 0);
        started.fetch_add(1);
        const auto start = Clock::now();
        if (me == 0) {
            while (started.load() < 4) {
                std::this_thread::yield();
            }
            ranks.fabric->BreakPair(RankKey(0), RankKey(1));
            return;
        }
        EXPECT_NE(comm.Broadcast("b", buf.data(), buf.size(), 0), PELK_OK);
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(10)) << "rank " << me;
    });
}

TEST(CollBreak, SilentPeerEndsTheOperationAtTheLinkTimeOut) {
    Ranks ranks(2, {}, 300);
    ranks.Run([&](uint32_t me, CollComm &comm) {
        ASSERT_EQ(comm.CreateComm("b"), PELK_OK);
        if (me == 1) {
            return;
        }
        std::vector<uint8_t> buf(1 << 20);
        const auto start = Clock::now();
        EXPECT_EQ(comm.Broadcast("b", buf.data(), buf.size(), 0), PELK_E_NET);
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    });
}

TEST(CollResources, ATagMadeAgainUnderItsNameRunsOnItsNewLinks) {
    // Every operation of a thread finds its tag by name: a tag cleared (alone or with all
    // the others) and made again under the same name must be found anew each time, for a
    // collective tag and for a point-to-point one alike.
    Ranks ranks(2);
    std::atomic<int> arrived{0};
    ranks.Run([&](uint32_t me, CollComm &comm) {
        for (int round = 0; round < 6; ++round) {
            ASSERT_EQ(comm.CreateComm("t"), PELK_OK);
            uint32_t status = P2P_BUILDING;
            ASSERT_EQ(comm.StartP2P("p", 1 - me, status), PELK_OK);
            while (status != P2P_READY) {
                ASSERT_EQ(comm.QueryP2P("p", status), PELK_OK);
                std::this_thread::yield();
            }
            for (int op = 0; op < 3; ++op) {
                uint32_t v = me == 0 ? static_cast<uint32_t>(round * 10 + op) : 0;
                ASSERT_EQ(comm.Broadcast("t", &v, sizeof(v), 0), PELK_OK) << "round " << round;
                ASSERT_EQ(v, static_cast<uint32_t>(round * 10 + op));
                uint32_t w = static_cast<uint32_t>(round * 100 + op);
                if (me == 0) {
                    ASSERT_EQ(comm.Send("p", &w, sizeof(w), 1), PELK_OK) << "round " << round;
                } else {
                    uint32_t got = 0;
                    ASSERT_EQ(comm.Receive("p", &got, sizeof(got), 0), PELK_OK)
                        << "round " << round;
                    ASSERT_EQ(got, w);
                }
            }
            ASSERT_TRUE(comm.IsExist("t"));
            // Both ranks are done with the round's messages before either clears.
            arrived.fetch_add(1);
            while (arrived.load() < 2 * (round + 1)) {
                std::this_thread::yield();
            }
            if (round % 2 == 0) {
                ASSERT_EQ(comm.Clear("t"), PELK_OK);
                ASSERT_EQ(comm.Clear("p"), PELK_OK);
            } else {
                ASSERT_EQ(comm.ClearAll(), PELK_OK);
            }
            EXPECT_FALSE(comm.IsExist("t"));
            uint32_t v = 0;
            EXPECT_EQ(comm.Broadcast("t", &v, sizeof(v), 0), PELK_E_MISSING);
        }
    });
}

TEST(CollResources, PreparingEveryStepKeepsOneConnectionPerPeer) {
    Ranks ranks(3);
    ranks.Run([&](uint32_t me, CollComm &comm) {
        std::string last;
        for (int step = 0; step < 300; ++step) {
            const std::string tag = "step_" + std::to_string(step);
            ASSERT_EQ(comm.CreateComm(tag), PELK_OK);
            if (!last.empty()) {
                ASSERT_EQ(comm.Clear(last), PELK_OK);
            }
            uint32_t v = me == 0 ? static_cast<uint32_t>(step) : 0;
            ASSERT_EQ(comm.Broadcast(tag, &v, sizeof(v), 0), PELK_OK);
            ASSERT_EQ(v, static_cast<uint32_t>(step));
            last = tag;
        }
        EXPECT_EQ(comm.TagCount(), 1u);
        EXPECT_EQ(ranks.hubs[me]->ConnCount(), 2u);
        ASSERT_EQ(comm.ClearAll(), PELK_OK);
        EXPECT_EQ(comm.TagCount(), 0u);
    });
    EXPECT_EQ(ranks.fabric->BuildCount(), 3);  // one per pair
}

}  // namespace
}  // namespace coll_test
