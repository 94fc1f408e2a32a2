// Work of the lookup's host steps cut into parts that run at once, the parts but the
// first on threads of the call, joined before it returns: one thread alone neither fills
// the memory bandwidth nor keeps up with the copies of the rows.  A server answering a
// lookup copies every row it found into the worker's value buffer (PartedCopy); a host
// worker sorts its keys by server (RunParts).
#ifndef PELK_ES_PARTED_COPY_H
#define PELK_ES_PARTED_COPY_H

#include <cstdint>
#include <functional>

#include "pelk/pelk_result.h"

namespace pelk {

// Parts for `units` of work: one per core, at most `maxParts`, each of `perPart` units
// at least (1 for perPart 0).
uint32_t PartsFor(uint64_t units, uint64_t perPart, uint32_t maxParts);

// Runs step(k) for every part k below `parts`; a thread that cannot be started leaves its
// part to the calling thread.
void RunParts(uint32_t parts, const std::function<void(uint32_t)> &step);

// Below this a copy stays on the calling thread; above it each part holds this much at
// least (starting a thread costs more than a smaller part saves).
constexpr uint64_t PARTED_COPY_PART_BYTES = 16ULL << 20;
constexpr uint32_t PARTED_COPY_MAX_PARTS = 4;

// Copies `count` bytes from `src` into `dst`, a buffer of `destMax` bytes, with the
// runtime's copy (orlaDrvMemCpy): the same checks and the same answer.  A copy of at least
// two parts of `partBytes` between ranges that do not overlap runs in parts of consecutive
// bytes, the parts but the first on threads of this call, joined before it returns.  On a
// refused copy nothing is written.
PelkResult PartedCopy(void *dst, uint64_t destMax, const void *src, uint64_t count,
                      uint64_t partBytes = PARTED_COPY_PART_BYTES);

}  // namespace pelk

#endif  // PELK_ES_PARTED_COPY_H
