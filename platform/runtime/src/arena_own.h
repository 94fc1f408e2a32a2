// This process's arena: the allocator behind orlaMalloc and the file peers map.
#ifndef PELK_PLATFORM_RUNTIME_SRC_ARENA_OWN_H
#define PELK_PLATFORM_RUNTIME_SRC_ARENA_OWN_H

#include <cstdint>

namespace runtime_internal {

// size bytes (> 0) of zeroed arena memory, 64-byte aligned; null when the arena cannot
// hold them (the caller then uses private memory).
void *ArenaAlloc(uint64_t size);

enum class ArenaFreeResult {
    NOT_ARENA,      // p lies outside the arena: not ours to free
    FREED,          // p started a live allocation, which is free now
    NO_ALLOCATION,  // p lies inside the arena but starts no live allocation: nothing freed
};

// Frees p when it starts a live arena allocation.
ArenaFreeResult ArenaFree(void *p);

// The arena's file descriptor, base address and current file size, creating the arena
// if needed; false when it cannot be made.
bool ArenaExport(int &fd, uint64_t &base);

// Whether [p, p + len) lies inside one live allocation.
bool ArenaOwnHolds(const void *p, uint64_t len);

}  // namespace runtime_internal

#endif
