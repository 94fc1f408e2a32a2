// Fault switches of the core library stand-in, set only by the test controls.
#ifndef PELK_PLATFORM_CORE_SRC_CORE_FAULTS_H
#define PELK_PLATFORM_CORE_SRC_CORE_FAULTS_H

#include <string>

#include "pelk/pelk_result.h"

namespace pelk {
namespace core_internal {

// The result injected for the named operation, or PELK_OK when none is pending.  A
// fault injected for a number of calls is used up by those calls.
PelkResult TakeCoreFault(const char *operation);

void SetCoreFault(const std::string &operation, PelkResult result, int times);
void ClearCoreFaults();

}  // namespace core_internal
}  // namespace pelk

#endif
