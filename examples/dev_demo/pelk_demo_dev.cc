// Demonstration job of the collectives around the device communicator.
//
// Run without arguments, it writes a rank table of four device ranks on two simulated
// servers (127.0.0.2 and 127.0.0.3, devices 0 and 1 on each), starts four copies of
// itself, one per rank, and waits for them.  Each rank starts the device world from the
// table (RimoInitByString), makes the group of two it belongs to ("pair_a": world ranks
// 0 and 2, "pair_b": 1 and 3, one rank on each server), creates a stream and runs, on
// the world and then on its pair, by group name: all-reduce (float32 sum and bfloat16
// max), all-gather, reduce-scatter (int16 sum), broadcast, all-to-all-v and a send with
// its receive, at 8 B, 1 MiB and 64 MiB.  Every element is checked against a reference
// that each rank computes itself; rank 0 prints the sizes, the slowest rank's time and
// the bandwidths.  At the end one graph-mode all-reduce runs on the world's communicator
// handle.  Exit code 0 when every rank succeeded.
//
// Each copy runs as "--rank N --rank-table FILE"; `--largest 8B|1MiB|64MiB` stops the
// sizes there.  An unknown argument, a missing value, a rank outside the job, a size
// that is not offered or a rank table that is missing ends the program with the usage
// text and exit code 2.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/rimo_group.h"  // groups, communicator handles, process teardown
#include "demo_launch.h"
#include "pelk/rimo_api.h"
#include "pelk/rimo_coll_api.h"
#include "pelk/rimo_mgmt_api.h"
#include "runtime/orla_runtime.h"  // device memory and streams

namespace {

using Clock = std::chrono::steady_clock;

constexpr int RANKS = 4;
constexpr int PER_SERVER = 2;
constexpr int DEADLINE_SECONDS = 150;
using pelk_demo::EXIT_USAGE;
const uint64_t SIZES[] = {8, 1ULL << 20, 64ULL << 20};
const char *const SIZE_NAMES[] = {"8B", "1MiB", "64MiB"};

// ---- Reference values: each rank computes what every other rank contributes. ----

float F32(uint32_t rank, uint64_t i) {
    return static_cast<float>(static_cast<int>((i * 7 + rank * 13) % 201) - 100);
}

// bfloat16 is the upper half of a float32; these small integers are exact in it.
uint16_t ToBf16(float f) {
    uint32_t bits = 0;
    std::memcpy(&bits, &f, 4);
    return static_cast<uint16_t>(bits >> 16);
}
float FromBf16(uint16_t h) {
    const uint32_t bits = static_cast<uint32_t>(h) << 16;
    float f = 0;
    std::memcpy(&f, &bits, 4);
    return f;
}
int Bf16Int(uint32_t rank, uint64_t i) {
    return static_cast<int>((i * 11 + rank * 29) % 255) - 127;
}
uint16_t Bf16(uint32_t rank, uint64_t i) {
    return ToBf16(static_cast<float>(Bf16Int(rank, i)));
}

int16_t I16(uint32_t rank, uint64_t i) {
    return static_cast<int16_t>((i * 5 + rank * 3) % 1000);
}

uint8_t Byte(uint32_t rank, uint64_t i) {
    return static_cast<uint8_t>((i * 131 + rank * 17 + (i >> 12)) & 0xFF);
}

// Bytes rank `from` sends to rank `to` in the all-to-all-v: uneven blocks.
uint64_t A2aBytes(uint32_t from, uint32_t to, uint64_t base) {
    return base - ((from + to) % 2) * (base / 2);
}

// ---- One rank. ----

struct Group {
    const char *name;  // null: the world group
    const char *label;
    uint32_t size;
    uint32_t rank;  // this process's rank in the group
};

struct Row {
    const char *name;
    double busFactor;             // bus bytes per byte of the message
    uint64_t bytes;               // size of the message: the largest buffer of a rank
    PelkResult result = PELK_OK;  // of the calls
    bool checked = false;         // every element equals the reference
};

class Rank {
public:
    Rank(uint32_t world, void *stream, uint8_t *in, uint8_t *out)
        : world_(world), stream_(stream), in_(in), out_(out) {}

