// The lookup executor's transport tasks between processes, on shared memory, TCP and
// RoCE links:
//   - as a worker (rank 0) of two parameter servers with the non-contiguous ids 3 and 9
//     (ranks 1 and 2): keys out, rows back, against every garbled answer a server may give,
//     a silent (SIGSTOP) and a killed server, and the stop;
//   - as a parameter server (rank 0) of two workers: requests taken from whichever worker
//     sends first, answered in the reverse order, each to the worker it came from.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "es/alg_remote_lookup.h"
#include "es/es_utils.h"
#include "es/op_remote_lookup_executor.h"
#include "harness/multi_rank.h"
#include "lookup_world.h"
#include "runtime/orla_runtime.h"

namespace remote_lookup_executor_test {
namespace {

using lookup_test::Msg;
using lookup_test::Road;
using pelk::EsOperator;
using pelk::OpRemoteLookUpExecutor;
using pelk::OpTaskType;
using pelk::TransTask;
using Clock = std::chrono::steady_clock;
using P = pelk::EmbeddingServiceParam;

// Every row is 8 floats, on both sides of the links.
constexpr uint32_t kDim = 8;
// The links' own time-out. A killed server must fail the lookup within twice this.
constexpr int64_t kLinkTimeOutMs = 4000;

// What server rank 1 does with the keys of a tag (rank 2 answers its rows, but for the
// lookup whose other server is killed: the worker gives that one up and may end before
// an answer of rank 2 could be sent).
enum Mode : int32_t {
    // The mode values are used as message tags, so server rank 1 reads the mode straight from the
    // tag of the keys.
    ANSWER = 10,
    MORE_ROWS = 11,
    FEWER_ROWS = 12,
    CANCEL = 13,
    FLAGGED_4_INT64 = 14,
    TYPE_255 = 15,
    SILENT = 16,
    STOPPED = 17,
    KILLED = 18,
    ANSWER_AGAIN = 19,
    ZERO_KEYS = 20,
    // Ends a peer's loop with exit code 0.
    BYE = 99,
};

// A parameter server's loop: answers keys by the mode their tag names.
int ServerLoop(pelk::TransportHeterog &link, uint32_t me) {
    while (true) {
        Msg m;
        // A failed receive ends the server with code 4.
        if (lookup_test::RecvAny(link, m) != PELK_OK) {
            return 4;
        }
        if (m.tag == BYE) {
            return 0;
        }
        // Keys arrive as raw bytes of uint64 values, and the rows are computed from the table id
        // the message carried.
        const uint64_t n = m.bytes.size() / sizeof(uint64_t);
        std::vector<float> rows = lookup_test::Rows(
            m.tableId, reinterpret_cast<const uint64_t *>(m.bytes.data()), n, kDim);
        // Rank 2 never answers the lookup whose other server is killed.
        if (me == 2 && m.tag == KILLED) {
            continue;
        }
        // Only rank 1 acts on the mode. Rank 2 answers every other tag with its rows.
        const Mode mode = me == 1 ? static_cast<Mode>(m.tag) : ANSWER;
        PelkResult ret = PELK_OK;
        switch (mode) {
            case MORE_ROWS:
                // One extra row of 1.0, so the answer is longer than the bytes the worker expects
                // from this rank.
                rows.resize(rows.size() + kDim, 1.0F);
                break;
            case FEWER_ROWS:
                // One row short of the expected bytes.
                rows.resize(rows.size() - kDim);
                break;
            // A single int32 word of all ones. The worker expects PELK_E_INNER and this word in
            // its error word. The continue skips the normal row answer.
            case CANCEL: {
                const uint32_t word = 0xFFFFFFFFu;
                ret = lookup_test::SendMsg(link, m.tag, me, 0, &word, 1, PELK_DATA_TYPE_INT32, 1);
                continue;
            }
            // Four int64 words of -1 with the same trailing argument as the cancel. The worker
            // still expects PELK_E_BAD_PARAM for this answer.
            case FLAGGED_4_INT64: {
                const int64_t words[4] = {-1, -1, -1, -1};
                ret = lookup_test::SendMsg(link, m.tag, me, 0, words, 4, PELK_DATA_TYPE_INT64, 1);
                continue;
            }
            case TYPE_255:
                // An empty message of the reserved data type.
                ret = lookup_test::SendMsg(link, m.tag, me, 0, nullptr, 0, PELK_DATA_TYPE_RESERVED);
                continue;
            case SILENT:
                continue;
            case STOPPED:
                // The process halts here until rank 0 sends SIGCONT, then goes on to the next
                // message without answering this one.
                raise(SIGSTOP);
                continue;
            case KILLED:
                // Ends rank 1 at once. The harness result must show SIGKILL for it.
                raise(SIGKILL);
                return 9;
            default:
                break;
        }
        // The normal answer; a failed send ends the server with code 5.
        ret = lookup_test::SendMsg(link, m.tag, me, 0, rows.data(), rows.size(),
                                   PELK_DATA_TYPE_FLOAT32);
        if (ret != PELK_OK) {
            return 5;
        }
    }
}

// The keys of one lookup: `n1` for rank 1, `n2` for rank 2.
struct Lookup {
    // Keys for rank 1 and for rank 2.
    std::vector<uint64_t> keys1, keys2;
    std::vector<float> out;  // rows of rank 1, then rank 2, then a guard row
    // For seed 1 with 5 and 7 keys: keys1 is 1000, 1003, …, 1012 and keys2 is 1500, 1505, …, 1530.
    // The two lists stay apart while n1 × 3 < 500. Every float of out starts as -7.
    Lookup(uint64_t n1, uint64_t n2, uint64_t seed) {
        for (uint64_t i = 0; i < n1; ++i) {
            keys1.push_back(seed * 1000 + i * 3);
        }
        for (uint64_t i = 0; i < n2; ++i) {
            keys2.push_back(seed * 1000 + 500 + i * 5);
        }
        out.assign((n1 + n2 + 1) * kDim, -7.0F);
    }
    // Checks that the last row of out still holds -7, so nothing was written past the rows of both
    // servers.
    bool GuardIntact() const {
        for (size_t i = out.size() - kDim; i < out.size(); ++i) {
            if (out[i] != -7.0F) {
                return false;
            }
        }
        return true;
    }
    // The expected rows are computed for table 0: rank 1's rows first, then rank 2's rows right
    // after them.
    bool RowsRight() const {
        const auto want1 = lookup_test::Rows(0, keys1.data(), keys1.size(), kDim);
        const auto want2 = lookup_test::Rows(0, keys2.data(), keys2.size(), kDim);
        return lookup_test::SameBytes(out.data(), want1.data(), want1.size() * sizeof(float)) &&
               lookup_test::SameBytes(out.data() + want1.size(), want2.data(),
                                      want2.size() * sizeof(float));
    }
};

// The count is in bytes with an INT8 data type, e.g. 5 keys give 40 bytes.
void AppendSend(EsOperator &op, int32_t tag, uint32_t peer, const std::vector<uint64_t> &keys) {
    auto t = std::make_unique<TransTask>(OpTaskType::TASK_SEND, tag);
    t->peerRank = peer;
    t->localRank = 0;
    t->sendBuf = const_cast<uint64_t *>(keys.data());
    t->count = keys.size() * sizeof(uint64_t);
    t->dataType = PELK_DATA_TYPE_INT8;
    op.taskQueue.push_back(std::move(t));
}

// Keys to both servers and their rows back through the lookup algorithm's receive steps.
PelkResult RunLookup(OpRemoteLookUpExecutor &exec, int32_t tag, Lookup &l) {
    EsOperator op;
    // psValueBytes gives each server rank the bytes it must answer, e.g. 5 keys for rank 1 give 5
    // × 8 × 4 = 160 bytes. Any other length is what the garbled modes test.
    op.param_.opType = P::OP_WAIT_LOOKUP_DATA;
    op.param_.tag = tag;
    op.param_.values = l.out.data();
    op.param_.psValueBytes = {{1, l.keys1.size() * kDim * sizeof(float)},
                              {2, l.keys2.size() * kDim * sizeof(float)}};
    AppendSend(op, tag, 1, l.keys1);
    AppendSend(op, tag, 2, l.keys2);
    // The algorithm adds its receive steps to op, after the two sends. The executor then runs the
    // whole queue, unless Process already failed.
    pelk::AlgRemoteLookUp alg;
    const PelkResult ret = alg.Process(&op);
    if (ret != PELK_OK) {
        return ret;
    }
    return exec.ExecuteOp(&op);
}

class WorkerSide : public ::testing::TestWithParam<Road> {};

TEST_P(WorkerSide, RowsComeBackAndEveryGarbledAnswerFailsWithinTheBound) {
    const Road road = GetParam();
    pelk_test::PortBlock block(8);
    // Rank 1 writes its pid into this pipe so rank 0 can resume it with SIGCONT after it stops
    // itself.
    int pidPipe[2];
    ASSERT_EQ(pipe(pidPipe), 0);
    const auto results = pelk_test::RunRanksAsProcesses(
        3,
        [&](int rank) -> int {
            const uint32_t me = static_cast<uint32_t>(rank);
            if (me != 0) {
                const pid_t self = getpid();
                if (me == 1 && write(pidPipe[1], &self, sizeof(self)) != sizeof(self)) {
                    return 3;
                }
                // Each server links itself into the star as leaf `me`, with the shared port block
                // and the link time-out.
                auto link = lookup_test::StarLink(road, me, me, block, kLinkTimeOutMs);
                if (link == nullptr) {
                    return 2;
                }
                const int ret = ServerLoop(*link, me);
                (void)link->DeInit();
                return ret;
            }
            pid_t server1 = 0;
            // The worker blocks here until rank 1 has written its pid, before it makes any link.
            if (read(pidPipe[0], &server1, sizeof(server1)) != sizeof(server1)) {
                return 2;
            }
            std::unique_ptr<pelk::TransportHeterog> links[2];
            std::map<uint32_t, pelk::TransportHeterog *> linkMap;
            for (uint32_t leaf = 1; leaf <= 2; ++leaf) {
                links[leaf - 1] = lookup_test::StarLink(road, 0, leaf, block, kLinkTimeOutMs);
                if (links[leaf - 1] == nullptr) {
                    return 2;
                }
                linkMap[leaf] = links[leaf - 1].get();
            }
            const std::unique_ptr<pelk::MrManager> noMr;
            // Each case gets its own executor, so an error word or a stop from one case does not
            // reach the next. Ids 3 and 9 map to ranks 1 and 2. Every wait is bounded at 400 ms.
            auto fresh = [&]() {
                auto e = std::make_unique<OpRemoteLookUpExecutor>(noMr, nullptr, 0);
                EXPECT_EQ(e->Init(linkMap, {{3, 1}, {9, 2}}), PELK_OK);
                e->SetWaitTimeOut(400);
                return e;
            };
            {
                auto exec = fresh();
                // Ranks are reported in order, not the ids.
                EXPECT_EQ(exec->PsRankIds(), (std::vector<uint32_t>{1, 2}));
                Lookup l(5, 7, 1);
                EXPECT_EQ(RunLookup(*exec, ANSWER, l), PELK_OK);
                EXPECT_TRUE(l.RowsRight());
                EXPECT_TRUE(l.GuardIntact());
                Lookup zero(0, 3, 2);  // server 1 gets no key and answers nothing
                EXPECT_EQ(RunLookup(*exec, ZERO_KEYS, zero), PELK_OK);
                EXPECT_TRUE(zero.RowsRight());
            }
            const struct {
                Mode mode;
                PelkResult want;
            } garbled[] = {
                {MORE_ROWS, PELK_E_BAD_PARAM}, {FEWER_ROWS, PELK_E_BAD_PARAM},
                {CANCEL, PELK_E_INNER},        {FLAGGED_4_INT64, PELK_E_BAD_PARAM},
                {TYPE_255, PELK_E_BAD_PARAM},  {SILENT, PELK_E_NET},
            };
            // The seed is the mode, so each case uses its own keys. Every garbled answer must fail
            // with its result well within 3 s, leave the guard row alone, and set the error word
            // only for the cancel.
            for (const auto &c : garbled) {
                auto exec = fresh();
                Lookup l(4, 4, static_cast<uint64_t>(c.mode));
                const auto start = Clock::now();
                EXPECT_EQ(RunLookup(*exec, c.mode, l), c.want) << "mode " << c.mode;
                EXPECT_LT(Clock::now() - start, std::chrono::seconds(3)) << "mode " << c.mode;
                EXPECT_TRUE(l.GuardIntact()) << "mode " << c.mode;
                EXPECT_EQ(*exec->ErrorMsgAddr(), c.mode == CANCEL ? 0xFFFFFFFFu : 0u);
            }
            {  // a stopped server: the bound ends the wait; it is served again once it runs
                auto exec = fresh();
                Lookup l(3, 3, 30);
                const auto start = Clock::now();
                EXPECT_EQ(RunLookup(*exec, STOPPED, l), PELK_E_NET);
                EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(400));
                EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
                EXPECT_EQ(kill(server1, SIGCONT), 0);
            }
            {  // the stop from another thread ends a wait that has no bound
                auto exec = fresh();
                // A zero time-out: no bound, so only the stop can end the wait on the silent
                // server.
                exec->SetWaitTimeOut(0);
                Lookup l(3, 3, 40);
                std::thread stopper([&] {
                    // The abort comes 100 ms into the wait, from another thread, through its own
                    // ExecuteOp on the same executor.
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    EsOperator abort;
                    abort.param_.opType = P::OP_ABORT_SELF;
                    EXPECT_EQ(exec->ExecuteOp(&abort), PELK_OK);
                });
                EXPECT_EQ(RunLookup(*exec, SILENT, l), PELK_E_RETRY);
                stopper.join();
                Lookup after(1, 1, 41);  // stopped for good: the next receive ends at once
                EXPECT_EQ(RunLookup(*exec, ANSWER, after), PELK_E_RETRY);
            }
            {  // after all of it both servers still answer
                auto exec = fresh();
                Lookup l(6, 2, 50);
                // ANSWER_AGAIN is not a mode rank 1 acts on, so both servers send their rows as
                // usual.
                EXPECT_EQ(RunLookup(*exec, ANSWER_AGAIN, l), PELK_OK);
                EXPECT_TRUE(l.RowsRight());
            }
            {  // a killed server fails the lookup within the link time-out
                auto exec = fresh();
                // With no bound of its own, the wait can end only through the link's time-out once
                // rank 1 dies.
                exec->SetWaitTimeOut(0);
                Lookup l(2, 2, 60);
                const auto start = Clock::now();
                EXPECT_NE(RunLookup(*exec, KILLED, l), PELK_OK);
                EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2 * kLinkTimeOutMs));
            }
            // The goodbye goes to rank 2 only; rank 1 is dead by now.
            EXPECT_EQ(lookup_test::SendMsg(*links[1], BYE, 0, 2, nullptr, 0, PELK_DATA_TYPE_INT8),
                      PELK_OK);
            for (auto &link : links) {
                (void)link->DeInit();
            }
            return 0;
        },
        std::chrono::seconds(90));
    close(pidPipe[0]);
    close(pidPipe[1]);
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].exitCode, 0);
    // Rank 1 must end by SIGKILL, while ranks 0 and 2 exit with 0.
    EXPECT_EQ(results[1].signal, SIGKILL);
    EXPECT_EQ(results[2].exitCode, 0);
}

