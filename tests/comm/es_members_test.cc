// The embedding-service element pools of the implementation object.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "comm_test_support.h"
#include "core/external_input.h"
#include "core_testing/external_input_testing.h"
#include "harness/multi_rank.h"
#include "infra/net/network_manager.h"
#include "infra_testing/infra_control.h"
#include "infra_testing/net_testing.h"
#include "log_testing/log_capture.h"

namespace pelk {
namespace es_members_test {
namespace {

using pelk_test::ImplProbe;

using EsMembersTest = pelk_test::CommTest;

// The message and request pools are made once; later calls keep the same pointers. Release with
// nothing made answers PELK_OK, and so does a second release.
TEST_F(EsMembersTest, ElementPoolsAreMadeOnceAndReleasedSafely) {
    ImplProbe impl;
    EXPECT_EQ(impl.DeInitTransportMem(), PELK_OK);  // nothing made yet
    EXPECT_EQ(impl.CsDeInit(), PELK_OK);
    ASSERT_EQ(impl.InitRecvMsgAndRequestBuffer(), PELK_OK);
    auto *msg = impl.GetEsPools().message;
    auto *req = impl.GetEsPools().request;
    ASSERT_NE(msg, nullptr);
    ASSERT_NE(req, nullptr);
    // The message pool is expected at this fixed capacity and already built.
    EXPECT_EQ(msg->Capacity(), 0x40000u);
    EXPECT_TRUE(msg->IsBuilt());
    ASSERT_EQ(impl.InitRecvMsgAndRequestBuffer(), PELK_OK);
    EXPECT_EQ(impl.GetEsPools().message, msg);
    EXPECT_EQ(impl.GetEsPools().request, req);

    // The receive pool: nothing in TCP mode, nothing for a device communicator that is
    // not heterogeneous, made once otherwise.
    SetTcpMode(true);
    // A heterogeneous communicator in TCP mode still gets no receive pool.
    impl.EditLayout([&](PelkImplLayout &l) { l.isHeterogComm = true; });
    EXPECT_EQ(impl.InitMemBlocksAndRecvWrMem(), PELK_OK);
    EXPECT_FALSE(impl.GetOpened().recvWrPool);
    SetTcpMode(false);
    impl.EditLayout([&](PelkImplLayout &l) { l.isHeterogComm = false; });
    EXPECT_EQ(impl.InitMemBlocksAndRecvWrMem(), PELK_OK);
    EXPECT_FALSE(impl.GetOpened().recvWrPool);
    // With the general-server flag set, the same non-heterogeneous object does get a receive pool.
    infra_testing::SetGeneralServer(true);
    EXPECT_EQ(impl.InitMemBlocksAndRecvWrMem(), PELK_OK);
    auto *recv = impl.GetEsPools().recvWr;
    ASSERT_NE(recv, nullptr);
    // The memory blocks: the preset count, replaced by a second call.
    const auto *blocks = impl.GetEsPools().memBlocks;
    ASSERT_NE(blocks, nullptr);
    // A block count of 65535, and a memory size of that count times MEM_BLOCK_SIZE.
    EXPECT_EQ(blocks->GetBlockNum(), 65535u);
    EXPECT_EQ(blocks->GetMemSize(), 65535u * HeterogMemBlocksManager::MEM_BLOCK_SIZE);
    EXPECT_EQ(impl.InitMemBlocksAndRecvWrMem(), PELK_OK);
    EXPECT_EQ(impl.GetEsPools().recvWr, recv);
    EXPECT_TRUE(impl.GetOpened().memBlocks);

    // Release closes the message pool, the receive pool and the memory blocks.
    EXPECT_EQ(impl.DeInitTransportMem(), PELK_OK);
    EXPECT_FALSE(impl.GetOpened().messagePool);
    EXPECT_FALSE(impl.GetOpened().recvWrPool);
    EXPECT_FALSE(impl.GetOpened().memBlocks);
    EXPECT_EQ(impl.DeInitTransportMem(), PELK_OK);
    // Clears the general-server flag so the next test does not inherit it.
    infra_testing::ResetInfra();
}

// A pool of 2 has capacity 4 once a third object is taken while both are out. Freeing an object
// when all 4 are already home is dropped, so the free count stays 4.
TEST_F(EsMembersTest, RequestPoolGrowsWhenEveryObjectIsOut) {
    LocklessRingMemoryAllocate<RecvWrInfo> pool(2);
    std::vector<RecvWrInfo *> out;
    for (int i = 0; i < 3; ++i) {
        out.push_back(pool.Alloc());
        ASSERT_NE(out.back(), nullptr);
    }
    EXPECT_EQ(pool.Capacity(), 4u);
    for (RecvWrInfo *p : out) {
        pool.Free(p);
    }
    EXPECT_EQ(pool.FreeCount(), 4u);
    pool.Free(out[0]);  // every object is home already: dropped
    EXPECT_EQ(pool.FreeCount(), 4u);
    pool.ResourseClear();
    EXPECT_FALSE(pool.IsBuilt());
    // A capacity of 0 is rejected by Init with a log line, and Alloc then answers null.
    LocklessRingMemoryAllocate<RecvWrInfo> empty(0);
    log_testing::LogCapture capture;
    EXPECT_EQ(empty.Init(), PELK_E_BAD_PARAM);
    EXPECT_EQ(empty.Alloc(), nullptr);
    EXPECT_TRUE(capture.Contains("Capacity incorrect setting [0]"));
}

// The memory blocks are registered through an MR manager bound to device 5's RDMA handle. The
// registration count rises by one and stays there when a second call replaces the blocks.
TEST_F(EsMembersTest, MemoryBlocksAreRegisteredWithABoundManagerAndAFailedReleaseKeepsEverything) {
    const PelkIpAddress ip(pelk_test::ServerAddress(4));
    NetworkManager &nm = NetworkManager::GetInstance(5);
    ASSERT_EQ(nm.InitRdmaHandle(5, ip, false, false), PELK_OK);
    infra_testing::SetGeneralServer(true);
    {
        ImplProbe impl;
        impl.EditLayout([&](PelkImplLayout &l) {
            l.deviceLogicId = 5;
            l.devIpAddr = {ip};
        });
        ASSERT_EQ(impl.MrManagerInit(), PELK_OK);
        const size_t before = infra_testing::RegisteredRegions();
        ASSERT_EQ(impl.InitRecvMsgAndRequestBuffer(), PELK_OK);
        ASSERT_EQ(impl.InitMemBlocksAndRecvWrMem(), PELK_OK);
        EXPECT_EQ(infra_testing::RegisteredRegions(), before + 1);
        // A second call replaces the blocks: one registration still.
        ASSERT_EQ(impl.InitMemBlocksAndRecvWrMem(), PELK_OK);
        EXPECT_EQ(infra_testing::RegisteredRegions(), before + 1);
        // With the manager gone first the blocks' key cannot go back: the failure is
        // answered and the blocks and the three pools stay.
        ASSERT_EQ(impl.MrManagerDeInit(), PELK_OK);
        EXPECT_NE(impl.DeInitTransportMem(), PELK_OK);
        EXPECT_TRUE(impl.GetOpened().memBlocks);
        EXPECT_TRUE(impl.GetOpened().messagePool);
        EXPECT_TRUE(impl.GetOpened().requestPool);
        EXPECT_TRUE(impl.GetOpened().recvWrPool);
    }
    // Runs after the inner scope has destroyed the probe. The infra reset clears the
    // general-server flag before device 5's RDMA handle is released.
    infra_testing::ResetInfra();
    ASSERT_EQ(nm.DeinitRdmaHandle(5, ip), PELK_OK);
}

}  // namespace
}  // namespace es_members_test
}  // namespace pelk
