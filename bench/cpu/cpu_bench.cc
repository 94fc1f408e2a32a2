// CPU communicator benchmarks: broadcast and gather bus bandwidth and time per operation
// for 2, 4 and 8 host processes, and the send/receive round trip, next to raw loopback
// TCP and memcpy measured in the same run.  The closing table puts them side by side.
//
// Each job runs as forked processes, half on simulated server 127.0.0.2 and half on
// 127.0.0.3 (shared memory inside a server, TCP between them), started once per rank
// count and driven over pipes.  A case is prepared once, and its first operation (which
// sets its areas up) runs before the timing.  A batch is timed at rank 0: back-to-back
// operations closed by a barrier; a figure is the best of the timed batches, as
// bench/peers times the peers.  Bus bandwidth: a broadcast moves its buffer to every
// rank (size / time); a gather brings (ranks - 1) blocks into the root.
//
// Default run: 8 B to 16 MiB.  `--full` (or PELK_BENCH_FULL=1): 8 B to 256 MiB in steps
// of 4x (gathers up to the size whose buffers stay within 4 GiB on the host).  `--goals`:
// 8 B, 1 MiB and 64 MiB only.  ReadersLimit: 1, 3 and 7 threads that copy the largest
// size at once, as the readers of a 2, 4 and 8-rank broadcast inside a server do (the
// bus bandwidth such a broadcast can reach at best on this machine).  `--servers 1`: every rank of
// the collectives on one simulated server (shared memory only; default 2).  Idle: the CPU time the
// busiest rank of an idle world spends in one second, as a share of one core.  PELK_BENCH_BATCH_MAX
// raises (or lowers) the 200 operations a timed batch of small operations runs, for
// steadier figures and for profiles; PELK_BENCH_BATCH_MIN raises the 2 operations a batch of
// large operations runs at least.  PELK_BENCH_CPUS="a,b,...": rank r of every job runs on
// CPU r of the list, so that two builds compared on a shared machine use the same cores
// (the 8-byte round trip depends on which two cores the ranks share more than on most
// changes).  EntryCost: an 8-byte broadcast of a world of one rank, which waits for
// nobody (what the layers of every call cost).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cpu_bench_rank.h"
#include "fabric_limits.h"
#include "free_ports.h"
#include "pelk/rimo_cpu_api.h"

namespace {

using namespace cpu_bench;

uint32_t g_servers = 2;  // simulated servers of the collectives' jobs

std::string ServerIp(int server) {
    return "127.0.0." + std::to_string(server + 2);
}

// ---- The job: forked ranks driven over socket pairs ----

class Job {
public:
    Job(uint32_t ranks, uint32_t servers) : ranks_(ranks), servers_(servers) {}
    ~Job() { Stop(); }

    bool Start() {
        const int base = FreePortBase();
        if (base == 0) {
            return false;
        }
        const std::string table = Table(base);
        std::fflush(stdout);
        std::fflush(stderr);
        for (uint32_t r = 0; r < ranks_; ++r) {
            int sv[2];
            if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
                return false;
            }
            const pid_t pid = fork();
            if (pid == 0) {
                close(sv[0]);
                for (int fd : fds_) {
                    close(fd);
                }
                _exit(WorkerMain(table, r, ranks_, sv[1]));
            }
            close(sv[1]);
            pids_.push_back(pid);
            fds_.push_back(sv[0]);
        }
        for (int fd : fds_) {
            Reply reply;
            if (!ReadFull(fd, &reply, sizeof(reply)) || reply.ret != PELK_OK) {
                return false;
            }
        }
        return true;
    }

    bool Run(const Command &c, Reply &rank0) {
        for (int fd : fds_) {
            if (!WriteFull(fd, &c, sizeof(c))) {
                return false;
            }
        }
        bool ok = true;
        for (size_t r = 0; r < fds_.size(); ++r) {
            Reply reply;
            ok = ReadFull(fds_[r], &reply, sizeof(reply)) && reply.ret == PELK_OK && ok;
            if (r == 0) {
                rank0 = reply;
            } else if (c.op == OP_IDLE) {
                rank0.seconds = std::max(rank0.seconds, reply.seconds);  // the busiest rank
            }
        }
        return ok;
    }

