// Test-only reader of the error manager's reports.
#ifndef PELK_PLATFORM_ERRMGR_TESTING_REPORT_RECORDER_H
#define PELK_PLATFORM_ERRMGR_TESTING_REPORT_RECORDER_H

#include <string>
#include <vector>

namespace errmgr_testing {

struct RecordedReport {
    std::string code;
    std::vector<std::string> keys;
    std::vector<std::string> values;

    // The value reported under `key`, or "" when the report has no such key.
    std::string ValueOf(const std::string &key) const;
};

// Every report made since the last Clear, oldest first.
std::vector<RecordedReport> Reports();
// Reports with the given code, oldest first.
std::vector<RecordedReport> ReportsWithCode(const std::string &code);
void ClearReports();

}  // namespace errmgr_testing

#endif
