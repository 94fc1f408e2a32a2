// The manager's store of reports, shared with the test-only reader.
#ifndef PELK_PLATFORM_ERRMGR_SRC_REPORT_STORE_H
#define PELK_PLATFORM_ERRMGR_SRC_REPORT_STORE_H

#include <mutex>
#include <string>
#include <vector>

namespace pelk {
namespace errmgr_internal {

struct Report {
    std::string code;
    std::vector<std::string> keys;
    std::vector<std::string> values;
};

struct ReportStore {
    std::mutex mutex;
    std::vector<Report> reports;  // guarded by mutex; the oldest dropped beyond kMaxReports
};

constexpr size_t kMaxReports = 4096;

ReportStore &GetReportStore();

}  // namespace errmgr_internal
}  // namespace pelk

#endif
