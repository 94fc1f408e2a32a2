// Log lines of the core library's group registry, device communicator and discovery.
// A line is formatted only after PelkCheckLogLevel has answered true.
#ifndef PELK_PLATFORM_CORE_SRC_CORE_API_LOG_H
#define PELK_PLATFORM_CORE_SRC_CORE_API_LOG_H

#include <sys/syscall.h>
#include <unistd.h>

#include "log/wlog.h"

namespace pelk {
namespace core_log {

// Returns the text after the last slash, so "src/core/a.cc" gives "a.cc", and a path without a
// slash comes back whole; being constexpr, it can be evaluated at compile time.
constexpr const char *BaseName(const char *path) {
    const char *base = path;
    for (const char *p = path; *p != '\0'; ++p) {
        if (*p == '/') {
            base = p + 1;
        }
    }
    return base;
}

// Kernel thread id from the gettid system call, narrowed to unsigned for the %u in the prefix.
inline unsigned Tid() {
    return static_cast<unsigned>(syscall(SYS_gettid));
}

}  // namespace core_log
}  // namespace pelk

// Arguments are evaluated and formatted only when the level is enabled. fmt must be a string
// literal to join the prefix, and ##__VA_ARGS__ drops the comma when no arguments follow.
#define CORE_API_LOG(level, fmt, ...)                                                           \
    do {                                                                                        \
        if (PelkCheckLogLevel((level), WLOG_MODULE_PELK)) {                                     \
            WlogRecord(WLOG_MODULE_PELK, (level), "[%s:%d] [%u]" fmt,                           \
                       ::pelk::core_log::BaseName(__FILE__), __LINE__, ::pelk::core_log::Tid(), \
                       ##__VA_ARGS__);                                                          \
        }                                                                                       \
    } while (0)

#define CORE_API_ERROR(fmt, ...) CORE_API_LOG(WLOG_ERROR, fmt, ##__VA_ARGS__)
#define CORE_API_WARNING(fmt, ...) CORE_API_LOG(WLOG_WARNING, fmt, ##__VA_ARGS__)
#define CORE_API_INFO(fmt, ...) CORE_API_LOG(WLOG_INFO, fmt, ##__VA_ARGS__)
#define CORE_API_DEBUG(fmt, ...) CORE_API_LOG(WLOG_DEBUG, fmt, ##__VA_ARGS__)

#endif
