// Types of the network half of the implementation object: the per-tag link tables, the
// record of a link build under way, and the link-state dump.
#ifndef PELK_COMM_PELK_IMPL_BASE_NET_TYPES_H
#define PELK_COMM_PELK_IMPL_BASE_NET_TYPES_H

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "comm/transport_end_point_info.h"
#include "comm/universal_concurrent_map.h"
#include "common/pelk_log.h"
#include "common/pelk_mutex.h"
#include "core/external_input.h"
#include "infra/device_mem.h"
#include "infra/net/transport_heterog.h"
#include "pelk/pelk_ip_address.h"

namespace pelk {

using TransportPtr = std::shared_ptr<TransportHeterog>;

// The link time-out in milliseconds.
inline int64_t LinkTimeOutMs() {
    return static_cast<int64_t>(GetExternalInputPelkLinkTimeOut()) * 1000;
}

// How long a caller waits beyond the link time-out for a build another thread runs.
constexpr int64_t BUILD_WAIT_MARGIN_MS = 2000;

// The outcome of one link build, waited for by requests for the same (tag, peer).
struct LinkBuildState {
    Mutex mutex;
    std::condition_variable cv;
    bool done PELK_GUARDED_BY(mutex) = false;
    PelkResult result PELK_GUARDED_BY(mutex) = PELK_OK;
};

// One (tag, peer) entry: its link once a build succeeded, the build while one runs.  An
// entry with neither (a reader looked the peer up) is built on the next request.
struct TransportSlot {
    TransportPtr link;
    std::shared_ptr<LinkBuildState> build;
};

// The links of one tag by peer rank.
using TagTransportTable = std::map<uint32_t, TransportSlot>;

// Scratch buffers of the shared-memory links of a parameter server: tag, peer rank.
using ScratchMemMap = std::unordered_map<uint32_t, std::map<uint32_t, std::vector<DeviceMem>>>;

// True for the IPv4 address 0.0.0.0, which the rank table uses for an address not given.
inline bool IsUnset(const PelkIpAddress &ip) {
    return ip.GetFamily() == AF_INET && ip.GetBinaryAddress().addr.s_addr == 0;
}

// The first NIC address of a communicator, for the calls that name one: an empty
// address list answers 1 with a line naming `caller`, never an out-of-range access.
inline PelkResult FirstNicAddress(const std::vector<PelkIpAddress> &devIpAddr, const char *caller,
                                  const PelkIpAddress *&ip) {
    if (devIpAddr.empty()) {
        PELK_ERROR("[%s]errNo[0x%016llx] the communicator has no NIC address", caller,
                   PelkLibErrNo(PELK_E_BAD_PARAM));
        return PELK_E_BAD_PARAM;
    }
    ip = &devIpAddr[0];
    return PELK_OK;
}

inline TransportHeterog *LinkOf(const TransportSlot &s) {
    return s.link.get();
}
inline TransportHeterog *LinkOf(const TransportPtr &p) {
    return p.get();
}
inline TransportHeterog *LinkOf(const std::unique_ptr<TransportHeterog> &p) {
    return p.get();
}
inline TransportHeterog *LinkOf(TransportHeterog *p) {
    return p;
}

// The owner a link's holder shares (empty where the holder shares none).  An executor
// keeps it, so a road that still polls a link once the tag's teardown let go of the
// table reaches a closed link, not freed memory.
inline TransportPtr SharedLinkOf(const TransportSlot &s) {
    return s.link;
}
inline TransportPtr SharedLinkOf(const TransportPtr &p) {
    return p;
}
inline TransportPtr SharedLinkOf(const std::unique_ptr<TransportHeterog> &) {
    return nullptr;
}
inline TransportPtr SharedLinkOf(TransportHeterog *) {
    return nullptr;
}

// One error line per link of `links` (entries without a link are skipped), in the
// map's order: "[ExceptionTransportInfo]localRank[%u], remoteRank[%u], linkTag[%s],
// linkState[%d]".
template <typename MapT>
void ExceptionTransportInfoRetriever(uint32_t localRank, const MapT &links) {
    for (const auto &kv : links) {
        TransportHeterog *link = LinkOf(kv.second);
        if (link == nullptr) {
            continue;
        }
        std::string tag;
        link->GetLinkTag(tag);
        PELK_ERROR(
            "[ExceptionTransportInfo]localRank[%u], remoteRank[%u], linkTag[%s], linkState[%d]",
            localRank, static_cast<uint32_t>(kv.first), tag.c_str(), link->GetState());
    }
}

}  // namespace pelk

#endif
