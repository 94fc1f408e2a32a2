// Device collective benchmarks: bus bandwidth at 64 MiB, time at 1 MiB and latency at 8 B of
// all-reduce, all-gather, reduce-scatter and all-to-all-v for 4 processes on one
// simulated server (shared memory) and on two (2 + 2, TCP across), beside the fabric's
// limits measured in the same run (memcpy, one shared-memory link, raw loopback TCP);
// single-thread reduction throughput per data type; and the frame's overhead per call
// (the exported call minus the bare device-communicator call, logs off) on the
// smallest communicator each operation allows.
//
//   device_bench [--quick [--large]] [operation filter]
//   device_bench --peers [--servers 2]
//   [PELK_BENCH_BLOCK=bytes] device_bench --small broadcast|all-to-all|all-reduce [bare] [seconds
//   [ranks]]
// PELK_BENCH_DEVMEM=1 gives the collectives (--quick, --peers, --small) buffers of device
// memory.
// --quick times 1 MiB and 8 B on one server only (with --large 64 MiB too, for a profile
// of one operation); --peers prints the figures that
// bench/peers/run_peers_dev.sh compares with Open MPI and MPICH; --small loops one 8-byte
// operation for a profile (`bare`: the device communicator's call without the frame).
//
// Bus bandwidth follows the usual convention: all-reduce moves 2 (n - 1) / n of the
// buffer per rank, all-gather, reduce-scatter and all-to-all (n - 1) / n of the total.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "coll/reduce.h"
#include "coll_reduce_testing.h"
#include "core/pelk_comm.h"
#include "core/rimo_context.h"
#include "fabric_limits.h"
#include "pelk/rimo_api.h"
#include "pelk/rimo_coll_api.h"
#include "runtime/orla_runtime.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace pelk;

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// A rank table of `servers` servers with `perServer` device ranks each on 127.0.0.(s+2),
// device ports from `portBase`.
std::string RankTable(int servers, int perServer, int portBase) {
    std::string text = "{\"version\": \"1.0\", \"status\": \"completed\", \"server_count\": " +
                       std::to_string(servers) + ", \"server_list\": [";
    int rank = 0;
    for (int s = 0; s < servers; ++s) {
        const std::string host = "127.0.0." + std::to_string(s + 2);
        text += std::string(s == 0 ? "" : ", ") + "{\"server_id\": \"" + host +
                "\", \"host_ip\": \"" + host + "\", \"device\": [";
        for (int d = 0; d < perServer; ++d, ++rank) {
            text += std::string(d == 0 ? "" : ", ") + "{\"rank_id\": " + std::to_string(rank) +
                    ", \"device_port\": " + std::to_string(portBase + rank) +
                    ", \"host_port\": " + std::to_string(portBase + 16 + rank) +
                    ", \"device_id\": " + std::to_string(d) + ", \"device_ip\": \"" + host + "\"}";
        }
        text += "]}";
    }
    return text + "]}";
}

// Runs fn(rank) in `n` forked processes of a device world; answers true when all exit 0.
bool RunWorld(int servers, int perServer, int portBase, const std::function<int(int)> &fn) {
    const std::string table = RankTable(servers, perServer, portBase);
    const int n = servers * perServer;
    std::vector<pid_t> pids;
    std::fflush(stdout);
    for (int r = 0; r < n; ++r) {
        const pid_t pid = fork();
        if (pid == 0) {
            setenv("PELK_CONNECT_TIMEOUT", "30", 1);
            setenv("PELK_LOG_LEVEL", "4", 1);
            if (RimoInit(table.c_str(), std::to_string(r).c_str(), PELK_WORKMODE_DEVICE) !=
                PELK_OK) {
                _exit(10);
            }
            const int ret = fn(r);
            std::fflush(stdout);
            _exit(ret);
        }
        pids.push_back(pid);
    }
    bool ok = true;
    for (pid_t pid : pids) {
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::printf("  (a rank ended with status %d)\n", status);
            ok = false;
        }
    }
    return ok;
}

