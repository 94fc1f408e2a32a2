// Test-only view of device selection and runtime contexts: live counters.
#ifndef PELK_PLATFORM_RUNTIME_TESTING_DEVICE_CTX_CONTROL_H
#define PELK_PLATFORM_RUNTIME_TESTING_DEVICE_CTX_CONTROL_H

#include <cstdint>

namespace runtime_testing {

struct DeviceCtxCounters {
    int64_t liveContexts = 0;
    int64_t created = 0;
    int64_t destroyed = 0;
    int64_t setDeviceCalls = 0;  // successful orlaSetDevice calls
    int64_t resetCalls = 0;      // successful orlaResetDevice calls
};

// All devices together.
DeviceCtxCounters ContextCounters();
// One device: its live contexts and its orlaSetDevice / orlaResetDevice calls.
DeviceCtxCounters ContextCounters(int32_t deviceLogicId);

}  // namespace runtime_testing

#endif
