/*
 * Implements counting events that other processes can post to. Each event lives in a cache-line
 * slot, taken from the shared arena when it has room, and is named by the owner's pid, the slot
 * address and the slot's generation at creation. Posting adds a signal if the generation still
 * matches and wakes the slot's futex word; waiting is allowed only in the owner process and takes
 * one signal or sleeps in slices until the deadline. Destroying moves the slot to the next
 * generation with no signals, so post and wait on any handle to the old generation get
 * PELK_E_MISSING, and then returns the slot to the process's pool. The futex calls use the shared
 * form, not the private one, so a post from another process mapping the arena can wake the owner's
 * waiters.
 */
#include "runtime/orla_ipc_event.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <new>
#include <vector>

#include "arena_own.h"
#include "log/plat_log.h"

namespace runtime_internal {
namespace {

// One event.  `state` holds the generation (high half) and the signals posted and not
// yet consumed (low half); `wake` is the futex word waiters sleep on, bumped by every
// post and destruction.  Both are lock-free atomics, valid between processes.
struct alignas(64) IpcSlot {
    std::atomic<uint64_t> state;
    std::atomic<uint32_t> wake;
};
static_assert(sizeof(IpcSlot) == ORLA_IPC_EVENT_SLOT_BYTES, "one slot per cache line");
static_assert(std::atomic<uint64_t>::is_always_lock_free, "shared between processes");

// With 64-byte slots, a block is 64 * 64 = 4096 bytes.
constexpr uint32_t kSlotsPerBlock = 64;
// Selects the signal count, which is kept in the low 32 bits of state.
constexpr uint64_t kCountMask = 0xffffffffULL;
// A futex sleep is cut into slices so a lost wake-up costs at most one slice.
constexpr uint32_t kSliceMs = 100;

uint32_t Generation(uint64_t state) {
    return static_cast<uint32_t>(state >> 32);
}

void Wake(IpcSlot *slot) {
    // Bumped before the wake so that a waiter which read wake earlier sees a changed word; its
    // FUTEX_WAIT then returns at once instead of sleeping through this post.
    slot->wake.fetch_add(1, std::memory_order_release);
    (void)syscall(SYS_futex, reinterpret_cast<uint32_t *>(&slot->wake), FUTEX_WAKE, INT_MAX,
                  nullptr, nullptr, 0);
}

void Sleep(IpcSlot *slot, uint32_t seen, uint32_t ms) {
    struct timespec ts;
    // The timeout is relative; 1500 ms becomes 1 s and 500000000 ns.
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    (void)syscall(SYS_futex, reinterpret_cast<uint32_t *>(&slot->wake), FUTEX_WAIT, seen, &ts,
                  nullptr, 0);
}

// The process's slots: blocks taken from the arena (else private memory) and never
// given back; destroyed events' slots are reused.
struct SlotPool {
    std::mutex mutex;
    std::vector<IpcSlot *> free;  // guarded by mutex
};

SlotPool &Pool() {
    static SlotPool *pool = new SlotPool();  // never freed, like its slots
    return *pool;
}

IpcSlot *TakeSlot() {
    SlotPool &p = Pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    if (p.free.empty()) {
        const uint64_t bytes = kSlotsPerBlock * sizeof(IpcSlot);
        // sizeof(IpcSlot) is a multiple of its alignment, so aligned_alloc gets a size it accepts.
        void *block = ArenaAlloc(bytes);
        if (block == nullptr) {
            block = std::aligned_alloc(alignof(IpcSlot), bytes);
        }
        if (block == nullptr) {
            return nullptr;
        }
        auto *slots = static_cast<IpcSlot *>(block);
        for (uint32_t i = 0; i < kSlotsPerBlock; ++i) {
            // Placement new starts each slot's lifetime before its atomics are stored to.
            IpcSlot *s = new (&slots[i]) IpcSlot;
            // Fresh slots start at generation 1 with no signals.
            s->state.store(1ULL << 32, std::memory_order_relaxed);  // generation 1
            s->wake.store(0, std::memory_order_relaxed);
            p.free.push_back(s);
        }
    }
    // Slots are handed out last in, first out.
    IpcSlot *s = p.free.back();
    p.free.pop_back();
    return s;
}

void GiveSlot(IpcSlot *slot) {
    SlotPool &p = Pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    // The slot keeps the generation that destroy moved it to, so the new handle of a reused slot
    // does not match handles from its earlier use.
    p.free.push_back(slot);
}

IpcSlot *OwnSlot(const OrlaIpcEvent &event) {
    // Refuses handles from another process or with no address, so only the owner can wait on or
    // destroy an event.
    if (event.ownerPid != static_cast<int32_t>(getpid()) || event.addr == 0) {
        return nullptr;
    }
    return reinterpret_cast<IpcSlot *>(event.addr);
}

}  // namespace
}  // namespace runtime_internal

