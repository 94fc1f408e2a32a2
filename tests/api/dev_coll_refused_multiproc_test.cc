// A collective that one rank refuses by its own checks, between processes through the
// exported calls: the ranks that make the same call fail at once, a refusal no other
// rank runs reaches nobody, and the communicator (the world, a group, a graph-mode
// handle) works afterwards, on two servers (header messages) and on one (line slots);
// so it does after runs of refused calls of any length, and a refusal at every step for
// a long time leaves the memory flat.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "api_fixture.h"
#include "core/rimo_check.h"
#include "core/rimo_group.h"
#include "harness/multi_rank.h"
#include "harness/sanitizer.h"
#include "pelk/rimo_api.h"
#include "pelk/rimo_coll_api.h"

namespace dev_coll_refused_multiproc_test {
namespace {

using namespace pelk;
using api_fixture::HandleOf;

const auto I32 = PELK_DATA_TYPE_INT32;
const auto SUM = PELK_REDUCE_OP_SUM;
const auto BAD_TYPE = static_cast<PelkDataType>(100);
const auto BAD_OP = static_cast<PelkReduceOp>(77);
constexpr uint32_t RANKS = 3;
constexpr uint32_t REFUSER = 0;
// Ranks 0 and 2: a group other than the world, one rank on each server of the uneven
// layout.
const char *const PAIR = "refused_pair";
const uint32_t PAIR_RANKS[] = {0, 2};
constexpr uint64_t N = 64;  // elements per rank of every refused call's valid form
// A call that must answer at once: well within the link time-out (30 s), so by a verdict
// and not by a time-out.
constexpr auto ANSWER_BOUND = std::chrono::seconds(5);

struct Ctx {
    uint32_t me = 0;
    int64_t world = 0;
    int64_t pair = 0;        // 0 on the rank outside the pair
    int pids[2] = {-1, -1};  // a pipe the ranks that stop themselves write their ids into
};

// One way a rank refuses a collective by its own checks: `run` makes the call with a
// bad argument on the refusing rank (`bad`), and its valid form on the others.
struct Refusal {
    const char *name;
    PelkResult refused;  // what the refusing rank answers
    // The call names a communicator of the refusing rank's: the others can make the same
    // call (false: a group or handle the refusing rank has none of).
    bool same;
    bool onPair;  // only the pair's ranks make the valid form
    PelkResult (*run)(const char *tag, bool bad, const Ctx &c);
};

int32_t in_[RANKS * N];
int32_t out_[RANKS * N];
const uint64_t COUNTS[RANKS] = {N, N, N};
const uint64_t DISPLS[RANKS] = {0, N, 2 * N};
const uint64_t MATRIX[RANKS * RANKS] = {N, N, N, N, N, N, N, N, N};

const Refusal REFUSALS[] = {
    {"all-reduce null input", PELK_E_PTR, true, false,
     [](const char *t, bool bad, const Ctx &) {
         return RimoAllReduce(t, bad ? nullptr : in_, out_, N, I32, SUM, nullptr, nullptr);
     }},
    {"all-reduce null output", PELK_E_PTR, true, false,
     [](const char *t, bool bad, const Ctx &) {
         return RimoAllReduce(t, in_, bad ? nullptr : out_, N, I32, SUM, nullptr, nullptr);
     }},
    {"all-reduce data type", PELK_E_UNSUPPORTED, true, false,
     [](const char *t, bool bad, const Ctx &) {
         return RimoAllReduce(t, in_, out_, N, bad ? BAD_TYPE : I32, SUM, nullptr, nullptr);
     }},
    {"all-reduce reduction", PELK_E_UNSUPPORTED, true, false,
     [](const char *t, bool bad, const Ctx &) {
         return RimoAllReduce(t, in_, out_, N, I32, bad ? BAD_OP : SUM, nullptr, nullptr);
     }},
    {"all-reduce count past the limit", PELK_E_BAD_PARAM, true, false,
     [](const char *t, bool bad, const Ctx &) {
         return RimoAllReduce(t, in_, out_, bad ? PELK_MAX_COUNT + 1 : N, I32, SUM, nullptr,
                              nullptr);
     }},
    {"all-reduce unknown group", PELK_E_MISSING, false, false,
     [](const char *t, bool, const Ctx &) {
         return RimoAllReduce(t, in_, out_, N, I32, SUM, "no_such_group", nullptr);
     }},
    {"all-reduce null input on the pair", PELK_E_PTR, true, true,
     [](const char *t, bool bad, const Ctx &) {
         return RimoAllReduce(t, bad ? nullptr : in_, out_, N, I32, SUM, PAIR, nullptr);
     }},
    {"reduce root outside the world", PELK_E_BAD_PARAM, true, false,
     [](const char *t, bool bad, const Ctx &) {
         return RimoReduce(t, in_, out_, N, I32, SUM, bad ? 7 : 1, nullptr, nullptr);
     }},
    {"reduce-scatter data type", PELK_E_UNSUPPORTED, true, false,
     [](const char *t, bool bad, const Ctx &) {
         return RimoReduceScatter(t, in_, out_, N, bad ? BAD_TYPE : I32, SUM, nullptr, nullptr);
     }},
    {"reduce-scatter-v null counts", PELK_E_PTR, true, false,
     [](const char *t, bool bad, const Ctx &) {
         return RimoReduceScatterV(t, in_, bad ? nullptr : COUNTS, DISPLS, out_, N, I32, SUM,
                                   nullptr, nullptr);
     }},
    {"broadcast root outside the world", PELK_E_BAD_PARAM, true, false,
     [](const char *t, bool bad, const Ctx &) {
         return RimoBroadcast(t, in_, N, I32, bad ? 3 : 0, nullptr, nullptr);
     }},
    {"broadcast null buffer", PELK_E_PTR, true, false,
     [](const char *t, bool bad, const Ctx &) {
         return RimoBroadcast(t, bad ? nullptr : in_, N, I32, 0, nullptr, nullptr);
     }},
    {"gather root outside the world", PELK_E_BAD_PARAM, true, false,
     [](const char *t, bool bad, const Ctx &) {
         return RimoGather(t, in_, out_, bad ? 9 : 2, N, I32, nullptr, nullptr);
     }},
    {"all-gather null input", PELK_E_PTR, true, false,
     [](const char *t, bool bad, const Ctx &) {
         return RimoAllGather(t, bad ? nullptr : in_, out_, N, I32, nullptr, nullptr);
     }},
    {"all-gather-v null counts", PELK_E_PTR, true, false,
     [](const char *t, bool bad, const Ctx &) {
         return RimoAllGatherV(t, in_, N, out_, bad ? nullptr : COUNTS, DISPLS, I32, nullptr,
                               nullptr);
     }},
    {"all-to-all-v null counts", PELK_E_PTR, true, false,
     [](const char *t, bool bad, const Ctx &) {
         return RimoAlltoAllV(in_, bad ? nullptr : COUNTS, DISPLS, I32, out_, COUNTS, DISPLS, I32,
                              nullptr, nullptr, t);
     }},
    {"all-to-all-vc null matrix", PELK_E_PTR, true, false,
     [](const char *t, bool bad, const Ctx &) {
         return RimoAlltoAllVC(in_, bad ? nullptr : MATRIX, I32, out_, I32, nullptr, nullptr, t);
     }},
    {"all-to-all data type", PELK_E_UNSUPPORTED, true, false,
     [](const char *t, bool bad, const Ctx &) {
         return RimoAlltoAll(in_, N, bad ? BAD_TYPE : I32, out_, N, I32, nullptr, nullptr, t);
     }},
    {"graph all-reduce reduction", PELK_E_UNSUPPORTED, true, false,
     [](const char *t, bool bad, const Ctx &c) {
         return PelkCommGraphAllReduce(t, in_, out_, N, I32, bad ? BAD_OP : SUM, c.world, nullptr);
     }},
    {"graph reduce root outside the world", PELK_E_BAD_PARAM, true, false,
     [](const char *t, bool bad, const Ctx &c) {
         return PelkCommGraphReduce(t, in_, out_, N, I32, SUM, bad ? 5 : 0, c.world, nullptr);
     }},
    {"graph broadcast null buffer", PELK_E_PTR, true, false,
     [](const char *t, bool bad, const Ctx &c) {
         return PelkCommGraphBroadcast(t, bad ? nullptr : in_, N, I32, 1, c.world, nullptr);
     }},
    {"graph all-gather data type", PELK_E_UNSUPPORTED, true, false,
     [](const char *t, bool bad, const Ctx &c) {
         return PelkCommGraphAllGather(t, in_, out_, N, bad ? BAD_TYPE : I32, c.world, nullptr);
     }},
    {"graph reduce-scatter null output", PELK_E_PTR, true, false,
     [](const char *t, bool bad, const Ctx &c) {
         return PelkCommGraphReduceScatter(t, in_, bad ? nullptr : out_, N, I32, SUM, c.world,
                                           nullptr);
     }},
    {"graph all-to-all-v null counts", PELK_E_PTR, true, false,
     [](const char *t, bool bad, const Ctx &c) {
         return PelkCommGraphAlltoAllV(in_, COUNTS, DISPLS, I32, out_, bad ? nullptr : COUNTS,
                                       DISPLS, I32, c.world, nullptr, t);
     }},
    {"graph all-to-all-vc null matrix", PELK_E_PTR, true, false,
     [](const char *t, bool bad, const Ctx &c) {
         return PelkCommGraphAlltoAllVC(in_, bad ? nullptr : MATRIX, I32, out_, I32, c.world,
                                        nullptr, t);
     }},
    {"graph all-reduce on the pair reduction", PELK_E_UNSUPPORTED, true, true,
     [](const char *t, bool bad, const Ctx &c) {
         return PelkCommGraphAllReduce(t, in_, out_, N, I32, bad ? BAD_OP : SUM, c.pair, nullptr);
     }},
    {"graph call on no communicator", PELK_E_PTR, false, false,
     [](const char *t, bool, const Ctx &) {
         return PelkCommGraphAllReduce(t, in_, out_, N, I32, SUM, 0, nullptr);
     }},
};
constexpr int KINDS = static_cast<int>(sizeof(REFUSALS) / sizeof(REFUSALS[0]));

int32_t Value(uint32_t rank, size_t i, int32_t seed) {
    return static_cast<int32_t>(rank * 1000003U + i * 7U) * seed;
}

std::vector<int32_t> Values(uint32_t rank, size_t n, int32_t seed) {
    std::vector<int32_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = Value(rank, i, seed);
    }
    return v;
}

bool IsSum(const std::vector<int32_t> &out, const std::vector<uint32_t> &ranks, int32_t seed) {
    for (size_t i = 0; i < out.size(); ++i) {
        int32_t want = 0;
        for (uint32_t r : ranks) {
            want += Value(r, i, seed);
        }
        if (out[i] != want) {
            return false;
        }
    }
    return true;
}

// Checked collectives with fresh tags on every rank: all-reduces by group name (one
// large enough to move its blocks after ready words) and in graph mode, a broadcast, an
// all-to-all-v of uneven blocks, and an all-reduce on the pair.  0, or the failing step.
int Checked(const Ctx &c, const std::string &prefix) {
    const std::vector<uint32_t> world = {0, 1, 2};
    const auto tag = [&](const char *op) { return prefix + "_" + op; };
    for (const uint64_t n : {1000ULL, 300000ULL}) {
        auto in = Values(c.me, n, 3);
        std::vector<int32_t> out(n, -1);
        STEP(RimoAllReduce(tag(n > 1000 ? "ar_large" : "ar").c_str(), in.data(), out.data(), n, I32,
                           SUM, nullptr, nullptr) == PELK_OK,
             1);
        STEP(IsSum(out, world, 3), 2);
    }
    {
        auto in = Values(c.me, 777, 5);
        std::vector<int32_t> out(777, -1);
        STEP(PelkCommGraphAllReduce(tag("gar").c_str(), in.data(), out.data(), 777, I32, SUM,
                                    c.world, nullptr) == PELK_OK,
             3);
        STEP(IsSum(out, world, 5), 4);
    }
    {
        auto buf = c.me == 1 ? Values(1, 500, 7) : std::vector<int32_t>(500, -1);
        STEP(RimoBroadcast(tag("bc").c_str(), buf.data(), 500, I32, 1, nullptr, nullptr) == PELK_OK,
             5);
        STEP(buf == Values(1, 500, 7), 6);
    }
    {
        // Rank a sends a + 2b + 1 elements to rank b: element k of that block is
        // Value(a, 100 b + k).
        std::vector<uint64_t> sc(RANKS), sd(RANKS), rc(RANKS), rd(RANKS);
        uint64_t st = 0;
        uint64_t rt = 0;
        for (uint32_t r = 0; r < RANKS; ++r) {
            sc[r] = c.me + 2 * r + 1;
            sd[r] = st;
            st += sc[r];
            rc[r] = r + 2 * c.me + 1;
            rd[r] = rt;
            rt += rc[r];
        }
        std::vector<int32_t> in(st);
        for (uint32_t r = 0; r < RANKS; ++r) {
            for (uint64_t k = 0; k < sc[r]; ++k) {
                in[sd[r] + k] = Value(c.me, 100 * r + k, 9);
            }
        }
        std::vector<int32_t> out(rt, -1);
        STEP(RimoAlltoAllV(in.data(), sc.data(), sd.data(), I32, out.data(), rc.data(), rd.data(),
                           I32, nullptr, nullptr, tag("a2av").c_str()) == PELK_OK,
             7);
        for (uint32_t r = 0; r < RANKS; ++r) {
            for (uint64_t k = 0; k < rc[r]; ++k) {
                STEP(out[rd[r] + k] == Value(r, 100 * c.me + k, 9), 8);
            }
        }
    }
    if (c.pair != 0) {
        auto in = Values(c.me, 300, 11);
        std::vector<int32_t> out(300, -1);
        STEP(RimoAllReduce(tag("pair").c_str(), in.data(), out.data(), 300, I32, SUM, PAIR,
                           nullptr) == PELK_OK,
             9);
        STEP(IsSum(out, {0, 2}, 11), 10);
    }
    return 0;
}

// Starts the world of the layout, with a link time-out of `timeout` seconds, and the pair
// group.
int Start(const std::string &table, int rank, int perServer, const char *timeout, Ctx &c) {
    STEP(api_fixture::InitDeviceWorld(table, rank, perServer, timeout) == 0, 90);
    c.me = static_cast<uint32_t>(rank);
    const bool member = c.me != 1;
    STEP(RimoCreateGroup(PAIR, 2, PAIR_RANKS) == (member ? PELK_OK : PELK_E_MISSING), 91);
    c.world = HandleOf(nullptr);
    c.pair = member ? HandleOf(PAIR) : 0;
    STEP(c.world != 0 && (c.pair != 0) == member, 92);
    return 0;
}

void Report(uint32_t me, const char *what, int kind, int step) {
    std::fprintf(stderr, "rank %u: %s%s%s: step %d\n", me, what, kind >= 0 ? " " : "",
                 kind >= 0 ? REFUSALS[kind].name : "", step);
}

// The refusing rank's call of kind k: 0 when it answered its own code.
int Refuse(const Ctx &c, int k, const std::string &tag) {
    const PelkResult got = REFUSALS[k].run(tag.c_str(), true, c);
    if (got != REFUSALS[k].refused) {
        std::fprintf(stderr, "rank %u: %s answered %d\n", c.me, REFUSALS[k].name, got);
        return 1;
    }
    return 0;
}

// Runs `body` on three ranks laid out as `layout` says (ranks per server), with a link
// time-out of `timeout` seconds.
void RunRanksOn(const std::vector<int> &layout, const std::function<int(const Ctx &)> &body,
                const char *timeout = "30") {
    pelk_test::PortBlock ports;
    const std::string table = api_fixture::UnevenRankTable(layout, ports.Port(1));
    const int perServer = layout[0];
    int pids[2];
    ASSERT_EQ(pipe(pids), 0);
    const auto began = std::chrono::steady_clock::now();
    auto results = pelk_test::RunRanksAsProcesses(
        RANKS,
        [&](int rank) {
            Ctx c;
            c.pids[0] = pids[0];
            c.pids[1] = pids[1];
            int ret = Start(table, rank, perServer, timeout, c);
            if (ret == 0) {
                ret = body(c);
            }
            RimoDestroy();
            return ret;
        },
        std::chrono::seconds(200));
    close(pids[0]);
    close(pids[1]);
    std::printf("three ranks on %zu server(s): %.1f s\n", layout.size(),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
}

class DeviceRefusedCollective : public ::testing::TestWithParam<std::vector<int>> {
protected:
    void RunRanks(int (*body)(const Ctx &)) { RunRanksOn(GetParam(), body); }
};

// Rank 0 refuses calls that no other rank makes: before the communicators' first
// operation, then each kind alone before a round of checked collectives on every rank,
// then every kind in a row, twice, while the others are stopped (SIGSTOP).  No other
// rank sees any of it, the refusing rank waits for nobody, and every collective after
// it is exact.
int RefusedAlone(const Ctx &c) {
    if (c.me == REFUSER) {
        STEP(Refuse(c, 0, "before_any") == 0, 10);
    }
    int ret = Checked(c, "first");
    if (ret != 0) {
        Report(c.me, "first round", -1, ret);
        return 11;
    }
    for (int k = 0; k < KINDS; ++k) {
        const std::string n = std::to_string(k);
        if (c.me == REFUSER && Refuse(c, k, "alone" + n) != 0) {
            return 20;
        }
        ret = Checked(c, "after_alone" + n);
        if (ret != 0) {
            Report(c.me, "after the refused", k, ret);
            return 30;
        }
    }
    if (c.me != REFUSER) {
        const pid_t self = getpid();
        STEP(write(c.pids[1], &self, sizeof(self)) == sizeof(self), 43);
        raise(SIGSTOP);
    } else {
        pid_t stopped[RANKS - 1] = {};
        for (pid_t &pid : stopped) {
            STEP(read(c.pids[0], &pid, sizeof(pid)) == sizeof(pid), 44);
            STEP(pelk_test::AwaitFor([&] { return pelk_test::ProcessStopped(pid); },
                                     std::chrono::seconds(30)),
                 45);
        }
        for (int k = 0; k < 2 * KINDS; ++k) {
            STEP(Refuse(c, k % KINDS, "row" + std::to_string(k)) == 0, 40);
        }
        for (const pid_t pid : stopped) {
            kill(pid, SIGCONT);
        }
    }
    STEP(pelk_test::RanksMeet(), 41);
    ret = Checked(c, "after_row");
    if (ret != 0) {
        Report(c.me, "after the row", -1, ret);
        return 42;
    }
    return 0;
}

TEST_P(DeviceRefusedCollective, ACallNoOtherRankMakesReachesNobody) {
    RunRanks(RefusedAlone);
}

// Rank 0 refuses the world's first call while the others make no device call at all:
// the linking it starts for the verdict is broken off when the communicator ends, at
// once, not at the link time-out (30 s here).
int RefusedBeforeAnyLinkThenEnded(const Ctx &c) {
    if (c.me == REFUSER) {
        STEP(Refuse(c, 0, "never_linked") == 0, 10);
    }
    STEP(pelk_test::RanksMeet(), 11);
    const auto began = std::chrono::steady_clock::now();
    RimoDestroy();
    STEP(std::chrono::steady_clock::now() - began < ANSWER_BOUND, 12);
    return 0;
}

TEST_P(DeviceRefusedCollective, ARefusalBeforeAnyLinkEndsWithTheProcess) {
    RunRanksOn(GetParam(), RefusedBeforeAnyLinkThenEnded);
}

// Rank 0 refuses each kind while the others make the same call: they fail at once with
// 1, and the communicator works on.
int RefusedTogether(const Ctx &c) {
    STEP(Checked(c, "first") == 0, 11);
    for (int k = 0; k < KINDS; ++k) {
        const Refusal &r = REFUSALS[k];
        if (!r.same) {
            continue;
        }
        const std::string tag = "together" + std::to_string(k);
        if (c.me == REFUSER) {
            STEP(Refuse(c, k, tag) == 0, 20);
        } else if (!r.onPair || c.pair != 0) {
            const PelkResult got = r.run(tag.c_str(), false, c);
            if (got != PELK_E_BAD_PARAM) {
                std::fprintf(stderr, "rank %u: valid form of %s answered %d\n", c.me, r.name, got);
                return 21;
            }
        }
        const int ret = Checked(c, "after_together" + std::to_string(k));
        if (ret != 0) {
            Report(c.me, "after the refused", k, ret);
            return 30;
        }
    }
    return 0;
}

TEST_P(DeviceRefusedCollective, TheRanksThatMakeTheSameCallFailAtOnce) {
    RunRanks(RefusedTogether);
}

// Some ranks refuse a call and the others make it (the same tag and operation, as a
// retry has): the others fail with 1, and the call that every rank makes next with that
// tag runs, by group name and in graph mode.  Rank 0 alone refuses, ranks 0 and 1 do,
// and every rank does (their verdicts take one another's).
int RefusedThenRetried(const Ctx &c) {
    STEP(Checked(c, "first") == 0, 11);
    const std::vector<std::vector<uint32_t>> refusers = {{REFUSER}, {0, 1}, {0, 1, 2}};
    int round = 0;
    for (const auto &who : refusers) {
        for (const bool graph : {false, true}) {
            const std::string tag = "again" + std::to_string(round++);
            const bool refuses = std::count(who.begin(), who.end(), c.me) != 0;
            auto in = Values(c.me, N, 13);
            std::vector<int32_t> out(N, -1);
            auto call = [&](void *input) {
                return graph ? PelkCommGraphAllReduce(tag.c_str(), input, out.data(), N, I32, SUM,
                                                      c.world, nullptr)
                             : RimoAllReduce(tag.c_str(), input, out.data(), N, I32, SUM, nullptr,
                                             nullptr);
            };
            STEP(call(refuses ? nullptr : in.data()) == (refuses ? PELK_E_PTR : PELK_E_BAD_PARAM),
                 20);
            if (call(in.data()) != PELK_OK || !IsSum(out, {0, 1, 2}, 13)) {
                Report(c.me, ("the retry of " + tag).c_str(), -1, 0);
                return 21;
            }
            const int ret = Checked(c, tag + "_after");
            if (ret != 0) {
                Report(c.me, ("after the retry of " + tag).c_str(), -1, ret);
                return 30;
            }
        }
    }
    return 0;
}

TEST_P(DeviceRefusedCollective, TheNextCallOfARefusedTagRunsOnEveryRank) {
    RunRanks(RefusedThenRetried);
}

// The refused call is a communicator's first operation, which links its ranks: rank 0
// refuses the world's first all-reduce by name, then the pair's first one on its handle,
// while the others make the valid call.  They fail with 1 at once, although rank 0 waits
// on the host (a barrier) before its next device call, and every collective after it is
// exact.  Then the refused call and the
// next call of every rank cannot be told apart (rank 0 alone refuses a tag that all then
// call): the others' call fails with 1 at once, and rank 0's call runs with their retry.
int RefusedFirstOrAgain(const Ctx &c) {
    const std::vector<uint32_t> world = {0, 1, 2};
    auto in = Values(c.me, N, 17);
    std::vector<int32_t> out(N, -1);
    const bool refuses = c.me == REFUSER;
    const PelkResult want = refuses ? PELK_E_PTR : PELK_E_BAD_PARAM;
    // The refused first call answers as it must, and at once.
    const auto answers = [&](const std::function<PelkResult()> &call) {
        const auto began = std::chrono::steady_clock::now();
        const PelkResult got = call();
        const auto took = std::chrono::steady_clock::now() - began;
        if (got != want || took > ANSWER_BOUND) {
            std::fprintf(stderr, "rank %u: a refused first call answered %d in %.1f s\n", c.me, got,
                         std::chrono::duration<double>(took).count());
            return false;
        }
        return true;
    };
    STEP(answers([&] {
             return RimoAllReduce("first_world", refuses ? nullptr : in.data(), out.data(), N, I32,
                                  SUM, nullptr, nullptr);
         }),
         10);
    STEP(pelk_test::RanksMeet(), 11);
    STEP(RimoAllReduce("first_world_next", in.data(), out.data(), N, I32, SUM, nullptr, nullptr) ==
             PELK_OK,
         11);
    STEP(IsSum(out, world, 17), 12);
    STEP(c.pair == 0 || answers([&] {
             return PelkCommGraphAllReduce("first_pair", refuses ? nullptr : in.data(), out.data(),
                                           N, I32, SUM, c.pair, nullptr);
         }),
         13);
    STEP(pelk_test::RanksMeet(), 13);
    if (c.pair != 0) {
        STEP(PelkCommGraphAllReduce("first_pair_next", in.data(), out.data(), N, I32, SUM, c.pair,
                                    nullptr) == PELK_OK,
             14);
        STEP(IsSum(out, {0, 2}, 17), 15);
    }
    int ret = Checked(c, "after_first");
    if (ret != 0) {
        Report(c.me, "after the first operations", -1, ret);
        return 16;
    }
    if (refuses) {
        STEP(RimoAllReduce("again", nullptr, out.data(), N, I32, SUM, nullptr, nullptr) ==
                 PELK_E_PTR,
             20);
    }
    std::fill(out.begin(), out.end(), -1);
    const PelkResult first =
        RimoAllReduce("again", in.data(), out.data(), N, I32, SUM, nullptr, nullptr);
    STEP(first == (refuses ? PELK_OK : PELK_E_BAD_PARAM), 21);
    if (!refuses) {
        STEP(std::count(out.begin(), out.end(), -1) == static_cast<long>(N), 22);
        STEP(
            RimoAllReduce("again", in.data(), out.data(), N, I32, SUM, nullptr, nullptr) == PELK_OK,
            23);
    }
    STEP(IsSum(out, world, 17), 24);
    ret = Checked(c, "after_again");
    if (ret != 0) {
        Report(c.me, "after the call made again", -1, ret);
        return 25;
    }
    return 0;
}

TEST_P(DeviceRefusedCollective, AFirstOperationOrARefusedTagCalledAgainLeavesTheWorldWorking) {
    RunRanks(RefusedFirstOrAgain);
}

// Every rank runs `steps` rounds of a refusal that every rank shares, one that rank 0
// alone makes and a checked all-reduce, all with fresh tags: what the verdicts leave
// behind drains at every operation, so the resident memory after a warm-up stays flat.
int RefusedForLong(const Ctx &c) {
    const int steps = pelk_test::UNDER_SANITIZER ? 3000 : 30000;
    const std::vector<uint32_t> world = {0, 1, 2};
    auto in = Values(c.me, N, 19);
    std::vector<int32_t> out(N, -1);
    uint64_t warm = 0;
    for (int i = 0; i < steps; ++i) {
        const std::string n = std::to_string(i);
        STEP(RimoAllReduce(("every" + n).c_str(), in.data(), nullptr, N, I32, SUM, nullptr,
                           nullptr) == PELK_E_PTR,
             10);
        if (c.me == REFUSER) {
            STEP(RimoBroadcast(("alone" + n).c_str(), in.data(), N, BAD_TYPE, 0, nullptr,
                               nullptr) == PELK_E_UNSUPPORTED,
                 11);
        }
        std::fill(out.begin(), out.end(), -1);
        STEP(RimoAllReduce(("long" + n).c_str(), in.data(), out.data(), N, I32, SUM, nullptr,
                           nullptr) == PELK_OK,
             12);
        STEP(IsSum(out, world, 19), 13);
        if (i == steps / 10) {
            warm = pelk_test::ResidentKiB();
        }
    }
    const uint64_t end = pelk_test::ResidentKiB();
    std::printf("rank %u: %d steps, resident %llu KiB after the warm-up, %llu KiB at the end\n",
                c.me, steps, static_cast<unsigned long long>(warm),
                static_cast<unsigned long long>(end));
    // Under a sanitizer freed memory sits in quarantine: only the steps are checked.
    STEP(pelk_test::UNDER_SANITIZER || end < warm + 2 * 1024, 20);
    return Checked(c, "after_long") == 0 ? 0 : 21;
}

TEST_P(DeviceRefusedCollective, ARefusalAtEveryStepLeavesTheMemoryFlat) {
    RunRanks(RefusedForLong);
}

// A verdict that reaches nobody: rank 0 makes its call on a group it has no communicator
// of (a name it never made) while rank 2 makes it on the pair, which ends at the link
// time-out (19).  The time-out leaves the pair's communicator broken: every later
// collective on it answers 19 at once on both its ranks, by name and on its handle
// (rank 0's first may fail with 1 instead), while the world works on.  The pair's ranks destroy the
// group and create it again, and the new communicator works.
int TimedOutThenMadeAgain(const Ctx &linked) {
    Ctx c = linked;
    STEP(Checked(c, "first") == 0, 10);
    auto in = Values(c.me, N, 23);
    std::vector<int32_t> out(N, -1);
    if (c.me == REFUSER) {
        STEP(RimoAllReduce("lost", in.data(), out.data(), N, I32, SUM, "no_such_group", nullptr) ==
                 PELK_E_MISSING,
             11);
    } else if (c.pair != 0) {
        STEP(RimoAllReduce("lost", in.data(), out.data(), N, I32, SUM, PAIR, nullptr) == PELK_E_NET,
             12);
    }
    STEP(pelk_test::RanksMeet(), 13);
    for (int i = 0; i < 4 && c.pair != 0; ++i) {
        const std::string tag = "broken" + std::to_string(i);
        const auto began = std::chrono::steady_clock::now();
        const PelkResult got =
            i % 2 == 0
                ? RimoAllReduce(tag.c_str(), in.data(), out.data(), N, I32, SUM, PAIR, nullptr)
                : PelkCommGraphAllReduce(tag.c_str(), in.data(), out.data(), N, I32, SUM, c.pair,
                                         nullptr);
        const auto took = std::chrono::steady_clock::now() - began;
        // Rank 0's first call may read the header of the call that timed out before the
        // notice of the time-out (and fail with 1).
        const bool first = i == 0 && c.me == REFUSER && got == PELK_E_BAD_PARAM;
        if ((got != PELK_E_NET && !first) || took > ANSWER_BOUND) {
            std::fprintf(stderr, "rank %u: %s on the timed-out pair answered %d in %.1f s\n", c.me,
                         tag.c_str(), got, std::chrono::duration<double>(took).count());
            return 14;
        }
    }
    Ctx world = c;
    world.pair = 0;
    STEP(Checked(world, "world") == 0, 15);
    STEP(pelk_test::RanksMeet(), 16);
    STEP(c.pair == 0 || RimoDestroyGroup(PAIR) == PELK_OK, 17);
    STEP(pelk_test::RanksMeet(), 18);
    STEP(RimoCreateGroup(PAIR, 2, PAIR_RANKS) == (c.pair != 0 ? PELK_OK : PELK_E_MISSING), 19);
    c.pair = c.pair != 0 ? HandleOf(PAIR) : 0;
    const int ret = Checked(c, "made_again");
    if (ret != 0) {
        Report(c.me, "after the pair was made again", -1, ret);
        return 20;
    }
    return 0;
}

TEST_P(DeviceRefusedCollective, ATimeOutBreaksTheCommunicatorUntilItIsMadeAgain) {
    // A short link time-out: the pair's call waits for it.
    RunRanksOn(GetParam(), TimedOutThenMadeAgain, "3");
}

INSTANTIATE_TEST_SUITE_P(Layouts, DeviceRefusedCollective,
                         ::testing::Values(std::vector<int>{2, 1}, std::vector<int>{3}),
                         [](const ::testing::TestParamInfo<std::vector<int>> &i) {
                             return std::to_string(i.param.size()) + "servers";
                         });

// Who refuses the calls of a run: every rank alike (their verdicts take one another's),
// rank 0 alone while the others make no call, or rank 0 while the others make the valid
// call (they fail with 1).
enum Who { EVERY, ALONE, AGAINST };

// Call i of a run of `who`: 0 when it answered as it must.
int RunCall(const Ctx &c, Who who, int i, const std::string &tag) {
    const Refusal &r = REFUSALS[i % KINDS];
    if (c.me == REFUSER || who == EVERY) {
        return r.onPair && c.pair == 0 ? 0 : Refuse(c, i % KINDS, tag);
    }
    if (who == ALONE || !r.same || (r.onPair && c.pair == 0)) {
        return 0;
    }
    const PelkResult got = r.run(tag.c_str(), false, c);
    if (got != PELK_E_BAD_PARAM) {
        std::fprintf(stderr, "rank %u: valid form of %s answered %d\n", c.me, r.name, got);
        return 1;
    }
    return 0;
}

// How a case of runs ends: `len` refused calls (0: none, and the two lone refusals are
// the communicators' very first calls), then the lone refusals, then the checked
// collectives, at once or behind a host-side barrier (the refusing rank makes no device
// call until every rank met there, so no call of its carries the verdicts).
struct RunCase {
    int len;
    bool barrier;
};

void PrintTo(const RunCase &rc, std::ostream *os) {
    *os << "run of " << rc.len << (rc.barrier ? ", barrier" : "");
}

// A run of `len` refused calls with fresh tags, each kind of the table in turn, for each
// of the three kinds of run.  After each run rank 0 refuses two calls that ranks 1 and 2
// make, the first by the engine's own check (a gather to root 0 with no output), the
// second by the entry's (a data type that names no type): they fail with 1 at once, and
// every collective after it (behind the barrier, if the case has one) is exact.
int RunThenRefused(const Ctx &c, RunCase rc) {
    const bool refuses = c.me == REFUSER;
    for (const Who who : {EVERY, ALONE, AGAINST}) {
        const char *const names[] = {"every", "alone", "against"};
        const std::string run = names[who] + std::to_string(rc.len) + "_";
        for (int i = 0; i < rc.len; ++i) {
            if (RunCall(c, who, i, run + std::to_string(i)) != 0) {
                Report(c.me, (run + "run").c_str(), i % KINDS, i);
                return 10;
            }
        }
        std::vector<int32_t> gathered(RANKS * N, -1);
        auto began = std::chrono::steady_clock::now();
        const PelkResult gather =
            RimoGather((run + "gather").c_str(), in_, refuses ? nullptr : gathered.data(), 0, N,
                       I32, nullptr, nullptr);
        const auto gatherTook = std::chrono::steady_clock::now() - began;
        if (gather != (refuses ? PELK_E_PTR : PELK_E_BAD_PARAM) || gatherTook > ANSWER_BOUND) {
            std::fprintf(stderr, "rank %u: the gather after %s answered %d in %.1f s\n", c.me,
                         run.c_str(), gather, std::chrono::duration<double>(gatherTook).count());
            return 20;
        }
        began = std::chrono::steady_clock::now();
        const PelkResult typed = RimoAllReduce((run + "typed").c_str(), in_, out_, N,
                                               refuses ? BAD_TYPE : I32, SUM, nullptr, nullptr);
        const auto typedTook = std::chrono::steady_clock::now() - began;
        if (typed != (refuses ? PELK_E_UNSUPPORTED : PELK_E_BAD_PARAM) ||
            typedTook > ANSWER_BOUND) {
            std::fprintf(stderr, "rank %u: the all-reduce after %s answered %d in %.1f s\n", c.me,
                         run.c_str(), typed, std::chrono::duration<double>(typedTook).count());
            return 21;
        }
        STEP(!rc.barrier || pelk_test::RanksMeet(), 22);
        const int ret = Checked(c, run + "after");
        if (ret != 0) {
            Report(c.me, ("after " + run).c_str(), -1, ret);
            return 30;
        }
        if (rc.len == 0) {
            break;  // the first calls come once
        }
    }
    return 0;
}

class DeviceRefusedRun : public ::testing::TestWithParam<std::tuple<std::vector<int>, RunCase>> {};

TEST_P(DeviceRefusedRun, LeavesTheChannelInStepForTheNextRefusalAndCollectives) {
    const RunCase rc = std::get<1>(GetParam());
    RunRanksOn(std::get<0>(GetParam()), [rc](const Ctx &c) {
        const int ret = rc.len == 0 ? 0 : Checked(c, "first");
        return ret != 0 ? ret : RunThenRefused(c, rc);
    });
}

INSTANTIATE_TEST_SUITE_P(
    LayoutsAndLengths, DeviceRefusedRun,
    ::testing::Combine(::testing::Values(std::vector<int>{2, 1}, std::vector<int>{3}),
                       ::testing::Values(RunCase{1, false}, RunCase{17, false}, RunCase{40, false},
                                         RunCase{300, false}, RunCase{0, true}, RunCase{100, true},
                                         RunCase{300, true})),
    [](const ::testing::TestParamInfo<std::tuple<std::vector<int>, RunCase>> &i) {
        const RunCase rc = std::get<1>(i.param);
        return std::to_string(std::get<0>(i.param).size()) + "servers_" +
               (rc.len == 0 ? std::string("first") : "run" + std::to_string(rc.len)) +
               (rc.barrier ? "_barrier" : "");
    });

}  // namespace
}  // namespace dev_coll_refused_multiproc_test