    // Runs every operation of `g` at `bytes`; false when a call failed.
    bool RunAll(const Group &g, uint64_t bytes) {
        const uint32_t n = g.size;
        const uint32_t me = g.rank;
        const char *grp = g.name;
        const bool ok =
            Run(
                g, {"all-reduce f32 sum", 2.0 * (n - 1) / n, bytes},
                [&] { FillF32(me, bytes / 4); },
                [&] {
                    return RimoAllReduce("ar_f32", in_, out_, bytes / 4, PELK_DATA_TYPE_FLOAT32,
                                         PELK_REDUCE_OP_SUM, grp, stream_);
                },
                [&] {
                    const float *o = reinterpret_cast<const float *>(out_);
                    for (uint64_t i = 0; i < bytes / 4; ++i) {
                        float want = 0;
                        for (uint32_t r = 0; r < n; ++r) {
                            want += F32(r, i);
                        }
                        if (o[i] != want) {
                            return false;
                        }
                    }
                    return true;
                }) &&
            Run(
                g, {"all-reduce bf16 max", 2.0 * (n - 1) / n, bytes},
                [&] {
                    uint16_t *p = reinterpret_cast<uint16_t *>(in_);
                    for (uint64_t i = 0; i < bytes / 2; ++i) {
                        p[i] = Bf16(me, i);
                    }
                },
                [&] {
                    return RimoAllReduce("ar_bf16", in_, out_, bytes / 2, PELK_DATA_TYPE_BFLOAT16,
                                         PELK_REDUCE_OP_MAX, grp, stream_);
                },
                [&] {
                    const uint16_t *o = reinterpret_cast<const uint16_t *>(out_);
                    for (uint64_t i = 0; i < bytes / 2; ++i) {
                        int want = Bf16Int(0, i);
                        for (uint32_t r = 1; r < n; ++r) {
                            want = std::max(want, Bf16Int(r, i));
                        }
                        if (FromBf16(o[i]) != static_cast<float>(want)) {
                            return false;
                        }
                    }
                    return true;
                }) &&
            Run(
                g, {"all-gather", 1.0 * (n - 1) / n, bytes}, [&] { FillBytes(me, bytes / n); },
                [&] {
                    return RimoAllGather("ag", in_, out_, bytes / n, PELK_DATA_TYPE_UINT8, grp,
                                         stream_);
                },
                [&] {
                    const uint64_t each = bytes / n;
                    for (uint32_t r = 0; r < n; ++r) {
                        if (!SameBytes(out_ + r * each, r, 0, each)) {
                            return false;
                        }
                    }
                    return true;
                }) &&
            Run(
                g, {"reduce-scatter i16 sum", 1.0 * (n - 1) / n, bytes},
                [&] {
                    int16_t *p = reinterpret_cast<int16_t *>(in_);
                    for (uint64_t i = 0; i < bytes / 2; ++i) {
                        p[i] = I16(me, i);
                    }
                },
                [&] {
                    return RimoReduceScatter("rs", in_, out_, bytes / 2 / n, PELK_DATA_TYPE_INT16,
                                             PELK_REDUCE_OP_SUM, grp, stream_);
                },
                [&] {
                    const uint64_t each = bytes / 2 / n;
                    const int16_t *o = reinterpret_cast<const int16_t *>(out_);
                    for (uint64_t i = 0; i < each; ++i) {
                        int want = 0;
                        for (uint32_t r = 0; r < n; ++r) {
                            want += I16(r, me * each + i);
                        }
                        if (o[i] != want) {
                            return false;
                        }
                    }
                    return true;
                }) &&
            Run(
                g, {"broadcast", 1.0, bytes},
                [&] {
                    if (me == n - 1) {
                        FillBytes(me, bytes);
                    } else {
                        std::memset(in_, 0xEE, bytes);
                    }
                },
                [&] {
                    return RimoBroadcast("bc", in_, bytes, PELK_DATA_TYPE_UINT8, n - 1, grp,
                                         stream_);
                },
                [&] { return SameBytes(in_, n - 1, 0, bytes); }) &&
            Run(
                g, {"all-to-all-v", 1.0 * (n - 1) / n, bytes},
                [&] {
                    BuildA2a(me, n, bytes);
                    FillBytes(me, sdispls_[n - 1] + sendCounts_[n - 1]);
                },
                [&] {
                    return RimoAlltoAllV(in_, sendCounts_.data(), sdispls_.data(),
                                         PELK_DATA_TYPE_UINT8, out_, recvCounts_.data(),
                                         rdispls_.data(), PELK_DATA_TYPE_UINT8, grp, stream_,
                                         "a2av");
                },
                [&] {
                    // From rank r: the block r sent to this rank, from its own send layout.
                    for (uint32_t r = 0; r < n; ++r) {
                        uint64_t theirDispl = 0;
                        for (uint32_t to = 0; to < me; ++to) {
                            theirDispl += A2aBytes(r, to, bytes / n);
                        }
                        if (!SameBytes(out_ + rdispls_[r], r, theirDispl, recvCounts_[r])) {
                            return false;
                        }
                    }
                    return true;
                }) &&
            Run(
                g, {"send/receive", 1.0, bytes}, [&] { FillBytes(me, bytes); },
                [&] {
                    // Even ranks send to the next rank, which receives; tag number 7.
                    return me % 2 == 0 ? RimoSend("sr", in_, bytes, PELK_DATA_TYPE_UINT8, me + 1, 7,
                                                  grp, stream_)
                                       : RimoReceive("sr", out_, bytes, PELK_DATA_TYPE_UINT8,
                                                     me - 1, 7, grp, stream_);
                },
                [&] { return me % 2 == 0 || SameBytes(out_, me - 1, 0, bytes); });
        return ok;
    }