using runtime_internal::IpcSlot;

PelkResult orlaIpcEventCreate(OrlaIpcEvent *event) {
    if (event == nullptr) {
        return PELK_E_PTR;
    }
    IpcSlot *slot = runtime_internal::TakeSlot();
    if (slot == nullptr) {
        PLAT_LOG(WLOG_ERROR, "[orlaIpcEventCreate]no memory for an event slot");
        return PELK_E_DEVICE_RUNTIME;
    }
    event->ownerPid = static_cast<int32_t>(getpid());
    // The handle records the slot's present generation; a reused slot hands out a higher one than
    // before.
    event->generation = runtime_internal::Generation(slot->state.load(std::memory_order_acquire));
    event->addr = reinterpret_cast<uint64_t>(slot);
    return PELK_OK;
}

PelkResult orlaIpcEventDestroy(const OrlaIpcEvent &event) {
    IpcSlot *slot = runtime_internal::OwnSlot(event);
    if (slot == nullptr) {
        return PELK_E_BAD_PARAM;
    }
    uint64_t s = slot->state.load(std::memory_order_acquire);
    do {
        // A failed exchange reloads s, so the generation is checked again on each retry; a
        // mismatch means the event was already destroyed or the handle is stale.
        if (runtime_internal::Generation(s) != event.generation) {
            return PELK_E_BAD_PARAM;
        }
    } while (!slot->state.compare_exchange_weak(s, (uint64_t{event.generation} + 1) << 32,
                                                std::memory_order_acq_rel));
    // Wakes sleepers so they see the new generation and return PELK_E_MISSING. For example,
    // generation 3 with 2 signals pending has just become generation 4 with 0.
    runtime_internal::Wake(slot);
    // From here on, TakeSlot may hand the slot out again.
    runtime_internal::GiveSlot(slot);
    return PELK_OK;
}

PelkResult orlaIpcEventPost(void *slotAddr, uint32_t generation) {
    if (slotAddr == nullptr) {
        return PELK_E_PTR;
    }
    // The caller supplies the raw slot address, so posting has no ownership check; the generation
    // match is what turns away destroyed events.
    auto *slot = static_cast<IpcSlot *>(slotAddr);
    uint64_t s = slot->state.load(std::memory_order_acquire);
    do {
        if (runtime_internal::Generation(s) != generation) {
            return PELK_E_MISSING;
        }
        // The count stops at 0xffffffff so that an increment can never carry into the generation
        // half.
        if ((s & runtime_internal::kCountMask) == runtime_internal::kCountMask) {
            return PELK_OK;  // saturated: a waiter has signals enough
        }
    } while (!slot->state.compare_exchange_weak(s, s + 1, std::memory_order_acq_rel));
    runtime_internal::Wake(slot);
    return PELK_OK;
}

PelkResult orlaIpcEventWait(const OrlaIpcEvent &event, uint32_t timeoutMs) {
    IpcSlot *slot = runtime_internal::OwnSlot(event);
    if (slot == nullptr) {
        return PELK_E_BAD_PARAM;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // wake is read before state, so a post that lands between the two reads changes wake and
        // the sleep below returns at once.
        uint32_t seen = slot->wake.load(std::memory_order_acquire);
        uint64_t s = slot->state.load(std::memory_order_acquire);
        // A failed exchange reloads s, and the loop retries for as long as signals remain in the
        // same generation.
        while (runtime_internal::Generation(s) == event.generation &&
               (s & runtime_internal::kCountMask) != 0) {
            if (slot->state.compare_exchange_weak(s, s - 1, std::memory_order_acq_rel)) {
                return PELK_OK;
            }
        }
        if (runtime_internal::Generation(s) != event.generation) {
            return PELK_E_MISSING;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        // A timeoutMs of 0 makes one pass and then returns PELK_E_RETRY when no signal is there.
        if (left <= 0) {
            return PELK_E_RETRY;
        }
        // Sleeps for at most one slice. With 250 ms left, the waits are about 100, 100 and 50 ms,
        // and state is rechecked after each.
        runtime_internal::Sleep(
            slot, seen,
            static_cast<uint32_t>(std::min<long long>(left, runtime_internal::kSliceMs)));
    }
}
