// The group registry's reference-count read against concurrent reference changes.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/rimo_group.h"
#include "core_fixture.h"

namespace group_registry_threaded_test {
namespace {

using namespace pelk;

// Four threads each raise the "g" entry's counter 2000 times under `groupMutex`, while the main
// thread reads it through `RimoQueryGroupRef`.
TEST(GroupRegistryThreaded, ReferenceCountIsReadUnderTheGroupMutex) {
    auto world = core_fixture::InstallDeviceWorld(core_fixture::MakeTable({"a", "a", "a", "a"}), 1);
    ASSERT_NE(world, nullptr);
    core_fixture::InsertGroup("g", {1, 3}, 0, nullptr);
    // Starts at 7, so the first query must overwrite it with the counter of 0 that the entry was
    // inserted with.
    uint32_t count = 7;
    EXPECT_EQ(RimoQueryGroupRef("g", count), PELK_OK);
    EXPECT_EQ(count, 0u);
    RimoInfoTag &ctx = RimoGetCtxKivInfo();
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&ctx] {
            for (int i = 0; i < kRounds; ++i) {
                std::lock_guard<std::mutex> lock(ctx.groupMutex);
                // The entry already exists, so `operator[]` finds it rather than creating a new
                // one.
                ++ctx.groupMap["g"].refCounter;
            }
        });
    }
    uint32_t last = 0;
    for (int i = 0; i < kRounds; ++i) {
        EXPECT_EQ(RimoQueryGroupRef("g", count), PELK_OK);
        // The counter only grows, so each read must be at least the one before.
        EXPECT_GE(count, last);
        last = count;
    }
    for (auto &t : threads) {
        t.join();
    }
    EXPECT_EQ(RimoQueryGroupRef("g", count), PELK_OK);
    // 4 threads × 2000 rounds = 8000.
    EXPECT_EQ(count, static_cast<uint32_t>(kThreads * kRounds));
    // A group that is gone counts no operation, so a wait for the count ends.
    EXPECT_EQ(RimoQueryGroupRef("nope", count), PELK_OK);
    EXPECT_EQ(count, 0u);
    RimoDestroy();
}

}  // namespace
}  // namespace group_registry_threaded_test
