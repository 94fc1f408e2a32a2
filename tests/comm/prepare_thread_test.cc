// The destructor stops the prepare thread before it deletes the algorithm context the
// thread uses; the context stand-in counts any call made after its destruction.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "alg_testing/alg_testing.h"
#include "comm_test_support.h"
#include "core/cluster_info.h"
#include "core_testing/external_input_testing.h"
#include "core_testing/topo_info_testing.h"
#include "infra_testing/infra_control.h"
#include "pelk/pelk_constants.h"
#include "rank_table_builder.h"
#include "runtime_testing/runtime_control.h"

namespace pelk {
namespace prepare_thread_test {
namespace {

using pelk_test::TestComm;

using PrepareThreadTest = pelk_test::CommTest;
using WorldStartUpThreadedTest = pelk_test::CommTest;

// Twenty rounds give a destruction order that only sometimes lets the prepare thread reach a
// deleted context many chances to show up in the counters checked after the loop.
TEST_F(PrepareThreadTest, StoppedAndJoinedBeforeTheAlgorithmContextIsDeleted) {
    TagPELKCollectiveParams params;
    tagRankTable table;
    // A one-server table of two host ranks, parsed as rank "0" for the CPU device type; the same
    // params and table are reused by every round.
    ASSERT_EQ(CfgGetClusterInfo(
                  pelk_test::BuildRankTable(pelk_test::HostRanks(1, 2, pelk_test::TestPorts())),
                  "0", params, table, DEV_TYPE_CPU),
              PELK_OK);
    params.workmode = PELK_WORKMODE_CPU;
    for (int round = 0; round < 20; ++round) {
        // Each round builds a fresh world communicator, so each round creates and deletes its own
        // algorithm context.
        std::unique_ptr<TestComm> comm(new TestComm(PELK_WORLD_GROUP));
        ASSERT_EQ(comm->init(params, table), PELK_OK);
        comm->Probe()->StartAlgUsingPrepareThread();
        // Busy-waits with yield until the prepare thread has made at least two context calls, so
        // the thread is known to be running when the communicator is destroyed; if the thread
        // never reaches two calls the test hangs here.
        while (comm->Probe()->prepareThreadCalls->load() < 2) {
            std::this_thread::yield();
        }
        // The prepare thread is notified right before the reset, so the destructor's stop and join
        // overlap with a thread that has just been signalled.
        comm->Probe()->NotifyPrepareComm();
        // Runs the destructor, which has to stop and join the thread before it deletes the
        // context.
        comm.reset();
    }
    // A call recorded on a context after its destruction fails the first check; a live count of
    // zero shows every round's context was deleted.
    EXPECT_EQ(alg_testing::UseAfterDestroyCount(), 0u);
    EXPECT_EQ(alg_testing::LiveAlgCount(), 0u);
    // The thread's last call came before the context's destruction.
    const auto calls = alg_testing::AlgCallsOf(alg_testing::AlgCalls().back().instance);
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[calls.size() - 2], "IsExistCommRes");
    EXPECT_EQ(calls.back(), "~PelkAlg");
}

// Device-rank worlds started on several threads at once: the algorithm contexts are
// created one at a time (the process-wide init mutex), from construction to Init.
TEST_F(WorldStartUpThreadedTest, AlgorithmContextsOfDeviceWorldsAreCreatedOneAtATime) {
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    alg_testing::SetAlgCallHook([&inside, &most](uint64_t, const std::string &op) {
        if (op == "PelkAlg") {
            const int now = ++inside;
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        } else if (op == "Init") {
            --inside;
        }
    });
    const std::string text =
        pelk_test::BuildRankTable(pelk_test::MixedRanks(1, 4, pelk_test::TestPorts()));
    constexpr int kWorlds = 4;
    std::vector<std::unique_ptr<TestComm>> comms(kWorlds);
    std::vector<std::thread> threads;
    for (int i = 0; i < kWorlds; ++i) {
        threads.emplace_back([&comms, &text, i] {
            TagPELKCollectiveParams params;
            tagRankTable table;
            ASSERT_EQ(CfgGetClusterInfo(text, std::to_string(i), params, table, DEV_TYPE_1),
                      PELK_OK);
            comms[i].reset(new TestComm(PELK_WORLD_GROUP));
            EXPECT_EQ(comms[i]->init(params, table), PELK_OK);
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    alg_testing::SetAlgCallHook(nullptr);
    EXPECT_EQ(most.load(), 1);
    EXPECT_EQ(alg_testing::LiveAlgCount(), static_cast<size_t>(kWorlds));
    comms.clear();
}

}  // namespace
}  // namespace prepare_thread_test
}  // namespace pelk
