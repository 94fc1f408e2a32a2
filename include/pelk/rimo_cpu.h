// Exported functions of the CPU communicator: the group lookup of the base-communicator
// family and the reference counts of running operations on a group.
#ifndef PELK_INCLUDE_RIMO_CPU_H
#define PELK_INCLUDE_RIMO_CPU_H

#include <memory>

#include "pelk/pelk_fwd.h"
#include "pelk/pelk_result.h"

extern "C" {

// Adds one running operation to the group's reference count.  0; 0 for a null name
// (nothing done); 20 with a warning for a group that does not exist.
PELK_API PelkResult RimoGroupRef(const char *group);

// Takes one running operation off the group's reference count (never below 0).  0; 0 for
// a null name; 20 with a warning for a group that does not exist.
PELK_API PelkResult RimoGroupUnref(const char *group);

}  // extern "C"

// The base communicator of `group`: for a null name or "pelk_world_group" the context's
// base world communicator (2 when there is none), otherwise the group entry's base
// sub-communicator (6 without entry, 2 when it has none).  `comm` is written on success
// (and emptied in the two cases that answer 2); a rejected name answers the name
// check's code.
PELK_API PelkResult DravoGetCommByGroup(const char *group,
                                        std::shared_ptr<pelk::PelkCommBase> &comm);

#endif
