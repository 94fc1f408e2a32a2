// Demonstration job of one-sided memory.
//
// Run without arguments, it runs two jobs of two device ranks each: on one simulated
// server (127.0.0.2), where the pair reaches each other's memory over IPC, and on two
// (127.0.0.2 and 127.0.0.3), where it goes over emulated RDMA.  For each it writes a
// rank table, starts two copies of itself and waits for them.  Each rank starts the
// device world from the table (RimoInitByString), registers a range of its device
// memory for the other rank (PelkRegisterMem), swaps descriptors with it
// (PelkExchangeMemDesc) and enables the one it received (PelkEnableMemAccess).  Then
// each rank in turn puts into and gets from the other's range 4 KiB, 1 MiB and 64 MiB
// in one item, and a batch of 1,024 items of 4 KiB scattered over the range, on a
// stream, without the other rank taking part.  The owner checks every byte put into its
// range, the getter every byte it got; the rank that moves the bytes prints GB/s of put
// and get beside a plain memcpy of the same size in the same run.  An all-reduce of the
// same world serves as the barrier between the steps.  Exit code 0 when every rank of
// both jobs succeeded.
//
// Each copy runs as "--rank N --rank-table FILE --road ipc|rdma"; `--road` alone runs
// one job, `--largest 4KiB|1MiB|64MiB` stops the sizes there.  An unknown argument, a
// missing value, a rank outside the job, a road or size that is not offered or a rank
// table that is missing ends the program with the usage text and exit code 2.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/rimo_group.h"  // the communicator of a group, process teardown
#include "demo_launch.h"
#include "pelk/pelk_one_sided.h"
#include "pelk/rimo_api.h"
#include "pelk/rimo_coll_api.h"
#include "runtime/orla_runtime.h"  // device memory and streams

namespace {

using Clock = std::chrono::steady_clock;

constexpr int RANKS = 2;
constexpr int DEADLINE_SECONDS = 120;
using pelk_demo::EXIT_USAGE;
constexpr int32_t EXCHANGE_TIMEOUT_S = 30;
const uint64_t SIZES[] = {4ULL << 10, 1ULL << 20, 64ULL << 20};
const char *const SIZE_NAMES[] = {"4KiB", "1MiB", "64MiB"};
constexpr uint32_t BATCH_ITEMS = 1024;
constexpr uint64_t ITEM_BYTES = 4096;

struct Road {
    const char *name;
    const char *title;
    int servers;
    int perServer;
};
const Road ROADS[] = {
    {"ipc", "IPC: two device ranks on one simulated server", 1, 2},
    {"rdma", "emulated RDMA: one device rank on each of two simulated servers", 2, 1},
};

uint8_t Byte(uint32_t seed, uint64_t i) {
    return static_cast<uint8_t>((i * 131 + seed * 29 + (i >> 12)) & 0xFF);
}

void Fill(uint8_t *p, uint64_t bytes, uint32_t seed) {
    for (uint64_t i = 0; i < bytes; ++i) {
        p[i] = Byte(seed, i);
    }
}

bool Same(const uint8_t *p, uint64_t bytes, uint32_t seed) {
    for (uint64_t i = 0; i < bytes; ++i) {
        if (p[i] != Byte(seed, i)) {
            return false;
        }
    }
    return true;
}

double GBps(uint64_t bytes, double seconds) {
    return static_cast<double>(bytes) / seconds / 1e9;
}

class Pair {
public:
    Pair(uint32_t rank, pelk::pelkComm *comm, void *stream, uint8_t *mine, uint64_t rangeBytes,
         uint8_t *remote)
        : rank_(rank),
          peer_(1 - rank),
          comm_(comm),
          stream_(stream),
          mine_(mine),
          remote_(remote),
          local_(rangeBytes),
          copy_(rangeBytes) {}

    // Both ranks call it together: a barrier that sums `wrong` over the pair.  Device
    // memory is host memory on this system, so a host variable serves as the buffer.
    bool Barrier(double &wrong) {
        return RimoAllReduce("barrier", &wrong, &wrong, 1, PELK_DATA_TYPE_FLOAT64,
                             PELK_REDUCE_OP_SUM, nullptr, stream_) == PELK_OK &&
               pelkStreamSynchronize(stream_) == PELK_OK;
    }

    // One size moved by `driver` in one item: both ranks call it.  False when a call
    // failed; wrong_ counts the checks that failed.
    bool OneItem(uint32_t driver, uint64_t bytes, uint32_t seed) {
        PelkOneSideOpDesc item{local_.data(), remote_, bytes, PELK_DATA_TYPE_UINT8};
        return Step(driver, bytes, 1, &item, seed, pelk_demo::HumanSize(bytes));
    }