    // Checks that failed on this rank.
    uint32_t Wrong() const { return wrong_; }

    // The world-wide maximum of `value` (all ranks call it together).  Device memory is
    // host memory on this system, so a host variable serves as the buffer.
    PelkResult WorldMax(double &value) {
        const PelkResult ret = RimoAllReduce("max", &value, &value, 1, PELK_DATA_TYPE_FLOAT64,
                                             PELK_REDUCE_OP_MAX, nullptr, stream_);
        return ret == PELK_OK ? pelkStreamSynchronize(stream_) : ret;
    }

private:
    // Fills the inputs, runs the operation once to warm up and then `Rounds` times on
    // the clock, waits for the stream, checks the output and has rank 0 print the row
    // with the slowest rank's time.
    bool Run(const Group &g, Row row, const std::function<void()> &fill,
             const std::function<PelkResult()> &op, const std::function<bool()> &check) {
        fill();
        std::memset(out_, 0xEE, row.bytes);
        row.result = op();
        const int rounds = pelk_demo::Rounds(row.bytes);
        const auto start = Clock::now();
        for (int i = 0; i < rounds && row.result == PELK_OK; ++i) {
            row.result = op();
        }
        if (row.result == PELK_OK) {
            row.result = pelkStreamSynchronize(stream_);
        }
        double seconds = std::chrono::duration<double>(Clock::now() - start).count() / rounds;
        row.checked = row.result == PELK_OK && check();
        wrong_ += row.checked ? 0 : 1;
        if (row.result != PELK_OK) {
            std::fprintf(stderr, "rank %u: %s on %s failed with %d\n", world_, row.name, g.label,
                         row.result);
            return false;
        }
        if (WorldMax(seconds) != PELK_OK) {
            return false;
        }
        if (world_ == 0) {
            const double algbw = static_cast<double>(row.bytes) / seconds / 1e9;
            std::printf("%-23s %-7s %8s %12.1f %9.3f %9.3f  %s\n", row.name, g.label,
                        pelk_demo::HumanSize(row.bytes).c_str(), seconds * 1e6, algbw,
                        algbw * row.busFactor, row.checked ? "checked" : "WRONG DATA");
        }
        return true;
    }

    void FillF32(uint32_t me, uint64_t count) {
        float *p = reinterpret_cast<float *>(in_);
        for (uint64_t i = 0; i < count; ++i) {
            p[i] = F32(me, i);
        }
    }
    void FillBytes(uint32_t me, uint64_t bytes) {
        for (uint64_t i = 0; i < bytes; ++i) {
            in_[i] = Byte(me, i);
        }
    }
    static bool SameBytes(const uint8_t *p, uint32_t rank, uint64_t from, uint64_t bytes) {
        for (uint64_t i = 0; i < bytes; ++i) {
            if (p[i] != Byte(rank, from + i)) {
                return false;
            }
        }
        return true;
    }
    // Counts and displacements of the all-to-all-v, packed in rank order on both sides.
    void BuildA2a(uint32_t me, uint32_t n, uint64_t bytes) {
        sendCounts_.assign(n, 0);
        sdispls_.assign(n, 0);
        recvCounts_.assign(n, 0);
        rdispls_.assign(n, 0);
        for (uint32_t r = 0; r < n; ++r) {
            sendCounts_[r] = A2aBytes(me, r, bytes / n);
            recvCounts_[r] = A2aBytes(r, me, bytes / n);
            if (r > 0) {
                sdispls_[r] = sdispls_[r - 1] + sendCounts_[r - 1];
                rdispls_[r] = rdispls_[r - 1] + recvCounts_[r - 1];
            }
        }
    }