struct OpCase {
    const char *name;
    double busFactor;  // bus bytes per buffer byte, for n ranks
    std::function<PelkResult(const char *tag, char *in, char *out, uint64_t bytes, int n)> run;
};

std::vector<OpCase> Cases(int n) {
    std::vector<uint64_t> counts(n), displs(n);
    return {
        {"all-reduce", 2.0 * (n - 1) / n,
         [](const char *t, char *in, char *out, uint64_t bytes, int) {
             return RimoAllReduce(t, in, out, bytes / 4, PELK_DATA_TYPE_FLOAT32, PELK_REDUCE_OP_SUM,
                                  nullptr, nullptr);
         }},
        {"all-gather", 1.0 * (n - 1) / n,
         [](const char *t, char *in, char *out, uint64_t bytes, int k) {
             return RimoAllGather(t, in, out, bytes / k, PELK_DATA_TYPE_INT8, nullptr, nullptr);
         }},
        {"reduce-scatter", 1.0 * (n - 1) / n,
         [](const char *t, char *in, char *out, uint64_t bytes, int k) {
             return RimoReduceScatter(t, in, out, bytes / 4 / k, PELK_DATA_TYPE_FLOAT32,
                                      PELK_REDUCE_OP_SUM, nullptr, nullptr);
         }},
        {"all-to-all-v", 1.0 * (n - 1) / n,
         [](const char *t, char *in, char *out, uint64_t bytes, int k) {
             std::vector<uint64_t> c(k, bytes / k), d(k);
             for (int r = 0; r < k; ++r) {
                 d[r] = r * (bytes / k);
             }
             return RimoAlltoAllV(in, c.data(), d.data(), PELK_DATA_TYPE_INT8, out, c.data(),
                                  d.data(), PELK_DATA_TYPE_INT8, nullptr, nullptr, t);
         }},
    };
}

// PELK_BENCH_DEVMEM=1: the collectives' buffers are device memory (orlaMalloc), as a
// device collective's caller passes them, instead of host memory.
bool DevMemAsked() {
    const char *env = std::getenv("PELK_BENCH_DEVMEM");
    return env != nullptr && std::string(env) == "1";
}

// A buffer of host memory, or of device memory (orlaMalloc).
class DevBuffer {
public:
    DevBuffer(uint64_t bytes, char fill, bool device) {
        if (device && orlaMalloc(&dev_, bytes, 0) != PELK_OK) {
            dev_ = nullptr;
        }
        if (dev_ == nullptr) {
            host_.assign(bytes, fill);
        } else {
            std::memset(dev_, fill, bytes);
        }
    }
    ~DevBuffer() { (void)orlaFree(dev_); }
    DevBuffer(const DevBuffer &) = delete;
    DevBuffer &operator=(const DevBuffer &) = delete;
    bool Device() const { return dev_ != nullptr; }
    char *data() { return dev_ != nullptr ? static_cast<char *>(dev_) : host_.data(); }

private:
    void *dev_ = nullptr;
    std::vector<char> host_;
};

// Seconds per operation over `iters` after warm-ups, closed by a barrier: the mean, and
// the 10th percentile and the median of the single operations as this rank saw them (on
// a busy machine the percentiles show what an operation costs when its ranks all run).
struct Timing {
    double mean = -1;
    double p10 = 0;
    double median = 0;
};

Timing TimeOp(const OpCase &c, char *in, char *out, uint64_t bytes, int n, int iters) {
    float token = 1;
    for (int i = 0; i < 3; ++i) {
        if (c.run("warm", in, out, bytes, n) != PELK_OK) {
            return {};
        }
    }
    (void)RimoAllReduce("bar", &token, &token, 1, PELK_DATA_TYPE_FLOAT32, PELK_REDUCE_OP_SUM,
                        nullptr, nullptr);
    std::vector<double> each(iters);
    const auto start = Clock::now();
    auto last = start;
    for (int i = 0; i < iters; ++i) {
        if (c.run("op", in, out, bytes, n) != PELK_OK) {
            return {};
        }
        const auto now = Clock::now();
        each[i] = Seconds(now - last);
        last = now;
    }
    (void)RimoAllReduce("bar", &token, &token, 1, PELK_DATA_TYPE_FLOAT32, PELK_REDUCE_OP_SUM,
                        nullptr, nullptr);
    Timing t;
    t.mean = Seconds(Clock::now() - start) / iters;
    std::sort(each.begin(), each.end());
    t.p10 = each[each.size() / 10];
    t.median = each[each.size() / 2];
    return t;
}