// ---------------------------------------------------------------------------------------
// Parameter-server side: rank 0 serves workers 1 and 2.

constexpr int32_t kServeTag = 21;
// A request may carry at most 64 keys; worker 2's request of 65 is refused.
constexpr uint64_t kCapacity = 64;  // keys a request may carry

int WorkerLoop(pelk::TransportHeterog &link, uint32_t me) {
    // Worker 2 first sends a request above the server's capacity and one of data type
    // 255, which must cost neither worker its rows.
    std::vector<uint64_t> keys;
    // Worker 1 sends 5 keys (100..104) and worker 2 sends 9 keys (200..208).
    for (uint64_t i = 0; i < (me == 1 ? 5u : 9u); ++i) {
        keys.push_back(me * 100 + i);
    }
    if (me == 2) {
        // 65 keys, one above the server's capacity.
        std::vector<uint64_t> big(kCapacity + 1, 1);
        if (lookup_test::SendMsg(link, kServeTag, me, 0, big.data(), big.size(),
                                 PELK_DATA_TYPE_UINT64) != PELK_OK ||
            lookup_test::SendMsg(link, kServeTag, me, 0, nullptr, 0, PELK_DATA_TYPE_RESERVED) !=
                PELK_OK) {
            return 3;
        }
    }
    // The rows this worker expects are computed for table 4, the table id the server checks on
    // each request it takes.
    if (lookup_test::SendMsg(link, kServeTag, me, 0, keys.data(), keys.size(),
                             PELK_DATA_TYPE_UINT64, 0, 4) != PELK_OK) {
        return 4;
    }
    Msg m;
    if (lookup_test::RecvAny(link, m) != PELK_OK) {
        return 5;
    }
    // The reply must be exactly the rows, e.g. 5 × 8 floats = 160 bytes for worker 1.
    const auto want = lookup_test::Rows(4, keys.data(), keys.size(), kDim);
    if (m.bytes.size() != want.size() * sizeof(float) ||
        !lookup_test::SameBytes(m.bytes.data(), want.data(), m.bytes.size())) {
        return 6;
    }
    if (me == 1) {  // a request without keys is answered empty
        if (lookup_test::SendMsg(link, kServeTag, me, 0, nullptr, 0, PELK_DATA_TYPE_UINT64) !=
                PELK_OK ||
            lookup_test::RecvAny(link, m) != PELK_OK || !m.bytes.empty()) {
            return 8;
        }
    }
    // The goodbye ends the worker with 0, or with 7 if it cannot be sent.
    return lookup_test::SendMsg(link, BYE, me, 0, nullptr, 0, PELK_DATA_TYPE_INT8) == PELK_OK ? 0
                                                                                              : 7;
}

