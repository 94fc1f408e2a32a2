// The op tags of the CPU collectives' prepares, made on many threads beside the exported
// tag maker: both draw from the context's one set of counters.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/rimo_context.h"
#include "cpu/rimo_cpu_internal.h"
#include "pelk/rimo_mgmt_api.h"

namespace cpu_op_tag_test {
namespace {

TEST(CpuOpTag, TheCpuAndTheExportedMakersShareOneCounterSafely) {
    RimoGetCtxOpTagInfo().clear();
    constexpr int THREADS = 4;
    constexpr int PER_THREAD = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < 2 * THREADS; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < PER_THREAD; ++i) {
                std::string tag;
                int64_t none = 0;
                // A new group now and then inserts into the counters while others look up.
                const std::string group = i % 50 == 0 ? "g" + std::to_string(t * 1000 + i)
                                                      : std::string("pelk_world_group");
                ASSERT_EQ(t % 2 == 0 ? GenerateCclOpTag("Broadcast", none, group, tag)
                                     : pelk::GenerateCclOpTagCpu("Broadcast", none, group, tag),
                          PELK_OK);
            }
        });
    }
    for (auto &th : threads) {
        th.join();
    }
    EXPECT_EQ(RimoGetCtxOpTagInfo().at("pelk_world_group"),
              static_cast<uint32_t>(2 * THREADS * (PER_THREAD - PER_THREAD / 50)));
}

}  // namespace
}  // namespace cpu_op_tag_test