    // 1,024 items of 4 KiB, the n-th item to the range's (7n mod 1024)-th page.
    bool Batch(uint32_t driver, uint32_t seed) {
        std::vector<PelkOneSideOpDesc> items(BATCH_ITEMS);
        for (uint32_t i = 0; i < BATCH_ITEMS; ++i) {
            items[i] = {local_.data() + i * ITEM_BYTES,
                        remote_ + (i * 7 % BATCH_ITEMS) * ITEM_BYTES, ITEM_BYTES,
                        PELK_DATA_TYPE_UINT8};
        }
        return Step(driver, BATCH_ITEMS * ITEM_BYTES, BATCH_ITEMS, items.data(), seed,
                    "1024 x 4 KiB");
    }

    uint32_t Wrong() const { return wrong_; }

private:
    // The put, then the get, of `items` by `driver` into the other rank's range.  A
    // failed call counts as wrong data; both ranks go through every barrier either way.
    bool Step(uint32_t driver, uint64_t bytes, uint32_t count, PelkOneSideOpDesc *items,
              uint32_t seed, const std::string &what) {
        const bool driving = rank_ == driver;
        double put = 0;
        double get = 0;
        double copy = 0;
        // Put: the owner's range starts cleared; the driver's bytes land in it.
        if (driving) {
            Fill(local_.data(), bytes, seed);
        } else {
            std::memset(mine_, 0, bytes);
        }
        double putWrong = 0;
        bool ok = Barrier(putWrong);
        if (driving) {
            put = Timed(bytes, [&] { return PelkBatchPut(comm_, peer_, items, count, stream_); });
            copy = Timed(bytes, [&] {
                std::memcpy(copy_.data(), local_.data(), bytes);
                return PELK_OK;
            });
            putWrong = put < 0 ? 1 : 0;
        }
        // Once the driver is done, the owner checks every byte: the pages of a batch in
        // their scattered order.
        ok = ok && Barrier(putWrong);
        putWrong = putWrong != 0 || (!driving && !Landed(items, count, seed)) ? 1 : 0;
        ok = ok && Barrier(putWrong);
        // Get: the owner writes new bytes into its range; the driver reads them.
        if (driving) {
            std::memset(local_.data(), 0, bytes);
        } else {
            FillRemoteView(items, count, seed + 1);
        }
        double getWrong = 0;
        ok = ok && Barrier(getWrong);
        if (driving) {
            get = Timed(bytes, [&] { return PelkBatchGet(comm_, peer_, items, count, stream_); });
            getWrong = get < 0 || !Same(local_.data(), bytes, seed + 1) ? 1 : 0;
        }
        ok = ok && Barrier(getWrong);
        wrong_ += (putWrong == 0 ? 0 : 1) + (getWrong == 0 ? 0 : 1);
        if (driving && ok) {
            const char *result = putWrong == 0 && getWrong == 0 ? "checked"
                                 : put < 0 || get < 0           ? "FAILED"
                                 : putWrong != 0                ? "WRONG DATA (put)"
                                                                : "WRONG DATA (get)";
            std::printf("%u -> %u  %-13s %9.3f %9.3f %9.3f  %s\n", rank_, peer_, what.c_str(),
                        GBps(bytes, put), GBps(bytes, get), GBps(bytes, copy), result);
            std::fflush(stdout);
        }
        return ok;
    }

    // Seconds per round of the rounds of `op` for `bytes` after one run off the clock,
    // with the stream drained; negative when a run failed.  Puts and gets are queued on
    // the stream, so the run off the clock is waited for before the clock starts.
    template <typename Op>
    double Timed(uint64_t bytes, const Op &op) {
        const int rounds = pelk_demo::Rounds(bytes);
        PelkResult ret = op();
        ret = ret == PELK_OK ? pelkStreamSynchronize(stream_) : ret;
        const auto start = Clock::now();
        for (int i = 0; i < rounds && ret == PELK_OK; ++i) {
            ret = op();
        }
        ret = ret == PELK_OK ? pelkStreamSynchronize(stream_) : ret;
        if (ret != PELK_OK) {
            std::fprintf(stderr, "rank %u: a transfer to rank %u failed with %d\n", rank_, peer_,
                         ret);
            return -1;
        }
        return std::chrono::duration<double>(Clock::now() - start).count() / rounds;
    }