class ServerSide : public ::testing::TestWithParam<Road> {};

TEST_P(ServerSide, AnswersEachRequestToItsWorkerInAnyOrder) {
    const Road road = GetParam();
    pelk_test::PortBlock block(8);
    const auto results = pelk_test::RunRanksAsProcesses(
        3,
        [&](int rank) -> int {
            const uint32_t me = static_cast<uint32_t>(rank);
            if (me != 0) {
                // Each worker links itself into the star as leaf `me`.
                auto link = lookup_test::StarLink(road, me, me, block, kLinkTimeOutMs);
                if (link == nullptr) {
                    return 2;
                }
                const int ret = WorkerLoop(*link, me);
                // Wait for the server's close so the last message is not cut short.
                Msg m;
                (void)lookup_test::RecvAny(*link, m);
                (void)link->DeInit();
                return ret;
            }
            std::unique_ptr<pelk::TransportHeterog> links[2];
            std::map<uint32_t, pelk::TransportHeterog *> linkMap;
            for (uint32_t leaf = 1; leaf <= 2; ++leaf) {
                links[leaf - 1] = lookup_test::StarLink(road, 0, leaf, block, kLinkTimeOutMs);
                if (links[leaf - 1] == nullptr) {
                    return 2;
                }
                linkMap[leaf] = links[leaf - 1].get();
            }
            const std::unique_ptr<pelk::MrManager> noMr;
            OpRemoteLookUpExecutor exec(noMr, nullptr, 0);
            // No parameter servers are given, so this executor only serves.
            EXPECT_EQ(exec.Init(linkMap, {}), PELK_OK);
            exec.SetWaitTimeOut(5000);
            // Requests are taken from any worker; one above the capacity is refused.
            struct Request {
                EsOperator op;
                // Room for the full capacity of keys. The receive fills actualCount of them.
                std::vector<uint64_t> keys = std::vector<uint64_t>(kCapacity, 0);
                pelk::tagReqStatus status;
                pelk::PelkRequestInfo *response = nullptr;
                // The rows stay in the Request, so the send buffer lives until the wait-some below
                // has completed the send.
                std::vector<float> rows;
            };
            std::vector<std::unique_ptr<Request>> taken;
            int refused = 0;
            // Four attempts cover both of worker 2's bad requests and the two real ones, whichever
            // order they arrive in. Each refused request costs an attempt, and no worker loses its
            // rows.
            for (int attempt = 0; attempt < 4 && taken.size() < 2; ++attempt) {
                auto r = std::make_unique<Request>();
                r->op.param_.opType = P::OP_GET_LOOKUP_REQUEST;
                auto t = std::make_unique<TransTask>(OpTaskType::TASK_RECV, kServeTag);
                // Received from whichever worker sends first. count is in keys, not bytes.
                t->peerList = {1, 2};
                t->count = kCapacity;
                t->dataType = PELK_DATA_TYPE_UINT64;
                t->recvBuf = r->keys.data();
                t->outputs.push_back(&r->status);
                r->op.taskQueue.push_back(std::move(t));
                const PelkResult ret = exec.ExecuteOp(&r->op);
                if (ret == PELK_E_BAD_PARAM) {
                    ++refused;
                    continue;
                }
                EXPECT_EQ(ret, PELK_OK);
                taken.push_back(std::move(r));
            }
            EXPECT_EQ(refused, 2);
            EXPECT_EQ(taken.size(), 2u);
            // Answered in the reverse order of arrival, with the peer left to the executor.
            for (size_t k = taken.size(); k-- > 0;) {
                Request &r = *taken[k];
                EXPECT_EQ(r.status.tableId, 4u);
                r.rows =
                    lookup_test::Rows(r.status.tableId, r.keys.data(), r.status.actualCount, kDim);
                r.op.param_.opType = P::OP_SET_LOOKUP_RESPONSE;
                auto t = std::make_unique<TransTask>(OpTaskType::TASK_ISEND, kServeTag);
                t->count = r.rows.size();
                t->dataType = PELK_DATA_TYPE_FLOAT32;
                t->sendBuf = r.rows.data();
                t->localRank = 0;
                // No peer rank is set. The executor sends the rows to the worker the request came
                // from, and the handle for the pending send lands in response.
                t->requestOut = &r.response;
                r.op.taskQueue.push_back(std::move(t));
                EXPECT_EQ(exec.ExecuteOp(&r.op), PELK_OK);
            }
            // Both responses complete through the wait-some task.
            pelk::PelkRequestInfo *requests[2] = {taken[0]->response, taken[1]->response};
            int32_t done = 0;
            int32_t indices[2] = {-1, -1};
            pelk::PelkStatus statuses[2];
            // Each round completes one send. A completed request is nulled in the array, so the
            // second round finds the other one, and the two indices differ.
            for (int round = 0; round < 2; ++round) {
                EsOperator op;
                op.param_.opType = P::OP_WAIT_SOME;
                auto w = std::make_unique<pelk::WaitSomeTask>();
                w->requestCount = 2;
                w->requests = requests;
                w->completedCount = &done;
                w->completedIndices = &indices[round];
                w->statuses = &statuses[round];
                op.taskQueue.push_back(std::move(w));
                EXPECT_EQ(exec.ExecuteOp(&op), PELK_OK);
                EXPECT_EQ(done, 1);
            }
            EXPECT_NE(indices[0], indices[1]);
            EXPECT_EQ(requests[0], nullptr);
            EXPECT_EQ(requests[1], nullptr);
            {  // worker 1's request without keys, answered with an empty message
                EsOperator op;
                op.param_.opType = P::OP_GET_LOOKUP_REQUEST;
                std::vector<uint64_t> keys(kCapacity);
                pelk::tagReqStatus status;
                auto t = std::make_unique<TransTask>(OpTaskType::TASK_RECV, kServeTag);
                t->peerList = {1, 2};
                t->count = kCapacity;
                t->dataType = PELK_DATA_TYPE_UINT64;
                t->recvBuf = keys.data();
                t->outputs.push_back(&status);
                op.taskQueue.push_back(std::move(t));
                // A request with no keys is still taken, with an actualCount of 0.
                EXPECT_EQ(exec.ExecuteOp(&op), PELK_OK);
                EXPECT_EQ(status.actualCount, 0u);
                auto send = std::make_unique<TransTask>(OpTaskType::TASK_ISEND, kServeTag);
                // An empty response: no rows and no send buffer.
                send->count = 0;
                send->dataType = PELK_DATA_TYPE_FLOAT32;
                send->localRank = 0;
                op.taskQueue.push_back(std::move(send));
                EXPECT_EQ(exec.ExecuteOp(&op), PELK_OK);
            }
            // The goodbye of each worker is read before its link is closed. The workers wait for
            // that close before they end.
            for (auto &link : links) {
                Msg bye;
                EXPECT_EQ(lookup_test::RecvAny(*link, bye), PELK_OK);
                EXPECT_EQ(bye.tag, BYE);
                (void)link->DeInit();
            }
            return 0;
        },
        std::chrono::seconds(60));
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
}

