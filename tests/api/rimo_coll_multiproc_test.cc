// The exported collectives between processes: every member on the world, on groups and
// on graph-mode handles with its data checked; misuse on every rank; a rank that dies or
// stops; many calls with fresh tags.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api_fixture.h"
#include "core/pelk_comm.h"
#include "core/rank_consistency_checker.h"
#include "core/rimo_group.h"
#include "core_testing/profiler_testing.h"
#include "dev_reference.h"
#include "harness/multi_rank.h"
#include "harness/sanitizer.h"
#include "pelk/rimo_api.h"
#include "pelk/rimo_coll_api.h"
#include "pelk/rimo_mgmt_api.h"

namespace rimo_coll_multiproc_test {
namespace {

using namespace pelk;

const auto I32 = PELK_DATA_TYPE_INT32;
const auto SUM = PELK_REDUCE_OP_SUM;

using api_fixture::HandleOf;

// A buffer with guard bytes on both sides, which no operation may touch.
struct Guarded {
    static constexpr size_t GUARD = 64;
    std::vector<char> raw;
    explicit Guarded(size_t bytes) : raw(bytes + 2 * GUARD, 0x6B) {}
    char *data() { return raw.data() + GUARD; }
    bool Intact() const {
        for (size_t i = 0; i < GUARD; ++i) {
            if (raw[i] != 0x6B || raw[raw.size() - 1 - i] != 0x6B) {
                return false;
            }
        }
        return true;
    }
};

std::vector<int32_t> Ints(uint32_t rank, size_t n, uint32_t seed) {
    std::vector<int32_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = static_cast<int32_t>(dev_ref::Value(rank, i, seed));
    }
    return v;
}

// Every member on the world (4 ranks), with its data checked.
int WorldMembers(uint32_t me, uint32_t n) {
    const size_t c = 1000;
    const int64_t world = HandleOf(nullptr);
    STEP(world != 0, 20);
    auto in = Ints(me, c * n, 1);
    std::vector<int32_t> out(c * n), want(c * n);
    // All-reduce, in place too, and on the handle.
    STEP(RimoAllReduce("w_ar", in.data(), out.data(), c, I32, SUM, nullptr, nullptr) == PELK_OK,
         21);
    for (size_t i = 0; i < c; ++i) {
        STEP(out[i] == dev_ref::Combined(SUM, n, i, 1), 21);
    }
    auto inPlace = Ints(me, c, 1);
    STEP(RimoAllReduce("w_ip", inPlace.data(), inPlace.data(), c, I32, SUM, nullptr, nullptr) ==
                 PELK_OK &&
             std::equal(inPlace.begin(), inPlace.end(), out.begin()),
         22);
    std::vector<int32_t> g(c);
    STEP(PelkCommGraphAllReduce("w_gar", in.data(), g.data(), c, I32, SUM, world, nullptr) ==
                 PELK_OK &&
             std::equal(g.begin(), g.end(), out.begin()),
         23);
    // Reduce to rank 2, by name and on the handle.
    std::vector<int32_t> red(c, -1);
    STEP(RimoReduce("w_rd", in.data(), red.data(), c, I32, SUM, 2, nullptr, nullptr) == PELK_OK,
         24);
    STEP(me != 2 || std::equal(red.begin(), red.end(), out.begin()), 24);
    STEP(PelkCommGraphReduce("w_grd", in.data(), red.data(), c, I32, SUM, 1, world, nullptr) ==
             PELK_OK,
         25);
    // Reduce-scatter, its V form and the graph form.
    std::vector<int32_t> rs(c);
    STEP(RimoReduceScatter("w_rs", in.data(), rs.data(), c, I32, SUM, nullptr, nullptr) == PELK_OK,
         26);
    for (size_t i = 0; i < c; ++i) {
        STEP(rs[i] == dev_ref::Combined(SUM, n, me * c + i, 1), 26);
    }
    STEP(PelkCommGraphReduceScatter("w_grs", in.data(), rs.data(), c, I32, SUM, world, nullptr) ==
             PELK_OK,
         27);
    std::vector<uint64_t> counts(n), displs(n);
    for (uint32_t r = 0; r < n; ++r) {
        counts[r] = r == 1 ? 0 : 100 * (r + 1);
        displs[r] = c * r;
    }
    std::vector<int32_t> rsv(counts[me] + 1, -9);
    STEP(RimoReduceScatterV("w_rsv", in.data(), counts.data(), displs.data(), rsv.data(),
                            counts[me], I32, SUM, nullptr, nullptr) == PELK_OK,
         28);
    for (size_t i = 0; i < counts[me]; ++i) {
        STEP(rsv[i] == dev_ref::Combined(SUM, n, displs[me] + i, 1), 28);
    }
    STEP(rsv[counts[me]] == -9, 28);
    // Broadcast from rank 3, by name and on the handle.
    auto bc = me == 3 ? Ints(3, c, 2) : std::vector<int32_t>(c, 0);
    STEP(RimoBroadcast("w_bc", bc.data(), c, I32, 3, nullptr, nullptr) == PELK_OK &&
             bc == Ints(3, c, 2),
         29);
    auto gbc = me == 0 ? Ints(0, c, 3) : std::vector<int32_t>(c, 0);
    STEP(PelkCommGraphBroadcast("w_gbc", gbc.data(), c, I32, 0, world, nullptr) == PELK_OK &&
             gbc == Ints(0, c, 3),
         30);
    // Gather to rank 1; all-gather by name, V form and graph form.
    auto mine = Ints(me, c, 4);
    std::vector<int32_t> gathered(c * n), ag(c * n), gag(c * n);
    STEP(RimoGather("w_ga", mine.data(), me == 1 ? gathered.data() : nullptr, 1, c, I32, nullptr,
                    nullptr) == PELK_OK,
         31);
    STEP(RimoAllGather("w_ag", mine.data(), ag.data(), c, I32, nullptr, nullptr) == PELK_OK, 32);
    STEP(
        PelkCommGraphAllGather("w_gag", mine.data(), gag.data(), c, I32, world, nullptr) == PELK_OK,
        33);
    for (uint32_t r = 0; r < n; ++r) {
        const auto theirs = Ints(r, c, 4);
        STEP(std::equal(theirs.begin(), theirs.end(), ag.begin() + r * c), 32);
        STEP(std::equal(theirs.begin(), theirs.end(), gag.begin() + r * c), 33);
        STEP(me != 1 || std::equal(theirs.begin(), theirs.end(), gathered.begin() + r * c), 31);
    }
    std::vector<int32_t> agv(c * n, -5);
    STEP(RimoAllGatherV("w_agv", mine.data(), counts[me], agv.data(), counts.data(), displs.data(),
                        I32, nullptr, nullptr) == PELK_OK,
         34);
    for (uint32_t r = 0; r < n; ++r) {
        const auto theirs = Ints(r, c, 4);
        STEP(std::equal(theirs.begin(), theirs.begin() + counts[r], agv.begin() + displs[r]), 34);
    }
    // The all-to-all family.
    std::vector<uint64_t> a2c(n, 10), a2d(n);
    std::vector<uint64_t> matrix(n * n, 10);
    for (uint32_t r = 0; r < n; ++r) {
        a2d[r] = 10 * r;
    }
    std::vector<int32_t> a1(10 * n), a2(10 * n), a3(10 * n), a4(10 * n), a5(10 * n);
    STEP(RimoAlltoAllV(in.data(), a2c.data(), a2d.data(), I32, a1.data(), a2c.data(), a2d.data(),
                       I32, nullptr, nullptr, "w_a2av") == PELK_OK,
         35);
    STEP(RimoAlltoAllVC(in.data(), matrix.data(), I32, a2.data(), I32, nullptr, nullptr,
                        "w_a2avc") == PELK_OK,
         36);
    STEP(RimoAlltoAll(in.data(), 10, I32, a3.data(), 10, I32, nullptr, nullptr, "w_a2a") == PELK_OK,
         37);
    STEP(PelkCommGraphAlltoAllV(in.data(), a2c.data(), a2d.data(), I32, a4.data(), a2c.data(),
                                a2d.data(), I32, world, nullptr, "w_ga2av") == PELK_OK,
         38);
    STEP(PelkCommGraphAlltoAllVC(in.data(), matrix.data(), I32, a5.data(), I32, world, nullptr,
                                 "w_ga2avc") == PELK_OK,
         39);
    for (uint32_t r = 0; r < n; ++r) {
        const auto theirs = Ints(r, c * n, 1);
        for (auto *a : {&a1, &a2, &a3, &a4, &a5}) {
            STEP(std::equal(theirs.begin() + 10 * me, theirs.begin() + 10 * me + 10,
                            a->begin() + 10 * r),
                 40);
        }
    }
    // Send and receive between (0, 1) and (2, 3) in both orders, several tags, by name
    // and on the handle.
    const uint32_t peer = me ^ 1U;
    for (int step = 0; step < 4; ++step) {
        const bool sending = (step % 2 == 0) == (me % 2 == 0);
        const std::string tag = "w_p2p" + std::to_string(step);
        auto buf = sending ? Ints(me, 3000, 10 + step) : std::vector<int32_t>(3000, 0);
        PelkResult ret = PELK_OK;
        if (step < 2) {
            ret =
                sending
                    ? RimoSend(tag.c_str(), buf.data(), 3000, I32, peer, step, nullptr, nullptr)
                    : RimoReceive(tag.c_str(), buf.data(), 3000, I32, peer, step, nullptr, nullptr);
        } else {
            ret = sending ? PelkCommGraphSend(tag.c_str(), buf.data(), 3000, I32, peer, step, world,
                                              nullptr)
                          : PelkCommGraphReceive(tag.c_str(), buf.data(), 3000, I32, peer, step,
                                                 world, nullptr);
        }
        STEP(ret == PELK_OK, 41);
        STEP(sending || buf == Ints(peer, 3000, 10 + step), 41);
    }
    // Nothing left with the profiler; the checker holds the all-to-all records only.
    STEP(core_testing::ProfilerRecordCounts().Total() == 0, 42);
    STEP(RankConsistentcyChecker::GetInstance(255).RecordCount() == 5, 43);
    return 0;
}

// Groups {1, 3} and {0, 2, 3}: all-reduce by name and on the group's handle, send and
// receive inside the group by group rank.
int GroupMembers(uint32_t me) {
    const uint32_t g13[] = {1, 3};
    const uint32_t g023[] = {0, 2, 3};
    const bool in13 = me == 1 || me == 3;
    const bool in023 = me != 1;
    STEP(RimoCreateGroup("g13", 2, g13) == (in13 ? PELK_OK : PELK_E_MISSING), 50);
    STEP(RimoCreateGroup("g023", 3, g023) == (in023 ? PELK_OK : PELK_E_MISSING), 51);
    const size_t c = 5000;
    auto in = Ints(me, c, 6);
    std::vector<int32_t> out(c);
    if (in13) {
        STEP(RimoAllReduce("g_ar", in.data(), out.data(), c, I32, SUM, "g13", nullptr) == PELK_OK,
             52);
        for (size_t i = 0; i < c; ++i) {
            STEP(out[i] == dev_ref::Combined(SUM, 2, i, 6, {1, 3}), 52);
        }
        std::vector<int32_t> g(c);
        STEP(PelkCommGraphAllReduce("g_gar", in.data(), g.data(), c, I32, SUM, HandleOf("g13"),
                                    nullptr) == PELK_OK &&
                 g == out,
             53);
        // A root inside the world but outside the group: refused on both members.
        STEP(RimoBroadcast("g_badroot", in.data(), c, I32, 2, "g13", nullptr) == PELK_E_BAD_PARAM,
             54);
    }
    if (in023) {
        STEP(RimoAllReduce("g_ar3", in.data(), out.data(), c, I32, SUM, "g023", nullptr) == PELK_OK,
             55);
        for (size_t i = 0; i < c; ++i) {
            STEP(out[i] == dev_ref::Combined(SUM, 3, i, 6, {0, 2, 3}), 55);
        }
        // Group rank 0 (world 0) sends to group rank 2 (world 3).
        uint32_t groupRank = 9;
        STEP(GetGroupRankInfo("g023", RANK_INFO_GROUP_RANK, 0, groupRank) == PELK_OK, 56);
        if (groupRank == 0) {
            STEP(RimoSend("g_s", in.data(), c, I32, 2, 0, "g023", nullptr) == PELK_OK, 57);
        } else if (groupRank == 2) {
            STEP(RimoReceive("g_s", out.data(), c, I32, 0, 0, "g023", nullptr) == PELK_OK &&
                     out == Ints(0, c, 6),
                 58);
        }
    }
    return 0;
}

// Misuse on every rank: the ranks disagree, a gather root without output, a send to
// itself; every buffer's guard bytes stay.
int Misuse(uint32_t me, uint32_t n) {
    const size_t c = 4096;
    Guarded in(c * 4), out(c * 4);
    std::memset(in.data(), 1, c * 4);
    STEP(RimoAllReduce("m_count", in.data(), out.data(), me == 2 ? c - 1 : c, I32, SUM, nullptr,
                       nullptr) == PELK_E_BAD_PARAM,
         60);
    STEP(RimoAllReduce("m_type", in.data(), out.data(), c, me == 0 ? PELK_DATA_TYPE_FLOAT32 : I32,
                       SUM, nullptr, nullptr) == PELK_E_BAD_PARAM,
         61);
    STEP(RimoAllReduce(me == 3 ? "m_tagx" : "m_tag", in.data(), out.data(), c, I32, SUM, nullptr,
                       nullptr) == PELK_E_BAD_PARAM,
         62);
    STEP(RimoGather("m_gather", in.data(), me == 1 ? nullptr : out.data(), 1, 16, I32, nullptr,
                    nullptr) == (me == 1 ? PELK_E_PTR : PELK_E_BAD_PARAM),
         63);
    STEP(RimoSend("m_self", in.data(), 16, I32, me, 0, nullptr, nullptr) == PELK_E_BAD_PARAM, 64);
    std::vector<uint64_t> counts(n, 16), displs(n), rcounts(n, me == 1 ? 17 : 16);
    for (uint32_t r = 0; r < n; ++r) {
        displs[r] = 16 * r;
    }
    STEP(RimoAlltoAllV(in.data(), counts.data(), displs.data(), I32, out.data(), rcounts.data(),
                       displs.data(), I32, nullptr, nullptr, "m_a2a") == PELK_E_BAD_PARAM,
         65);
    STEP(in.Intact() && out.Intact(), 66);
    // And the world still works.
    STEP(RimoAllReduce("m_after", in.data(), out.data(), c, I32, SUM, nullptr, nullptr) == PELK_OK,
         67);
    STEP(reinterpret_cast<int32_t *>(out.data())[5] == 0x01010101 * static_cast<int32_t>(n), 67);
    return 0;
}

// Four ranks on one simulated server, and two on each of two (shared memory inside a
// server, TCP between them).
class DeviceCollectivesOnServers : public ::testing::TestWithParam<int> {};

TEST_P(DeviceCollectivesOnServers, EveryMemberOnWorldGroupsAndHandlesAndMisuse) {
    const int servers = GetParam();
    const int perServer = 4 / servers;
    pelk_test::PortBlock ports;
    const std::string table = api_fixture::RankTable(servers, perServer, false, ports.Port(1));
    auto results = pelk_test::RunRanksAsProcesses(
        4,
        [&](int rank) {
            if (api_fixture::InitDeviceWorld(table, rank, perServer) != 0) {
                return 10;
            }
            const auto me = static_cast<uint32_t>(rank);
            int ret = WorldMembers(me, 4);
            if (ret == 0) {
                ret = GroupMembers(me);
            }
            if (ret == 0) {
                ret = Misuse(me, 4);
            }
            RimoDestroy();
            return ret;
        },
        std::chrono::seconds(90));
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
}

INSTANTIATE_TEST_SUITE_P(Servers, DeviceCollectivesOnServers, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int> &i) {
                             return std::to_string(i.param) + "servers";
                         });