// Which operations and sizes a run times (`--quick`: the small and medium sizes only, on
// one server, for the operations whose names contain the filter).
struct Plan {
    bool quick = false;
    bool large = false;  // --quick --large: 64 MiB as well
    std::string filter;
};

int Collectives(int rank, int n, const char *road, const Plan &plan) {
    const uint64_t big = 64ULL << 20;
    const uint64_t medium = 1ULL << 20;
    DevBuffer in(big, 1, DevMemAsked()), out(big, 0, DevMemAsked());
    if (rank == 0 && in.Device()) {
        std::printf("buffers of device memory\n");
    }
    for (const OpCase &c : Cases(n)) {
        if (std::string(c.name).find(plan.filter) == std::string::npos) {
            continue;
        }
        const Timing large = plan.quick && !plan.large
                                 ? Timing{1, 1, 1}
                                 : TimeOp(c, in.data(), out.data(), big, n, plan.quick ? 16 : 8);
        const Timing mid = TimeOp(c, in.data(), out.data(), medium, n, plan.quick ? 400 : 100);
        const Timing small = TimeOp(c, in.data(), out.data(), 8 * n, n, plan.quick ? 5000 : 2000);
        if (large.mean < 0 || mid.mean < 0 || small.mean < 0) {
            return 11;
        }
        if (rank == 0) {
            if (!plan.quick) {
                std::printf("%-14s %-18s bus %7.2f GB/s at 64 MiB  ", c.name, road,
                            c.busFactor * big / large.mean / 1e9);
                std::printf(" %8.1f us at 1 MiB   latency %8.1f us at 8 B\n", mid.mean * 1e6,
                            small.mean * 1e6);
            } else {
                std::printf(
                    "%-14s %-18s (mean / p10 / median us)  1 MiB %8.1f %8.1f %8.1f   "
                    "8 B %8.1f %8.1f %8.1f\n",
                    c.name, road, mid.mean * 1e6, mid.p10 * 1e6, mid.median * 1e6, small.mean * 1e6,
                    small.p10 * 1e6, small.median * 1e6);
                if (plan.large) {
                    std::printf("%-14s %-18s 64 MiB %8.1f %8.1f %8.1f us  bus %.2f GB/s\n", c.name,
                                road, large.mean * 1e6, large.p10 * 1e6, large.median * 1e6,
                                c.busFactor * big / large.median / 1e9);
                }
            }
        }
    }
    return 0;
}

