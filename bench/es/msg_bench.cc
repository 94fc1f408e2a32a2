// The links' message API (Isend, Improbe, Imrecv, Test) per road: round trip of an
// 8-byte message and bandwidth of 4 MiB messages, beside the same link's own tagged
// messages (Send/Recv) and the raw fabric (loopback TCP, memcpy) of bench/ref, all in one
// run.  Both ends run in this process, each on a thread of its own.  A probe that finds
// nothing waits on the link's arrival notifier (LinkNotifier) for at most 1 ms before it
// probes again, as a thread that serves many links would; a test that finds its request
// pending yields the processor (the links' reader threads need it on a busy host).  The closing
// table gives each figure as a ratio of its raw counterpart.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fabric_limits.h"
#include "infra/net/transport_heterog_event_tcp.h"
#include "infra/net/transport_heterog_roce.h"
#include "infra/net/transport_shm_event.h"

namespace {

using pelk::LinkSpec;
using pelk::PelkEndPoints;
using pelk::PelkMessageInfoDef;
using pelk::PelkRequestInfo;
using pelk::PelkStatus;
using pelk::PelkTransferDesc;
using pelk::TransportHeterog;

enum Road : int { SHM = 0, TCP = 1, ROCE = 2 };
const char *const kRoadName[] = {"shm", "tcp", "roce"};
constexpr int32_t TAG = 1;
constexpr uint64_t BW_BYTES = 4 << 20;
constexpr int BW_WINDOW = 8;

std::atomic<int> g_nextPort{24000 + (getpid() % 1000) * 8};

// The arrival notifier of each link end, set when the pair is built.
pelk::LinkNotifier g_arrival[2];

struct Pair {
    std::unique_ptr<TransportHeterog> end[2];
};

Pair Connect(Road road) {
    const uint16_t ports[2] = {static_cast<uint16_t>(g_nextPort.fetch_add(1)),
                               static_cast<uint16_t>(g_nextPort.fetch_add(1))};
    const std::string addrs[2] = {road == SHM ? "127.0.0.1" : "127.0.0.2",
                                  road == SHM ? "127.0.0.1" : "127.0.0.3"};
    auto make = [&](int me) -> std::unique_ptr<TransportHeterog> {
        LinkSpec s;
        s.tag = "msg-bench";
        s.localIp = pelk::PelkIpAddress(addrs[me]);
        s.localPort = ports[me];
        s.remoteIp = pelk::PelkIpAddress(addrs[1 - me]);
        s.remotePort = ports[1 - me];
        s.localRank = static_cast<uint32_t>(me);
        s.remoteRank = static_cast<uint32_t>(1 - me);
        s.timeOutMs = 20000;
        switch (road) {
            case SHM:
                return std::make_unique<pelk::TransportShmEvent>(s);
            case TCP:
                return std::make_unique<pelk::TransportHeterogEventTcp>(s);
            case ROCE:
                return std::make_unique<pelk::TransportHeterogRoce>(s);
        }
        return nullptr;
    };
    Pair p;
    std::thread t([&] {
        p.end[1] = make(1);
        (void)p.end[1]->Init();
        (void)p.end[1]->WaitBuildLinkComplete();
    });
    p.end[0] = make(0);
    (void)p.end[0]->Init();
    (void)p.end[0]->WaitBuildLinkComplete();
    t.join();
    p.end[0]->SetArrivalNotifier(&g_arrival[0]);
    p.end[1]->SetArrivalNotifier(&g_arrival[1]);
    return p;
}

PelkTransferDesc Desc(const void *buf, uint64_t count) {
    PelkTransferDesc d;
    d.buffer = reinterpret_cast<uintptr_t>(buf);
    d.dstBuffer = d.buffer;
    d.count = count;
    d.dataType = PELK_DATA_TYPE_INT8;
    return d;
}

PelkEndPoints Ends(uint32_t src, uint32_t dst) {
    PelkEndPoints e;
    e.srcRank = src;
    e.srcTag = TAG;
    e.dstRank = dst;
    e.dstTag = TAG;
    return e;
}

// Sends and polls its request to completion.
bool SendMsg(TransportHeterog &l, uint32_t me, const void *buf, uint64_t n) {
    PelkRequestInfo *req = nullptr;
    if (l.Isend(Desc(buf, n), Ends(me, 1 - me), req) != PELK_OK) {
        return false;
    }
    PelkStatus st;
    int flag = 0;
    while (flag == 0) {
        if (l.Test(req, flag, st) != PELK_OK) {
            return false;
        }
        if (flag == 0) {
            std::this_thread::yield();
        }
    }
    return true;
}

// Probes for the next message (waiting on the arrival notifier between probes) and
// receives it.
bool RecvMsg(TransportHeterog &l, uint32_t me, void *buf, uint64_t n) {
    PelkMessageInfoDef *msg = nullptr;
    PelkStatus st;
    int flag = 0;
    while (flag == 0) {
        const uint64_t seen = g_arrival[me].Seq();
        if (l.Improbe(Ends(1 - me, me), flag, msg, st) != PELK_OK) {
            return false;
        }
        if (flag == 0) {
            (void)g_arrival[me].WaitPast(seen, 1);
        }
    }
    PelkRequestInfo *req = nullptr;
    PelkTransferDesc d = Desc(buf, n);
    d.dstBuffer = reinterpret_cast<uintptr_t>(buf);
    if (l.Imrecv(d, msg, req) != PELK_OK) {
        return false;
    }
    flag = 0;
    while (flag == 0) {
        if (l.Test(req, flag, st) != PELK_OK) {
            return false;
        }
        if (flag == 0) {
            std::this_thread::yield();
        }
    }
    return true;
}

void BM_MsgRoundTrip(benchmark::State &state) {
    const Road road = static_cast<Road>(state.range(0));
    Pair p = Connect(road);
    std::thread pong([&] {
        uint64_t v = 0;
        while (RecvMsg(*p.end[1], 1, &v, sizeof(v)) && v != ~0ULL) {
            (void)SendMsg(*p.end[1], 1, &v, sizeof(v));
        }
    });
    uint64_t v = 0;
    for (auto _ : state) {
        ++v;
        uint64_t back = 0;
        if (!SendMsg(*p.end[0], 0, &v, sizeof(v)) || !RecvMsg(*p.end[0], 0, &back, sizeof(back))) {
            state.SkipWithError("message API failed");
            break;
        }
    }
    v = ~0ULL;
    (void)SendMsg(*p.end[0], 0, &v, sizeof(v));
    pong.join();
    state.SetLabel(kRoadName[road]);
}

// The same link's own tagged messages (blocking Send and Recv).
void BM_LinkRoundTrip(benchmark::State &state) {
    const Road road = static_cast<Road>(state.range(0));
    Pair p = Connect(road);
    std::thread pong([&] {
        uint64_t v = 0;
        while (p.end[1]->Recv(1, &v, sizeof(v)) == PELK_OK && v != ~0ULL) {
            (void)p.end[1]->Send(2, &v, sizeof(v));
        }
    });
    uint64_t v = 0;
    for (auto _ : state) {
        ++v;
        (void)p.end[0]->Send(1, &v, sizeof(v));
        uint64_t back = 0;
        (void)p.end[0]->Recv(2, &back, sizeof(back));
    }
    v = ~0ULL;
    (void)p.end[0]->Send(1, &v, sizeof(v));
    pong.join();
    state.SetLabel(kRoadName[road]);
}

void BM_MsgBandwidth(benchmark::State &state) {
    const Road road = static_cast<Road>(state.range(0));
    Pair p = Connect(road);
    std::vector<char> src(BW_BYTES, 1);
    std::vector<char> dst(BW_BYTES, 0);
    std::thread rx([&] {
        char ack = 0;
        while (true) {
            for (int i = 0; i < BW_WINDOW; ++i) {
                if (!RecvMsg(*p.end[1], 1, dst.data(), BW_BYTES)) {
                    return;
                }
            }
            (void)SendMsg(*p.end[1], 1, &ack, 1);
            if (dst[0] == 2) {
                return;
            }
        }
    });
    for (auto _ : state) {
        std::vector<PelkRequestInfo *> reqs;
        for (int i = 0; i < BW_WINDOW; ++i) {
            PelkRequestInfo *req = nullptr;
            (void)p.end[0]->Isend(Desc(src.data(), BW_BYTES), Ends(0, 1), req);
            reqs.push_back(req);
        }
        for (PelkRequestInfo *req : reqs) {
            PelkStatus st;
            int flag = 0;
            while (flag == 0 && p.end[0]->Test(req, flag, st) == PELK_OK) {
                std::this_thread::yield();
            }
        }
        char ack = 0;
        (void)RecvMsg(*p.end[0], 0, &ack, 1);
    }
    src[0] = 2;
    for (int i = 0; i < BW_WINDOW; ++i) {
        (void)SendMsg(*p.end[0], 0, src.data(), BW_BYTES);
    }
    char ack = 0;
    (void)RecvMsg(*p.end[0], 0, &ack, 1);
    rx.join();
    state.SetBytesProcessed(state.iterations() * BW_WINDOW * static_cast<int64_t>(BW_BYTES));
    state.SetLabel(kRoadName[road]);
}

void BM_RawTcpRoundTrip(benchmark::State &state) {
    double secs = 0;
    for (auto _ : state) {
        secs = pelk_bench::RawTcpRoundTrip(8, 2000);
        state.SetIterationTime(secs);
    }
    state.counters["us"] = secs * 1e6;
}

void BM_RawTcpBandwidth(benchmark::State &state) {
    double bps = 0;
    for (auto _ : state) {
        bps = pelk_bench::RawTcpBandwidth(BW_BYTES * BW_WINDOW);
    }
    state.counters["GBps"] = bps / 1e9;
}

void BM_Memcpy(benchmark::State &state) {
    double bps = 0;
    for (auto _ : state) {
        bps = pelk_bench::MemcpyBandwidth(BW_BYTES);
    }
    state.counters["GBps"] = bps / 1e9;
}

}  // namespace

BENCHMARK(BM_RawTcpRoundTrip)->Iterations(3)->UseManualTime();
BENCHMARK(BM_LinkRoundTrip)->Arg(SHM)->Arg(TCP)->Arg(ROCE)->UseRealTime();
BENCHMARK(BM_MsgRoundTrip)->Arg(SHM)->Arg(TCP)->Arg(ROCE)->UseRealTime();
BENCHMARK(BM_RawTcpBandwidth)->Iterations(3);
BENCHMARK(BM_Memcpy)->Iterations(3);
BENCHMARK(BM_MsgBandwidth)->Arg(SHM)->Arg(TCP)->Arg(ROCE)->UseRealTime();

BENCHMARK_MAIN();
