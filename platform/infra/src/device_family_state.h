// Device-family answers, settable by the test-only controls.
#ifndef PELK_PLATFORM_INFRA_SRC_DEVICE_FAMILY_STATE_H
#define PELK_PLATFORM_INFRA_SRC_DEVICE_FAMILY_STATE_H

#include <atomic>

namespace infra_internal {

struct DeviceFamily {
    std::atomic<bool> noraP{false};
    std::atomic<bool> generalServer{false};
};

DeviceFamily &GetDeviceFamily();
// Back to what the environment says.
void ResetDeviceFamily();

}  // namespace infra_internal

#endif