    uint32_t world_;
    void *stream_;
    uint8_t *in_;
    uint8_t *out_;
    uint32_t wrong_ = 0;
    std::vector<uint64_t> sendCounts_, sdispls_, recvCounts_, rdispls_;
};

#define DEMO_CHECK(call, what)                                                    \
    do {                                                                          \
        const PelkResult r_ = (call);                                             \
        if (r_ != PELK_OK) {                                                      \
            std::fprintf(stderr, "rank %u: %s failed with %d\n", rank, what, r_); \
            return 1;                                                             \
        }                                                                         \
    } while (0)

int RunRank(const std::string &table, uint32_t rank, uint64_t largest) {
    // Device rank r of a server drives device r % 2 of it; links give up after 30 s.
    setenv("PELK_RT_CURRENT_DEVICE", std::to_string(rank % PER_SERVER).c_str(), 1);
    setenv("PELK_CONNECT_TIMEOUT", "30", 0);
    DEMO_CHECK(RimoInitByString(table.c_str(), std::to_string(rank).c_str(), PELK_WORKMODE_DEVICE),
               "device world start-up");

    // Each rank makes the group it belongs to: one rank on each server.
    const uint32_t members[2] = {rank % PER_SERVER, rank % PER_SERVER + PER_SERVER};
    const char *pairName = rank % PER_SERVER == 0 ? "pair_a" : "pair_b";
    DEMO_CHECK(pelk::RimoCreateGroup(pairName, 2, members), "group creation");
    uint32_t pairRank = 0;
    DEMO_CHECK(RimoGetRankId(pairName, &pairRank), "group rank");

    void *stream = nullptr;
    void *inMem = nullptr;
    void *outMem = nullptr;
    DEMO_CHECK(orlaStreamCreate(&stream, 0), "stream creation");
    DEMO_CHECK(orlaMalloc(&inMem, largest, 0), "device memory");
    DEMO_CHECK(orlaMalloc(&outMem, largest, 0), "device memory");
    Rank r(rank, stream, static_cast<uint8_t *>(inMem), static_cast<uint8_t *>(outMem));

    if (rank == 0) {
        std::printf("%-23s %-7s %8s %12s %9s %9s  %s\n", "operation", "group", "size", "time (us)",
                    "alg GB/s", "bus GB/s", "result");
    }
    const Group groups[] = {{nullptr, "world", RANKS, rank}, {pairName, "pair", 2, pairRank}};
    bool ok = true;
    for (const Group &g : groups) {
        for (uint64_t bytes : SIZES) {
            if (bytes <= largest && ok) {
                ok = r.RunAll(g, bytes);
            }
        }
    }

    // Graph mode: the same all-reduce on the world communicator named by its handle.
    uint32_t graphWrong = 0;
    if (ok) {
        std::shared_ptr<pelk::pelkComm> world;
        DEMO_CHECK(pelk::PelkGetCommHandle(nullptr, world), "communicator handle");
        const int64_t handle = reinterpret_cast<int64_t>(world.get());
        const uint64_t count = std::min<uint64_t>(largest, 1ULL << 20) / 4;
        float *in = static_cast<float *>(inMem);
        float *out = static_cast<float *>(outMem);
        for (uint64_t i = 0; i < count; ++i) {
            in[i] = F32(rank, i);
            out[i] = -1;
        }
        DEMO_CHECK(PelkCommGraphAllReduce("graph_ar", in, out, count, PELK_DATA_TYPE_FLOAT32,
                                          PELK_REDUCE_OP_SUM, handle, stream),
                   "graph-mode all-reduce");
        DEMO_CHECK(pelkStreamSynchronize(stream), "stream");
        for (uint64_t i = 0; i < count; ++i) {
            float want = 0;
            for (uint32_t from = 0; from < RANKS; ++from) {
                want += F32(from, i);
            }
            graphWrong += out[i] == want ? 0 : 1;
        }
        graphWrong = graphWrong == 0 ? 0 : 1;
        if (rank == 0) {
            std::printf("graph mode: PelkCommGraphAllReduce of %s on the world's handle: %s\n",
                        pelk_demo::HumanSize(count * 4).c_str(),
                        graphWrong == 0 ? "checked" : "WRONG DATA");
        }
    }

    // Every rank's count of failed checks, summed on every rank; then the teardown.
    double failed = ok ? r.Wrong() + graphWrong : 1;
    if (!ok ||
        RimoAllReduce("done", &failed, &failed, 1, PELK_DATA_TYPE_FLOAT64, PELK_REDUCE_OP_SUM,
                      nullptr, stream) != PELK_OK ||
        pelkStreamSynchronize(stream) != PELK_OK) {
        failed = 1;
    }
    if (rank == 0) {
        std::printf("results: %s\n", failed == 0 ? "every rank checked every element it received"
                                                 : "SOME DATA WAS WRONG");
    }
    std::fflush(stdout);
    (void)pelk::RimoDestroyGroup(pairName);
    (void)orlaStreamDestroy(stream);
    (void)orlaFree(inMem);
    (void)orlaFree(outMem);
    pelk::RimoDestroy();
    return failed == 0 ? 0 : 1;
}

void Usage(FILE *to) {
    std::fprintf(
        to,
        "usage: pelk_demo_dev [--largest 8B|1MiB|64MiB]   run the whole job: %d device ranks\n"
        "       pelk_demo_dev --rank N --rank-table FILE [--largest 8B|1MiB|64MiB]\n"
        "                                                 run rank N (0..%d) of a job whose\n"
        "                                                 rank table is FILE\n"
        "       pelk_demo_dev --help                      print this text\n"
        "  --largest stops the sizes 8 B, 1 MiB, 64 MiB at the one given (default 64MiB)\n",
        RANKS, RANKS - 1);
}

int UsageError(const std::string &what) {
    std::fprintf(stderr, "pelk_demo_dev: %s\n", what.c_str());
    Usage(stderr);
    return EXIT_USAGE;
}

}  // namespace

