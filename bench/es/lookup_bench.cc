// The lookups of the embedding service between processes: one worker looks up 1M keys
// from two parameter servers (rows of 16 and 64 float32), next to the road's raw
// bandwidth measured in the same run (memcpy for shared memory, one loopback TCP stream
// otherwise).  The host lookup runs over shared memory, TCP and RoCE links; the
// collective device lookup (the chunk pipeline on a stream with the kernel library's
// kernels) over RoCE and over shared memory (both servers on the worker's simulated
// server: the kernels send the key slices on the links, the servers copy the rows into
// the worker's value transfer buffer).  The servers answer from a prepared buffer, so the
// figures are those of the worker's pipeline and the links.
//
// The update rows of the same worker with one and with two servers, on the roads the
// collective update runs on (the device roads): the worker's collective update of 1M
// distinct keys (random keys, and keys with structure in their low bits), rows of 16 and
// 128 floats, through the RPC communicator on both sides, from the call to the end of its
// stream (the servers take each update, sum it by key and answer), over RoCE and over
// shared memory.
//
// Usage: es_lookup_bench [--keys N] [--repeats R] [--road NAME] [--dim 16|64]
//                        [--lookup-only 1] [--update-only 1]
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "comm/pelk_comm_base.h"
#include "core/external_input.h"
#include "es/alg_remote_lookup.h"
#include "es/es_utils.h"
#include "es/op_remote_lookup_executor.h"
#include "es/pelk_comm_rpc.h"
#include "fabric_limits.h"
#include "infra/device_mem.h"
#include "infra/dispatcher.h"
#include "infra/net/link_request.h"
#include "infra/net/transport_heterog.h"
#include "infra/net/transport_heterog_event_tcp.h"
#include "infra/net/transport_heterog_roce.h"
#include "infra/net/transport_roce.h"
#include "infra/net/transport_shm_event.h"
#include "kernels/host_kernels.h"
#include "runtime/orla_kernel.h"
#include "runtime/orla_partition.h"
#include "runtime/orla_runtime.h"
#include "worker_and_servers.h"