TEST(RemoteLookUpExecutor, InitRefusesUnsetIdsAndRanksListedTwice) {
    const std::unique_ptr<pelk::MrManager> noMr;
    OpRemoteLookUpExecutor exec(noMr, nullptr, 0);
    const std::map<uint32_t, pelk::TransportHeterog *> none;
    // Rank 0xFFFFFFFF counts as unset and is refused; so is id 0xFFFFFFFF, and so is rank 4 listed
    // for two ids.
    EXPECT_EQ(exec.Init(none, {{0, 4}, {1, 0xFFFFFFFFu}}), PELK_E_BAD_PARAM);
    EXPECT_EQ(exec.Init(none, {{0xFFFFFFFFu, 4}}), PELK_E_BAD_PARAM);
    EXPECT_EQ(exec.Init(none, {{0, 4}, {5, 4}}), PELK_E_BAD_PARAM);
    // The refused Inits left no servers behind.
    EXPECT_EQ(exec.PsNum(), 0u);
    EXPECT_EQ(exec.Init(none, {{7, 4}, {100, 7}}), PELK_OK);
    EXPECT_EQ(exec.PsRankIds(), (std::vector<uint32_t>{4, 7}));
    // A send or receive to a rank without a link, and a response with no request taken.
    EsOperator op;
    // No peer is set on this task, and this executor has no links.
    auto t = std::make_unique<TransTask>(OpTaskType::TASK_ISEND, 1);
    t->count = 1;
    op.taskQueue.push_back(std::move(t));
    EXPECT_EQ(exec.ExecuteOp(&op), PELK_E_PTR);
    EXPECT_EQ(exec.ExecuteOp(nullptr), PELK_E_PTR);
}

