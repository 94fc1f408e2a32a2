// The RPC communicator between processes, per road (shared memory, TCP, RoCE):
//
//   start-up   2 parameter servers and 8 workers start the client/server side from the
//              role table (PelkInitCsComm), then build the links of 4 tags (64 links):
//              the start-up's wall time and its slowest rank, and links per second;
//   messaging  Isend, Improbe, Imrecv and WaitSome of PelkCommRpc between two processes:
//              round trip of 8 bytes and bandwidth of 64 MiB messages, beside the links'
//              message API (the same operations on a bare link of the road) and the raw
//              fabric (loopback TCP, memcpy) in the same run;
//   empty      empty collective requests: a worker's device lookups of one key against two
//              servers over RoCE; the server without the key gets an empty request and
//              answers it at once inside CollRecvLookupRequest: its request-and-response
//              pairs per second.  (A lookup of no key at all reaches no server.)
//
// Usage: es_rpc_bench [--round-trips N] [--messages N] [--empty N]
//                     [--only start-up|messaging|empty]
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "comm/pelk_comm_base.h"
#include "core/external_input.h"
#include "es/pelk_comm_rpc.h"
#include "fabric_limits.h"
#include "infra/device_mem.h"
#include "infra/net/transport_heterog_event_roce.h"
#include "infra/net/transport_heterog_event_tcp.h"
#include "infra/net/transport_shm_event.h"
#include "kernels/host_kernels.h"
#include "pelk/pelk_es_api.h"
#include "runtime/orla_partition.h"
#include "runtime/orla_runtime.h"
#include "worker_and_servers.h"