    void Stop() {
        Command quit;
        quit.op = OP_QUIT;
        for (int fd : fds_) {
            (void)WriteFull(fd, &quit, sizeof(quit));
        }
        const auto end = Clock::now() + std::chrono::seconds(20);
        for (pid_t pid : pids_) {
            int status = 0;
            while (waitpid(pid, &status, WNOHANG) == 0) {
                if (Clock::now() > end) {
                    kill(pid, SIGKILL);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
        for (int fd : fds_) {
            close(fd);
        }
        fds_.clear();
        pids_.clear();
    }

private:
    uint32_t ServerOf(uint32_t r) const { return r * servers_ / ranks_; }

    // A block of free ports below the ephemeral range.
    int FreePortBase() const {
        for (int base = 26000 + (getpid() % 32) * 32; base < 32000; base += 32) {
            bool free = true;
            for (uint32_t r = 0; r < ranks_ && free; ++r) {
                free = pelk_support::CanBind(ServerIp(static_cast<int>(ServerOf(r))),
                                             base + static_cast<int>(r));
            }
            if (free) {
                return base;
            }
        }
        return 0;
    }

    std::string Table(int base) const {
        const int servers = static_cast<int>(servers_);
        std::ostringstream s;
        s << "{\"status\": \"completed\", \"server_count\": " << servers << ", \"server_list\": [";
        for (int server = 0; server < servers; ++server) {
            s << (server != 0 ? ", " : "") << "{\"server_id\": \"server-" << server
              << "\", \"host_ip\": \"" << ServerIp(server) << "\", \"device\": [";
            bool first = true;
            for (uint32_t r = 0; r < ranks_; ++r) {
                if (ServerOf(r) != static_cast<uint32_t>(server)) {
                    continue;
                }
                s << (first ? "" : ", ") << "{\"rank_id\": " << r
                  << ", \"host_port\": " << base + static_cast<int>(r) << "}";
                first = false;
            }
            s << "]}";
        }
        s << "]}";
        return s.str();
    }

    const uint32_t ranks_;
    const uint32_t servers_;
    std::vector<pid_t> pids_;
    std::vector<int> fds_;
};

// One job at a time: asking for another layout stops the running one.  Ranks are spread
// evenly over `servers` simulated servers.
Job *JobOf(uint32_t ranks, uint32_t servers = g_servers) {
    static std::unique_ptr<Job> job;
    static uint32_t current = 0;
    const uint32_t layout = ranks * 16 + servers;
    if (job != nullptr && current == layout) {
        return job.get();
    }
    job.reset();
    current = 0;
    if (ranks == 0) {
        return nullptr;
    }
    job = std::make_unique<Job>(ranks, servers);
    current = layout;
    if (!job->Start()) {
        job.reset();
        current = 0;
    }
    return job.get();
}

void StopJobs() {
    (void)JobOf(0);
}

// ---- Figures for the closing table ----

struct Figure {
    double seconds = 0;
    double busBytesPerSecond = 0;
};
std::map<std::string, Figure> &Figures() {
    static std::map<std::string, Figure> figures;
    return figures;
}

std::string Key(const char *what, int64_t ranks, int64_t bytes) {
    return std::string(what) + "/" + std::to_string(ranks) + "/" + std::to_string(bytes);
}

uint64_t BatchOf(uint64_t bytes) {
    // About 64 MiB per timed batch, between 2 and 200 operations (PELK_BENCH_BATCH_MAX:
    // another upper bound, for profiles of small operations; PELK_BENCH_BATCH_MIN:
    // another lower bound, for profiles of large ones).
    const char *env = std::getenv("PELK_BENCH_BATCH_MAX");
    const uint64_t most = env != nullptr && std::atoll(env) > 0 ? std::atoll(env) : 200;
    const char *envMin = std::getenv("PELK_BENCH_BATCH_MIN");
    const uint64_t least = envMin != nullptr && std::atoll(envMin) > 0 ? std::atoll(envMin) : 2;
    const uint64_t n = (64ULL << 20) / std::max<uint64_t>(bytes, 1);
    return std::max<uint64_t>(least, std::min<uint64_t>(most, std::max<uint64_t>(2, n)));
}

void BM_Collective(benchmark::State &state, int32_t op) {
    const auto ranks = static_cast<uint32_t>(state.range(0));
    const auto bytes = static_cast<uint64_t>(state.range(1));
    // A world of one rank sits on one server.
    Job *job = JobOf(ranks, std::min(g_servers, ranks));
    if (job == nullptr) {
        state.SkipWithError("the job did not start");
        return;
    }
    Command c;
    c.op = op;
    c.bytes = bytes;
    c.iters = BatchOf(bytes);
    double per = 0;
    for (auto _ : state) {
        Reply r;
        if (!job->Run(c, r)) {
            state.SkipWithError("an operation failed");
            return;
        }
        const double batch = r.seconds / static_cast<double>(c.iters);
        state.SetIterationTime(batch);
        per = per == 0 ? batch : std::min(per, batch);
    }
    if (per <= 0) {
        return;
    }
    const double busBytes =
        op == OP_GATHER ? static_cast<double>(bytes) * (ranks - 1) : static_cast<double>(bytes);
    state.counters["bytes"] = static_cast<double>(bytes);
    state.counters["bus_GBps"] = busBytes / per / 1e9;
    state.counters["us_per_op"] = per * 1e6;
    Figures()[Key(op == OP_GATHER ? "gather" : "broadcast", ranks, static_cast<int64_t>(bytes))] =
        Figure{per, busBytes / per};
}

void BM_Idle(benchmark::State &state) {
    const auto ranks = static_cast<uint32_t>(state.range(0));
    Job *job = JobOf(ranks);
    if (job == nullptr) {
        state.SkipWithError("the job did not start");
        return;
    }
    Command c;
    c.op = OP_IDLE;
    c.iters = 1000;
    double cpu = 0;
    for (auto _ : state) {
        Reply r;
        if (!job->Run(c, r)) {
            state.SkipWithError("the idle world failed");
            return;
        }
        cpu = r.seconds;
        state.SetIterationTime(1.0);
    }
    state.counters["core_share"] = cpu;
    Figures()[Key("idle", ranks, 0)] = Figure{cpu, 0};
}

void BM_Broadcast(benchmark::State &state) {
    BM_Collective(state, OP_BCAST);
}

void BM_Gather(benchmark::State &state) {
    BM_Collective(state, OP_GATHER);
}

// Send/receive round trip between ranks 0 and 1 of a job of two: on two simulated
// servers (TCP) or on one (shared memory).
void BM_SendReceiveRoundTrip(benchmark::State &state) {
    const auto bytes = static_cast<uint64_t>(state.range(0));
    const auto servers = static_cast<uint32_t>(state.range(1));
    Job *job = JobOf(2, servers);
    if (job == nullptr) {
        state.SkipWithError("the job did not start");
        return;
    }
    Command c;
    c.op = OP_PINGPONG;
    c.bytes = bytes;
    c.iters = BatchOf(bytes * 2);
    double per = 0;
    for (auto _ : state) {
        Reply r;
        if (!job->Run(c, r)) {
            state.SkipWithError("an operation failed");
            return;
        }
        const double batch = r.seconds / static_cast<double>(c.iters);
        state.SetIterationTime(batch);
        per = per == 0 ? batch : std::min(per, batch);
    }
    if (per <= 0) {
        return;
    }
    state.counters["rtt_us"] = per * 1e6;
    state.counters["GBps"] = 2.0 * static_cast<double>(bytes) / per / 1e9;
    Figures()[Key(servers == 2 ? "roundtrip_tcp" : "roundtrip_shm", 2,
                  static_cast<int64_t>(bytes))] =
        Figure{per, 2.0 * static_cast<double>(bytes) / per};
}

// The fabric's own limits, in this run.
void BM_RawTcpStream(benchmark::State &state) {
    StopJobs();  // the reference threads run in this process, which forks the jobs
    const auto bytes = static_cast<size_t>(state.range(0));
    double bw = 0;
    for (auto _ : state) {
        bw = pelk_bench::RawTcpBandwidth(bytes);
        state.SetIterationTime(bw > 0 ? static_cast<double>(bytes) / bw : 1.0);
    }
    state.counters["GBps"] = bw / 1e9;
    Figures()[Key("tcp", 1, static_cast<int64_t>(bytes))] = Figure{bytes / bw, bw};
}

void BM_RawTcpRoundTrip(benchmark::State &state) {
    StopJobs();
    const auto bytes = static_cast<size_t>(state.range(0));
    double rtt = 0;
    for (auto _ : state) {
        rtt = pelk_bench::RawTcpRoundTrip(bytes, 500);
        state.SetIterationTime(rtt > 0 ? rtt : 1.0);
    }
    state.counters["rtt_us"] = rtt * 1e6;
    Figures()[Key("tcp_rtt", 1, static_cast<int64_t>(bytes))] = Figure{rtt, 0};
}

void BM_Memcpy(benchmark::State &state) {
    StopJobs();
    const auto bytes = static_cast<size_t>(state.range(0));
    double bw = 0;
    for (auto _ : state) {
        bw = pelk_bench::MemcpyBandwidth(bytes);
        state.SetIterationTime(static_cast<double>(bytes) / bw);
    }
    state.counters["GBps"] = bw / 1e9;
    Figures()[Key("memcpy", 1, static_cast<int64_t>(bytes))] = Figure{bytes / bw, bw};
}

// What the readers of an N-rank broadcast inside one server can reach at best: N - 1
// threads at once each copy `bytes` into a buffer of their own out of one shared ring of
// 8 x 256 KiB (as the readers of a staging area do), the large copies with streaming
// stores.  Answers the bytes per second of the slowest copier, the best of 3 runs.
void StreamCopy(char *dst, const char *src, size_t len) {
#if defined(__SSE2__)
    for (size_t i = 0; i + 64 <= len; i += 64) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i + 32));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i + 48));
        _mm_stream_si128(reinterpret_cast<__m128i *>(dst + i), a);
        _mm_stream_si128(reinterpret_cast<__m128i *>(dst + i + 16), b);
        _mm_stream_si128(reinterpret_cast<__m128i *>(dst + i + 32), c);
        _mm_stream_si128(reinterpret_cast<__m128i *>(dst + i + 48), d);
    }
    _mm_sfence();
