// The device-collectives and one-sided demonstrations as a user runs them: a small job
// of each ends with exit code 0, a table row per operation and size, and every element
// checked.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Outcome {
    int exitCode = -1;
    std::string output;  // standard output and standard error
};

Outcome RunProgram(const std::string &program, const std::string &args) {
    Outcome o;
    const std::string command = program + " " + args + " 2>&1";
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

size_t Count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

TEST(DevDemo, ASmallJobChecksEveryOperationOnTheWorldAndThePairs) {
    const Outcome o = RunProgram(PELK_DEMO_DEV, "--largest 1MiB");
    ASSERT_EQ(o.exitCode, 0) << o.output;
    // Seven operations, on two groups, at 8 B and 1 MiB: every row checked.
    EXPECT_EQ(Count(o.output, "  checked\n"), 7U * 2 * 2) << o.output;
    EXPECT_EQ(o.output.find("WRONG"), std::string::npos) << o.output;
    for (const char *line :
         {"all-reduce f32 sum       world        8 B", "all-reduce bf16 max     pair     1 MiB",
          "all-to-all-v", "send/receive            pair",
          "graph mode: PelkCommGraphAllReduce of 1 MiB on the world's handle: checked",
          "results: every rank checked every element it received", "done: 4 of 4 ranks"}) {
        EXPECT_NE(o.output.find(line), std::string::npos) << line << "\n" << o.output;
    }
}

TEST(OneSidedDemo, ASmallJobOfEachRoadChecksEveryByte) {
    const Outcome o = RunProgram(PELK_DEMO_ONESIDED, "--largest 1MiB");
    ASSERT_EQ(o.exitCode, 0) << o.output;
    // Per road and direction: 4 KiB, 1 MiB and the batch.
    EXPECT_EQ(Count(o.output, "  checked\n"), 2U * 2 * 3) << o.output;
    EXPECT_EQ(Count(o.output, "results: every rank checked every byte put and got"), 2U)
        << o.output;
    for (const char *line : {"== IPC", "== emulated RDMA", "0 -> 1  1024 x 4 KiB", "1 -> 0  1 MiB",
                             "done: 2 of 2 ranks"}) {
        EXPECT_NE(o.output.find(line), std::string::npos) << line << "\n" << o.output;
    }
}

}  // namespace
