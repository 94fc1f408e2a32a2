// The lock over the process's op-tag counters.
#ifndef PELK_COMMON_RIMO_OP_TAG_MUTEX_H
#define PELK_COMMON_RIMO_OP_TAG_MUTEX_H

#include "common/pelk_mutex.h"

namespace pelk {

// Guards the context's op-tag counters (RimoGetCtxOpTagInfo): every maker of an op tag
// draws its index under it, so two makers on different threads never draw the same one.
Mutex &RimoOpTagMutex();

}  // namespace pelk

#endif