TEST(RemoteLookUpExecutor, HostLookupBuffersGrowByKeysAndByRowBytes) {
    const std::unique_ptr<pelk::MrManager> noMr;
    OpRemoteLookUpExecutor exec(noMr, nullptr, 0);
    const std::map<uint32_t, pelk::TransportHeterog *> none;
    ASSERT_EQ(exec.Init(none, {{0, 1}, {1, 2}}), PELK_OK);
    EXPECT_EQ(*exec.ErrorMsgAddr(), 0u);  // an error word before any growth
    EsOperator op;
    op.param_.opType = P::OP_REMOTE_LOOKUP;
    op.param_.keyNum = 100;
    op.param_.valueItemSize = 16;
    // A host lookup only grows the executor's buffers for the given keys and row bytes.
    EXPECT_EQ(exec.ExecuteOp(&op), PELK_OK);
    EXPECT_EQ(exec.KeyMaxNum(), 100u);
    // 1604 bytes: the row bytes, 100 × 16, plus four.
    EXPECT_EQ(exec.RecvCapacity(), 100u * 16 + 4);
    // Fewer keys but wider rows: the receive buffer grows with the bytes.
    op.param_.keyNum = 50;
    op.param_.valueItemSize = 256;
    EXPECT_EQ(exec.ExecuteOp(&op), PELK_OK);
    // The key room stays at 100, since 50 keys fit. The receive room grows to 12804 bytes (50 ×
    // 256 + 4), which is more than 1604.
    EXPECT_EQ(exec.KeyMaxNum(), 100u);
    EXPECT_EQ(exec.RecvCapacity(), 50u * 256 + 4);
    // Refused: more than 2^32 - 1 keys, empty rows, rows not of whole 4-byte words.
    const struct {
        uint64_t keys;
        uint32_t rowBytes;
    } refused[] = {{1ULL << 32, 4}, {10, 0}, {10, 6}};
    for (const auto &c : refused) {
        op.param_.keyNum = c.keys;
        op.param_.valueItemSize = c.rowBytes;
        EXPECT_EQ(exec.ExecuteOp(&op), PELK_E_BAD_PARAM) << c.keys << " " << c.rowBytes;
    }
    // The refusals left the buffers as they were.
    EXPECT_EQ(exec.KeyMaxNum(), 100u);
    // A kind this executor has no handler for is refused and kept.
    EsOperator other;
    // A probe task in an operator with its default op type.
    other.taskQueue.push_back(std::make_unique<TransTask>(OpTaskType::TASK_PROBE, 1));
    EXPECT_EQ(exec.ExecuteOp(&other), PELK_E_BAD_PARAM);
    EXPECT_EQ(other.taskQueue.size(), 1u);
}

