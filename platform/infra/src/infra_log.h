// Log helper of the platform library: formats nothing unless the level is on.
#ifndef PELK_PLATFORM_INFRA_SRC_INFRA_LOG_H
#define PELK_PLATFORM_INFRA_SRC_INFRA_LOG_H

#include "log/wlog.h"

#define INFRA_LOG(level, fmt, ...)                                                  \
    do {                                                                            \
        if (PelkCheckLogLevel((level), WLOG_MODULE_PELK)) {                         \
            WlogRecord(WLOG_MODULE_PELK, (level), "[Platform]" fmt, ##__VA_ARGS__); \
        }                                                                           \
    } while (0)

#endif
