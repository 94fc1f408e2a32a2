// Internal state of the log library, shared with its testing controls.
#ifndef PELK_PLATFORM_LOG_SRC_WLOG_STATE_H
#define PELK_PLATFORM_LOG_SRC_WLOG_STATE_H

#include <atomic>
#include <cstdarg>
#include <functional>
#include <string>

namespace wlog_internal {

struct Settings {
    std::atomic<int> level{WLOG_WARNING_DEFAULT};
    std::atomic<bool> errorToWarn{false};
    std::atomic<bool> runToScreen{false};
    static constexpr int WLOG_WARNING_DEFAULT = 2;
};

Settings &GetSettings();
void ReloadFromEnvironment();

// A sink that sees every written line; null when none is installed.
using Sink = std::function<void(int moduleId, int level, const std::string &line)>;
void SetSink(Sink sink);

// Formats and writes one line (and hands it to the sink).
void Write(int moduleId, int level, const char *fmt, va_list ap);

}  // namespace wlog_internal

#endif
