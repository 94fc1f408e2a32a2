/*
 * Writes the overall profiling switch directly into the one-sided support's atomic state.
 */
#include "core_testing/one_sided_testing.h"

#include "one_sided_support_state.h"

namespace core_testing {

void SetProfilingAllState(bool on) {
    pelk::one_sided_state::ProfilingAllState().store(on);
}

}  // namespace core_testing
