// Task dispatchers: per-communicator objects that carry the device tasks of its
// operations, with their global workspace list and quality-of-service setting, and the
// process-wide Wtsk switch.
//
// A dispatcher is an opaque handle made by PelkDispatcherInit and owned by its caller,
// who releases it with PelkDispatcherDestroy.  Every function answers a PelkResult:
// 0 on success, 2 (PELK_E_PTR) for a null handle or out pointer, 1 for a bad argument.
#ifndef PELK_PLATFORM_INFRA_DISPATCHER_H
#define PELK_PLATFORM_INFRA_DISPATCHER_H

#include <cstdint>
#include <vector>

#include "pelk/pelk_result.h"

typedef void *PelkDispatcher;

// Dispatcher kinds.
enum : uint32_t {
    PELK_DISPATCHER_TYPE_NORMAL = 0,
    PELK_DISPATCHER_TYPE_VIRTUAL = 1,
};

// Makes a dispatcher of the kind (0 or 1) for the device; *dispatcher receives it.
// Failure leaves *dispatcher unchanged.
PelkResult PelkDispatcherInit(uint32_t type, int32_t devicePhyId, PelkDispatcher *dispatcher);

// Releases a dispatcher; null answers 2.
PelkResult PelkDispatcherDestroy(PelkDispatcher dispatcher);

// Replaces the dispatcher's list of global workspace addresses (copied).
PelkResult PelkSetGlobalWorkSpace(PelkDispatcher dispatcher, const std::vector<void *> &addrs);

// Quality-of-service value of the dispatcher: set, reset to 0, read.
PelkResult PelkSetQosCfg(PelkDispatcher dispatcher, uint32_t qosCfg);
PelkResult PelkResetQosCfg(PelkDispatcher dispatcher);
PelkResult PelkGetQosCfg(PelkDispatcher dispatcher, uint32_t &qosCfg);

// The process-wide Wtsk switch (on from load).  Never fails.
void SetWtskSwitch(bool on);
bool GetWtskSwitch();

#endif
