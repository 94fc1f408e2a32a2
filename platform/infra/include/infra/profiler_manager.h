// Per-device profiler of a communicator.  The stand-in profiles nothing: it records its
// set-up and answers that no task overflowed.
#ifndef PELK_PLATFORM_INFRA_PROFILER_MANAGER_H
#define PELK_PLATFORM_INFRA_PROFILER_MANAGER_H

#include <cstdint>
#include <vector>

#include "pelk/pelk_result.h"

namespace pelk {

class ProfilerManager {
public:
    ProfilerManager(int32_t devicePhyId, int32_t deviceLogicId, uint32_t realUserRank);
    ~ProfilerManager();
    ProfilerManager(const ProfilerManager &) = delete;
    ProfilerManager &operator=(const ProfilerManager &) = delete;

    // Sets the profiler up.  0.
    PelkResult InitProfiler();

    // Moves the overflowed tasks recorded since the last call into `tasks` (appended);
    // there are none here, so `tasks` is left as it is.  0; 7 before InitProfiler.
    template <typename DumpInfo>
    PelkResult GetandClearOverFlowTasks(std::vector<DumpInfo> &tasks) {
        (void)tasks;
        return CheckOverFlowQuery();
    }

    bool IsInitialized() const { return initialized_; }

private:
    PelkResult CheckOverFlowQuery();

    const int32_t devicePhyId_;
    const int32_t deviceLogicId_;
    const uint32_t realUserRank_;
    bool initialized_ = false;  // set and read on the owning communicator's thread
};

}  // namespace pelk

#endif
