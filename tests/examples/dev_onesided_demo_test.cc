// The device-collectives and one-sided demonstrations as a user runs them: a small job
// of each ends with exit code 0, a table row per operation and size, and every element
// checked.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "run_program.h"

namespace dev_onesided_demo_test {
namespace {

using pelk_example_test::Outcome;
using pelk_example_test::RunProgram;

// Counts matches that may overlap, since each search resumes one character past the last match:
// "aaa" holds "aa" twice.
size_t Count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// Whether a line of `text` starts with `start` and holds each of `parts` after it.
bool HasLine(const std::string &text, const std::string &start,
             const std::vector<std::string> &parts) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // The line must begin with `start`; once any part is missing, `all` stays false and later
        // parts are not searched.
        bool all = line.rfind(start, 0) == 0;
        size_t at = start.size();
        for (const std::string &p : parts) {
            // Each part is searched from where the previous one began, so the parts must appear in
            // the given order.
            at = all ? line.find(p, at) : std::string::npos;
            all = at != std::string::npos;
        }
        if (all) {
            return true;
        }
    }
    return false;
}

TEST(DevDemo, ASmallJobChecksEveryOperationOnTheWorldAndThePairs) {
    // With --largest 1MiB the test expects rows of 8 B and of 1 MiB and no broadcast row of 64
    // MiB.
    const Outcome o = RunProgram(PELK_DEMO_DEV, "--largest 1MiB");
    ASSERT_EQ(o.exitCode, 0) << o.output;
    // A "WRONG" anywhere in the output fails the test, whichever row prints it.
    EXPECT_EQ(o.output.find("WRONG"), std::string::npos) << o.output;
    for (const char *op : {"all-reduce f32 sum", "all-reduce bf16 max", "all-gather",
                           "reduce-scatter i16 sum", "broadcast", "all-to-all-v", "send/receive"}) {
        for (const char *group : {"world", "pair"}) {
            // The sizes are padded with spaces, so " 8 B " does not match inside "128 B".
            for (const char *size : {" 8 B ", " 1 MiB "}) {
                EXPECT_TRUE(HasLine(o.output, op, {group, size, "  checked"}))
                    << op << " " << group << size << "\n"
                    << o.output;
            }
        }
    }
    EXPECT_FALSE(HasLine(o.output, "broadcast", {"64 MiB"})) << o.output;
    for (const char *line :
         {"graph mode: PelkCommGraphAllReduce of 1 MiB on the world's handle: checked",
          "results: every rank checked every element it received", "done: 4 of 4 ranks"}) {
        EXPECT_NE(o.output.find(line), std::string::npos) << line << "\n" << o.output;
    }
}

TEST(OneSidedDemo, ASmallJobOfEachRoadChecksEveryByte) {
    const Outcome o = RunProgram(PELK_DEMO_ONESIDED, "--largest 1MiB");
    ASSERT_EQ(o.exitCode, 0) << o.output;
    EXPECT_EQ(o.output.find("WRONG"), std::string::npos) << o.output;
    // Each of the two roads ends its job with one such line, so the count must be exactly 2.
    EXPECT_EQ(Count(o.output, "results: every rank checked every byte put and got"), 2U)
        << o.output;
    for (const char *road : {"== IPC", "== emulated RDMA"}) {
        const size_t from = o.output.find(road);
        ASSERT_NE(from, std::string::npos) << road << "\n" << o.output;
        // The slice runs from this road's heading to the next "done: ", so rows of the other road
        // cannot satisfy this road's checks; with no "done: " after it, find gives npos and substr
        // keeps the rest of the output.
        const std::string job = o.output.substr(from, o.output.find("done: ", from) - from);
        for (const char *ranks : {"0 -> 1", "1 -> 0"}) {
            // Three sizes in each of two directions: six checked rows per road.
            for (const char *size : {" 4 KiB ", " 1 MiB ", " 1024 x 4 KiB "}) {
                EXPECT_TRUE(HasLine(job, ranks, {size, "  checked"}))
                    << road << " " << ranks << size << "\n"
                    << o.output;
            }
        }
    }
}

}  // namespace
}  // namespace dev_onesided_demo_test
