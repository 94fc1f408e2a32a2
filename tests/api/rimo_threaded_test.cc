// Initialisation and groups under concurrent callers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "alg_testing/alg_testing.h"
#include "api_fixture.h"
#include "core/pelk_comm.h"
#include "pelk/rimo_api.h"
#include "pelk/rimo_cpu_api.h"

namespace rimo_threaded_test {
namespace {

using namespace pelk;

// The algorithm contexts of these tests are the recording stand-in.
class DeviceGroupThreaded : public api_fixture::DeviceGroupTest {
protected:
    void SetUp() override {
        alg_testing::UseRecordingStandIn();
        DeviceGroupTest::SetUp();
    }
};

TEST(RimoInitThreaded, ConcurrentInitialisationsInstallExactlyOneWorld) {
    alg_testing::UseRecordingStandIn();
    const std::string table = api_fixture::RankTable(1, 4);
    constexpr int kThreads = 8;
    // Results start at -1, so a thread that never stored a value counts as neither OK nor refused.
    std::vector<PelkResult> results(kThreads, -1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Ranks 0 to 3 repeat across the eight threads. The one call that succeeds installs
            // the world, and every other call gets not-ready.
            results[t] =
                RimoInit(table.c_str(), std::to_string(t % 4).c_str(), PELK_WORKMODE_DEVICE);
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    int ok = 0;
    int refused = 0;
    for (PelkResult r : results) {
        ok += r == PELK_OK ? 1 : 0;
        refused += r == PELK_E_NOT_READY ? 1 : 0;
    }
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(refused, kThreads - 1);
    RimoInfoTag &ctx = RimoGetCtxKivInfo();
    ASSERT_NE(ctx.pComm, nullptr);
    EXPECT_TRUE(ctx.pComm->IsInitialized());
    EXPECT_TRUE(pelkComm::IsLiveHandle(reinterpret_cast<intptr_t>(ctx.pComm.get())));
    // Destroying the world here lets later tests start without one.
    RimoDestroy();
}

TEST(GroupThreaded, ConcurrentCreationOfOneNameKeepsOneEntryAndLeaksNothing) {
    alg_testing::UseRecordingStandIn();
    // This plain TEST resets the shared context itself because no fixture does it.
    api_fixture::ApiTest::Reset();
    runtime_testing::SetDefaultPairLinkType(PCIE_TYPE);
    runtime_testing::SetDefaultCurrentDevice(3);
    const std::string table = api_fixture::RankTable(2, 4);
    ASSERT_EQ(RimoInit(table.c_str(), "3", PELK_WORKMODE_DEVICE), PELK_OK);
    // Both creations pass the name check before either inserts.
    core_testing::ArmRendezvous("pelkComm::CreateGroup", 2);
    PelkResult results[2] = {-1, -1};
    std::thread a([&] { results[0] = RimoCreateGroupImplHeterog("same", {1, 3, 5}); });
    std::thread b([&] { results[1] = RimoCreateGroupImplHeterog("same", {1, 3, 5}); });
    a.join();
    b.join();
    EXPECT_EQ(results[0], PELK_OK);
    EXPECT_EQ(results[1], PELK_OK);
    // Both calls reached CreateGroup, yet the map holds one entry. Once it is destroyed only the
    // world communicator is live, so the losing call's communicator was freed.
    EXPECT_EQ(core_testing::CallCount("pelkComm::CreateGroup"), 2u);
    RimoInfoTag &ctx = RimoGetCtxKivInfo();
    {
        std::lock_guard<std::mutex> lock(ctx.groupMutex);
        EXPECT_EQ(ctx.groupMap.size(), 1u);
    }
    EXPECT_EQ(RimoDestroyGroupImplHeterog("same"), PELK_OK);
    EXPECT_EQ(core_testing::LivePelkCommCount(), 1u);  // the world alone
    api_fixture::ApiTest::Reset();
    EXPECT_EQ(core_testing::LivePelkCommCount(), 0u);
}

TEST_F(DeviceGroupThreaded, DestroyWaitsUntilTheRunningOperationLetsGo) {
    ASSERT_EQ(RimoCreateGroupImplHeterog("g", {3, 5}), PELK_OK);
    // The reference stands for a running operation, and destroy must block until it is dropped.
    ASSERT_EQ(RimoGroupRef("g"), PELK_OK);
    std::atomic<bool> destroyed{false};
    std::atomic<bool> sawFlag{false};
    const auto start = std::chrono::steady_clock::now();
    std::thread destroyer([&] {
        EXPECT_EQ(RimoDestroyGroupImplHeterog("g"), PELK_OK);
        destroyed = true;
    });
    // The running operation sees the group being destroyed and lets go.
    for (int i = 0; i < 2000 && !sawFlag; ++i) {
        sawFlag = QueryDestroyFlag("g") == PELK_E_RETRY;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // After a further 50 ms the destroyer is still blocked and the group still exists, so it is
    // waiting on the held reference.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(destroyed);
    EXPECT_TRUE(Exists("g"));
    EXPECT_EQ(RimoGroupUnref("g"), PELK_OK);
    destroyer.join();
    EXPECT_TRUE(sawFlag);
    EXPECT_TRUE(destroyed);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    EXPECT_FALSE(Exists("g"));
}

// Counts the recorded Break calls among all algorithm calls.
size_t BreakCount() {
    size_t n = 0;
    for (const auto &call : alg_testing::AlgCalls()) {
        n += call.operation == "Break" ? 1 : 0;
    }
    return n;
}

// For the CPU kind every pass of the abort's wait breaks off the group's operations
// again, so an operation that began while the abort waited is broken off too.
TEST(CpuGroupThreaded, EveryPassOfTheAbortBreaksTheGroupAgain) {
    alg_testing::UseRecordingStandIn();
    api_fixture::ApiTest::Reset();
    const std::string table = api_fixture::RankTable(1, 4, true);
    ASSERT_EQ(RimoInitByRankTable(table.c_str(), 1), PELK_OK);
    ASSERT_EQ(RimoCreateGroupImplHeterog("g", {3, 1}), PELK_OK);
    ASSERT_EQ(RimoGroupRef("g"), PELK_OK);
    alg_testing::ResetAlgRecord();
    std::thread operation([] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Holds the reference until the abort has broken the group off at least three times,
        // capped at ten seconds, then lets go.
        while (BreakCount() < 3 && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        (void)RimoGroupUnref("g");
    });
    EXPECT_EQ(RimoDestroyGroupImplHeterog("g"), PELK_OK);
    operation.join();
    EXPECT_GE(BreakCount(), 3u);
    std::shared_ptr<PelkCommBase> comm;
    // Once destruction returns, the group can no longer be found.
    EXPECT_EQ(DravoGetCommByGroup("g", comm), PELK_E_MISSING);
    api_fixture::ApiTest::Reset();
}

TEST_F(DeviceGroupThreaded, TheDeviceKindOnlyWaits) {
    ASSERT_EQ(RimoCreateGroupImplHeterog("g", {3, 5}), PELK_OK);
    ASSERT_EQ(RimoGroupRef("g"), PELK_OK);
    alg_testing::ResetAlgRecord();
    std::thread operation([] {
        // Unrefs after 20 ms; destroy waits that out without recording any Break.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        (void)RimoGroupUnref("g");
    });
    EXPECT_EQ(RimoDestroyGroupImplHeterog("g"), PELK_OK);
    operation.join();
    EXPECT_EQ(BreakCount(), 0u);
}

}  // namespace
}  // namespace rimo_threaded_test