#else
    std::memcpy(dst, src, len);
#endif
}

double ParallelCopyBandwidth(uint32_t copiers, size_t bytes) {
    constexpr size_t CHUNK = 256 << 10;
    constexpr size_t RING = 8 * CHUNK;
    const size_t total = bytes / 64 * 64;
    std::vector<char> ring(RING, 1);
    std::vector<std::vector<char>> out(copiers, std::vector<char>(total, 2));
    double best = 0;
    for (int run = 0; run < 3; ++run) {
        std::vector<double> took(copiers, 0);
        std::vector<std::thread> threads;
        const auto start = Clock::now() + std::chrono::milliseconds(5);
        for (uint32_t t = 0; t < copiers; ++t) {
            threads.emplace_back([&, t] {
                std::this_thread::sleep_until(start);
                const auto begin = Clock::now();
                for (size_t off = 0; off < total; off += CHUNK) {
                    const size_t len = std::min(CHUNK, total - off);
                    StreamCopy(out[t].data() + off, ring.data() + off % RING, len);
                }
                took[t] = std::chrono::duration<double>(Clock::now() - begin).count();
            });
        }
        for (auto &th : threads) {
            th.join();
        }
        const double slowest = *std::max_element(took.begin(), took.end());
        best = std::max(best, slowest > 0 ? static_cast<double>(total) / slowest : 0.0);
    }
    return best;
}

