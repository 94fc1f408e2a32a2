// Fabric benchmarks: link set-up rate, bandwidth and small-message round trip of one
// link per road, next to raw loopback TCP and memcpy measured in the same run.  The
// closing table gives each road's figure as a ratio of its raw counterpart.
//
// Both ends of every link run in this process, on two simulated servers (127.0.0.2 and
// 127.0.0.3; shared memory on 127.0.0.1), each end on a thread of its own.  Shared memory
// is measured twice: as built (two copies through the ring) and with messages from 64 KiB
// on sent by reference (one process_vm_readv copy); process_vm_readv itself is measured
// beside memcpy; and a third time from device-memory arena buffers, which the receiver
// copies through its mapping of the sender's arena (one memcpy).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "infra/device_mem.h"
#include "infra/net/transport_heterog_event_tcp.h"
#include "infra/net/transport_roce.h"
#include "infra/net/transport_shm_event.h"
#include "infra_testing/net_testing.h"

namespace {

using pelk::LinkSpec;
using pelk::PelkIpAddress;
using pelk::TransportHeterog;

// The numeric values are the first benchmark argument, so they appear in run names such as
// BM_LinkBandwidth/4/262144. The reporter rebuilds those names from the numbers, so renumbering a
// road leaves its table rows at zero.
enum Road : int { SHM = 0, TCP = 1, TCP4 = 2, ROCE = 3, SHM_REF = 4, SHM_ARENA = 5 };
// Indexed by Road, so the entries must stay in the enum's order.
const char *const kRoadName[] = {"shm", "tcp", "tcp4", "roce", "shm by reference", "shm arena"};

// Ports of this run, above the ranges the tests use and below the ephemeral range.
std::atomic<int> g_nextPort{20000 + (getpid() % 1000) * 8};

// Hands out consecutive ports from the per-process base. Every link end, center and raw listener
// takes a fresh one, so no port repeats within a run. For example, pid 4321 gives a base of 20000
// + 321 * 8 = 22568.
uint16_t NextPort() {
    return static_cast<uint16_t>(g_nextPort.fetch_add(1));
}

// Builds end `me` (0 or 1) of a link. The local fields come from index `me` of the arrays and the
// remote fields from `1 - me`, so two calls on the same arrays give mirrored ends. Ranks default
// to 0 and 1. A zero `ringBytes` keeps LinkSpec's own ring size.
std::unique_ptr<TransportHeterog> MakeLink(Road road, int me, const std::string &tag,
                                           const uint16_t ports[2], const std::string addrs[2],
                                           const uint32_t *ranks = nullptr,
                                           uint64_t ringBytes = 0) {
    LinkSpec s;
    s.tag = tag;
    s.localIp = PelkIpAddress(addrs[me]);
    s.localPort = ports[me];
    s.remoteIp = PelkIpAddress(addrs[1 - me]);
    s.remotePort = ports[1 - me];
    // With `ranks` given, the center gets rank 0 and peer p gets rank p + 1, as in the many-link
    // benchmarks.
    s.localRank = ranks == nullptr ? static_cast<uint32_t>(me) : ranks[me];
    s.remoteRank = ranks == nullptr ? static_cast<uint32_t>(1 - me) : ranks[1 - me];
    s.timeOutMs = 20000;
    // Only BM_ManyLinks passes a ring size (64 KiB); every other caller keeps the default.
    if (ringBytes != 0) {
        s.shmRingBytes = ringBytes;
    }
    // All three shared-memory roads build the same class. They differ only in the process-wide
    // by-reference settings that Connect switches on around set-up.
    switch (road) {
        case SHM:
        case SHM_REF:
        case SHM_ARENA:
            return std::make_unique<pelk::TransportShmEvent>(s);
        case TCP:
            return std::make_unique<pelk::TransportHeterogEventTcp>(s);
        case TCP4:
            // The same TCP transport, with four streams per link.
            s.streamNum = 4;
            return std::make_unique<pelk::TransportHeterogEventTcp>(s);
        case ROCE:
            return std::make_unique<pelk::TransportRoce>(s);
    }
    // Reached only for a value outside the enum.
    return nullptr;
}

// Both ends of one link.
struct Pair {
    // Slot index equals the `me` that MakeLink was given for that end.
    std::unique_ptr<TransportHeterog> end[2];
};

// Builds one link and initializes both ends at the same time: end 1 on a helper thread and end 0
// on the caller. The function returns only after both Inits have come back.
Pair Connect(Road road, const std::string &tag) {
    const uint16_t ports[2] = {NextPort(), NextPort()};
    const bool shm = road == SHM || road == SHM_REF || road == SHM_ARENA;
    const std::string addrs[2] = {shm ? "127.0.0.1" : "127.0.0.2", shm ? "127.0.0.1" : "127.0.0.3"};
    if (road == SHM_REF) {
        // Sets the threshold to 65536 bytes, so only messages of 64 KiB or more go by reference.
        // The setting is on only while the ends are set up.
        infra_testing::SendByReferenceFrom(64 << 10);
    }
    if (road == SHM_ARENA) {
        infra_testing::SendArenaByReferenceFrom(1);  // every size, to find the threshold
    }
    Pair p;
    // Each thread writes only its own slot of `p`, so the two threads never touch the same end.
    auto init = [&](int me) {
        p.end[me] = MakeLink(road, me, tag, ports, addrs);
        if (road != SHM_ARENA) {
            (void)p.end[me]->Init();
            return;
        }
        // The arenas are exchanged by the links that carry members.
        pelk::TransportShmEventMember member;
        // The peer's rank is 1 - me, matching the ranks MakeLink assigns by default. The cast
        // holds because MakeLink builds TransportShmEvent for SHM_ARENA.
        member.peerRank = static_cast<uint32_t>(1 - me);
        (void)static_cast<pelk::TransportShmEvent &>(*p.end[me]).Init(member);
    };
    std::thread t([&] { init(1); });
    init(0);
    t.join();
    // Reset only after both Inits have returned, so that neither end is built without the setting
    // and later Connects start from the defaults.
    infra_testing::SendNothingByReference();
    infra_testing::SendArenaByDefault();
    return p;
}

// Writes every byte once, so first-touch page faults happen here and not inside a timed loop.
std::vector<char> Faulted(size_t n) {
    std::vector<char> v(n, 1);  // every page touched once, reused afterwards
    return v;
}

// ---- link set-up rate -----------------------------------------------------------------

void BM_LinkSetup(benchmark::State &state) {
    // Arguments are road, tags per peer and number of peers.
    const Road road = static_cast<Road>(state.range(0));
    const int tags = static_cast<int>(state.range(1));
    const int peers = static_cast<int>(state.range(2));
    // Makes the tags differ between iterations. For example, the third iteration's tag 2 is "3.2".
    int round = 0;
    for (auto _ : state) {
        ++round;
        // One center, `peers` peers on the other server, `tags` links to each.
        std::vector<uint16_t> peerPorts(static_cast<size_t>(peers));
        for (auto &p : peerPorts) {
            p = NextPort();
        }
        const uint16_t centerPort = NextPort();
        // Slot (p * tags + t) * 2 + side. With 4 tags, peer 1, tag 2 and side 1 that is (4 + 2) *
        // 2 + 1 = 13. Each thread fills disjoint slots of a vector sized up front.
        std::vector<std::unique_ptr<TransportHeterog>> links(static_cast<size_t>(2 * tags * peers));
        std::vector<std::thread> threads;
        for (int p = 0; p < peers; ++p) {
            for (int side = 0; side < 2; ++side) {
                // One thread per peer and side. Side 0 is the center end with rank 0, and side 1
                // is peer p's end with rank p + 1. Both threads of a pair walk the tags in the
                // same order, so the t-th Init on one side meets the t-th on the other.
                threads.emplace_back([&, p, side] {
                    const uint16_t ports[2] = {centerPort, peerPorts[static_cast<size_t>(p)]};
                    const std::string peerAddr =
                        road == SHM ? "127.0.0.1" : "127.0.0." + std::to_string(10 + p);
                    const std::string addrs[2] = {road == SHM ? "127.0.0.1" : "127.0.0.2",
                                                  peerAddr};
                    for (int t = 0; t < tags; ++t) {
                        const std::string tag = std::to_string(round) + "." + std::to_string(t);
                        const uint32_t ranks[2] = {0, static_cast<uint32_t>(p + 1)};
                        auto link = MakeLink(road, side, tag, ports, addrs, ranks);
                        // A failure is only printed: the link is still stored and the iteration's
                        // time still counts.
                        if (link->Init() != PELK_OK) {
                            std::fprintf(stderr, "link set-up failed\n");
                        }
                        links[static_cast<size_t>((p * tags + t) * 2 + side)] = std::move(link);
                    }
                });
            }
        }
        for (auto &t : threads) {
            t.join();
        }
        // Tearing down the links is kept out of the measured time.
        state.PauseTiming();
        links.clear();
        state.ResumeTiming();
    }
    // An iteration-invariant rate is multiplied by the iterations and divided by the elapsed time.
    // For example, 4 tags x 4 peers = 16 links per iteration, over 5 iterations in 0.5 s, gives
    // 160 links/s. A link counts once, not per end.
    state.counters["links_per_s"] = benchmark::Counter(
        static_cast<double>(tags * peers), benchmark::Counter::kIsIterationInvariantRate);
    state.SetLabel(kRoadName[road]);
}

// ---- threads of many links ----------------------------------------------------------

int ThreadsNow() {
    // Counts this process's threads as the entries of /proc/self/task, skipping "." and "..".
    // Returns -1 if the directory cannot be opened.
    int n = 0;
    DIR *d = opendir("/proc/self/task");
    if (d == nullptr) {
        return -1;
    }
    while (dirent *e = readdir(d)) {
        n += e->d_name[0] != '.' ? 1 : 0;
    }
    closedir(d);
    return n;
}

// `tags` links to each of `peers` peers, both ends in this process; every link carries
// one message each way.  Threads the links add: right after the messages (busy) and
// once they had nothing to do for a while (at rest).
void BM_ManyLinks(benchmark::State &state) {
    const Road road = static_cast<Road>(state.range(0));
    const int tags = static_cast<int>(state.range(1));
    const int peers = static_cast<int>(state.range(2));
    // A baseline taken once, before any links exist. busy and rest are the threads added beyond
    // those already running, including any that earlier benchmarks left.
    const int before = ThreadsNow();
    int busy = 0;
    int rest = 0;
    bool intact = true;
    for (auto _ : state) {
        std::vector<uint16_t> peerPorts(static_cast<size_t>(peers));
        for (auto &p : peerPorts) {
            p = NextPort();
        }
        const uint16_t centerPort = NextPort();
        std::vector<std::unique_ptr<TransportHeterog>> links(static_cast<size_t>(2 * tags * peers));
        std::atomic<bool> ok{true};
        // `build` true creates and initializes the ends; false exchanges one message on each. The
        // two phases run as separate waves of threads, so every link is up before any message
        // flows.
        auto side = [&](int p, int me, bool build) {
            const uint16_t ports[2] = {centerPort, peerPorts[static_cast<size_t>(p)]};
            const std::string addrs[2] = {
                road == SHM ? "127.0.0.1" : "127.0.0.2",
                road == SHM ? "127.0.0.1" : "127.0.0." + std::to_string(10 + p)};
            const uint32_t ranks[2] = {0, static_cast<uint32_t>(p + 1)};
            for (int t = 0; t < tags; ++t) {
                // Same slot layout as in BM_LinkSetup.
                auto &link = links[static_cast<size_t>((p * tags + t) * 2 + me)];
                if (build) {
                    // Every peer uses the same tags "many.0" to "many.63"; links to different
                    // peers differ in address, port and rank. Each link asks for a 64 KiB ring.
                    link = MakeLink(road, me, "many." + std::to_string(t), ports, addrs, ranks,
                                    64 << 10);
                    // Because of &&, once any end has failed, later ends skip Init and the message
                    // phase skips their Send and Recv. The run is then reported as an error.
                    ok = ok && link->Init() == PELK_OK;
                    continue;
                }
                // Each end sends its (tag, peer) and checks the other's.
                const uint32_t mine[2] = {static_cast<uint32_t>(t), ranks[me]};
                uint32_t got[2] = {0, 0};
                ok = ok && link->Send(1, mine, sizeof(mine)) == PELK_OK &&
                     link->Recv(1, got, sizeof(got)) == PELK_OK &&
                     got[0] == static_cast<uint32_t>(t) && got[1] == ranks[1 - me];
            }
        };
        for (bool build : {true, false}) {
            std::vector<std::thread> threads;
            for (int p = 0; p < peers; ++p) {
                for (int me = 0; me < 2; ++me) {
                    threads.emplace_back(side, p, me, build);
                }
            }
            for (auto &t : threads) {
                t.join();
            }
        }
        // Taken right after the message wave joins, while the links may still be active. The 500
        // ms pause then gives the at-rest figure.
        busy = ThreadsNow() - before;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        rest = ThreadsNow() - before;
        // Accumulates over iterations; registration runs exactly one.
        intact = intact && ok.load();
        state.PauseTiming();
        links.clear();
        state.ResumeTiming();
    }
    // A skipped run sets no counters, so the reporter prints zeros for this road's threads.
    if (!intact) {
        state.SkipWithError("a link failed or carried wrong bytes");
        return;
    }
    // Counts both ends, so 2 * 64 * 8 = 1024 for the registered arguments.
    state.counters["link_ends"] = 2.0 * tags * peers;
    state.counters["threads_busy"] = busy;
    state.counters["threads_rest"] = rest;
    state.SetLabel(kRoadName[road]);
}

// ---- bandwidth ------------------------------------------------------------------------

constexpr int kMsgsPerIter = 8;

// One timed iteration is one round of eight `size`-byte messages on tag 1. Each round is gated by
// a one-byte "go" on tag 3 from the receiver and closed by a one-byte "more" on tag 4 from the
// sender. Bytes processed are iterations * 8 * size.
void BM_LinkBandwidth(benchmark::State &state) {
    const Road road = static_cast<Road>(state.range(0));
    const size_t size = static_cast<size_t>(state.range(1));
    Pair p = Connect(road, "bw");
    std::vector<char> faulted = Faulted(size);
    // Allocated only for the arena road. It must outlive the sends, because `src` then points into
    // it.
    pelk::DeviceMem arena;
    char *src = faulted.data();
    if (road == SHM_ARENA) {
        arena = pelk::DeviceMem::alloc(size);
        if (arena.ptr() == nullptr) {
            state.SkipWithError("no arena memory");
            return;
        }
        src = static_cast<char *>(arena.ptr());
        // Pre-faults the arena as Faulted does for ordinary buffers.
        std::memset(src, 1, size);
    }
    // The receiver posts its receives before it lets the sender go, so every message
    // lands straight in its buffer (the way a collective uses a link).
    std::vector<std::vector<char>> dst;
    // Eight separate destination buffers, one per posted receive of a round.
    for (int i = 0; i < kMsgsPerIter; ++i) {
        dst.push_back(Faulted(size));
    }
    // Runs on end 1 until a Wait fails, the tag-4 receive fails, or the sender's flag is 0.
    std::thread receiver([&] {
        while (true) {
            pelk::LinkRequest reqs[kMsgsPerIter];
            for (int i = 0; i < kMsgsPerIter; ++i) {
                (void)p.end[1]->Irecv(1, dst[static_cast<size_t>(i)].data(), size, reqs[i]);
            }
            const char go = 1;
            (void)p.end[1]->Send(3, &go, 1);
            bool last = false;
            // All eight receives are waited for even after a failure, so none is left pending; any
            // failure ends the loop after this round.
            for (int i = 0; i < kMsgsPerIter; ++i) {
                if (p.end[1]->Wait(reqs[i]) != PELK_OK) {
                    last = true;
                }
            }
            char more = 0;
            if (last || p.end[1]->Recv(4, &more, 1) != PELK_OK || more == 0) {
                return;
            }
        }
    });
    // Runs on end 0 on the benchmark thread. It waits for "go", so no message is sent before all
    // eight receives are posted.
    auto round = [&](char more) {
        char go = 0;
        (void)p.end[0]->Recv(3, &go, 1);
        for (int i = 0; i < kMsgsPerIter; ++i) {
            (void)p.end[0]->Send(1, src, size);
        }
        (void)p.end[0]->Send(4, &more, 1);
    };
    for (auto _ : state) {
        round(1);
    }
    // An untimed last round with more = 0. The receiver still takes its eight messages, then sees
    // 0 and returns, so the join below finishes.
    round(0);
    receiver.join();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kMsgsPerIter *
                            static_cast<int64_t>(size));
    state.SetLabel(kRoadName[road]);
}

