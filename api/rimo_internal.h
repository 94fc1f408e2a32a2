// Helpers shared by the communicator-management entry points.
#ifndef PELK_API_RIMO_INTERNAL_H
#define PELK_API_RIMO_INTERNAL_H

#include <cstdint>

#include "common/pelk_elapsed.h"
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

}  // namespace pelk

#endif
