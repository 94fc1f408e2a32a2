// Helpers of the lookup tests between processes: a star of links around rank 0 on one
// road, the rows a server answers for a key, and blocking sends and receives on the
// message API for the test-side peers.
#ifndef PELK_TESTS_ES_LOOKUP_WORLD_H
#define PELK_TESTS_ES_LOOKUP_WORLD_H

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness/multi_rank.h"
#include "infra/net/transport_heterog.h"
#include "infra/net/transport_heterog_event_tcp.h"
#include "infra/net/transport_roce.h"
#include "infra/net/transport_shm_event.h"

namespace lookup_test {

enum class Road { SHM, TCP, ROCE };

inline const char *RoadName(Road r) {
    return r == Road::SHM ? "SharedMemory" : (r == Road::TCP ? "Tcp" : "Roce");
}

// The link between rank 0 and rank `leaf` (1 .. n - 1), built by `me` (0 or leaf).  On
// shared memory every rank lives on one simulated server; otherwise rank r on server r.
inline std::unique_ptr<pelk::TransportHeterog> StarLink(Road road, uint32_t me, uint32_t leaf,
                                                        const pelk_test::PortBlock &block,
                                                        int64_t timeOutMs) {
    const uint32_t peer = me == 0 ? leaf : 0;
    pelk::LinkSpec s;
    s.tag = "lookup";
    const std::string local = road == Road::SHM ? "127.0.0.1" : pelk_test::ServerAddress(me);
    const std::string remote = road == Road::SHM ? "127.0.0.1" : pelk_test::ServerAddress(peer);
    s.localIp = pelk::PelkIpAddress(local);
    s.remoteIp = pelk::PelkIpAddress(remote);
    const uint16_t centerPort = block.Port(static_cast<int>(2 * leaf - 1));
    const uint16_t leafPort = block.Port(static_cast<int>(2 * leaf));
    s.localPort = me == 0 ? centerPort : leafPort;
    s.remotePort = me == 0 ? leafPort : centerPort;
    s.localRank = me;
    s.remoteRank = peer;
    s.timeOutMs = timeOutMs;
    s.shmRingBytes = 4 << 20;
    std::unique_ptr<pelk::TransportHeterog> link;
    switch (road) {
        case Road::SHM:
            link = std::make_unique<pelk::TransportShmEvent>(s);
            break;
        case Road::TCP:
            link = std::make_unique<pelk::TransportHeterogEventTcp>(s);
            break;
        case Road::ROCE:
            link = std::make_unique<pelk::TransportRoce>(s);
            break;
    }
    if (link->Init() != PELK_OK) {
        return nullptr;
    }
    return link;
}

// Element j of the row of `key` in table `tableId`.
inline float RowElem(uint32_t tableId, uint64_t key, uint32_t j) {
    return static_cast<float>((key * 31 + tableId * 7 + j) % 1000003) + 0.5F;
}

inline std::vector<float> Rows(uint32_t tableId, const uint64_t *keys, uint64_t n, uint32_t dim) {
    std::vector<float> rows(n * dim);
    for (uint64_t i = 0; i < n; ++i) {
        for (uint32_t j = 0; j < dim; ++j) {
            rows[i * dim + j] = RowElem(tableId, keys[i], j);
        }
    }
    return rows;
}

// memcmp that takes empty ranges (whose pointers may be null).
inline bool SameBytes(const void *a, const void *b, size_t bytes) {
    return bytes == 0 || std::memcmp(a, b, bytes) == 0;
}

// Waits for a request of the message API: its Test result once complete.
inline PelkResult WaitReq(pelk::TransportHeterog &link, pelk::PelkRequestInfo *req) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
        int flag = 0;
        pelk::PelkStatus st;
        const PelkResult ret = link.Test(req, flag, st);
        if (flag == 1 || ret != PELK_OK) {
            return ret;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return PELK_E_NET;
}

// A message as the executor's peers send it, and its wait.
inline PelkResult SendMsg(pelk::TransportHeterog &link, int32_t tag, uint32_t src, uint32_t dst,
                          const void *buf, uint64_t count, PelkDataType type, uint8_t flag = 0,
                          uint32_t tableId = 0) {
    pelk::PelkTransferDesc desc;
    desc.buffer = reinterpret_cast<uint64_t>(buf);
    desc.count = count;
    desc.dataType = type;
    desc.flag = flag;
    desc.tableId = tableId;
    pelk::PelkEndPoints ends;
    ends.srcRank = src;
    ends.srcTag = tag;
    ends.dstRank = dst;
    ends.dstTag = tag;
    if (count == 0) {
        return link.IsendRecord(desc, ends);
    }
    pelk::PelkRequestInfo *req = nullptr;
    const PelkResult ret = link.Isend(desc, ends, req);
    return ret != PELK_OK ? ret : WaitReq(link, req);
}

// One received message.
struct Msg {
    int32_t tag = 0;
    PelkDataType type = PELK_DATA_TYPE_RESERVED;
    uint32_t tableId = 0;
    std::vector<uint8_t> bytes;
};

// Receives the oldest message of any tag: 0, or the probe's failure (the peer is gone).
inline PelkResult RecvAny(pelk::TransportHeterog &link, Msg &out) {
    while (true) {
        int flag = 0;
        pelk::PelkMessageInfoDef *msg = nullptr;
        pelk::PelkStatus st;
        bool any = true;
        pelk::PelkEndPoints ends;
        const PelkResult ret = link.Improbe(ends, flag, msg, st, any);
        if (ret != PELK_OK) {
            return ret;
        }
        if (flag == 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            continue;
        }
        out.tag = msg->envelope.ends.srcTag;
        out.type = msg->envelope.desc.dataType;
        out.tableId = msg->envelope.desc.tableId;
        out.bytes.assign(static_cast<size_t>(st.count) * PelkDataTypeSize(out.type), 0);
        pelk::PelkTransferDesc desc;
        desc.dstBuffer = reinterpret_cast<uint64_t>(out.bytes.data());
        desc.count = st.count;
        desc.dataType = out.type;
        pelk::PelkRequestInfo *req = nullptr;
        const PelkResult r = link.Imrecv(desc, msg, req);
        return r != PELK_OK ? r : WaitReq(link, req);
    }
}

}  // namespace lookup_test

#endif
