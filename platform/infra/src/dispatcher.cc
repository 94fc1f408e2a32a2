/*
 * Implements the dispatcher handle as an opaque pointer to a heap Dispatcher holding its type,
 * device id, a QoS value and a global workspace list. PelkDispatcherInit creates it, the setters
 * and the getter lock its mutex, and PelkDispatcherDestroy deletes it, so the handle must not be
 * used after Destroy. Every call other than Destroy first consults the call record and answers an
 * armed fault with no side effect. The work-task switch is a process-wide atomic that starts on.
 */
#include "infra/dispatcher.h"

#include <atomic>
#include <mutex>
#include <new>
#include <string>

#include "infra_record.h"
#include "log/plat_log.h"

namespace {

struct Dispatcher {
    Dispatcher(uint32_t t, int32_t phy) : type(t), devicePhyId(phy) {}
    const uint32_t type;
    const int32_t devicePhyId;
    std::mutex mutex;
    uint32_t qosCfg = 0;                  // guarded by mutex
    std::vector<void *> globalWorkSpace;  // guarded by mutex
};

std::atomic<bool> g_wtskSwitch{true};

}  // namespace

PelkResult PelkDispatcherInit(uint32_t type, int32_t devicePhyId, PelkDispatcher *dispatcher) {
    PelkResult ret = PELK_OK;
    if (infra_internal::RecordFault(ret, "PelkDispatcherInit",
                                    std::to_string(type) + ", " + std::to_string(devicePhyId))) {
        return ret;
    }
    if (dispatcher == nullptr) {
        return PELK_E_PTR;
    }
    if (type != PELK_DISPATCHER_TYPE_NORMAL && type != PELK_DISPATCHER_TYPE_VIRTUAL) {
        PLAT_LOG(WLOG_ERROR, "[Dispatcher]unknown dispatcher type[%u]", type);
        return PELK_E_BAD_PARAM;
    }
    // An allocation failure answers the same PELK_E_PTR as a null out pointer, and leaves
    // *dispatcher unset.
    auto *d = new (std::nothrow) Dispatcher(type, devicePhyId);
    if (d == nullptr) {
        return PELK_E_PTR;
    }
    *dispatcher = d;
    return PELK_OK;
}

PelkResult PelkDispatcherDestroy(PelkDispatcher dispatcher) {
    if (dispatcher == nullptr) {
        return PELK_E_PTR;
    }
    auto *d = static_cast<Dispatcher *>(dispatcher);
    // The record's answer is returned, but the object is deleted either way, so an armed fault
    // here still destroys the dispatcher.
    PelkResult ret = infra_internal::RecordCall("PelkDispatcherDestroy", std::to_string(d->type));
    delete d;
    return ret;
}

PelkResult PelkSetGlobalWorkSpace(PelkDispatcher dispatcher, const std::vector<void *> &addrs) {
    PelkResult ret = PELK_OK;
    if (infra_internal::RecordFault(ret, "PelkSetGlobalWorkSpace", std::to_string(addrs.size()))) {
        return ret;
    }
    if (dispatcher == nullptr) {
        return PELK_E_PTR;
    }
    auto *d = static_cast<Dispatcher *>(dispatcher);
    std::lock_guard<std::mutex> lock(d->mutex);
    // The vector is assigned by value, so the caller may change or drop its list afterwards. An
    // earlier list is replaced, not extended.
    d->globalWorkSpace = addrs;
    return PELK_OK;
}

PelkResult PelkSetQosCfg(PelkDispatcher dispatcher, uint32_t qosCfg) {
    PelkResult ret = PELK_OK;
    if (infra_internal::RecordFault(ret, "PelkSetQosCfg", std::to_string(qosCfg))) {
        return ret;
    }
    if (dispatcher == nullptr) {
        return PELK_E_PTR;
    }
    auto *d = static_cast<Dispatcher *>(dispatcher);
    std::lock_guard<std::mutex> lock(d->mutex);
    d->qosCfg = qosCfg;
    return PELK_OK;
}

PelkResult PelkResetQosCfg(PelkDispatcher dispatcher) {
    PelkResult ret = PELK_OK;
    if (infra_internal::RecordFault(ret, "PelkResetQosCfg")) {
        return ret;
    }
    if (dispatcher == nullptr) {
        return PELK_E_PTR;
    }
    auto *d = static_cast<Dispatcher *>(dispatcher);
    std::lock_guard<std::mutex> lock(d->mutex);
    // Zero is also the value a new dispatcher starts with, so PelkGetQosCfg reads the same value
    // after a reset as before any set.
    d->qosCfg = 0;
    return PELK_OK;
}

PelkResult PelkGetQosCfg(PelkDispatcher dispatcher, uint32_t &qosCfg) {
    PelkResult ret = PELK_OK;
    if (infra_internal::RecordFault(ret, "PelkGetQosCfg")) {
        return ret;
    }
    if (dispatcher == nullptr) {
        return PELK_E_PTR;
    }
    auto *d = static_cast<Dispatcher *>(dispatcher);
    std::lock_guard<std::mutex> lock(d->mutex);
    qosCfg = d->qosCfg;
    return PELK_OK;
}

void SetWtskSwitch(bool on) {
    infra_internal::RecordCall("SetWtskSwitch", on ? "true" : "false");
    g_wtskSwitch.store(on);
}

bool GetWtskSwitch() {
    return g_wtskSwitch.load();
}
