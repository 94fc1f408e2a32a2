// Runtime wrappers of the profiling clock and identifiers.
#ifndef PELK_PLATFORM_RUNTIME_ORLA_VEMO_H
#define PELK_PLATFORM_RUNTIME_ORLA_VEMO_H

#include <cstdint>

// A cycle count of the profiling clock (here: the monotonic clock in nanoseconds).
// Cannot fail.
uint64_t orlaVemoSysCycleTime();

// The hash id of `len` bytes of `text` (FNV-1a; 0 for a null text).  Equal texts give
// equal ids.
uint64_t orlaVemoGetHashId(const char *text, uint32_t len);

#endif