    // Whether the owner's range holds, at the page each item names, the item's bytes
    // of the driver's buffer.  The item addresses are the driver's view of this range;
    // their offsets are the same in both.
    bool Landed(const PelkOneSideOpDesc *items, uint32_t count, uint32_t seed) const {
        std::vector<uint8_t> want;
        for (uint32_t i = 0; i < count; ++i) {
            const uint64_t at = static_cast<uint8_t *>(items[i].remoteAddr) - remote_;
            const uint64_t from = static_cast<uint8_t *>(items[i].localAddr) - local_.data();
            want.resize(items[i].count);
            for (uint64_t b = 0; b < items[i].count; ++b) {
                want[b] = Byte(seed, from + b);
            }
            if (std::memcmp(mine_ + at, want.data(), want.size()) != 0) {
                return false;
            }
        }
        return true;
    }

    // The owner lays its range out so that the items, got into the driver's buffer,
    // give Byte(seed, 0...) in order.
    void FillRemoteView(const PelkOneSideOpDesc *items, uint32_t count, uint32_t seed) {
        for (uint32_t i = 0; i < count; ++i) {
            const uint64_t at = static_cast<uint8_t *>(items[i].remoteAddr) - remote_;
            const uint64_t from = static_cast<uint8_t *>(items[i].localAddr) - local_.data();
            for (uint64_t b = 0; b < items[i].count; ++b) {
                mine_[at + b] = Byte(seed, from + b);
            }
        }
    }

    uint32_t rank_;
    uint32_t peer_;
    pelk::pelkComm *comm_;
    void *stream_;
    uint8_t *mine_;               // the range this rank registered for the peer
    uint8_t *remote_;             // where this rank reaches the peer's range
    std::vector<uint8_t> local_;  // source of puts, destination of gets
    std::vector<uint8_t> copy_;   // destination of the memcpy beside them
    uint32_t wrong_ = 0;
};

#define DEMO_CHECK(call, what)                                                    \
    do {                                                                          \
        const PelkResult r_ = (call);                                             \
        if (r_ != PELK_OK) {                                                      \
            std::fprintf(stderr, "rank %u: %s failed with %d\n", rank, what, r_); \
            return 1;                                                             \
        }                                                                         \
    } while (0)

int RunRank(const std::string &table, uint32_t rank, const Road &road, uint64_t largest) {
    // Device type 2: ranks of one server reach each other over IPC, others over RDMA.
    setenv("PELK_RT_DEVICE_TYPE", "2", 1);
    setenv("PELK_RT_CURRENT_DEVICE", std::to_string(rank % road.perServer).c_str(), 1);
    setenv("PELK_CONNECT_TIMEOUT", "30", 0);
    DEMO_CHECK(RimoInitByString(table.c_str(), std::to_string(rank).c_str(), PELK_WORKMODE_DEVICE),
               "device world start-up");
    std::shared_ptr<pelk::pelkComm> world;
    DEMO_CHECK(pelk::PelkGetCommHandle(nullptr, world), "world communicator");
    pelk::pelkComm *comm = world.get();
    const uint32_t peer = 1 - rank;

    // The range the peer reaches: device memory, at least one page per batch item.
    const uint64_t rangeBytes = std::max<uint64_t>(largest, BATCH_ITEMS * ITEM_BYTES);
    void *range = nullptr;
    void *stream = nullptr;
    DEMO_CHECK(orlaMalloc(&range, rangeBytes, 0), "device memory");
    DEMO_CHECK(orlaStreamCreate(&stream, 0), "stream creation");
    PelkMemDesc mine{};
    DEMO_CHECK(PelkRegisterMem(comm, peer, PELK_MEM_TYPE_DEVICE, range, rangeBytes, &mine),
               "registration");
    PelkMemDesc theirs{};
    PelkMemDescs out{&mine, 1};
    PelkMemDescs in{&theirs, 1};
    uint32_t received = 0;
    DEMO_CHECK(PelkExchangeMemDesc(comm, peer, &out, EXCHANGE_TIMEOUT_S, &in, &received),
               "descriptor exchange");
    if (received != 1) {
        std::fprintf(stderr, "rank %u: %u descriptors received, not 1\n", rank, received);
        return 1;
    }
    PelkMem remote{};
    DEMO_CHECK(PelkEnableMemAccess(comm, &theirs, &remote), "access");
    if (remote.size < rangeBytes) {
        std::fprintf(stderr, "rank %u: the peer's range has %llu bytes\n", rank,
                     static_cast<unsigned long long>(remote.size));
        return 1;
    }

    Pair pair(rank, comm, stream, static_cast<uint8_t *>(range), rangeBytes,
              static_cast<uint8_t *>(remote.addr));
    if (rank == 0) {
        std::printf("ranks   %-13s %9s %9s %9s  %s\n", "size", "put GB/s", "get GB/s", "memcpy",
                    "result");
        std::fflush(stdout);
    }
    bool ok = true;
    uint32_t seed = 1;
    for (uint32_t driver = 0; driver < RANKS && ok; ++driver) {
        for (uint64_t bytes : SIZES) {
            ok = ok && (bytes > largest || pair.OneItem(driver, bytes, seed += 2));
        }
        ok = ok && pair.Batch(driver, seed += 2);
    }

    // Both ranks are done with each other's range before either closes its own.
    double failed = ok ? pair.Wrong() : 1;
    if (!pair.Barrier(failed)) {
        failed = 1;
    }
    DEMO_CHECK(PelkDisableMemAccess(comm, &theirs), "disabling access");
    DEMO_CHECK(PelkDeregisterMem(comm, &mine), "deregistration");
    if (rank == 0) {
        std::printf("results: %s\n", failed == 0 ? "every rank checked every byte put and got"
                                                 : "SOME DATA WAS WRONG");
    }
    std::fflush(stdout);
    (void)orlaStreamDestroy(stream);
    world.reset();
    pelk::RimoDestroy();
    (void)orlaFree(range);
    return failed == 0 ? 0 : 1;
}

void Usage(FILE *to) {
    std::fprintf(
        to,
        "usage: pelk_demo_onesided [--road ipc|rdma] [--largest 4KiB|1MiB|64MiB]\n"
        "           run the jobs of both roads (or of the one given): %d device ranks each\n"
        "       pelk_demo_onesided --rank N --rank-table FILE --road ipc|rdma [--largest ...]\n"
        "           run rank N (0..%d) of a job whose rank table is FILE\n"
        "       pelk_demo_onesided --help\n"
        "           print this text\n"
        "  --largest stops the sizes 4 KiB, 1 MiB, 64 MiB at the one given (default 64MiB)\n",
        RANKS, RANKS - 1);
}

int UsageError(const std::string &what) {
    std::fprintf(stderr, "pelk_demo_onesided: %s\n", what.c_str());
    Usage(stderr);
    return EXIT_USAGE;
}

// Runs the job of one road; true when both ranks succeeded.
bool RunJob(const Road &road, const char *largestText) {
    const int portBase = pelk_demo::FreePortBase(RANKS, road.perServer);
    const std::string path = portBase == 0 ? ""
                                           : pelk_demo::WriteTempFile(pelk_demo::DeviceRankTable(
                                                 road.servers, road.perServer, portBase));
    if (path.empty()) {
        std::fprintf(stderr, "pelk_demo_onesided: no free ports or no rank table file\n");
        return false;
    }
    std::printf("== %s (rank table %s)\n", road.title, path.c_str());
    return pelk_demo::RunJob("/proc/self/exe", RANKS, path,
                             {"--road", road.name, "--largest", largestText}, DEADLINE_SECONDS);
}

}  // namespace

