/*
 * Implements the log contract. The settings and the output are each built once on first use, from
 * the environment, into heap objects that are never freed. Write formats a line, first into a
 * stack buffer and, if that is too short, into a string sized by the first pass; then, under the
 * output mutex, it hands the line to any sink and prints it with its level name and module. The
 * level check reads the settings' atomics without a lock; ReloadFromEnvironment rewrites them in
 * place, while the output file stays the one opened first.
 */
#include "log/wlog.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "wlog_state.h"

namespace wlog_internal {
namespace {

// Unset or empty gives def, and so does any text after the digits: "1x" gives def, "1" gives 1.
int EnvInt(const char *name, int def) {
    const char *v = std::getenv(name);
    if (v == nullptr || *v == '\0') {
        return def;
    }
    char *end = nullptr;
    long n = std::strtol(v, &end, 10);
    return (end != nullptr && *end == '\0') ? static_cast<int>(n) : def;
}

constexpr int LEVEL_LOWEST = 0;   // debug
constexpr int LEVEL_HIGHEST = 4;  // none

// PELK_LOG_LEVEL: a level 0..4, else the default.  A value that is none of these is
// reported on standard error, once per process (a reload does not repeat it).
int EnvLevel() {
    const char *v = std::getenv("PELK_LOG_LEVEL");
    if (v == nullptr || *v == '\0') {
        return Settings::WLOG_WARNING_DEFAULT;
    }
    char *end = nullptr;
    const long n = std::strtol(v, &end, 10);
    // Only a whole number in 0..4 is taken: " 3" is accepted, since strtol skips leading spaces,
    // while "3 " and "7" are not.
    if (end != nullptr && *end == '\0' && n >= LEVEL_LOWEST && n <= LEVEL_HIGHEST) {
        return static_cast<int>(n);
    }
    static std::once_flag reported;
    std::call_once(reported, [v] {
        std::fprintf(stderr,
                     "PELK_LOG_LEVEL=\"%s\" is not a log level (0 debug, 1 info, 2 warning, "
                     "3 error, 4 none): level %d is used\n",
                     v, Settings::WLOG_WARNING_DEFAULT);
    });
    return Settings::WLOG_WARNING_DEFAULT;
}

struct Output {
    std::mutex mutex;  // guards file, sink and every write
    FILE *file = nullptr;
    // When set, called with every line before it is printed.
    Sink sink;
};

Output &GetOutput() {
    static Output *out = [] {
        auto *o = new Output();  // never freed: lines may be written during exit
        const char *path = std::getenv("PELK_LOG_FILE");
        if (path != nullptr && *path != '\0') {
            o->file = std::fopen(path, "a");
            if (o->file == nullptr) {
                // Reported once: this runs once per process.
                std::fprintf(stderr,
                             "PELK_LOG_FILE=\"%s\" cannot be opened for appending (%s): log "
                             "lines go to standard error\n",
                             path, std::strerror(errno));
            }
        }
        // No path and a failed open both fall back to standard error.
        if (o->file == nullptr) {
            o->file = stderr;
        }
        return o;
    }();
    return *out;
}

// Any value other than 0..3 prints as EVENT.
const char *LevelName(int level) {
    switch (level) {
        case 0:
            return "DEBUG";
        case 1:
            return "INFO";
        case 2:
            return "WARNING";
        case 3:
            return "ERROR";
        default:
            return "EVENT";
    }
}

}  // namespace

void Write(int moduleId, int level, const char *fmt, va_list ap) {
    char stackBuf[1024];
    va_list copy;
    // vsnprintf uses up a va_list, so the first pass works on a copy and ap stays usable for the
    // second.
    va_copy(copy, ap);
    int n = std::vsnprintf(stackBuf, sizeof(stackBuf), fmt, copy);
    va_end(copy);
    std::string line;
    // A formatting error writes the raw format string instead.
    if (n < 0) {
        line = fmt;
    } else if (static_cast<size_t>(n) < sizeof(stackBuf)) {
        line.assign(stackBuf, static_cast<size_t>(n));
    } else {
        // n leaves out the terminator, so the string is grown by one for vsnprintf's NUL and cut
        // back afterwards.
        line.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(&line[0], line.size(), fmt, ap);
        line.resize(static_cast<size_t>(n));
    }
    Output &out = GetOutput();
    std::lock_guard<std::mutex> lock(out.mutex);
    // The sink runs under the output mutex, so it sees lines in write order; a sink that logs
    // would block on this mutex.
    if (out.sink) {
        out.sink(moduleId, level, line);
    }
    std::fprintf(out.file, "[%s] PELK(%d) %s\n", LevelName(level), moduleId, line.c_str());
    // Flushed at each line, so the line has reached the file when Write returns.
    std::fflush(out.file);
}

Settings &GetSettings() {
    static Settings *s = [] {
        auto *st = new Settings();  // never freed: read during exit
        st->level = EnvLevel();
        st->errorToWarn = EnvInt("PELK_LOG_ERROR_TO_WARN", 0) == 1;
        st->runToScreen = EnvInt("PELK_LOG_RUN_TO_SCREEN", 0) == 1;
        return st;
    }();
    return *s;
}

// Rewrites the three settings in place; the output file is not reopened, and a bad level is not
// reported again.
void ReloadFromEnvironment() {
    Settings &s = GetSettings();
    s.level = EnvLevel();
    s.errorToWarn = EnvInt("PELK_LOG_ERROR_TO_WARN", 0) == 1;
    s.runToScreen = EnvInt("PELK_LOG_RUN_TO_SCREEN", 0) == 1;
}

void SetSink(Sink sink) {
    Output &out = GetOutput();
    std::lock_guard<std::mutex> lock(out.mutex);
    out.sink = std::move(sink);
}

}  // namespace wlog_internal

// moduleId is ignored, so one level covers every module. A line passes when its level is at or
// above the set one; with level 4 set, no line of levels 0..3 is written.
bool PelkCheckLogLevel(int level, int moduleId) {
    (void)moduleId;
    return level >= wlog_internal::GetSettings().level.load(std::memory_order_relaxed);
}

bool IsErrorToWarn() {
    return wlog_internal::GetSettings().errorToWarn.load(std::memory_order_relaxed);
}

bool IsRunInfoLogPrintToScreen() {
    return wlog_internal::GetSettings().runToScreen.load(std::memory_order_relaxed);
}

void WlogRecord(int moduleId, int level, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    wlog_internal::Write(moduleId, level, fmt, ap);
    va_end(ap);
}

// Same path as WlogRecord.
void WlogInner(int moduleId, int level, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    wlog_internal::Write(moduleId, level, fmt, ap);
    va_end(ap);
}
