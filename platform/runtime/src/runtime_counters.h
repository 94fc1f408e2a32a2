// Live counters and the profiling callback table, shared with the test-only controls.
#ifndef PELK_PLATFORM_RUNTIME_SRC_RUNTIME_COUNTERS_H
#define PELK_PLATFORM_RUNTIME_SRC_RUNTIME_COUNTERS_H

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "runtime/orla_runtime.h"

namespace runtime_internal {

extern std::atomic<int64_t> g_liveAllocations;  // orlaMalloc blocks not yet freed
extern std::atomic<int64_t> g_liveStreams;      // streams created and not destroyed

struct ProfCallbacks {
    std::mutex mutex;
    std::map<uint32_t, OrlaProfCtrlHandle> handles;  // guarded by mutex
};

ProfCallbacks &GetProfCallbacks();

// The bytes every new orlaMalloc block is filled with, repeated (tests only); none: the
// block is handed out as it is.
struct AllocationFill {
    std::mutex mutex;
    std::vector<uint8_t> pattern;  // guarded by mutex
};

AllocationFill &GetAllocationFill();

}  // namespace runtime_internal

#endif
