// Shared device-memory arena: the memory orlaMalloc hands out, and how a peer process of
// the same simulated server reaches it without staging copies.
//
// Each process has one arena, created at its first orlaMalloc: a memfd (no name in
// /dev/shm, so nothing outlives the processes that map it) reserved as one range of
// address space and backed in large pre-faulted steps.  orlaMalloc/orlaFree allocate
// from it; a request the arena cannot hold comes from private memory instead and is
// not reachable by peers.
//
// Sharing, in three steps:
//   1. the owner calls ArenaGrant(peerPid): the peer (same user) may now map the arena;
//   2. the peer calls ArenaMap(ownerPid, ...): a handshake on a Unix socket in which each
//      side checks the other's process id from the kernel (SO_PEERCRED), so only the
//      granted process gets the memory and it gets it from the process it named;
//   3. the peer turns (owner address, length) pairs into local pointers with
//      ArenaTranslate, which refuses any range not inside one live allocation of the
//      owner.  ArenaUnmap ends the mapping.
// A mapping stays valid if the owner exits or is killed (the memory lives until the last
// mapping goes); it is then simply no longer updated by the owner.
//
// Thread safety: every function may be called from any thread.  A PeerArena is used by
// any number of threads until ArenaUnmap, which no other thread may overlap.
#ifndef PELK_PLATFORM_RUNTIME_ORLA_ARENA_H
#define PELK_PLATFORM_RUNTIME_ORLA_ARENA_H

#include <sys/types.h>

#include <cstdint>

#include "pelk/pelk_result.h"

namespace orla_arena {

// A peer's arena mapped into this process.  Opaque; owned by the caller of ArenaMap
// until ArenaUnmap.
struct PeerArena;

// Allows process `peer` to map this process's arena (creating the arena if needed).
// Grants count: each ArenaGrant is ended by one ArenaRevoke.  While any grant is open
// one thread of this process answers handshakes; it stops when the last grant is
// revoked.  0, or 1 for a pid <= 0 or this process, 15 when the arena or the
// answering socket cannot be made.
PelkResult ArenaGrant(pid_t peer);

// Ends one grant of `peer`; mappings it already made stay valid.  0, or 1 when `peer`
// holds no grant.
PelkResult ArenaRevoke(pid_t peer);

// Maps the arena of process `owner`, retrying the handshake until the owner has granted
// it or timeoutMs has passed.  On success *out is the mapping (caller owns it).  1 for a
// bad pid or this process, 2 for a null out, 19 when the owner did not grant this
// process within the time (or is gone, or is not who answered), 15 when the mapping
// cannot be made.  *out is left unchanged on failure.
PelkResult ArenaMap(pid_t owner, uint32_t timeoutMs, PeerArena **out);

// The local address of [peerAddr, peerAddr + len) of the owner's address space.  The
// whole range must lie inside one allocation the owner holds now (len 0: peerAddr inside
// or at the end of one).  0, 2 for a null argument, 1 for a range outside the arena or
// not inside one allocation.  *local is left unchanged on failure.
PelkResult ArenaTranslate(PeerArena *arena, uint64_t peerAddr, uint64_t len, void **local);

// The owner's process id.
pid_t ArenaOwner(const PeerArena *arena);

// Unmaps and frees the mapping; null does nothing.
void ArenaUnmap(PeerArena *arena);

// `size` bytes (> 0) of zeroed, pre-faulted arena memory for the process's own shared
// structures (staging areas a granted peer maps), 64-byte aligned; not counted as device
// memory.  Null when the arena cannot hold them.  Freed with ArenaShareFree.
void *ArenaShareAlloc(uint64_t size);
// Frees what ArenaShareAlloc returned; null does nothing.  0, or 1 when `ptr` starts no
// live arena allocation.
PelkResult ArenaShareFree(void *ptr);

// Whether [ptr, ptr + len) lies inside one live allocation of this process's arena,
// i.e. a peer granted the arena can reach it by its address.
bool ArenaHolds(const void *ptr, uint64_t len);

}  // namespace orla_arena

#endif