namespace {

using Clock = std::chrono::steady_clock;
using pelk::PelkCommRpc;
using pelk::PelkImplRpc;
using pelk::PelkStatus;

enum class Road { SHM, TCP, ROCE };
// Any value other than SHM and TCP is printed as "RoCE".
const char *RoadName(Road r) {
    return r == Road::SHM ? "shared memory" : (r == Road::TCP ? "TCP" : "RoCE");
}

// Gives seconds as a double so each rank can store stamps in the shared figure table and the
// parent can subtract one rank's stamp from another's.
double Now() {
    // The monotonic clock is one for all processes of the host.
    return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

// ---- Processes of one job: a shared page for a barrier and each rank's figures. ----

constexpr int kMaxRanks = 16;
// Figure does no bounds check, so a rank must stay below kMaxRanks and a slot below kSlots.
// StartUp uses slots 0 to 3 of every rank, Messaging slots 0 to 3 of rank 0, and EmptyRequests
// slots 0 and 1 of rank 2.
constexpr int kSlots = 8;

// Lives in an anonymous MAP_SHARED page mapped before fork, so the children's writes are seen by
// each other and by the parent. arrived only grows and is never reset between barrier rounds.
struct Shared {
    std::atomic<int> arrived;
    double figure[kMaxRanks][kSlots];
};

class Job {
public:
    // The anonymous mapping starts zero-filled, so arrived starts at 0. If mmap fails, shared_
    // stays null and Run returns false without forking.
    explicit Job(int ranks) : ranks_(ranks) {
        void *page = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        shared_ = page == MAP_FAILED ? nullptr : new (page) Shared();
    }
    ~Job() {
        if (shared_ != nullptr) {
            munmap(shared_, sizeof(Shared));
        }
    }
    // Waits until every rank reached its `round`-th barrier (rounds count from 1), at most
    // 120 s.
    bool Barrier(int round) {
        // Because the count is cumulative, round k ends when ranks*k arrivals are counted. With 10
        // ranks, round 1 ends at 10 and round 2 at 20. Every rank must therefore call rounds 1, 2,
        // ... in order, each once. Waiters poll every 100 µs and give up after 120 s; callers turn
        // false into a nonzero exit code.
        shared_->arrived.fetch_add(1);
        const auto end = Clock::now() + std::chrono::seconds(120);
        while (shared_->arrived.load() < ranks_ * round) {
            if (Clock::now() > end) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        return true;
    }
    // Children write through this reference. The parent reads only after Run has reaped every
    // child with waitpid, so all writes are done by then.
    double &Figure(int rank, int slot) { return shared_->figure[rank][slot]; }
    // Runs fn(rank) in one process per rank; true when every rank answered 0.
    bool Run(const std::function<int(int)> &fn) {
        if (shared_ == nullptr) {
            return false;
        }
        // Flushing before fork keeps text still buffered in stdout from being printed again by
        // each child.
        std::fflush(stdout);
        std::vector<pid_t> pids;
        for (int r = 0; r < ranks_; ++r) {
            const pid_t pid = fork();
            if (pid == 0) {
                // _exit skips destructors, atexit handlers and stdio flushing in the child. Only
                // the low 8 bits of fn's result reach the parent.
                _exit(fn(r));
            }
            pids.push_back(pid);
        }
        bool ok = true;
        for (size_t r = 0; r < pids.size(); ++r) {
            int status = 0;
            (void)waitpid(pids[r], &status, 0);
            // Prints each failing rank with the code its fn returned (2 to 9 in this file) or with
            // the signal that ended it.
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                std::printf("  rank %zu: %s %d\n", r, WIFEXITED(status) ? "exit" : "signal",
                            WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
                ok = false;
            }
        }
        return ok;
    }

private:
    int ranks_;
    Shared *shared_ = nullptr;
};

// Hands each test its own block of 40 ports, starting from a base taken from the pid. For example,
// pid 12345 gives 12345 % 300 = 45 and base 21800, and the next call gets 21840. It is called in
// the parent before Run, so all ranks of a job share one base.
uint16_t NextPortBase() {
    static uint16_t base = static_cast<uint16_t>(20000 + (getpid() % 300) * 40);
    const uint16_t b = base;
    base = static_cast<uint16_t>(base + 40);
    return b;
}

std::string Host(int server) {
    return "127.0.0." + std::to_string(server + 2);
}

// Host ranks on `servers` simulated servers of `perServer` ranks; rank r's port is
// portBase + r.
std::string RankTable(int servers, int perServer, int portBase) {
    std::string text =
        "{\"deploy_mode\": 0, \"version\": \"1.0\", \"status\": \"completed\", "
        "\"server_count\": " +
        std::to_string(servers) + ", \"server_list\": [";
    int rank = 0;
    for (int s = 0; s < servers; ++s) {
        text += std::string(s == 0 ? "" : ", ") + "{\"server_id\": \"" + Host(s) +
                "\", \"host_ip\": \"" + Host(s) + "\", \"device\": [";
        for (int d = 0; d < perServer; ++d, ++rank) {
            text += std::string(d == 0 ? "" : ", ") + "{\"rank_id\": " + std::to_string(rank) +
                    ", \"device_port\": " + std::to_string(portBase + rank) +
                    ", \"host_port\": " + std::to_string(portBase + 20 + rank) + "}";
        }
        text += "]}";
    }
    return text + "]}";
}

// Ranks 0 and 1 serve with ids 7 and 2, the others work.
std::string RoleTable(int ranks, int perServer, int portBase) {
    // A node's port equals its device_port in RankTable. Its ip is the host of simulated server
    // rank/perServer, which matches where RankTable placed that rank.
    auto node = [&](int rank, bool server) {
        std::string text = "{";
        if (server) {
            text += "\"id\": " + std::to_string(rank == 0 ? 7 : 2) + ", ";
        }
        return text + "\"ip\": \"" + Host(rank / perServer) +
               "\", \"port\": " + std::to_string(portBase + rank) + "}";
    };
    std::string text =
        "{\"server_list\": [" + node(0, true) + ", " + node(1, true) + "], \"worker_list\": [";
    // Workers are ranks 2 to ranks-1. The first one gets no leading comma.
    for (int r = 2; r < ranks; ++r) {
        text += (r == 2 ? "" : ", ") + node(r, false);
    }
    return text + "]}";
}

// ---- Start-up and links. ----

constexpr int kStartRanks = 10;
// With 2 servers, 8 workers and 4 tags, 2 × 8 × 4 = 64 links are built.
constexpr int32_t kLinkTags = 4;

void StartUp(Road road) {
    Job job(kStartRanks);
    const int base = NextPortBase();
    // Shared memory: one simulated server; otherwise one server per rank.
    const int perServer = road == Road::SHM ? kStartRanks : 1;
    // 10/10 gives one simulated server for shared memory; 10/1 gives ten servers otherwise.
    const std::string table = RankTable(kStartRanks / perServer, perServer, base);
    const std::string roles = RoleTable(kStartRanks, perServer, base);
    const bool ok = job.Run([&](int rank) {
        // Set inside the child before PelkInitCsComm so the library reads them. Both shared memory
        // and RoCE ask for RDMA; only the TCP road asks for TCP.
        setenv("PELK_CONNECT_TIMEOUT", "60", 1);
        setenv("PELK_LOG_LEVEL", "3", 1);
        setenv("PELK_PROTOCOL_TYPE", road == Road::TCP ? "TCP" : "RDMA", 1);
        pelk::PelkCommBase *comm = nullptr;
        // Slots 0 and 1 bracket this rank's init, slots 2 and 3 its link building.
        job.Figure(rank, 0) = Now();
        if (PelkInitCsComm(table.c_str(), static_cast<uint32_t>(rank), roles.c_str(), 0, &comm) !=
            PELK_OK) {
            return 2;
        }
        job.Figure(rank, 1) = Now();
        // Barrier 1 makes every rank finish init before any starts building links, so the link
        // window holds no init time.
        if (!job.Barrier(1)) {
            return 3;
        }
        std::vector<uint32_t> workers;
        for (uint32_t w = 2; w < kStartRanks; ++w) {
            workers.push_back(w);
        }
        job.Figure(rank, 2) = Now();
        for (int32_t tag = 1; tag <= kLinkTags; ++tag) {
            // Ranks 0 and 1 act as the servers and associate all 8 workers for each tag; each
            // worker builds its own links for that tag.
            const PelkResult built =
                rank < 2 ? comm->PsAssociateWorkers(tag, workers.data(), workers.size())
                         : comm->GetImpl()->BuildEsWorkerTransportLinks(tag);
            if (built != PELK_OK) {
                return 4;
            }
        }
        job.Figure(rank, 3) = Now();
        // Barrier 2 keeps each rank alive until all ranks have built their links, and only then
        // finalizes.
        if (!job.Barrier(2)) {
            return 5;
        }
        return PelkFinalizeCsComm(comm) == PELK_OK ? 0 : 6;
    });
    if (!ok) {
        std::printf("start-up  %-14s failed\n", RoadName(road));
        return;
    }
    // Wall time runs from the earliest start to the latest init end across ranks. slowest is the
    // longest single rank's init. The link window runs from the earliest slot 2 to the latest slot
    // 3.
    double first = 1e300, last = 0, slowest = 0, buildFirst = 1e300, buildLast = 0;
    for (int r = 0; r < kStartRanks; ++r) {
        first = std::min(first, job.Figure(r, 0));
        last = std::max(last, job.Figure(r, 1));
        slowest = std::max(slowest, job.Figure(r, 1) - job.Figure(r, 0));
        buildFirst = std::min(buildFirst, job.Figure(r, 2));
        buildLast = std::max(buildLast, job.Figure(r, 3));
    }
    // For example, 64 links built in a 0.5 s window print as 128 links/s.
    const double links = 2.0 * (kStartRanks - 2) * kLinkTags;
    std::printf(
        "start-up  %-14s 2 servers + 8 workers %8.1f ms (slowest rank %7.1f ms)  "
        "links %8.0f /s (%0.f links in %.1f ms)\n",
        RoadName(road), (last - first) * 1e3, slowest * 1e3, links / (buildLast - buildFirst),
        links, (buildLast - buildFirst) * 1e3);
}

// ---- Messaging. ----

// The communicator of rank `me` of a two-rank job named "bench", described in place of a
// rank-table start-up: rank r lives on simulated server `servers[r]` with port ports[r].
std::unique_ptr<PelkCommRpc> DescribedComm(uint32_t me, const int (&servers)[2],
                                           const uint16_t (&ports)[2]) {
    std::unique_ptr<PelkCommRpc> comm(new PelkCommRpc(0, 0, "bench"));
    // The layout is read, edited and written back with SetLayout. Only the two bench ranks are
    // described, each with identity Host(servers[r]).
    if (comm->InitImpl(DEV_TYPE_UNSET) != PELK_OK || comm->GetImpl() == nullptr) {
        return nullptr;
    }
    pelk::PelkImplBase &impl = *comm->GetImpl();
    pelk::PelkImplLayout l = impl.GetLayout();
    l.userRank = me;
    l.realUserRank = me;
    l.rankSize = 2;
    l.serverId = Host(servers[me]);
    l.hostIp = pelk::PelkIpAddress(Host(servers[me]));
    l.devIpAddr = {l.hostIp};
    l.isHostRank = true;
    l.identifier = "bench";
    // Both lists are cleared first so that index r of rankInfoList and of ranksPort describes rank
    // r only.
    l.rankInfoList.clear();
    l.ranksPort.clear();
    for (uint32_t r = 0; r < 2; ++r) {
        pelk::TagRankInfo info;
        info.userRank = r;
        info.worldRank = r;
        info.devicePhyId = -1;
        info.hostIp = pelk::PelkIpAddress(Host(servers[r]));
        info.nicIp.push_back(info.hostIp);
        info.serverId = Host(servers[r]);
        l.rankInfoList.push_back(info);
        l.ranksPort.push_back(ports[r]);
    }
    impl.SetLayout(l);
    return comm;
}

// The message operations of one kind of end: the communicator's, or a bare link's.
struct Messenger {
    // isend hands back its request through the reference so that wait can complete it. recv does
    // probe, receive and wait in one call.
    std::function<bool(const void *, uint64_t, void *&)> isend;
    std::function<bool(void *, uint64_t)> recv;  // probe until one waits, receive, wait
    std::function<bool(void *)> wait;
};

// Captures comm by reference, so comm must outlive the returned Messenger.
Messenger CommMessenger(PelkCommRpc &comm, uint32_t peer, int32_t tag) {
    Messenger m;
    m.isend = [&comm, peer, tag](const void *buf, uint64_t n, void *&req) {
        pelk::PelkUserRequireDef header;
        return comm.Isend(const_cast<void *>(buf), n, PELK_DATA_TYPE_INT8, peer, tag, req,
                          header) == PELK_OK;
    };
    m.wait = [&comm](void *req) {
        int32_t done = 0;
        int32_t index = -1;
        PelkStatus status;
        // Waits on the single request and counts as success only when it reports exactly one done.
        return comm.WaitSome(1, &req, &done, &index, &status) == PELK_OK && done == 1;
    };
    // wait = m.wait copies the function at this point, so m.wait must already be assigned. Built
    // in the other order, recv would hold an empty std::function and throw when called.
    m.recv = [&comm, peer, tag, wait = m.wait](void *buf, uint64_t n) {
        void *msg = nullptr;
        PelkStatus status;
        for (int flag = 0; flag == 0;) {
            if (comm.Improbe(peer, tag, flag, msg, status) != PELK_OK) {
                return false;
            }
            if (flag == 0) {
                std::this_thread::yield();  // the links' reader threads need the processor
            }
        }
        void *req = nullptr;
        return comm.Imrecv(buf, n, PELK_DATA_TYPE_INT8, msg, req) == PELK_OK && wait(req);
    };
    return m;
}

// ends(true) gives me→peer and ends(false) gives peer→me, both with one tag. For me = 1, outgoing
// is src 1, dst 0.
Messenger LinkMessenger(pelk::TransportHeterog &link, uint32_t me, int32_t tag) {
    auto ends = [me, tag](bool outgoing) {
        pelk::PelkEndPoints e;
        e.srcRank = outgoing ? me : 1 - me;
        e.srcTag = tag;
        e.dstRank = outgoing ? 1 - me : me;
        e.dstTag = tag;
        return e;
    };
    Messenger m;
    m.wait = [&link](void *req) {
        PelkStatus status;
        for (int flag = 0; flag == 0;) {
            if (link.Test(static_cast<pelk::PelkRequestInfo *>(req), flag, status) != PELK_OK) {
                return false;
            }
            if (flag == 0) {
                std::this_thread::yield();
            }
        }
        return true;
    };
    // req is handed back even when Isend fails; callers check the bool first.
    m.isend = [&link, ends](const void *buf, uint64_t n, void *&req) {
        pelk::PelkTransferDesc d;
        d.buffer = reinterpret_cast<uintptr_t>(buf);
        d.count = n;
        d.dataType = PELK_DATA_TYPE_INT8;
        pelk::PelkRequestInfo *r = nullptr;
        const bool ok = link.Isend(d, ends(true), r) == PELK_OK;
        req = r;
        return ok;
    };
    // As in CommMessenger, m.wait must be set before this copy of it is taken.
    m.recv = [&link, ends, wait = m.wait](void *buf, uint64_t n) {
        pelk::PelkMessageInfoDef *msg = nullptr;
        PelkStatus status;
        for (int flag = 0; flag == 0;) {
            if (link.Improbe(ends(false), flag, msg, status) != PELK_OK) {
                return false;
            }
            if (flag == 0) {
                std::this_thread::yield();
            }
        }
        pelk::PelkTransferDesc d;
        d.dstBuffer = reinterpret_cast<uintptr_t>(buf);
        d.count = n;
        d.dataType = PELK_DATA_TYPE_INT8;
        pelk::PelkRequestInfo *req = nullptr;
        return link.Imrecv(d, msg, req) == PELK_OK && wait(req);
    };
    return m;
}

// 64 MiB is 67,108,864 bytes per message.
constexpr uint64_t kBigBytes = 64ULL << 20;

// Rank 0: the mean round trip of 8 bytes (slot base) and the bandwidth of 64 MiB
// messages (slot base + 1); rank 1 echoes and acknowledges.
bool Measure(Job &job, uint32_t me, Messenger &m, int roundTrips, int messages, int base) {
    // Both ranks must get the same roundTrips and messages, or one side waits forever. Rank 0
    // sends i, waits for the send, then requires the echo to equal i. The mean is elapsed time /
    // roundTrips.
    uint64_t word = 0;
    if (me == 0) {
        const double start = Now();
        for (int i = 0; i < roundTrips; ++i) {
            void *req = nullptr;
            word = static_cast<uint64_t>(i);
            uint64_t back = 0;
            if (!m.isend(&word, sizeof(word), req) || !m.wait(req) ||
                !m.recv(&back, sizeof(back)) || back != word) {
                return false;
            }
        }
        job.Figure(0, base) = (Now() - start) / roundTrips;
    } else {
        for (int i = 0; i < roundTrips; ++i) {
            void *req = nullptr;
            if (!m.recv(&word, sizeof(word)) || !m.isend(&word, sizeof(word), req) ||
                !m.wait(req)) {
                return false;
            }
        }
    }
    // Allocated after the round-trip timing and before the bandwidth clock starts, so filling it
    // is counted in neither figure.
    std::vector<uint8_t> big(kBigBytes, static_cast<uint8_t>(me + 1));
    char ack = 0;
    if (me == 0) {
        const double start = Now();
        for (int i = 0; i < messages; ++i) {
            void *req = nullptr;
            if (!m.isend(big.data(), big.size(), req) || !m.wait(req)) {
                return false;
            }
        }
        // The 1-byte ack from rank 1 stops the clock only once rank 1 has received every message,
        // not merely when local sends complete.
        if (!m.recv(&ack, 1)) {
            return false;
        }
        // Example: 8 messages of 67,108,864 bytes in 0.5 s give about 1.07e9 B/s.
        job.Figure(0, base + 1) = static_cast<double>(kBigBytes) * messages / (Now() - start);
        return true;
    }
    for (int i = 0; i < messages; ++i) {
        if (!m.recv(big.data(), big.size())) {
            return false;
        }
    }
    void *req = nullptr;
    return m.isend(&ack, 1, req) && m.wait(req);
}

std::unique_ptr<pelk::TransportHeterog> BareLink(Road road, uint32_t me, const int (&servers)[2],
                                                 uint16_t port0) {
    pelk::LinkSpec s;
    s.tag = "rpc-bench-link";
    s.localIp = pelk::PelkIpAddress(road == Road::SHM ? "127.0.0.1" : Host(servers[me]));
    s.remoteIp = pelk::PelkIpAddress(road == Road::SHM ? "127.0.0.1" : Host(servers[1 - me]));
    s.localPort = static_cast<uint16_t>(port0 + me);
    s.remotePort = static_cast<uint16_t>(port0 + 1 - me);
    s.localRank = me;
    s.remoteRank = 1 - me;
    s.timeOutMs = 60000;
    std::unique_ptr<pelk::TransportHeterog> link;
    if (road == Road::SHM) {
        link = std::make_unique<pelk::TransportShmEvent>(s);
    } else if (road == Road::TCP) {
        link = std::make_unique<pelk::TransportHeterogEventTcp>(s);
    } else {
        link = std::make_unique<pelk::TransportHeterogEventRoce>(s);
    }
    // Null on either step's failure; Messaging turns that into exit code 5.
    if (link->Init() != PELK_OK || link->WaitBuildLinkComplete() != PELK_OK) {
        return nullptr;
    }
    return link;
}

void Messaging(Road road, int roundTrips, int messages) {
    Job job(2);
    // Shared memory puts both ranks on simulated server 0; the other roads put rank 1 on server 1,
    // a different loopback address.
    const int servers[2] = {road == Road::SHM ? 0 : 0, road == Road::SHM ? 0 : 1};
    const uint16_t base = NextPortBase();
    const uint16_t ports[2] = {base, static_cast<uint16_t>(base + 1)};
    constexpr int32_t kTag = 3;
    const bool ok = job.Run([&](int rank) {
        setenv("PELK_LOG_LEVEL", "3", 1);
        const uint32_t me = static_cast<uint32_t>(rank);
        // Set before the communicator is built, so the TCP road's communicator runs in TCP mode.
        pelk::SetTcpMode(road == Road::TCP);
        std::unique_ptr<PelkCommRpc> comm = DescribedComm(me, servers, ports);
        if (comm == nullptr) {
            return 2;
        }
        // Shared memory needs a link record for the peer and tag registered before messaging; the
        // other roads skip this.
        if (road == Road::SHM) {
            pelk::TransportShmEventMember record;
            record.peerRank = 1 - me;
            record.tag = kTag;
            if (comm->RegTransportLinks(1, &record) != PELK_OK) {
                return 3;
            }
        }
        Messenger viaComm = CommMessenger(*comm, 1 - me, kTag);
        // The communicator's figures go to slots 0 and 1, the bare link's to slots 2 and 3.
        if (!Measure(job, me, viaComm, roundTrips, messages, 0)) {
            return 4;
        }
        // The bare link takes ports base+4 and base+5, clear of the communicator's base and
        // base+1.
        auto link = BareLink(road, me, servers, static_cast<uint16_t>(base + 4));
        if (link == nullptr) {
            return 5;
        }
        Messenger viaLink = LinkMessenger(*link, me, kTag);
        if (!Measure(job, me, viaLink, roundTrips, messages, 2)) {
            return 6;
        }
        // Keeps each process and its link up until both have finished measuring.
        return job.Barrier(1) ? 0 : 7;
    });
    if (!ok) {
        std::printf("messaging %-14s failed\n", RoadName(road));
        return;
    }
    // Measured in the parent after the children exit. Shared memory is compared with memcpy, the
    // other roads with loopback TCP. For example, comm at 2 GB/s against raw at 8 GB/s prints 25%.
    const double rawRtt = pelk_bench::RawTcpRoundTrip(8, roundTrips);
    const double rawBw = road == Road::SHM ? pelk_bench::MemcpyBandwidth(kBigBytes)
                                           : pelk_bench::RawTcpBandwidth(kBigBytes);
    std::printf(
        "messaging %-14s round trip 8 B: comm %7.1f us, message API %7.1f us, raw TCP "
        "%7.1f us | 64 MiB: comm %6.2f GB/s, message API %6.2f GB/s, raw %s %6.2f GB/s "
        "(comm %4.0f%% of raw)\n",
        RoadName(road), job.Figure(0, 0) * 1e6, job.Figure(0, 2) * 1e6, rawRtt * 1e6,
        job.Figure(0, 1) / 1e9, job.Figure(0, 3) / 1e9, road == Road::SHM ? "memcpy" : "TCP",
        rawBw / 1e9, 100.0 * job.Figure(0, 1) / rawBw);
}

// ---- Empty collective requests. ----

// The worker and the two servers, each on a simulated server of its own.
std::unique_ptr<PelkCommRpc> CollComm(uint32_t me, const uint16_t (&ports)[3]) {
    // Each rank gets its own address Host(r). Ranks 0 and 1 act as servers below and rank 2 as the
    // worker.
    return pelk_bench::WorkerAndTwoServers(
        me, "coll", [](uint32_t r) { return Host(static_cast<int>(r)); }, ports);
}

void EmptyRequests(int lookups) {
    Job job(3);
    const uint16_t base = NextPortBase();
    const uint16_t ports[3] = {base, static_cast<uint16_t>(base + 1),
                               static_cast<uint16_t>(base + 2)};
    constexpr int32_t kTag = 4;
    const bool ok = job.Run([&](int rank) {
        setenv("PELK_LOG_LEVEL", "3", 1);
        setenv("PELK_CONNECT_TIMEOUT", "60", 1);
        const uint32_t me = static_cast<uint32_t>(rank);
        std::unique_ptr<PelkCommRpc> comm = CollComm(me, ports);
        if (comm == nullptr) {
            return 2;
        }
        int ret = 0;
        // Only the worker needs host kernels and a stream for its device lookups.
        if (me == 2) {
            void *stream = nullptr;
            if (pelk_kernels::RegisterHostKernels() != PELK_OK ||
                orlaStreamCreate(&stream, 0) != PELK_OK) {
                return 3;
            }
            // One key of the server at dense index 0 (id 2, rank 1): the other server's
            // request is empty.
            uint64_t key = 0;
            // index starts at -1 so at least one key is tried. The search stops at the first key,
            // counting up from 1, that orlaGetBatchPsIds maps to index 0.
            for (int32_t index = -1; index != 0;) {
                ++key;
                if (orlaGetBatchPsIds(&key, &index, 1) != PELK_OK) {
                    return 3;
                }
            }
            float value[4] = {};
            uint32_t tableId = 1;
            // Runs lookups+1 lookups and times the last lookups. With 2000, lookup 0 builds the
            // links and lookups 1 to 2000 are timed.
            for (int i = 0; i <= lookups && ret == 0; ++i) {  // the first builds the links
                if (i == 1) {
                    job.Figure(2, 0) = Now();
                }
                // Synchronizing after each lookup keeps one lookup in flight at a time, so each
                // server sees one request per lookup.
                if (comm->CollRemoteLookup(kTag, &key, 1, value, &tableId, 0, 16, stream, 0, 4,
                                           1) != PELK_OK ||
                    pelkStreamSynchronize(stream) != PELK_OK) {
                    ret = 4;
                }
            }
            job.Figure(2, 1) = Now();
            (void)orlaStreamDestroy(stream);
        } else {
            const uint32_t workers[] = {2};
            if (comm->PsAssociateWorkers(kTag, workers, 1) != PELK_OK) {
                return 5;
            }
            uint64_t keys[4];
            const float row[4] = {1.0F, 2.0F, 3.0F, 4.0F};
            // Rank 1 expects its one key; rank 0 expects an empty request. Both loop lookups+1
            // times to match the worker.
            const uint32_t wantKeys = me == 1 ? 1 : 0;
            for (int i = 0; i <= lookups && ret == 0; ++i) {
                void *handle = nullptr;
                pelk::tagLookupReqStatus status;
                if (comm->CollRecvLookupRequest(keys, 4, PELK_DATA_TYPE_UINT64, kTag, handle,
                                                &status, false) != PELK_OK ||
                    status.actualCount != wantKeys) {
                    ret = 6;
                    break;
                }
                if (wantKeys == 0) {
                    // No response is sent for an empty request.
                    continue;  // answered at once
                }
                void *sent = nullptr;
                if (comm->IsendLookupResponse(const_cast<float *>(row), 4, PELK_DATA_TYPE_FLOAT32,
                                              handle, sent) != PELK_OK) {
                    ret = 9;
                } else if (sent != nullptr) {
                    int32_t done = 0;
                    int32_t index = -1;
                    PelkStatus st;
                    ret = comm->WaitSome(1, &sent, &done, &index, &st) == PELK_OK ? 0 : 9;
                }
            }
        }
        if (ret == 0 && !job.Barrier(1)) {
            ret = 7;
        }
        // Exits with ret for an earlier failure, 8 when only CsDeInit fails, and 0 otherwise.
        return ret == 0 && comm->GetImpl()->CsDeInit() == PELK_OK ? 0 : (ret != 0 ? ret : 8);
    });
    if (!ok) {
        std::printf("empty     %-14s failed\n", "device, RoCE");
        return;
    }
    // Taken from the worker's stamps. Each timed lookup yields exactly one empty
    // request-and-response pair, so both printed rates are one number.
    const double sec = job.Figure(2, 1) - job.Figure(2, 0);
    std::printf(
        "empty     %-14s %d lookups of one key, 2 servers (one request empty): %8.0f "
        "lookups/s, %8.0f empty request-and-response pairs/s\n",
        "device, RoCE", lookups, lookups / sec, lookups / sec);
}

}  // namespace

int main(int argc, char **argv) {
    int roundTrips = 2000;
    int messages = 8;
    int empty = 2000;
    std::string only;
    // Flags are read in pairs; a flag in last place with no value is ignored, as is an unknown
    // flag with its value. atoi gives 0 for text that is not a number.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--only") == 0) {
            only = argv[i + 1];
        }
        if (std::strcmp(argv[i], "--round-trips") == 0) {
            roundTrips = std::atoi(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--messages") == 0) {
            messages = std::atoi(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--empty") == 0) {
            empty = std::atoi(argv[i + 1]);
        }
    }
    // Tests run one after another; each Job forks and reaps its children before the next starts.
    // An --only value other than the three names runs nothing.
    for (const Road road : {Road::SHM, Road::TCP, Road::ROCE}) {
        if (only.empty() || only == "start-up") {
            StartUp(road);
        }
    }
    for (const Road road : {Road::SHM, Road::TCP, Road::ROCE}) {
        if (only.empty() || only == "messaging") {
            Messaging(road, roundTrips, messages);
        }
    }
    if (only.empty() || only == "empty") {
        EmptyRequests(empty);
    }
    return 0;
}