void BM_ReadersLimit(benchmark::State &state) {
    StopJobs();
    const auto ranks = static_cast<uint32_t>(state.range(0));
    const auto bytes = static_cast<size_t>(state.range(1));
    double bw = 0;
    for (auto _ : state) {
        bw = ParallelCopyBandwidth(ranks - 1, bytes);
        state.SetIterationTime(bw > 0 ? static_cast<double>(bytes) / bw : 1.0);
    }
    state.counters["GBps"] = bw / 1e9;
    Figures()[Key("readers", ranks, static_cast<int64_t>(bytes))] = Figure{bytes / bw, bw};
}

bool g_goals = false;
bool g_gatherSweep = false;

std::vector<int64_t> Sizes(bool full) {
    if (g_goals) {
        return {8, 1 << 20, 64 << 20};
    }
    if (g_gatherSweep) {
        return {64 << 10, 256 << 10, 1 << 20, 4 << 20, 16 << 20, 64 << 20};
    }
    if (!full) {
        return {8, 4 << 10, 64 << 10, 1 << 20, 16 << 20};
    }
    std::vector<int64_t> sizes;
    for (int64_t b = 8; b <= (256LL << 20); b *= 4) {
        sizes.push_back(b);
    }
    sizes.push_back(256LL << 20);
    return sizes;
}

