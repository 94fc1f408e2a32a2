/*
 * Passes fault injection and clearing straight to the core library's internal fault table, with no
 * state here.
 */
#include "core_testing/core_faults_testing.h"

#include "core_faults.h"

namespace core_testing {

void InjectCoreFault(const std::string &operation, PelkResult result, int times) {
    pelk::core_internal::SetCoreFault(operation, result, times);
}

void ClearCoreFaults() {
    pelk::core_internal::ClearCoreFaults();
}

}  // namespace core_testing