int main(int argc, char **argv) {
    const char *rankText = nullptr;
    const char *tableFile = nullptr;
    const char *roadText = nullptr;
    const char *largestText = SIZE_NAMES[2];
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            Usage(stdout);
            return 0;
        }
        const char **value = arg == "--rank"         ? &rankText
                             : arg == "--rank-table" ? &tableFile
                             : arg == "--road"       ? &roadText
                             : arg == "--largest"    ? &largestText
                                                     : nullptr;
        if (value == nullptr) {
            return UsageError("unknown argument " + arg);
        }
        if (i + 1 >= argc) {
            return UsageError(arg + " needs a value");
        }
        *value = argv[++i];
    }
    uint64_t largest = 0;
    for (size_t s = 0; s < sizeof(SIZES) / sizeof(SIZES[0]); ++s) {
        largest = std::string(largestText) == SIZE_NAMES[s] ? SIZES[s] : largest;
    }
    if (largest == 0) {
        return UsageError(std::string("--largest takes 4KiB, 1MiB or 64MiB, not ") + largestText);
    }
    const Road *road = nullptr;
    for (const Road &r : ROADS) {
        road = roadText != nullptr && std::string(roadText) == r.name ? &r : road;
    }
    if (roadText != nullptr && road == nullptr) {
        return UsageError(std::string("--road takes ipc or rdma, not ") + roadText);
    }
    if (rankText == nullptr && tableFile == nullptr) {
        bool ok = true;
        for (const Road &r : ROADS) {
            if (road == nullptr || road == &r) {
                ok = RunJob(r, largestText) && ok;
            }
        }
        return ok ? 0 : 1;
    }
    if (rankText != nullptr && tableFile != nullptr && road == nullptr) {
        return UsageError("--rank needs --road");
    }
    return pelk_demo::RunOneCopy("pelk_demo_onesided", rankText, tableFile, RANKS, UsageError,
                                 [road, largest](const std::string &table, uint32_t rank) {
                                     return RunRank(table, rank, *road, largest);
                                 });
}
