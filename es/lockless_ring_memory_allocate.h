// The pool moved to the platform library, which shares it with the transports.
#ifndef PELK_ES_LOCKLESS_RING_MEMORY_ALLOCATE_H
#define PELK_ES_LOCKLESS_RING_MEMORY_ALLOCATE_H

#include "infra/lockless_ring_memory_allocate.h"

#endif