// Two threads per process: one on the world, one on a group of the same ranks, at once.
TEST(DeviceCollectivesAcrossProcesses, TwoThreadsOnTheWorldAndAGroup) {
    pelk_test::PortBlock ports;
    const std::string table = api_fixture::RankTable(1, 2, false, ports.Port(1));
    auto results = pelk_test::RunRanksAsProcesses(
        2,
        [&](int rank) {
            if (api_fixture::InitDeviceWorld(table, rank, 2) != 0) {
                return 10;
            }
            const uint32_t both[] = {0, 1};
            if (RimoCreateGroup("both", 2, both) != PELK_OK) {
                return 11;
            }
            auto loop = [rank](const char *group, const char *prefix) {
                auto in = Ints(static_cast<uint32_t>(rank), 3000, 8);
                std::vector<int32_t> out(3000);
                for (int i = 0; i < 100; ++i) {
                    const std::string tag = prefix + std::to_string(i);
                    if (RimoAllReduce(tag.c_str(), in.data(), out.data(), 3000, I32, SUM, group,
                                      nullptr) != PELK_OK ||
                        out[11] != dev_ref::Combined(SUM, 2, 11, 8)) {
                        return false;
                    }
                }
                return true;
            };
            bool groupOk = false;
            std::thread other([&] { groupOk = loop("both", "g"); });
            const bool worldOk = loop(nullptr, "w");
            other.join();
            RimoDestroy();
            return worldOk && groupOk ? 0 : 12;
        },
        std::chrono::seconds(60));
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
}

