// One-sided put and get between two processes: bandwidth per size on the IPC road (one
// simulated server) beside memcpy into a mapping both processes share, on the emulated
// RDMA road (two simulated servers) beside one raw loopback TCP stream, and batches of
// 1024 items of 4 KiB in items per second.  All figures come from the same run.
//
// Rank 1 only registers, exchanges and enables, then waits; rank 0 moves the bytes on a
// stream (each batch waits for its fence) and times them.  Buffers are pre-faulted.
// Default sizes 4 KiB to 64 MiB; `--full` (or PELK_BENCH_FULL=1) up to 256 MiB.
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/pelk_comm.h"
#include "fabric_limits.h"
#include "pelk/pelk_one_sided.h"
#include "runtime/orla_runtime.h"

namespace {

using Clock = std::chrono::steady_clock;

// Describes two ranks on two devices. The one-server layout puts both ranks on server0 at
// 127.0.0.2. The two-server layout puts rank r on server r at 127.0.0.(r + 2). Rank r's device
// port is portBase + r.
pelk::tagRankTable Table(bool twoServers, uint16_t portBase) {
    pelk::tagRankTable t;
    t.rankNum = 2;
    t.deviceNum = 2;
    t.serverNum = twoServers ? 2 : 1;
    for (uint32_t r = 0; r < 2; ++r) {
        pelk::tagRankInfo info;
        info.rankId = r;
        info.serverIdx = twoServers ? r : 0;
        info.serverId = "server" + std::to_string(info.serverIdx);
        info.hostIp = pelk::PelkIpAddress("127.0.0." + std::to_string(info.serverIdx + 2));
        info.deviceInfo.devicePhyId = static_cast<int32_t>(r);
        info.deviceInfo.deviceIp.push_back(info.hostIp);
        info.deviceInfo.port = portBase + r;
        t.rankList.push_back(info);
    }
    return t;
}

// `twoServers` picks both the rank-table layout and the reference that main measures.
struct Road {
    const char *name;
    bool twoServers;
};

struct Result {
    double put = 0;  // bytes per second
    double get = 0;
};

// Moves `bytes` in one item per batch, `iters` times; bytes per second.
double Time(pelk::pelkComm *comm, bool put, void *local, void *remote, uint64_t bytes,
            void *stream) {
    // The element type is INT8, so the count of elements equals `bytes`.
    PelkOneSideOpDesc d{local, remote, bytes, PELK_DATA_TYPE_INT8};
    auto once = [&] {
        return put ? PelkBatchPut(comm, 1, &d, 1, stream) : PelkBatchGet(comm, 1, &d, 1, stream);
    };
    // An untimed first transfer. If it or any timed one fails, the size reports 0.
    if (once() != PELK_OK) {
        return 0;
    }
    // About 512 MiB per size. 4 KiB gives 131072 iterations, 64 MiB gives 8, and 256 MiB gives
    // max(3, 2) = 3.
    const uint64_t iters = std::max<uint64_t>(3, (512ULL << 20) / bytes);
    const auto start = Clock::now();
    for (uint64_t i = 0; i < iters; ++i) {
        if (once() != PELK_OK) {
            return 0;
        }
    }
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    return static_cast<double>(bytes) * static_cast<double>(iters) / s;
}

// Items are laid out at consecutive 4 KiB offsets, covering 4 MiB of both local and remote memory,
// so `maxBytes` must be at least 4 MiB. Twenty rounds with no warm-up give 20480 items over the
// elapsed time.
double BatchItemsPerSecond(pelk::pelkComm *comm, bool put, uint8_t *local, uint8_t *remote,
                           void *stream) {
    constexpr uint32_t ITEMS = 1024;
    constexpr uint64_t ITEM = 4096;
    std::vector<PelkOneSideOpDesc> batch;
    for (uint32_t i = 0; i < ITEMS; ++i) {
        batch.push_back({local + i * ITEM, remote + i * ITEM, ITEM, PELK_DATA_TYPE_INT8});
    }
    const int rounds = 20;
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        const PelkResult ret = put ? PelkBatchPut(comm, 1, batch.data(), ITEMS, stream)
                                   : PelkBatchGet(comm, 1, batch.data(), ITEMS, stream);
        if (ret != PELK_OK) {
            return 0;
        }
    }
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    return ITEMS * rounds / s;
}

