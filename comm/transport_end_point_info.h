// The key of a point-to-point link of the embedding service: communicator id (always 0
// here), peer rank and tag.
#ifndef PELK_COMM_TRANSPORT_END_POINT_INFO_H
#define PELK_COMM_TRANSPORT_END_POINT_INFO_H

#include <cstddef>
#include <cstdint>
#include <functional>

namespace pelk {

struct TransportEndPointInfoDef {
    uint32_t commId = 0;
    uint32_t peerRank = 0;
    int32_t tag = 0;

    bool operator==(const TransportEndPointInfoDef &o) const {
        return commId == o.commId && peerRank == o.peerRank && tag == o.tag;
    }
};
static_assert(sizeof(TransportEndPointInfoDef) == 12, "end point key is 12 bytes");

struct TransportEndPointInfoHash {
    size_t operator()(const TransportEndPointInfoDef &e) const {
        const uint64_t v = (static_cast<uint64_t>(e.peerRank) << 32) ^
                           static_cast<uint32_t>(e.tag) ^
                           (static_cast<uint64_t>(e.commId) * 0x9e3779b97f4a7c15ULL);
        return std::hash<uint64_t>()(v);
    }
};

}  // namespace pelk

#endif
