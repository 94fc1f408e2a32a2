// The collective-update executor of a parameter server between processes when a request
// goes wrong: a spoiled request, a stop while the probe waits, and a worker that died
// before its answer (helpers in update_executor_world.h).
#include <gtest/gtest.h>

#include "update_executor_world.h"

namespace pelk {
namespace update_executor_test {
namespace {

// A spoiled request of worker 2 of 3 (or a refused profiling record on the server): the
// request answers a code with the failing task first, the executor and the links keep
// nothing of it, and once the workers resynchronised the next request succeeds.  A
// message refused by the probe fails the request only once every worker's messages of it
// are taken: nothing of the request is left on the links for the next one.
struct BadCase {
    const char *name;
    Garble garble;
    int profKind;  // -1: none; else the profiling kind armed to fail
    PelkResult code;
    OpTaskType failingTask;
    bool takesTheRound = false;  // no message of the failed request is left on the links
};

class UpdateExecutorBadRequest : public ::testing::TestWithParam<BadCase> {};

TEST_P(UpdateExecutorBadRequest, AnswersACodeAndTheNextRequestSucceeds) {
    const BadCase c = GetParam();
    constexpr uint32_t N = 3;
    constexpr uint32_t BAD = 2;
    Job job(N);
    const auto results = job.Run(
        [&](std::map<uint32_t, TransportHeterog *> &links) {
            OpCollRemoteUpdateExecutor ex;
            std::vector<uint32_t> workers = AllWorkers(N);
            if (ex.Init(links, {{SERVER_RANK, 0}}, workers, THREADS, true) != PELK_OK) {
                return 1;
            }
            if (c.profKind >= 0) {
                core_testing::ArmEsReportFault(static_cast<ProfTaskType>(c.profKind), c.code);
            }
            {
                ServerRequest req(workers, N + 1, N);
                const PelkResult ret = req.Run(ex);
                if (ret != c.code) {
                    fprintf(stderr, "%s: answered %d\n", c.name, ret);
                    return 2;
                }
                if (req.op.taskQueue.empty() ||
                    req.op.taskQueue.front()->taskType != c.failingTask) {
                    fprintf(stderr, "%s: failing task not first\n", c.name);
                    return 3;
                }
            }
            if (c.garble == Garble::KILLED) {
                workers.erase(std::find(workers.begin(), workers.end(), BAD));
            }
            if (ex.QueuedMessages() != 0 || ex.PostedReceives() != 0) {
                return 4;
            }
            if (Answer(ex, workers, 1000) != PELK_OK) {
                return 5;
            }
            int left = 0;
            if (!DrainAll(links, workers, &left) || (c.takesTheRound && left != 0)) {
                fprintf(stderr, "%s: %d messages left on the links\n", c.name, left);
                return 6;
            }
            if (!Clean(ex, links, workers)) {
                return 7;
            }
            ServerRequest next(workers, N + 1, N);
            if (next.Run(ex) != PELK_OK) {
                return 8;
            }
            std::map<uint32_t, Request> sent;
            for (const uint32_t w : workers) {
                sent[w] = MakeRequest(w, 1, SEED);
            }
            const auto match = MatchesReference(Of(next), sent);
            if (!match) {
                fprintf(stderr, "%s: %s\n", c.name, match.message());
                return 9;
            }
            if (Answer(ex, workers, 0) != PELK_OK) {
                return 10;
            }
            if (!DrainAll(links, workers)) {
                return 11;
            }
            return 0;
        },
        [&](uint32_t me, TransportHeterog &link) {
            std::mt19937 rng(me * 17 + 3);
            const Garble g = me == BAD ? c.garble : Garble::NONE;
            int ret = SendRequest(link, me, MakeRequest(me, 0, SEED), g, rng);
            if (ret != 0) {
                return ret;
            }
            uint32_t word = 0;
            if (ReadAnswer(link, me, word) != 0 || word != 1000) {
                return 40;
            }
            if ((ret = SendSync(link, me)) != 0) {
                return ret;
            }
            ret = SendRequest(link, me, MakeRequest(me, 1, SEED), Garble::NONE, rng);
            if (ret != 0) {
                return ret;
            }
            if (ReadAnswer(link, me, word) != 0 || word != 0) {
                return 41;
            }
            return SendSync(link, me);
        });
    ASSERT_EQ(results.size(), N + 1);
    for (const auto &r : results) {
        if (c.garble == Garble::KILLED && r.rank == static_cast<int>(BAD)) {
            EXPECT_EQ(r.signal, SIGKILL);
            continue;
        }
        EXPECT_EQ(r.exitCode, 0) << "rank " << r.rank << " signal " << r.signal;
        EXPECT_FALSE(r.timedOut) << "rank " << r.rank;
    }
}

const BadCase BAD_CASES[] = {
    {"TooManyBytes", Garble::TOO_MANY_BYTES, -1, PELK_E_BAD_PARAM, OpTaskType::TASK_IMRECV},
    // Refused by the probe, answered once every worker's messages are taken.
    {"DataType255", Garble::TYPE_255, -1, PELK_E_BAD_PARAM, OpTaskType::TASK_IMRECV, true},
    {"DataType13", Garble::TYPE_13, -1, PELK_E_BAD_PARAM, OpTaskType::TASK_IMRECV, true},
    {"Int32Keys", Garble::INT32_KEYS, -1, PELK_E_BAD_PARAM, OpTaskType::TASK_IMRECV},
    {"OtherRowWidth", Garble::ROW_WIDTH, -1, PELK_E_BAD_PARAM, OpTaskType::TASK_REDUCE_SUM},
    {"ValuesNotWholeRows", Garble::ROW_FRACTION, -1, PELK_E_BAD_PARAM, OpTaskType::TASK_REDUCE_SUM},
    {"ZeroKeysWithValues", Garble::ZERO_KEYS, -1, PELK_E_BAD_PARAM, OpTaskType::TASK_REDUCE_SUM},
    {"KilledAfterItsKeys", Garble::KILLED, -1, PELK_E_NET, OpTaskType::TASK_PROBE},
    {"ProbeRecordFails", Garble::NONE, TASK_EVENT_WAIT, PELK_E_INNER, OpTaskType::TASK_PROBE},
    {"ReceiveRecordFails", Garble::NONE, TASK_UPDATE_IMRECV, PELK_E_INNER, OpTaskType::TASK_IMRECV},
    {"ReduceRecordFails", Garble::NONE, TASK_UPDATE_GLOBAL_REDUCE, PELK_E_INNER,
     OpTaskType::TASK_REDUCE_SUM},
};

INSTANTIATE_TEST_SUITE_P(Cases, UpdateExecutorBadRequest, ::testing::ValuesIn(BAD_CASES),
                         [](const ::testing::TestParamInfo<BadCase> &info) {
                             return std::string(info.param.name);
                         });

// The stop operator from another thread while the probe waits for the last worker: the
// probe answers 20, and so does every later request that expects a worker.
TEST(UpdateExecutorStop, ProbeWaitingForTheLastWorkerAnswers20ThenAgain) {
    constexpr uint32_t N = 3;
    Job job(N);
    const auto results = job.Run(
        [&](std::map<uint32_t, TransportHeterog *> &links) {
            OpCollRemoteUpdateExecutor ex;
            const std::vector<uint32_t> workers = AllWorkers(N);
            if (ex.Init(links, {{SERVER_RANK, 0}}, workers, THREADS, true) != PELK_OK) {
                return 1;
            }
            std::thread stopper([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                EsOperator abort;
                abort.param_.opType = EmbeddingServiceParam::OP_ABORT_SELF;
                (void)ex.ExecuteOp(&abort);
            });
            ServerRequest req(workers, N + 1, N);
            const PelkResult first = req.Run(ex);
            stopper.join();
            ServerRequest later(workers, N + 1, N);
            const PelkResult second = later.Run(ex);
            ServerRequest none({}, N + 1, N);  // expects no worker: nothing to wait for
            const PelkResult empty = ex.ExecuteOp(&none.op);
            // Tell the workers (the stopped executor's waits end at once: raw sends).
            int ret = 0;
            uint32_t word = 20;
            for (const uint32_t w : workers) {
                PelkRequestInfo *r = nullptr;
                PelkStatus st;
                if (links[w]->Isend(msg_test::Desc(&word, sizeof(word), PELK_DATA_TYPE_INT8),
                                    Ends(SERVER_RANK, w), r) != PELK_OK ||
                    msg_test::Complete(*links[w], r, st, msg_test::Bound(LINK_TIMEOUT_MS)) !=
                        PELK_OK) {
                    ret = 2;
                }
            }
            if (!DrainAll(links, workers)) {
                ret = 3;
            }
            if (first != PELK_E_RETRY || second != PELK_E_RETRY) {
                fprintf(stderr, "stop: %d then %d\n", first, second);
                return 4;
            }
            // An empty request still passes its probes; its reduce has nothing to do.
            if (empty != PELK_OK) {
                fprintf(stderr, "stop: empty request %d\n", empty);
                return 5;
            }
            return ret;
        },
        [&](uint32_t me, TransportHeterog &link) {
            std::mt19937 rng(me);
            if (me != N) {  // the last worker never sends
                const int ret = SendRequest(link, me, MakeRequest(me, 0, SEED), Garble::NONE, rng);
                if (ret != 0) {
                    return ret;
                }
            }
            uint32_t word = 0;
            if (ReadAnswer(link, me, word) != 0 || word != 20) {
                return 40;
            }
            return SendSync(link, me);
        });
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
}

// A worker that died before its answer: the response send to it answers the link's code
// with its task first; the workers answered before it are not answered again when the
// run is retried without it.
TEST(UpdateExecutorAnswer, FailedResponseReturnsItsCodeAndARetryAnswersOnlyTheRest) {
    constexpr uint32_t N = 3;
    constexpr uint32_t DEAD = 2;
    Job job(N);
    const auto results = job.Run(
        [&](std::map<uint32_t, TransportHeterog *> &links) {
            OpCollRemoteUpdateExecutor ex;
            const std::vector<uint32_t> workers = AllWorkers(N);
            if (ex.Init(links, {{SERVER_RANK, 0}}, workers, THREADS, true) != PELK_OK) {
                return 1;
            }
            // The dead worker's link notices the end within the link's detection time.
            const auto end = std::chrono::steady_clock::now() + msg_test::Bound(10000);
            while (links[DEAD]->GetState() == LINK_STATE_READY &&
                   std::chrono::steady_clock::now() < end) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            EsOperator op;
            op.param_.opType = EmbeddingServiceParam::OP_ISEND_UPDATE_RESPONSE;
            PelkRequestInfo *slot = nullptr;
            uint32_t word = 1000;
            for (const uint32_t w : workers) {
                auto send = std::make_unique<TransTask>(OpTaskType::TASK_ISEND, TAG);
                send->peerRank = w;
                send->count = sizeof(word);
                send->dataType = PELK_DATA_TYPE_INT8;
                send->sendBuf = &word;
                send->requestOut = &slot;
                op.taskQueue.push_back(std::move(send));
            }
            const PelkResult failed = ex.ExecuteOp(&op);
            if (failed == PELK_OK || op.taskQueue.size() != 2 ||
                static_cast<TransTask *>(op.taskQueue.front().get())->peerRank != DEAD) {
                fprintf(stderr, "answer: %d with %zu tasks left\n", failed, op.taskQueue.size());
                return 2;
            }
            op.taskQueue.pop_front();  // the caller gives up on the dead worker
            int32_t completed = -1;
            int32_t index = -1;
            PelkStatus status;
            auto wait = std::make_unique<WaitSomeTask>();
            wait->requestCount = 1;
            wait->requests = &slot;
            wait->completedCount = &completed;
            wait->completedIndices = &index;
            wait->statuses = &status;
            op.taskQueue.push_back(std::move(wait));
            if (ex.ExecuteOp(&op) != PELK_OK || completed != 1 || slot != nullptr) {
                return 3;
            }
            // A last word: a worker answered twice would read the answer again instead.
            const std::vector<uint32_t> live = {1, 3};
            if (Answer(ex, live, 77) != PELK_OK) {
                return 4;
            }
            if (!DrainAll(links, live)) {
                return 5;
            }
            return 0;
        },
        [&](uint32_t me, TransportHeterog &link) {
            if (me == DEAD) {
                raise(SIGKILL);
            }
            uint32_t word = 0;
            if (ReadAnswer(link, me, word) != 0 || word != 1000) {
                return 40;
            }
            if (ReadAnswer(link, me, word) != 0 || word != 77) {
                return 41;
            }
            return SendSync(link, me);
        });
    ASSERT_EQ(results.size(), N + 1);
    for (const auto &r : results) {
        if (r.rank == static_cast<int>(DEAD)) {
            EXPECT_EQ(r.signal, SIGKILL);
            continue;
        }
        EXPECT_EQ(r.exitCode, 0) << "rank " << r.rank << " signal " << r.signal;
    }
}

}  // namespace
}  // namespace update_executor_test
}  // namespace pelk
