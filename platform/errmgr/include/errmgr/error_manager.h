// Error manager contract: the process's collector of user-facing error reports.
//
// A report is an error code ("EI0003", "EI0004", ...) with parallel lists of keys and
// values ("parameter", "value", "tips", ...).  The manager keeps every report of the
// process and writes one log line per report.
#ifndef PELK_PLATFORM_ERRMGR_ERROR_MANAGER_H
#define PELK_PLATFORM_ERRMGR_ERROR_MANAGER_H

#include <string>
#include <vector>

namespace pelk {

class ErrorManager {
public:
    // The process's one manager; never fails, built at first use, lives until exit.
    static ErrorManager &GetInstance();

    // Records one report.  Answers 0; answers -1 and records nothing when the code is
    // empty or the two lists differ in length.  Thread-safe; the lists are copied.
    int ZulReportErrMessage(const std::string &errorCode, const std::vector<std::string> &keys,
                            const std::vector<std::string> &values);

    ErrorManager(const ErrorManager &) = delete;
    ErrorManager &operator=(const ErrorManager &) = delete;

private:
    ErrorManager() = default;
    ~ErrorManager() = default;
};

}  // namespace pelk

#endif
