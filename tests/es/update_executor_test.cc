// The collective-update executor of a parameter server between processes, in sound
// rounds: every worker's rows summed into the server's slices, with a fixed and an uneven
// spread of keys over the workers (helpers in update_executor_world.h).
#include <gtest/gtest.h>

#include "update_executor_world.h"

namespace pelk {
namespace update_executor_test {
namespace {

// Runs the server's executor against real worker processes over rounds that go right. The
// parameterised test builds a fresh ServerRequest each round and runs it until every worker's keys
// are taken. It then checks the reduce against the reference sums and checks the key probe's
// count. After `Clean` it answers each worker with the round number, and at the end sends a cancel
// signal. The uneven test lets AlgCollRemoteUpdate lay out each request with a capacity of the
// round's distinct keys, and one round is one key short. Each worker sends its requests, reads
// each answer and ends with a sync record that bounds `DrainAll`.
class UpdateExecutorJob : public ::testing::TestWithParam<uint32_t> {};

TEST_P(UpdateExecutorJob, RoundsSumToTheReference) {
    const uint32_t n = GetParam();
    Job job(n);
    const auto results = job.Run(
        [&](std::map<uint32_t, TransportHeterog *> &links) {
            OpCollRemoteUpdateExecutor ex;
            const std::vector<uint32_t> workers = AllWorkers(n);
            if (ex.Init(links, {{SERVER_RANK, 0}}, workers, THREADS, true) != PELK_OK) {
                return 1;
            }
            for (uint32_t round = 0; round < ROUNDS; ++round) {
                // The request has n+1 slots so that worker ranks 1..n index them directly. Its key
                // memory is n*SLICE_KEYS, for example 3*48 = 144 keys for three workers.
                ServerRequest req(workers, n + 1, n);
                const PelkResult ret = req.Run(ex);
                if (ret != PELK_OK) {
                    fprintf(stderr, "round %u: %d\n", round, ret);
                    return 2;
                }
                // The server never sees the workers' data separately. It rebuilds each request
                // from the same worker, round and SEED, and MakeRequest's seeded generator
                // reproduces exactly what was sent.
                std::map<uint32_t, Request> sent;
                uint64_t keys = 0;
                for (const uint32_t w : workers) {
                    sent[w] = MakeRequest(w, round, SEED);
                    keys += sent[w].keys.size();
                }
                const auto match = MatchesReference(Of(req), sent);
                if (!match) {
                    fprintf(stderr, "round %u: %s\n", round, match.message());
                    return 3;
                }
                // This counts keys with duplicates. For example, workers sending 5, 7 and 3 keys
                // must give 15 even when fewer of them are distinct.
                if (req.reqStatus.actualCount != keys) {  // the keys the key probe counted
                    return 4;
                }
                if (!Clean(ex, links, workers)) {
                    return 5;
                }
                // Workers wait in ReadAnswer until this point, and each compares the word with its
                // own round. A stale or missing answer therefore fails the worker with 40.
                if (Answer(ex, workers, round) != PELK_OK) {
                    return 6;
                }
            }
            // The service cancel: a blocking send of the signal word to every worker.
            EsOperator cancel;
            // The signal word goes out as a blocking TASK_SEND with isSignal set. Each worker
            // reads it as one more answer and expects CANCEL_WORD.
            cancel.param_.opType = EmbeddingServiceParam::OP_SERVICE_CANCEL;
            uint32_t signal = CANCEL_WORD;
            for (const uint32_t w : workers) {
                auto send = std::make_unique<TransTask>(OpTaskType::TASK_SEND, TAG);
                send->peerRank = w;
                send->localRank = SERVER_RANK;
                send->count = sizeof(signal);
                send->dataType = PELK_DATA_TYPE_INT8;
                send->sendBuf = &signal;
                send->isSignal = 1;
                cancel.taskQueue.push_back(std::move(send));
            }
            if (ex.ExecuteOp(&cancel) != PELK_OK) {
                return 8;
            }
            // Each link is drained up to the sync record its worker sends last. A link that fails
            // or times out makes this return 7.
            if (!DrainAll(links, workers)) {
                return 7;
            }
            return 0;
        },
        [&](uint32_t me, TransportHeterog &link) {
            // This generator only drives SendRequest's random delays. Message timing varies
            // between workers, but the data stays fixed by MakeRequest.
            std::mt19937 rng(me * 13 + 1);
            for (uint32_t round = 0; round < ROUNDS; ++round) {
                const int ret =
                    SendRequest(link, me, MakeRequest(me, round, SEED), Garble::NONE, rng);
                if (ret != 0) {
                    return ret;
                }
                uint32_t word = 0;
                if (ReadAnswer(link, me, word) != 0 || word != round) {
                    return 40;
                }
            }
            uint32_t word = 0;
            if (ReadAnswer(link, me, word) != 0 || word != CANCEL_WORD) {
                return 42;
            }
            return SendSync(link, me);
        });
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
}

// One worker takes MatchesReference's copied-as-sent branch, while 3 and 8 workers take the
// summed-per-key branch.
INSTANTIATE_TEST_SUITE_P(Workers, UpdateExecutorJob, ::testing::Values(1U, 3U, 8U),
                         [](const ::testing::TestParamInfo<uint32_t> &info) {
                             return std::to_string(info.param) + "Workers";
                         });

// The update algorithm lays out the server's request; its capacity is the round's rows
// summed by key, fewer than the workers send together since they share keys.  Each round
// one worker sends far more than an even share (and another a single key), with counts
// that grow and shrink, so the transfer memories grow with what arrives.  In one round the
// sum by key is a key more than the capacity: the receive answers 1 with nothing written,
// and the next round is taken whole.
TEST(UpdateExecutorUneven, WorkersThatShareKeysFillACapacityOfTheirSumByKey) {
    constexpr uint32_t N = 3;
    // Each row is one round and gives each worker's key count. A nonzero count overrides
    // MakeRequest's random one. Counts such as 70 and 60 exceed SLICE_KEYS (48), the slice
    // ServerRequest uses, which this test does not use.
    const uint32_t counts[][N] = {{70, 2, 24}, {1, 60, 1}, {30, 30, 36}, {40, 40, 40}, {60, 50, 9}};
    constexpr uint32_t ROUND_COUNT = sizeof(counts) / sizeof(counts[0]);
    // Round 3 is {40, 40, 40}.
    constexpr uint32_t SHORT_ROUND = 3;  // its capacity is one key short
    // The same requests are rebuilt before the job, in the server and in each worker, so all three
    // agree without exchanging data.
    auto sentOf = [&counts](uint32_t round) {
        std::map<uint32_t, Request> sent;
        for (uint32_t w = 1; w <= N; ++w) {
            sent[w] = MakeRequest(w, round, SEED, counts[round][w - 1]);
        }
        return sent;
    };
    uint32_t capacity[ROUND_COUNT] = {};
    uint32_t sentKeys[ROUND_COUNT] = {};
    for (uint32_t round = 0; round < ROUND_COUNT; ++round) {
        std::set<int64_t> distinct;
        for (const auto &kv : sentOf(round)) {
            distinct.insert(kv.second.keys.begin(), kv.second.keys.end());
            sentKeys[round] += static_cast<uint32_t>(kv.second.keys.size());
        }
        // Capacity is the number of distinct keys, minus one in the short round. The two
        // assertions require keys to be shared, since sentKeys exceeds capacity, and require at
        // most N times the capacity to be sent.
        capacity[round] = static_cast<uint32_t>(distinct.size()) - (round == SHORT_ROUND ? 1 : 0);
        ASSERT_LT(capacity[round], sentKeys[round]) << "round " << round << " shares no key";
        ASSERT_LE(sentKeys[round], N * capacity[round]) << "round " << round << " sends too much";
    }
    Job job(N);
    const auto results = job.Run(
        [&](std::map<uint32_t, TransportHeterog *> &links) {
            OpCollRemoteUpdateExecutor ex;
            const std::vector<uint32_t> workers = AllWorkers(N);
            if (ex.Init(links, {{SERVER_RANK, 0}}, workers, THREADS, true) != PELK_OK) {
                return 1;
            }
            AlgCollRemoteUpdate alg;
            for (uint32_t round = 0; round < ROUND_COUNT; ++round) {
                const uint32_t room = capacity[round];
                EsOperator op;
                tagReqStatus status;
                tagUpdateReqStatus updateStatus;
                // These start zeroed, so the short round can check that nothing was written to
                // outKeys.
                std::vector<int64_t> outKeys(room, 0);
                std::vector<float> outValues(room * DIM, 0.0F);
                EmbeddingServiceParam &p = op.param_;
                p.opType = EmbeddingServiceParam::OP_RECV_UPDATE_REQUEST;
                p.tag = TAG;
                p.workerList = workers;
                p.serverMap = {{0, SERVER_RANK}};
                p.psRankId = SERVER_RANK;
                p.keys = outKeys.data();
                p.keyNum = room;
                p.keyType = PELK_DATA_TYPE_INT64;
                p.values = outValues.data();
                p.valueCount = room * DIM;
                p.valueType = PELK_DATA_TYPE_FLOAT32;
                p.reqStatus = &status;
                p.updateReqStatus = &updateStatus;
                // Allocating the transfer memory comes before Process, which fills the op's task
                // queue. Either call failing ends the server with 2.
                if (alg.AllocTransferMemAndRegMrForPs(&op) != PELK_OK ||
                    alg.Process(&op) != PELK_OK) {
                    return 2;
                }
                bool taken = false;
                PelkResult ret = PELK_OK;
                // ExecuteOp is repeated until every worker's key state is 0 or a call fails, and
                // `ret` carries that failure out.
                while (!taken && ret == PELK_OK) {
                    ret = ex.ExecuteOp(&op);
                    taken = std::all_of(workers.begin(), workers.end(),
                                        [&p](uint32_t w) { return p.workerKeyState[w] == 0; });
                }
                // The tasks are cleared on both paths, so `Clean` below sees no leftovers and the
                // next round starts from an empty op.
                ex.ClearAllTask(&op);
                // In the short round, the distinct keys exceed capacity by one. The receive must
                // answer PELK_E_BAD_PARAM with no key counted and every outKeys entry still zero.
                if (round == SHORT_ROUND) {
                    const bool untouched = std::all_of(outKeys.begin(), outKeys.end(),
                                                       [](int64_t k) { return k == 0; });
                    if (ret != PELK_E_BAD_PARAM || updateStatus.actualKeyCount != 0 || !untouched) {
                        fprintf(stderr, "short round: %d, %u keys\n", ret,
                                updateStatus.actualKeyCount);
                        return 8;
                    }
                } else {
                    if (ret != PELK_OK) {
                        fprintf(stderr, "round %u: %d\n", round, ret);
                        return 3;
                    }
                    // A Reduced is built in place from the update status and this round's output
                    // buffers.
                    const auto match = MatchesReference(
                        {N, updateStatus.actualKeyCount,
                         static_cast<int32_t>(updateStatus.actualValueCount), outKeys, outValues},
                        sentOf(round));
                    if (!match) {
                        fprintf(stderr, "round %u: %s\n", round, match.message());
                        return 4;
                    }
                }
                // The key probe counted every key sent.
                if (status.actualCount != sentKeys[round] || !Clean(ex, links, workers)) {
                    return 5;
                }
                // The answer is sent even after the refused round, so every worker reads its round
                // word and goes on.
                if (Answer(ex, workers, round) != PELK_OK) {
                    return 6;
                }
            }
            return DrainAll(links, workers) ? 0 : 7;
        },
        [&](uint32_t me, TransportHeterog &link) {
            std::mt19937 rng(me * 13 + 1);
            for (uint32_t round = 0; round < ROUND_COUNT; ++round) {
                // Each worker sends exactly the request the capacity was derived from, found by
                // its own rank.
                const int ret = SendRequest(link, me, sentOf(round).at(me), Garble::NONE, rng);
                if (ret != 0) {
                    return ret;
                }
                uint32_t word = 0;
                if (ReadAnswer(link, me, word) != 0 || word != round) {
                    return 40;
                }
            }
            // The sync record is what Drain stops at; without it, DrainAll would wait until the
            // link timeout.
            return SendSync(link, me);
        });
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
}

}  // namespace
}  // namespace update_executor_test
}  // namespace pelk
