// The request records the CPU demonstration and the CPU benchmark queue: byte-wise
// operations on the world group, through the exported functions only.
#ifndef PELK_SUPPORT_CPU_REQUESTS_H
#define PELK_SUPPORT_CPU_REQUESTS_H

#include <cstring>

#include "pelk/rimo_cpu_api.h"

namespace pelk_demo {

// Queues the prepare of a broadcast or gather of `count` bytes rooted at `root`.
inline PelkResult PrepareColl(RimoOperationType type, void *in, void *out, uint64_t count,
                              uint32_t root) {
    RimoOpDesc op{};
    op.opType = type;
    std::strncpy(op.coll.group, "pelk_world_group", RIMO_GROUP_NAME_LEN - 1);
    op.coll.inputAddr = in;
    op.coll.outputAddr = out;
    op.coll.count = count;
    op.coll.dataType = PELK_DATA_TYPE_UINT8;
    op.coll.root = root;
    void *request = nullptr;
    return RimoPrepareStart(&op, &request);
}

// Queues the prepare of a send or receive of `count` bytes; the caller polls `handle`.
inline PelkResult PrepareP2p(RimoOperationType type, uint32_t tag, uint32_t peer, void *addr,
                             uint64_t count, void *&handle) {
    RimoOpDesc op{};
    op.opType = type;
    std::strncpy(op.p2p.group, "pelk_world_group", RIMO_GROUP_NAME_LEN - 1);
    op.p2p.srTag = tag;
    op.p2p.peerRank = peer;
    op.p2p.addr = addr;
    op.p2p.count = count;
    op.p2p.dataType = PELK_DATA_TYPE_UINT8;
    return RimoPrepareStart(&op, &handle);
}

}  // namespace pelk_demo

#endif