// The figures bench/peers/run_peers_dev.sh sets beside Open MPI's and MPICH's
// (peers_dev_bench.c times theirs the same way and explains the sizes): all-reduce,
// all-gather, reduce-scatter, all-to-all and broadcast at 8 B, 1 MiB and 64 MiB, each the
// best of three batches of back-to-back operations closed by a barrier, timed at rank 0.
// One line per figure:  <op> <ranks> <size> <us per op> <bus GB/s>
int PeerFigures(int rank, int n) {
    const uint64_t sizes[] = {8, 1ULL << 20, 64ULL << 20};
    using Run = std::function<PelkResult(char *, char *, uint64_t, uint64_t)>;
    const std::vector<std::pair<const char *, Run>> ops = {
        {"all-reduce",
         [](char *in, char *out, uint64_t bytes, uint64_t) {
             return RimoAllReduce("p", in, out, bytes / 4, PELK_DATA_TYPE_FLOAT32,
                                  PELK_REDUCE_OP_SUM, nullptr, nullptr);
         }},
        {"all-gather",
         [](char *in, char *out, uint64_t, uint64_t block) {
             return RimoAllGather("p", in, out, block, PELK_DATA_TYPE_INT8, nullptr, nullptr);
         }},
        {"reduce-scatter",
         [](char *in, char *out, uint64_t, uint64_t block) {
             return RimoReduceScatter("p", in, out, block / 4, PELK_DATA_TYPE_FLOAT32,
                                      PELK_REDUCE_OP_SUM, nullptr, nullptr);
         }},
        {"all-to-all",
         [](char *in, char *out, uint64_t, uint64_t block) {
             return RimoAlltoAll(in, block, PELK_DATA_TYPE_INT8, out, block, PELK_DATA_TYPE_INT8,
                                 nullptr, nullptr, "p");
         }},
        {"broadcast",
         [](char *in, char *, uint64_t bytes, uint64_t) {
             return RimoBroadcast("p", in, bytes, PELK_DATA_TYPE_INT8, 0, nullptr, nullptr);
         }},
    };
    float token = 1;
    auto barrier = [&] {
        return RimoAllReduce("bar", &token, &token, 1, PELK_DATA_TYPE_FLOAT32, PELK_REDUCE_OP_SUM,
                             nullptr, nullptr);
    };
    for (uint64_t bytes : sizes) {
        const uint64_t block = std::max<uint64_t>(bytes / n, 8);
        const uint64_t whole = std::max<uint64_t>(block * n, bytes);
        DevBuffer in(whole, 0, DevMemAsked()), out(whole, 0, DevMemAsked());
        const int64_t iters = std::clamp<int64_t>((64LL << 20) / bytes, 3, 2000);
        for (const auto &op : ops) {
            double best = 1e30;
            for (int rep = 0; rep < 3; ++rep) {
                if (barrier() != PELK_OK) {
                    return 11;
                }
                const auto start = Clock::now();
                for (int64_t i = 0; i < iters; ++i) {
                    if (op.second(in.data(), out.data(), bytes, block) != PELK_OK) {
                        return 11;
                    }
                }
                if (barrier() != PELK_OK) {
                    return 11;
                }
                best = std::min(best, Seconds(Clock::now() - start) / iters);
            }
            if (rank == 0) {
                const std::string name = op.first;
                const double bus = name == "all-reduce" ? 2.0 * (n - 1) / n * bytes
                                   : name == "broadcast"
                                       ? static_cast<double>(bytes)
                                       : 1.0 * (n - 1) / n * static_cast<double>(block * n);
                std::printf("%s %d %llu %.2f %.3f\n", op.first, n,
                            static_cast<unsigned long long>(bytes), best * 1e6, bus / best / 1e9);
            }
        }
    }
    return 0;
}

// One small operation over and over for `seconds`, for a profile of its layers (perf
// record on the ranks' processes): the 8-byte broadcast or all-to-all of PeerFigures
// through the exported call, or the bare device-communicator call (`bare`).  Rank 0
// prints the mean time per operation.
int SmallLoop(int rank, int n, const std::string &op, bool bare, double seconds, uint64_t block) {
    pelkComm &comm = *RimoGetCtxKivInfo().pComm;
    DevBuffer in(block * n, 1, DevMemAsked()), out(block * n, 0, DevMemAsked());
    std::function<PelkResult()> run;
    if (op == "broadcast") {
        run = bare ? std::function<PelkResult()>([&] {
            return comm.Broadcast("p", in.data(), 8, PELK_DATA_TYPE_INT8, 0, nullptr);
        })
                   : [&] {
                         return RimoBroadcast("p", in.data(), 8, PELK_DATA_TYPE_INT8, 0, nullptr,
                                              nullptr);
                     };
    } else if (op == "all-to-all") {
        run = bare ? std::function<PelkResult()>([&] {
            return comm.AlltoAll(in.data(), block, PELK_DATA_TYPE_INT8, out.data(), block,
                                 PELK_DATA_TYPE_INT8, nullptr, "p");
        })
                   : [&] {
                         return RimoAlltoAll(in.data(), block, PELK_DATA_TYPE_INT8, out.data(),
                                             block, PELK_DATA_TYPE_INT8, nullptr, nullptr, "p");
                     };
    } else if (op == "all-reduce") {
        run = bare ? std::function<PelkResult()>([&] {
            return comm.AllReduce("p", in.data(), out.data(), 2, PELK_DATA_TYPE_FLOAT32,
                                  PELK_REDUCE_OP_SUM, nullptr);
        })
                   : [&] {
                         return RimoAllReduce("p", in.data(), out.data(), 2, PELK_DATA_TYPE_FLOAT32,
                                              PELK_REDUCE_OP_SUM, nullptr, nullptr);
                     };
    } else {
        return 2;
    }
    // Rank 0 decides when to stop, in batches, so that every rank runs the same count.
    float go = 1;
    int64_t done = 0;
    const auto start = Clock::now();
    while (go != 0) {
        const int batch = block > 8 ? 100 : 2000;
        for (int i = 0; i < batch; ++i) {
            if (run() != PELK_OK) {
                return 11;
            }
        }
        done += batch;
        go = rank == 0 && Seconds(Clock::now() - start) < seconds ? 1 : 0;
        if (RimoBroadcast("stop", &go, 1, PELK_DATA_TYPE_FLOAT32, 0, nullptr, nullptr) != PELK_OK) {
            return 11;
        }
    }
    if (rank == 0) {
        std::printf("%s%s %llu B x %d ranks%s: %.3f us per op over %lld ops\n", op.c_str(),
                    bare ? " (bare)" : "", static_cast<unsigned long long>(block), n,
                    in.Device() ? " (device memory)" : "",
                    Seconds(Clock::now() - start) / done * 1e6, static_cast<long long>(done));
    }
    return 0;
}

