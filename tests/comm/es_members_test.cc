// The embedding-service members of the implementation object in their first form:
// role-table records, per-tag worker lists and the element pools.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "comm_test_support.h"
#include "core/external_input.h"
#include "core_testing/external_input_testing.h"
#include "infra_testing/infra_control.h"
#include "log_testing/log_capture.h"

namespace pelk {
namespace {

using pelk_test::ImplProbe;

RoleTableNodeInfoTag Node(uint32_t id, uint32_t rankId) {
    RoleTableNodeInfoTag n;
    n.id = id;
    n.rankId = rankId;
    return n;
}

using EsMembersTest = pelk_test::CommTest;

TEST_F(EsMembersTest, RoleTableAndTagWorkers) {
    ImplProbe impl;
    RoleTableInfoTag roles;
    roles.servers = {Node(2, 5), Node(0, 4)};
    roles.clients = {Node(0, 1), Node(1, 0), Node(2, 3)};
    ASSERT_EQ(impl.CsInit(roles), PELK_OK);
    std::map<uint32_t, uint32_t> psMap;
    EXPECT_EQ(impl.GetPsMap(psMap), PELK_OK);
    EXPECT_EQ(psMap, (std::map<uint32_t, uint32_t>{{0, 4}, {2, 5}}));
    std::vector<uint32_t> workers;
    EXPECT_EQ(impl.GetWorkerList(workers), PELK_OK);
    EXPECT_EQ(workers, (std::vector<uint32_t>{1, 0, 3}));

    struct Case {
        const char *name;
        int32_t tag;
        std::vector<uint32_t> ranks;
        PelkResult expected;
        const char *line;
    };
    const Case cases[] = {
        {"two workers", 7, {3, 1}, PELK_OK, nullptr},
        {"tag again", 7, {0}, PELK_E_BAD_PARAM, "tag[7] has been created, please check"},
        {"a rank twice",
         8,
         {1, 1},
         PELK_E_BAD_PARAM,
         "tag[8] workerRanks can't contains duplicate elements"},
        {"not a worker",
         9,
         {4},
         PELK_E_BAD_PARAM,
         "tag[9] workerRanks[4] can't find from clientsInfo_"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log_testing::LogCapture capture;
        EXPECT_EQ(impl.CreateTagAndBuildLinks(c.tag, c.ranks.data(), c.ranks.size()), c.expected);
        if (c.line != nullptr) {
            EXPECT_TRUE(capture.Contains(c.line)) << c.line;
        }
    }
    workers.clear();
    EXPECT_EQ(impl.GetTagWorkerList(7, workers), PELK_OK);
    EXPECT_EQ(workers, (std::vector<uint32_t>{3, 1}));
    EXPECT_EQ(impl.GetTagWorkerList(8, workers), PELK_E_BAD_PARAM);
    EXPECT_EQ(impl.DestroyCDomainResource(7), PELK_OK);
    EXPECT_EQ(impl.GetTagWorkerList(7, workers), PELK_E_BAD_PARAM);
    EXPECT_EQ(impl.DestroyCDomainResource(7), PELK_OK);  // nothing left to remove

    // No worker list: the tag serves every worker.
    EXPECT_EQ(impl.CreateTagAndBuildLinks(10, nullptr, 0), PELK_OK);
    workers.clear();
    EXPECT_EQ(impl.GetTagWorkerList(99, workers), PELK_OK);
    EXPECT_EQ(workers, (std::vector<uint32_t>{1, 0, 3}));

    EXPECT_EQ(impl.CsDeInit(), PELK_OK);
    psMap.clear();
    EXPECT_EQ(impl.GetPsMap(psMap), PELK_OK);
    EXPECT_TRUE(psMap.empty());
}

TEST_F(EsMembersTest, ElementPoolsAreMadeOnceAndReleasedSafely) {
    ImplProbe impl;
    EXPECT_EQ(impl.DeInitTransportMem(), PELK_OK);  // nothing made yet
    EXPECT_EQ(impl.CsDeInit(), PELK_OK);
    ASSERT_EQ(impl.InitRecvMsgAndRequestBuffer(), PELK_OK);
    auto *msg = impl.GetEsPools().message;
    auto *req = impl.GetEsPools().request;
    ASSERT_NE(msg, nullptr);
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(msg->Capacity(), 0x40000u);
    EXPECT_TRUE(msg->IsBuilt());
    ASSERT_EQ(impl.InitRecvMsgAndRequestBuffer(), PELK_OK);
    EXPECT_EQ(impl.GetEsPools().message, msg);
    EXPECT_EQ(impl.GetEsPools().request, req);

    // The receive pool: nothing in TCP mode, nothing for a device communicator that is
    // not heterogeneous, made once otherwise.
    SetTcpMode(true);
    impl.EditLayout([&](PelkImplLayout &l) { l.isHeterogComm = true; });
    EXPECT_EQ(impl.InitMemBlocksAndRecvWrMem(), PELK_OK);
    EXPECT_FALSE(impl.GetOpened().recvWrPool);
    SetTcpMode(false);
    impl.EditLayout([&](PelkImplLayout &l) { l.isHeterogComm = false; });
    EXPECT_EQ(impl.InitMemBlocksAndRecvWrMem(), PELK_OK);
    EXPECT_FALSE(impl.GetOpened().recvWrPool);
    infra_testing::SetGeneralServer(true);
    EXPECT_EQ(impl.InitMemBlocksAndRecvWrMem(), PELK_OK);
    auto *recv = impl.GetEsPools().recvWr;
    ASSERT_NE(recv, nullptr);
    EXPECT_EQ(impl.InitMemBlocksAndRecvWrMem(), PELK_OK);
    EXPECT_EQ(impl.GetEsPools().recvWr, recv);

    EXPECT_EQ(impl.DeInitTransportMem(), PELK_OK);
    EXPECT_FALSE(impl.GetOpened().messagePool);
    EXPECT_FALSE(impl.GetOpened().recvWrPool);
    EXPECT_EQ(impl.DeInitTransportMem(), PELK_OK);
    infra_testing::ResetInfra();
}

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
    LocklessRingMemoryAllocate<RecvWrInfo> empty(0);
    log_testing::LogCapture capture;
    EXPECT_EQ(empty.Init(), PELK_E_BAD_PARAM);
    EXPECT_EQ(empty.Alloc(), nullptr);
    EXPECT_TRUE(capture.Contains("Capacity incorrect setting [0]"));
}

}  // namespace
}  // namespace pelk
