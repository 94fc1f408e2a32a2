// The device collectives of the engine with threads as ranks over the in-process
// fabric: results against a reference, the V layouts, in-place use, and the header
// round refusing disagreeing ranks on every rank without moving data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "coll/coll_comm.h"
#include "coll/dev_coll.h"
#include "dev_reference.h"
#include "harness/multi_rank.h"
#include "mem_fabric.h"

namespace dev_coll_test {
namespace {

using namespace pelk;
using namespace pelk::coll;
using alg_test::MakeSpec;
using alg_test::MemFabric;
using alg_test::RankKey;

const std::string WORLD = "w";

struct DevRanks {
    std::shared_ptr<MemFabric> fabric = std::make_shared<MemFabric>();
    std::vector<std::shared_ptr<PeerHub>> hubs;
    std::vector<std::unique_ptr<CollComm>> comms;
    std::vector<DevState> states;
    std::string chan = DevCollChannel(WORLD);

    explicit DevRanks(uint32_t n) : states(n) {
        for (uint32_t r = 0; r < n; ++r) {
            hubs.push_back(std::make_shared<PeerHub>(fabric->Factory(RankKey(r))));
            comms.push_back(std::make_unique<CollComm>(MakeSpec(r, n, {}, 10000), hubs[r]));
        }
    }
    // fn(rank, channel) on every rank, the channel linked first.
    void Run(const std::function<void(uint32_t, const DevChannel &)> &fn) {
        auto result = pelk_test::RunRanksAsThreads(
            static_cast<int>(comms.size()),
            [&](int r) {
                const auto rank = static_cast<uint32_t>(r);
                ASSERT_EQ(comms[rank]->CreateComm(chan), PELK_OK);
                DevChannel ch{*comms[rank], chan, states[rank]};
                fn(rank, ch);
            },
            std::chrono::seconds(120));
        EXPECT_EQ(result.firstFailedRank, -1) << result.firstFailure;
    }
};

const PelkDataType TYPES[] = {PELK_DATA_TYPE_INT8,     PELK_DATA_TYPE_INT32,
                              PELK_DATA_TYPE_INT64,    PELK_DATA_TYPE_FLOAT16,
                              PELK_DATA_TYPE_BFLOAT16, PELK_DATA_TYPE_FLOAT32};
const PelkReduceOp OPS[] = {PELK_REDUCE_OP_SUM, PELK_REDUCE_OP_PROD, PELK_REDUCE_OP_MAX,
                            PELK_REDUCE_OP_MIN};
// One element, an odd count just over a page of int8, and one above the one-round size
// of every type.
const uint64_t COUNTS[] = {1, 4097, 70001};

std::string Case(const char *what, PelkDataType t, uint64_t count, int op = -1) {
    return std::string(what) + " type " + std::to_string(t) + " count " + std::to_string(count) +
           " op " + std::to_string(op);
}

// Every collective over the types and counts, reductions over the four operations.
void DataMatrix(uint32_t n) {
    DevRanks ranks(n);
    ranks.Run([&](uint32_t me, const DevChannel &ch) {
        uint32_t seed = 0;
        for (PelkDataType t : TYPES) {
            if (dev_ref::SANITIZED && !dev_ref::SanitizedType(t)) {
                continue;
            }
            const uint64_t es = PelkDataTypeSize(t);
            for (uint64_t count : COUNTS) {
                for (PelkReduceOp op : OPS) {
                    ++seed;
                    const auto in = dev_ref::Input(t, me, count, seed);
                    std::vector<char> out(in.size());
                    ASSERT_EQ(DevAllReduce(ch, "ar", in.data(), out.data(), count, t, op), PELK_OK);
                    ASSERT_EQ(out, dev_ref::Reduced(t, op, n, 0, count, seed))
                        << Case("allreduce", t, count, op);
                    const uint32_t root = seed % n;
                    std::vector<char> red(in.size(), 0);
                    ASSERT_EQ(DevReduce(ch, "rd", in.data(), red.data(), count, t, op, root),
                              PELK_OK);
                    if (me == root) {
                        ASSERT_EQ(red, dev_ref::Reduced(t, op, n, 0, count, seed))
                            << Case("reduce", t, count, op);
                    }
                    const auto all = dev_ref::Input(t, me, count * n, seed);
                    std::vector<char> rs(count * es);
                    ASSERT_EQ(DevReduceScatter(ch, "rs", all.data(), rs.data(), count, t, op),
                              PELK_OK);
                    ASSERT_EQ(rs, dev_ref::Reduced(t, op, n, count * me, count, seed))
                        << Case("reducescatter", t, count, op);
                }
                ++seed;
                const uint32_t root = seed % n;
                auto buf = me == root ? dev_ref::Input(t, root, count, seed)
                                      : std::vector<char>(count * es, 0);
                ASSERT_EQ(DevBroadcast(ch, "bc", buf.data(), count, t, root), PELK_OK);
                ASSERT_EQ(buf, dev_ref::Input(t, root, count, seed)) << Case("bcast", t, count);
                const auto in = dev_ref::Input(t, me, count, seed);
                std::vector<char> ag(count * es * n);
                ASSERT_EQ(DevAllGather(ch, "ag", in.data(), ag.data(), count, t), PELK_OK);
                std::vector<char> g(count * es * n, 0);
                ASSERT_EQ(
                    DevGather(ch, "ga", in.data(), me == root ? g.data() : nullptr, count, t, root),
                    PELK_OK);
                std::vector<char> a2a(count * es * n);
                const auto src = dev_ref::Input(t, me, count * n, seed);
                ASSERT_EQ(DevAlltoAll(ch, "aa", src.data(), count, t, a2a.data(), count, t),
                          PELK_OK);
                for (uint32_t r = 0; r < n; ++r) {
                    const auto block = dev_ref::Input(t, r, count, seed);
                    ASSERT_EQ(0,
                              std::memcmp(ag.data() + r * count * es, block.data(), block.size()))
                        << Case("allgather", t, count);
                    if (me == root) {
                        ASSERT_EQ(
                            0, std::memcmp(g.data() + r * count * es, block.data(), block.size()))
                            << Case("gather", t, count);
                    }
                    // Rank r's block for me: elements [me * count, (me + 1) * count).
                    const auto theirs = dev_ref::InputSlice(t, r, me * count, count, seed);
                    ASSERT_EQ(0,
                              std::memcmp(a2a.data() + r * count * es, theirs.data(), count * es))
                        << Case("alltoall", t, count);
                }
            }
        }
    });
}

TEST(DevColl, DataMatrixThreeRanks) {
    DataMatrix(3);
}

TEST(DevColl, DataMatrixFourRanks) {
    DataMatrix(4);
}

TEST(DevColl, Int128AndFloat64AndInPlace) {
    const uint32_t n = 4;
    DevRanks ranks(n);
    ranks.Run([&](uint32_t me, const DevChannel &ch) {
        uint32_t seed = 100;
        for (PelkDataType t : {PELK_DATA_TYPE_INT128, PELK_DATA_TYPE_FLOAT64}) {
            for (uint64_t count : {uint64_t{3}, uint64_t{50001}}) {
                ++seed;
                auto buf = dev_ref::Input(t, me, count, seed);
                // In place: the output is the input.
                ASSERT_EQ(
                    DevAllReduce(ch, "ip", buf.data(), buf.data(), count, t, PELK_REDUCE_OP_SUM),
                    PELK_OK);
                ASSERT_EQ(buf, dev_ref::Reduced(t, PELK_REDUCE_OP_SUM, n, 0, count, seed))
                    << Case("in-place allreduce", t, count);
                auto red = dev_ref::Input(t, me, count, seed);
                ASSERT_EQ(
                    DevReduce(ch, "ipr", red.data(), red.data(), count, t, PELK_REDUCE_OP_PROD, 2),
                    PELK_OK);
                if (me == 2) {
                    ASSERT_EQ(red, dev_ref::Reduced(t, PELK_REDUCE_OP_PROD, n, 0, count, seed))
                        << Case("in-place reduce", t, count);
                }
            }
        }
    });
}

// The V forms with zero counts and gaps between the blocks: guard bytes in the gaps stay.
TEST(DevColl, VFormsWithZeroCountsAndGaps) {
    const uint32_t n = 4;
    const uint64_t es = 4;
    const PelkDataType t = PELK_DATA_TYPE_INT32;
    DevRanks ranks(n);
    ranks.Run([&](uint32_t me, const DevChannel &ch) {
        // Rank a sends (a + b) % 3 * 300 elements to rank b (none, a block small enough to
        // ride with the header, or a larger one), at displacement 2000 * b (gaps), and
        // receives at displacement 3000 * a.
        auto cnt = [](uint32_t a, uint32_t b) { return uint64_t{(a + b) % 3} * 300; };
        std::vector<uint64_t> sc(n), sd(n), rc(n), rd(n);
        for (uint32_t r = 0; r < n; ++r) {
            sc[r] = cnt(me, r);
            sd[r] = 2000 * r;
            rc[r] = cnt(r, me);
            rd[r] = 3000 * r;
        }
        const auto src = dev_ref::Input(t, me, 2000 * n, 7);
        std::vector<char> dst(3000 * n * es, 0x5A);
        ASSERT_EQ(DevAlltoAllV(ch, "v", src.data(), sc.data(), sd.data(), t, dst.data(), rc.data(),
                               rd.data(), t),
                  PELK_OK);
        for (uint32_t r = 0; r < n; ++r) {
            const auto theirs = dev_ref::Input(t, r, 2000 * n, 7);
            ASSERT_EQ(
                0, std::memcmp(dst.data() + rd[r] * es, theirs.data() + 2000 * me * es, rc[r] * es))
                << "from rank " << r;
            for (uint64_t b = (rd[r] + rc[r]) * es; b < (rd[r] + 3000) * es; ++b) {
                ASSERT_EQ(dst[b], 0x5A) << "gap byte " << b << " written";
            }
        }
        // The matrix form: row a of the matrix is what rank a sends.
        std::vector<uint64_t> matrix(n * n);
        for (uint32_t a = 0; a < n; ++a) {
            for (uint32_t b = 0; b < n; ++b) {
                matrix[a * n + b] = cnt(a, b);
            }
        }
        std::vector<char> vc(3000 * n * es, 0);
        ASSERT_EQ(DevAlltoAllVC(ch, "vc", src.data(), matrix.data(), t, vc.data(), t), PELK_OK);
        uint64_t at = 0;
        for (uint32_t r = 0; r < n; ++r) {
            // Rank r packs its blocks in rank order: the block for me follows those for
            // ranks below me.
            uint64_t off = 0;
            for (uint32_t b = 0; b < me; ++b) {
                off += cnt(r, b);
            }
            const auto theirs = dev_ref::Input(t, r, 2000 * n, 7);
            ASSERT_EQ(0,
                      std::memcmp(vc.data() + at * es, theirs.data() + off * es, cnt(r, me) * es));
            at += cnt(r, me);
        }
        // All-gather with per-rank counts (rank 1 contributes nothing) and gaps.
        std::vector<uint64_t> agc(n), agd(n);
        for (uint32_t r = 0; r < n; ++r) {
            agc[r] = r == 1 ? 0 : 500 + r;
            agd[r] = 1000 * r;
        }
        std::vector<char> agv(1000 * n * es, 0x33);
        const auto mine = dev_ref::Input(t, me, agc[me], 9);
        ASSERT_EQ(
            DevAllGatherV(ch, "agv", mine.data(), agc[me], agv.data(), agc.data(), agd.data(), t),
            PELK_OK);
        for (uint32_t r = 0; r < n; ++r) {
            const auto theirs = dev_ref::Input(t, r, agc[r], 9);
            ASSERT_TRUE(std::equal(theirs.begin(), theirs.end(), agv.begin() + agd[r] * es));
            ASSERT_EQ(agv[(agd[r] + agc[r]) * es], 0x33);
        }
        // Reduce-scatter with per-rank blocks at gapped displacements.
        std::vector<uint64_t> rsc(n), rsd(n);
        for (uint32_t r = 0; r < n; ++r) {
            rsc[r] = r == 2 ? 0 : 300 * (r + 1);
            rsd[r] = 1500 * r;
        }
        const auto all = dev_ref::Input(t, me, 1500 * n, 11);
        std::vector<char> rsv(rsc[me] * es + 8, 0x11);
        ASSERT_EQ(DevReduceScatterV(ch, "rsv", all.data(), rsc.data(), rsd.data(), rsv.data(),
                                    rsc[me], t, PELK_REDUCE_OP_SUM),
                  PELK_OK);
        const auto want = dev_ref::Reduced(t, PELK_REDUCE_OP_SUM, n, rsd[me], rsc[me], 11);
        ASSERT_TRUE(std::equal(want.begin(), want.end(), rsv.begin()));
        ASSERT_EQ(rsv[rsc[me] * es], 0x11);
    });
}

// Ranks that disagree fail on every rank with 1 (the refusing rank with its own code),
// nothing is written, and the channel goes on in step.
TEST(DevColl, DisagreementFailsEveryRankWithoutData) {
    const uint32_t n = 4;
    DevRanks ranks(n);
    ranks.Run([&](uint32_t me, const DevChannel &ch) {
        const PelkDataType t = PELK_DATA_TYPE_FLOAT32;
        std::vector<float> in(5000, 1.0f);
        std::vector<float> out(5000 + 16, -7.0f);
        auto untouched = [&] {
            for (float f : out) {
                if (f != -7.0f) {
                    return false;
                }
            }
            return true;
        };
        // Another count on rank 3.
        EXPECT_EQ(DevAllReduce(ch, "a", in.data(), out.data(), me == 3 ? 4999 : 5000, t,
                               PELK_REDUCE_OP_SUM),
                  PELK_E_BAD_PARAM);
        EXPECT_TRUE(untouched());
        // Another type, another tag, another operation kind.
        EXPECT_EQ(DevAllReduce(ch, "b", in.data(), out.data(), 100,
                               me == 1 ? PELK_DATA_TYPE_INT32 : t, PELK_REDUCE_OP_SUM),
                  PELK_E_BAD_PARAM);
        EXPECT_EQ(DevAllReduce(ch, me == 2 ? "x" : "c", in.data(), out.data(), 100, t,
                               PELK_REDUCE_OP_SUM),
                  PELK_E_BAD_PARAM);
        if (me == 0) {
            EXPECT_EQ(DevAllGather(ch, "d", in.data(), out.data(), 1, t), PELK_E_BAD_PARAM);
        } else {
            EXPECT_EQ(DevAllReduce(ch, "d", in.data(), out.data(), 1, t, PELK_REDUCE_OP_SUM),
                      PELK_E_BAD_PARAM);
        }
        EXPECT_TRUE(untouched());
        // A root outside the communicator; a null output on the gather root (2 there).
        EXPECT_EQ(DevBroadcast(ch, "e", in.data(), 10, t, n), PELK_E_BAD_PARAM);
        EXPECT_EQ(DevGather(ch, "f", in.data(), me == 1 ? nullptr : out.data(), 10, t, 1),
                  me == 1 ? PELK_E_PTR : PELK_E_BAD_PARAM);
        // Blocks that do not match in bytes.
        std::vector<uint64_t> counts(n, 10), displs(n, 0), rcounts(n, me == 2 ? 11 : 10);
        for (uint32_t r = 0; r < n; ++r) {
            displs[r] = 20 * r;
        }
        EXPECT_EQ(DevAlltoAllV(ch, "g", in.data(), counts.data(), displs.data(), t, out.data(),
                               rcounts.data(), displs.data(), t),
                  PELK_E_BAD_PARAM);
        EXPECT_TRUE(untouched());
        // The channel is still in step.
        ASSERT_EQ(DevAllReduce(ch, "h", in.data(), out.data(), 5000, t, PELK_REDUCE_OP_SUM),
                  PELK_OK);
        EXPECT_EQ(out[4999], 4.0f);
        EXPECT_EQ(out[5000], -7.0f);
    });
}

// The all-reduce's roads refused across their sizes and mixed between the ranks: a
// buffer that rides with the header (which every rank's header receive must take), one
// round, and the large road.  Nothing is written and the channel goes on in step.
TEST(DevColl, AllReduceRefusedOnEveryRoad) {
    const uint32_t n = 4;
    const uint64_t large = 100000;
    DevRanks ranks(n);
    ranks.Run([&](uint32_t me, const DevChannel &ch) {
        const PelkDataType t = PELK_DATA_TYPE_FLOAT32;
        std::vector<float> in(large, 1.0f);
        std::vector<float> out(large + 16, -7.0f);
        auto untouched = [&] {
            return std::all_of(out.begin(), out.end(), [](float f) { return f == -7.0f; });
        };
        struct Row {
            const char *name;
            uint64_t count;     // on every rank but `odd`
            uint64_t oddCount;  // on rank `odd`
            uint32_t odd;
            bool oddNullOut;  // rank `odd` passes no output (refuses with 2)
        };
        const Row rows[] = {
            {"large, another count", large, large - 1, 3, false},
            {"large, one rank inline", large, 1, 2, false},
            {"inline, one rank large", 1, large, 0, false},
            {"inline, another count", 2, 3, 1, false},
            {"one round, one rank inline", 3000, 2, 1, false},
            {"large, a null output", large, large, 1, true},
            {"inline, a null output", 2, 2, 3, true},
        };
        for (const Row &row : rows) {
            const bool odd = me == row.odd;
            const PelkResult want = odd && row.oddNullOut ? PELK_E_PTR : PELK_E_BAD_PARAM;
            EXPECT_EQ(DevAllReduce(ch, "r", in.data(), odd && row.oddNullOut ? nullptr : out.data(),
                                   odd ? row.oddCount : row.count, t, PELK_REDUCE_OP_SUM),
                      want)
                << row.name;
            EXPECT_TRUE(untouched()) << row.name;
        }
        // In step, on every road, in place too.
        for (uint64_t count : {uint64_t{1}, uint64_t{3000}, large}) {
            ASSERT_EQ(DevAllReduce(ch, "s", in.data(), out.data(), count, t, PELK_REDUCE_OP_SUM),
                      PELK_OK);
            EXPECT_EQ(out[count - 1], 4.0f) << count;
            EXPECT_EQ(out[count], -7.0f) << count;
            std::vector<float> buf(count, 2.0f);
            ASSERT_EQ(DevAllReduce(ch, "p", buf.data(), buf.data(), count, t, PELK_REDUCE_OP_SUM),
                      PELK_OK);
            EXPECT_EQ(buf.front(), 8.0f) << count;
            EXPECT_EQ(buf.back(), 8.0f) << count;
        }
    });
}

// Large all-reduces with floats whose sums depend on their order (the other tests' small
// integers add up alike in any order): every element must be the rank-order sum.  Counts
// that split unevenly over the ranks, around a block of 1 MiB and across several, sizes
// that change between the calls of one tag (the requests and the scratch of a larger call
// stay behind), in place and not.
TEST(DevColl, LargeAllReduceSumsInRankOrderAcrossSizes) {
    const uint32_t n = 3;
    const uint64_t f32PerMiB = (1ULL << 20) / 4;
    const uint64_t f64PerMiB = (1ULL << 20) / 8;
    struct Row {
        PelkDataType type;
        uint64_t count;
        bool inPlace;
    };
    const Row rows[] = {
        {PELK_DATA_TYPE_FLOAT32, n * f32PerMiB + 1, false},  // blocks of 1 MiB, rank 0's one more
        {PELK_DATA_TYPE_FLOAT32, 2 * n * f32PerMiB + 2, true},   // 2 MiB blocks and a tail
        {PELK_DATA_TYPE_FLOAT32, 70001, false},                  // a smaller one on the same tag
        {PELK_DATA_TYPE_FLOAT64, 3 * n * f64PerMiB - 1, true},   // 3 MiB blocks, the last one short
        {PELK_DATA_TYPE_FLOAT32, n * f32PerMiB - n + 1, false},  // every block just under 1 MiB
        {PELK_DATA_TYPE_FLOAT32, 2 * n * f32PerMiB + 2, false},  // the larger size once more
    };
    // Far apart in magnitude and not exact in binary, so that another order of the sum
    // gives other bits.
    auto value = [](uint32_t r, uint64_t i) {
        const double v = static_cast<double>((i * 2654435761ULL + r * 97) % 1000) / 7.0;
        return r % 2 == 0 ? v * 1000.0 : v / 1000.0;
    };
    DevRanks ranks(n);
    ranks.Run([&](uint32_t me, const DevChannel &ch) {
        for (const Row &row : rows) {
            const bool f32 = row.type == PELK_DATA_TYPE_FLOAT32;
            const uint64_t es = f32 ? 4 : 8;
            std::vector<char> in(row.count * es), want(row.count * es);
            for (uint64_t i = 0; i < row.count; ++i) {
                if (f32) {
                    const auto mine = static_cast<float>(value(me, i));
                    auto acc = static_cast<float>(value(0, i));
                    for (uint32_t r = 1; r < n; ++r) {
                        acc += static_cast<float>(value(r, i));
                    }
                    std::memcpy(in.data() + i * es, &mine, es);
                    std::memcpy(want.data() + i * es, &acc, es);
                } else {
                    const double mine = value(me, i);
                    double acc = value(0, i);
                    for (uint32_t r = 1; r < n; ++r) {
                        acc += value(r, i);
                    }
                    std::memcpy(in.data() + i * es, &mine, es);
                    std::memcpy(want.data() + i * es, &acc, es);
                }
            }
            std::vector<char> out;
            if (row.inPlace) {
                ASSERT_EQ(DevAllReduce(ch, "big", in.data(), in.data(), row.count, row.type,
                                       PELK_REDUCE_OP_SUM),
                          PELK_OK);
                out.swap(in);
            } else {
                out.assign(row.count * es, 0);
                ASSERT_EQ(DevAllReduce(ch, "big", in.data(), out.data(), row.count, row.type,
                                       PELK_REDUCE_OP_SUM),
                          PELK_OK);
            }
            ASSERT_TRUE(out == want)
                << Case("large allreduce", row.type, row.count) << " in place " << row.inPlace;
        }
    });
}

TEST(DevColl, SendReceiveBothOrdersAndSelf) {
    const uint32_t n = 2;
    DevRanks ranks(n);
    for (uint32_t r = 0; r < n; ++r) {
        (void)r;
    }
    auto fabric = ranks.fabric;
    pelk_test::RunRanksAsThreads(2, [&](int r) {
        const auto me = static_cast<uint32_t>(r);
        const uint32_t peer = 1 - me;
        CollComm &comm = *ranks.comms[me];
        const std::string chan = DevP2PChannel(WORLD, me, peer);
        uint32_t status = P2P_BUILDING;
        ASSERT_EQ(comm.StartP2P(chan, peer, status), PELK_OK);
        for (int i = 0; i < 2000 && status != P2P_READY; ++i) {
            ASSERT_EQ(comm.QueryP2P(chan, status), PELK_OK);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_EQ(status, P2P_READY);
        DevChannel ch{comm, chan, ranks.states[me]};
        for (uint64_t count : {uint64_t{1}, uint64_t{1} << 20}) {
            // Rank 0 sends first, then receives; rank 1 the other way round.
            const auto mine = dev_ref::Input(PELK_DATA_TYPE_INT64, me, count, 3);
            std::vector<char> got(mine.size());
            for (int step = 0; step < 2; ++step) {
                const bool sending = (step == 0) == (me == 0);
                if (sending) {
                    ASSERT_EQ(DevSend(ch, "s" + std::to_string(step), mine.data(), count,
                                      PELK_DATA_TYPE_INT64, peer),
                              PELK_OK);
                } else {
                    ASSERT_EQ(DevReceive(ch, "s" + std::to_string(step), got.data(), count,
                                         PELK_DATA_TYPE_INT64, peer),
                              PELK_OK);
                    ASSERT_EQ(got, dev_ref::Input(PELK_DATA_TYPE_INT64, peer, count, 3));
                }
            }
        }
        // Both send: refused on both; a send to itself is refused without a peer.
        int64_t v = 1;
        EXPECT_EQ(DevSend(ch, "both", &v, 1, PELK_DATA_TYPE_INT64, peer), PELK_E_BAD_PARAM);
        EXPECT_EQ(DevSend(ch, "self", &v, 1, PELK_DATA_TYPE_INT64, me), PELK_E_BAD_PARAM);
        EXPECT_EQ(DevSend(ch, "far", &v, 1, PELK_DATA_TYPE_INT64, 7), PELK_E_BAD_PARAM);
    });
}

}  // namespace
}  // namespace dev_coll_test
