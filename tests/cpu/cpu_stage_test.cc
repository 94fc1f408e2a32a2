// Broadcasts of one simulated server through staging areas between host processes: a
// reader or the root killed or stopped in the middle of a broadcast, and the mappings of
// the writers' arenas, made once per communicator and ended with it.
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <new>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "coll_testing/coll_testing.h"
#include "core/rimo_group.h"
#include "cpu/cpu_job.h"
#include "harness/multi_rank.h"
#include "pelk/rimo_cpu_api.h"

namespace cpu_stage_test {
namespace {

using namespace cpu_test;
using Clock = std::chrono::steady_clock;

constexpr uint64_t COUNT = 64ULL << 20;
constexpr int LINK_TIME_OUT_S = 4;
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr auto STOPPED_WITHIN = std::chrono::seconds(6 * LINK_TIME_OUT_S);
#else
constexpr auto STOPPED_WITHIN = std::chrono::seconds(2 * LINK_TIME_OUT_S);
#endif
// A killed process's connections close: its peers notice long before the time-out.
constexpr auto KILLED_WITHIN = std::chrono::seconds(3);

// Memory every rank process shares with the test (mapped before the fork).
void *SharedMemory(size_t bytes) {
    void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

struct Shared {
    std::atomic<pid_t> pids[4];
    std::atomic<int64_t> signalledAt;  // steady-clock nanoseconds (one clock for all processes)
};

using pelk_test::NowNs;

Clock::duration SinceSignal(const Shared &shared, Clock::time_point start, Clock::time_point end) {
    return pelk_test::SinceSignal(shared.signalledAt.load(), start, end);
}

struct StopCase {
    const char *name;
    uint32_t victim;  // 0: the root; 3: a reader
    int signal;
};

std::string Name(const StopCase &c) {
    return c.name;
}
void PrintTo(const StopCase &c, std::ostream *os) {
    *os << Name(c);
}

class CpuStageVictim : public ::testing::TestWithParam<StopCase> {};

// Four processes on one server broadcast 64 MiB from rank 0.  Rank 2 reads into memory
// the test shares; once its first chunk arrived (the broadcast is under way), rank 1
// sends the victim the signal.  The survivors fail: at once when the victim was killed,
// within the link time-out when it was stopped.
TEST_P(CpuStageVictim, SurvivorsFailInTime) {
    const StopCase c = GetParam();
    pelk_test::PortBlock ports;
    const std::string table = CpuRankTable(1, 4, ports);
    auto *shared = new (SharedMemory(sizeof(Shared))) Shared();
    auto *watched = static_cast<uint8_t *>(SharedMemory(COUNT));
    ASSERT_NE(watched, nullptr);
    auto results = RunJob(
        4, table,
        [&](uint32_t me) {
            shared->pids[me].store(getpid());
            std::vector<uint8_t> own(me == 2 ? 0 : COUNT, me == 0 ? 7 : 0);
            uint8_t *buf = me == 2 ? watched : own.data();
            if (!pelk_test::RanksMeet() ||
                PrepareColl(RIMO_OP_TYPE_BROADCAST, nullptr, buf, nullptr, COUNT,
                            PELK_DATA_TYPE_INT8, 0) != PELK_OK) {
                return static_cast<int>(STEP_PREPARE);
            }
            // The first broadcast makes and maps the area; the second is the one broken.
            if (RimoBcastByOS(buf, 4096 * 64, PELK_DATA_TYPE_INT8, 0, nullptr, 0) != PELK_OK) {
                return static_cast<int>(STEP_RUN);
            }
            if (me == 2) {
                __atomic_store_n(&watched[0], 0, __ATOMIC_RELEASE);
                __atomic_store_n(&watched[COUNT - 1], 0, __ATOMIC_RELEASE);
            }
            if (Barrier(nullptr, 4) != PELK_OK) {
                return static_cast<int>(STEP_RUN);
            }
            std::thread signaller;
            if (me == 1) {
                signaller = std::thread([&] {
                    const auto end = Clock::now() + std::chrono::seconds(20);
                    while (__atomic_load_n(&watched[COUNT - 1], __ATOMIC_ACQUIRE) != 0 ||
                           __atomic_load_n(&watched[0], __ATOMIC_ACQUIRE) == 0) {
                        if (Clock::now() > end) {
                            break;
                        }
                        // Polled, not spun: on two busy cores a spinning thread takes the
                        // time the broadcast needs.  64 MiB take far longer than a poll.
                        std::this_thread::sleep_for(std::chrono::microseconds(200));
                    }
                    shared->signalledAt.store(NowNs());
                    kill(shared->pids[c.victim].load(), c.signal);
                });
            }
            const auto start = Clock::now();
            const PelkResult ret = RimoBcastByOS(buf, COUNT, PELK_DATA_TYPE_INT8, 0, nullptr, 0);
            const auto end = Clock::now();
            if (signaller.joinable()) {
                signaller.join();
            }
            const auto took = SinceSignal(*shared, start, end);
            EXPECT_NE(ret, PELK_OK) << "rank " << me;
            EXPECT_LT(took, c.signal == SIGKILL ? KILLED_WITHIN : STOPPED_WITHIN) << "rank " << me;
            if (me == 1 && c.signal == SIGSTOP) {
                kill(shared->pids[c.victim].load(), SIGKILL);
            }
            pelk::RimoDestroy();
            return 0;
        },
        JobStart{0xFFFFFFFFU, c.signal == SIGKILL ? "30" : std::to_string(LINK_TIME_OUT_S),
                 std::chrono::seconds(90)});
    for (const auto &res : results) {
        if (res.rank == static_cast<int>(c.victim)) {
            EXPECT_EQ(res.signal, SIGKILL);
        } else {
            EXPECT_EQ(res.exitCode, 0) << "rank " << res.rank << " signal " << res.signal;
        }
    }
    munmap(watched, COUNT);
    munmap(shared, sizeof(Shared));
}

INSTANTIATE_TEST_SUITE_P(
    Victims, CpuStageVictim,
    ::testing::Values(StopCase{"KilledReader", 3, SIGKILL}, StopCase{"StoppedReader", 3, SIGSTOP},
                      StopCase{"KilledRoot", 0, SIGKILL}, StopCase{"StoppedRoot", 0, SIGSTOP}),
    [](const ::testing::TestParamInfo<StopCase> &info) { return Name(info.param); });

class CpuSmallVictim : public ::testing::TestWithParam<StopCase> {};

// Four processes on one server broadcast 8 bytes from rank 0 over and over, checking
// every value, until the victim sends itself the signal after its 100th: the root runs
// at most a ring ahead of a reader, so every survivor's broadcasts fail, the failing
// one at once when the victim was killed and within the link time-out when it was
// stopped.
TEST_P(CpuSmallVictim, SurvivorsFailInTime) {
    const StopCase c = GetParam();
    constexpr uint64_t MOST = 100000;
    pelk_test::PortBlock ports;
    const std::string table = CpuRankTable(1, 4, ports);
    auto *shared = new (SharedMemory(sizeof(Shared))) Shared();
    ASSERT_NE(shared, nullptr);
    auto results = RunJob(
        4, table,
        [&](uint32_t me) {
            shared->pids[me].store(getpid());
            uint64_t v = 0;
            if (!pelk_test::RanksMeet() || PrepareColl(RIMO_OP_TYPE_BROADCAST, nullptr, &v, nullptr,
                                                       1, PELK_DATA_TYPE_UINT64, 0) != PELK_OK) {
                return static_cast<int>(STEP_PREPARE);
            }
            PelkResult ret = PELK_OK;
            uint64_t i = 0;
            auto took = Clock::duration::zero();
            for (; i < MOST; ++i) {
                if (me == c.victim && i == 100) {
                    raise(c.signal);
                }
                v = me == 0 ? i : ~0ULL;
                const auto start = Clock::now();
                ret = RimoBcastByOS(&v, 1, PELK_DATA_TYPE_UINT64, 0, nullptr, 0);
                took = Clock::now() - start;
                if (ret != PELK_OK) {
                    break;
                }
                if (v != i) {
                    ADD_FAILURE() << "rank " << me << " broadcast " << i << " brought " << v;
                    break;
                }
            }
            EXPECT_NE(ret, PELK_OK) << "rank " << me;
            EXPECT_LT(took, c.signal == SIGKILL ? KILLED_WITHIN : STOPPED_WITHIN) << "rank " << me;
            if (me == (c.victim == 0 ? 1U : 0U) && c.signal == SIGSTOP) {
                kill(shared->pids[c.victim].load(), SIGKILL);
            }
            pelk::RimoDestroy();
            return 0;
        },
        JobStart{0xFFFFFFFFU, c.signal == SIGKILL ? "30" : std::to_string(LINK_TIME_OUT_S),
                 std::chrono::seconds(90)});
    for (const auto &res : results) {
        if (res.rank == static_cast<int>(c.victim)) {
            EXPECT_EQ(res.signal, SIGKILL);
        } else {
            EXPECT_EQ(res.exitCode, 0) << "rank " << res.rank << " signal " << res.signal;
        }
    }
    munmap(shared, sizeof(Shared));
}

INSTANTIATE_TEST_SUITE_P(
    Victims, CpuSmallVictim,
    ::testing::Values(StopCase{"KilledReader", 3, SIGKILL}, StopCase{"StoppedReader", 3, SIGSTOP},
                      StopCase{"KilledRoot", 0, SIGKILL}, StopCase{"StoppedRoot", 0, SIGSTOP}),
    [](const ::testing::TestParamInfo<StopCase> &info) { return Name(info.param); });

// Cycles of the prepare-run-check loop below per case (PELK_TEST_BCAST_CYCLES: the long
// soak runs 10000).
uint32_t LoopCycles() {
    const char *v = std::getenv("PELK_TEST_BCAST_CYCLES");
    if (v != nullptr && std::atoi(v) > 0) {
        return static_cast<uint32_t>(std::atoi(v));
    }
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    return 150;
#else
    return 400;
#endif
}

struct LoopCase {
    const char *name;
    int servers;
    int perServer;
};
void PrintTo(const LoopCase &c, std::ostream *os) {
    *os << c.name;
}

struct LoopShared {
    std::atomic<pid_t> pids[8];
};

class CpuBcastLoop : public ::testing::TestWithParam<LoopCase> {};

// Every rank loops "prepare a broadcast of 64 bytes (the root rotates), run it, check
// it"; a rank that finished its part prepares the next one at once, which releases the
// last tag while slower peers may still be inside its broadcast.  The last rank is slowed
// at random between its operations (a short sleep, or rank 0 stops and continues it), and
// in its waits for its server's writer it sleeps right before every look at the writer:
// the writer meanwhile publishes, returns and releases the tag.  Every cycle
// succeeds on every rank, byte-exact.
TEST_P(CpuBcastLoop, EveryCycleSucceedsWithARankSlowedAtRandom) {
    const LoopCase c = GetParam();
    const uint32_t n = static_cast<uint32_t>(c.servers * c.perServer);
    const uint32_t slowed = n - 1;
    const uint32_t cycles = LoopCycles();
    const uint32_t seed = static_cast<uint32_t>(
        std::chrono::system_clock::now().time_since_epoch().count() & 0x7fffffff);
    std::cout << c.name << ": " << cycles << " cycles, seed " << seed << std::endl;
    pelk_test::PortBlock ports;
    const std::string table = CpuRankTable(c.servers, c.perServer, ports);
    auto *shared = new (SharedMemory(sizeof(LoopShared))) LoopShared();
    ASSERT_NE(shared, nullptr);
    auto results = RunJob(
        static_cast<int>(n), table,
        [&](uint32_t me) {
            shared->pids[me].store(getpid());
            // The same draws on every rank: rank 0 knows when the slowed rank is stopped.
            std::mt19937 draws(seed);
            if (me == slowed) {
                coll_testing::SetHook([](coll_testing::Point p) {
                    if (p == coll_testing::Point::READER_LOOKS_AT_WRITER) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    }
                });
            }
            if (!pelk_test::RanksMeet()) {
                return static_cast<int>(STEP_PREPARE);
            }
            uint8_t buf[64];
            for (uint32_t i = 0; i < cycles; ++i) {
                const uint32_t root = i % n;
                const uint32_t draw = draws() % 16;
                if (me == slowed && draw < 4) {
                    std::this_thread::sleep_for(std::chrono::microseconds(50 * (draw + 1)));
                }
                if (me == 0 && draw == 15 && slowed != 0) {
                    const pid_t pid = shared->pids[slowed].load();
                    kill(pid, SIGSTOP);
                    std::this_thread::sleep_for(std::chrono::microseconds(300));
                    kill(pid, SIGCONT);
                }
                PelkResult ret = PrepareColl(RIMO_OP_TYPE_BROADCAST, nullptr, buf, nullptr,
                                             sizeof(buf), PELK_DATA_TYPE_INT8, root);
                if (ret != PELK_OK) {
                    ADD_FAILURE() << "rank " << me << " prepare of cycle " << i << ": " << ret;
                    return static_cast<int>(STEP_PREPARE);
                }
                if (me == root) {
                    Fill(buf, i, sizeof(buf));
                } else {
                    std::memset(buf, 0xEE, sizeof(buf));
                }
                ret = RimoBcastByOS(buf, sizeof(buf), PELK_DATA_TYPE_INT8,
                                    static_cast<int32_t>(root), nullptr, 0);
                if (ret != PELK_OK) {
                    ADD_FAILURE() << "rank " << me << " broadcast of cycle " << i << ": " << ret;
                    return static_cast<int>(STEP_RUN);
                }
                if (FirstDifference(buf, i, sizeof(buf)) != sizeof(buf)) {
                    ADD_FAILURE() << "rank " << me << " cycle " << i << " brought other bytes";
                    return static_cast<int>(STEP_RUN);
                }
            }
            coll_testing::ClearHook();
            return Finish(n);
        },
        JobStart{0, "", std::chrono::seconds(120) + std::chrono::milliseconds(40) * cycles});
    EXPECT_TRUE(pelk_test::AllSucceeded(results)) << c.name << " seed " << seed;
    munmap(shared, sizeof(LoopShared));
}

INSTANTIATE_TEST_SUITE_P(Layouts, CpuBcastLoop,
                         ::testing::Values(LoopCase{"FourRanksOneServer", 1, 4},
                                           LoopCase{"FourRanksTwoServers", 2, 2},
                                           LoopCase{"EightRanksOneServer", 1, 8},
                                           LoopCase{"EightRanksTwoServers", 2, 4}),
                         [](const ::testing::TestParamInfo<LoopCase> &info) {
                             return std::string(info.param.name);
                         });

// Mappings of arenas in this process (a rank that never wrote has none of its own).
int PeerArenaMappings() {
    std::ifstream maps("/proc/self/maps");
    const std::string own = "pelk-arena";
    int n = 0;
    for (std::string line; std::getline(maps, line);) {
        n += line.find(own) != std::string::npos ? 1 : 0;
    }
    return n;
}

// A reader maps the arena of every writer it read from once for the communicator: tags
// prepared again and again reuse the mappings (and the writers their areas), byte-exact
// from roots 0 and 1; the mappings end with the communicator.
TEST(CpuStage, ReadersMapEveryWriterOnceAndUnmapWithTheCommunicator) {
    pelk_test::PortBlock ports;
    const std::string table = CpuRankTable(1, 3, ports);
    const uint64_t bytes = (1ULL << 20) + 8;
    auto results = RunJob(3, table, [&](uint32_t me) {
        std::vector<uint8_t> buf(bytes);
        const int before = PeerArenaMappings();
        for (uint32_t round = 0; round < 3; ++round) {
            if (PrepareColl(RIMO_OP_TYPE_BROADCAST, nullptr, buf.data(), nullptr, bytes,
                            PELK_DATA_TYPE_INT8, 0) != PELK_OK) {
                return static_cast<int>(STEP_PREPARE);
            }
            for (uint32_t root = 0; root < 2; ++root) {
                const uint32_t who = root + 10 * round;
                if (me == root) {
                    Fill(buf.data(), who, bytes);
                } else {
                    std::fill(buf.begin(), buf.end(), 0xEE);
                }
                if (RimoBcastByOS(buf.data(), bytes, PELK_DATA_TYPE_INT8,
                                  static_cast<int32_t>(root), nullptr, 0) != PELK_OK) {
                    return static_cast<int>(STEP_RUN);
                }
                EXPECT_EQ(FirstDifference(buf.data(), who, bytes), bytes) << "root " << root;
            }
            if (me == 2) {
                EXPECT_EQ(PeerArenaMappings(), before + 2) << "round " << round;
            }
        }
        if (Barrier(nullptr, 3) != PELK_OK) {
            return static_cast<int>(STEP_FINISH);
        }
        pelk::RimoDestroy();
        if (me == 2) {  // the writers keep their own arenas
            EXPECT_EQ(PeerArenaMappings(), before);
        }
        return 0;
    });
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
}

}  // namespace
}  // namespace cpu_stage_test
