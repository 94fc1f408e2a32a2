/*
 * Holds process-wide context: singletons for the Rimo info, op-tag counters and remote-access
 * slot, built on first use, plus callbacks published through atomics. The install functions reject
 * any null pointer before storing. The getters read with acquire to pair with the installs'
 * release stores, so a loaded callback comes with everything the installer wrote before storing
 * it.
 */
#include "core/rimo_context.h"

#include "log/plat_log.h"

namespace {

// Constant-initialised: valid before any load-time constructor runs.
std::atomic<RimoCreateGroupCallback> g_createGroup{nullptr};
std::atomic<RimoGroupIsInitCallback> g_groupIsInit{nullptr};
std::atomic<RimoDestroyGroupCallback> g_destroyGroup{nullptr};
std::atomic<RimoDestroyOneDeviceCallback> g_destroyOneDevice{nullptr};
std::atomic<PelkOneSidedServiceBuildCallback> g_oneSidedBuild{nullptr};
std::atomic<uint8_t> g_autoTuneMode{0};

}  // namespace

// Built on first call and never freed, so the reference stays usable while the process exits.
RimoInfoTag &RimoGetCtxKivInfo() {
    static RimoInfoTag *const ctx = new RimoInfoTag();
    return *ctx;
}

// Returns the atomic itself, and callers read and write the mode through it.
std::atomic<uint8_t> *RimoGetCtxAutoTuneMode() {
    return &g_autoTuneMode;
}

// No lock is taken here.
std::map<std::string, uint32_t> &RimoGetCtxOpTagInfo() {
    static auto *const counters = new std::map<std::string, uint32_t>();
    return *counters;
}

std::shared_ptr<pelk::RemoteAccess> &RimoGetCtxRemoteAccess() {
    static auto *const slot = new std::shared_ptr<pelk::RemoteAccess>();
    return *slot;
}

PelkResult RimoGroupCallbackFuncInstall(RimoCreateGroupCallback createGroup,
                                        RimoGroupIsInitCallback groupIsInit,
                                        RimoDestroyGroupCallback destroyGroup,
                                        RimoDestroyOneDeviceCallback destroyOneDevice) {
    // All four pointers are checked before any is stored, so a rejected call leaves the previous
    // set in place.
    if (createGroup == nullptr || groupIsInit == nullptr || destroyGroup == nullptr ||
        destroyOneDevice == nullptr) {
        PLAT_ERROR("[RimoGroupCallbackFuncInstall]null callback");
        return PELK_E_PTR;
    }
    // Stored one at a time, so a RimoGetGroupCallbacks running at the same moment may see some
    // pointers from this call and some from an earlier one.
    g_createGroup.store(createGroup, std::memory_order_release);
    g_groupIsInit.store(groupIsInit, std::memory_order_release);
    g_destroyGroup.store(destroyGroup, std::memory_order_release);
    g_destroyOneDevice.store(destroyOneDevice, std::memory_order_release);
    return PELK_OK;
}

PelkResult PelkOneSidedServiceCallbackInstall(PelkOneSidedServiceBuildCallback build) {
    if (build == nullptr) {
        PLAT_ERROR("[PelkOneSidedServiceCallbackInstall]null factory");
        return PELK_E_PTR;
    }
    g_oneSidedBuild.store(build, std::memory_order_release);
    return PELK_OK;
}

// A copy by value: a caller keeps using the pointers it loaded even if a later install replaces
// them.
RimoGroupCallbacks RimoGetGroupCallbacks() {
    RimoGroupCallbacks cbs;
    cbs.createGroup = g_createGroup.load(std::memory_order_acquire);
    cbs.groupIsInit = g_groupIsInit.load(std::memory_order_acquire);
    cbs.destroyGroup = g_destroyGroup.load(std::memory_order_acquire);
    cbs.destroyOneDevice = g_destroyOneDevice.load(std::memory_order_acquire);
    return cbs;
}

PelkOneSidedServiceBuildCallback PelkGetOneSidedServiceCallback() {
    return g_oneSidedBuild.load(std::memory_order_acquire);
}