// ---- round trip -----------------------------------------------------------------------

// One message of `bytes` there and back: for 8 bytes the software per message, for 1 MiB
// how much of one message's two copies (into the ring and out of it) overlap.
void BM_LinkRoundTrip(benchmark::State &state) {
    const Road road = static_cast<Road>(state.range(0));
    const size_t size = static_cast<size_t>(state.range(1));
    Pair p = Connect(road, "rtt");
    std::vector<char> out = Faulted(size);
    std::vector<char> in = Faulted(size);
    std::vector<char> echo = Faulted(size);
    // Echoes on tag 2 whatever arrives on tag 1. A message whose first byte is 0 ends the loop
    // without an echo.
    std::thread pong([&] {
        while (p.end[1]->Recv(1, echo.data(), size) == PELK_OK && echo[0] != 0) {
            (void)p.end[1]->Send(2, echo.data(), size);
        }
    });
    for (auto _ : state) {
        // Keeps the first byte nonzero, so pong does not read a timed message as the stop signal.
        out[0] = 1;
        (void)p.end[0]->Send(1, out.data(), size);
        (void)p.end[0]->Recv(2, in.data(), size);
    }
    // The stop message gets no echo, so nothing is received after it.
    out[0] = 0;
    (void)p.end[0]->Send(1, out.data(), size);
    pong.join();
    state.SetLabel(kRoadName[road]);
}

