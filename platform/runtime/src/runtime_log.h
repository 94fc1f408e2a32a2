// Log helper of the runtime: formats nothing unless the level is on.
#ifndef PELK_PLATFORM_RUNTIME_SRC_RUNTIME_LOG_H
#define PELK_PLATFORM_RUNTIME_SRC_RUNTIME_LOG_H

#include "log/wlog.h"

#define RT_LOG(level, fmt, ...)                                                    \
    do {                                                                           \
        if (PelkCheckLogLevel((level), WLOG_MODULE_PELK)) {                        \
            WlogRecord(WLOG_MODULE_PELK, (level), "[Runtime]" fmt, ##__VA_ARGS__); \
        }                                                                          \
    } while (0)

#endif
