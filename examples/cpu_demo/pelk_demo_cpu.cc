// Demonstration job of the CPU communicator.
//
// Run without arguments, it writes a cluster description of four host processes on two
// simulated servers (127.0.0.2 and 127.0.0.3), starts four copies of itself, one per
// rank, and waits for them.  Each rank starts the CPU world from the description, then
// runs broadcast and gather from 8 bytes to 64 MiB and send/receive between the servers,
// checks every byte it receives; rank 0 prints the sizes, times, bandwidth and whether
// every rank's checks passed.  Exit code 0 when every rank succeeded.  Each copy runs
// as "--rank N --cluster FILE"; an unknown argument, a missing value, a rank outside
// the job or a cluster file that is missing ends the program with the usage text and
// exit code 2.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/rimo_group.h"
#include "cpu_requests.h"
#include "demo_launch.h"
#include "free_ports.h"
#include "pelk/rimo_cpu_api.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int RANKS = 4;
constexpr int PER_SERVER = 2;
constexpr int DEADLINE_SECONDS = 120;

// The description of the job is a cluster file, passed with --cluster.
constexpr pelk_demo::TableOption CLUSTER_OPTION{"--cluster", "cluster file"};

using pelk_demo::ServerIp;

// A free block of RANKS ports below the ephemeral range, or 0.
int FreePortBase() {
    for (int base = 24000 + (getpid() % 64) * 16; base < 32000; base += 16) {
        bool free = true;
        for (int r = 0; r < RANKS && free; ++r) {
            free = pelk_support::CanBind(ServerIp(r / PER_SERVER), base + r);
        }
        if (free) {
            return base;
        }
    }
    return 0;
}

std::string ClusterDescription(int portBase) {
    std::ostringstream s;
    s << "{\"status\": \"completed\", \"deploy_mode\": 0, \"server_count\": " << RANKS / PER_SERVER
      << ", \"server_list\": [";
    for (int server = 0; server < RANKS / PER_SERVER; ++server) {
        s << (server ? ", " : "") << "{\"server_id\": \"server-" << server << "\", \"host_ip\": \""
          << ServerIp(server) << "\", \"device\": [";
        for (int i = 0; i < PER_SERVER; ++i) {
            const int rank = server * PER_SERVER + i;
            s << (i ? ", " : "") << "{\"rank_id\": " << rank
              << ", \"host_port\": " << portBase + rank << "}";
        }
        s << "]}";
    }
    s << "]}";
    return s.str();
}

uint8_t Pattern(uint32_t rank, uint64_t i) {
    return static_cast<uint8_t>((i * 131 + rank * 17 + (i >> 12)) & 0xFF);
}

void Fill(std::vector<uint8_t> &v, uint32_t rank, uint64_t offset = 0) {
    for (uint64_t i = 0; i < v.size(); ++i) {
        v[i] = Pattern(rank, i + offset);
    }
}

bool Check(const uint8_t *p, uint64_t n, uint32_t rank) {
    for (uint64_t i = 0; i < n; ++i) {
        if (p[i] != Pattern(rank, i)) {
            return false;
        }
    }
    return true;
}

using pelk_demo::PrepareColl;
using pelk_demo::PrepareP2p;

