/*
 * Tests the logging and check macros from common/pelk_log.h against what they actually emit, read
 * back through a LogCapture. The fixture turns on debug level in SetUp and restores all log
 * settings in TearDown, so a test's level or demotion change does not reach the next test. The
 * small helpers route a chosen PelkResult or pointer through PELK_CHK, PELK_CHK_PTR and
 * PELK_CHK_PTR_SP, so each test can match the returned code and the logged text, level and module.
 * The tests cover lazy argument evaluation, the line prefix, error demotion and the two
 * null-pointer text forms.
 */
#include <gtest/gtest.h>

#include "common/pelk_log.h"
#include "log_testing/log_capture.h"

namespace log_macros_test {
namespace {

// CountedArg adds one here on each call, so a test can tell whether a log macro evaluated its
// arguments.
int g_evaluations = 0;
int CountedArg() {
    ++g_evaluations;
    return 7;
}

// Returns its argument unchanged, so the PELK_CHK in Chained sees exactly the code each case
// passes in.
PelkResult Fails(PelkResult r) {
    return r;
}

PelkResult Chained(PelkResult r) {
    // The trace test expects a non-OK result to log one "call trace" line naming Chained and to
    // return that same code, so the PELK_OK below is reached only when r is PELK_OK.
    PELK_CHK(Fails(r));
    return PELK_OK;
}

PelkResult NullCheck(const int *p) {
    PELK_CHK_PTR(p);
    return PELK_OK;
}

PelkResult NullCheckSpaced(const int *p) {
    // The spaced form differs only in its text: its line has a space before "ptr", as the two
    // strings matched in NullPointerForms show.
    PELK_CHK_PTR_SP(p);
    return PELK_OK;
}

class LogMacros : public ::testing::Test {
protected:
    void SetUp() override { log_testing::SetLogLevel(WLOG_DEBUG); }
    void TearDown() override { log_testing::ResetSettings(); }
    log_testing::LogCapture capture_;
};

TEST_F(LogMacros, ArgumentsAreNotEvaluatedBelowTheLevel) {
    // At ERROR level the INFO call must neither evaluate CountedArg nor write a line, while the
    // ERROR call evaluates it exactly once.
    log_testing::SetLogLevel(WLOG_ERROR);
    g_evaluations = 0;
    PELK_INFO("value[%d]", CountedArg());
    EXPECT_EQ(g_evaluations, 0);
    EXPECT_TRUE(capture_.Lines().empty());
    PELK_ERROR("value[%d]", CountedArg());
    EXPECT_EQ(g_evaluations, 1);
}

TEST_F(LogMacros, LinePrefixNamesFileLineAndThread) {
    PELK_WARNING("hello[%d]", 1);
    auto lines = capture_.Lines();
    ASSERT_EQ(lines.size(), 1u);
    // rfind with position 0 is a prefix test: the line must start with the file's base name
    // followed by a colon.
    EXPECT_EQ(lines[0].text.rfind("[log_macros_test.cc:", 0), 0u) << lines[0].text;
    EXPECT_NE(lines[0].text.find("] [" + std::to_string(pelk::PelkLogTid()) + "]hello[1]"),
              std::string::npos)
        << lines[0].text;
    EXPECT_EQ(lines[0].moduleId, WLOG_MODULE_PELK);
    EXPECT_EQ(lines[0].level, WLOG_WARNING);
}

TEST_F(LogMacros, TraceLineAndDemotion) {
    struct Case {
        PelkResult code;
        bool demote;
        int level;
        int module;
        bool demotedText;
    };
    // Each row gives the returned code, the demotion switch, then the expected level, module and
    // "ErrToWarn: " marker. With demotion on, PELK_E_INNER becomes a warning under
    // WLOG_MODULE_RUN; PELK_E_RETRY is logged as a warning under WLOG_MODULE_PELK either way.
    const Case cases[] = {
        {PELK_E_INNER, false, WLOG_ERROR, WLOG_MODULE_PELK, false},
        {PELK_E_INNER, true, WLOG_WARNING, WLOG_MODULE_RUN, true},
        {PELK_E_RETRY, false, WLOG_WARNING, WLOG_MODULE_PELK, false},
        {PELK_E_RETRY, true, WLOG_WARNING, WLOG_MODULE_PELK, false},  // 20 is never demoted
    };
    for (const Case &c : cases) {
        // Clearing first makes the single-line assertion count only this case's output.
        capture_.Clear();
        log_testing::SetErrorToWarn(c.demote);
        EXPECT_EQ(Chained(c.code), c.code);
        auto lines = capture_.Lines();
        ASSERT_EQ(lines.size(), 1u);
        const std::string want = "[Chained]call trace: pelkRet -> " + std::to_string(c.code);
        EXPECT_NE(lines[0].text.find(want), std::string::npos) << lines[0].text;
        EXPECT_EQ(lines[0].level, c.level);
        EXPECT_EQ(lines[0].moduleId, c.module);
        EXPECT_EQ(lines[0].text.find("ErrToWarn: ") != std::string::npos, c.demotedText);
    }
}

TEST_F(LogMacros, NullPointerForms) {
    EXPECT_EQ(NullCheck(nullptr), PELK_E_PTR);
    EXPECT_EQ(NullCheckSpaced(nullptr), PELK_E_PTR);
    int v = 0;
    EXPECT_EQ(NullCheck(&v), PELK_OK);
    EXPECT_TRUE(capture_.Contains(
        "[NullCheck]errNo[0x0000000005000002]ptr [p] is nullptr, return PELK_E_PTR"));
    EXPECT_TRUE(capture_.Contains(
        "[NullCheckSpaced]errNo[0x0000000005000002] ptr [p] is nullptr, return PELK_E_PTR"));
}

}  // namespace
}  // namespace log_macros_test
