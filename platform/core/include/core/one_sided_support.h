// Core library: what the one-sided service asks of its surroundings besides the
// communicator: the process-wide profiling flag of the batches, the super-pod answer,
// and the host-API profiling report.
#ifndef PELK_PLATFORM_CORE_ONE_SIDED_SUPPORT_H
#define PELK_PLATFORM_CORE_ONE_SIDED_SUPPORT_H

#include <atomic>
#include <cstdint>

#include "pelk/pelk_result.h"
#include "pelk/pelk_types.h"
#include "pelk/pelk_vocab.h"

namespace pelk {

// The flag that lets the batches' profiling reports through; true at start.  Atomic, so
// batches on several threads may write and read it.
std::atomic<bool> *GetIfProfile();
void SetIfProfile(bool value);

// Whether the job runs in super-pod mode: the setting PELK_SUPER_POD_MODE (non-zero =
// on; read at every call).  Always 0.
PelkResult IsSuperPodMode(bool &superPodMode);

class ProfilingManagerPub {
public:
    // Whether profiling is on as a whole (off unless a test turns it on).
    static bool GetAllState();
    // One host-API report, kept by the process's ProfilingManager.  0 or its failure.
    static PelkResult CallVemoReportHostApi(PelkCMDType cmdType, uint64_t beginTime, uint64_t count,
                                            PelkDataType dataType, const TagAlgType &algType,
                                            uint64_t groupHash, uint32_t flag);
};

}  // namespace pelk

#endif
