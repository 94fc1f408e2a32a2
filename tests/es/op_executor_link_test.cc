// The executor base's transfers over real links: what a send and a response send put on
// the wire and the header a probe reads (two threads as the two ends), and how a send
// that cannot complete ends (stop, wait bound, a dead peer) without leaving a record out
// on the link (two processes, the peer stopped with SIGSTOP).
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "es/op_executor.h"
#include "es/op_task.h"
#include "harness/multi_rank.h"
#include "infra/ipc_notify.h"
#include "infra/stream.h"
#include "platform/infra/msg/msg_test_util.h"

namespace pelk {
namespace op_executor_link_test {
namespace {

using fabric_test::Road;

constexpr int64_t LINK_TIMEOUT_MS = 20000;
constexpr int32_t TAG = 11;
constexpr uint32_t RANKS[2] = {2, 6};  // end 0 sends, end 1 receives

class BaseExecutor : public OpExecutor {
public:
    PelkResult ExecuteOp(void *) override { return PELK_OK; }
    using OpExecutor::WaitRequest;
};

// Runs fn(me, link) on two threads joined by one link of the road.
void RunLinkPair(Road road, const std::string &tag,
                 const std::function<void(int me, TransportHeterog &link)> &fn) {
    pelk_test::PortBlock ports(4);
    const std::string addrs[2] = {"127.0.0.1", "127.0.0.1"};
    const uint16_t portList[2] = {ports.Port(1), ports.Port(2)};
    const auto res = pelk_test::RunRanksAsThreads(
        2,
        [&](int me) {
            msg_test::Pools pools;
            auto link = msg_test::MakeMsgLink(
                road, fabric_test::SpecFor(me, tag, addrs, portList, RANKS, LINK_TIMEOUT_MS),
                pools);
            ASSERT_EQ(fabric_test::InitLink(*link), PELK_OK);
            fn(me, *link);
            EXPECT_EQ(link->OutstandingRecords(), 0u) << "end " << me;
            (void)link->DeInit();
            EXPECT_TRUE(pools.AllHome()) << "end " << me;
        },
        std::chrono::seconds(120));
    EXPECT_EQ(res.firstFailedRank, -1) << res.firstFailure;
}

TransTask SendTask(std::vector<uint8_t> &payload, uint8_t isSignal) {
    TransTask task(OpTaskType::TASK_SEND, TAG);
    task.localRank = RANKS[0];
    task.peerRank = RANKS[1];
    task.count = payload.size();
    task.dataType = PELK_DATA_TYPE_INT8;
    task.sendBuf = payload.data();
    task.isSignal = isSignal;
    task.responseAddr = 0x7f0012345000ULL;
    task.responseKey = 0xabcdef0011223344ULL;
    return task;
}

// Probes and receives one message of end 0; checks its envelope and bytes.
void ReceiveOne(TransportHeterog &link, const std::vector<uint8_t> &want, uint8_t flag,
                uint64_t dstBuffer) {
    PelkMessageInfoDef *msg = nullptr;
    PelkStatus st;
    ASSERT_EQ(msg_test::ProbeFor(link, msg_test::Ends(RANKS[0], RANKS[1], TAG), msg, st,
                                 msg_test::Bound(LINK_TIMEOUT_MS)),
              PELK_OK);
    const PelkEnvelopeDef &env = msg->envelope;
    EXPECT_EQ(env.desc.flag, flag);
    EXPECT_EQ(env.desc.tableId, 0u);
    EXPECT_EQ(env.desc.globalStep, -1);
    EXPECT_EQ(env.desc.dstBuffer, dstBuffer);
    EXPECT_EQ(env.ends.srcRank, RANKS[0]);
    EXPECT_EQ(env.ends.dstRank, RANKS[1]);
    EXPECT_EQ(env.ends.srcTag, TAG);
    EXPECT_EQ(env.ends.dstTag, TAG);
    std::vector<uint8_t> got(want.size());
    PelkRequestInfo *req = nullptr;
    ASSERT_EQ(link.Imrecv(msg_test::Desc(got.data(), got.size(), PELK_DATA_TYPE_INT8), msg, req),
              PELK_OK);
    ASSERT_EQ(msg_test::Complete(link, req, st, msg_test::Bound(LINK_TIMEOUT_MS)), PELK_OK);
    EXPECT_EQ(got, want);
}

class OpExecutorLink : public ::testing::TestWithParam<Road> {};

TEST_P(OpExecutorLink, SendAndIsendCarryTheTaskAndAResponseLandsAtItsAddress) {
    const Road road = GetParam();
    const bool response = road == Road::HETEROG_ROCE;  // a server answering a worker
    std::vector<uint8_t> a(3000);
    std::vector<uint8_t> b(70000);
    fabric_test::FillPattern(a, 1);
    fabric_test::FillPattern(b, 2);
    // The worker's registered response area, with room behind the answer.
    std::vector<uint8_t> landing(b.size() + 64, 0);
    std::promise<uint32_t> keyPromise;
    std::shared_future<uint32_t> key = keyPromise.get_future().share();
    RunLinkPair(road, "exec-send", [&](int me, TransportHeterog &link) {
        BaseExecutor ex;
        if (me == 0) {
            TransTask first = SendTask(a, 1);
            EXPECT_EQ(ex.Send(&first, &link), PELK_OK);
            TransTask second = SendTask(b, 1);
            if (response) {
                second.responseAddr = reinterpret_cast<uint64_t>(landing.data());
                second.responseKey = key.get();
            }
            PelkRequestInfo *req = nullptr;
            if (road == Road::SHM) {
                // Over shared memory a response address means the rows lie in the worker's
                // value buffer already; rows from anywhere else are refused, nothing sent.
                EXPECT_EQ(ex.Isend(&second, &link, req), PELK_E_BAD_PARAM);
                second.responseAddr = 0;
            }
            ASSERT_EQ(ex.Isend(&second, &link, req), PELK_OK);
            ASSERT_NE(req, nullptr);
            PelkStatus st;
            EXPECT_EQ(ex.WaitRequest(&link, req, st, "test"), PELK_OK);
            return;
        }
        if (response) {
            uint32_t k = 0;
            const PelkResult reg = link.RegMr(landing.data(), landing.size(), k);
            keyPromise.set_value(k);
            ASSERT_EQ(reg, PELK_OK);
        }
        ReceiveOne(link, a, 1, 0);
        if (!response) {
            ReceiveOne(link, b, 0, 0);
            return;
        }
        // The answer is written at the response address and the completion notify told.
        LocalIpcNotify *done = nullptr;
        ASSERT_EQ(link.GetLocalNotify(done), PELK_OK);
        Stream now;
        ASSERT_EQ(done->Wait(now, nullptr, -1, LINK_TIMEOUT_MS / 1000), PELK_OK);
        EXPECT_TRUE(std::equal(b.begin(), b.end(), landing.begin()));
        EXPECT_TRUE(std::all_of(landing.begin() + static_cast<std::ptrdiff_t>(b.size()),
                                landing.end(), [](uint8_t c) { return c == 0; }));
    });
}

TEST_P(OpExecutorLink, ProbedHeaderComesFromTheRecordTheRoadFills) {
    const Road road = GetParam();
    RunLinkPair(road, "exec-header", [&](int me, TransportHeterog &link) {
        BaseExecutor ex;
        if (me == 0) {
            std::vector<int64_t> keys = {5, 6, 7};
            PelkTransferDesc desc = msg_test::Desc(keys.data(), keys.size(), PELK_DATA_TYPE_INT64);
            desc.tableId = 42;
            desc.globalStep = 9001;
            PelkRequestInfo *req = nullptr;
            ASSERT_EQ(link.Isend(desc, msg_test::Ends(RANKS[0], RANKS[1], TAG), req), PELK_OK);
            PelkStatus st;
            EXPECT_EQ(ex.WaitRequest(&link, req, st, "test"), PELK_OK);
            return;
        }
        PelkMessageInfoDef *msg = nullptr;
        PelkStatus st;
        ASSERT_EQ(msg_test::ProbeFor(link, msg_test::Ends(RANKS[0], RANKS[1], TAG), msg, st,
                                     msg_test::Bound(LINK_TIMEOUT_MS)),
                  PELK_OK);
        uint32_t type = PELK_DATA_TYPE_RESERVED;
        PelkUserRequireDef header;
        ex.GetProbeMsgInfo(&link, msg, type, header);
        EXPECT_EQ(type, static_cast<uint32_t>(PELK_DATA_TYPE_INT64));
        EXPECT_EQ(header.tableId, 42u);
        EXPECT_EQ(header.globalStep, 9001);
        EXPECT_EQ(link.Discard(msg), PELK_OK);
    });
}

// A send larger than the shared-memory ring cannot complete while the peer process is
// stopped (SIGSTOP): the stop and the wait bound end it and the link gets its request
// back; once the peer is killed, a send fails with the link.
TEST(OpExecutorLinkWait, SendEndsOnStopOnTheBoundAndWhenThePeerDies) {
    constexpr int LINKS = 3;  // one per case: a withdrawn send ends its link
    auto *peerPid = static_cast<pid_t *>(
        mmap(nullptr, sizeof(pid_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(peerPid, MAP_FAILED);
    *peerPid = 0;
    pelk_test::PortBlock ports(2 * LINKS + 1);
    const std::string addrs[2] = {"127.0.0.1", "127.0.0.1"};
    const auto results = pelk_test::RunRanksAsProcesses(
        2,
        [&](int me) {
            msg_test::Pools pools;
            std::vector<std::unique_ptr<TransportHeterog>> links;
            for (int i = 0; i < LINKS; ++i) {
                const uint16_t portList[2] = {ports.Port(1 + 2 * i), ports.Port(2 + 2 * i)};
                links.push_back(msg_test::MakeMsgLink(
                    Road::SHM,
                    fabric_test::SpecFor(me, "exec-wait-" + std::to_string(i), addrs, portList,
                                         RANKS, LINK_TIMEOUT_MS),
                    pools));
                if (fabric_test::InitLink(*links.back()) != PELK_OK) {
                    return 90;
                }
            }
            if (me == 1) {
                __atomic_store_n(peerPid, getpid(), __ATOMIC_SEQ_CST);
                raise(SIGSTOP);  // the killed process never comes back
                return 0;
            }
            while (__atomic_load_n(peerPid, __ATOMIC_SEQ_CST) == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            std::vector<uint8_t> big(8u << 20);
            fabric_test::FillPattern(big, 3);
            int failures = 0;
            {
                BaseExecutor ex;  // stopped from another thread while the send waits
                std::thread stopper([&] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    ex.Stop();
                });
                TransTask task = SendTask(big, 0);
                const PelkResult ret = ex.Send(&task, links[0].get());
                stopper.join();
                failures += ret == PELK_E_RETRY ? 0 : 1;
                failures += links[0]->OutstandingRecords() == 0 ? 0 : 10;
            }
            {
                BaseExecutor ex;  // the wait bound
                ex.SetWaitTimeOut(200);
                TransTask task = SendTask(big, 0);
                const auto start = std::chrono::steady_clock::now();
                const PelkResult ret = ex.Send(&task, links[1].get());
                failures += ret == PELK_E_NET ? 0 : 100;
                failures +=
                    std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(200)
                        ? 0
                        : 1000;
                failures += links[1]->OutstandingRecords() == 0 ? 0 : 10000;
            }
            {
                BaseExecutor ex;  // no bound: the dead peer ends the send
                std::thread killer([&] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    kill(*peerPid, SIGKILL);
                });
                TransTask task = SendTask(big, 0);
                const PelkResult ret = ex.Send(&task, links[2].get());
                killer.join();
                failures += ret == PELK_E_NET ? 0 : 100000;
                failures += links[2]->OutstandingRecords() == 0 ? 0 : 1000000;
            }
            if (failures != 0) {
                fprintf(stderr, "send wait failures %d\n", failures);
            }
            return failures == 0 ? 0 : 1;
        },
        msg_test::Bound(60000));
    munmap(peerPid, sizeof(pid_t));
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].exitCode, 0);
    EXPECT_FALSE(results[0].timedOut);
    EXPECT_EQ(results[1].signal, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Roads, OpExecutorLink,
                         ::testing::Values(Road::SHM, Road::TCP, Road::HETEROG_ROCE),
                         [](const ::testing::TestParamInfo<Road> &info) {
                             return std::string(fabric_test::RoadName(info.param));
                         });

}  // namespace
}  // namespace op_executor_link_test
}  // namespace pelk
