/*
 * Keeps a per-device profiler whose only state is an initialized flag. InitProfiler sets the flag,
 * and CheckOverFlowQuery answers PELK_E_NOT_READY until it is set.
 */
#include "infra/profiler_manager.h"

#include "infra_record.h"

namespace pelk {

ProfilerManager::ProfilerManager(int32_t devicePhyId, int32_t deviceLogicId, uint32_t realUserRank)
    : devicePhyId_(devicePhyId), deviceLogicId_(deviceLogicId), realUserRank_(realUserRank) {
    infra_internal::RecordCall("ProfilerManager::ProfilerManager",
                               std::to_string(devicePhyId_) + ", " +
                                   std::to_string(deviceLogicId_) + ", " +
                                   std::to_string(realUserRank_));
}

ProfilerManager::~ProfilerManager() {
    infra_internal::RecordCall("ProfilerManager::~ProfilerManager");
}

PelkResult ProfilerManager::InitProfiler() {
    PelkResult ret = PELK_OK;
    // An armed fault returns its code before the flag is set; with code 0 the caller sees PELK_OK,
    // yet later queries still answer not ready.
    if (infra_internal::RecordFault(ret, "ProfilerManager::InitProfiler")) {
        return ret;
    }
    initialized_ = true;
    return PELK_OK;
}

PelkResult ProfilerManager::CheckOverFlowQuery() {
    PelkResult ret = PELK_OK;
    // Faults for this query are armed under the name ProfilerManager::GetandClearOverFlowTasks,
    // not under the method's own name.
    if (infra_internal::RecordFault(ret, "ProfilerManager::GetandClearOverFlowTasks")) {
        return ret;
    }
    return initialized_ ? PELK_OK : PELK_E_NOT_READY;
}

}  // namespace pelk
