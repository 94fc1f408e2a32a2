// State behind the one-sided support functions, shared with the test controls.
#ifndef PELK_PLATFORM_CORE_SRC_ONE_SIDED_SUPPORT_STATE_H
#define PELK_PLATFORM_CORE_SRC_ONE_SIDED_SUPPORT_STATE_H

#include <atomic>
#include <deque>
#include <mutex>

#include "pelk/pelk_types.h"
#include "pelk/pelk_vocab.h"

namespace pelk {
namespace one_sided_state {

struct Report {
    PelkCMDType cmdType;
    uint64_t beginTime;
    uint64_t count;
    PelkDataType dataType;
    TagAlgType algType;
    uint64_t groupHash;
    uint32_t flag;
};

struct ProfilingState {
    static constexpr size_t MAX_REPORTS = 4096;
    std::atomic<bool> allState{false};
    std::mutex mutex;
    std::deque<Report> reports;  // guarded by mutex
};

ProfilingState &Profiling();

}  // namespace one_sided_state
}  // namespace pelk

#endif
