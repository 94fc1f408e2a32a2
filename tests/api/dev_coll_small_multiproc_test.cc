// Small device collectives between processes, on one server (where the headers and the
// smallest blocks go through the ranks' line slots) and on two: sizes that change from
// one call to the next around what a line holds, disagreeing and refused calls between
// them, and a rank that stops during a small all-reduce and later goes on.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "api_fixture.h"
#include "dev_reference.h"
#include "harness/multi_rank.h"
#include "harness/sanitizer.h"
#include "pelk/rimo_api.h"
#include "pelk/rimo_coll_api.h"
#include "pelk/rimo_mgmt_api.h"
#include "runtime/orla_runtime.h"

namespace dev_coll_small_multiproc_test {
namespace {

using namespace pelk;

const auto I8 = PELK_DATA_TYPE_INT8;
const auto SUM = PELK_REDUCE_OP_SUM;
constexpr uint32_t RANKS = 4;

std::vector<int8_t> Bytes(uint32_t rank, size_t n, uint32_t seed) {
    std::vector<int8_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = static_cast<int8_t>(dev_ref::Value(rank, i, seed));
    }
    return v;
}

bool IsSum(const std::vector<int8_t> &out, size_t n, uint32_t seed) {
    for (size_t i = 0; i < n; ++i) {
        if (out[i] != static_cast<int8_t>(dev_ref::Combined(SUM, RANKS, i, seed))) {
            return false;
        }
    }
    return true;
}

bool AllAre(const std::vector<int8_t> &v, int8_t b) {
    for (int8_t x : v) {
        if (x != b) {
            return false;
        }
    }
    return true;
}

// An all-reduce of `n` int8, a broadcast of `n` bytes from `root` and an all-gather of
// `n` bytes per rank, each checked (the guard byte behind every result untouched).
int SmallRound(uint32_t me, size_t n, uint32_t seed, const std::string &tag) {
    auto in = Bytes(me, n, seed);
    std::vector<int8_t> out(n + 1, 99);
    STEP(RimoAllReduce((tag + "ar").c_str(), in.data(), out.data(), n, I8, SUM, nullptr, nullptr) ==
             PELK_OK,
         30);
    STEP(IsSum(out, n, seed) && out[n] == 99, 31);
    // In place.
    STEP(RimoAllReduce((tag + "ip").c_str(), in.data(), in.data(), n, I8, SUM, nullptr, nullptr) ==
             PELK_OK,
         32);
    STEP(IsSum(in, n, seed), 33);
    const uint32_t root = seed % RANKS;
    auto bc = me == root ? Bytes(root, n, seed + 1) : std::vector<int8_t>(n, 0);
    bc.push_back(99);
    STEP(RimoBroadcast((tag + "bc").c_str(), bc.data(), n, I8, root, nullptr, nullptr) == PELK_OK,
         34);
    bc.pop_back();
    STEP(bc == Bytes(root, n, seed + 1), 35);
    auto mine = Bytes(me, n, seed + 2);
    std::vector<int8_t> all(n * RANKS + 1, 99);
    STEP(RimoAllGather((tag + "ag").c_str(), mine.data(), all.data(), n, I8, nullptr, nullptr) ==
             PELK_OK,
         36);
    for (uint32_t r = 0; r < RANKS; ++r) {
        const auto theirs = Bytes(r, n, seed + 2);
        STEP(std::equal(theirs.begin(), theirs.end(), all.begin() + r * n), 37);
    }
    STEP(all[n * RANKS] == 99, 38);
    // Reduce-scatter and all-to-all: a block of `n` for every rank.
    auto blocks = Bytes(me, n * RANKS, seed + 3);
    std::vector<int8_t> rs(n + 1, 99);
    STEP(RimoReduceScatter((tag + "rs").c_str(), blocks.data(), rs.data(), n, I8, SUM, nullptr,
                           nullptr) == PELK_OK,
         39);
    for (size_t i = 0; i < n; ++i) {
        STEP(rs[i] == static_cast<int8_t>(dev_ref::Combined(SUM, RANKS, me * n + i, seed + 3)), 40);
    }
    STEP(rs[n] == 99, 40);
    std::vector<int8_t> a2a(n * RANKS + 1, 99);
    STEP(RimoAlltoAll(blocks.data(), n, I8, a2a.data(), n, I8, nullptr, nullptr,
                      (tag + "aa").c_str()) == PELK_OK,
         41);
    for (uint32_t r = 0; r < RANKS; ++r) {
        const auto theirs = Bytes(r, n * RANKS, seed + 3);
        STEP(
            std::equal(theirs.begin() + me * n, theirs.begin() + (me + 1) * n, a2a.begin() + r * n),
            42);
    }
    STEP(a2a[n * RANKS] == 99, 42);
    return 0;
}

// What an all-reduce's header and its data fill on one line (one byte more goes in a
// message); what a reduce-scatter's header and a block for each of three peers fill,
// and an all-to-all's, whose header holds every rank's block sizes.
constexpr size_t LINE = 128;
constexpr size_t RS_LINE = 40;
constexpr size_t A2A_LINE = 18;

int SizesAndDisagreements(uint32_t me) {
    // Sizes that change between calls: 8 B, a line's worth, one byte over, and back.
    const size_t sizes[] = {
        8,           LINE,     LINE + 1,     8,    1,    LINE + 1, LINE, RS_LINE,
        RS_LINE + 1, A2A_LINE, A2A_LINE + 1, 2048, 2049, 8};
    uint32_t seed = 0;
    for (int round = 0; round < 3; ++round) {
        for (size_t n : sizes) {
            ++seed;
            const int ret = SmallRound(me, n, seed, std::to_string(seed));
            STEP(ret == 0, ret);
        }
    }
    // Disagreeing calls fail on every rank with 1 and write nothing, whichever road each
    // rank's own size would take; a refusing rank answers its own code.
    struct Disagree {
        size_t count;   // every rank but rank 2
        size_t count2;  // rank 2
        PelkDataType type2;
        bool nullIn0;  // rank 0 passes no input
    };
    const Disagree rows[] = {
        {LINE, LINE + 1, I8, false},
        {LINE + 1, LINE, I8, false},
        {8, 2048, I8, false},
        {8, 8, PELK_DATA_TYPE_INT16, false},
        {8, 8, I8, true},
        {LINE + 1, LINE + 1, I8, true},
    };
    for (const Disagree &row : rows) {
        ++seed;
        const size_t n = me == 2 ? row.count2 : row.count;
        auto in = Bytes(me, 4096, seed);
        std::vector<int8_t> out(8192, 99);
        const PelkResult got = RimoAllReduce(
            ("d" + std::to_string(seed)).c_str(), row.nullIn0 && me == 0 ? nullptr : in.data(),
            out.data(), n, me == 2 ? row.type2 : I8, SUM, nullptr, nullptr);
        const PelkResult want = row.nullIn0 && me == 0 ? PELK_E_PTR : PELK_E_BAD_PARAM;
        STEP(got == want, 50);
        STEP(AllAre(out, 99), 51);
        // The channel goes on in step.
        const int ret = SmallRound(me, 8, seed, "after" + std::to_string(seed));
        STEP(ret == 0, ret);
    }
    return 0;
}

class SmallCollectives : public ::testing::TestWithParam<int> {};

TEST_P(SmallCollectives, SizesAroundALineAndDisagreementsKeepEveryRankInStep) {
    const int servers = GetParam();
    const int perServer = static_cast<int>(RANKS) / servers;
    pelk_test::PortBlock ports;
    const std::string table = api_fixture::RankTable(servers, perServer, false, ports.Port(1));
    auto results = pelk_test::RunRanksAsProcesses(
        RANKS,
        [&](int rank) {
            if (api_fixture::InitDeviceWorld(table, rank, perServer, "20") != 0) {
                return 10;
            }
            const int ret = SizesAndDisagreements(static_cast<uint32_t>(rank));
            RimoDestroy();
            return ret;
        },
        std::chrono::seconds(120));
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
}

INSTANTIATE_TEST_SUITE_P(Servers, SmallCollectives, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return std::to_string(info.param) + "Servers";
                         });

