// A large copy between host buffers cut into parts that run at once: a server answering
// a lookup copies every row it found into the worker's value buffer, and one thread
// alone does not fill the memory bandwidth.
#ifndef PELK_ES_PARTED_COPY_H
#define PELK_ES_PARTED_COPY_H

#include <cstdint>

#include "pelk/pelk_result.h"

namespace pelk {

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
