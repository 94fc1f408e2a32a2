/*
 * Collects user-facing error reports in one process-wide store. A report is refused when its code
 * is empty or its key and value lists differ in length. When INFO logging is on, an accepted
 * report is logged as one line. It is then kept, and the oldest report is dropped once the store
 * holds kMaxReports.
 */
#include "errmgr/error_manager.h"

#include <string>

#include "log/plat_log.h"
#include "report_store.h"

namespace pelk {
namespace errmgr_internal {

// The function-local static is built once, safely, and is shared with the test-only reader.
ReportStore &GetReportStore() {
    static ReportStore *store = new ReportStore();  // never freed: reports may come during exit
    return *store;
}

}  // namespace errmgr_internal

ErrorManager &ErrorManager::GetInstance() {
    static ErrorManager *instance = new ErrorManager();  // never freed, as the store
    return *instance;
}

int ErrorManager::ZulReportErrMessage(const std::string &errorCode,
                                      const std::vector<std::string> &keys,
                                      const std::vector<std::string> &values) {
    if (errorCode.empty() || keys.size() != values.size()) {
        PLAT_ERROR("[ErrorManager] report refused: code[%s] keys[%zu] values[%zu]",
                   errorCode.c_str(), keys.size(), values.size());
        return -1;
    }
    // The text is built only when INFO logging is on. For example, keys {parameter, value} with
    // values {x, 3} become "parameter[x], value[3]".
    if (PelkCheckLogLevel(WLOG_INFO, WLOG_MODULE_PELK)) {
        std::string pairs;
        for (size_t i = 0; i < keys.size(); ++i) {
            pairs += (i == 0 ? "" : ", ") + keys[i] + "[" + values[i] + "]";
        }
        PLAT_INFO("[ErrorManager] report %s: %s", errorCode.c_str(), pairs.c_str());
    }
    auto &store = errmgr_internal::GetReportStore();
    std::lock_guard<std::mutex> lock(store.mutex);
    // At 4096 reports, exactly one oldest report is removed for each new one. Erasing the front
    // shifts every remaining element.
    if (store.reports.size() >= errmgr_internal::kMaxReports) {
        store.reports.erase(store.reports.begin());
    }
    store.reports.push_back({errorCode, keys, values});
    return 0;
}

}  // namespace pelk
