// Helpers shared by the communicator-management entry points.
#ifndef PELK_API_RIMO_INTERNAL_H
#define PELK_API_RIMO_INTERNAL_H

#include <cstdint>
#include <mutex>

#include "common/pelk_elapsed.h"
#include "pelk/pelk_result.h"
#include "pelk/pelk_types.h"

namespace pelk {

// Serialises world initialisations: the check for an existing world communicator and
// the store of a new one happen under it.  Every exported initialisation holds it from
// that check to its last write into the context.
std::mutex &RimoInitMutex();

// RimoInit without taking RimoInitMutex; the caller holds it.
PelkResult RimoInitLocked(const char *rankTableM, const char *identify, uint32_t workmode);

// workmode 2, 3 and 4 keep their world communicator in the base slot.
inline bool IsBaseWorkmode(uint32_t workmode) {
    return workmode == PELK_WORKMODE_CLIENT_SERVER || workmode == PELK_WORKMODE_RPC ||
           workmode == PELK_WORKMODE_CPU;
}

}  // namespace pelk

#endif
