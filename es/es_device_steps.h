// Pieces shared by the device steps of the lookup and of the update: the kernel library
// their steps launch from, the cache key of a completion wait and the profiling reports
// around a lookup step.
#ifndef PELK_ES_ES_DEVICE_STEPS_H
#define PELK_ES_ES_DEVICE_STEPS_H

#include <cstdint>
#include <string>

#include "core/profiler.h"
#include "pelk/pelk_op_meta.h"
#include "pelk/pelk_result.h"

namespace pelk {

// The device kernel library of the embedding-service steps.
constexpr const char *KERNEL_LIBRARY = "libkyto_kernels.so";

// The operation type of a completion wait inside a platform task.
constexpr int32_t CMD_TYPE_WAIT = 5;

// The cache key of a completion wait inside a platform task.
inline std::string WaitTaskKey() {
    PelkOpMetaInfoDef meta;
    meta.opType = CMD_TYPE_WAIT;
    meta.flag6 = false;
    return meta.GetCacheKey();
}

// The opening report of a profiled lookup step: the lookup's parameters.
inline PelkResult ProfOpen(const EsLoopUpPara &para, ProfTaskType kind) {
    return ProfilingManager::Instance().CallVemoReportAdditionInfoForEsLookup(para, kind);
}

// The closing report of a profiled step that began at `begin`.
inline PelkResult ProfClose(uint64_t begin, ProfTaskType kind) {
    return ProfilingManager::Instance().CallEsVemoReportTaskApi(false, begin, kind);
}

}  // namespace pelk

#endif