using pelk_test::OpenDescriptors;
using pelk_test::ResidentKiB;

// Thousands of all-reduce and all-to-all-v calls with fresh tags on two servers (their
// tags well past what the checker keeps): the descriptors, the memory, the profiler and
// the checker stay flat.
TEST(DeviceCollectivesAcrossProcesses, FreshTagsLeaveNothingBehind) {
    pelk_test::PortBlock ports;
    const std::string table = api_fixture::RankTable(2, 1, false, ports.Port(1));
    auto results = pelk_test::RunRanksAsProcesses(
        2,
        [&](int rank) {
            if (api_fixture::InitDeviceWorld(table, rank, 1) != 0) {
                return 10;
            }
            const int64_t world = HandleOf(nullptr);
            std::vector<int32_t> in(64, rank + 1), out(64);
            std::vector<uint64_t> counts(2, 32), displs{0, 32};
            size_t fds = 0;
            size_t rss = 0;
            // Two fresh tags a call: more than the checker keeps from 2048 calls on.
            const int calls = dev_ref::SANITIZED ? 3000 : 4000;
            for (int i = 0; i < calls; ++i) {
                std::string ar;
                std::string a2a;
                if (GenerateCclOpTag("AllReduce", world, "", ar) != PELK_OK ||
                    GenerateCclOpTag("AlltoAllV", world, "", a2a) != PELK_OK ||
                    RimoAllReduce(ar.c_str(), in.data(), out.data(), 64, I32, SUM, nullptr,
                                  nullptr) != PELK_OK ||
                    out[7] != 3 ||
                    RimoAlltoAllV(in.data(), counts.data(), displs.data(), I32, out.data(),
                                  counts.data(), displs.data(), I32, nullptr, nullptr,
                                  a2a.c_str()) != PELK_OK) {
                    return 11;
                }
                if (i == 999) {
                    fds = OpenDescriptors();
                    rss = ResidentKiB();
                }
            }
            // A sanitizer's own bookkeeping grows with every call: memory is judged
            // without one.  Over 3000 calls, 4 MiB is under 1.4 KiB a call.
            const bool flat = OpenDescriptors() == fds &&
                              (dev_ref::SANITIZED || ResidentKiB() < rss + 4 * 1024) &&
                              core_testing::ProfilerRecordCounts().Total() == 0 &&
                              RankConsistentcyChecker::GetInstance(255).RecordCount() <=
                                  RankConsistentcyChecker::MAX_RECORDS;
            RimoDestroy();
            return flat ? 0 : 12;
        },
        std::chrono::seconds(120));
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
}

