// The C boundary of the library: no exception leaves an exported function.
//
// An exported function whose body can throw (allocations, the standard containers)
// catches everything at its own frame and answers a code instead:
//
//     PelkResult RimoSomething(const char *group) try {
//         ...
//     } catch (...) {
//         return PelkCaughtAtBoundary(__func__);
//     }
#ifndef PELK_COMMON_PELK_BOUNDARY_H
#define PELK_COMMON_PELK_BOUNDARY_H

#include "pelk/pelk_result.h"

namespace pelk {

// Called from inside a catch handler: writes one error line naming `func` and what was
// thrown, and answers the code for it: 3 for a failed allocation, 4 (the internal
// error) for anything else.  Never throws.
PelkResult PelkCaughtAtBoundary(const char *func) noexcept;

}  // namespace pelk

#endif
