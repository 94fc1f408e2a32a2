// Test-only control of the device runtime: the virtual devices, the call record, fault
// switches and live counters.
#ifndef PELK_PLATFORM_RUNTIME_TESTING_RUNTIME_CONTROL_H
#define PELK_PLATFORM_RUNTIME_TESTING_RUNTIME_CONTROL_H

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/orla_runtime.h"

namespace runtime_testing {

struct VirtualDevice {
    uint32_t phyId = 0;
    int32_t devType = 1;
    std::string chipName = "VexaA";
};

// Replaces the process's devices (logical id = position).
void SetDevices(const std::vector<VirtualDevice> &devices);
// Sets the device type of every device.
void SetAllDeviceTypes(int32_t devType);
// The logical device current on threads that never chose one.
void SetDefaultCurrentDevice(int32_t deviceLogicId);
// Makes a device current on the calling thread only.
void SetThreadCurrentDevice(int32_t deviceLogicId);
void SetPlatformInfo(uint32_t info);
void SetDefaultPairLinkType(LinkTypeInServer type);
void SetPairLinkType(uint32_t phyIdA, uint32_t phyIdB, LinkTypeInServer type);
void SetSatMode(uint32_t mode);
// Back to what the environment says; also clears the call record and every fault.
void ResetRuntime();

// Calls recorded as "name(args)", oldest first (device queries, orlaMemSet, stream
// creation and destruction, profiling registration).
std::vector<std::string> Calls();
void ClearCalls();

// The next `times` calls of the named function (every call when times < 0) answer
// `code` and change nothing (a code of 0: success without effect, out values left as
// they were).  times 0 disarms it.  A host kernel's name (e.g.
// "KytoCollRemoteUpdateSendRequest") fails the kernel's next runs on their streams: the
// kernel does not run and its stream takes the code as its error.
void FailCall(const std::string &name, PelkResult code, int times = -1);
void ClearFaults();

// Drops the process's key partition map, as if none had been set up.
void ClearPartitionMap();

// Every block orlaMalloc hands out from now on is filled with `pattern`, repeated, as
// memory that served something else before; an empty pattern hands blocks out as they are.
void FillNewAllocations(const std::vector<uint8_t> &pattern);

// Allocations of orlaMalloc not yet freed; streams created and not destroyed.
int64_t LiveAllocations();
int64_t LiveStreams();

// The profiling control callback registered for a module, or null.
OrlaProfCtrlHandle RegisteredProfCallback(uint32_t moduleId);

}  // namespace runtime_testing

#endif