// One shared-memory link: a 64 MiB send between two processes of one server.
int OneLink(int rank) {
    const uint64_t big = 64ULL << 20;
    std::vector<char> buf(big, 1);
    const int iters = 10;
    float token = 1;
    (void)RimoAllReduce("bar", &token, &token, 1, PELK_DATA_TYPE_FLOAT32, PELK_REDUCE_OP_SUM,
                        nullptr, nullptr);
    const auto start = Clock::now();
    for (int i = 0; i < iters; ++i) {
        const PelkResult ret =
            rank == 0
                ? RimoSend("l", buf.data(), big, PELK_DATA_TYPE_INT8, 1, 0, nullptr, nullptr)
                : RimoReceive("l", buf.data(), big, PELK_DATA_TYPE_INT8, 0, 0, nullptr, nullptr);
        if (ret != PELK_OK) {
            return 11;
        }
    }
    (void)RimoAllReduce("bar", &token, &token, 1, PELK_DATA_TYPE_FLOAT32, PELK_REDUCE_OP_SUM,
                        nullptr, nullptr);
    if (rank == 1) {
        std::printf("%-33s %7.2f GB/s at 64 MiB\n", "one shared-memory link (send)",
                    big * iters / Seconds(Clock::now() - start) / 1e9);
    }
    return 0;
}

void ReductionThroughput() {
    const uint64_t bytes = 16ULL << 20;
    // Bytes that make a normal number of every float type (a denormal costs many times more).
    std::vector<char> a(bytes, 0x3C), b(bytes, 0x3B);
    const bool haveVectors = coll::testing::UseHalfFloatVectors(true);
    const char *names[] = {"int8",  "int16",  "int32",  "float16", "float32",  "int64", "uint64",
                           "uint8", "uint16", "uint32", "float64", "bfloat16", "int128"};
    auto rate = [&](PelkDataType type) {
        const uint64_t count = bytes / PelkDataTypeSize(type);
        (void)coll::Reduce(PELK_REDUCE_OP_SUM, type, a.data(), b.data(), a.data(), count);
        const int iters = 10;
        const auto start = Clock::now();
        for (int i = 0; i < iters; ++i) {
            (void)coll::Reduce(PELK_REDUCE_OP_SUM, type, a.data(), b.data(), a.data(), count);
        }
        return Seconds(Clock::now() - start) / iters;
    };
    std::printf("\nsingle-thread reduction (sum, out = a + b), 16 MiB per input\n");
    for (int t = 0; t <= 12; ++t) {
        const auto type = static_cast<PelkDataType>(t);
        const double s = rate(type);
        std::printf("  %-9s %7.2f GB/s of input   %8.1f Melem/s", names[t], bytes / s / 1e9,
                    bytes / PelkDataTypeSize(type) / s / 1e6);
        if (type == PELK_DATA_TYPE_FLOAT16 || type == PELK_DATA_TYPE_BFLOAT16) {
            // The scalar loops the unit falls back to on a processor without conversions.
            coll::testing::UseHalfFloatVectors(false);
            std::printf("   scalar loops %5.2f GB/s%s", bytes / rate(type) / 1e9,
                        haveVectors ? "" : " (no vector form here)");
            coll::testing::UseHalfFloatVectors(true);
        }
        std::printf("\n");
    }
}

