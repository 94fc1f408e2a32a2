// The embedding-service demonstration as a user runs it: a small job of two servers and
// two workers on each road ends with exit code 0 and every row checked; wrong arguments
// (also a job the device road cannot run) end it with the usage text and exit code 2
// before anything starts.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "run_program.h"

namespace es_demo_test {
namespace {

using pelk_example_test::Outcome;

Outcome RunDemo(const std::string &args) {
    return pelk_example_test::RunProgram(PELK_DEMO_ES, args);
}

TEST(EsDemo, ASmallJobOfEachRoadChecksEveryRowAndEndsWith0) {
    struct Case {
        const char *args;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        // Device-rank workers: updates, then lookups checked against the updated table.
        // As many keys as servers: every batch must still reach every server.
        {"--servers 3 --workers 2 --keys 3 --dim 8 --steps 3",
         {"rows updated: 18\n", "rows looked up and checked: 18, every row equals the reference",
          "updates after each worker's first", "\"device_id\": 1"}},
        // Host-rank workers: lookups only.
        {"--road host --workers 2 --keys 256 --dim 8 --steps 3",
         {"rows looked up and checked: 1536, every row equals the reference",
          "\"worker_list\": [{\"ip\": \"127.0.0.3\""}},
    };
    for (const Case &c : cases) {
        const Outcome o = RunDemo(c.args);
        EXPECT_EQ(o.exitCode, 0) << c.args << "\n" << o.output;
        for (const std::string &line : c.lines) {
            EXPECT_NE(o.output.find(line), std::string::npos) << c.args << ": " << line << "\n"
                                                              << o.output;
        }
    }
}

TEST(EsDemo, WrongArgumentsEndWithTheUsageAndExitCode2) {
    for (const char *args : {"--bogus", "--keys", "--servers 9", "--road fabric",
                             "--servers 4 --keys 3", "--workers 16 --keys 1048576 --dim 1024"}) {
        const Outcome o = RunDemo(args);
        EXPECT_EQ(o.exitCode, 2) << args;
        EXPECT_NE(o.output.find("usage: pelk_demo_es"), std::string::npos) << args;
        EXPECT_EQ(o.output.find("rank table"), std::string::npos) << args;
    }
}

}  // namespace
}  // namespace es_demo_test