// A rank that stops before a small all-reduce: rank 0 fails with a link failure within
// the link time-out and writes nothing, then continues the stopped rank.  Every other
// rank either fails so too or, when the continued rank's part reached it before its own
// wait ended, completes that all-reduce with the right sum; after it no all-reduce
// succeeds anywhere, and none writes a byte.  The job is bound by events: the ranks meet
// before the stop and after the continuation.
TEST(SmallCollectivesStoppedRank, OthersFailAndTheContinuedRankCorruptsNothing) {
    constexpr int LINK_TIMEOUT_S = pelk_test::UNDER_SANITIZER ? 8 : 4;
    pelk_test::PortBlock ports;
    const std::string table = api_fixture::RankTable(1, RANKS, false, ports.Port(1));
    int pidPipe[2];
    ASSERT_EQ(pipe(pidPipe), 0);
    auto results = pelk_test::RunRanksAsProcesses(
        RANKS,
        [&](int rank) {
            const auto me = static_cast<uint32_t>(rank);
            if (api_fixture::InitDeviceWorld(table, rank, RANKS,
                                             std::to_string(LINK_TIMEOUT_S).c_str()) != 0) {
                return 10;
            }
            STEP(pelk_test::RanksMeet(), 11);
            STEP(SmallRound(me, 8, 1, "first") == 0, 12);
            STEP(pelk_test::RanksMeet(), 13);
            if (rank == 3) {
                const pid_t self = getpid();
                STEP(write(pidPipe[1], &self, sizeof(self)) == sizeof(self), 14);
                raise(SIGSTOP);
            }
            auto in = Bytes(me, 8, 7);
            std::vector<int8_t> out(9, 99);
            const PelkResult ret =
                RimoAllReduce("stopped", in.data(), out.data(), 8, I8, SUM, nullptr, nullptr);
            if (rank == 0) {
                STEP(ret == PELK_E_NET && AllAre(out, 99), 16);
            } else {
                // The others may see the continued rank's part before their own wait
                // ends.
                STEP(ret == PELK_OK ? IsSum(out, 8, 7) && out[8] == 99
                                    : ret == PELK_E_NET && AllAre(out, 99),
                     15);
            }
            pid_t stopped = 0;
            if (rank == 0) {
                STEP(read(pidPipe[0], &stopped, sizeof(stopped)) == sizeof(stopped), 17);
                kill(stopped, SIGCONT);
            }
            STEP(pelk_test::RanksMeet(), 18);
            std::vector<int8_t> later(9, 99);
            STEP(RimoAllReduce("later", in.data(), later.data(), 8, I8, SUM, nullptr, nullptr) !=
                     PELK_OK,
                 19);
            STEP(AllAre(later, 99), 20);
            RimoDestroy();
            return 0;
        },
        std::chrono::seconds(60 + 4 * LINK_TIMEOUT_S));
    close(pidPipe[0]);
    close(pidPipe[1]);
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
}

}  // namespace
}  // namespace dev_coll_small_multiproc_test
