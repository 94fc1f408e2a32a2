// Core library: the process context and the callbacks the heterogeneous library installs.
//
// Every accessor answers the same object for the life of the process; none of them
// fails or answers null.  Storage is ready before any load-time constructor of a
// library that links this one runs, so the installers may be called from one.
#ifndef PELK_PLATFORM_CORE_RIMO_CONTEXT_H
#define PELK_PLATFORM_CORE_RIMO_CONTEXT_H

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pelk/pelk_result.h"
#include "pelk/rimo_info.h"

namespace pelk {
class IPelkOneSidedService;  // one-sided service (core library)
class PelkSocketManager;     // socket manager (platform library)
class NotifyPool;            // notify pool (platform library)
}  // namespace pelk

// The process's context.  Constructed at first call, never destroyed: communicators
// it holds at exit are not torn down by the exit path.
RimoInfoTag &RimoGetCtxKivInfo();

// The process-wide auto-tune byte: non-zero while auto-tune mode is on.  Starts at 0.
std::atomic<uint8_t> *RimoGetCtxAutoTuneMode();

// Per-key op-tag counters.  Callers serialise their own access.
std::map<std::string, uint32_t> &RimoGetCtxOpTagInfo();

// The process's remote-access object slot (empty until someone fills it).
std::shared_ptr<pelk::RemoteAccess> &RimoGetCtxRemoteAccess();

// Group callbacks of the heterogeneous library.
using RimoCreateGroupCallback = PelkResult (*)(const std::string &group,
                                               const std::vector<uint32_t> &rankIds);
using RimoGroupIsInitCallback = bool (*)(RimoInfoTag &ctx);
using RimoDestroyGroupCallback = PelkResult (*)(const std::string &group);
using RimoDestroyOneDeviceCallback = PelkResult (*)(RimoInfoTag &ctx);
// Factory of the one-sided memory service.
using PelkOneSidedServiceBuildCallback =
    PelkResult (*)(std::unique_ptr<pelk::IPelkOneSidedService> &service,
                   std::unique_ptr<pelk::PelkSocketManager> &socketManager,
                   std::unique_ptr<pelk::NotifyPool> &notifyPool);

struct RimoGroupCallbacks {
    RimoCreateGroupCallback createGroup = nullptr;
    RimoGroupIsInitCallback groupIsInit = nullptr;
    RimoDestroyGroupCallback destroyGroup = nullptr;
    RimoDestroyOneDeviceCallback destroyOneDevice = nullptr;
};

// Stores the four group callbacks, replacing earlier ones.  0 on success; 2 when any
// of them is null, and nothing is stored.
PelkResult RimoGroupCallbackFuncInstall(RimoCreateGroupCallback createGroup,
                                        RimoGroupIsInitCallback groupIsInit,
                                        RimoDestroyGroupCallback destroyGroup,
                                        RimoDestroyOneDeviceCallback destroyOneDevice);

// Stores the one-sided service factory, replacing an earlier one.  0 on success; 2 for
// a null factory, and nothing is stored.
PelkResult PelkOneSidedServiceCallbackInstall(PelkOneSidedServiceBuildCallback build);

// The callbacks installed so far (null members where none was installed).
RimoGroupCallbacks RimoGetGroupCallbacks();
PelkOneSidedServiceBuildCallback PelkGetOneSidedServiceCallback();

#endif
