// Helpers shared by the communicator-management entry points.
#ifndef PELK_API_RIMO_INTERNAL_H
#define PELK_API_RIMO_INTERNAL_H

#include <chrono>
#include <cstdint>

#include "common/rimo_init_mutex.h"
#include "pelk/pelk_result.h"
#include "pelk/pelk_types.h"

namespace pelk {

// RimoInit without taking RimoInitMutex; the caller holds it.
PelkResult RimoInitLocked(const char *rankTableM, const char *identify, uint32_t workmode)
    PELK_REQUIRES(RimoInitMutex());

// workmode 2, 3 and 4 keep their world communicator in the base slot.
inline bool IsBaseWorkmode(uint32_t workmode) {
    return workmode == PELK_WORKMODE_CLIENT_SERVER || workmode == PELK_WORKMODE_RPC ||
           workmode == PELK_WORKMODE_CPU;
}

// Monotonic microseconds since `start`, as the success lines print them.
inline long long ElapsedUs(std::chrono::steady_clock::time_point start) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      std::chrono::steady_clock::now() - start)
                                      .count() /
                                  1000);
}

}  // namespace pelk

#endif