// Runs in a forked child for one rank. Nonzero returns mark where set-up stopped: 2 for init, 4
// for allocation, 3 for registration, exchange or stream.
int RunRank(const Road &road, uint32_t rank, uint16_t portBase, uint64_t maxBytes, int toPeer,
            int fromPeer, int report) {
    // Set before the comm is created, with overwrite on, so each child starts with this value.
    setenv("PELK_RT_DEVICE_TYPE", "2", 1);
    auto comm = std::make_unique<pelk::pelkComm>(0, 0, "onesided_bench");
    const pelk::tagRankTable table = Table(road.twoServers, portBase);
    TagPELKCollectiveParams params;
    params.rank = rank;
    params.realUserRank = rank;
    params.totalRanks = 2;
    params.logicDevId = static_cast<int32_t>(rank);
    if (comm->init(params, table) != PELK_OK) {
        return 2;
    }
    // The target comes from the device-memory arena (orlaMalloc), which an IPC peer maps.
    void *targetMem = nullptr;
    if (orlaMalloc(&targetMem, maxBytes, 0) != PELK_OK) {
        return 4;
    }
    // Pre-faults the target with 1s, as the local buffer is filled with 2s.
    memset(targetMem, 1, maxBytes);
    auto *target = static_cast<uint8_t *>(targetMem);
    std::vector<uint8_t> local(maxBytes, 2);
    const uint32_t peer = 1 - rank;
    PelkMemDesc mine{};
    PelkMemDesc theirs{};
    PelkMemDescs l{&mine, 1};
    PelkMemDescs r{&theirs, 1};
    uint32_t n = 0;
    PelkMem remote{};
    void *stream = nullptr;
    // Registers this rank's target for the peer and swaps descriptors, requiring exactly one back.
    // It then enables access to the peer's descriptor, which yields `remote.addr` for the
    // transfers. Any failure returns 3.
    if (PelkRegisterMem(comm.get(), peer, PELK_MEM_TYPE_DEVICE, target, maxBytes, &mine) != 0 ||
        PelkExchangeMemDesc(comm.get(), peer, &l, 30, &r, &n) != 0 || n != 1 ||
        PelkEnableMemAccess(comm.get(), &theirs, &remote) != 0 ||
        orlaStreamCreate(&stream, 0) != 0) {
        std::fprintf(stderr, "rank %u: set-up failed\n", rank);
        return 3;
    }
    char token = 0;
    // Rank 1 signals readiness on `toPeer`, then blocks on `fromPeer` until rank 0 writes its
    // closing token.
    if (rank == 1) {
        (void)!write(toPeer, &token, 1);
        (void)!read(fromPeer, &token, 1);  // until rank 0 is done
        (void)orlaStreamDestroy(stream);
        return 0;
    }
    (void)!read(fromPeer, &token, 1);
    std::vector<double> figures;
    // Sizes 4 KiB times powers of 4: eight sizes up to 64 MiB, or ten with `--full`. The
    // put-then-get order must match main's reading of figures[2i] and figures[2i + 1].
    for (uint64_t bytes = 4096; bytes <= maxBytes; bytes *= 4) {
        figures.push_back(Time(comm.get(), true, local.data(), remote.addr, bytes, stream));
        figures.push_back(Time(comm.get(), false, local.data(), remote.addr, bytes, stream));
    }
    auto *rem = static_cast<uint8_t *>(remote.addr);
    // The two batch figures go last, where main reads them.
    figures.push_back(BatchItemsPerSecond(comm.get(), true, local.data(), rem, stream));
    figures.push_back(BatchItemsPerSecond(comm.get(), false, local.data(), rem, stream));
    (void)!write(report, figures.data(), figures.size() * sizeof(double));
    (void)!write(toPeer, &token, 1);
    (void)orlaStreamDestroy(stream);
    return 0;
}

// memcpy into a shared mapping another process holds too; bytes per second.
double SharedCopy(uint64_t bytes) {
    void *shared = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
        return 0;
    }
    memset(shared, 0, bytes);
    const pid_t holder = fork();
    if (holder == 0) {
        pause();
        _exit(0);
    }
    std::vector<uint8_t> src(bytes, 3);
    // The same iteration rule as Time, so both sides move about 512 MiB per size.
    const uint64_t iters = std::max<uint64_t>(3, (512ULL << 20) / bytes);
    double best = 0;
    for (int rep = 0; rep < 3; ++rep) {
        const auto start = Clock::now();
        for (uint64_t i = 0; i < iters; ++i) {
            memcpy(shared, src.data(), bytes);
        }
        const double s = std::chrono::duration<double>(Clock::now() - start).count();
        best = std::max(best, static_cast<double>(bytes) * static_cast<double>(iters) / s);
    }
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    munmap(shared, bytes);
    return best;
}

}  // namespace

