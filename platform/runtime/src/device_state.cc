/*
 * Keeps the process's device configuration in one mutex-guarded object that is built on first use
 * from PELK_RT_* environment variables by ConfigFromEnvironment. GetConfig and SetConfig copy the
 * whole configuration out and in. The lookups copy single devices out under the same lock, so
 * callers never hold references into the shared state. A device's logical id is its position in
 * the list, while physical ids are found by a linear search. Each thread may override the default
 * current device through a thread-local value that needs no lock.
 */
#include "device_state.h"

#include <cstdlib>
#include <mutex>
#include <sstream>

namespace runtime_internal {
namespace {

// Parses the whole variable as a base-10 long. When the variable is unset, empty or has trailing
// text such as "12x", this returns false and leaves out untouched, so callers can preload a
// default.
bool EnvLong(const char *name, long &out) {
    const char *v = std::getenv(name);
    if (v == nullptr || *v == '\0') {
        return false;
    }
    char *end = nullptr;
    long n = std::strtol(v, &end, 10);
    if (end == nullptr || *end != '\0') {
        return false;
    }
    out = n;
    return true;
}

struct State {
    std::mutex mutex;
    DeviceConfig config;  // guarded by mutex
};

State &GetState() {
    // Runs on the first call only, and the language makes it run once even when threads race, so
    // the environment is read at first use rather than at start-up.
    static State *state = [] {
        auto *s = new State();  // never freed: queries may come during exit
        s->config = ConfigFromEnvironment();
        return s;
    }();
    return *state;
}

// Marks a thread that has made no choice; a thread storing this exact value through
// SetThreadCurrentDevice reads the default again.
constexpr int32_t kNoThreadChoice = -2;
thread_local int32_t t_currentDevice = kNoThreadChoice;

}  // namespace

DeviceConfig ConfigFromEnvironment() {
    DeviceConfig c;
    std::vector<uint32_t> phyIds;
    const char *list = std::getenv("PELK_RT_DEVICES");
    if (list != nullptr && *list != '\0') {
        std::stringstream ss(list);
        std::string item;
        // Example: "4,x,,6" yields the items "4", "x", "" and "6". The "x" fails the end check and
        // the empty item is skipped, so phyIds is {4, 6}, which become logical devices 0 and 1.
        // Negative numbers are dropped too.
        while (std::getline(ss, item, ',')) {
            char *end = nullptr;
            long n = std::strtol(item.c_str(), &end, 10);
            if (!item.empty() && end != nullptr && *end == '\0' && n >= 0) {
                phyIds.push_back(static_cast<uint32_t>(n));
            }
        }
    }
    // With no usable entry, eight devices with physical ids 0 to 7 are made.
    if (phyIds.empty()) {
        phyIds = {0, 1, 2, 3, 4, 5, 6, 7};
    }
    // Stays 1 when the variable is absent or malformed, because EnvLong leaves it untouched then.
    long devType = 1;
    EnvLong("PELK_RT_DEVICE_TYPE", devType);
    const char *chip = std::getenv("PELK_RT_CHIP_NAME");
    for (uint32_t phy : phyIds) {
        VirtualDevice d;
        d.phyId = phy;
        d.devType = static_cast<int32_t>(devType);
        // An unset or empty name keeps VirtualDevice's own default chip name.
        if (chip != nullptr && *chip != '\0') {
            d.chipName = chip;
        }
        c.devices.push_back(d);
    }
    long v = 0;
    if (EnvLong("PELK_RT_CURRENT_DEVICE", v)) {
        c.currentDevice = static_cast<int32_t>(v);
    }
    if (EnvLong("PELK_RT_PLATFORM_INFO", v)) {
        c.platformInfo = static_cast<uint32_t>(v);
    }
    if (EnvLong("PELK_RT_PAIR_LINK_TYPE", v)) {
        c.defaultPairLinkType = static_cast<int32_t>(v);
    }
    return c;
}

DeviceConfig GetConfig() {
    State &s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.config;
}

void SetConfig(const DeviceConfig &config) {
    State &s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.config = config;
}

int32_t ThreadCurrentDevice() {
    // The thread-local value is read without the lock; only the fallback to the shared default
    // needs it.
    if (t_currentDevice != kNoThreadChoice) {
        return t_currentDevice;
    }
    State &s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.config.currentDevice;
}

void SetThreadCurrentDevice(int32_t deviceLogicId) {
    t_currentDevice = deviceLogicId;
}

void ClearThreadCurrentDevice() {
    t_currentDevice = kNoThreadChoice;
}

bool FindByLogicId(int32_t deviceLogicId, VirtualDevice &out) {
    State &s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Rejects negative ids and any id at or past the list size; with 8 devices, ids 0 to 7 succeed
    // and 8 fails.
    if (deviceLogicId < 0 || static_cast<size_t>(deviceLogicId) >= s.config.devices.size()) {
        return false;
    }
    out = s.config.devices[static_cast<size_t>(deviceLogicId)];
    return true;
}

bool FindByPhyId(uint32_t phyId, int32_t &deviceLogicId, VirtualDevice &out) {
    State &s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    // The first device with a matching physical id wins, so with "3,3" physical id 3 maps to
    // logical id 0.
    for (size_t i = 0; i < s.config.devices.size(); ++i) {
        if (s.config.devices[i].phyId == phyId) {
            deviceLogicId = static_cast<int32_t>(i);
            out = s.config.devices[i];
            return true;
        }
    }
    return false;
}

}  // namespace runtime_internal
