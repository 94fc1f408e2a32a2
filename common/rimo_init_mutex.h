// The lock that serialises the world initialisations of the process.
#ifndef PELK_COMMON_RIMO_INIT_MUTEX_H
#define PELK_COMMON_RIMO_INIT_MUTEX_H

#include "common/pelk_mutex.h"

namespace pelk {

// Serialises world initialisations: the check for an existing world communicator and
// the store of a new one happen under it.  Every exported initialisation holds it from
// that check to its last write into the context.
Mutex &RimoInitMutex();

}  // namespace pelk

#endif
