// Helpers of the fabric tests: addresses, link factories per road, byte patterns.
#ifndef PELK_TESTS_PLATFORM_INFRA_NET_FABRIC_TEST_UTIL_H
#define PELK_TESTS_PLATFORM_INFRA_NET_FABRIC_TEST_UTIL_H

#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "infra/net/transport_heterog.h"
#include "infra/net/transport_heterog_event_roce.h"
#include "infra/net/transport_heterog_event_tcp.h"
#include "infra/net/transport_heterog_roce.h"
#include "infra/net/transport_roce.h"
#include "infra/net/transport_shm_event.h"

namespace fabric_test {

// SHM_RING: shared memory whose reads by reference the kernel refuses at set-up;
// SHM_COPY_REFUSED: it allows them at set-up and refuses every copy (see IsShm).
enum class Road { SHM, TCP, TCP4, ROCE, HETEROG_ROCE, EVENT_ROCE, SHM_RING, SHM_COPY_REFUSED };

inline const char *RoadName(Road r) {
    switch (r) {
        case Road::SHM:
            return "ShmEvent";
        case Road::TCP:
            return "EventTcp";
        case Road::TCP4:
            return "EventTcp4Streams";
        case Road::ROCE:
            return "Roce";
        case Road::HETEROG_ROCE:
            return "HeterogRoce";
        case Road::EVENT_ROCE:
            return "EventRoce";
        case Road::SHM_RING:
            return "ShmEventRingOnly";
        case Road::SHM_COPY_REFUSED:
            return "ShmEventCopyRefused";
    }
    return "?";
}

// How a test parameter of this kind prints.
inline void PrintTo(Road r, std::ostream *os) {
    *os << RoadName(r);
}

inline bool IsShm(Road r) {
    return r == Road::SHM || r == Road::SHM_RING || r == Road::SHM_COPY_REFUSED;
}

inline bool IsRdma(Road r) {
    return r == Road::ROCE || r == Road::HETEROG_ROCE || r == Road::EVENT_ROCE;
}

inline pelk::PelkIpAddress Ip(const std::string &text) {
    return pelk::PelkIpAddress(text);
}

// End `me` (0 or 1) of a link between two ends: end i lives on address addrs[i] and
// port ports[i] with rank ranks[i].
inline pelk::LinkSpec SpecFor(int me, const std::string &tag, const std::string addrs[2],
                              const uint16_t ports[2], const uint32_t ranks[2], int64_t timeoutMs) {
    pelk::LinkSpec s;
    s.tag = tag;
    s.localIp = Ip(addrs[me]);
    s.localPort = ports[me];
    s.remoteIp = Ip(addrs[1 - me]);
    s.remotePort = ports[1 - me];
    s.localRank = ranks[me];
    s.remoteRank = ranks[1 - me];
    s.timeOutMs = timeoutMs;
    s.shmRingBytes = 1 << 20;
    return s;
}

inline std::unique_ptr<pelk::TransportHeterog> MakeLink(Road road, pelk::LinkSpec spec) {
    switch (road) {
        case Road::SHM:
        case Road::SHM_RING:
        case Road::SHM_COPY_REFUSED:
            return std::make_unique<pelk::TransportShmEvent>(spec);
        case Road::TCP:
            return std::make_unique<pelk::TransportHeterogEventTcp>(spec);
        case Road::TCP4:
            spec.streamNum = 4;
            return std::make_unique<pelk::TransportHeterogEventTcp>(spec);
        case Road::ROCE:
            return std::make_unique<pelk::TransportRoce>(spec);
        case Road::HETEROG_ROCE:
            return std::make_unique<pelk::TransportHeterogRoce>(spec);
        case Road::EVENT_ROCE:
            return std::make_unique<pelk::TransportHeterogEventRoce>(spec);
    }
    return nullptr;
}

// Init, and for the road that builds in the background also the wait for it.
inline PelkResult InitLink(pelk::TransportHeterog &link) {
    PelkResult ret = link.Init();
    if (ret == PELK_OK && std::string(link.LinkClass()) == "TransportHeterogRoce") {
        ret = link.WaitBuildLinkComplete();
    }
    return ret;
}

inline void FillPattern(std::vector<uint8_t> &buf, uint32_t seed) {
    uint32_t x = seed * 2654435761u + 1;
    for (auto &b : buf) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(x >> 24);
    }
}

inline bool SamePattern(const std::vector<uint8_t> &buf, uint32_t seed) {
    std::vector<uint8_t> want(buf.size());
    FillPattern(want, seed);
    return buf == want;
}

}  // namespace fabric_test

#endif
