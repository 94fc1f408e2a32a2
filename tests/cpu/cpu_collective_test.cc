// Broadcast and gather between host processes through the exported functions.
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <ostream>
#include <string>
#include <vector>

#include "core/rank_consistency_checker.h"
#include "core/rimo_group.h"
#include "cpu/cpu_job.h"
#include "harness/multi_rank.h"
#include "harness/sanitizer.h"
#include "pelk/rimo_cpu_api.h"
#include "rank_table_builder.h"

namespace cpu_collective_test {
namespace {

using namespace cpu_test;
using Clock = std::chrono::steady_clock;

struct DataCase {
    PelkDataType type;
    uint64_t count;
};

std::string Name(const DataCase &c) {
    return GetDataTypeEnumStr(c.type) + "_x" + std::to_string(c.count);
}
void PrintTo(const DataCase &c, std::ostream *os) {
    *os << Name(c);
}

// One rank's part of "broadcast from every root, gather to every root" on `group`,
// whose members are `ranks` (this rank is `me` in it).
int RunEveryRoot(const char *group, uint32_t me, uint32_t ranks, const DataCase &c) {
    const uint64_t bytes = c.count * PelkDataTypeSize(c.type);
    std::vector<uint8_t> buf(bytes);
    const std::vector<uint8_t> in = Filled(100 + me, bytes);
    // Written and checked only while this rank is the root: left unset, its pages are
    // touched only then (four processes of the largest case would otherwise clear a
    // gigabyte for every root on a machine of two cores).
    std::unique_ptr<uint8_t[]> out(new uint8_t[bytes * ranks]);
    for (uint32_t root = 0; root < ranks; ++root) {
        if (PrepareColl(RIMO_OP_TYPE_BROADCAST, group, buf.data(), nullptr, c.count, c.type,
                        root) != PELK_OK) {
            return STEP_PREPARE;
        }
        if (me == root) {
            Fill(buf.data(), root, bytes);
        } else {
            std::fill(buf.begin(), buf.end(), 0xEE);
        }
        if (RimoBcastByOS(buf.data(), c.count, c.type, static_cast<int32_t>(root), group, 0) !=
            PELK_OK) {
            return STEP_RUN;
        }
        const uint64_t at = FirstDifference(buf.data(), root, bytes);
        EXPECT_EQ(at, bytes) << "broadcast from " << root << " differs at byte " << at;

        if (PrepareColl(RIMO_OP_TYPE_GATHER, group, const_cast<uint8_t *>(in.data()), out.get(),
                        c.count, c.type, root) != PELK_OK) {
            return STEP_PREPARE;
        }
        if (me == root) {
            std::fill(out.get(), out.get() + bytes * ranks, 0xEE);
        }
        if (RimoGatherByOs(const_cast<uint8_t *>(in.data()), c.count, c.type, out.get(),
                           c.count * ranks, c.type, static_cast<int32_t>(root), group,
                           0) != PELK_OK) {
            return STEP_RUN;
        }
        for (uint32_t from = 0; me == root && from < ranks; ++from) {
            const uint64_t diff = FirstDifference(out.get() + from * bytes, 100 + from, bytes);
            EXPECT_EQ(diff, bytes)
                << "gather block of " << from << " at root " << root << " differs at byte " << diff;
        }
    }
    return 0;
}

class CpuData : public ::testing::TestWithParam<DataCase> {};

// Four processes on two simulated servers (two each), the world group.
TEST_P(CpuData, WorldBroadcastAndGatherFromEveryRoot) {
    pelk_test::PortBlock ports;
    const std::string table = CpuRankTable(2, 2, ports);
    const DataCase c = GetParam();
    auto results = RunJob(
        4, table,
        [&](uint32_t me) {
            const int step = RunEveryRoot(nullptr, me, 4, c);
            return step != 0 ? step : Finish(4);
        },
        JobStart{0, "", std::chrono::seconds(100)});
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
}

// A group of two of the four, one on each simulated server.
TEST_P(CpuData, GroupAcrossServersBroadcastAndGatherFromEveryRoot) {
    pelk_test::PortBlock ports;
    const std::string table = CpuRankTable(2, 2, ports);
    const DataCase c = GetParam();
    auto results = RunJob(
        4, table,
        [&](uint32_t me) {
            const uint32_t members[] = {1, 2};  // rank 1 on server 0, rank 2 on server 1
            if (me == 1 || me == 2) {
                if (pelk::RimoCreateGroup("pair", 2, members) != PELK_OK) {
                    return static_cast<int>(STEP_GROUP);
                }
                const int step = RunEveryRoot("pair", me - 1, 2, c);
                if (step != 0) {
                    return step;
                }
                if (pelk::RimoDestroyGroup("pair") != PELK_OK) {
                    return static_cast<int>(STEP_GROUP);
                }
            }
            return Finish(4);
        },
        JobStart{0, "", std::chrono::seconds(100)});
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
}

// A cluster description as the demonstration writes it: host ports only, so every
// rank's device port is a default one.  The simulated servers get addresses derived
// from the port block, so default ports of jobs running side by side never meet.
std::string HostPortsOnlyTable(int servers, int perServer, const pelk_test::PortBlock &ports) {
    pelk_test::RankTableLayout layout = pelk_test::HostRanks(servers, perServer, 0);
    for (size_t s = 0; s < layout.servers.size(); ++s) {
        auto &server = layout.servers[s];
        server.hostIp = "127." + std::to_string(100 + s) + "." + std::to_string(ports.Base() >> 8) +
                        "." + std::to_string(ports.Base() & 255);
        for (auto &rank : server.ranks) {
            rank.hostPort = ports.Port(static_cast<int>(rank.rankId) + 1);
            rank.devicePort = -1;
        }
    }
    return pelk_test::BuildRankTable(layout);
}

struct GroupsCase {
    int servers;
    int perServer;
    std::vector<std::vector<uint32_t>> groups;  // disjoint, each across both servers
};

void PrintTo(const GroupsCase &c, std::ostream *os) {
    *os << c.servers << " servers of " << c.perServer << " ranks, " << c.groups.size() << " groups";
}

class CpuGroupsBesideEachOther : public ::testing::TestWithParam<GroupsCase> {};

// Groups across the servers whose members share a server with members of the other
// group: each rank's network start-up listens on its server's address, and no two of
// them may be given the same default port.
TEST_P(CpuGroupsBesideEachOther, RunWithDefaultDevicePorts) {
    const GroupsCase c = GetParam();
    const int worldRanks = c.servers * c.perServer;
    pelk_test::PortBlock ports;
    const std::string table = HostPortsOnlyTable(c.servers, c.perServer, ports);
    const DataCase data{PELK_DATA_TYPE_INT8, 4095};
    const auto deadline = std::chrono::seconds(180);
    auto results = RunJob(
        worldRanks, table,
        [&](uint32_t me) {
            // A process that starts slowly on a busy machine is no silent peer.
            if (!pelk_test::RanksMeet(deadline)) {
                return static_cast<int>(STEP_GROUP);
            }
            for (size_t g = 0; g < c.groups.size(); ++g) {
                std::vector<uint32_t> members = c.groups[g];
                auto at = std::find(members.begin(), members.end(), me);
                if (at == members.end()) {
                    continue;
                }
                const std::string name = "beside" + std::to_string(g);
                if (pelk::RimoCreateGroup(name.c_str(), static_cast<uint32_t>(members.size()),
                                          members.data()) != PELK_OK) {
                    return static_cast<int>(STEP_GROUP);
                }
                std::sort(members.begin(), members.end());
                const uint32_t groupRank = static_cast<uint32_t>(
                    std::find(members.begin(), members.end(), me) - members.begin());
                const int step = RunEveryRoot(name.c_str(), groupRank,
                                              static_cast<uint32_t>(members.size()), data);
                if (step != 0) {
                    return step;
                }
                if (pelk::RimoDestroyGroup(name.c_str()) != PELK_OK) {
                    return static_cast<int>(STEP_GROUP);
                }
            }
            // The ranks outside both groups wait here, not in the world's barrier with
            // links half built, until the groups ran every root: under a sanitizer on a
            // busy machine that alone can take longer than a link time-out.
            if (!pelk_test::RanksMeet(deadline)) {
                return static_cast<int>(STEP_FINISH);
            }
            return Finish(static_cast<uint32_t>(worldRanks));
        },
        JobStart{0, "", deadline});
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
}

INSTANTIATE_TEST_SUITE_P(Layouts, CpuGroupsBesideEachOther,
                         ::testing::Values(GroupsCase{2, 2, {{3, 1}, {0, 2}}},
                                           GroupsCase{2, 4, {{6, 2, 5}, {0, 7, 3}}}),
                         [](const ::testing::TestParamInfo<GroupsCase> &info) {
                             return std::to_string(info.param.servers * info.param.perServer) +
                                    "ranks";
                         });

// ThreadSanitizer checks every byte the processes copy: its run moves a quarter of the
// largest buffer.
#if defined(__SANITIZE_THREAD__)
constexpr uint64_t LARGE_COUNT = 1 << 20;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr uint64_t LARGE_COUNT = 1 << 20;
#else
constexpr uint64_t LARGE_COUNT = 4 << 20;
#endif
#else
constexpr uint64_t LARGE_COUNT = 4 << 20;
#endif

// One element of the widest type; sizes that are no multiple of anything; a buffer of
// 1 MiB + 3 bytes; 64 MiB of 16-byte elements.
INSTANTIATE_TEST_SUITE_P(Sizes, CpuData,
                         ::testing::Values(DataCase{PELK_DATA_TYPE_INT128, 1},
                                           DataCase{PELK_DATA_TYPE_INT8, 4095},
                                           DataCase{PELK_DATA_TYPE_FLOAT16, 2047},
                                           DataCase{PELK_DATA_TYPE_INT8, (1 << 20) + 3},
                                           DataCase{PELK_DATA_TYPE_FLOAT16, (1 << 19) + 3},
                                           DataCase{PELK_DATA_TYPE_INT128, LARGE_COUNT}),
                         [](const ::testing::TestParamInfo<DataCase> &info) {
                             return info.param.count == LARGE_COUNT ? std::string("large")
                                                                    : Name(info.param);
                         });

TEST(CpuCollectives, KilledRankEndsTheSurvivorsWithAnErrorWithinTheLinkTimeOut) {
    pelk_test::PortBlock ports;
    const std::string table = CpuRankTable(2, 2, ports);
    const uint64_t count = 64 << 20;
    // A killed peer's connections close: the survivors notice at once, long before the
    // link time-out, which only has to leave the prepares room.
    auto results = RunJob(
        4, table,
        [&](uint32_t me) {
            std::vector<uint8_t> buf(count, 1);
            if (PrepareColl(RIMO_OP_TYPE_BROADCAST, nullptr, buf.data(), nullptr, count,
                            PELK_DATA_TYPE_INT8, 0) != PELK_OK ||
                Barrier(nullptr, 4) != PELK_OK ||
                PrepareColl(RIMO_OP_TYPE_BROADCAST, nullptr, buf.data(), nullptr, count,
                            PELK_DATA_TYPE_INT8, 0) != PELK_OK) {
                return static_cast<int>(STEP_PREPARE);
            }
            if (me == 2) {
                usleep(20000);  // the others are in the broadcast
                raise(SIGKILL);
            }
            const auto start = Clock::now();
            const PelkResult ret =
                RimoBcastByOS(buf.data(), count, PELK_DATA_TYPE_INT8, 0, nullptr, 0);
            const auto took = Clock::now() - start;
            if (me != 0) {  // the root may have handed every byte over before rank 2 died
                EXPECT_NE(ret, PELK_OK) << "rank " << me;
            }
            EXPECT_LT(took, std::chrono::seconds(5)) << "rank " << me;
            pelk::RimoDestroy();
            return 0;
        },
        JobStart{0xFFFFFFFFU, "30", std::chrono::seconds(60)});
    for (const auto &res : results) {
        if (res.rank == 2) {
            EXPECT_EQ(res.signal, SIGKILL);
        } else {
            EXPECT_EQ(res.exitCode, 0) << "rank " << res.rank << " signal " << res.signal;
        }
    }
}

// Memory that every rank process shares with the test (mapped before the fork).
template <typename T>
T *SharedBlock() {
    void *p = mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : new (p) T();
}

// Every wait below ends at the time-out, so it is short; a sanitizer's slower start-up
// gets twice it.
constexpr int SHORT_LINK_TIME_OUT_S = pelk_test::UNDER_SANITIZER ? 8 : 4;
// The link time-out plus what a failing operation needs to notice it and unwind.  Under a
// sanitizer on a busy machine the first prepare's set-up runs many times slower, so the
// bound is wider there; it stays far below the 120 s of a time-out that was not applied.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr auto WITHIN_LINK_TIME_OUT = std::chrono::seconds(6 * SHORT_LINK_TIME_OUT_S);
#else
constexpr auto WITHIN_LINK_TIME_OUT = std::chrono::seconds(2 * SHORT_LINK_TIME_OUT_S);
#endif

// A rank whose peer never starts gives up preparing after PELK_CONNECT_TIMEOUT.
TEST(CpuLinkTimeOut, ARankStartedAloneFailsToPrepareWithinTheSetting) {
    pelk_test::PortBlock ports;
    const std::string table = CpuRankTable(1, 2, ports);
    auto results = RunJob(
        1, table,
        [&](uint32_t) {
            std::vector<uint8_t> buf(1024);
            const auto start = Clock::now();
            EXPECT_NE(PrepareColl(RIMO_OP_TYPE_BROADCAST, nullptr, buf.data(), nullptr, buf.size(),
                                  PELK_DATA_TYPE_INT8, 0),
                      PELK_OK);
            const auto took = Clock::now() - start;
            EXPECT_GE(took,
                      std::chrono::seconds(SHORT_LINK_TIME_OUT_S) - std::chrono::milliseconds(100));
            EXPECT_LT(took, WITHIN_LINK_TIME_OUT);
            pelk::RimoDestroy();
            return 0;
        },
        JobStart{0xFFFFFFFFU, std::to_string(SHORT_LINK_TIME_OUT_S), std::chrono::seconds(60)});
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
}

// A peer that is stopped (SIGSTOP: its connections stay open, nothing answers) ends a
// broadcast, a send and a run of small sends of the survivor after PELK_CONNECT_TIMEOUT,
// over shared memory (one server) and TCP (two servers).
class CpuStoppedPeer : public ::testing::TestWithParam<int> {};

TEST_P(CpuStoppedPeer, EndsBroadcastAndSendsWithinTheLinkTimeOut) {
    const int servers = GetParam();
    pelk_test::PortBlock ports;
    const std::string table = CpuRankTable(servers, 2 / servers, ports);
    struct Shared {
        std::atomic<pid_t> stopped{0};
    };
    Shared *shared = SharedBlock<Shared>();
    ASSERT_NE(shared, nullptr);
    const uint64_t count = 8 << 20;  // above the eager size: the peer must answer
    auto results = RunJob(
        2, table,
        [&](uint32_t me) {
            std::vector<uint8_t> buf(count, 1);
            void *handle = nullptr;
            // The links are built under the short time-out too: the ranks start building
            // together, so a slow start of one process is not taken for a silent peer.
            if (!pelk_test::RanksMeet()) {
                return static_cast<int>(STEP_PREPARE);
            }
            const RimoOperationType type = me == 0 ? RIMO_OP_TYPE_SEND : RIMO_OP_TYPE_RECEIVE;
            uint64_t word = 0;
            void *small = nullptr;
            if (PrepareColl(RIMO_OP_TYPE_BROADCAST, nullptr, buf.data(), nullptr, count,
                            PELK_DATA_TYPE_INT8, 1) != PELK_OK ||
                PrepareP2p(type, nullptr, 7, 1 - me, buf.data(), count, PELK_DATA_TYPE_INT8,
                           handle) != PELK_OK ||
                WaitPrepared(handle) != RIMO_PREPARE_STATUS_READY ||
                PrepareP2p(type, nullptr, 8, 1 - me, &word, 1, PELK_DATA_TYPE_UINT64, small) !=
                    PELK_OK ||
                WaitPrepared(small) != RIMO_PREPARE_STATUS_READY) {
                return static_cast<int>(STEP_PREPARE);
            }
            // One small message before the stop: the sender's road for them is set up.
            const PelkResult first =
                me == 0 ? RimoSendByOS(&word, 1, PELK_DATA_TYPE_UINT64, 1, 8, nullptr)
                        : RimoReceiveByOS(&word, 1, PELK_DATA_TYPE_UINT64, 0, 8, nullptr);
            if (first != PELK_OK) {
                return static_cast<int>(STEP_RUN);
            }
            if (me == 1) {
                shared->stopped.store(getpid());
                raise(SIGSTOP);
                return 0;  // never gets here: the survivor ends it
            }
            while (shared->stopped.load() == 0) {
                usleep(1000);
            }
            auto start = Clock::now();
            EXPECT_NE(RimoBcastByOS(buf.data(), count, PELK_DATA_TYPE_INT8, 1, nullptr, 0),
                      PELK_OK);
            EXPECT_LT(Clock::now() - start, WITHIN_LINK_TIME_OUT) << "broadcast";
            start = Clock::now();
            EXPECT_NE(RimoSendByOS(buf.data(), count, PELK_DATA_TYPE_INT8, 1, 7, nullptr), PELK_OK);
            EXPECT_LT(Clock::now() - start, WITHIN_LINK_TIME_OUT) << "send";
            // Small sends run ahead of their receiver for a while (a ring of line slots, an
            // eager window), then one waits for it and ends within the time-out.
            PelkResult ret = PELK_OK;
            for (int i = 0; i < 1000 && ret == PELK_OK; ++i) {
                start = Clock::now();
                ret = RimoSendByOS(&word, 1, PELK_DATA_TYPE_UINT64, 1, 8, nullptr);
            }
            EXPECT_NE(ret, PELK_OK) << "small send";
            EXPECT_LT(Clock::now() - start, WITHIN_LINK_TIME_OUT) << "small send";
            kill(shared->stopped.load(), SIGKILL);
            pelk::RimoDestroy();
            return 0;
        },
        JobStart{0xFFFFFFFFU, std::to_string(SHORT_LINK_TIME_OUT_S), std::chrono::seconds(60)});
    for (const auto &res : results) {
        if (res.rank == 1) {
            EXPECT_EQ(res.signal, SIGKILL);
        } else {
            EXPECT_EQ(res.exitCode, 0) << "signal " << res.signal;
        }
    }
    munmap(shared, sizeof(Shared));
}

INSTANTIATE_TEST_SUITE_P(Roads, CpuStoppedPeer, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return info.param == 1 ? std::string("SharedMemory")
                                                    : std::string("Tcp");
                         });

// A training loop that prepares before every run: memory, descriptors and the
// consistency records stay flat.
TEST(CpuCollectives, PreparingAtEveryStepRunsInConstantMemoryAndDescriptors) {
    pelk_test::PortBlock ports;
    const std::string table = CpuRankTable(1, 2, ports);
    // Under a sanitizer every step costs ten times as much; its own leak check sees what
    // is lost, this test what is kept.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    constexpr int STEPS = 1000;
#else
    // 1000 steps measured: 64 KiB is 65 bytes a step.
    constexpr int STEPS = 2000;
#endif
    auto results = RunJob(
        2, table,
        [&](uint32_t me) {
            int fds = 0;
            size_t heap = 0;
            uint64_t in = 0;
            uint64_t out[2] = {};
            for (int step = 0; step < STEPS; ++step) {
                uint64_t v = me == 0 ? static_cast<uint64_t>(step) : 0;
                const bool gather = step % 2 == 1;
                if (PrepareColl(gather ? RIMO_OP_TYPE_GATHER : RIMO_OP_TYPE_BROADCAST, nullptr,
                                gather ? &in : &v, out, 1, PELK_DATA_TYPE_UINT64, 0) != PELK_OK) {
                    return static_cast<int>(STEP_PREPARE);
                }
                const PelkResult ret =
                    gather ? RimoGatherByOs(&in, 1, PELK_DATA_TYPE_UINT64, out, 2,
                                            PELK_DATA_TYPE_UINT64, 0, nullptr, 0)
                           : RimoBcastByOS(&v, 1, PELK_DATA_TYPE_UINT64, 0, nullptr, 0);
                if (ret != PELK_OK || (!gather && v != static_cast<uint64_t>(step))) {
                    return static_cast<int>(STEP_RUN);
                }
                // Measured from half-way, once the tags' resources are in place.
                if (step == STEPS / 2) {
                    fds = OpenDescriptors();
                    heap = HeapInUse();
                }
            }
            EXPECT_EQ(OpenDescriptors(), fds);
            if (HeapMeasurable()) {
                // Containers settle within a few KiB; anything kept per step (a tag's
                // links, its record, its workspace) would show as far more.
                EXPECT_LT(HeapInUse(), heap + 65536) << "heap grew from " << heap;
            }
            // The records of the current broadcast and gather tags, nothing older.
            EXPECT_LE(pelk::RankConsistentcyChecker::GetInstance(255).RecordCount(), 2u);
            return Finish(2);
        },
        JobStart{0, "", std::chrono::seconds(240)});
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
}

}  // namespace
}  // namespace cpu_collective_test