// Polls a prepare until its links are ready (the handle is then released).
PelkResult WaitPrepared(void *handle) {
    const auto end = Clock::now() + std::chrono::seconds(30);
    uint32_t status = RIMO_PREPARE_STATUS_RUNNING;
    while (status == RIMO_PREPARE_STATUS_RUNNING && Clock::now() < end) {
        const PelkResult ret = RimoPrepareQuery(handle, &status);
        if (ret != PELK_OK) {
            return ret;
        }
        if (status == RIMO_PREPARE_STATUS_RUNNING) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    if (status != RIMO_PREPARE_STATUS_READY) {
        uint32_t ignored = 0;
        (void)RimoPrepareCancel(handle, &ignored);
        return PELK_E_NET;
    }
    return PELK_OK;
}

double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

const char *HumanSize(uint64_t bytes, char *buf, size_t len) {
    if (bytes >= (1ULL << 20)) {
        std::snprintf(buf, len, "%llu MiB", static_cast<unsigned long long>(bytes >> 20));
    } else if (bytes >= (1ULL << 10)) {
        std::snprintf(buf, len, "%llu KiB", static_cast<unsigned long long>(bytes >> 10));
    } else {
        std::snprintf(buf, len, "%llu B", static_cast<unsigned long long>(bytes));
    }
    return buf;
}

#define DEMO_CHECK(call, what)                                                    \
    do {                                                                          \
        const PelkResult r_ = (call);                                             \
        if (r_ != PELK_OK) {                                                      \
            std::fprintf(stderr, "rank %u: %s failed with %d\n", rank, what, r_); \
            return 1;                                                             \
        }                                                                         \
    } while (0)

// Average time of `iters` runs of `op` (after one run that is not timed).
template <typename Op>
PelkResult Timed(int iters, double &seconds, const Op &op) {
    PelkResult ret = op();
    const auto start = Clock::now();
    for (int i = 0; i < iters && ret == PELK_OK; ++i) {
        ret = op();
    }
    seconds = Seconds(start) / iters;
    return ret;
}

int RunRank(const std::string &table, uint32_t rank) {
    PelkCpuCommConfig config{};
    config.execTimeOut = 60;
    DEMO_CHECK(PelkCpuCommInitClusterInfoMemConfig(table.c_str(), rank, &config), "world start-up");
    const uint64_t sizes[] = {8, 4ULL << 10, 1ULL << 20, 16ULL << 20, 64ULL << 20};
    const uint64_t largest = sizes[sizeof(sizes) / sizeof(sizes[0]) - 1];
    std::vector<uint8_t> buf(largest);
    std::vector<uint8_t> mine(largest);
    std::vector<uint8_t> gathered(rank == 0 ? largest * RANKS : 0);
    Fill(mine, rank + 1);
    uint32_t wrong = 0;  // checks of this rank that failed
    char name[32];
    if (rank == 0) {
        std::printf("%-14s %-8s %12s %10s  %s\n", "operation", "size", "time (us)", "GB/s",
                    "result");
    }
    for (uint64_t bytes : sizes) {
        // Broadcast from rank 0; every rank checks what it got.
        DEMO_CHECK(PrepareColl(RIMO_OP_TYPE_BROADCAST, buf.data(), nullptr, bytes, 0),
                   "broadcast prepare");
        if (rank == 0) {
            std::memcpy(buf.data(), mine.data(), bytes);  // rank 0's data is pattern 1
        } else {
            std::memset(buf.data(), 0, bytes);
        }
        const int iters = bytes >= (16ULL << 20) ? 5 : (bytes >= (1ULL << 20) ? 20 : 200);
        double secs = 0;
        DEMO_CHECK(Timed(iters, secs,
                         [&] {
                             return RimoBcastByOS(buf.data(), bytes, PELK_DATA_TYPE_UINT8, 0,
                                                  nullptr, 0);
                         }),
                   "broadcast");
        const bool bcastOk = Check(buf.data(), bytes, 1);
        wrong += bcastOk ? 0 : 1;
        if (rank == 0) {
            std::printf("%-14s %-8s %12.1f %10.2f  %s\n", "broadcast",
                        HumanSize(bytes, name, sizeof(name)), secs * 1e6, bytes / secs / 1e9,
                        bcastOk ? "checked" : "WRONG DATA");
        }

        // Gather to rank 0; rank 0 checks every block.
        DEMO_CHECK(PrepareColl(RIMO_OP_TYPE_GATHER, mine.data(),
                               rank == 0 ? gathered.data() : nullptr, bytes, 0),
                   "gather prepare");
        DEMO_CHECK(Timed(iters, secs,
                         [&] {
                             return RimoGatherByOs(mine.data(), bytes, PELK_DATA_TYPE_UINT8,
                                                   rank == 0 ? gathered.data() : nullptr,
                                                   bytes * RANKS, PELK_DATA_TYPE_UINT8, 0, nullptr,
                                                   0);
                         }),
                   "gather");
        if (rank == 0) {
            bool ok = true;
            for (uint32_t from = 0; from < RANKS; ++from) {
                ok = ok && Check(gathered.data() + from * bytes, bytes, from + 1);
            }
            wrong += ok ? 0 : 1;
            // The root takes in (ranks - 1) blocks.
            std::printf("%-14s %-8s %12.1f %10.2f  %s\n", "gather",
                        HumanSize(bytes, name, sizeof(name)), secs * 1e6,
                        static_cast<double>(bytes) * (RANKS - 1) / secs / 1e9,
                        ok ? "checked" : "WRONG DATA");
        }
    }

    // Send/receive across the servers: rank 0 and rank 2 bounce a buffer (the round
    // trip is timed at rank 0), rank 3 sends to rank 1 at the same time.
    const uint64_t p2pBytes = 8ULL << 20;
    std::vector<uint8_t> p2p(p2pBytes);
    double secs = 0;
    if (rank == 0 || rank == 2) {
        const uint32_t peer = 2 - rank;
        // Both sides queue both directions, then wait: the links are built together.
        void *sendHandle = nullptr;
        void *recvHandle = nullptr;
        DEMO_CHECK(PrepareP2p(RIMO_OP_TYPE_SEND, 7, peer, p2p.data(), p2pBytes, sendHandle),
                   "send prepare");
        DEMO_CHECK(PrepareP2p(RIMO_OP_TYPE_RECEIVE, 7, peer, p2p.data(), p2pBytes, recvHandle),
                   "receive prepare");
        DEMO_CHECK(WaitPrepared(sendHandle), "send prepare");
        DEMO_CHECK(WaitPrepared(recvHandle), "receive prepare");
        if (rank == 0) {
            Fill(p2p, 1);
        }
        const int iters = 10;
        DEMO_CHECK(Timed(iters, secs,
                         [&] {
                             PelkResult ret = PELK_OK;
                             if (rank == 0) {
                                 ret = RimoSendByOS(p2p.data(), p2pBytes, PELK_DATA_TYPE_UINT8,
                                                    peer, 7, nullptr);
                             }
                             if (ret == PELK_OK) {
                                 ret = RimoReceiveByOS(p2p.data(), p2pBytes, PELK_DATA_TYPE_UINT8,
                                                       peer, 7, nullptr);
                             }
                             if (ret == PELK_OK && rank == 2) {
                                 ret = RimoSendByOS(p2p.data(), p2pBytes, PELK_DATA_TYPE_UINT8,
                                                    peer, 7, nullptr);
                             }
                             return ret;
                         }),
                   "send/receive");
        const bool ok = Check(p2p.data(), p2pBytes, 1);
        wrong += ok ? 0 : 1;
        if (rank == 0) {
            std::printf("%-14s %-8s %12.1f %10.2f  %s\n", "send/receive",
                        HumanSize(p2pBytes, name, sizeof(name)), secs * 1e6,
                        2.0 * p2pBytes / secs / 1e9,
                        ok ? "checked (round trip 0 <-> 2)" : "WRONG DATA");
        }
    } else {
        const bool sender = rank == 3;
        const uint32_t peer = sender ? 1 : 3;
        void *handle = nullptr;
        DEMO_CHECK(PrepareP2p(sender ? RIMO_OP_TYPE_SEND : RIMO_OP_TYPE_RECEIVE, 9, peer,
                              p2p.data(), p2pBytes, handle),
                   "send/receive prepare");
        DEMO_CHECK(WaitPrepared(handle), "send/receive prepare");
        if (sender) {
            Fill(p2p, 4);
            DEMO_CHECK(RimoSendByOS(p2p.data(), p2pBytes, PELK_DATA_TYPE_UINT8, peer, 9, nullptr),
                       "send");
        } else {
            DEMO_CHECK(
                RimoReceiveByOS(p2p.data(), p2pBytes, PELK_DATA_TYPE_UINT8, peer, 9, nullptr),
                "receive");
            wrong += Check(p2p.data(), p2pBytes, 4) ? 0 : 1;
        }
    }

    // Every rank reports its checks to rank 0; then everyone is done before the links
    // close.
    std::vector<uint32_t> reports(RANKS);
    DEMO_CHECK(PrepareColl(RIMO_OP_TYPE_GATHER, &wrong, reports.data(), 4, 0), "final prepare");
    DEMO_CHECK(RimoGatherByOs(&wrong, 4, PELK_DATA_TYPE_UINT8, reports.data(), 4 * RANKS,
                              PELK_DATA_TYPE_UINT8, 0, nullptr, 0),
               "final gather");
    uint8_t token = 1;
    DEMO_CHECK(PrepareColl(RIMO_OP_TYPE_BROADCAST, &token, nullptr, 1, 0), "final prepare");
    DEMO_CHECK(RimoBcastByOS(&token, 1, PELK_DATA_TYPE_UINT8, 0, nullptr, 0), "final broadcast");
    uint32_t failedChecks = 0;
    for (uint32_t r : reports) {
        failedChecks += r;
    }
    if (rank == 0) {
        std::printf("results: %s\n", failedChecks == 0 ? "every rank checked every byte it received"
                                                       : "SOME DATA WAS WRONG");
    }
    std::fflush(stdout);
    pelk::RimoDestroy();
    return wrong == 0 && failedChecks == 0 ? 0 : 1;
}

int Launch(const char *self) {
    const int portBase = FreePortBase();
    if (portBase == 0) {
        std::fprintf(stderr, "no free ports\n");
        return 1;
    }
    const std::string path =
        pelk_demo::WriteTempFile(ClusterDescription(portBase), "/tmp/pelk_demo_cluster_XXXXXX");
    if (path.empty()) {
        return 1;
    }
    std::printf("cluster description %s: %d host processes on %d simulated servers, ports %d..%d\n",
                path.c_str(), RANKS, RANKS / PER_SERVER, portBase, portBase + RANKS - 1);
    return pelk_demo::RunJob(self, RANKS, path, {}, DEADLINE_SECONDS, CLUSTER_OPTION) ? 0 : 1;
}

using pelk_demo::EXIT_USAGE;

void Usage(FILE *to) {
    std::fprintf(to,
                 "usage: pelk_demo_cpu                          run the whole job: %d ranks\n"
                 "       pelk_demo_cpu --rank N --cluster FILE  run rank N (0..%d) of a job\n"
                 "                                              whose cluster description is FILE\n"
                 "       pelk_demo_cpu --help                   print this text\n",
                 RANKS, RANKS - 1);
}

// A usage error: what is wrong, then the usage text, on standard error.
int UsageError(const std::string &what) {
    std::fprintf(stderr, "pelk_demo_cpu: %s\n", what.c_str());
    Usage(stderr);
    return EXIT_USAGE;
}

}  // namespace

int main(int argc, char **argv) {
    const char *rankText = nullptr;
    const char *cluster = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            Usage(stdout);
            return 0;
        }
        if (arg != "--rank" && arg != "--cluster") {
            return UsageError("unknown argument " + arg);
        }
        if (i + 1 >= argc) {
            return UsageError(arg + " needs a value");
        }
        (arg == "--rank" ? rankText : cluster) = argv[++i];
    }
    if (rankText == nullptr && cluster == nullptr) {
        return Launch("/proc/self/exe");
    }
    return pelk_demo::RunOneCopy("pelk_demo_cpu", rankText, cluster, RANKS, UsageError, RunRank,
                                 CLUSTER_OPTION);
}