// A rank that dies, or stops, during a 16 MiB all-reduce (far more than the links carry
// without the gone rank's answers): the others fail with a link failure instead of
// hanging.  The test is bound by events: the ranks meet before they link (a rank that
// starts slowly on a busy machine is no silent peer) and again once the first all-reduce
// ended everywhere, and the survivors must answer the link failure; the job's deadline
// allows the start-up and a few link time-outs.
void PeerGoneDuringAllReduce(int signal) {
    constexpr int LINK_TIMEOUT_S = pelk_test::UNDER_SANITIZER ? 8 : 4;
    pelk_test::PortBlock ports;
    const std::string table = api_fixture::RankTable(1, 4, false, ports.Port(1));
    // The gone rank leaves its pid here, so that rank 0 ends a stopped one once done.
    int pidPipe[2];
    ASSERT_EQ(pipe(pidPipe), 0);
    auto results = pelk_test::RunRanksAsProcesses(
        4,
        [&](int rank) {
            const size_t count = (dev_ref::SANITIZED ? 8ULL << 20 : 16ULL << 20) / 4;
            std::vector<float> in(count, 1.0f), out(count);
            if (api_fixture::InitDeviceWorld(table, rank, 4,
                                             std::to_string(LINK_TIMEOUT_S).c_str()) != 0) {
                return 10;
            }
            if (!pelk_test::RanksMeet()) {
                return 14;
            }
            // A first all-reduce links the world.
            if (RimoAllReduce("first", in.data(), out.data(), 16, PELK_DATA_TYPE_FLOAT32, SUM,
                              nullptr, nullptr) != PELK_OK) {
                return 11;
            }
            // Rank 3 goes only once every rank has what it sent.
            if (!pelk_test::RanksMeet()) {
                return 15;
            }
            if (rank == 3) {
                const pid_t self = getpid();
                if (write(pidPipe[1], &self, sizeof(self)) != sizeof(self)) {
                    return 13;
                }
                raise(signal);
                pause();
            }
            const PelkResult ret = RimoAllReduce("big", in.data(), out.data(), count,
                                                 PELK_DATA_TYPE_FLOAT32, SUM, nullptr, nullptr);
            pid_t gone = 0;
            if (rank == 0 && read(pidPipe[0], &gone, sizeof(gone)) == sizeof(gone)) {
                kill(gone, SIGKILL);
            }
            RimoDestroy();
            return ret == PELK_E_NET ? 0 : 12;
        },
        std::chrono::seconds(60 + 4 * LINK_TIMEOUT_S));
    close(pidPipe[0]);
    close(pidPipe[1]);
    for (int r = 0; r < 3; ++r) {
        EXPECT_EQ(results[static_cast<size_t>(r)].exitCode, 0) << "rank " << r;
    }
}

TEST(DeviceCollectivesAcrossProcesses, KilledRankDuringLargeAllReduce) {
    PeerGoneDuringAllReduce(SIGKILL);
}

TEST(DeviceCollectivesAcrossProcesses, StoppedRankDuringLargeAllReduce) {
    PeerGoneDuringAllReduce(SIGSTOP);
}

}  // namespace
}  // namespace rimo_coll_multiproc_test
