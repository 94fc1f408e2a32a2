// Inter-process events: a signal counter that a process of the same server posts and the
// owning process waits on, without a round trip through the owner.
//
// An event lives in a 64-byte slot of the owner's device-memory arena (runtime/
// orla_arena.h), so a peer that has mapped the owner's arena reaches it by the owner's
// address.  OrlaIpcEvent is what a peer needs to post: the owner's process id, the slot's
// address in the owner's address space and the event's generation.  Destroying an event
// moves its slot to the next generation, so a late post through an old OrlaIpcEvent is
// dropped (answered 6) instead of signalling whichever event reuses the slot.  Slots are
// never returned to the arena: a post, however late, never writes into other memory.
//
// Posts and waits are lock-free on the slot and wake through a futex, so they work
// between processes.  Every wait is bounded by its time-out.  Thread safety: every
// function may be called from any thread.
#ifndef PELK_PLATFORM_RUNTIME_ORLA_IPC_EVENT_H
#define PELK_PLATFORM_RUNTIME_ORLA_IPC_EVENT_H

#include <cstdint>

#include "pelk/pelk_result.h"

struct OrlaIpcEvent {
    int32_t ownerPid = 0;
    uint32_t generation = 0;
    uint64_t addr = 0;  // the slot, in the owner's address space
};

// Creates an event of this process with no signal.  0; 2 for a null out; 15 when no
// slot can be made.  When the arena cannot hold the slot it comes from private memory:
// the event then works within this process only (a peer's translation of it fails).
PelkResult orlaIpcEventCreate(OrlaIpcEvent *event);

// Destroys an event of this process: waits on it end with 6, later posts to it are
// dropped.  0; 1 for an event of another process or one destroyed already.
PelkResult orlaIpcEventDestroy(const OrlaIpcEvent &event);

// Posts one signal.  `slot` is the event's slot in this process's address space: the
// event's addr in the owner, its translation (orla_arena::ArenaTranslate of addr, 64
// bytes) in a peer.  0; 2 for a null slot; 6 when the event was destroyed.
PelkResult orlaIpcEventPost(void *slot, uint32_t generation);

// Consumes one signal of an event of this process, waiting up to timeoutMs for one.
// 0; 20 (PELK_E_RETRY) on time-out; 6 when the event is or gets destroyed; 1 for an
// event of another process.
PelkResult orlaIpcEventWait(const OrlaIpcEvent &event, uint32_t timeoutMs);

// Bytes a peer maps to reach a slot.
constexpr uint64_t ORLA_IPC_EVENT_SLOT_BYTES = 64;

#endif
