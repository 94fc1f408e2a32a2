// The destructor stops the prepare thread before it deletes the algorithm context the
// thread uses; the context stand-in counts any call made after its destruction.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "alg_testing/alg_testing.h"
#include "comm_test_support.h"
#include "core/cluster_info.h"
#include "core_testing/external_input_testing.h"
#include "infra_testing/infra_control.h"
#include "pelk/pelk_constants.h"
#include "rank_table_builder.h"

namespace pelk {
namespace {

using pelk_test::TestComm;

TEST(PrepareThreadTest, StoppedAndJoinedBeforeTheAlgorithmContextIsDeleted) {
    infra_testing::ResetInfra();
    core_testing::ResetExternalInput();
    alg_testing::ResetAlgRecord();
    TagPELKCollectiveParams params;
    tagRankTable table;
    ASSERT_EQ(CfgGetClusterInfo(pelk_test::BuildRankTable(pelk_test::HostRanks(1, 2, 0)), "0",
                                params, table, DEV_TYPE_CPU),
              PELK_OK);
    params.workmode = PELK_WORKMODE_CPU;
    for (int round = 0; round < 20; ++round) {
        std::unique_ptr<TestComm> comm(new TestComm(PELK_WORLD_GROUP));
        ASSERT_EQ(comm->init(params, table), PELK_OK);
        comm->Probe()->StartAlgUsingPrepareThread();
        while (comm->Probe()->prepareThreadCalls.load() < 2) {
            std::this_thread::yield();
        }
        comm->Probe()->NotifyPrepareComm();
        comm.reset();
    }
    EXPECT_EQ(alg_testing::UseAfterDestroyCount(), 0u);
    EXPECT_EQ(alg_testing::LiveAlgCount(), 0u);
    // The thread's last call came before the context's destruction.
    const auto calls = alg_testing::AlgCallsOf(alg_testing::AlgCalls().back().instance);
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[calls.size() - 2], "IsExistCommRes");
    EXPECT_EQ(calls.back(), "~PelkAlg");
}

}  // namespace
}  // namespace pelk
