/*
 * Implements notifies over runtime IPC events. LocalIpcNotify creates an event and shares it with
 * its copies through a shared Owner, which destroys the event with the last copy. RemoteNotify
 * resolves another party's event to a slot address, either directly in this process or through a
 * mapped peer arena. Post and Wait do not act at once: each copies its operands to the heap and
 * queues a step on the stream, whose callback runs in stream order and frees the copy. A shared
 * broken flag lets Break end waits that are already queued.
 */
#include "infra/ipc_notify.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <new>
#include <string>

#include "infra_record.h"
#include "log/plat_log.h"
#include "runtime/orla_runtime.h"

namespace pelk {

// The event of a LocalIpcNotify, destroyed with the last copy of the notify.
struct LocalIpcNotify::Owner {
    OrlaIpcEvent event;

    ~Owner() { (void)orlaIpcEventDestroy(event); }
};

namespace {

struct QueuedPost {
    void *slot;
    uint32_t generation;
};

struct QueuedWait {
    OrlaIpcEvent event;
    uint32_t timeoutMs;
    std::shared_ptr<std::atomic<bool>> broken;
};

// A wait on a notify that may break looks at the break this often.
constexpr uint32_t kBreakLookMs = 20;

// Consumes one signal within timeoutMs: 0, 20 at the time-out, 6 when the event goes,
// 19 once the notify is broken and no signal is left.
PelkResult WaitOrBreak(const QueuedWait &op) {
    // Without a broken flag, the wait is one runtime wait for the whole time-out.
    if (op.broken == nullptr) {
        return orlaIpcEventWait(op.event, op.timeoutMs);
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(op.timeoutMs);
    for (;;) {
        const bool broken = op.broken->load();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        // A broken notify still hands out the signals posted before the break.
        const uint32_t slice = broken ? 0
                                      : static_cast<uint32_t>(std::max<long long>(
                                            0, std::min<long long>(left, kBreakLookMs)));
        // With a 50 ms time-out the slices are 20, 20 and 10 ms. After the last retry, left is no
        // more than the slice, so the time-out answer comes at about 50 ms. Once the notify is
        // broken the slice is 0, which makes this a single non-blocking poll.
        const PelkResult ret = orlaIpcEventWait(op.event, slice);
        if (ret != PELK_E_RETRY) {
            return ret;
        }
        if (broken) {
            return PELK_E_NET;
        }
        if (left <= static_cast<long long>(slice)) {
            return PELK_E_RETRY;
        }
    }
}

PelkResult RunPost(void *arg, PelkResult streamError) {
    (void)streamError;  // a post runs also behind a failure: a peer waits for it
    auto *op = static_cast<QueuedPost *>(arg);
    PelkResult ret = orlaIpcEventPost(op->slot, op->generation);
    if (ret != PELK_OK) {
        PLAT_LOG(WLOG_ERROR, "[RemoteNotify]post to slot[%p] answered %d", op->slot, ret);
    }
    delete op;
    return ret;
}

PelkResult RunWait(void *arg, PelkResult streamError) {
    (void)streamError;  // a wait runs also behind a failure: it consumes its post
    auto *op = static_cast<QueuedWait *>(arg);
    PelkResult ret = WaitOrBreak(*op);
    if (ret == PELK_E_NET) {
        PLAT_LOG(WLOG_ERROR,
                 "[LocalIpcNotify]wait on slot[0x%llx] ended without a post: the notify is "
                 "broken, ret[%d]",
                 static_cast<unsigned long long>(op->event.addr), ret);
    } else if (ret != PELK_OK) {
        PLAT_LOG(WLOG_ERROR, "[LocalIpcNotify]wait on slot[0x%llx] ended without a post, ret[%d]",
                 static_cast<unsigned long long>(op->event.addr), ret);
    }
    delete op;
    return ret;
}

template <typename Op>
PelkResult Queue(OrlaStreamStep step, Op op, Stream &stream) {
    // The step takes ownership of this copy, and RunPost or RunWait deletes it when it runs, so
    // the queued operands outlive this call.
    auto *queued = new (std::nothrow) Op(op);
    if (queued == nullptr) {
        return PELK_E_PTR;
    }
    return orlaStreamLaunchStep(step, queued, stream.ptr());
}

}  // namespace

PelkResult LocalIpcNotify::Init() {
    if (owner_ != nullptr) {
        return PELK_OK;
    }
    auto owner = std::make_shared<Owner>();
    PelkResult ret = orlaIpcEventCreate(&owner->event);
    if (ret != PELK_OK) {
        owner->event.addr = 0;  // nothing to destroy
        return ret;
    }
    // owner_ is set only after creation succeeds, so after a failed Init, Post and Wait keep
    // answering PELK_E_NOT_READY.
    owner_ = std::move(owner);
    // Every queued wait holds this same flag, so a Break made after queuing still reaches those
    // waits.
    broken_ = std::make_shared<std::atomic<bool>>(false);
    return PELK_OK;
}

void LocalIpcNotify::Break() {
    if (broken_ != nullptr) {
        broken_->store(true);
    }
}

OrlaIpcEvent LocalIpcNotify::Info() const {
    return owner_ == nullptr ? OrlaIpcEvent{} : owner_->event;
}

PelkResult LocalIpcNotify::Post(Stream &stream, PelkDispatcher dispatcher, int32_t stage) {
    (void)dispatcher;
    (void)stage;
    if (owner_ == nullptr) {
        return PELK_E_NOT_READY;
    }
    // The slot address and generation are captured when the post is queued, so the step posts to
    // those values.
    return Queue(RunPost,
                 QueuedPost{reinterpret_cast<void *>(owner_->event.addr), owner_->event.generation},
                 stream);
}

PelkResult LocalIpcNotify::Wait(Stream &stream, PelkDispatcher dispatcher, int32_t stage,
                                uint32_t timeOutSec, int32_t reserved1, int32_t reserved2) {
    (void)dispatcher;
    (void)stage;
    (void)reserved1;
    (void)reserved2;
    if (owner_ == nullptr) {
        return PELK_E_NOT_READY;
    }
    // Both 0 and the all-ones value select the default time-out.
    uint32_t sec = timeOutSec == 0 || timeOutSec == static_cast<uint32_t>(-1)
                       ? kDefaultWaitTimeoutSec
                       : timeOutSec;
    // The 64-bit product cannot overflow, and the clamp then caps it to the 32-bit millisecond
    // range. For example, 5,000,000 s gives 5,000,000,000 ms, which is queued as 4,294,967,295.
    uint64_t ms = uint64_t{sec} * 1000;
    return Queue(
        RunWait,
        QueuedWait{owner_->event,
                   static_cast<uint32_t>(std::min<uint64_t>(ms, static_cast<uint32_t>(-1))),
                   broken_},
        stream);
}

PelkResult LocalIpcNotify::SetEventIdAndTid(uint32_t eventId, uint32_t tid) {
    PelkResult code = PELK_OK;
    if (infra_internal::RecordFault(code, "LocalIpcNotify::SetEventIdAndTid", [&] {
            return std::to_string(eventId) + ", " + std::to_string(tid);
        })) {
        return code;
    }
    // An armed fault leaves both earlier values in place.
    eventId_ = eventId;
    tid_ = tid;
    return PELK_OK;
}

PelkResult RemoteNotify::Open(orla_arena::PeerArena *arena, const OrlaIpcEvent &info) {
    void *slot = nullptr;
    if (arena == nullptr) {
        // Without an arena, only an event of this process with a non-zero address is accepted, and
        // its address is used as the slot directly.
        if (info.ownerPid != static_cast<int32_t>(getpid()) || info.addr == 0) {
            PLAT_LOG(WLOG_ERROR, "[RemoteNotify]event of process[%d] opened without its arena",
                     info.ownerPid);
            return PELK_E_BAD_PARAM;
        }
        slot = reinterpret_cast<void *>(info.addr);
    } else {
        // With an arena, the event must belong to the arena's owner and its whole slot must
        // translate inside the mapping. If either check fails, slot_ and generation_ keep their
        // earlier values.
        if (orla_arena::ArenaOwner(arena) != info.ownerPid ||
            orla_arena::ArenaTranslate(arena, info.addr, ORLA_IPC_EVENT_SLOT_BYTES, &slot) !=
                PELK_OK) {
            PLAT_LOG(WLOG_ERROR, "[RemoteNotify]event of process[%d] is not in the mapped arena",
                     info.ownerPid);
            return PELK_E_BAD_PARAM;
        }
    }
    slot_ = slot;
    generation_ = info.generation;
    return PELK_OK;
}

PelkResult RemoteNotify::Post(Stream &stream, PelkDispatcher dispatcher, int32_t stage) {
    (void)dispatcher;
    (void)stage;
    if (slot_ == nullptr) {
        return PELK_E_NOT_READY;
    }
    return Queue(RunPost, QueuedPost{slot_, generation_}, stream);
}

}  // namespace pelk