int main(int argc, char **argv) {
    // Any value of PELK_BENCH_FULL, even "0", turns on the full size range.
    bool full = std::getenv("PELK_BENCH_FULL") != nullptr;
    for (int i = 1; i < argc; ++i) {
        full = full || std::string(argv[i]) == "--full";
    }
    const uint64_t maxBytes = full ? (256ULL << 20) : (64ULL << 20);
    std::vector<uint64_t> sizes;
    // Must produce the same sizes as the loop in RunRank, because the figures are indexed by
    // position.
    for (uint64_t b = 4096; b <= maxBytes; b *= 4) {
        sizes.push_back(b);
    }
    const Road roads[] = {{"ipc", false}, {"rdma", true}};
    // For example, pid 1234 gives 20000 + 234 * 16 = 23744. The ranks use portBase and portBase +
    // 1, and each road moves the base on by 4.
    uint16_t portBase = static_cast<uint16_t>(20000 + (getpid() % 500) * 16);
    for (const Road &road : roads) {
        // `a` carries tokens from rank 0 to rank 1, `b` from rank 1 to rank 0, and `rep` carries
        // rank 0's figures to this process.
        int a[2];
        int b[2];
        int rep[2];
        if (pipe(a) != 0 || pipe(b) != 0 || pipe(rep) != 0) {
            return 1;
        }
        pid_t pids[2];
        for (uint32_t rank = 0; rank < 2; ++rank) {
            pids[rank] = fork();
            if (pids[rank] == 0) {
                const int to = rank == 0 ? a[1] : b[1];
                const int from = rank == 0 ? b[0] : a[0];
                // _exit keeps the child from running the rest of the parent's loop and its exit
                // handlers.
                _exit(RunRank(road, rank, portBase, maxBytes, to, from, rep[1]));
            }
        }
        // Closing the parent's write end lets the read below see end of file once both children
        // have exited.
        close(rep[1]);
        // Figures that never arrive stay 0 and print as 0.00.
        std::vector<double> figures(sizes.size() * 2 + 2, 0);
        size_t got = 0;
        // Loops because a pipe read may return fewer bytes than asked for.
        while (got < figures.size() * sizeof(double)) {
            const ssize_t n = read(rep[0], reinterpret_cast<char *>(figures.data()) + got,
                                   figures.size() * sizeof(double) - got);
            if (n <= 0) {
                break;
            }
            got += static_cast<size_t>(n);
        }
        for (pid_t p : pids) {
            waitpid(p, nullptr, 0);
        }
        for (int fd : {a[0], a[1], b[0], b[1], rep[0]}) {
            close(fd);
        }
        portBase = static_cast<uint16_t>(portBase + 4);
        std::printf(
            "\n%s road (reference: %s)\n", road.name,
            road.twoServers ? "one raw loopback TCP stream" : "memcpy into a shared mapping");
        std::printf("%12s %12s %12s %12s %10s %10s\n", "bytes", "put GB/s", "get GB/s", "ref GB/s",
                    "put/ref", "get/ref");
        for (size_t i = 0; i < sizes.size(); ++i) {
            // The reference is measured here in the parent, after both ranks have exited, so it
            // does not compete with them.
            const double ref =
                road.twoServers ? pelk_bench::RawTcpBandwidth(sizes[i]) : SharedCopy(sizes[i]);
            const double put = figures[2 * i];
            const double get = figures[2 * i + 1];
            std::printf("%12llu %12.2f %12.2f %12.2f %10.2f %10.2f\n",
                        static_cast<unsigned long long>(sizes[i]), put / 1e9, get / 1e9, ref / 1e9,
                        ref > 0 ? put / ref : 0, ref > 0 ? get / ref : 0);
        }
        // The last two entries are the batch figures that rank 0 wrote after the sizes.
        std::printf("batch of 1024 x 4 KiB: put %.0f items/s, get %.0f items/s\n",
                    figures[sizes.size() * 2], figures[sizes.size() * 2 + 1]);
    }
    return 0;
}
