// Request roads of the RPC communicator between processes: a parameter server (rank 0)
// and a worker (rank 1) on two simulated servers start from the role table and bind a
// tag.  The server's collective lookup receive blocks until AbortSelf from another thread
// ends it with 20, leaving the request without its own algorithm and executor; the
// executors of the tag stay registered once; the board-version queries share the first
// answer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/external_input.h"
#include "core_testing/external_input_testing.h"
#include "es/pelk_comm_rpc.h"
#include "harness/multi_rank.h"
#include "rpc_fixture.h"

namespace rpc_roads_test {
namespace {

using pelk::PelkCommRpc;
using pelk::PelkImplRpc;
using rpc_test::JobRank;
using rpc_test::RoleNode;

constexpr int32_t kTag = 21;

std::vector<JobRank> Job(const pelk_test::PortBlock &block) {
    return {JobRank{0, 0, -1, block.Port(1)}, JobRank{1, 1, -1, block.Port(2)}};
}

pelk::RoleTableInfoTag Roles(const std::vector<JobRank> &job) {
    pelk::RoleTableInfoTag t;
    t.servers = {RoleNode(4, job[0])};
    t.clients = {RoleNode(0, job[1])};
    return t;
}

int RunRank(const std::vector<JobRank> &job, uint32_t me) {
    core_testing::SetLinkTimeOut(10);
    pelk::SetTcpMode(true);
    PelkCommRpc comm(0, 0, "roads");
    EXPECT_EQ(comm.InitImpl(DEV_TYPE_UNSET), PELK_OK);
    PelkImplRpc &impl = *static_cast<PelkImplRpc *>(comm.GetImpl());
    rpc_test::DescribeRank(impl, job, me, "roads");
    EXPECT_EQ(comm.CsInit(Roles(job)), PELK_OK);
    if (::testing::Test::HasFailure()) {
        return 1;
    }
    if (me == 1) {
        EXPECT_EQ(impl.BuildEsWorkerTransportLinks(kTag), PELK_OK);
        // Waits for the server to be done before it tears down.
        auto link = impl.GetTransport(kTag, 0);
        EXPECT_NE(link, nullptr);
        if (link != nullptr) {
            char done[4] = {};
            EXPECT_EQ(link->Recv(kTag, done, sizeof(done)), PELK_OK);
        }
        bool version = true;
        EXPECT_EQ(comm.WorkerGetBoardVersion(version), PELK_OK);
        EXPECT_FALSE(version);
        EXPECT_EQ(impl.CsDeInit(), PELK_OK);
        return ::testing::Test::HasFailure() ? 1 : 0;
    }

    const uint32_t workers[] = {1};
    EXPECT_EQ(impl.CreateTagAndBuildLinks(kTag, workers, 1), PELK_OK);
    // AbortSelf of a tag with neither executor nor pending request changes nothing.
    EXPECT_EQ(comm.AbortSelf(kTag + 1), PELK_OK);

    // A receive that waits for a worker's request is ended by AbortSelf.
    std::vector<uint64_t> keys(16);
    pelk::tagLookupReqStatus status;
    void *request = nullptr;
    std::atomic<bool> returned{false};
    PelkResult received = PELK_OK;
    std::thread server([&] {
        received = comm.CollRecvLookupRequest(keys.data(), 16, PELK_DATA_TYPE_UINT64, kTag, request,
                                              &status, false);
        returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(returned.load());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(comm.AbortSelf(kTag), PELK_OK);
    server.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(received, PELK_E_RETRY);
    EXPECT_NE(request, nullptr);
    if (request != nullptr) {
        const auto *op = static_cast<pelk::EsOperator *>(request);
        EXPECT_EQ(op->param_.algPtr, nullptr);
        EXPECT_EQ(op->param_.opExecutorPtr, nullptr);
    }
    // Nothing is pending any more: a second abort finds nothing to stop.
    EXPECT_EQ(comm.AbortSelf(kTag), PELK_OK);
    // A response for a handle the pool did not hand out is refused.
    pelk::EsOperator stranger;
    void *sent = nullptr;
    EXPECT_EQ(comm.IsendLookupResponse(nullptr, 0, PELK_DATA_TYPE_INT8, &stranger, sent),
              PELK_E_PTR);

    // The tag's executor is registered once, by the first of racing registrations.
    std::vector<std::thread> regs;
    std::vector<PelkResult> results(8, PELK_E_INNER);
    for (int i = 0; i < 8; ++i) {
        regs.emplace_back(
            [&, i] { results[i] = impl.RegRemoteLookUpExecutor(kTag, false, false, nullptr); });
    }
    for (std::thread &t : regs) {
        t.join();
    }
    for (PelkResult r : results) {
        EXPECT_EQ(r, PELK_OK);
    }
    // The first board-version query decides both.
    bool version = true;
    EXPECT_EQ(comm.PsGetBoardVersion(version), PELK_OK);
    EXPECT_FALSE(version);
    EXPECT_EQ(comm.WorkerGetBoardVersion(version), PELK_OK);
    EXPECT_FALSE(version);

    // The tag goes while nothing runs on it; the worker may tear down.
    auto link = impl.GetTransport(kTag, 1);
    EXPECT_NE(link, nullptr);
    if (link != nullptr) {
        EXPECT_EQ(link->Send(kTag, "end", 4), PELK_OK);
    }
    EXPECT_EQ(impl.DestroyCDomainResource(kTag), PELK_OK);
    EXPECT_EQ(impl.CsDeInit(), PELK_OK);
    return ::testing::Test::HasFailure() ? 1 : 0;
}

TEST(RpcRoads, AbortSelfEndsABlockedCollectiveReceive) {
    pelk_test::PortBlock block(8);
    const std::vector<JobRank> job = Job(block);
    auto results = pelk_test::RunRanksAsProcesses(
        2, [&](int rank) { return RunRank(job, static_cast<uint32_t>(rank)); },
        std::chrono::seconds(60));
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
}

}  // namespace
}  // namespace rpc_roads_test
