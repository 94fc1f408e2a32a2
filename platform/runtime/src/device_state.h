// The process's virtual devices and each thread's current device.
#ifndef PELK_PLATFORM_RUNTIME_SRC_DEVICE_STATE_H
#define PELK_PLATFORM_RUNTIME_SRC_DEVICE_STATE_H

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace runtime_internal {

struct VirtualDevice {
    uint32_t phyId = 0;
    int32_t devType = 1;
    std::string chipName = "VexaA";
};

struct DeviceConfig {
    std::vector<VirtualDevice> devices;  // logical id = position
    int32_t currentDevice = 0;           // current device of threads that never chose one
    uint32_t platformInfo = 0;
    int32_t defaultPairLinkType = 0;
    std::map<std::pair<uint32_t, uint32_t>, int32_t> pairLinkTypes;  // (lower, higher phy id)
    uint32_t satMode = 0;
};

// The configuration read from the environment (see runtime/orla_runtime.h).
DeviceConfig ConfigFromEnvironment();

// A copy of the process's configuration.
DeviceConfig GetConfig();
void SetConfig(const DeviceConfig &config);

// The calling thread's current logical device: the one it chose, else the default.
int32_t ThreadCurrentDevice();
// Makes deviceLogicId current on the calling thread (no check; callers check).
void SetThreadCurrentDevice(int32_t deviceLogicId);
// Forgets the calling thread's choice; the default applies again.
void ClearThreadCurrentDevice();

// Looks a device up; false when there is none.
bool FindByLogicId(int32_t deviceLogicId, VirtualDevice &out);
bool FindByPhyId(uint32_t phyId, int32_t &deviceLogicId, VirtualDevice &out);

}  // namespace runtime_internal

#endif
