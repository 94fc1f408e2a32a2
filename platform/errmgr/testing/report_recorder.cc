/*
 * Reads and clears the error manager's shared report store under its mutex. It copies reports out,
 * so tests can inspect them without holding the lock.
 */
#include "errmgr_testing/report_recorder.h"

#include <mutex>

#include "report_store.h"

namespace errmgr_testing {

std::string RecordedReport::ValueOf(const std::string &key) const {
    // The loop stops at the shorter of the two lists. With a repeated key, the first match is
    // returned.
    for (size_t i = 0; i < keys.size() && i < values.size(); ++i) {
        if (keys[i] == key) {
            return values[i];
        }
    }
    return "";
}

std::vector<RecordedReport> Reports() {
    auto &store = pelk::errmgr_internal::GetReportStore();
    std::lock_guard<std::mutex> lock(store.mutex);
    std::vector<RecordedReport> out;
    for (const auto &r : store.reports) {
        out.push_back({r.code, r.keys, r.values});
    }
    return out;
}

std::vector<RecordedReport> ReportsWithCode(const std::string &code) {
    std::vector<RecordedReport> out;
    // Filters a full copy taken under the lock, so the filtering runs without holding it.
    for (auto &r : Reports()) {
        if (r.code == code) {
            out.push_back(std::move(r));
        }
    }
    return out;
}

void ClearReports() {
    auto &store = pelk::errmgr_internal::GetReportStore();
    std::lock_guard<std::mutex> lock(store.mutex);
    // Empties the store for every later reader, including what Reports returns.
    store.reports.clear();
}

}  // namespace errmgr_testing