// The frame's cost: the exported call minus the bare communicator call, 8 bytes.
int FrameOverhead(int rank, int n) {
    pelkComm &comm = *RimoGetCtxKivInfo().pComm;
    const int64_t handle = reinterpret_cast<int64_t>(&comm);
    std::vector<char> in(64, 1), out(64);
    std::vector<uint64_t> c(n, 8 / n == 0 ? 1 : 8 / n), d(n);
    for (int r = 0; r < n; ++r) {
        d[r] = r * c[0];
    }
    const int iters = n == 1 ? 200000 : 20000;
    auto time = [&](const std::function<PelkResult()> &f) {
        for (int i = 0; i < 1000; ++i) {
            (void)f();
        }
        const auto start = Clock::now();
        for (int i = 0; i < iters; ++i) {
            if (f() != PELK_OK) {
                return -1.0;
            }
        }
        return Seconds(Clock::now() - start) / iters * 1e6;
    };
    struct Row {
        const char *name;
        std::function<PelkResult()> exported;
        std::function<PelkResult()> bare;
    };
    const uint32_t peer = static_cast<uint32_t>(1 - rank);
    std::vector<Row> rows;
    if (n == 1) {
        rows = {
            {"RimoAllReduce",
             [&] {
                 return RimoAllReduce("f", in.data(), out.data(), 2, PELK_DATA_TYPE_FLOAT32,
                                      PELK_REDUCE_OP_SUM, nullptr, nullptr);
             },
             [&] {
                 return comm.AllReduce("f", in.data(), out.data(), 2, PELK_DATA_TYPE_FLOAT32,
                                       PELK_REDUCE_OP_SUM, nullptr);
             }},
            {"PelkCommGraphAllReduce",
             [&] {
                 return PelkCommGraphAllReduce("f", in.data(), out.data(), 2,
                                               PELK_DATA_TYPE_FLOAT32, PELK_REDUCE_OP_SUM, handle,
                                               nullptr);
             },
             [&] {
                 return comm.AllReduce("f", in.data(), out.data(), 2, PELK_DATA_TYPE_FLOAT32,
                                       PELK_REDUCE_OP_SUM, nullptr);
             }},
            {"RimoAlltoAllV",
             [&] {
                 return RimoAlltoAllV(in.data(), c.data(), d.data(), PELK_DATA_TYPE_INT8,
                                      out.data(), c.data(), d.data(), PELK_DATA_TYPE_INT8, nullptr,
                                      nullptr, "f");
             },
             [&] {
                 return comm.AlltoAllV(in.data(), c.data(), d.data(), PELK_DATA_TYPE_INT8,
                                       out.data(), c.data(), d.data(), PELK_DATA_TYPE_INT8, nullptr,
                                       "f");
             }},
        };
    } else {
        // A send is matched by the peer's receive: both sides run the same form.
        rows = {{"RimoSend (and RimoReceive)",
                 [&] {
                     return rank == 0 ? RimoSend("f", in.data(), 8, PELK_DATA_TYPE_INT8, peer, 0,
                                                 nullptr, nullptr)
                                      : RimoReceive("f", out.data(), 8, PELK_DATA_TYPE_INT8, peer,
                                                    0, nullptr, nullptr);
                 },
                 [&] {
                     return rank == 0
                                ? comm.send("f", in.data(), 8, PELK_DATA_TYPE_INT8, peer, nullptr)
                                : comm.receive("f", out.data(), 8, PELK_DATA_TYPE_INT8, peer,
                                               nullptr);
                 }}};
    }
    for (const Row &r : rows) {
        const double bare = time(r.bare);
        const double exported = time(r.exported);
        if (bare < 0 || exported < 0) {
            return 11;
        }
        if (rank == 0) {
            std::printf("  %-27s exported %7.2f us  bare %7.2f us  frame %6.2f us\n", r.name,
                        exported, bare, exported - bare);
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc > 1 && std::string(argv[1]) == "--reduce") {
        // The reduction unit alone, beside memcpy of the same run.
        std::printf("memcpy %.2f GB/s (16 MiB)\n", pelk_bench::MemcpyBandwidth(16ULL << 20) / 1e9);
        ReductionThroughput();
        return 0;
    }
    const int portBase = 21000 + (getpid() % 100) * 40;
    if (argc > 1 && std::string(argv[1]) == "--peers") {
        // Four ranks on one server, or with `--servers 2` two on each of two (TCP across);
        // memcpy of 64 MiB in the same run first.
        const int servers =
            argc > 3 && std::string(argv[2]) == "--servers" ? std::atoi(argv[3]) : 1;
        if (servers != 1 && servers != 2) {
            return 2;
        }
        std::printf("memcpy 1 0 0 %.3f\n", pelk_bench::MemcpyBandwidth(64ULL << 20) / 1e9);
        return RunWorld(servers, 4 / servers, portBase + 16,
                        [](int r) { return PeerFigures(r, 4); })
                   ? 0
                   : 1;
    }
    if (argc > 2 && std::string(argv[1]) == "--small") {
        // --small OP [bare] [seconds [ranks]]: one 8-byte operation in a loop on one server
        // (4 ranks unless told; a world of one rank times the layers alone).
        const std::string op = argv[2];
        const bool bare = argc > 3 && std::string(argv[3]) == "bare";
        const int at = bare ? 4 : 3;
        const double seconds = argc > at ? std::atof(argv[at]) : 3.0;
        const int ranks = argc > at + 1 ? std::atoi(argv[at + 1]) : 4;
        // PELK_BENCH_BLOCK=bytes: the all-to-all's block per rank instead of 8 (a medium
        // operation for a profile).
        const char *blockEnv = std::getenv("PELK_BENCH_BLOCK");
        const uint64_t block = blockEnv != nullptr ? std::strtoull(blockEnv, nullptr, 10) : 8;
        if (ranks < 1 || ranks > 8 || block == 0) {
            return 2;
        }
        return RunWorld(1, ranks, portBase + 20,
                        [&](int r) { return SmallLoop(r, ranks, op, bare, seconds, block); })
                   ? 0
                   : 1;
    }
    Plan plan;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--quick") {
            plan.quick = true;
        } else if (arg == "--large") {
            plan.large = true;
        } else {
            plan.filter = arg;
        }
    }
    if (plan.quick) {
        return RunWorld(1, 4, portBase + 4,
                        [&](int r) { return Collectives(r, 4, "one server (shm)", plan); })
                   ? 0
                   : 1;
    }
    std::printf("fabric limits: memcpy %.2f GB/s, raw loopback TCP %.2f GB/s (64 MiB)\n",
                pelk_bench::MemcpyBandwidth(64ULL << 20) / 1e9,
                pelk_bench::RawTcpBandwidth(64ULL << 20) / 1e9);
    bool ok = RunWorld(1, 2, portBase, [](int r) { return OneLink(r); });
    std::printf("\n4 processes\n");
    ok = RunWorld(1, 4, portBase + 4,
                  [&](int r) { return Collectives(r, 4, "one server (shm)", plan); }) &&
         ok;
    ok = RunWorld(2, 2, portBase + 8,
                  [&](int r) { return Collectives(r, 4, "two servers (tcp)", plan); }) &&
         ok;
    ReductionThroughput();
    std::printf("\nframe overhead per call, logs off, 8 B\n");
    ok = RunWorld(1, 1, portBase + 12, [](int r) { return FrameOverhead(r, 1); }) && ok;
    if (!ok) {
        std::printf("a run failed\n");
        return 1;
    }
    return 0;
}
