// Record of platform calls and named fault switches, shared with the test-only controls.
#ifndef PELK_PLATFORM_INFRA_SRC_INFRA_RECORD_H
#define PELK_PLATFORM_INFRA_SRC_INFRA_RECORD_H

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "pelk/pelk_result.h"

namespace infra_internal {

// Appends "name(args)" to the record, then answers the fault code armed for `name`
// (consuming one use of it), or 0 when none is armed.
PelkResult RecordCall(const char *name, const std::string &args = "");

// Appends "name(args)" to the record.  When a fault is armed for `name` (one use of it
// is consumed), sets `code` to the fault's code and answers true: the caller then
// answers `code` and changes nothing (a fault of code 0 makes the call succeed without
// effect, e.g. leave an out pointer null).
bool RecordFault(PelkResult &code, const char *name, const std::string &args = "");

// The same check without recording a call.
bool CheckFault(PelkResult &code, const char *name);

// Whether calls are recorded (off unless a test turns it on): one relaxed load.
bool Recording();
void SetRecording(bool on);

// The same calls with the arguments formatted by `format()` only while recording, for
// calls on a hot path or with arguments that cost a string to build.
template <typename Format, typename = std::enable_if_t<std::is_invocable_v<Format &>>>
PelkResult RecordCall(const char *name, Format &&format) {
    if (Recording()) {
        return RecordCall(name, std::string(format()));
    }
    PelkResult code = PELK_OK;
    return CheckFault(code, name) ? code : PELK_OK;
}
template <typename Format, typename = std::enable_if_t<std::is_invocable_v<Format &>>>
bool RecordFault(PelkResult &code, const char *name, Format &&format) {
    return Recording() ? RecordFault(code, name, std::string(format())) : CheckFault(code, name);
}

std::vector<std::string> RecordedCalls();
void ClearRecordedCalls();
void ArmFault(const std::string &name, PelkResult code, int times, int after = 0);
void ClearFaults();

}  // namespace infra_internal

#endif
