// Load-time registration and the two small callbacks.
#include <gtest/gtest.h>

#include <string>

#include "api_fixture.h"
#include "comm/pelk_comm_base.h"
#include "pelk/pelk_one_sided.h"
#include "pelk/rimo_api.h"

namespace rimo_callbacks_test {
namespace {

using namespace pelk;

class Callbacks : public api_fixture::ApiTest {};

// These checks run before any init, so the group callbacks and the one-sided factory are already
// installed when the library is loaded.
TEST_F(Callbacks, LoadInstalledTheGroupCallbacksAndTheFactory) {
    const RimoGroupCallbacks cb = RimoGetGroupCallbacks();
    EXPECT_EQ(cb.createGroup, &RimoCreateGroupImplHeterog);
    EXPECT_EQ(cb.groupIsInit, &RimoCallBackGroupIsInitHeterog);
    EXPECT_EQ(cb.destroyGroup, &RimoDestroyGroupImplHeterog);
    EXPECT_EQ(cb.destroyOneDevice, &RimoDestroyOneDeviceHeterog);
    EXPECT_EQ(PelkGetOneSidedServiceCallback(), &PelkBuildOneSidedService);
}

TEST_F(Callbacks, IsInitialisedAnswersForTheBaseWorldOnly) {
    // The ctx is a reference to the process-wide info, so later inits change what the callback
    // reads. It answers false before any init, false after a device-mode init, and true after a
    // CPU-mode init.
    RimoInfoTag &ctx = RimoGetCtxKivInfo();
    EXPECT_FALSE(RimoCallBackGroupIsInitHeterog(ctx));
    const std::string dev = api_fixture::RankTable(1, 2);
    ASSERT_EQ(RimoInit(dev.c_str(), "0", PELK_WORKMODE_DEVICE), PELK_OK);
    EXPECT_FALSE(RimoCallBackGroupIsInitHeterog(ctx));
    RimoDestroy();
    const std::string cpu = api_fixture::RankTable(1, 2, true);
    ASSERT_EQ(RimoInit(cpu.c_str(), "0", PELK_WORKMODE_CPU), PELK_OK);
    EXPECT_TRUE(RimoCallBackGroupIsInitHeterog(ctx));
}

TEST_F(Callbacks, DestroyOfAnInitialisedProcessRemovesTheWorldTopology) {
    const std::string cpu = api_fixture::RankTable(1, 2, true);
    // Judging by the skip log absent here and present in the next test, the world set up by this
    // init counts as initialised, so the destroy callback goes on to remove the world's topology.
    ASSERT_EQ(RimoInitByString(cpu.c_str(), "1", PELK_WORKMODE_CPU), PELK_OK);
    RimoInfoTag &ctx = RimoGetCtxKivInfo();
    uint32_t rankNum = 0;
    ASSERT_EQ(RimoGetGroupTopoInfo("pelk_world_group", rankNum), PELK_OK);
    EXPECT_EQ(RimoDestroyOneDeviceHeterog(ctx), PELK_OK);
    EXPECT_EQ(ctx.pCommBase, nullptr);
    EXPECT_EQ(RimoGetGroupTopoInfo("pelk_world_group", rankNum), PELK_E_MISSING);
    EXPECT_FALSE(capture_.Contains("Entry-RimoDestroy:void skip"));
    // The slot is free again for a new world.
    ctx.isRimoInit = false;
    EXPECT_EQ(RimoInit(cpu.c_str(), "1", PELK_WORKMODE_CPU), PELK_OK);
}

TEST_F(Callbacks, DestroyOfAProcessNotMarkedInitialisedKeepsTheTopology) {
    const std::string cpu = api_fixture::RankTable(1, 2, true);
    ASSERT_EQ(RimoInit(cpu.c_str(), "1", PELK_WORKMODE_CPU), PELK_OK);
    RimoInfoTag &ctx = RimoGetCtxKivInfo();
    // Here the callback clears pCommBase but skips the rest, so the world topology survives.
    EXPECT_EQ(RimoDestroyOneDeviceHeterog(ctx), PELK_OK);
    EXPECT_EQ(ctx.pCommBase, nullptr);
    uint32_t rankNum = 0;
    EXPECT_EQ(RimoGetGroupTopoInfo("pelk_world_group", rankNum), PELK_OK);
    EXPECT_TRUE(capture_.Contains("[Destroy][Result]rimoInfo.isRimoInit is false."));
    EXPECT_TRUE(capture_.Contains("Entry-RimoDestroy:void skip"));
    // Nothing to release: the same two lines and 0.
    capture_.Clear();
    // A second call finds nothing to release and logs the skip line exactly once.
    EXPECT_EQ(RimoDestroyOneDeviceHeterog(ctx), PELK_OK);
    EXPECT_EQ(capture_.Count("Entry-RimoDestroy:void skip"), 1u);
}

}  // namespace
}  // namespace rimo_callbacks_test
