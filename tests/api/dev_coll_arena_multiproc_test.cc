// Device collectives whose buffers are device memory (orlaMalloc), four ranks on one
// server: every byte lands, for blocks on both sides of 64 KiB and of the ring's chunk and
// with blocks of every size in one call; a rank that stops or dies before such a call ends
// the others' call within the link time-out.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "api_fixture.h"
#include "dev_reference.h"
#include "harness/multi_rank.h"
#include "harness/sanitizer.h"
#include "pelk/rimo_api.h"
#include "pelk/rimo_coll_api.h"
#include "runtime/orla_runtime.h"

namespace dev_coll_arena_multiproc_test {
namespace {

using namespace pelk;

// Every collective here moves plain bytes, so a byte offset and an element count are the same
// number.
const auto I8 = PELK_DATA_TYPE_INT8;
constexpr uint32_t RANKS = 4;
// Blocks are tried on both sides of this size.
constexpr uint64_t BOUND = 64ULL << 10;

// Device memory for one call; every byte `fill`.
class DevMem {
public:
    // The allocation is filled with `fill` only when it succeeds; on failure the pointer is null
    // and `Ok` reports it, so callers check `Ok` before touching `Data`.
    DevMem(uint64_t bytes, uint8_t fill) : bytes_(bytes) {
        if (orlaMalloc(&ptr_, bytes, 0) == PELK_OK) {
            std::memset(ptr_, fill, bytes);
        } else {
            ptr_ = nullptr;
        }
    }
    ~DevMem() { (void)orlaFree(ptr_); }
    // The object owns its allocation and frees it in the destructor, so a copy would free the same
    // memory twice; copying is deleted.
    DevMem(const DevMem &) = delete;
    DevMem &operator=(const DevMem &) = delete;
    uint8_t *Data() const { return static_cast<uint8_t *>(ptr_); }
    bool Ok() const { return ptr_ != nullptr; }
    // Scans every byte. The fault test uses it to show that a failed call left its output
    // untouched.
    bool AllAre(uint8_t b) const {
        for (uint64_t i = 0; i < bytes_; ++i) {
            if (Data()[i] != b) {
                return false;
            }
        }
        return true;
    }

private:
    void *ptr_ = nullptr;
    const uint64_t bytes_;
};

// Each ordered rank pair gets its own channel (for example, rank 2 to rank 1 is channel 9) and
// each call its own seed. A byte that lands in the wrong block or comes from an earlier call
// therefore fails the comparison.
uint8_t ByteOf(uint32_t from, uint32_t to, uint64_t i, uint32_t seed) {
    return static_cast<uint8_t>(dev_ref::Value(from * RANKS + to, i, seed));
}

// All-to-all of `block` bytes per rank pair: rank `from` sends ByteOf(from, to, i) to `to`.
int AllToAll(uint32_t me, uint64_t block, uint32_t seed) {
    // The output has one extra byte set to 0xEE after the received blocks. Step 33 checks that it
    // is still 0xEE, so a write past the last block is caught. The return codes 30 to 33 name the
    // step that failed.
    DevMem in(block * RANKS, 0), out(block * RANKS + 1, 0xEE);
    STEP(in.Ok() && out.Ok(), 30);
    for (uint32_t to = 0; to < RANKS; ++to) {
        for (uint64_t i = 0; i < block; ++i) {
            in.Data()[to * block + i] = ByteOf(me, to, i, seed);
        }
    }
    STEP(RimoAlltoAll(in.Data(), block, I8, out.Data(), block, I8, nullptr, nullptr,
                      ("a" + std::to_string(seed)).c_str()) == PELK_OK,
         31);
    for (uint32_t from = 0; from < RANKS; ++from) {
        for (uint64_t i = 0; i < block; ++i) {
            STEP(out.Data()[from * block + i] == ByteOf(from, me, i, seed), 32);
        }
    }
    STEP(out.Data()[block * RANKS] == 0xEE, 33);
    return 0;
}

// All-to-all-v where rank r sends (r + 1 + to) x unit + r bytes to rank `to` (rank 1
// sends nothing to rank 2), blocks packed in rank order: blocks on both sides of
// BOUND in one call.
int AllToAllV(uint32_t me, uint64_t unit, uint32_t seed) {
    // Both sides of every pair compute counts with this one lambda, so the send count on one side
    // always matches the receive count on the other, including the empty pair from rank 1 to rank
    // 2. For example, with unit BOUND / 4 (16384), rank 0 sends 16384 bytes to itself while rank 3
    // sends 7 * 16384 + 3 = 114691 bytes to itself. One call therefore mixes blocks below and
    // above 64 KiB.
    auto bytes = [&](uint32_t from, uint32_t to) -> uint64_t {
        return from == 1 && to == 2 ? 0 : (from + 1 + to) * unit + from;
    };
    // The displacements are running sums of the counts, so blocks lie back to back in rank order.
    // For rank 0 with unit 1, the send counts are 1, 2, 3, 4 and the displacements 0, 1, 3, 6.
    std::vector<uint64_t> sc(RANKS), sd(RANKS), rc(RANKS), rd(RANKS);
    uint64_t sAt = 0, rAt = 0;
    for (uint32_t r = 0; r < RANKS; ++r) {
        sc[r] = bytes(me, r);
        sd[r] = sAt;
        sAt += sc[r];
        rc[r] = bytes(r, me);
        rd[r] = rAt;
        rAt += rc[r];
    }
    DevMem in(sAt, 0), out(rAt + 1, 0xEE);
    STEP(in.Ok() && out.Ok(), 40);
    for (uint32_t to = 0; to < RANKS; ++to) {
        for (uint64_t i = 0; i < sc[to]; ++i) {
            in.Data()[sd[to] + i] = ByteOf(me, to, i, seed);
        }
    }
    STEP(RimoAlltoAllV(in.Data(), sc.data(), sd.data(), I8, out.Data(), rc.data(), rd.data(), I8,
                       nullptr, nullptr, ("v" + std::to_string(seed)).c_str()) == PELK_OK,
         41);
    for (uint32_t from = 0; from < RANKS; ++from) {
        for (uint64_t i = 0; i < rc[from]; ++i) {
            STEP(out.Data()[rd[from] + i] == ByteOf(from, me, i, seed), 42);
        }
    }
    // rAt is the total received, so this is the guard byte just past the packed output.
    STEP(out.Data()[rAt] == 0xEE, 43);
    return 0;
}

// All-gather and broadcast of `block` bytes per rank.
int GatherAndBroadcast(uint32_t me, uint64_t block, uint32_t seed) {
    DevMem in(block, 0), out(block * RANKS, 0);
    STEP(in.Ok() && out.Ok(), 50);
    for (uint64_t i = 0; i < block; ++i) {
        // The destination argument is fixed at 0, so each rank's gathered block depends only on
        // its sender and the seed.
        in.Data()[i] = ByteOf(me, 0, i, seed);
    }
    STEP(RimoAllGather(("g" + std::to_string(seed)).c_str(), in.Data(), out.Data(), block, I8,
                       nullptr, nullptr) == PELK_OK,
         51);
    for (uint32_t from = 0; from < RANKS; ++from) {
        for (uint64_t i = 0; i < block; ++i) {
            STEP(out.Data()[from * block + i] == ByteOf(from, 0, i, seed), 52);
        }
    }
    // After the all-gather every rank holds the same buffer. A broadcast of the whole buffer must
    // therefore leave it unchanged, whichever rank is the source.
    STEP(RimoBroadcast(("b" + std::to_string(seed)).c_str(), out.Data(), block * RANKS, I8, 2,
                       nullptr, nullptr) == PELK_OK,
         53);
    for (uint32_t from = 0; from < RANKS; ++from) {
        for (uint64_t i = 0; i < block; ++i) {
            STEP(out.Data()[from * block + i] == ByteOf(from, 0, i, seed), 54);
        }
    }
    return 0;
}

TEST(DevCollArena, DeviceMemoryBlocksOfEverySizeLandByteExact) {
    pelk_test::PortBlock ports;
    const std::string table = api_fixture::RankTable(1, RANKS, false, ports.Port(1));
    auto results = pelk_test::RunRanksAsProcesses(
        RANKS,
        [&](int rank) {
            const auto me = static_cast<uint32_t>(rank);
            if (api_fixture::InitDeviceWorld(table, rank, RANKS) != 0) {
                return 10;
            }
            // The sizes straddle 64 KiB and include odd lengths. The seed rises once per size (1
            // to 5) and continues at 6 to 8 for the all-to-all-v units, so no two calls share a
            // name or a byte pattern.
            const uint64_t blocks[] = {BOUND - 1, BOUND, BOUND + 7, (256ULL << 10) + 3, 1ULL << 20};
            uint32_t seed = 0;
            for (uint64_t block : blocks) {
                ++seed;
                const int a = AllToAll(me, block, seed);
                STEP(a == 0, a);
                const int g = GatherAndBroadcast(me, block, seed);
                STEP(g == 0, g);
            }
            const uint64_t units[] = {1, BOUND / 4, BOUND / 2};
            for (uint64_t unit : units) {
                const int v = AllToAllV(me, unit, ++seed);
                STEP(v == 0, v);
            }
            RimoDestroy();
            return 0;
        },
        std::chrono::seconds(120));
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
}

// A rank that stops, or dies, before a device-memory all-to-all of large blocks: the
// others fail with a link failure within the link time-out and write nothing of their
// output.
TEST(DevCollArena, AStoppedOrKilledRankEndsTheOthersAllToAllWithinTheLinkTimeOut) {
    // Under a sanitizer everything runs slower, so the link time-out is doubled. The run limit
    // below scales with it as well.
    constexpr int LINK_TIMEOUT_S = pelk_test::UNDER_SANITIZER ? 8 : 4;
    constexpr uint64_t BLOCK = 256ULL << 10;
    constexpr int VICTIM = 3;
    for (const int sig : {SIGSTOP, SIGKILL}) {
        SCOPED_TRACE(sig == SIGSTOP ? "stopped" : "killed");
        pelk_test::PortBlock ports;
        const std::string table = api_fixture::RankTable(1, RANKS, false, ports.Port(1));
        // The pipe is made before the ranks are started so that every rank shares it. The victim
        // passes its process id through it to rank 0.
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
                // A first full all-to-all followed by the meeting ensures every link is built and
                // every rank has finished that call before the victim stops or dies.
                STEP(AllToAll(me, BLOCK, 1) == 0, 11);
                STEP(pelk_test::RanksMeet(), 12);
                if (rank == VICTIM) {
                    const pid_t self = getpid();
                    STEP(write(pidPipe[1], &self, sizeof(self)) == sizeof(self), 13);
                    // With SIGKILL the process ends here. With SIGSTOP it resumes only when rank 0
                    // sends SIGCONT, then tears down and exits 0.
                    raise(sig);
                    RimoDestroy();
                    return 0;
                }
                DevMem in(BLOCK * RANKS, 5), out(BLOCK * RANKS, 0xEE);
                STEP(in.Ok() && out.Ok(), 14);
                const auto start = std::chrono::steady_clock::now();
                const PelkResult ret = RimoAlltoAll(in.Data(), BLOCK, I8, out.Data(), BLOCK, I8,
                                                    nullptr, nullptr, "victim");
                const auto took = std::chrono::steady_clock::now() - start;
                // The other ranks must see a network failure, and must see it within three link
                // time-outs rather than waiting for the run limit.
                STEP(ret == PELK_E_NET, 15);
                STEP(took < std::chrono::seconds(3 * LINK_TIMEOUT_S), 16);
                STEP(out.AllAre(0xEE), 17);
                // Rank 0 reads the process id only after its own call has failed, so the victim
                // stays stopped for the whole of the others' calls. It is then resumed so it can
                // exit normally. After SIGKILL the written id is never read and is dropped when
                // the pipe closes.
                if (rank == 0 && sig == SIGSTOP) {
                    pid_t stopped = 0;
                    STEP(read(pidPipe[0], &stopped, sizeof(stopped)) == sizeof(stopped), 18);
                    kill(stopped, SIGCONT);
                }
                RimoDestroy();
                return 0;
            },
            std::chrono::seconds(60 + 4 * LINK_TIMEOUT_S));
        close(pidPipe[0]);
        close(pidPipe[1]);
        for (const pelk_test::ProcResult &r : results) {
            // Only a killed victim may end by signal. Every other rank, including a stopped victim
            // after it resumes, must exit 0 without a signal or a run time-out.
            if (r.rank == VICTIM && sig == SIGKILL) {
                EXPECT_EQ(r.signal, SIGKILL);
            } else {
                EXPECT_TRUE(r.exitCode == 0 && r.signal == 0 && !r.timedOut)
                    << "rank " << r.rank << " exit " << r.exitCode << " signal " << r.signal;
            }
        }
    }
}

}  // namespace
}  // namespace dev_coll_arena_multiproc_test
