/*
 * Test-only control of the log library. A LogCapture installs a sink that appends each written
 * line to one process-wide store under its mutex, and it removes the sink when destroyed. Lines,
 * Count and Contains read that store under the same lock. The free setters overwrite the library's
 * atomic settings, and ResetSettings reloads them from the environment.
 */
#include "log_testing/log_capture.h"

#include <mutex>

#include "log/wlog.h"
#include "wlog_state.h"

namespace log_testing {
namespace {

struct CaptureStore {
    std::mutex mutex;  // guards lines
    std::vector<CapturedLine> lines;
};

// One store for the process, made at first use; every LogCapture and the sink share the same
// lines, so a new capture's Clear also drops lines an earlier capture recorded.
CaptureStore &Store() {
    static CaptureStore store;
    return store;
}

}  // namespace

LogCapture::LogCapture() {
    // Clearing before installing the sink makes the capture start empty, so lines written before
    // construction are not kept.
    Clear();
    wlog_internal::SetSink([](int moduleId, int level, const std::string &line) {
        CaptureStore &s = Store();
        std::lock_guard<std::mutex> lock(s.mutex);
        s.lines.push_back({moduleId, level, line});
    });
}

LogCapture::~LogCapture() {
    wlog_internal::SetSink(nullptr);
}

std::vector<CapturedLine> LogCapture::Lines() const {
    CaptureStore &s = Store();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Answers a copy taken under the lock, so the caller can inspect it while other threads keep
    // writing lines.
    return s.lines;
}

bool LogCapture::Contains(const std::string &needle) const {
    return Count(needle) > 0;
}

size_t LogCapture::Count(const std::string &needle) const {
    CaptureStore &s = Store();
    std::lock_guard<std::mutex> lock(s.mutex);
    size_t n = 0;
    for (const auto &l : s.lines) {
        // Counts lines, not occurrences: a line holding the needle twice counts once, and an empty
        // needle matches every line.
        if (l.text.find(needle) != std::string::npos) {
            ++n;
        }
    }
    return n;
}

void LogCapture::Clear() {
    CaptureStore &s = Store();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.lines.clear();
}

void SetLogLevel(int level) {
    wlog_internal::GetSettings().level = level;
}

void SetErrorToWarn(bool on) {
    wlog_internal::GetSettings().errorToWarn = on;
}

void SetRunInfoToScreen(bool on) {
    wlog_internal::GetSettings().runToScreen = on;
}

void ResetSettings() {
    wlog_internal::ReloadFromEnvironment();
}

}  // namespace log_testing
