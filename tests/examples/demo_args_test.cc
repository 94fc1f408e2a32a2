// The demonstrations' command lines: wrong arguments end them with the usage text and
// exit code 2 before anything starts.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "run_program.h"

namespace demo_args_test {
namespace {

using pelk_example_test::Outcome;
using pelk_example_test::RunProgram;

// Runs the program at PELK_DEMO_CPU with the given argument string and hands back the exit code
// and output that RunProgram reports.
Outcome RunDemo(const std::string &args) {
    return RunProgram(PELK_DEMO_CPU, args);
}

TEST(DemoArguments, WrongArgumentsEndWithTheUsageAndExitCode2) {
    struct Case {
        const char *args;
        // A fragment that must appear somewhere in the output; it is matched with find, so it need
        // not be a whole line.
        const char *says;
        bool usage;  // the usage text follows
    };
    // Every malformed argument is followed by the usage text. The last case parses cleanly but
    // names a cluster file that does not exist, so it ends with code 2 and no usage. A rank of x,
    // -1 or 4 is refused alike.
    const Case cases[] = {
        {"--bogus", "unknown argument --bogus", true},
        {"--rank", "--rank needs a value", true},
        {"--rank 1 --cluster", "--cluster needs a value", true},
        {"--rank x --cluster /dev/null", "--rank takes a rank of the job, not x", true},
        {"--rank -1 --cluster /dev/null", "--rank takes a rank of the job, not -1", true},
        {"--rank 4 --cluster /dev/null", "--rank takes a rank of the job, not 4", true},
        {"--rank 1", "--rank needs --cluster", true},
        {"--cluster /dev/null", "--cluster needs --rank", true},
        {"--rank 1 --cluster /nonexistent/cluster.json",
         "cluster file /nonexistent/cluster.json does not exist", false},
    };
    for (const Case &c : cases) {
        const Outcome o = RunDemo(c.args);
        // The arguments and the full output go into each failure message, so a failing case shows
        // what was run and what it printed.
        EXPECT_EQ(o.exitCode, 2) << c.args << "\n" << o.output;
        EXPECT_NE(o.output.find(c.says), std::string::npos) << c.args << "\n" << o.output;
        // The comparison with c.usage checks in both directions: the usage must be present for
        // argument errors and absent for the missing-file case.
        EXPECT_EQ(o.output.find("usage: pelk_demo_cpu") != std::string::npos, c.usage)
            << c.args << "\n"
            << o.output;
    }
}

TEST(DemoArguments, HelpPrintsTheUsage) {
    // --help is not an error: it exits 0 and prints the usage line with both required options.
    const Outcome o = RunDemo("--help");
    EXPECT_EQ(o.exitCode, 0);
    EXPECT_NE(o.output.find("pelk_demo_cpu --rank N --cluster FILE"), std::string::npos)
        << o.output;
}

TEST(DemoArguments,
     TheDeviceAndOneSidedDemonstrationsAnswerWrongArgumentsWithTheUsageAndExitCode2) {
    struct Case {
        const char *program;
        const char *name;
        const char *args;
        const char *says;
        bool usage;  // the usage text follows
    };
    // The device demonstration needs --rank-table, and its --largest accepts 8B, 1MiB or 64MiB.
    // The one-sided demonstration also needs --road (ipc or rdma), and its --largest accepts 4KiB,
    // 1MiB or 64MiB.
    const Case cases[] = {
        {PELK_DEMO_DEV, "pelk_demo_dev", "--bogus", "unknown argument --bogus", true},
        {PELK_DEMO_DEV, "pelk_demo_dev", "--rank", "--rank needs a value", true},
        {PELK_DEMO_DEV, "pelk_demo_dev", "--rank 4 --rank-table /dev/null",
         "--rank takes a rank of the job, not 4", true},
        {PELK_DEMO_DEV, "pelk_demo_dev", "--rank 1", "--rank needs --rank-table", true},
        {PELK_DEMO_DEV, "pelk_demo_dev", "--largest 2MiB",
         "--largest takes 8B, 1MiB or 64MiB, not 2MiB", true},
        {PELK_DEMO_DEV, "pelk_demo_dev", "--rank 1 --rank-table /nonexistent/table.json",
         "rank table /nonexistent/table.json does not exist", false},
        {PELK_DEMO_ONESIDED, "pelk_demo_onesided", "--road fabric",
         "--road takes ipc or rdma, not fabric", true},
        {PELK_DEMO_ONESIDED, "pelk_demo_onesided", "--rank 2 --rank-table /dev/null --road ipc",
         "--rank takes a rank of the job, not 2", true},
        {PELK_DEMO_ONESIDED, "pelk_demo_onesided", "--rank 0 --rank-table /dev/null",
         "--rank needs --road", true},
        {PELK_DEMO_ONESIDED, "pelk_demo_onesided", "--largest 8B",
         "--largest takes 4KiB, 1MiB or 64MiB, not 8B", true},
        {PELK_DEMO_ONESIDED, "pelk_demo_onesided", "--road", "--road needs a value", true},
        {PELK_DEMO_ONESIDED, "pelk_demo_onesided", "--rank 1 --rank-table /tmp --road rdma",
         "rank table /tmp cannot be read", false},
    };
    for (const Case &c : cases) {
        const Outcome o = RunProgram(c.program, c.args);
        EXPECT_EQ(o.exitCode, 2) << c.name << " " << c.args << "\n" << o.output;
        EXPECT_NE(o.output.find(c.says), std::string::npos) << c.args << "\n" << o.output;
        // The expected prefix is built from the program's own name, so each binary must print its
        // name in the usage.
        EXPECT_EQ(o.output.find(std::string("usage: ") + c.name) != std::string::npos, c.usage)
            << c.args << "\n"
            << o.output;
        // Whatever the arguments, no output may name a rank table path that begins with
        // /tmp/pelk_demo.
        EXPECT_EQ(o.output.find("rank table /tmp/pelk_demo"), std::string::npos) << c.args;
    }
    // cases[0] and cases[6] are the first entries for the device and one-sided programs, so --help
    // runs once per program.
    for (const Case &c : {cases[0], cases[6]}) {
        const Outcome o = RunProgram(c.program, "--help");
        EXPECT_EQ(o.exitCode, 0) << c.name;
        // Both programs' usage lines name --rank-table, where the CPU demonstration names
        // --cluster.
        EXPECT_NE(o.output.find(std::string(c.name) + " --rank N --rank-table FILE"),
                  std::string::npos)
            << o.output;
    }
}

}  // namespace
}  // namespace demo_args_test