void Register(bool full) {
    const std::vector<int64_t> sizes = Sizes(full);
    const int64_t largest = sizes.back();
    auto *tcp = benchmark::RegisterBenchmark("RawTcpStream", BM_RawTcpStream);
    auto *memcpyBm = benchmark::RegisterBenchmark("Memcpy", BM_Memcpy);
    for (int64_t b : {int64_t{1} << 20, largest}) {
        tcp->Arg(b);
        memcpyBm->Arg(b);
    }
    for (auto *bm : {tcp, memcpyBm}) {
        bm->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
    }
    auto *readers = benchmark::RegisterBenchmark("ReadersLimit", BM_ReadersLimit);
    for (int64_t ranks : {2, 4, 8}) {
        readers->Args({ranks, largest});
    }
    readers->ArgNames({"ranks", "bytes"})
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("RawTcpRoundTrip", BM_RawTcpRoundTrip)
        ->Arg(8)
        ->Arg(64 << 10)
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMicrosecond);
    for (auto fn :
         {std::make_pair("Broadcast", BM_Broadcast), std::make_pair("Gather", BM_Gather)}) {
        const bool gather = std::strcmp(fn.first, "Gather") == 0;
        auto *bm = benchmark::RegisterBenchmark(fn.first, fn.second);
        for (int64_t ranks : {2, 4, 8}) {
            for (int64_t b : sizes) {
                // A gather holds ranks x size at the root and, on every other rank of the
                // world (their gather workspace), the same again: keep the job within
                // 4 GiB of host memory.
                if (gather && b * ranks * ranks > (4LL << 30)) {
                    continue;
                }
                bm->Args({ranks, b});
            }
        }
        bm->ArgNames({"ranks", "bytes"})
            ->UseManualTime()
            ->Iterations(3)
            ->Unit(benchmark::kMicrosecond);
    }
    // A broadcast of a world of one rank waits for nobody: its time is what the layers of
    // a call cost, the share of every small operation that no peer causes.
    benchmark::RegisterBenchmark("EntryCost", BM_Broadcast)
        ->Args({1, 8})
        ->ArgNames({"ranks", "bytes"})
        ->UseManualTime()
        ->Iterations(3)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("Idle", BM_Idle)
        ->Arg(2)
        ->Arg(4)
        ->Arg(8)
        ->ArgNames({"ranks"})
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    auto *rt = benchmark::RegisterBenchmark("SendReceiveRoundTrip", BM_SendReceiveRoundTrip);
    for (int64_t servers : {2, 1}) {
        for (int64_t b : {int64_t{8}, int64_t{64} << 10, int64_t{1} << 20, largest}) {
            rt->Args({b, servers});
        }
    }
    rt->ArgNames({"bytes", "servers"})
        ->UseManualTime()
        ->Iterations(3)
        ->Unit(benchmark::kMicrosecond);
}

