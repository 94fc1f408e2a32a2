// Log settings a process cannot use are reported once on standard error, never ignored.
// Each case runs in a child process with its own environment: the settings are read
// once per process.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "harness/multi_rank.h"
#include "log/wlog.h"
#include "log_testing/log_capture.h"

namespace log_settings_test {
namespace {

size_t Occurrences(const std::string &text, const std::string &needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + needle.size())) {
        ++n;
    }
    return n;
}

// Runs three error lines in a child whose environment has `env`, the settings read
// again (as a test control does) between the second and the third; answers what the
// child wrote on standard error.
std::string ChildStandardError(const std::vector<std::pair<const char *, const char *>> &env) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pelk_test::ChildEnv childEnv;
    for (const auto &e : env) {
        childEnv.emplace_back(e.first, e.second);
    }
    const auto results = pelk_test::RunRanksAsProcesses(
        1, childEnv,
        [&](int) {
            dup2(fds[1], STDERR_FILENO);
            close(fds[0]);
            close(fds[1]);
            for (int line = 1; line <= 3; ++line) {
                if (line == 3) {
                    log_testing::ResetSettings();
                }
                if (PelkCheckLogLevel(WLOG_ERROR, WLOG_MODULE_PELK)) {
                    WlogRecord(WLOG_MODULE_PELK, WLOG_ERROR, "line %d", line);
                }
            }
            return 0;
        },
        std::chrono::seconds(20));
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n = 0;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0) {
        out.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    EXPECT_TRUE(pelk_test::AllSucceeded(results)) << out;
    return out;
}

TEST(LogSettings, AnUnknownLevelIsReportedOnceAndTheDefaultApplies) {
    for (const char *level : {"verbose", "7", "-1", "2x"}) {
        const std::string err = ChildStandardError({{"PELK_LOG_LEVEL", level}});
        EXPECT_EQ(Occurrences(err, "PELK_LOG_LEVEL=\"" + std::string(level) +
                                       "\" is not a log level (0 debug, 1 info, 2 warning, "
                                       "3 error, 4 none): level 2 is used"),
                  1u)
            << err;
        EXPECT_EQ(Occurrences(err, "line "), 3u) << err;  // error lines pass level 2
    }
    // A valid level says nothing (level 4 writes no line at all).
    const std::string quiet = ChildStandardError({{"PELK_LOG_LEVEL", "4"}});
    EXPECT_EQ(quiet, "");
}

TEST(LogSettings, AnUnwritableFileIsReportedOnceAndTheLinesStayOnStandardError) {
    const std::string path = "/nonexistent-pelk-dir/pelk.log";
    const std::string err = ChildStandardError({{"PELK_LOG_FILE", path.c_str()}});
    EXPECT_EQ(Occurrences(err, "PELK_LOG_FILE=\"" + path +
                                   "\" cannot be opened for appending (No such file or "
                                   "directory): log lines go to standard error"),
              1u)
        << err;
    EXPECT_EQ(Occurrences(err, "[ERROR] PELK(3) line "), 3u) << err;
}

}  // namespace
}  // namespace log_settings_test
