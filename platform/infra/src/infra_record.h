// Record of platform calls and named fault switches, shared with the test-only controls.
#ifndef PELK_PLATFORM_INFRA_SRC_INFRA_RECORD_H
#define PELK_PLATFORM_INFRA_SRC_INFRA_RECORD_H

#include <string>
#include <vector>

#include "pelk/pelk_result.h"

namespace infra_internal {

// Appends "name(args)" to the record, then answers the fault code armed for `name`
// (consuming one use of it), or 0 when none is armed.
PelkResult RecordCall(const char *name, const std::string &args = "");

// Answers the armed fault code for `name` without recording a call.
PelkResult CheckFault(const char *name);

std::vector<std::string> RecordedCalls();
void ClearRecordedCalls();
void ArmFault(const std::string &name, PelkResult code, int times);
void ClearFaults();

}  // namespace infra_internal

#endif
