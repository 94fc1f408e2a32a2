// Log library contract.
//
// Every line the system writes goes through WlogRecord (or WlogInner where the
// library offers no record function) as (module, level, format, arguments).  The
// caller formats nothing before PelkCheckLogLevel(level, module) has answered true.
//
// Settings, read once per process on first use:
//   PELK_LOG_LEVEL          lowest level written: 0 debug, 1 info, 2 warning (default),
//                           3 error, 4 off.
//   PELK_LOG_FILE           path of a file to append to; default: standard error.
//   PELK_LOG_ERROR_TO_WARN  "1": IsErrorToWarn() answers true (error lines are demoted).
//   PELK_LOG_RUN_TO_SCREEN  "1": IsRunInfoLogPrintToScreen() answers true.
// A PELK_LOG_LEVEL that is not one of 0..4 keeps the default level, and a PELK_LOG_FILE
// that cannot be opened for appending leaves the lines on standard error; each is
// reported once on standard error.
#ifndef PELK_PLATFORM_LOG_WLOG_H
#define PELK_PLATFORM_LOG_WLOG_H

#include <cstdint>

enum WlogLevel : int {
    WLOG_DEBUG = 0,
    WLOG_INFO = 1,
    WLOG_WARNING = 2,
    WLOG_ERROR = 3,
};

// Module numbers the system writes with.
constexpr int WLOG_MODULE_PELK = 3;
constexpr int WLOG_MODULE_RUN = 0x01000003;
constexpr int WLOG_MODULE_RUN_SCREEN = 0x10000003;

// True when a line of `level` on `moduleId` would be written.  Cheap: no lock.
bool PelkCheckLogLevel(int level, int moduleId);

// True when error lines are to be written in their demoted "ErrToWarn: " form.
bool IsErrorToWarn();

// True when run-channel lines are to be printed to the screen as well.
bool IsRunInfoLogPrintToScreen();

// Formats and writes one line.  Thread-safe; a line is never interleaved with another.
void WlogRecord(int moduleId, int level, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// The plain entry point, for libraries whose log library offers no WlogRecord.
void WlogInner(int moduleId, int level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

#endif
