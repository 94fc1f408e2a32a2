/*
 * Public device queries over the shared configuration kept by device_state. Every entry point
 * first calls RecordFault with its name and argument text; when that returns true, it returns
 * whatever result RecordFault left in ret and does nothing else. Logical ids are checked by
 * FindByLogicId and physical ids by FindByPhyId, and an unknown id gives PELK_E_BAD_PARAM after an
 * error log. The file also owns the process's table of profiling control callbacks, keyed by
 * module id.
 */
#include <map>
#include <mutex>
#include <string>

#include "device_state.h"
#include "log/plat_log.h"
#include "runtime/orla_runtime.h"
#include "runtime_counters.h"
#include "runtime_record.h"

using runtime_internal::RecordFault;
using runtime_internal::VirtualDevice;

namespace runtime_internal {

ProfCallbacks &GetProfCallbacks() {
    // Created on first use and never freed, so registrations stay reachable during process exit.
    static ProfCallbacks *callbacks = new ProfCallbacks();  // never freed
    return *callbacks;
}

}  // namespace runtime_internal

PelkResult orlaGetDevice(int32_t &deviceLogicId) {
    PelkResult ret = PELK_OK;
    if (RecordFault(ret, "orlaGetDevice")) {
        return ret;
    }
    // Not checked against the device list, so a default taken from the environment may name a
    // device that does not exist.
    deviceLogicId = runtime_internal::ThreadCurrentDevice();
    return PELK_OK;
}

PelkResult orlaGetDeviceType(DevType &devType) {
    PelkResult ret = PELK_OK;
    if (RecordFault(ret, "orlaGetDeviceType")) {
        return ret;
    }
    VirtualDevice d;
    int32_t current = runtime_internal::ThreadCurrentDevice();
    // Fails when the thread's current device, whether chosen or default, lies outside the device
    // list.
    if (!runtime_internal::FindByLogicId(current, d)) {
        PLAT_LOG(WLOG_ERROR, "orlaGetDeviceType: current device[%d] does not exist", current);
        return PELK_E_BAD_PARAM;
    }
    devType = static_cast<DevType>(d.devType);
    return PELK_OK;
}

PelkResult orlaHalGetDeviceType(uint32_t devId, DevType &devType) {
    PelkResult ret = PELK_OK;
    if (RecordFault(ret, "orlaHalGetDeviceType", std::to_string(devId))) {
        return ret;
    }
    VirtualDevice d;
    // A devId above INT32_MAX turns negative under the cast and is rejected by the range check.
    if (!runtime_internal::FindByLogicId(static_cast<int32_t>(devId), d)) {
        PLAT_LOG(WLOG_ERROR, "orlaHalGetDeviceType: device[%u] does not exist", devId);
        return PELK_E_BAD_PARAM;
    }
    devType = static_cast<DevType>(d.devType);
    return PELK_OK;
}

PelkResult orlaGetDeviceIndexByPhyId(uint32_t phyId, int32_t &deviceLogicId) {
    PelkResult ret = PELK_OK;
    if (RecordFault(ret, "orlaGetDeviceIndexByPhyId", std::to_string(phyId))) {
        return ret;
    }
    VirtualDevice d;
    // Stays -1 unless the lookup succeeds; deviceLogicId itself is written only on success.
    int32_t logic = -1;
    if (!runtime_internal::FindByPhyId(phyId, logic, d)) {
        PLAT_LOG(WLOG_ERROR, "orlaGetDeviceIndexByPhyId: no device with physical id[%u]", phyId);
        return PELK_E_BAD_PARAM;
    }
    deviceLogicId = logic;
    return PELK_OK;
}

// Unsigned-output form; it delegates to the signed one and leaves deviceLogicId untouched on
// failure.
PelkResult orlaGetDeviceIndexByPhyId(uint32_t phyId, uint32_t &deviceLogicId) {
    int32_t logic = 0;
    PelkResult ret = orlaGetDeviceIndexByPhyId(phyId, logic);
    if (ret == PELK_OK) {
        deviceLogicId = static_cast<uint32_t>(logic);
    }
    return ret;
}

PelkResult orlaGetDevicePhyIdByIndex(uint32_t deviceLogicId, uint32_t &phyId, uint32_t flag) {
    PelkResult ret = PELK_OK;
    if (RecordFault(ret, "orlaGetDevicePhyIdByIndex",
                    std::to_string(deviceLogicId) + ", " + std::to_string(flag))) {
        return ret;
    }
    VirtualDevice d;
    // flag plays no part in the lookup; it only appears in the fault-hook text.
    if (!runtime_internal::FindByLogicId(static_cast<int32_t>(deviceLogicId), d)) {
        PLAT_LOG(WLOG_ERROR, "orlaGetDevicePhyIdByIndex: device[%u] does not exist", deviceLogicId);
        return PELK_E_BAD_PARAM;
    }
    phyId = d.phyId;
    return PELK_OK;
}

