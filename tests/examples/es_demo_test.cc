// The embedding-service demonstration as a user runs it: a small job of two servers and
// two workers ends with exit code 0 and every row checked; wrong arguments end it with
// the usage text and exit code 2 before anything starts.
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
    const std::string command = std::string(PELK_DEMO_ES) + " " + args + " 2>&1";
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

TEST(EsDemo, ASmallJobChecksEveryRowAndEndsWith0) {
    const Outcome o = RunDemo("--workers 2 --keys 256 --dim 8 --steps 3");
    EXPECT_EQ(o.exitCode, 0) << o.output;
    EXPECT_NE(o.output.find("rows looked up and checked: 1536, every row equals the reference"),
              std::string::npos)
        << o.output;
    EXPECT_NE(o.output.find("\"worker_list\": [{\"ip\": \"127.0.0.3\""), std::string::npos)
        << o.output;
}

TEST(EsDemo, WrongArgumentsEndWithTheUsageAndExitCode2) {
    for (const char *args : {"--bogus", "--keys", "--servers 9"}) {
        const Outcome o = RunDemo(args);
        EXPECT_EQ(o.exitCode, 2) << args;
        EXPECT_NE(o.output.find("usage: pelk_demo_es"), std::string::npos) << args;
        EXPECT_EQ(o.output.find("rank table"), std::string::npos) << args;
    }
}

}  // namespace
