// Log lines of the platform stand-ins.  Every line starts with "[file:line] [tid]" and
// is formatted only after the level check, so arguments that cost (names, strings) are
// evaluated only for a line that is written.
#ifndef PELK_PLATFORM_LOG_PLAT_LOG_H
#define PELK_PLATFORM_LOG_PLAT_LOG_H

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

#include "log/wlog.h"

namespace plat_log {

// The file name of a source path (what follows the last '/').
constexpr const char *BaseName(const char *path) {
    const char *base = path;
    for (const char *p = path; *p != '\0'; ++p) {
        if (*p == '/') {
            base = p + 1;
        }
    }
    return base;
}

// The kernel's id of the calling thread, asked once per thread.
inline uint32_t Tid() {
    thread_local const uint32_t tid = static_cast<uint32_t>(syscall(SYS_gettid));
    return tid;
}

}  // namespace plat_log

#define PLAT_LOG(level, fmt, ...)                                                   \
    do {                                                                            \
        if (PelkCheckLogLevel((level), WLOG_MODULE_PELK)) {                         \
            WlogRecord(WLOG_MODULE_PELK, (level), "[%s:%d] [%u]" fmt,               \
                       ::plat_log::BaseName(__FILE__), __LINE__, ::plat_log::Tid(), \
                       ##__VA_ARGS__);                                              \
        }                                                                           \
    } while (0)

#define PLAT_ERROR(fmt, ...) PLAT_LOG(WLOG_ERROR, fmt, ##__VA_ARGS__)
#define PLAT_WARNING(fmt, ...) PLAT_LOG(WLOG_WARNING, fmt, ##__VA_ARGS__)
#define PLAT_INFO(fmt, ...) PLAT_LOG(WLOG_INFO, fmt, ##__VA_ARGS__)
#define PLAT_DEBUG(fmt, ...) PLAT_LOG(WLOG_DEBUG, fmt, ##__VA_ARGS__)

#endif
