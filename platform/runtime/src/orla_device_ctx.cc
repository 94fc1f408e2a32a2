/*
 * Tracks device selection and contexts in the shared ContextTable. A context handle is not a
 * pointer but a table id cast to OrlaContext; the live map ties each id to the device it was
 * created for, and destroying a context removes its entry. Each thread keeps its current context
 * id in a thread-local, where 0 means none. Making a context current also makes its device the
 * thread's current device. Device set and reset calls are only counted per device. The device
 * check releases device_state's lock before the table lock is taken, so the two locks are never
 * held together.
 */
#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "device_ctx_state.h"
#include "device_state.h"
#include "log/plat_log.h"
#include "runtime/orla_device_ctx.h"
#include "runtime_record.h"

using runtime_internal::RecordFault;

namespace runtime_internal {

ContextTable &Contexts() {
    static ContextTable *t = new ContextTable();  // never freed: used during exit
    return *t;
}

namespace {
// Per thread, so it is read and written without the table lock; a destroy on another thread cannot
// clear it, which orlaCtxGetCurrent accounts for.
thread_local uint64_t t_currentCtx = 0;
}  // namespace

}  // namespace runtime_internal

namespace {

uint64_t Id(OrlaContext ctx) {
    // Turns a handle back into the table id that orlaCtxCreate cast it from.
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(ctx));
}

bool DeviceExists(int32_t deviceLogicId) {
    runtime_internal::VirtualDevice d;
    return runtime_internal::FindByLogicId(deviceLogicId, d);
}

}  // namespace

PelkResult orlaSetDevice(int32_t deviceLogicId) {
    PelkResult ret = PELK_OK;
    if (RecordFault(ret, "orlaSetDevice", std::to_string(deviceLogicId))) {
        return ret;
    }
    if (!DeviceExists(deviceLogicId)) {
        PLAT_LOG(WLOG_ERROR, "orlaSetDevice: device[%d] does not exist", deviceLogicId);
        return PELK_E_BAD_PARAM;
    }
    // Changes only the calling thread's choice; the per-device counter below is shared.
    runtime_internal::SetThreadCurrentDevice(deviceLogicId);
    auto &t = runtime_internal::Contexts();
    std::lock_guard<std::mutex> lock(t.mutex);
    ++t.setCalls[deviceLogicId];
    return PELK_OK;
}

PelkResult orlaResetDevice(int32_t deviceLogicId) {
    PelkResult ret = PELK_OK;
    if (RecordFault(ret, "orlaResetDevice", std::to_string(deviceLogicId))) {
        return ret;
    }
    if (!DeviceExists(deviceLogicId)) {
        PLAT_LOG(WLOG_ERROR, "orlaResetDevice: device[%d] does not exist", deviceLogicId);
        return PELK_E_BAD_PARAM;
    }
    auto &t = runtime_internal::Contexts();
    std::lock_guard<std::mutex> lock(t.mutex);
    // Only the counter changes; contexts, thread choices and configuration are left alone.
    ++t.resetCalls[deviceLogicId];
    return PELK_OK;
}

PelkResult orlaCtxCreate(OrlaContext *ctx, uint32_t flags, int32_t deviceLogicId) {
    PelkResult ret = PELK_OK;
    if (RecordFault(ret, "orlaCtxCreate",
                    std::to_string(flags) + "," + std::to_string(deviceLogicId))) {
        return ret;
    }
    // Checked after the fault hook; flags is only reported to that hook.
    if (ctx == nullptr) {
        return PELK_E_PTR;
    }
    if (!DeviceExists(deviceLogicId)) {
        PLAT_LOG(WLOG_ERROR, "orlaCtxCreate: device[%d] does not exist", deviceLogicId);
        return PELK_E_BAD_PARAM;
    }
    auto &t = runtime_internal::Contexts();
    std::lock_guard<std::mutex> lock(t.mutex);
    // Each context advances the counter by 0x10, so consecutive handles differ by 16. The id is
    // taken under the lock, so two threads never get the same one.
    const uint64_t id = (t.nextId += 0x10);
    t.live[id] = deviceLogicId;
    ++t.created;
    *ctx = reinterpret_cast<OrlaContext>(static_cast<uintptr_t>(id));
    return PELK_OK;
}

PelkResult orlaCtxDestroy(OrlaContext ctx) {
    PelkResult ret = PELK_OK;
    if (RecordFault(ret, "orlaCtxDestroy")) {
        return ret;
    }
    auto &t = runtime_internal::Contexts();
    std::lock_guard<std::mutex> lock(t.mutex);
    // erase returns 0 both for an unknown handle and for one already destroyed, so a double
    // destroy fails here.
    if (t.live.erase(Id(ctx)) == 0) {
        PLAT_LOG(WLOG_ERROR, "orlaCtxDestroy: %p is not a live context", ctx);
        return PELK_E_BAD_PARAM;
    }
    ++t.destroyed;
    // Only the calling thread's current context can be cleared here, and the thread's current
    // device is kept.
    if (runtime_internal::t_currentCtx == Id(ctx)) {
        runtime_internal::t_currentCtx = 0;
    }
    return PELK_OK;
}

PelkResult orlaCtxGetCurrent(OrlaContext *ctx) {
    PelkResult ret = PELK_OK;
    if (RecordFault(ret, "orlaCtxGetCurrent")) {
        return ret;
    }
    if (ctx == nullptr) {
        return PELK_E_PTR;
    }
    auto &t = runtime_internal::Contexts();
    std::lock_guard<std::mutex> lock(t.mutex);
    // A context destroyed on another thread is no longer anybody's current one.
    if (runtime_internal::t_currentCtx != 0 && t.live.count(runtime_internal::t_currentCtx) == 0) {
        runtime_internal::t_currentCtx = 0;
    }
    *ctx = reinterpret_cast<OrlaContext>(static_cast<uintptr_t>(runtime_internal::t_currentCtx));
    return PELK_OK;
}

PelkResult orlaCtxSetCurrent(OrlaContext ctx) {
    PelkResult ret = PELK_OK;
    if (RecordFault(ret, "orlaCtxSetCurrent")) {
        return ret;
    }
    // Clears the current context but leaves the thread's current device as it was.
    if (ctx == nullptr) {
        runtime_internal::t_currentCtx = 0;
        return PELK_OK;
    }
    int32_t device = 0;
    {
        auto &t = runtime_internal::Contexts();
        std::lock_guard<std::mutex> lock(t.mutex);
        auto it = t.live.find(Id(ctx));
        if (it == t.live.end()) {
            PLAT_LOG(WLOG_ERROR, "orlaCtxSetCurrent: %p is not a live context", ctx);
            return PELK_E_BAD_PARAM;
        }
        // Copied out so that the thread-local writes below can run after the lock is released.
        device = it->second;
    }
    runtime_internal::t_currentCtx = Id(ctx);
    runtime_internal::SetThreadCurrentDevice(device);
    return PELK_OK;
}
