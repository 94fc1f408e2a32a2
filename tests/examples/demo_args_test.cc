// The CPU demonstration's command line: wrong arguments end it with the usage text and
// exit code 2 before anything starts.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

struct Outcome {
    int exitCode = -1;
    std::string output;  // standard output and standard error
};

Outcome RunDemo(const std::string &args) {
    Outcome o;
    const std::string command = std::string(PELK_DEMO_CPU) + " " + args + " 2>&1";
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr) {
        ADD_FAILURE() << "cannot run " << command;
        return o;
    }
    char buf[1024];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
        o.output.append(buf, n);
    }
    const int status = pclose(p);
    o.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return o;
}

TEST(DemoArguments, WrongArgumentsEndWithTheUsageAndExitCode2) {
    struct Case {
        const char *args;
        const char *says;
        bool usage;  // the usage text follows
    };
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
        EXPECT_EQ(o.exitCode, 2) << c.args << "\n" << o.output;
        EXPECT_NE(o.output.find(c.says), std::string::npos) << c.args << "\n" << o.output;
        EXPECT_EQ(o.output.find("usage: pelk_demo_cpu") != std::string::npos, c.usage)
            << c.args << "\n"
            << o.output;
    }
}

TEST(DemoArguments, HelpPrintsTheUsage) {
    const Outcome o = RunDemo("--help");
    EXPECT_EQ(o.exitCode, 0);
    EXPECT_NE(o.output.find("pelk_demo_cpu --rank N --cluster FILE"), std::string::npos)
        << o.output;
}

}  // namespace
