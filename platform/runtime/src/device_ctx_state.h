// The process's runtime contexts and device-selection counters, shared with the
// test-only counters.
#ifndef PELK_PLATFORM_RUNTIME_SRC_DEVICE_CTX_STATE_H
#define PELK_PLATFORM_RUNTIME_SRC_DEVICE_CTX_STATE_H

#include <cstdint>
#include <map>
#include <mutex>

namespace runtime_internal {

struct ContextTable {
    std::mutex mutex;
    uint64_t nextId = 0x7c000;              // guarded by mutex
    std::map<uint64_t, int32_t> live;       // guarded by mutex; handle to device
    std::map<int32_t, int64_t> setCalls;    // guarded by mutex
    std::map<int32_t, int64_t> resetCalls;  // guarded by mutex
    int64_t created = 0;                    // guarded by mutex
    int64_t destroyed = 0;                  // guarded by mutex
};

ContextTable &Contexts();

}  // namespace runtime_internal

#endif
