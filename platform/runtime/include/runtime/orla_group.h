// Shared-memory groups of a process, as the driver reports them.  A process's one group
// is its device-memory arena (runtime/orla_arena.h): its ranges are the arena's live
// allocations, which a peer of the same server can reach.
#ifndef PELK_PLATFORM_RUNTIME_ORLA_GROUP_H
#define PELK_PLATFORM_RUNTIME_ORLA_GROUP_H

#include <cstdint>

#include "pelk/pelk_result.h"

enum : uint32_t {
    ORLA_GRP_QUERY_PROCESS_GROUPS = 1,  // in: the process id (4 bytes); out: group records
    ORLA_GRP_QUERY_GROUP_RANGES = 3,    // in: a group record's name + logical device id
};

// A group record (36 bytes): the group's name, zero-padded, then its attribute word
// (1: readable and writable).
constexpr uint32_t ORLA_GRP_NAME_BYTES = 32;
constexpr uint32_t ORLA_GRP_RECORD_BYTES = 36;
// A range record (16 bytes): uint64 address in the owner's address space, uint64 size.
constexpr uint32_t ORLA_GRP_RANGE_BYTES = 16;

// Answers the query `cmd` about `inSize` bytes of input into `out`, a buffer of *outSize
// bytes; *outSize becomes the bytes written.
//   1: the groups of the process whose id is the input: one record for this process
//      (created with its arena), none for any other process;
//   3: the ranges of the group named in the 36-byte input, adjacent allocations merged.
// 0; 2 for a null pointer; 1 for an unknown command, an input of the wrong size, an
// unknown group name, or an output buffer too small for every record (it then holds
// the records that fit); 15 when the arena cannot be made.
PelkResult orlaHalGrpQuery(uint32_t cmd, const void *in, uint32_t inSize, void *out,
                           uint32_t *outSize);

#endif