// Signed-output form; a physical id above INT32_MAX comes out negative after the cast.
PelkResult orlaGetDevicePhyIdByIndex(uint32_t deviceLogicId, int32_t &phyId, uint32_t flag) {
    uint32_t phy = 0;
    PelkResult ret = orlaGetDevicePhyIdByIndex(deviceLogicId, phy, flag);
    if (ret == PELK_OK) {
        phyId = static_cast<int32_t>(phy);
    }
    return ret;
}

PelkResult orlaGetPairDeviceLinkType(uint32_t phyIdA, uint32_t phyIdB, LinkTypeInServer &linkType) {
    PelkResult ret = PELK_OK;
    if (RecordFault(ret, "orlaGetPairDeviceLinkType",
                    std::to_string(phyIdA) + ", " + std::to_string(phyIdB))) {
        return ret;
    }
    VirtualDevice d;
    int32_t logic = 0;
    // Both lookups only prove that each physical id is configured; logic and d are overwritten and
    // then ignored.
    if (!runtime_internal::FindByPhyId(phyIdA, logic, d) ||
        !runtime_internal::FindByPhyId(phyIdB, logic, d)) {
        PLAT_LOG(WLOG_ERROR, "orlaGetPairDeviceLinkType: unknown device pair[%u, %u]", phyIdA,
                 phyIdB);
        return PELK_E_BAD_PARAM;
    }
    runtime_internal::DeviceConfig c = runtime_internal::GetConfig();
    // Puts the lower id first to match the keys of pairLinkTypes, so (5, 2) and (2, 5) both look
    // up (2, 5).
    auto key = phyIdA < phyIdB ? std::make_pair(phyIdA, phyIdB) : std::make_pair(phyIdB, phyIdA);
    auto it = c.pairLinkTypes.find(key);
    // A pair with no entry gets defaultPairLinkType, which ConfigFromEnvironment takes from
    // PELK_RT_PAIR_LINK_TYPE.
    linkType = static_cast<LinkTypeInServer>(it != c.pairLinkTypes.end() ? it->second
                                                                         : c.defaultPairLinkType);
    return PELK_OK;
}

PelkResult orlaDrvGetPlatformInfo(uint32_t &info) {
    PelkResult ret = PELK_OK;
    if (RecordFault(ret, "orlaDrvGetPlatformInfo")) {
        return ret;
    }
    // Copies the whole configuration under its lock just to read this one field.
    info = runtime_internal::GetConfig().platformInfo;
    return PELK_OK;
}

PelkResult orlaHalGetChipInfo(uint32_t phyId, std::string &chipName) {
    PelkResult ret = PELK_OK;
    if (RecordFault(ret, "orlaHalGetChipInfo", std::to_string(phyId))) {
        return ret;
    }
    VirtualDevice d;
    int32_t logic = 0;
    if (!runtime_internal::FindByPhyId(phyId, logic, d)) {
        PLAT_LOG(WLOG_ERROR, "orlaHalGetChipInfo: no device with physical id[%u]", phyId);
        return PELK_E_BAD_PARAM;
    }
    // This is either the name from PELK_RT_CHIP_NAME or VirtualDevice's default.
    chipName = d.chipName;
    return PELK_OK;
}

PelkResult orlaGetDeviceSatMode(uint32_t &mode) {
    PelkResult ret = PELK_OK;
    if (RecordFault(ret, "orlaGetDeviceSatMode")) {
        return ret;
    }
    // ConfigFromEnvironment never sets satMode, so it stays 0 unless SetConfig installs a
    // configuration that carries another value.
    mode = runtime_internal::GetConfig().satMode;
    return PELK_OK;
}

PelkResult orlaProfRegisterCtrlCallback(uint32_t moduleId, OrlaProfCtrlHandle handle) {
    PelkResult ret = PELK_OK;
    if (RecordFault(ret, "orlaProfRegisterCtrlCallback", std::to_string(moduleId))) {
        return ret;
    }
    // Checked after the fault hook, so an armed fault wins even for a null handle.
    if (handle == nullptr) {
        return PELK_E_PTR;
    }
    auto &cb = runtime_internal::GetProfCallbacks();
    std::lock_guard<std::mutex> lock(cb.mutex);
    // A second registration for the same module replaces the earlier handle.
    cb.handles[moduleId] = handle;
    return PELK_OK;
}
