// A link's state of the embedding service's message API: the pools it takes records
// from, the requests and probed messages that are out, and the envelope counter.
#ifndef PELK_PLATFORM_INFRA_SRC_NET_TRANSPORT_MSG_STATE_H
#define PELK_PLATFORM_INFRA_SRC_NET_TRANSPORT_MSG_STATE_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "infra/net/transport_heterog.h"

namespace pelk {
namespace fabric {

// The link's side of one request record.
struct MsgOp {
    LinkRequest req;
    bool posted = false;                // req carries a link operation
    PelkResult doneResult = PELK_OK;    // result of an operation that completed at once
    PelkMessageInfoDef *msg = nullptr;  // the probed message a receive consumes
    PelkStatus status;                  // what Test reports (error filled on completion)
    uint64_t elemSize = 0;              // element size of the status count
    bool notifyAfter = false;           // a remote write: signal the peer once it applied
    bool isRecv = false;                // a receive of the message API
    std::chrono::steady_clock::time_point postedAt;
};

struct MsgState {
    explicit MsgState(const LinkSpec &spec)
        : msgSlot(spec.msgPool), reqSlot(spec.reqPool), timeOutMs(spec.timeOutMs) {}

    // The pools, chosen once at first use: the owner's when it has made them, else the
    // link's own.  Null only when the link's own cannot be built.
    LocklessRingMemoryAllocate<PelkMessageInfoDef> *MsgPool();
    LocklessRingMemoryAllocate<PelkRequestInfo> *ReqPool();

    EsPoolSlot<PelkMessageInfoDef> *const msgSlot;
    EsPoolSlot<PelkRequestInfo> *const reqSlot;
    const int64_t timeOutMs;

    std::mutex mu;  // guards everything below
    LocklessRingMemoryAllocate<PelkMessageInfoDef> *msgPool = nullptr;
    LocklessRingMemoryAllocate<PelkRequestInfo> *reqPool = nullptr;
    EsPoolSlot<PelkMessageInfoDef> ownMsgPool;
    EsPoolSlot<PelkRequestInfo> ownReqPool;
    std::unordered_map<PelkRequestInfo *, MsgOp *> requests;         // out, with their side
    std::unordered_map<PelkMessageInfoDef *, LinkMessage *> probed;  // out, not receiving
    std::vector<std::unique_ptr<MsgOp>> ops;                         // every side record made
    std::vector<MsgOp *> freeOps;                                    // side records to reuse
    uint64_t keyBase = 0;                                            // see SetKeyTransferArea
    uint64_t keySize = 0;

    std::atomic<uint32_t> envelopes{0};
};

}  // namespace fabric
}  // namespace pelk

#endif
