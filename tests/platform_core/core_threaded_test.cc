/*
 * Eight threads each read the connect timeout while also toggling TCP mode, and every read must
 * return the value 11 placed in the environment beforehand.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "core/external_input.h"
#include "core_testing/external_input_testing.h"

namespace pelk {
namespace {

TEST(ExternalInputThreadedTest, ConcurrentFirstReadsLoadOnce) {
    // The variable is set before any thread starts, so each thread's first read can see it.
    setenv("PELK_CONNECT_TIMEOUT", "11", 1);
    std::vector<std::thread> threads;
    std::vector<int32_t> seen(8, 0);
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&seen, i] {
            seen[i] = GetExternalInputPelkLinkTimeOut();
            SetTcpMode(i % 2 == 0);
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    for (int32_t v : seen) {
        EXPECT_EQ(v, 11);
    }
}

}  // namespace
}  // namespace pelk