int main(int argc, char **argv) {
    const char *rankText = nullptr;
    const char *tableFile = nullptr;
    const char *largestText = SIZE_NAMES[2];
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            Usage(stdout);
            return 0;
        }
        if (arg != "--rank" && arg != "--rank-table" && arg != "--largest") {
            return UsageError("unknown argument " + arg);
        }
        if (i + 1 >= argc) {
            return UsageError(arg + " needs a value");
        }
        (arg == "--rank" ? rankText : arg == "--rank-table" ? tableFile : largestText) = argv[++i];
    }
    uint64_t largest = 0;
    for (size_t s = 0; s < sizeof(SIZES) / sizeof(SIZES[0]); ++s) {
        largest = std::string(largestText) == SIZE_NAMES[s] ? SIZES[s] : largest;
    }
    if (largest == 0) {
        return UsageError(std::string("--largest takes 8B, 1MiB or 64MiB, not ") + largestText);
    }
    if (rankText == nullptr && tableFile == nullptr) {
        const int portBase = pelk_demo::FreePortBase(RANKS, PER_SERVER);
        const std::string path =
            portBase == 0
                ? ""
                : pelk_demo::WriteTempFile(pelk_demo::DeviceRankTable(2, PER_SERVER, portBase));
        if (path.empty()) {
            std::fprintf(stderr, "pelk_demo_dev: no free ports or no rank table file\n");
            return 1;
        }
        std::printf("rank table %s: %d device ranks on 2 simulated servers, ports %d..%d\n",
                    path.c_str(), RANKS, portBase, portBase + 2 * RANKS - 1);
        return pelk_demo::RunJob("/proc/self/exe", RANKS, path, {"--largest", largestText},
                                 DEADLINE_SECONDS)
                   ? 0
                   : 1;
    }
    return pelk_demo::RunOneCopy("pelk_demo_dev", rankText, tableFile, RANKS, UsageError,
                                 [largest](const std::string &table, uint32_t rank) {
                                     return RunRank(table, rank, largest);
                                 });
}