// ---- raw loopback TCP and memcpy ------------------------------------------------------

struct RawTcp {
    std::vector<int> tx;
    std::vector<int> rx;
};

// Opens `streams` loopback connections from one listener. Each connect is followed at once by its
// accept, so tx and rx line up index by index. TCP_NODELAY is set on both ends so small writes go
// out at once. The listener is closed at the end, and the accepted connections stay open.
RawTcp RawConnect(int streams) {
    RawTcp r;
    const int lfd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(NextPort());
    inet_pton(AF_INET, "127.0.0.3", &a.sin_addr);
    bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    listen(lfd, 16);
    for (int i = 0; i < streams; ++i) {
        const int c = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.2", &from.sin_addr);
        bind(c, reinterpret_cast<sockaddr *>(&from), sizeof(from));
        // On loopback the handshake completes into the listen backlog, so connecting before
        // accepting on one thread does not block.
        connect(c, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        const int s = accept(lfd, nullptr, nullptr);
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        r.tx.push_back(c);
        r.rx.push_back(s);
    }
    close(lfd);
    return r;
}

void RawClose(RawTcp &r) {
    for (int fd : r.tx) {
        close(fd);
    }
    for (int fd : r.rx) {
        close(fd);
    }
}

// Loops until all `n` bytes are sent, at most 1 MiB per call, so a 16 MiB part takes at least 16
// sends. MSG_NOSIGNAL turns a closed peer into a failed return instead of SIGPIPE.
bool WriteAll(int fd, const char *p, size_t n) {
    while (n > 0) {
        const ssize_t w = send(fd, p, std::min<size_t>(n, 1 << 20), MSG_NOSIGNAL);
        if (w <= 0) {
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Returns false on an error or on an orderly close (recv returns 0). That is how the readers in
// BM_RawTcpBandwidth stop after shutdown.
bool ReadAll(int fd, char *p, size_t n) {
    while (n > 0) {
        const ssize_t r = recv(fd, p, n, 0);
        if (r <= 0) {
            return false;
        }
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

void BM_RawTcpBandwidth(benchmark::State &state) {
    const int streams = static_cast<int>(state.range(0));
    const size_t size = static_cast<size_t>(state.range(1));
    RawTcp r = RawConnect(streams);
    // Each message is split evenly across the streams, so 64 MiB over 8 streams is 8 MiB per
    // stream. The registered sizes divide evenly.
    const size_t part = size / static_cast<size_t>(streams);
    std::vector<char> src = Faulted(size);
    std::vector<char> dst = Faulted(size);
    // `goal` is how many parts each helper writer should have written so far. `done` is the total
    // of parts received on all streams.
    std::atomic<int64_t> goal{0};
    std::atomic<int64_t> done{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    // One reader and one writer per stream, as the link's engine has.
    for (int s = 0; s < streams; ++s) {
        // Each reader fills its own slice of `dst` and counts every complete part into `done`.
        workers.emplace_back([&, s] {
            int64_t got = 0;
            while (ReadAll(r.rx[static_cast<size_t>(s)], dst.data() + part * static_cast<size_t>(s),
                           part)) {
                ++got;
                done.fetch_add(1);
            }
        });
    }
    std::vector<std::thread> writers;
    std::atomic<int64_t> sent[8];
    for (auto &x : sent) {
        x.store(0);
    }
    for (int s = 1; s < streams; ++s) {
        // Streams 1 and up have their own writer threads; stream 0 is written by the benchmark
        // thread. Each writer counts its own parts and writes until it reaches `goal`, yielding
        // when idle.
        writers.emplace_back([&, s] {
            int64_t mine = 0;
            while (!stop.load()) {
                if (mine < goal.load()) {
                    WriteAll(r.tx[static_cast<size_t>(s)],
                             src.data() + part * static_cast<size_t>(s), part);
                    ++mine;
                } else {
                    std::this_thread::yield();
                }
            }
        });
    }
    int64_t parts = 0;
    for (auto _ : state) {
        // Raising the goal before writing stream 0 lets the other writers start in parallel.
        goal.fetch_add(kMsgsPerIter);
        for (int i = 0; i < kMsgsPerIter; ++i) {
            WriteAll(r.tx[0], src.data(), part);
        }
        // The cumulative parts expected. With 4 streams, that is 96 after the third iteration.
        // Waiting for the readers makes each iteration cover full delivery, not just the sends.
        parts += static_cast<int64_t>(kMsgsPerIter) * streams;
        while (done.load() < parts) {
            std::this_thread::yield();
        }
    }
    stop.store(true);
    for (auto &w : writers) {
        w.join();
    }
    // Shutting down the client ends makes every reader's recv return 0, so its ReadAll fails and
    // the reader exits.
    for (int fd : r.tx) {
        shutdown(fd, SHUT_RDWR);
    }
    for (auto &w : workers) {
        w.join();
    }
    RawClose(r);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kMsgsPerIter *
                            static_cast<int64_t>(size));
    state.SetLabel(streams == 1 ? std::string("raw tcp") : "raw tcp x" + std::to_string(streams));
}

void BM_RawTcpRoundTrip(benchmark::State &state) {
    RawTcp r = RawConnect(1);
    std::thread pong([&] {
        uint64_t v = 0;
        // Echoes each 8-byte value back on the same connection. The all-ones value ends the loop.
        while (ReadAll(r.rx[0], reinterpret_cast<char *>(&v), sizeof(v)) && v != ~0ULL) {
            WriteAll(r.rx[0], reinterpret_cast<char *>(&v), sizeof(v));
        }
    });
    uint64_t v = 0;
    for (auto _ : state) {
        // A counter that starts at 1 and never reaches the all-ones stop value in any realistic
        // run.
        ++v;
        WriteAll(r.tx[0], reinterpret_cast<char *>(&v), sizeof(v));
        uint64_t back = 0;
        ReadAll(r.tx[0], reinterpret_cast<char *>(&back), sizeof(back));
    }
    v = ~0ULL;
    WriteAll(r.tx[0], reinterpret_cast<char *>(&v), sizeof(v));
    pong.join();
    RawClose(r);
    state.SetLabel("raw tcp");
}

void BM_Memcpy(benchmark::State &state) {
    const size_t size = static_cast<size_t>(state.range(0));
    std::vector<char> src = Faulted(size);
    std::vector<char> dst = Faulted(size);
    for (auto _ : state) {
        // Eight copies per iteration, as the link benchmarks send, so the bytes per second compare
        // directly.
        for (int i = 0; i < kMsgsPerIter; ++i) {
            std::memcpy(dst.data(), src.data(), size);
            benchmark::DoNotOptimize(dst.data());
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kMsgsPerIter *
                            static_cast<int64_t>(size));
    state.SetLabel("memcpy");
}

// process_vm_readv of this process's own buffer, in the chunks a link reads.
void BM_VmRead(benchmark::State &state) {
    const size_t size = static_cast<size_t>(state.range(0));
    std::vector<char> src = Faulted(size);
    std::vector<char> dst = Faulted(size);
    // Reads in chunks of at most 8 MiB, so 64 MiB takes 8 calls and 1 MiB takes one.
    const size_t chunk = std::min<size_t>(size, 8 << 20);
    for (auto _ : state) {
        for (int i = 0; i < kMsgsPerIter; ++i) {
            for (size_t off = 0; off < size; off += chunk) {
                struct iovec l = {dst.data() + off, std::min(chunk, size - off)};
                struct iovec r = {src.data() + off, l.iov_len};
                // Reads from this process's own pid, so the remote iovec addresses are this
                // process's `src`.
                benchmark::DoNotOptimize(process_vm_readv(getpid(), &l, 1, &r, 1, 0));
            }
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kMsgsPerIter *
                            static_cast<int64_t>(size));
    state.SetLabel("process_vm_readv");
}

// These values appear in run names as 262144, 1048576, 16777216 and 67108864, and the reporter
// rebuilds them with std::to_string. kSmall (1 MiB) is larger than kMid (256 KiB).
constexpr int64_t kMid = 256 << 10;
constexpr int64_t kSmall = 1 << 20;
constexpr int64_t kLarge = 16 << 20;
constexpr int64_t kHuge = 64 << 20;

// Real time is used because the work runs on other threads. It also adds the "/real_time" suffix
// that the reporter looks up.
BENCHMARK(BM_Memcpy)->Arg(kSmall)->Arg(kLarge)->Arg(kHuge)->UseRealTime();
BENCHMARK(BM_VmRead)->Arg(kSmall)->Arg(kLarge)->Arg(kHuge)->UseRealTime();
BENCHMARK(BM_RawTcpBandwidth)
    ->Args({1, kSmall})
    ->Args({1, kLarge})
    ->Args({4, kLarge})
    ->Args({1, kHuge})
    ->Args({2, kHuge})
    ->Args({4, kHuge})
    ->Args({8, kHuge})
    ->UseRealTime();
BENCHMARK(BM_LinkBandwidth)
    ->Args({SHM, 16 << 10})
    ->Args({SHM_ARENA, 16 << 10})
    ->Args({SHM, 64 << 10})
    ->Args({SHM_ARENA, 64 << 10})
    ->Args({SHM_ARENA, kMid})
    ->Args({SHM, 512 << 10})
    ->Args({SHM_ARENA, 512 << 10})
    ->Args({SHM_ARENA, kSmall})
    ->Args({SHM_ARENA, kLarge})
    ->Args({SHM_ARENA, kHuge})
    ->Args({SHM, kMid})
    ->Args({SHM_REF, kMid})
    ->Args({SHM, kSmall})
    ->Args({SHM_REF, kSmall})
    ->Args({SHM, kLarge})
    ->Args({SHM_REF, kLarge})
    ->Args({SHM, kHuge})
    ->Args({SHM_REF, kHuge})
    ->Args({TCP, kSmall})
    ->Args({TCP, kLarge})
    ->Args({TCP, kHuge})
    ->Args({TCP4, kLarge})
    ->Args({TCP4, kHuge})
    ->Args({ROCE, kLarge})
    ->UseRealTime();
BENCHMARK(BM_RawTcpRoundTrip)->UseRealTime();
BENCHMARK(BM_LinkRoundTrip)
    ->Args({SHM, 8})
    ->Args({TCP, 8})
    ->Args({ROCE, 8})
    ->Args({SHM, kSmall})
    ->UseRealTime();
// Iterations(1) puts "iterations:1" into the run name, which the reporter matches.
BENCHMARK(BM_ManyLinks)->Args({SHM, 64, 8})->Args({TCP, 64, 8})->UseRealTime()->Iterations(1);
// Five iterations, which appear as "iterations:5" in the name the reporter matches.
BENCHMARK(BM_LinkSetup)
    ->Args({SHM, 4, 4})
    ->Args({TCP, 4, 4})
    ->Args({ROCE, 4, 4})
    ->UseRealTime()
    ->Iterations(5);

// Collects the figures and prints the ratio table after the run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Prints the runs as the console reporter does, then records each run by its full name. It
    // stores bytes per second converted to GB/s (1e9), adjusted real time per iteration
    // (nanoseconds by default), set-up rate and thread counters. A later run with the same name
    // overwrites the earlier one.
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            const std::string name = r.benchmark_name();
            auto bps = r.counters.find("bytes_per_second");
            if (bps != r.counters.end()) {
                gbps_[name] = bps->second.value / 1e9;
            }
            ns_[name] = r.GetAdjustedRealTime();
            auto lps = r.counters.find("links_per_s");
            if (lps != r.counters.end()) {
                lps_[name] = lps->second.value;
            }
            for (const char *c : {"threads_busy", "threads_rest"}) {
                auto th = r.counters.find(c);
                if (th != r.counters.end()) {
                    // Keyed as, for example,
                    // "BM_ManyLinks/0/64/8/iterations:1/real_time/threads_busy".
                    threads_[name + "/" + c] = th->second.value;
                }
            }
        }
    }
    // Runs after every benchmark has reported. Any figure whose run was filtered out or failed
    // reads as 0, and so does its ratio.
    void Finalize() override {
        ConsoleReporter::Finalize();
        // Returns 0 for a run that never reported, without inserting it.
        auto g = [&](const std::string &n) { return gbps_.count(n) != 0 ? gbps_[n] : 0.0; };
        const std::string big = std::to_string(kLarge);
        const std::string small = std::to_string(kSmall);
        std::printf("\nFabric figures and ratios (same run)\n");
        std::printf(
            "  memcpy %s B: %.2f GB/s; raw TCP 1 stream: %.2f GB/s; raw TCP 4 streams: %.2f GB/s\n",
            big.c_str(), g("BM_Memcpy/" + big + "/real_time"),
            g("BM_RawTcpBandwidth/1/" + big + "/real_time"),
            g("BM_RawTcpBandwidth/4/" + big + "/real_time"));
        // How the kernel's loopback scales with parallel streams (each with a reader and a
        // writer thread, default socket buffers as the links use): the ceiling of a bundle.
        const std::string hugeText = std::to_string(kHuge);
        std::printf("  raw TCP %s B over 1, 2, 4, 8 streams: %.2f, %.2f, %.2f, %.2f GB/s\n",
                    hugeText.c_str(), g("BM_RawTcpBandwidth/1/" + hugeText + "/real_time"),
                    g("BM_RawTcpBandwidth/2/" + hugeText + "/real_time"),
                    g("BM_RawTcpBandwidth/4/" + hugeText + "/real_time"),
                    g("BM_RawTcpBandwidth/8/" + hugeText + "/real_time"));
        struct Row {
            const char *road;
            std::string run;
            std::string base;
            const char *baseName;
        };
        const std::string mid = std::to_string(kMid);
        const std::string huge = std::to_string(kHuge);
        // Run names here lack "/real_time", which the loop appends. The 256 KiB rows use the 1 MiB
        // memcpy as their base because no 256 KiB memcpy is run. RoCE is compared with one raw TCP
        // stream.
        const Row rows[] = {
            {"vm_readv 1 MiB", "BM_VmRead/" + small, "BM_Memcpy/" + small, "memcpy"},
            {"vm_readv 16 MiB", "BM_VmRead/" + big, "BM_Memcpy/" + big, "memcpy"},
            {"vm_readv 64 MiB", "BM_VmRead/" + huge, "BM_Memcpy/" + huge, "memcpy"},
            {"shm 256 KiB", "BM_LinkBandwidth/0/" + mid, "BM_Memcpy/" + small, "memcpy 1M"},
            {"by ref 256 KiB", "BM_LinkBandwidth/4/" + mid, "BM_Memcpy/" + small, "memcpy 1M"},
            {"shm 1 MiB", "BM_LinkBandwidth/0/" + small, "BM_Memcpy/" + small, "memcpy"},
            {"by ref 1 MiB", "BM_LinkBandwidth/4/" + small, "BM_Memcpy/" + small, "memcpy"},
            {"arena 1 MiB", "BM_LinkBandwidth/5/" + small, "BM_Memcpy/" + small, "memcpy"},
            {"arena 16 MiB", "BM_LinkBandwidth/5/" + big, "BM_Memcpy/" + big, "memcpy"},
            {"arena 64 MiB", "BM_LinkBandwidth/5/" + huge, "BM_Memcpy/" + huge, "memcpy"},
            {"shm 16 MiB", "BM_LinkBandwidth/0/" + big, "BM_Memcpy/" + big, "memcpy"},
            {"by ref 16 MiB", "BM_LinkBandwidth/4/" + big, "BM_Memcpy/" + big, "memcpy"},
            {"shm 64 MiB", "BM_LinkBandwidth/0/" + huge, "BM_Memcpy/" + huge, "memcpy"},
            {"by ref 64 MiB", "BM_LinkBandwidth/4/" + huge, "BM_Memcpy/" + huge, "memcpy"},
            {"tcp 1 MiB", "BM_LinkBandwidth/1/" + small, "BM_RawTcpBandwidth/1/" + small,
             "raw tcp"},
            {"tcp 16 MiB", "BM_LinkBandwidth/1/" + big, "BM_RawTcpBandwidth/1/" + big, "raw tcp"},
            {"tcp x4 16 MiB", "BM_LinkBandwidth/2/" + big, "BM_RawTcpBandwidth/4/" + big,
             "raw tcp x4"},
            {"tcp x4 64 MiB", "BM_LinkBandwidth/2/" + huge, "BM_RawTcpBandwidth/4/" + huge,
             "raw tcp x4"},
            {"roce 16 MiB", "BM_LinkBandwidth/3/" + big, "BM_RawTcpBandwidth/1/" + big, "raw tcp"},
        };
        std::printf("  %-15s %10s %10s  %s\n", "bandwidth", "GB/s", "ratio", "of");
        for (const Row &row : rows) {
            // For example, 3.0 GB/s against a 12.0 GB/s base prints a ratio of 0.25.
            const double v = g(row.run + "/real_time");
            const double b = g(row.base + "/real_time");
            std::printf("  %-15s %10.2f %10.2f  %s\n", row.road, v, b > 0 ? v / b : 0.0,
                        row.baseName);
        }
        // Nanoseconds per raw 8-byte round trip; 0 if that run is absent.
        const double raw = ns_.count("BM_RawTcpRoundTrip/real_time") != 0
                               ? ns_["BM_RawTcpRoundTrip/real_time"]
                               : 0;
        std::printf("  %-14s %10s %10s  %s\n", "round trip", "us", "ratio", "of raw tcp");
        // One iteration of BM_LinkRoundTrip is one round trip, so its time per iteration is the
        // round-trip time. It is shown in microseconds, and the ratio is taken in nanoseconds.
        for (int road : {SHM, TCP, ROCE}) {
            const std::string n = "BM_LinkRoundTrip/" + std::to_string(road) + "/8/real_time";
            const double v = ns_.count(n) != 0 ? ns_[n] / 1000.0 : 0;
            std::printf("  %-14s %10.2f %10.2f\n", kRoadName[road], v,
                        raw > 0 ? ns_[n] / raw : 0.0);
        }
        const std::string shmBig = "BM_LinkRoundTrip/0/" + small + "/real_time";
        const std::string cpyBig = "BM_Memcpy/" + small + "/real_time";
        const double bigUs = ns_.count(shmBig) != 0 ? ns_[shmBig] / 1000.0 : 0;
        const double cpyUs = ns_.count(cpyBig) != 0 ? ns_[cpyBig] / 1000.0 : 0;
        std::printf("  %-14s %10.2f %10.2f  (of one 1 MiB memcpy, %.2f us)\n", "shm 1 MiB", bigUs,
                    cpyUs > 0 ? bigUs / cpyUs : 0.0, cpyUs);
        std::printf("  %-14s %10.2f\n", "raw tcp", raw / 1000.0);
        std::printf("  %-14s %10s\n", "set-up", "links/s");
        for (int road : {SHM, TCP, ROCE}) {
            const std::string n =
                "BM_LinkSetup/" + std::to_string(road) + "/4/4/iterations:5/real_time";
            std::printf("  %-14s %10.0f  (4 tags x 4 peers)\n", kRoadName[road],
                        lps_.count(n) != 0 ? lps_[n] : 0.0);
        }
        std::printf("  %-14s %10s %10s  (links: 64 tags x 8 peers, both ends here)\n", "threads",
                    "busy", "at rest");
        for (int road : {SHM, TCP}) {
            const std::string n =
                "BM_ManyLinks/" + std::to_string(road) + "/64/8/iterations:1/real_time/";
            // operator[] yields 0 for a road whose run is missing or was skipped with an error.
            std::printf("  %-14s %10.0f %10.0f\n", kRoadName[road], threads_[n + "threads_busy"],
                        threads_[n + "threads_rest"]);
        }
    }

private:
    // Each map is keyed by the full run name, including its "/real_time" and iteration suffixes.
    std::map<std::string, double> gbps_;
    std::map<std::string, double> ns_;
    std::map<std::string, double> lps_;
    std::map<std::string, double> threads_;
};

}  // namespace

int main(int argc, char **argv) {
    // Parses and removes the --benchmark_* flags before the runs start.
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    // Every run passes through the ratio reporter, so the table prints after the console output.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
