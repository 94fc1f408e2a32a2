/*
 * Test-only controls that forward to the runtime's internal state. Most setters copy the current
 * config, change one field and store the copy back with SetConfig. The rest reach the call record,
 * the fault switches, the partition map, the allocation fill and the live counters. Linking this
 * file turns call recording on during static initialisation.
 */
#include "runtime_testing/runtime_control.h"

#include <atomic>
#include <map>
#include <mutex>

#include "device_state.h"
#include "runtime_counters.h"
#include "runtime_record.h"

namespace runtime_testing {
namespace {

// Production processes record no calls.  A test that links these controls (the only
// way to read the record) records from its start, before any fixture or forked rank.
[[maybe_unused]] const bool g_recordingOn = (runtime_internal::SetRecording(true), true);

}  // namespace

void SetDevices(const std::vector<VirtualDevice> &devices) {
    // The device list is rebuilt from scratch: each test device is converted field by field, and
    // its position becomes its logical id.
    auto c = runtime_internal::GetConfig();
    c.devices.clear();
    for (const auto &d : devices) {
        runtime_internal::VirtualDevice v;
        v.phyId = d.phyId;
        v.devType = d.devType;
        v.chipName = d.chipName;
        c.devices.push_back(v);
    }
    runtime_internal::SetConfig(c);
}

void SetAllDeviceTypes(int32_t devType) {
    auto c = runtime_internal::GetConfig();
    for (auto &d : c.devices) {
        d.devType = devType;
    }
    runtime_internal::SetConfig(c);
}

void SetDefaultCurrentDevice(int32_t deviceLogicId) {
    auto c = runtime_internal::GetConfig();
    c.currentDevice = deviceLogicId;
    runtime_internal::SetConfig(c);
}

void SetThreadCurrentDevice(int32_t deviceLogicId) {
    runtime_internal::SetThreadCurrentDevice(deviceLogicId);
}

void SetPlatformInfo(uint32_t info) {
    auto c = runtime_internal::GetConfig();
    c.platformInfo = info;
    runtime_internal::SetConfig(c);
}

void SetDefaultPairLinkType(LinkTypeInServer type) {
    auto c = runtime_internal::GetConfig();
    c.defaultPairLinkType = type;
    runtime_internal::SetConfig(c);
}

void SetPairLinkType(uint32_t phyIdA, uint32_t phyIdB, LinkTypeInServer type) {
    auto c = runtime_internal::GetConfig();
    // The pair is stored smaller id first, so (5, 2) and (2, 5) both write the key (2, 5).
    auto key = phyIdA < phyIdB ? std::make_pair(phyIdA, phyIdB) : std::make_pair(phyIdB, phyIdA);
    c.pairLinkTypes[key] = type;
    runtime_internal::SetConfig(c);
}

void SetSatMode(uint32_t mode) {
    auto c = runtime_internal::GetConfig();
    c.satMode = mode;
    runtime_internal::SetConfig(c);
}

void ResetRuntime() {
    // This restores the environment config, then drops the thread device choice, the call record
    // and every armed fault.
    runtime_internal::SetConfig(runtime_internal::ConfigFromEnvironment());
    runtime_internal::ClearThreadCurrentDevice();
    runtime_internal::ClearRecordedCalls();
    runtime_internal::ClearFaults();
}

std::vector<std::string> Calls() {
    return runtime_internal::RecordedCalls();
}

void ClearCalls() {
    runtime_internal::ClearRecordedCalls();
}

void FailCall(const std::string &name, PelkResult code, int times) {
    runtime_internal::ArmFault(name, code, times);
}

void ClearFaults() {
    runtime_internal::ClearFaults();
}

void ClearPartitionMap() {
    runtime_internal::ClearPartitionMap();
}

void FillNewAllocations(const std::vector<uint8_t> &pattern) {
    runtime_internal::AllocationFill &fill = runtime_internal::GetAllocationFill();
    std::lock_guard<std::mutex> lock(fill.mutex);
    // The pattern is assigned under the fill's mutex, which guards it.
    fill.pattern = pattern;
}

int64_t LiveAllocations() {
    return runtime_internal::g_liveAllocations.load();
}

int64_t LiveStreams() {
    return runtime_internal::g_liveStreams.load();
}

OrlaProfCtrlHandle RegisteredProfCallback(uint32_t moduleId) {
    auto &cb = runtime_internal::GetProfCallbacks();
    std::lock_guard<std::mutex> lock(cb.mutex);
    auto it = cb.handles.find(moduleId);
    // find is used instead of operator[], so an unknown module answers null without adding an
    // entry.
    return it == cb.handles.end() ? nullptr : it->second;
}

}  // namespace runtime_testing
