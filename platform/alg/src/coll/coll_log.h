// Log lines of the collective engine: "[file:line] [tid]" prefix, formatted only after
// the level check.
#ifndef PELK_PLATFORM_ALG_SRC_COLL_COLL_LOG_H
#define PELK_PLATFORM_ALG_SRC_COLL_COLL_LOG_H

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "log/wlog.h"

namespace pelk {
namespace coll {

// Returns the part after the last '/', so "a/b/coll.cc" gives "coll.cc". A path with no slash
// comes back whole, and a path ending in '/' gives an empty name.
inline const char *LogBaseName(const char *path) {
    const char *slash = std::strrchr(path, '/');
    return slash == nullptr ? path : slash + 1;
}

// The thread_local initializer runs the gettid syscall once per thread, on that thread's first
// call. Later calls on the same thread reuse the cached id with no syscall.
inline uint32_t LogTid() {
    thread_local const uint32_t tid = static_cast<uint32_t>(syscall(SYS_gettid));
    return tid;
}

}  // namespace coll
}  // namespace pelk

// The do/while(0) wrapper makes the macro a single statement, so it nests safely under an unbraced
// if/else. The prefix joins fmt by string-literal concatenation, so fmt must be a literal.
// ##__VA_ARGS__ drops the trailing comma when no arguments follow. Base name and tid are only
// computed once the level passes.
#define COLL_LOG(level, fmt, ...)                                                             \
    do {                                                                                      \
        if (PelkCheckLogLevel((level), WLOG_MODULE_PELK)) {                                   \
            WlogRecord(WLOG_MODULE_PELK, (level), "[%s:%d] [%u]" fmt,                         \
                       ::pelk::coll::LogBaseName(__FILE__), __LINE__, ::pelk::coll::LogTid(), \
                       ##__VA_ARGS__);                                                        \
        }                                                                                     \
    } while (0)

#define COLL_ERROR(fmt, ...) COLL_LOG(WLOG_ERROR, fmt, ##__VA_ARGS__)
#define COLL_WARNING(fmt, ...) COLL_LOG(WLOG_WARNING, fmt, ##__VA_ARGS__)
#define COLL_INFO(fmt, ...) COLL_LOG(WLOG_INFO, fmt, ##__VA_ARGS__)
#define COLL_DEBUG(fmt, ...) COLL_LOG(WLOG_DEBUG, fmt, ##__VA_ARGS__)

#endif
