// Layout of an arena file, shared by the owner and the peers that map it.
//
// The file starts with a header page range that publishes the owner's live allocations
// as a sorted table under a sequence lock, so a peer can range-check an address without
// asking the owner.  Allocations follow at DATA_OFFSET.  Offsets are from the start of
// the file; the owner's address of offset o is its base + o.
#ifndef PELK_PLATFORM_RUNTIME_SRC_ARENA_LAYOUT_H
#define PELK_PLATFORM_RUNTIME_SRC_ARENA_LAYOUT_H

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace runtime_internal {

constexpr uint64_t ARENA_MAGIC = 0x70656c6b6172656eULL;
constexpr uint64_t ARENA_RESERVE = 16ULL << 30;      // address space of one arena
constexpr uint64_t ARENA_HEADER_BYTES = 2ULL << 20;  // header (table) before the data
constexpr uint64_t ARENA_DATA_OFFSET = ARENA_HEADER_BYTES;

struct ArenaEntry {
    std::atomic<uint64_t> offset;
    std::atomic<uint64_t> size;
};

struct ArenaHeader {
    std::atomic<uint64_t> magic;
    std::atomic<uint64_t> seq;    // odd while the owner rewrites the table
    std::atomic<uint64_t> count;  // entries in use, sorted by offset
    uint64_t reserved[5];
    ArenaEntry entries[1];  // really ARENA_MAX_ENTRIES
};

constexpr uint64_t ARENA_MAX_ENTRIES =
    (ARENA_HEADER_BYTES - offsetof(ArenaHeader, entries)) / sizeof(ArenaEntry);

// Whether [offset, offset + len) lies inside one entry of the table (len 0: offset
// inside or at the end of one).  Reads under the sequence lock; lock-free.
bool ArenaTableHolds(const ArenaHeader *header, uint64_t offset, uint64_t len);

}  // namespace runtime_internal

#endif
