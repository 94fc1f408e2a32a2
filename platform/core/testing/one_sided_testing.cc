#include "core_testing/one_sided_testing.h"

#include "one_sided_support_state.h"

namespace core_testing {

void SetProfilingAllState(bool on) {
    pelk::one_sided_state::Profiling().allState.store(on);
}

std::vector<HostApiReport> HostApiReports() {
    auto &s = pelk::one_sided_state::Profiling();
    std::lock_guard<std::mutex> lock(s.mutex);
    std::vector<HostApiReport> out;
    for (const auto &r : s.reports) {
        out.push_back({r.cmdType, r.beginTime, r.count, r.dataType, r.algType, r.groupHash});
    }
    return out;
}

void ClearHostApiReports() {
    auto &s = pelk::one_sided_state::Profiling();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.reports.clear();
}

}  // namespace core_testing
