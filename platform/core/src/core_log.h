// Log lines of the core library stand-in: "[file:line] [tid]" prefix, formatted only
// after the level check.
#ifndef PELK_PLATFORM_CORE_SRC_CORE_LOG_H
#define PELK_PLATFORM_CORE_SRC_CORE_LOG_H

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "log/wlog.h"

namespace pelk {
namespace core_internal {

// Returns the part after the last slash found by strrchr, or the whole path when there is none;
// this runs on each logged line.
inline const char *BaseName(const char *path) {
    const char *slash = std::strrchr(path, '/');
    return slash == nullptr ? path : slash + 1;
}

// Kernel thread id from the gettid system call, shown in the line prefix.
inline uint32_t Tid() {
    return static_cast<uint32_t>(syscall(SYS_gettid));
}

}  // namespace core_internal
}  // namespace pelk

// The level check comes first, so arguments are evaluated and formatted only for enabled levels.
// fmt must be a literal to join the prefix, and do-while(0) makes the macro a single statement.
#define CORE_LOG(level, fmt, ...)                                           \
    do {                                                                    \
        if (PelkCheckLogLevel((level), WLOG_MODULE_PELK)) {                 \
            WlogRecord(WLOG_MODULE_PELK, (level), "[%s:%d] [%u]" fmt,       \
                       ::pelk::core_internal::BaseName(__FILE__), __LINE__, \
                       ::pelk::core_internal::Tid(), ##__VA_ARGS__);        \
        }                                                                   \
    } while (0)

#define CORE_ERROR(fmt, ...) CORE_LOG(WLOG_ERROR, fmt, ##__VA_ARGS__)
#define CORE_WARNING(fmt, ...) CORE_LOG(WLOG_WARNING, fmt, ##__VA_ARGS__)
#define CORE_INFO(fmt, ...) CORE_LOG(WLOG_INFO, fmt, ##__VA_ARGS__)
#define CORE_DEBUG(fmt, ...) CORE_LOG(WLOG_DEBUG, fmt, ##__VA_ARGS__)

#endif
