// Test-only control of the log library: capture written lines, force settings.
#ifndef PELK_PLATFORM_LOG_TESTING_LOG_CAPTURE_H
#define PELK_PLATFORM_LOG_TESTING_LOG_CAPTURE_H

#include <string>
#include <vector>

namespace log_testing {

struct CapturedLine {
    int moduleId;
    int level;
    std::string text;  // the formatted line, without a trailing newline
};

// While alive, every written line is recorded (and still checked against the level).
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::vector<CapturedLine> Lines() const;
    // True when some captured line contains `needle`.
    bool Contains(const std::string &needle) const;
    size_t Count(const std::string &needle) const;
    void Clear();
};

// Overrides of the environment settings; Reset restores what the environment says.
void SetLogLevel(int level);
void SetErrorToWarn(bool on);
void SetRunInfoToScreen(bool on);
void ResetSettings();

}  // namespace log_testing

#endif