// Kind 22 after a split lookup: the caller's stream goes on only once the value and the
// recover streams (the second and third sub-streams) reached the join.
TEST(RemoteLookUpExecutor, JoinWaitsForTheValueAndRecoverStreams) {
    const std::unique_ptr<pelk::MrManager> noMr;
    OpRemoteLookUpExecutor exec(noMr, nullptr, 0);
    void *streams[4] = {};
    for (void *&s : streams) {
        ASSERT_EQ(orlaStreamCreate(&s, 0), PELK_OK);
    }
    std::atomic<int> finished{0};
    // Each callback holds its stream for 150 ms before it counts itself as finished.
    auto slow = [](void *arg) {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        static_cast<std::atomic<int> *>(arg)->fetch_add(1);
    };
    // Only S1 and S2 get slow work; S0 stays idle.
    ASSERT_EQ(orlaCallbackLaunch(slow, &finished, streams[2], true), PELK_OK);  // S1
    ASSERT_EQ(orlaCallbackLaunch(slow, &finished, streams[3], true), PELK_OK);  // S2
    EsOperator op;
    // The join task is built without a tag.
    auto join = std::make_unique<pelk::ResetUniqueHandleTask>(OpTaskType::TASK_RESET_UNIQUE_HANDLE);
    join->stream = streams[0];
    join->subStreams = {streams[1], streams[2], streams[3]};
    op.taskQueue.push_back(std::move(join));
    EXPECT_EQ(exec.ExecuteOp(&op), PELK_OK);
    int seen = -1;
    // Runs on the caller's stream after the join and reads how many slow callbacks have finished
    // by then. A value of 2 shows the join waited for both.
    auto look = [](void *arg) {
        auto *ctx = static_cast<std::pair<std::atomic<int> *, int *> *>(arg);
        *ctx->second = ctx->first->load();
    };
    std::pair<std::atomic<int> *, int *> ctx{&finished, &seen};
    ASSERT_EQ(orlaCallbackLaunch(look, &ctx, streams[0], true), PELK_OK);
    EXPECT_EQ(pelkStreamSynchronize(streams[0]), PELK_OK);
    EXPECT_EQ(seen, 2);
    // Fewer than three sub-streams is refused.
    auto bad = std::make_unique<pelk::ResetUniqueHandleTask>(OpTaskType::TASK_RESET_UNIQUE_HANDLE);
    bad->stream = streams[0];
    op.taskQueue.push_back(std::move(bad));
    EXPECT_EQ(exec.ExecuteOp(&op), PELK_E_BAD_PARAM);
    for (void *s : streams) {
        EXPECT_EQ(orlaStreamDestroy(s), PELK_OK);
    }
}

// Both parameterized suites run once over shared memory, TCP and RoCE, named by RoadName.
const auto kRoads = ::testing::Values(Road::SHM, Road::TCP, Road::ROCE);
std::string RoadParamName(const ::testing::TestParamInfo<Road> &info) {
    return lookup_test::RoadName(info.param);
}
INSTANTIATE_TEST_SUITE_P(EveryRoad, WorkerSide, kRoads, RoadParamName);
INSTANTIATE_TEST_SUITE_P(EveryRoad, ServerSide, kRoads, RoadParamName);

}  // namespace
}  // namespace remote_lookup_executor_test
