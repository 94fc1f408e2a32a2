// This process's arena: the allocator behind orlaMalloc and the file peers map.
#ifndef PELK_PLATFORM_RUNTIME_SRC_ARENA_OWN_H
#define PELK_PLATFORM_RUNTIME_SRC_ARENA_OWN_H

#include <cstdint>

namespace runtime_internal {

// size bytes (> 0) of zeroed arena memory, 64-byte aligned; null when the arena cannot
// hold them (the caller then uses private memory).
void *ArenaAlloc(uint64_t size);

// Frees p when it is an arena allocation and answers true; false when p is not in the
// arena range at all.  An address inside the arena that starts no allocation is
// reported and ignored (true).
bool ArenaFree(void *p);

// The arena's file descriptor, base address and current file size, creating the arena
// if needed; false when it cannot be made.
bool ArenaExport(int &fd, uint64_t &base);

// Whether [p, p + len) lies inside one live allocation.
bool ArenaOwnHolds(const void *p, uint64_t len);

}  // namespace runtime_internal

#endif
