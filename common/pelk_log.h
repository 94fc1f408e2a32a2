// Logging and error-trace macros.  Each recurring line form is written by exactly
// one macro here.  A line is formatted only after PelkCheckLogLevel has answered
// true: the arguments are not evaluated otherwise.
#ifndef PELK_COMMON_PELK_LOG_H
#define PELK_COMMON_PELK_LOG_H

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

#include "log/wlog.h"
#include "pelk/pelk_result.h"

namespace pelk {

constexpr const char *PelkBaseName(const char *path) {
    const char *base = path;
    for (const char *p = path; *p != '\0'; ++p) {
        if (*p == '/') {
            base = p + 1;
        }
    }
    return base;
}

inline uint32_t PelkLogTid() {
    thread_local const uint32_t tid = static_cast<uint32_t>(syscall(SYS_gettid));
    return tid;
}

}  // namespace pelk

#define PELK_LOG_AT(module, level, fmt, ...)                                                  \
    do {                                                                                      \
        if (PelkCheckLogLevel((level), (module))) {                                           \
            WlogRecord((module), (level), "[%s:%d] [%u]" fmt, ::pelk::PelkBaseName(__FILE__), \
                       __LINE__, ::pelk::PelkLogTid(), ##__VA_ARGS__);                        \
        }                                                                                     \
    } while (0)

#define PELK_DEBUG(fmt, ...) PELK_LOG_AT(WLOG_MODULE_PELK, WLOG_DEBUG, fmt, ##__VA_ARGS__)
#define PELK_INFO(fmt, ...) PELK_LOG_AT(WLOG_MODULE_PELK, WLOG_INFO, fmt, ##__VA_ARGS__)
#define PELK_WARNING(fmt, ...) PELK_LOG_AT(WLOG_MODULE_PELK, WLOG_WARNING, fmt, ##__VA_ARGS__)

// An error line, or its demoted "ErrToWarn: " form at warning level on the run
// module when the log library asks for demotion.
#define PELK_ERROR(fmt, ...)                                                              \
    do {                                                                                  \
        if (IsErrorToWarn()) {                                                            \
            PELK_LOG_AT(WLOG_MODULE_RUN, WLOG_WARNING, "ErrToWarn: " fmt, ##__VA_ARGS__); \
        } else {                                                                          \
            PELK_LOG_AT(WLOG_MODULE_PELK, WLOG_ERROR, fmt, ##__VA_ARGS__);                \
        }                                                                                 \
    } while (0)

// Run channel: entry and success lines of public functions.
#define PELK_RUN_INFO(fmt, ...)                                                                    \
    PELK_LOG_AT(IsRunInfoLogPrintToScreen() ? WLOG_MODULE_RUN_SCREEN : WLOG_MODULE_RUN, WLOG_INFO, \
                fmt, ##__VA_ARGS__)

// "[func]call trace: pelkRet -> N": code 20 at warning level and never demoted.  The
// _IN forms name the frame explicitly (a helper that writes the lines of the exported
// function it serves); the plain forms name the enclosing function.
#define PELK_TRACE_RET_IN(func, ret)                                              \
    do {                                                                          \
        const PelkResult pelkTraceRet_ = (ret);                                   \
        if (pelkTraceRet_ == PELK_E_RETRY) {                                      \
            PELK_WARNING("[%s]call trace: pelkRet -> %d", (func), pelkTraceRet_); \
        } else {                                                                  \
            PELK_ERROR("[%s]call trace: pelkRet -> %d", (func), pelkTraceRet_);   \
        }                                                                         \
    } while (0)
#define PELK_TRACE_RET(ret) PELK_TRACE_RET_IN(__func__, ret)

// Log-and-continue form: "[func]call trace: ret -> N".
#define PELK_TRACE_CONT(ret)                                                    \
    do {                                                                        \
        const PelkResult pelkTraceRet_ = (ret);                                 \
        if (pelkTraceRet_ == PELK_E_RETRY) {                                    \
            PELK_WARNING("[%s]call trace: ret -> %d", __func__, pelkTraceRet_); \
        } else {                                                                \
            PELK_ERROR("[%s]call trace: ret -> %d", __func__, pelkTraceRet_);   \
        }                                                                       \
    } while (0)

// Run a call; on failure write the call-trace line and return its code unchanged.
#define PELK_CHK_IN(func, call)                   \
    do {                                          \
        const PelkResult pelkChkRet_ = (call);    \
        if (pelkChkRet_ != PELK_OK) {             \
            PELK_TRACE_RET_IN(func, pelkChkRet_); \
            return pelkChkRet_;                   \
        }                                         \
    } while (0)
#define PELK_CHK(call) PELK_CHK_IN(__func__, call)

// Teardown form: keep the first failure in `first` and go on.
#define PELK_CHK_KEEP(first, call)             \
    do {                                       \
        const PelkResult pelkChkRet_ = (call); \
        if (pelkChkRet_ != PELK_OK) {          \
            PELK_TRACE_CONT(pelkChkRet_);      \
            if ((first) == PELK_OK) {          \
                (first) = pelkChkRet_;         \
            }                                  \
        }                                      \
    } while (0)

// Null pointer: "[func]errNo[0x...]ptr [expr] is nullptr, return PELK_E_PTR", answers 2.
// PELK_NULL_LINE_IN writes the line for an argument named at run time.
#define PELK_NULL_LINE_IN(func, what)                                                \
    PELK_ERROR("[%s]errNo[0x%016llx]ptr [%s] is nullptr, return PELK_E_PTR", (func), \
               PelkLibErrNo(PELK_E_PTR), (what))
#define PELK_CHK_PTR_IN(func, ptr)         \
    do {                                   \
        if ((ptr) == nullptr) {            \
            PELK_NULL_LINE_IN(func, #ptr); \
            return PELK_E_PTR;             \
        }                                  \
    } while (0)
#define PELK_CHK_PTR(ptr) PELK_CHK_PTR_IN(__func__, ptr)

// The same check in the form with a blank before "ptr".
#define PELK_CHK_PTR_SP(ptr)                                                                    \
    do {                                                                                        \
        if ((ptr) == nullptr) {                                                                 \
            PELK_ERROR("[%s]errNo[0x%016llx] ptr [%s] is nullptr, return PELK_E_PTR", __func__, \
                       PelkLibErrNo(PELK_E_PTR), #ptr);                                         \
            return PELK_E_PTR;                                                                  \
        }                                                                                       \
    } while (0)

#endif
