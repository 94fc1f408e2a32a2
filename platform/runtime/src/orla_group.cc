/*
 * Answers two query commands about this process's shared arena through orlaHalGrpQuery.
 * PROCESS_GROUPS takes a pid: for this process it returns one record naming the group after the
 * pid, and for any other pid it returns nothing. GROUP_RANGES takes such a record and returns the
 * arena's live allocations as address and size pairs. The arena owner publishes its allocation
 * table under a sequence counter, and LiveRanges retries until it reads a copy that no writer
 * changed in the meantime.
 */
#include "runtime/orla_group.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "arena_layout.h"
#include "arena_own.h"
#include "log/plat_log.h"
#include "runtime_record.h"

namespace runtime_internal {
namespace {

std::string GroupName() {
    // snprintf truncates the name to ORLA_GRP_NAME_BYTES - 1 characters and always terminates it,
    // so a later copy of name.size() bytes fits one name field.
    char name[ORLA_GRP_NAME_BYTES] = {};
    std::snprintf(name, sizeof(name), "pelk_arena_%d", static_cast<int>(getpid()));
    return name;
}

// The live allocations of this process's arena as (owner address, size), adjacent ones
// merged, read from the arena's published table under its sequence lock.
std::vector<std::pair<uint64_t, uint64_t>> LiveRanges(uint64_t base) {
    const auto *header = reinterpret_cast<const ArenaHeader *>(base);
    std::vector<std::pair<uint64_t, uint64_t>> entries;
    for (;;) {
        uint64_t seq = header->seq.load(std::memory_order_acquire);
        // An odd sequence means a writer is mid-update, so the reader spins and tries again.
        if ((seq & 1) != 0) {
            continue;
        }
        uint64_t count = header->count.load(std::memory_order_acquire);
        // A count above the table size can only come from a torn read; it is retried rather than
        // used to index past the entries.
        if (count > ARENA_MAX_ENTRIES) {
            continue;
        }
        entries.clear();
        // Acquire loads keep the re-read of the sequence behind them.
        for (uint64_t i = 0; i < count; ++i) {
            entries.emplace_back(header->entries[i].offset.load(std::memory_order_acquire),
                                 header->entries[i].size.load(std::memory_order_acquire));
        }
        // An unchanged sequence proves no write overlapped the copy; otherwise the copy is
        // discarded and read again.
        if (header->seq.load(std::memory_order_acquire) == seq) {
            break;
        }
    }
    std::vector<std::pair<uint64_t, uint64_t>> merged;
    for (const auto &e : entries) {
        // Only neighbouring table entries whose ends meet are merged. With base 0x1000 and entries
        // (0, 0x40), (0x40, 0x20), (0x100, 0x10), the result is (0x1000, 0x60), (0x1100, 0x10).
        if (!merged.empty() && merged.back().first + merged.back().second == base + e.first) {
            merged.back().second += e.second;
        } else {
            merged.emplace_back(base + e.first, e.second);
        }
    }
    return merged;
}

PelkResult QueryGroups(const void *in, uint32_t inSize, uint8_t *out, uint32_t &outSize) {
    int32_t pid = 0;
    if (inSize != sizeof(pid)) {
        return PELK_E_BAD_PARAM;
    }
    std::memcpy(&pid, in, sizeof(pid));
    // A query for another process succeeds with an empty answer.
    if (pid != static_cast<int32_t>(getpid())) {
        outSize = 0;
        return PELK_OK;
    }
    int fd = -1;
    uint64_t base = 0;
    // This fails before the size check when the arena cannot be exported; fd and base are only
    // outputs here.
    if (!ArenaExport(fd, base)) {
        return PELK_E_DEVICE_RUNTIME;
    }
    if (outSize < ORLA_GRP_RECORD_BYTES) {
        outSize = 0;
        return PELK_E_BAD_PARAM;
    }
    std::memset(out, 0, ORLA_GRP_RECORD_BYTES);
    std::string name = GroupName();
    std::memcpy(out, name.data(), name.size());
    // Written as four bytes right after the name field; the rest of the record stays zero.
    const uint32_t attr = 1;
    std::memcpy(out + ORLA_GRP_NAME_BYTES, &attr, sizeof(attr));
    outSize = ORLA_GRP_RECORD_BYTES;
    return PELK_OK;
}

PelkResult QueryRanges(const void *in, uint32_t inSize, uint8_t *out, uint32_t &outSize) {
    if (inSize != ORLA_GRP_RECORD_BYTES) {
        return PELK_E_BAD_PARAM;
    }
    // One byte larger than the field, so a name that fills all ORLA_GRP_NAME_BYTES still ends in a
    // NUL.
    char name[ORLA_GRP_NAME_BYTES + 1] = {};
    std::memcpy(name, in, ORLA_GRP_NAME_BYTES);
    if (GroupName() != name) {
        PLAT_LOG(WLOG_ERROR, "[orlaHalGrpQuery]unknown group[%s]", name);
        return PELK_E_BAD_PARAM;
    }
    int fd = -1;
    uint64_t base = 0;
    if (!ArenaExport(fd, base)) {
        return PELK_E_DEVICE_RUNTIME;
    }
    std::vector<std::pair<uint64_t, uint64_t>> ranges = LiveRanges(base);
    // With room for 3 records and 5 ranges, the first 3 are written and outSize reports 3 records,
    // but the call still fails.
    uint32_t fits = outSize / ORLA_GRP_RANGE_BYTES;
    uint32_t n = static_cast<uint32_t>(std::min<size_t>(fits, ranges.size()));
    for (uint32_t i = 0; i < n; ++i) {
        // Each record holds the address in its first 8 bytes and the size in the next 8, in host
        // byte order.
        std::memcpy(out + i * ORLA_GRP_RANGE_BYTES, &ranges[i].first, 8);
        std::memcpy(out + i * ORLA_GRP_RANGE_BYTES + 8, &ranges[i].second, 8);
    }
    outSize = n * ORLA_GRP_RANGE_BYTES;
    if (n < ranges.size()) {
        PLAT_LOG(WLOG_ERROR, "[orlaHalGrpQuery]%zu ranges, room for %u", ranges.size(), fits);
        return PELK_E_BAD_PARAM;
    }
    return PELK_OK;
}

}  // namespace
}  // namespace runtime_internal

PelkResult orlaHalGrpQuery(uint32_t cmd, const void *in, uint32_t inSize, void *out,
                           uint32_t *outSize) {
    PelkResult ret = PELK_OK;
    if (runtime_internal::RecordFault(ret, "orlaHalGrpQuery",
                                      [&] { return std::to_string(cmd); })) {
        return ret;
    }
    // Checked after the fault hook; outSize is both the room given and, on return, the bytes
    // written.
    if (in == nullptr || out == nullptr || outSize == nullptr) {
        return PELK_E_PTR;
    }
    auto *bytes = static_cast<uint8_t *>(out);
    switch (cmd) {
        case ORLA_GRP_QUERY_PROCESS_GROUPS:
            return runtime_internal::QueryGroups(in, inSize, bytes, *outSize);
        case ORLA_GRP_QUERY_GROUP_RANGES:
            return runtime_internal::QueryRanges(in, inSize, bytes, *outSize);
        default:
            PLAT_LOG(WLOG_ERROR, "[orlaHalGrpQuery]unknown command[%u]", cmd);
            return PELK_E_BAD_PARAM;
    }
}