void PrintTable(bool full) {
    auto &f = Figures();
    const std::vector<int64_t> sizes = Sizes(full);
    const int64_t largest = sizes.back();
    auto get = [&](const std::string &key) {
        auto it = f.find(key);
        return it == f.end() ? Figure{} : it->second;
    };
    const double tcp = get(Key("tcp", 1, largest)).busBytesPerSecond / 1e9;
    const double mem = get(Key("memcpy", 1, largest)).busBytesPerSecond / 1e9;
    std::printf("\nCollectives on %u simulated server(s)\n", g_servers);
    std::printf(
        "Fabric limits in this run: raw loopback TCP %.2f GB/s (one stream, %lld MiB), "
        "memcpy %.2f GB/s (%lld MiB), TCP round trip %.1f us (8 B)\n",
        tcp, static_cast<long long>(largest >> 20), mem, static_cast<long long>(largest >> 20),
        get(Key("tcp_rtt", 1, 8)).seconds * 1e6);
    std::printf(
        "Copies at once in this run (%lld MiB each out of one shared ring, the readers of a "
        "broadcast inside a server):",
        static_cast<long long>(largest >> 20));
    for (int64_t ranks : {2, 4, 8}) {
        std::printf(" %lld at %.2f GB/s each%s", static_cast<long long>(ranks - 1),
                    get(Key("readers", ranks, largest)).busBytesPerSecond / 1e9,
                    ranks == 8 ? "\n" : ",");
    }
    std::printf("%-10s %5s %10s %12s %10s %12s %10s\n", "operation", "ranks", "bytes", "us/op",
                "bus GB/s", "vs tcp", "vs memcpy");
    for (const char *op : {"broadcast", "gather"}) {
        for (int64_t ranks : {2, 4, 8}) {
            for (int64_t b : sizes) {
                const Figure fig = get(Key(op, ranks, b));
                if (fig.seconds <= 0) {
                    continue;
                }
                const double gbps = fig.busBytesPerSecond / 1e9;
                std::printf("%-10s %5lld %10lld %12.1f %10.2f %11.0f%% %9.0f%%\n", op,
                            static_cast<long long>(ranks), static_cast<long long>(b),
                            fig.seconds * 1e6, gbps, tcp > 0 ? 100.0 * gbps / tcp : 0.0,
                            mem > 0 ? 100.0 * gbps / mem : 0.0);
            }
        }
    }
    const Figure entry = get(Key("broadcast", 1, 8));
    if (entry.seconds > 0) {
        std::printf(
            "%-10s %5d %10d %12.2f %10s   (a broadcast of a world of one rank: the layers "
            "of a call)\n",
            "entry", 1, 8, entry.seconds * 1e6, "-");
    }
    for (int64_t ranks : {2, 4, 8}) {
        const Figure fig = get(Key("idle", ranks, 0));
        std::printf("%-10s %5lld %10s %11.1f%% of a core (busiest process of an idle world)\n",
                    "idle", static_cast<long long>(ranks), "-", fig.seconds * 100.0);
    }
    for (const char *road : {"roundtrip_tcp", "roundtrip_shm"}) {
        for (int64_t b : {int64_t{8}, int64_t{64} << 10, int64_t{1} << 20, largest}) {
            const Figure fig = get(Key(road, 2, b));
            if (fig.seconds > 0) {
                std::printf("%-10s %5d %10lld %12.1f %10.2f   (round trip over %s)\n", "send/recv",
                            2, static_cast<long long>(b), fig.seconds * 1e6,
                            fig.busBytesPerSecond / 1e9, road + 10);
            }
        }
    }
}

}  // namespace

int main(int argc, char **argv) {
    bool full = std::getenv("PELK_BENCH_FULL") != nullptr &&
                std::strcmp(std::getenv("PELK_BENCH_FULL"), "1") == 0;
    std::vector<char *> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--full") == 0) {
            full = true;
        } else if (std::strcmp(argv[i], "--goals") == 0) {
            g_goals = true;
        } else if (std::strcmp(argv[i], "--gather-sweep") == 0) {
            g_gatherSweep = true;
        } else if (std::strcmp(argv[i], "--servers") == 0 && i + 1 < argc) {
            g_servers = std::strcmp(argv[++i], "1") == 0 ? 1 : 2;
        } else {
            args.push_back(argv[i]);
        }
    }
    int n = static_cast<int>(args.size());
    Register(full);
    benchmark::Initialize(&n, args.data());
    benchmark::RunSpecifiedBenchmarks();
    StopJobs();
    benchmark::Shutdown();
    PrintTable(full);
    return 0;
}
