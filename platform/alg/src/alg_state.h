// Process-wide record of the algorithm contexts: live instances, calls, faults.
#ifndef PELK_PLATFORM_ALG_SRC_ALG_STATE_H
#define PELK_PLATFORM_ALG_SRC_ALG_STATE_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pelk/pelk_result.h"

namespace pelk {
namespace alg_internal {

struct AlgCallRecord {
    uint64_t instance = 0;
    std::string operation;
};

// The record is kept only in processes whose tests asked the test controls for it: a
// process without them records nothing, so its memory does not grow with the number of
// calls.
void EnableRecording(bool on);
bool RecordingEnabled();
// Contexts constructed while this is on behave as the recording stand-in: links exist
// once asked for and operations move no data.
void SetStandIn(bool on);
bool StandIn();

// Registers a new context; answers its instance number (1, 2, ...).
uint64_t RegisterInstance(const void *self);
void UnregisterInstance(const void *self);
// Records a call of `operation` on `self`.  A call on a context that is not alive is
// counted as a use after destruction.  Answers the fault injected for the operation,
// or 0.
PelkResult RecordCall(const void *self, const char *operation);

std::vector<AlgCallRecord> Calls();
size_t LiveCount();
size_t UseAfterDestroyCount();
void SetFault(const std::string &operation, PelkResult result, int times);
void SetCallHook(std::function<void(uint64_t, const std::string &)> hook);
void Reset();

}  // namespace alg_internal
}  // namespace pelk

#endif
