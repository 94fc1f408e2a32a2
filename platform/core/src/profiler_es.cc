// The embedding service's reports to the profiling manager.
#include <deque>
#include <mutex>
#include <utility>

#include "core/profiler.h"
#include "log/plat_log.h"
#include "profiler_state.h"
#include "runtime/orla_vemo.h"

namespace pelk {
namespace prof_internal {
namespace {

// Shared by all three embedding-service queues, and the caller must hold reportMutex. It drops the
// oldest record once REPORTS_KEPT are held and counts every record kept, so count minus size is
// the number dropped.
template <typename Rec>
void Keep(std::deque<Rec> &kept, uint64_t &count, Rec &&rec) {
    if (kept.size() >= REPORTS_KEPT) {
        kept.pop_front();
    }
    kept.push_back(std::forward<Rec>(rec));
    ++count;
}

// The fault is looked up by the record's kind before the lock is taken, so a faulted call stores
// nothing.
PelkResult KeepInfo(EsAdditionInfo &&info) {
    const PelkResult fault = TakeEsFault(info.kind);
    if (fault != PELK_OK) {
        return fault;
    }
    State &s = GetState();
    std::lock_guard<std::mutex> lock(s.reportMutex);
    Keep(s.esInfos, s.esInfoCount, std::move(info));
    return PELK_OK;
}

}  // namespace

// Unlike TakeFault, it keeps no call count. A kind with no entry in esFaults answers OK.
PelkResult TakeEsFault(ProfTaskType kind) {
    State &s = GetState();
    if (!s.armed.load(std::memory_order_acquire)) {
        return PELK_OK;
    }
    std::lock_guard<std::mutex> lock(s.faultMutex);
    // find rather than operator[], so asking about an unarmed kind adds no entry to the map.
    auto it = s.esFaults.find(kind);
    PelkResult code = it == s.esFaults.end() ? PELK_OK : ConsumeFault(it->second);
    if (code != PELK_OK) {
        PLAT_WARNING("[Profiler]report of task kind %d answers the injected %d",
                     static_cast<int>(kind), code);
    }
    return code;
}

}  // namespace prof_internal

using namespace prof_internal;

PelkResult ProfilingManager::CallEsVemoReportTaskApi(bool flag, uint64_t beginTime,
                                                     ProfTaskType kind) {
    // Task reports and both kinds of addition info look up the same esFaults entry for a kind, so
    // an armed fault is used by whichever of them comes first.
    const PelkResult fault = TakeEsFault(kind);
    if (fault != PELK_OK) {
        return fault;
    }
    // The end time is read before the lock, so time spent waiting for reportMutex is not counted
    // in the task's span.
    const uint64_t end = orlaVemoSysCycleTime();
    State &s = GetState();
    std::lock_guard<std::mutex> lock(s.reportMutex);
    Keep(s.esReports, s.esReportCount, EsTaskReport{kind, beginTime, end, flag});
    return PELK_OK;
}

PelkResult ProfilingManager::CallVemoReportAdditionInfoForEsLookup(const EsLoopUpPara &para,
                                                                   ProfTaskType kind) {
    // update false marks a lookup step, and the tag is converted to uint32_t.
    return KeepInfo(EsAdditionInfo{kind, false, static_cast<uint32_t>(para.tag), para.keys,
                                   para.values, para.keyNum});
}

PelkResult ProfilingManager::CallVemoReportAdditionInfoForEsUpdate(const EsUpdatePara &para,
                                                                   ProfTaskType kind) {
    // update true marks an update step.
    return KeepInfo(EsAdditionInfo{kind, true, para.tag, para.keys, para.values, para.keyNum});
}

}  // namespace pelk
