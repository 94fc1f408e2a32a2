/*
 * Builds test counter snapshots from the shared context table, reading it under its mutex so each
 * snapshot is consistent.
 */
#include "runtime_testing/device_ctx_control.h"

#include "device_ctx_state.h"

namespace runtime_testing {

DeviceCtxCounters ContextCounters() {
    auto &t = runtime_internal::Contexts();
    std::lock_guard<std::mutex> lock(t.mutex);
    DeviceCtxCounters c;
    // For the whole process, set and reset calls are summed over every device's entry.
    c.liveContexts = static_cast<int64_t>(t.live.size());
    c.created = t.created;
    c.destroyed = t.destroyed;
    for (const auto &kv : t.setCalls) {
        c.setDeviceCalls += kv.second;
    }
    for (const auto &kv : t.resetCalls) {
        c.resetCalls += kv.second;
    }
    return c;
}

DeviceCtxCounters ContextCounters(int32_t deviceLogicId) {
    auto &t = runtime_internal::Contexts();
    std::lock_guard<std::mutex> lock(t.mutex);
    DeviceCtxCounters c;
    for (const auto &kv : t.live) {
        // For one device, live contexts are the entries mapped to that id, and created and
        // destroyed stay 0. find leaves the call maps unchanged for a device never seen.
        c.liveContexts += kv.second == deviceLogicId ? 1 : 0;
    }
    auto s = t.setCalls.find(deviceLogicId);
    c.setDeviceCalls = s == t.setCalls.end() ? 0 : s->second;
    auto r = t.resetCalls.find(deviceLogicId);
    c.resetCalls = r == t.resetCalls.end() ? 0 : r->second;
    return c;
}

}  // namespace runtime_testing
