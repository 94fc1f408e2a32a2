// Operation tags made on many threads at once.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/rimo_context.h"
#include "pelk/rimo_mgmt_api.h"

namespace rimo_op_tag_threaded_test {
namespace {

// Checks that tag generation stays unique under contention. Eight threads each ask for 200
// AllReduce tags on the world group with a zero second argument and keep every tag. After the
// joins, the union must hold 1600 distinct strings, with suffixes 0 and 1599 both present, so the
// trailing counter is shared by all threads and hands out each value once.
TEST(OpTagThreaded, EightThreadsGetDistinctTags) {
    // Clearing the tag record first lets the counter start from 0, which the suffix checks below
    // rely on.
    RimoGetCtxOpTagInfo().clear();
    constexpr int THREADS = 8;
    constexpr int PER_THREAD = 200;
    std::vector<std::vector<std::string>> tags(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&tags, t] {
            const int64_t none = 0;
            for (int i = 0; i < PER_THREAD; ++i) {
                std::string tag;
                ASSERT_EQ(GenerateCclOpTag("AllReduce", none, "pelk_world_group", tag), PELK_OK);
                // Each thread writes only its own inner vector, so no lock is needed while
                // collecting.
                tags[t].push_back(tag);
            }
        });
    }
    for (auto &th : threads) {
        th.join();
    }
    std::set<std::string> all;
    for (const auto &v : tags) {
        all.insert(v.begin(), v.end());
    }
    EXPECT_EQ(all.size(), static_cast<size_t>(THREADS * PER_THREAD));
    EXPECT_EQ(all.count("AllReduce_16359002448124534305_0"), 1u);
    EXPECT_EQ(all.count("AllReduce_16359002448124534305_1599"), 1u);
}

}  // namespace
}  // namespace rimo_op_tag_threaded_test