namespace {

using Clock = std::chrono::steady_clock;
using P = pelk::EmbeddingServiceParam;

enum class Road { SHM, TCP, ROCE, DEVICE_ROCE, DEVICE_SHM };
const char *RoadName(Road r) {
    switch (r) {
        case Road::SHM:
            return "shared memory";
        case Road::TCP:
            return "TCP";
        case Road::ROCE:
            return "RoCE";
        case Road::DEVICE_SHM:
            return "device, shm";
        default:
            return "device, RoCE";
    }
}

constexpr int32_t kTag = 5;
constexpr int32_t kByeTag = 6;
constexpr uint32_t kMaxDim = 64;
uint32_t g_onlyDim = 0;  // --dim D: lookups of that row width alone (for profiles)

// `keys` and `values`: the worker's transfer buffers, the member buffers of its
// shared-memory links on the device road.
std::unique_ptr<pelk::TransportHeterog> StarLink(
    Road road, uint32_t me, uint32_t leaf, uint16_t basePort,
    const pelk::DeviceMem &keys = pelk::DeviceMem(),
    const pelk::DeviceMem &values = pelk::DeviceMem()) {
    const uint32_t peer = me == 0 ? leaf : 0;
    pelk::LinkSpec s;
    s.tag = road == Road::DEVICE_SHM ? std::to_string(kTag) : "lookup_bench";
    const bool shm = road == Road::SHM || road == Road::DEVICE_SHM;
    auto addr = [shm](uint32_t r) {
        return shm ? std::string("127.0.0.1") : "127.0.0." + std::to_string(r + 2);
    };
    s.localIp = pelk::PelkIpAddress(addr(me));
    s.remoteIp = pelk::PelkIpAddress(addr(peer));
    const uint16_t centerPort = static_cast<uint16_t>(basePort + 2 * leaf - 1);
    const uint16_t leafPort = static_cast<uint16_t>(basePort + 2 * leaf);
    s.localPort = me == 0 ? centerPort : leafPort;
    s.remotePort = me == 0 ? leafPort : centerPort;
    s.localRank = me;
    s.remoteRank = peer;
    s.timeOutMs = 30000;
    s.shmRingBytes = 16 << 20;
    std::unique_ptr<pelk::TransportHeterog> link;
    if (road == Road::DEVICE_SHM) {
        auto shmLink = std::make_unique<pelk::TransportShmEvent>(s);
        pelk::TransportShmEventMember member;
        member.peerRank = peer;
        member.tag = kTag;
        member.buffers[0] = keys;
        member.buffers[1] = values;
        if (shmLink->Init(member) != PELK_OK) {
            return nullptr;
        }
        return shmLink;
    }
    if (road == Road::SHM) {
        link = std::make_unique<pelk::TransportShmEvent>(s);
    } else if (road == Road::TCP) {
        link = std::make_unique<pelk::TransportHeterogEventTcp>(s);
    } else if (road == Road::ROCE) {
        link = std::make_unique<pelk::TransportRoce>(s);
    } else {
        link = std::make_unique<pelk::TransportHeterogRoce>(s);
        if (link->Init() != PELK_OK || link->WaitBuildLinkComplete() != PELK_OK) {
            return nullptr;
        }
        return link;
    }
    return link->Init() == PELK_OK ? std::move(link) : nullptr;
}

PelkResult WaitReq(pelk::TransportHeterog &link, pelk::PelkRequestInfo *req) {
    while (true) {
        int flag = 0;
        pelk::PelkStatus st;
        const PelkResult ret = link.Test(req, flag, st);
        if (flag == 1 || ret != PELK_OK) {
            return ret;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
}

// Answers every key message with as many rows from a prepared buffer.
int Server(Road road, uint32_t me, uint16_t basePort, uint64_t maxKeys) {
    // The server sleeps until a message arrives instead of polling: its polls would take
    // cores from the worker on a busy host.  Made before the link, which signals it.
    pelk::LinkNotifier arrivals;
    auto link = StarLink(road, me, me, basePort);
    if (link == nullptr) {
        return 2;
    }
    link->SetArrivalNotifier(&arrivals);
    std::vector<float> rows(maxKeys * kMaxDim, 1.5F);
    std::vector<uint8_t> keys(maxKeys * sizeof(uint64_t));
    std::vector<pelk::DeviceMem> views;  // the worker's key and value buffers (device, shm)
    if (road == Road::DEVICE_SHM &&
        (static_cast<pelk::TransportShmEvent &>(*link).GetScratchMem(views) != PELK_OK ||
         views.size() != 2)) {
        return 7;
    }
    while (true) {
        int flag = 0;
        pelk::PelkMessageInfoDef *msg = nullptr;
        pelk::PelkStatus st;
        bool any = true;
        pelk::PelkEndPoints ends;
        const uint64_t seen = arrivals.Seq();
        if (link->Improbe(ends, flag, msg, st, any) != PELK_OK) {
            return 3;
        }
        if (flag == 0) {
            (void)arrivals.WaitPast(seen, 100);
            continue;
        }
        const int32_t tag = msg->envelope.ends.srcTag;
        const uint32_t dim = msg->envelope.desc.tableId;
        const uint64_t keyOffset = msg->keyOffset / sizeof(uint64_t);
        const pelk::PelkEnvelopeDef envelope = msg->envelope;
        pelk::PelkTransferDesc desc;
        desc.dstBuffer = reinterpret_cast<uint64_t>(keys.data());
        desc.count = st.count;
        desc.dataType = msg->envelope.desc.dataType;
        pelk::PelkRequestInfo *req = nullptr;
        if (link->Imrecv(desc, msg, req) != PELK_OK || WaitReq(*link, req) != PELK_OK) {
            return 4;
        }
        if (tag == kByeTag) {
            break;
        }
        pelk::PelkTransferDesc out;
        out.buffer = reinterpret_cast<uint64_t>(rows.data());
        out.count = (st.count / sizeof(uint64_t)) * dim;
        out.dataType = PELK_DATA_TYPE_FLOAT32;
        if (road == Road::DEVICE_SHM) {
            // The rows go into the worker's value buffer at the slice's place.
            out.count = st.count * dim;
            const uint64_t at = keyOffset * dim * sizeof(float);
            const uint64_t bytes = out.count * sizeof(float);
            if (at > views[1].size() || bytes > views[1].size() - at) {
                return 8;
            }
            std::memcpy(static_cast<uint8_t *>(views[1].ptr()) + at, rows.data(), bytes);
            out.buffer = reinterpret_cast<uint64_t>(views[1].ptr()) + at;
            pelk::PelkEndPoints to;
            to.srcRank = me;
            to.srcTag = tag;
            to.dstRank = 0;
            to.dstTag = tag;
            if (static_cast<pelk::TransportShmEvent &>(*link).IsendInPlace(out, to, req) !=
                    PELK_OK ||
                WaitReq(*link, req) != PELK_OK) {
                return 6;
            }
            continue;
        }
        if (road == Road::DEVICE_ROCE) {
            // Int64 keys; the rows written at the worker's response address.
            out.count = st.count * dim;
            auto &roce = static_cast<pelk::TransportHeterogRoce &>(*link);
            pelk::Stream now(nullptr, true);
            const PelkResult sent = out.count == 0 ? roce.RecordNotifyWithReq(now, 0, req)
                                                   : roce.IsendEnvelope(out, envelope, req);
            if (sent != PELK_OK || WaitReq(*link, req) != PELK_OK) {
                return 6;
            }
            continue;
        }
        pelk::PelkEndPoints to;
        to.srcRank = me;
        to.srcTag = tag;
        to.dstRank = 0;
        to.dstTag = tag;
        if (out.count == 0) {
            if (link->IsendRecord(out, to) != PELK_OK) {
                return 5;
            }
            continue;
        }
        if (link->Isend(out, to, req) != PELK_OK || WaitReq(*link, req) != PELK_OK) {
            return 5;
        }
    }
    (void)link->DeInit();
    return 0;
}

// Ends both servers' loops and the links.
void SendBye(std::unique_ptr<pelk::TransportHeterog> (&links)[2]) {
    for (uint32_t leaf = 1; leaf <= 2; ++leaf) {
        uint64_t word = 0;
        pelk::PelkTransferDesc desc;
        desc.buffer = reinterpret_cast<uint64_t>(&word);
        desc.count = sizeof(word);
        desc.dataType = PELK_DATA_TYPE_INT8;
        pelk::PelkEndPoints to;
        to.srcRank = 0;
        to.srcTag = kByeTag;
        to.dstRank = leaf;
        to.dstTag = kByeTag;
        pelk::PelkRequestInfo *req = nullptr;
        if (links[leaf - 1]->Isend(desc, to, req) == PELK_OK) {
            (void)WaitReq(*links[leaf - 1], req);
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (auto &link : links) {
        (void)link->DeInit();
    }
}

int Worker(Road road, uint16_t basePort, uint64_t n, int repeats) {
    std::unique_ptr<pelk::TransportHeterog> links[2];
    std::map<uint32_t, pelk::TransportHeterog *> linkMap;
    for (uint32_t leaf = 1; leaf <= 2; ++leaf) {
        links[leaf - 1] = StarLink(road, 0, leaf, basePort);
        if (links[leaf - 1] == nullptr) {
            return 2;
        }
        linkMap[leaf] = links[leaf - 1].get();
    }
    const uint32_t ids[2] = {0, 1};
    (void)orlaInitPartitionMap(65537, 2, ids);
    void *stream = nullptr;
    (void)orlaStreamCreate(&stream, 0);
    const std::unique_ptr<pelk::MrManager> noMr;
    pelk::OpRemoteLookUpExecutor exec(noMr, nullptr, 0);
    if (exec.Init(linkMap, {{0, 1}, {1, 2}}) != PELK_OK) {
        return 3;
    }
    exec.SetWaitTimeOut(120000);
    pelk::AlgRemoteLookUp alg;
    std::vector<uint64_t> keys(n);
    std::iota(keys.begin(), keys.end(), 1ULL << 20);
    const uint64_t rawBytes = n * kMaxDim * sizeof(float);
    const double raw = road == Road::SHM ? pelk_bench::MemcpyBandwidth(rawBytes)
                                         : pelk_bench::RawTcpBandwidth(rawBytes);
    for (const uint32_t dim : {16U, 64U}) {
        if (g_onlyDim != 0 && dim != g_onlyDim) {
            continue;
        }
        std::vector<float> values(n * dim);
        uint32_t tableId = dim;  // the servers read the row width from it
        double best = 0;
        for (int r = 0; r <= repeats; ++r) {  // the first run warms the buffers up
            pelk::EsOperator op;
            P &p = op.param_;
            p.opType = P::OP_REMOTE_LOOKUP;
            p.tag = kTag;
            p.keys = keys.data();
            p.keyNum = n;
            p.values = values.data();
            p.valueItemSize = dim * sizeof(float);
            p.tableId = &tableId;
            p.stream = stream;
            p.intZerocpyFlag = 0;
            p.outZerocpyFlag = 0;
            const auto start = Clock::now();
            PelkResult ret = alg.Process(&op);
            ret = ret != PELK_OK ? ret : exec.ExecuteOp(&op);
            p.opType = P::OP_WAIT_LOOKUP_DATA;
            ret = ret != PELK_OK ? ret : alg.Process(&op);
            ret = ret != PELK_OK ? ret : exec.ExecuteOp(&op);
            const double sec = std::chrono::duration<double>(Clock::now() - start).count();
            if (ret != PELK_OK) {
                std::printf("%-14s %3u floats: lookup failed with %d\n", RoadName(road), dim, ret);
                return 4;
            }
            if (r > 0 && (best == 0 || sec < best)) {
                best = sec;
            }
        }
        const double bytes = static_cast<double>(n) * dim * sizeof(float);
        std::printf("%-14s %3u floats  %8.2f Mrows/s  %6.2f GB/s values  raw %6.2f GB/s  %5.1f%%\n",
                    RoadName(road), dim, n / best / 1e6, bytes / best / 1e9, raw / 1e9,
                    100.0 * bytes / best / raw);
        std::fflush(stdout);
    }
    (void)orlaStreamDestroy(stream);
    SendBye(links);
    return 0;
}

// The collective device lookup: one chunk (kind 8) per lookup on the worker's stream,
// timed to the stream's end.
// The registration of the worker's links with the kernels, as the communicator makes it:
// the kernels take the tag's servers and their roads from it, on both device roads.
PelkResult RegisterLinks(Road road, std::unique_ptr<pelk::TransportHeterog> (&links)[2]) {
    pelk::EsTransportRegTable table;
    for (uint32_t i = 0; i < 2; ++i) {
        pelk::EsTransportRegEntry &e = table.entries[i];
        e.rankId = i + 1;
        e.tag = kTag;
        if (road != Road::DEVICE_SHM) {
            e.type = pelk::ES_COMM_TYPE_ROCE;
            continue;
        }
        pelk::TransportShmEventMember member;
        PelkResult ret =
            static_cast<pelk::TransportShmEvent &>(*links[i]).GetTransportMember(member);
        if (ret != PELK_OK) {
            return ret;
        }
        e.type = pelk::ES_COMM_TYPE_SHM_EVENT;
        e.buf0Addr = reinterpret_cast<uint64_t>(member.buffers[0].ptr());
        e.buf0Size = member.buffers[0].size();
        e.buf1Addr = reinterpret_cast<uint64_t>(member.buffers[1].ptr());
        e.buf1Size = member.buffers[1].size();
        ++table.shmNum;
    }
    table.psNum = 2;
    OrlaKernelLaunchNames names{"libkyto_kernels.so", "KytoRegTransport", "RegTransport"};
    void *stream = nullptr;
    PelkResult ret = orlaStreamCreate(&stream, 0);
    if (ret != PELK_OK) {
        return ret;
    }
    ret = orlaQcpuKernelLaunch(&names, 1, &table, sizeof(table), nullptr, stream);
    ret = ret != PELK_OK ? ret : pelkStreamSynchronize(stream);
    (void)orlaStreamDestroy(stream);
    return ret;
}

int DeviceWorker(Road road, uint16_t basePort, uint64_t n, int repeats) {
    const uint64_t keyBytes = n * (sizeof(uint64_t) + sizeof(int32_t));
    const uint64_t valueBytes = n * kMaxDim * sizeof(float);
    const uint64_t envelopeBytes = pelk::PELK_ES_LOOKUP_TEMPLATE_BYTES;
    pelk::DeviceMem area = pelk::DeviceMem::alloc(keyBytes + valueBytes + envelopeBytes);
    auto *base = static_cast<uint8_t *>(area.ptr());
    std::unique_ptr<pelk::TransportHeterog> links[2];
    std::map<uint32_t, pelk::TransportHeterog *> linkMap;
    for (uint32_t leaf = 1; leaf <= 2; ++leaf) {
        links[leaf - 1] = StarLink(road, 0, leaf, basePort, area.range(0, keyBytes),
                                   area.range(keyBytes, valueBytes));
        if (links[leaf - 1] == nullptr) {
            return 2;
        }
        linkMap[leaf] = links[leaf - 1].get();
    }
    const uint32_t ids[2] = {0, 1};
    (void)orlaInitPartitionMap(65537, 2, ids);
    if (pelk_kernels::RegisterHostKernels() != PELK_OK || RegisterLinks(road, links) != PELK_OK) {
        return 3;
    }
    PelkDispatcher dispatcher = nullptr;
    (void)PelkDispatcherInit(0, 0, &dispatcher);
    void *stream = nullptr;
    (void)orlaStreamCreate(&stream, 0);
    std::vector<uint64_t> keys(n);
    std::iota(keys.begin(), keys.end(), 1ULL << 20);
    const uint64_t rawBytes = n * kMaxDim * sizeof(float);
    const double raw = road == Road::DEVICE_SHM ? pelk_bench::MemcpyBandwidth(rawBytes)
                                                : pelk_bench::RawTcpBandwidth(rawBytes);
    int result = 0;
    {
        const std::unique_ptr<pelk::MrManager> noMr;
        pelk::OpRemoteLookUpExecutor exec(noMr, dispatcher, 0);
        if (area.ptr() == nullptr || exec.Init(linkMap, {{0, 1}, {1, 2}}) != PELK_OK) {
            return 4;
        }
        for (const uint32_t dim : {16U, 64U}) {
            if (g_onlyDim != 0 && dim != g_onlyDim) {
                continue;
            }
            std::vector<float> values(n * dim);
            uint32_t tableId = dim;  // the servers read the row width from it
            double best = 0;
            for (int r = 0; r <= repeats && result == 0; ++r) {
                pelk::PartitionMapTask t(pelk::OpTaskType::TASK_REMOTE_LOOKUP_PROCESS);
                t.lookupTag = kTag;
                t.tag = kTag;
                t.keys = keys.data();
                t.keyMaxNum = n;
                t.keyNum = n;
                t.valueItemSize = dim * sizeof(float);
                t.value = values.data();
                t.kernelTableIdAddr = &tableId;
                t.stream = stream;
                t.keyTransferMem = base;
                t.valueTransferMem = base + keyBytes;
                t.rdmaEnveInfosTransferMem = base + keyBytes + valueBytes;
                t.rdmaEnveInfosTransferMemSize = envelopeBytes;
                t.workerspaceMemSize = keyBytes + valueBytes + envelopeBytes;
                pelk::EsOperator op;
                op.taskQueue.push_back(std::make_unique<pelk::PartitionMapTask>(t));
                const auto start = Clock::now();
                PelkResult ret = exec.ExecuteOp(&op);
                ret = ret != PELK_OK ? ret : pelkStreamSynchronize(stream);
                const double sec = std::chrono::duration<double>(Clock::now() - start).count();
                if (ret != PELK_OK) {
                    std::printf("%-14s %3u floats: lookup failed with %d\n", RoadName(road), dim,
                                ret);
                    result = 5;
                }
                if (r > 0 && (best == 0 || sec < best)) {
                    best = sec;
                }
            }
            if (result != 0) {
                break;
            }
            const double bytes = static_cast<double>(n) * dim * sizeof(float);
            std::printf(
                "%-14s %3u floats  %8.2f Mrows/s  %6.2f GB/s values  raw %6.2f GB/s  %5.1f%%\n",
                RoadName(road), dim, n / best / 1e6, bytes / best / 1e9, raw / 1e9,
                100.0 * bytes / best / raw);
            std::fflush(stdout);
        }
    }
    (void)orlaStreamDestroy(stream);
    (void)PelkDispatcherDestroy(dispatcher);
    SendBye(links);
    return result;
}

// ---- Update rows through the RPC communicator. ----

// The worker and one or two servers: over shared memory they share a simulated server;
// over RoCE each has one of its own.  The worker is the last rank.
std::unique_ptr<pelk::PelkCommRpc> UpdateComm(Road road, uint32_t me, uint32_t servers,
                                              uint16_t basePort) {
    std::vector<uint16_t> ports;
    for (uint32_t r = 0; r <= servers; ++r) {
        ports.push_back(static_cast<uint16_t>(basePort + r));
    }
    return pelk_bench::WorkerAndServers(
        me, servers, "upd",
        [road](uint32_t r) {
            return "127.0.0." + std::to_string(road == Road::DEVICE_SHM ? 2 : r + 2);
        },
        ports);
}

constexpr uint32_t kUpdateDims[2] = {16, 128};
constexpr uint32_t kUpdateMaxDim = 128;
// Random keys (hashed) and keys with structure in their low bits (multiples of 2^20).
constexpr const char *kKeyShapes[2] = {"random", "structured"};

void UpdateKeys(uint32_t shape, std::vector<uint64_t> &keys) {
    for (uint64_t i = 0; i < keys.size(); ++i) {
        uint64_t x = i + 1;
        if (shape == 0) {
            x *= 0x9E3779B97F4A7C15ULL;
            x ^= x >> 29;
        } else {
            x <<= 20;
        }
        keys[i] = x;
    }
}

// The worker's figures: the best time of each key shape and row width, in a page the
// parent reads.
struct UpdateFigures {
    double best[2][2];
};

int UpdateRank(Road road, uint32_t me, uint32_t servers, uint16_t basePort, uint64_t n, int repeats,
               UpdateFigures *figures) {
    setenv("PELK_LOG_LEVEL", "3", 0);
    setenv("PELK_CONNECT_TIMEOUT", "120", 1);
    const uint32_t ids[2] = {2, 7};  // the servers' ids: rank 0 is 7, rank 1 is 2
    if (pelk_kernels::RegisterHostKernels() != PELK_OK ||
        orlaInitPartitionMap(65537, servers, servers == 1 ? ids + 1 : ids) != PELK_OK) {
        return 2;
    }
    std::unique_ptr<pelk::PelkCommRpc> comm = UpdateComm(road, me, servers, basePort);
    if (comm == nullptr) {
        return 3;
    }
    // A tag's transfer buffers are sized by its first update: each key shape and row width
    // has a tag.
    constexpr int32_t firstTag = 9;
    int ret = 0;
    if (me == servers) {
        void *stream = nullptr;
        if (orlaStreamCreate(&stream, 0) != PELK_OK) {
            return 4;
        }
        std::vector<uint64_t> keys(n);
        std::vector<float> rows(n * kUpdateMaxDim, 0.25F);
        for (uint32_t k = 0; k < 2 && ret == 0; ++k) {
            UpdateKeys(k, keys);
            for (uint32_t d = 0; d < 2 && ret == 0; ++d) {
                const uint32_t dim = kUpdateDims[d];
                uint32_t tableId = dim;
                figures->best[k][d] = 0;
                for (int r = 0; r <= repeats && ret == 0; ++r) {  // the first run warms up
                    const auto start = Clock::now();
                    PelkResult done = comm->CollRemoteUpdate(
                        firstTag + static_cast<int32_t>(2 * k + d), keys.data(),
                        static_cast<uint32_t>(n), rows.data(), &tableId, 0,
                        static_cast<int32_t>(dim * sizeof(float)), stream,
                        static_cast<int32_t>(dim), n);
                    const PelkResult synced = pelkStreamSynchronize(stream);
                    done = done != PELK_OK ? done : synced;
                    const double sec = std::chrono::duration<double>(Clock::now() - start).count();
                    if (done != PELK_OK) {
                        std::printf(
                            "update %-14s %u server(s) %s keys %3u floats: failed with %d\n",
                            RoadName(road), servers, kKeyShapes[k], dim, done);
                        ret = 5;
                    } else if (r > 0 && (figures->best[k][d] == 0 || sec < figures->best[k][d])) {
                        figures->best[k][d] = sec;
                    }
                }
            }
        }
        (void)orlaStreamDestroy(stream);
    } else {
        const int32_t capacity = static_cast<int32_t>(n);
        std::vector<uint64_t> keys(n);
        std::vector<float> values(n * kUpdateMaxDim);
        for (uint32_t t = 0; t < 4 && ret == 0; ++t) {
            const uint32_t dim = kUpdateDims[t % 2];
            for (int r = 0; r <= repeats && ret == 0; ++r) {
                void *handle = nullptr;
                pelk::tagUpdateReqStatus status;
                if (comm->CollRecvUpdateRequest(
                        keys.data(), capacity, PELK_DATA_TYPE_UINT64, values.data(),
                        static_cast<int32_t>(std::min<uint64_t>(n * dim, INT32_MAX)),
                        PELK_DATA_TYPE_FLOAT32, firstTag + static_cast<int32_t>(t), handle,
                        &status) != PELK_OK) {
                    ret = 6;
                    break;
                }
                void *sent = nullptr;
                if (comm->IsendUpdateResponse(handle, sent) != PELK_OK) {
                    ret = 7;
                } else if (sent != nullptr) {
                    int32_t count = 0;
                    int32_t index = -1;
                    pelk::PelkStatus st;
                    ret = comm->WaitSome(1, &sent, &count, &index, &st) == PELK_OK && count == 1
                              ? 0
                              : 7;
                }
            }
        }
        // The worker's last wait ends once this answer arrived: give it time before the
        // links close.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    if (ret != 0) {
        return ret;
    }
    return comm->GetImpl()->CsDeInit() == PELK_OK ? 0 : 8;
}

int UpdateRoad(Road road, uint32_t servers, uint16_t basePort, uint64_t n, int repeats) {
    void *page = mmap(nullptr, sizeof(UpdateFigures), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) {
        return 1;
    }
    auto *figures = new (page) UpdateFigures();
    std::vector<pid_t> pids;
    for (uint32_t r = 0; r <= servers; ++r) {
        const pid_t pid = fork();
        if (pid == 0) {
            _exit(UpdateRank(road, r, servers, basePort, n, repeats, figures));
        }
        pids.push_back(pid);
    }
    int failures = 0;
    for (pid_t pid : pids) {
        int status = 0;
        (void)waitpid(pid, &status, 0);
        failures += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (uint32_t k = 0; k < 2 && failures == 0; ++k) {
        for (uint32_t d = 0; d < 2; ++d) {
            const double best = figures->best[k][d];
            const double bytes = static_cast<double>(n) * kUpdateDims[d] * sizeof(float);
            std::printf(
                "update %-14s %u server(s) %-10s keys %3u floats  %8.2f Mrows/s  %6.2f GB/s rows\n",
                RoadName(road), servers, kKeyShapes[k], kUpdateDims[d], n / best / 1e6,
                bytes / best / 1e9);
        }
    }
    if (failures != 0) {
        std::printf("update %-14s %u server(s) failed\n", RoadName(road), servers);
    }
    std::fflush(stdout);
    munmap(page, sizeof(UpdateFigures));
    return failures;
}

// The host's load average: the figures of a busy host are not those of an idle one.
void PrintLoad(const char *when) {
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) == 3) {
        std::printf("load average at the %s: %.2f %.2f %.2f\n", when, load[0], load[1], load[2]);
    }
}

}  // namespace

int main(int argc, char **argv) {
    uint64_t n = 1 << 20;
    int repeats = 3;
    const char *only = nullptr;  // --road NAME: run that road alone (for profiles)
    bool lookups = true;
    bool updates = true;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--update-only") == 0) {
            lookups = std::atoi(argv[i + 1]) == 0;
        } else if (std::strcmp(argv[i], "--lookup-only") == 0) {
            updates = std::atoi(argv[i + 1]) == 0;
        } else if (std::strcmp(argv[i], "--dim") == 0) {
            g_onlyDim = static_cast<uint32_t>(std::atoi(argv[i + 1]));
        } else if (std::strcmp(argv[i], "--keys") == 0) {
            n = std::strtoull(argv[i + 1], nullptr, 10);
        } else if (std::strcmp(argv[i], "--repeats") == 0) {
            repeats = std::atoi(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--road") == 0) {
            only = argv[i + 1];
        }
    }
    std::printf(
        "host and device lookups (1 worker, 2 servers) and updates (1 worker, 1 and 2 "
        "servers), %llu keys (best of %d)\n",
        static_cast<unsigned long long>(n), repeats);
    PrintLoad("start");
    std::fflush(stdout);  // the children inherit nothing left to print
    int failures = 0;
    uint16_t base = static_cast<uint16_t>(20000 + (getpid() % 400) * 16);
    for (const Road road :
         {Road::SHM, Road::TCP, Road::ROCE, Road::DEVICE_ROCE, Road::DEVICE_SHM}) {
        if ((only != nullptr && std::strcmp(only, RoadName(road)) != 0) || !lookups) {
            continue;
        }
        pid_t pids[3];
        for (uint32_t r = 0; r < 3; ++r) {
            pids[r] = fork();
            if (pids[r] == 0) {
                if (r != 0) {
                    _exit(Server(road, r, base, n));
                }
                const bool device = road == Road::DEVICE_ROCE || road == Road::DEVICE_SHM;
                _exit(device ? DeviceWorker(road, base, n, repeats)
                             : Worker(road, base, n, repeats));
            }
        }
        for (pid_t pid : pids) {
            int status = 0;
            (void)waitpid(pid, &status, 0);
            failures += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        base = static_cast<uint16_t>(base + 8);
    }
    for (const Road road : {Road::DEVICE_ROCE, Road::DEVICE_SHM}) {
        if ((only != nullptr && std::strcmp(only, RoadName(road)) != 0) || !updates) {
            continue;
        }
        for (const uint32_t servers : {1U, 2U}) {
            failures += UpdateRoad(road, servers, base, n, repeats);
            base = static_cast<uint16_t>(base + 8);
        }
    }
    PrintLoad("end");
    return failures == 0 ? 0 : 1;
}
