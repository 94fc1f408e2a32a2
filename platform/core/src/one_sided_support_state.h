// State behind the one-sided support functions, shared with the test controls.
#ifndef PELK_PLATFORM_CORE_SRC_ONE_SIDED_SUPPORT_STATE_H
#define PELK_PLATFORM_CORE_SRC_ONE_SIDED_SUPPORT_STATE_H

#include <atomic>

namespace pelk {
namespace one_sided_state {

// Whether profiling is on as a whole.
std::atomic<bool> &ProfilingAllState();

}  // namespace one_sided_state
}  // namespace pelk

#endif
