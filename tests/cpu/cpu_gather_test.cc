// Gathers of one simulated server through the root's gather area between host processes:
// a sender or the root killed or stopped in the middle of a gather, and blocks gathered
// byte-exact to several roots over tags prepared again and again.
#include <linux/capability.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <new>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "coll_testing/coll_testing.h"
#include "core/rimo_group.h"
#include "cpu/cpu_job.h"
#include "harness/multi_rank.h"
#include "harness/temp_dir.h"
#include "pelk/rimo_cpu_api.h"

namespace cpu_gather_test {
namespace {

using namespace cpu_test;
using Clock = std::chrono::steady_clock;

// Blocks of four ranks of this size go through the area (three of them are at most
// 4 MiB) and are larger than a sender's ring (1 MiB).
constexpr uint64_t BLOCK = (5ULL << 20) / 4;
// Blocks of four ranks of this size are too large for the area (three of them are more
// than 4 MiB): the senders write them straight into the root's output.
constexpr uint64_t WRITE_BLOCK = (7ULL << 20) / 4;
// Under a sanitizer on a loaded machine, building the connections alone can take
// seconds: the time-out leaves room for it.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int LINK_TIME_OUT_S = 10;
constexpr auto STOPPED_WITHIN = std::chrono::seconds(3 * LINK_TIME_OUT_S);
#else
constexpr int LINK_TIME_OUT_S = 4;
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
    std::atomic<int> survivorsDone;
    std::atomic<int64_t> signalledAt;  // steady-clock nanoseconds (one clock for all processes)
};

using pelk_test::NowNs;

Clock::duration SinceSignal(const Shared &shared, Clock::time_point start, Clock::time_point end) {
    return pelk_test::SinceSignal(shared.signalledAt.load(), start, end);
}

struct StopCase {
    const char *name;
    uint32_t victim;  // 0: the root; 3: a sender
    int signal;
    uint64_t block = BLOCK;
    // Whether the senders cannot end without the root (a writer needs nothing of the root
    // once it was named its range).
    bool sendersNeedRoot = true;
};

std::string Name(const StopCase &c) {
    return c.name;
}
void PrintTo(const StopCase &c, std::ostream *os) {
    *os << Name(c);
}

class CpuGatherVictim : public ::testing::TestWithParam<StopCase> {};

// Four processes on one server gather blocks larger than a sender's ring to rank 0, so
// neither side can finish without the other.  The victim enters
// the gather at once and the other side 500 ms later: the victim waits in the middle of
// its gather (a sender for its ring's slots, the root for the blocks) when rank 1 sends it
// the signal after 100 ms.  The survivors that need the victim fail: at once when it was
// killed, within the link time-out when it was stopped.
TEST_P(CpuGatherVictim, SurvivorsFailInTime) {
    const StopCase c = GetParam();
    pelk_test::PortBlock ports;
    const std::string table = CpuRankTable(1, 4, ports);
    auto *shared = new (SharedMemory(sizeof(Shared))) Shared();
    auto results = RunJob(
        4, table,
        [&](uint32_t me) {
            shared->pids[me].store(getpid());
            const uint64_t block = c.block;
            std::vector<uint8_t> in(block, static_cast<uint8_t>(me + 1));
            std::vector<uint8_t> output(me == 0 ? block * 4 : 1);  // a sender's is not written
            uint8_t *out = output.data();
            if (!pelk_test::RanksMeet() || PrepareColl(RIMO_OP_TYPE_GATHER, nullptr, in.data(), out,
                                                       block, PELK_DATA_TYPE_INT8, 0) != PELK_OK) {
                return static_cast<int>(STEP_PREPARE);
            }
            // The first gather goes over the links and the second maps the area; the
            // third is the one broken.
            for (int i = 0; i < 2; ++i) {
                if (RimoGatherByOs(in.data(), 4096, PELK_DATA_TYPE_INT8, out, 4096 * 4,
                                   PELK_DATA_TYPE_INT8, 0, nullptr, 0) != PELK_OK) {
                    return static_cast<int>(STEP_RUN);
                }
            }
            if (Barrier(nullptr, 4) != PELK_OK) {
                return static_cast<int>(STEP_RUN);
            }
            std::thread signaller;
            if (me == 1) {
                signaller = std::thread([&] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    shared->signalledAt.store(NowNs());
                    kill(shared->pids[c.victim].load(), c.signal);
                });
            }
            const bool otherSide = c.victim == 0 ? me != 0 : me == 0;
            if (otherSide) {
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
            }
            const auto start = Clock::now();
            const PelkResult ret = RimoGatherByOs(in.data(), block, PELK_DATA_TYPE_INT8, out,
                                                  block * 4, PELK_DATA_TYPE_INT8, 0, nullptr, 0);
            const auto end = Clock::now();
            if (signaller.joinable()) {
                signaller.join();
            }
            const auto took = SinceSignal(*shared, start, end);
            // The root needs every sender, and every sender the root (the other senders
            // are done once the root took their blocks).
            if (me == 0 || (c.victim == 0 && c.sendersNeedRoot)) {
                EXPECT_NE(ret, PELK_OK) << "rank " << me;
            }
            EXPECT_LT(took, c.signal == SIGKILL ? KILLED_WITHIN : STOPPED_WITHIN) << "rank " << me;
            // A stopped victim is killed once every survivor's gather ended (not before:
            // its connections would close and end the others' waits).
            shared->survivorsDone.fetch_add(1);
            if (me == 1 && c.signal == SIGSTOP) {
                const auto end = Clock::now() + std::chrono::seconds(60);
                while (shared->survivorsDone.load() < 3 && Clock::now() < end) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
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
    Victims, CpuGatherVictim,
    ::testing::Values(StopCase{"KilledSender", 3, SIGKILL}, StopCase{"StoppedSender", 3, SIGSTOP},
                      StopCase{"KilledRoot", 0, SIGKILL}, StopCase{"StoppedRoot", 0, SIGSTOP}),
    [](const ::testing::TestParamInfo<StopCase> &info) { return Name(info.param); });

// The same with blocks that the senders write into the root's output.  A root stopped
// after it named the ranges does not stop its writers.
INSTANTIATE_TEST_SUITE_P(WriteVictims, CpuGatherVictim,
                         ::testing::Values(StopCase{"KilledWriter", 3, SIGKILL, WRITE_BLOCK},
                                           StopCase{"StoppedWriter", 3, SIGSTOP, WRITE_BLOCK},
                                           StopCase{"KilledRoot", 0, SIGKILL, WRITE_BLOCK},
                                           StopCase{"StoppedRoot", 0, SIGSTOP, WRITE_BLOCK, false}),
                         [](const ::testing::TestParamInfo<StopCase> &info) {
                             return Name(info.param);
                         });

// Mappings of arenas in this process (a rank that never was a root has none of its own).
int ArenaMappings() {
    std::ifstream maps("/proc/self/maps");
    const std::string own = "pelk-arena";
    int n = 0;
    for (std::string line; std::getline(maps, line);) {
        n += line.find(own) != std::string::npos ? 1 : 0;
    }
    return n;
}

// Roots 0 and 2 take turns over tags prepared again and again, at a small, a medium
// and the largest size that goes through the area for two senders: every block lands byte-exact, a
// sender maps each root's arena once for the communicator, and the mappings end with it.
TEST(CpuGather, BlocksToSeveralRootsAreByteExactAndEachRootIsMappedOnce) {
    pelk_test::PortBlock ports;
    const std::string table = CpuRankTable(1, 3, ports);
    // Up to the largest that goes through the area with two senders (4 MiB in all).
    const std::vector<uint64_t> sizes = {8, (1ULL << 20) + 8, 2ULL << 20};
    const uint64_t largest = sizes.back();
    auto results = RunJob(3, table, [&](uint32_t me) {
        std::vector<uint8_t> in(largest);
        std::vector<uint8_t> out(largest * 3 + 1);  // one guard byte past the largest
        const int before = ArenaMappings();
        for (uint32_t round = 0; round < 2; ++round) {
            if (PrepareColl(RIMO_OP_TYPE_GATHER, nullptr, in.data(), out.data(), largest,
                            PELK_DATA_TYPE_INT8, 0) != PELK_OK) {
                return static_cast<int>(STEP_PREPARE);
            }
            for (const uint64_t bytes : sizes) {
                for (const uint32_t root : {0U, 2U}) {
                    const uint32_t who = me + 3 * root + 10 * round;
                    Fill(in.data(), who, bytes);
                    std::fill(out.begin(), out.end(), 0xEE);
                    if (RimoGatherByOs(in.data(), bytes, PELK_DATA_TYPE_INT8, out.data(), bytes * 3,
                                       PELK_DATA_TYPE_INT8, static_cast<int32_t>(root), nullptr,
                                       0) != PELK_OK) {
                        return static_cast<int>(STEP_RUN);
                    }
                    if (me != root) {
                        continue;
                    }
                    for (uint32_t r = 0; r < 3; ++r) {
                        EXPECT_EQ(FirstDifference(out.data() + r * bytes, r + 3 * root + 10 * round,
                                                  bytes),
                                  bytes)
                            << "root " << root << " rank " << r << " bytes " << bytes;
                    }
                    EXPECT_EQ(out[bytes * 3], 0xEE) << "root " << root << " bytes " << bytes;
                }
            }
            if (me == 1) {
                EXPECT_EQ(ArenaMappings(), before + 2) << "round " << round;
            }
        }
        if (Barrier(nullptr, 3) != PELK_OK) {
            return static_cast<int>(STEP_FINISH);
        }
        pelk::RimoDestroy();
        if (me == 1) {
            EXPECT_EQ(ArenaMappings(), before);
        }
        return 0;
    });
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
}

struct HeldWriter {
    std::atomic<pid_t> writer;
    std::atomic<int> writerRet;
    std::atomic<bool> writerBack;
};

// Three processes gather blocks that rank 1 and rank 2 write into rank 0's output.  In
// the second gather rank 2 stops itself between its last look at the root's abort and its
// write, so the root gives the gather up at the link time-out; once the root returned and
// wrote its output over, rank 2 is continued: it writes nothing into that output, and its
// gather fails.  Before that, the first gather mapped the root's arena in the writers.
TEST(CpuGather, AWriterStoppedBeforeItsWriteWritesNothingOnceItsRootGaveUp) {
    pelk_test::PortBlock ports;
    const std::string table = CpuRankTable(1, 3, ports);
    const uint64_t bytes = 3ULL << 20;  // two of them are more than the area takes
    auto *shared = new (SharedMemory(sizeof(HeldWriter))) HeldWriter();
    ASSERT_NE(shared, nullptr);
    auto results = RunJob(
        3, table,
        [&](uint32_t me) {
            std::vector<uint8_t> in(bytes);
            Fill(in.data(), me, bytes);
            std::vector<uint8_t> out(me == 0 ? bytes * 3 + 1 : 1, 0xEE);
            const int before = ArenaMappings();
            auto stop = std::make_shared<std::atomic<bool>>(false);
            if (me == 2) {
                shared->writer.store(getpid());
                coll_testing::SetHook([stop](coll_testing::Point p) {
                    if (p == coll_testing::Point::WRITER_BEFORE_WRITE && stop->exchange(false)) {
                        raise(SIGSTOP);
                    }
                });
            }
            if (!pelk_test::RanksMeet() ||
                PrepareColl(RIMO_OP_TYPE_GATHER, nullptr, in.data(), out.data(), bytes,
                            PELK_DATA_TYPE_INT8, 0) != PELK_OK) {
                return static_cast<int>(STEP_PREPARE);
            }
            if (RimoGatherByOs(in.data(), bytes, PELK_DATA_TYPE_INT8, out.data(), bytes * 3,
                               PELK_DATA_TYPE_INT8, 0, nullptr, 0) != PELK_OK) {
                return static_cast<int>(STEP_RUN);
            }
            if (me != 0) {
                EXPECT_EQ(ArenaMappings(), before + 1) << "rank " << me;
            }
            stop->store(true);
            const PelkResult ret = RimoGatherByOs(in.data(), bytes, PELK_DATA_TYPE_INT8, out.data(),
                                                  bytes * 3, PELK_DATA_TYPE_INT8, 0, nullptr, 0);
            if (me == 2) {
                shared->writerRet.store(ret);
                shared->writerBack.store(true);
            } else if (me == 0) {
                EXPECT_NE(ret, PELK_OK);
                // The root's caller has its output back and writes into it.
                std::fill(out.begin(), out.end(), 0x11);
                const pid_t writer = shared->writer.load();
                const auto end = Clock::now() + STOPPED_WITHIN;
                while (!pelk_test::ProcessStopped(writer) && Clock::now() < end) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                EXPECT_TRUE(pelk_test::ProcessStopped(writer));
                kill(writer, SIGCONT);
                while (!shared->writerBack.load() && Clock::now() < end + STOPPED_WITHIN) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                EXPECT_TRUE(shared->writerBack.load());
                EXPECT_NE(shared->writerRet.load(), PELK_OK);
                uint64_t changed = 0;
                for (const uint8_t b : out) {
                    changed += b != 0x11 ? 1 : 0;
                }
                EXPECT_EQ(changed, 0u);
            }
            coll_testing::ClearHook();
            pelk::RimoDestroy();
            return 0;
        },
        JobStart{0xFFFFFFFFU, std::to_string(LINK_TIME_OUT_S), std::chrono::seconds(90)});
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
    munmap(shared, sizeof(HeldWriter));
}

// Makes the kernel refuse other processes' writes into this one and this one's writes
// into others: the process becomes undumpable and gives up the right to trace others.
bool RefuseWritesByReference() {
    __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[2] = {};
    if (prctl(PR_SET_DUMPABLE, 0) != 0 || syscall(SYS_capget, &head, caps) != 0) {
        return false;
    }
    const uint32_t bit = 1U << (CAP_SYS_PTRACE % 32);
    caps[CAP_SYS_PTRACE / 32].effective &= ~bit;
    caps[CAP_SYS_PTRACE / 32].permitted &= ~bit;
    return syscall(SYS_capset, &head, caps) == 0;
}

int LinesWith(const std::string &file, const std::string &text) {
    std::ifstream in(file);
    int n = 0;
    for (std::string line; std::getline(in, line);) {
        n += line.find(text) != std::string::npos ? 1 : 0;
    }
    return n;
}

// Four processes gather blocks that their senders write into the root's output, to roots
// 0 and 2; then the kernel refuses every write between them, and the same gathers bring
// the blocks over the links instead, byte-exact.  Each sender tells once per root that
// it cannot write it.
TEST(CpuGather, BlocksTheKernelRefusesToWriteComeOverTheLinks) {
    pelk_test::PortBlock ports;
    const std::string table = CpuRankTable(1, 4, ports);
    pelk_test::TempDir dir("pelk-gather-write");
    const std::string log = dir.File(0);
    setenv("PELK_LOG_LEVEL", "1", 1);
    setenv("PELK_LOG_FILE", log.c_str(), 1);
    const uint64_t bytes = WRITE_BLOCK;
    auto results = RunJob(4, table, [&](uint32_t me) {
        std::vector<uint8_t> in(bytes);
        std::vector<uint8_t> out(bytes * 4 + 1);  // one guard byte
        if (PrepareColl(RIMO_OP_TYPE_GATHER, nullptr, in.data(), out.data(), bytes,
                        PELK_DATA_TYPE_INT8, 0) != PELK_OK) {
            return static_cast<int>(STEP_PREPARE);
        }
        for (uint32_t round = 0; round < 3; ++round) {
            if (round == 1) {
                if (!RefuseWritesByReference()) {
                    return static_cast<int>(STEP_RUN);
                }
                if (Barrier(nullptr, 4) != PELK_OK) {
                    return static_cast<int>(STEP_RUN);
                }
            }
            for (const uint32_t root : {0U, 2U}) {
                const uint32_t who = me + 4 * root + 10 * round;
                Fill(in.data(), who, bytes);
                std::fill(out.begin(), out.end(), 0xEE);
                if (RimoGatherByOs(in.data(), bytes, PELK_DATA_TYPE_INT8, out.data(), bytes * 4,
                                   PELK_DATA_TYPE_INT8, static_cast<int32_t>(root), nullptr,
                                   0) != PELK_OK) {
                    return static_cast<int>(STEP_RUN);
                }
                if (me != root) {
                    continue;
                }
                for (uint32_t r = 0; r < 4; ++r) {
                    EXPECT_EQ(
                        FirstDifference(out.data() + r * bytes, r + 4 * root + 10 * round, bytes),
                        bytes)
                        << "round " << round << " root " << root << " rank " << r;
                }
                EXPECT_EQ(out[bytes * 4], 0xEE) << "round " << round << " root " << root;
            }
        }
        return Finish(4);
    });
    unsetenv("PELK_LOG_LEVEL");
    unsetenv("PELK_LOG_FILE");
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
    EXPECT_EQ(LinesWith(log, "cannot be written"), 6);
}

}  // namespace
}  // namespace cpu_gather_test
