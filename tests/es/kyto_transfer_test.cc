// The send and wait steps of the device-cache executors over a message road that plays
// the parameter servers in this process: every answer kind a server may give (rows, the
// cancel signal, garbled sizes, nothing at all), RDMA rows, failed sends and their
// retries.
#include <gtest/gtest.h>

#include "kyto_transfer_road.h"

namespace kyto_transfer_test {
namespace {

// Runs a lookup end to end through key reduce, send and receive for three servers at ranks 2, 0
// and 7, with 120 keys that repeat, so each server must get its distinct keys once.
TEST(KytoLookupTransfer, SendWaitRecoverOverMessages) {
    LookupJob job({2, 0, 7}, RepeatedKeys(120));
    Op op;
    ASSERT_EQ(
        job.Run({OpTaskType::TASK_KEY_REDUCE, OpTaskType::TASK_SEND, OpTaskType::TASK_RECV}, op),
        PELK_OK);
    // Rows come back through the road's normal answer handler, and ExpectRecovered checks the
    // output against them; Outstanding() of 0 means no posted request was left pending after
    // success.
    job.ExpectRecovered();
    EXPECT_EQ(job.road.Outstanding(), 0);
    // Every server got its distinct keys once, as int64 with the table id and step -1.
    const auto got = job.Received();
    // Server index s pairs with job.ranks[s], so this builds each server's wanted key set from
    // PsIdOf and looks it up under that server's rank.
    for (size_t s = 0; s < job.ranks.size(); ++s) {
        std::set<int64_t> want;
        for (const int64_t k : job.keys) {
            if (static_cast<size_t>(PsIdOf(k)) == s) {
                want.insert(k);
            }
        }
        const auto it = got.find(job.ranks[s]);
        ASSERT_NE(it, got.end());
        EXPECT_EQ(std::set<int64_t>(it->second.begin(), it->second.end()), want);
        // The set comparison alone would pass if a key were sent twice; comparing sizes catches a
        // duplicate, since the received vector would be longer than its set.
        EXPECT_EQ(it->second.size(), want.size());
    }
    // The same header values must hold for every recorded send, not just the first one.
    for (const Sent &s : job.road.sent) {
        EXPECT_EQ(s.type, PELK_DATA_TYPE_INT64);
        EXPECT_EQ(s.tag, 5);
        EXPECT_EQ(s.header.tableId, 42U);
        EXPECT_EQ(s.header.globalStep, -1);
    }
}

// failSendAt makes one send on the road fail, so the executor returns PELK_E_RETRY partway through
// the servers. The remaining send task must then reach only the servers it has not reached yet.
TEST(KytoLookupTransfer, FailedSendResumesWithTheServersNotReached) {
    LookupJob job({3, 1, 4}, RepeatedKeys(90));
    job.road.failSendAt = 1;
    job.road.testsToComplete = 3;
    Op op;
    ASSERT_EQ(job.Run({OpTaskType::TASK_KEY_REDUCE, OpTaskType::TASK_SEND}, op), PELK_E_RETRY);
    // The failed send task stays queued, so calling ExecuteOp again on the same op resumes the
    // send rather than starting over.
    EXPECT_EQ(op.taskQueue.size(), 1U);
    EXPECT_EQ(job.road.Outstanding(), 0);  // the send already started was waited for
    ASSERT_EQ(job.exec.ExecuteOp(&op), PELK_OK);
    const auto got = job.Received();
    ASSERT_EQ(got.size(), 3U);
    // A server reached both before and after the retry would show a key twice in its received
    // vector.
    for (const auto &kv : got) {
        EXPECT_EQ(std::set<int64_t>(kv.second.begin(), kv.second.end()).size(), kv.second.size())
            << "rank " << kv.first << " got a key twice";
    }
    // The receive is added only after the retried send finishes, so it waits on answers from all
    // three servers at once.
    op.taskQueue.push_back(job.Task(OpTaskType::TASK_RECV));
    ASSERT_EQ(job.exec.ExecuteOp(&op), PELK_OK);
    job.ExpectRecovered();
    // A count of 0 means the receive never tested again a request that had already completed.
    EXPECT_EQ(job.road.testsOfCompleted, 0);
}

// Each case replaces only server 9's answer. Every case, including the two that carry the cancel
// word, must end the wait with PELK_E_INNER and leave the receive task queued.
TEST(KytoLookupTransfer, GarbledAnswersFailTheWait) {
    // One key per server, rows of 3 floats: a server's slice is 12 bytes.
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        PelkDataType type;
        uint8_t flag;
    };
    // The word is copied byte for byte, so the 4-byte answer holds -1 in the host's own byte
    // order.
    const uint32_t minusOne = 0xFFFFFFFFU;
    std::vector<uint8_t> cancel(4);
    std::memcpy(cancel.data(), &minusOne, 4);
    // With one key and rows of 3 floats, the expected slice is 1 × 3 × 4 = 12 bytes. The 8, 16 and
    // 0 byte answers miss that size. The 4-byte answers also miss it, whether or not they are
    // flagged or hold -1.
    const Case cases[] = {
        {"short", std::vector<uint8_t>(8, 1), PELK_DATA_TYPE_INT8, 0},
        {"long", std::vector<uint8_t>(16, 1), PELK_DATA_TYPE_INT8, 0},
        {"empty", {}, PELK_DATA_TYPE_INT8, 0},
        {"-1 without the flag", cancel, PELK_DATA_TYPE_INT32, 0},
        {"flagged cancel", cancel, PELK_DATA_TYPE_INT32, 1},
        {"flagged, not -1", std::vector<uint8_t>(4, 0), PELK_DATA_TYPE_INT32, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The partition map is set up again in each case, so every case starts from a two-server
        // layout.
        SetupPartition(2);
        std::vector<int64_t> keys;
        // This takes the smallest key k ≥ 1 with PsIdOf(k) == 0, then the next one with PsIdOf(k)
        // == 1, giving exactly one key per server.
        for (int64_t k = 1; keys.size() < 2; ++k) {
            if (PsIdOf(k) == static_cast<int32_t>(keys.size())) {
                keys.push_back(k);
            }
        }
        LookupJob job({6, 9}, keys);
        // The original handler is saved so that server 6 still answers normally. The lambda
        // captures c and job by reference, and both live for this iteration.
        auto normal = job.road.onSend;
        job.road.onSend = [&](ServerRoad &rd, const Sent &s) {
            if (s.peer == 9) {
                rd.answers[9].push_back(Answer{c.bytes, c.type, c.flag});
            } else {
                normal(rd, s);
            }
        };
        Op op;
        EXPECT_EQ(
            job.Run({OpTaskType::TASK_KEY_REDUCE, OpTaskType::TASK_SEND, OpTaskType::TASK_RECV},
                    op),
            PELK_E_INNER);
        EXPECT_EQ(op.taskQueue.size(), 1U);
        EXPECT_EQ(job.road.Outstanding(), 0);
        // After a failed wait, an answer must not stay queued for a later operation to read.
        EXPECT_TRUE(job.road.answers[9].empty());  // received or dropped, never left queued
    }
}

// With dim 1 and one key, the expected slice is exactly 4 bytes. The all-ones word arrives
// unflagged as FLOAT32, so it must be taken as the row itself and the run must still succeed.
TEST(KytoLookupTransfer, AFourByteSliceOfMinusOneIsRowsNotACancel) {
    SetupPartition(1);
    LookupJob job({0}, {77});
    job.dim = 1;
    // Both buffers are shrunk to the single one-float row, to match dim 1.
    job.valueTransfer.assign(1, 0.0F);
    job.out.assign(1, 0.0F);
    job.road.onSend = [](ServerRoad &rd, const Sent &s) {
        const uint32_t word = 0xFFFFFFFFU;
        rd.Queue(s.peer, &word, 4, PELK_DATA_TYPE_FLOAT32);
    };
    Op op;
    EXPECT_EQ(
        job.Run({OpTaskType::TASK_KEY_REDUCE, OpTaskType::TASK_SEND, OpTaskType::TASK_RECV}, op),
        PELK_OK);
}

// The link timeout is set to 1 for this test and reset at the end, so later tests keep the
// default. Rank 2 never gets an answer queued, and the test expects PELK_E_NET when it is silent
// and PELK_E_INNER when it is in deadPeers.
TEST(KytoLookupTransfer, SilentOrDeadServerEndsTheWaitInTime) {
    core_testing::SetLinkTimeOut(1);
    for (const bool dead : {false, true}) {
        SCOPED_TRACE(dead ? "dead" : "silent");
        LookupJob job({1, 2}, RepeatedKeys(40));
        auto normal = job.road.onSend;
        job.road.onSend = [&](ServerRoad &rd, const Sent &s) {
            if (s.peer == 1) {
                normal(rd, s);
            }
        };
        job.road.testsToComplete = 2;
        if (dead) {
            job.road.deadPeers.insert(2);
        }
        Op op;
        const auto start = std::chrono::steady_clock::now();
        const PelkResult ret = job.Run(
            {OpTaskType::TASK_KEY_REDUCE, OpTaskType::TASK_SEND, OpTaskType::TASK_RECV}, op);
        EXPECT_EQ(ret, dead ? PELK_E_INNER : PELK_E_NET);
        // The 10-second bound shows that the wait is ended by the shortened timeout rather than
        // hanging.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        EXPECT_EQ(job.road.Outstanding(), 0);  // the receive posted for rank 1 completed first
    }
    core_testing::ResetExternalInput();
}

TEST(KytoLookupTransfer, RdmaServersGetEnvelopesAndEmptySlicesAreNotTested) {
    SetupPartition(3);
    // The loop accepts server-0 keys until it has two, then accepts only a server-2 key, and skips
    // every server-1 key.
    std::vector<int64_t> keys;  // two keys of server 0, one of server 2, none of server 1
    for (int64_t k = 1; keys.size() < 3; ++k) {
        const int32_t id = PsIdOf(k);
        if ((id == 0 && keys.size() < 2) || (id == 2 && keys.size() == 2)) {
            keys.push_back(k);
        }
    }
    for (const bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancel" : "rows");
        LookupJob job({4, 5, 6}, keys);
        // Servers 0 and 1 are marked RoCE, and server 2 is switched to a shared-memory event type,
        // which goes through the message road.
        for (auto &row : job.envelopes) {
            row.commType = pelk::ES_COMM_TYPE_ROCE;
        }
        job.envelopes[2].commType = pelk::ES_COMM_TYPE_SHM_EVENT;
        Op op;
        auto task = job.Task(OpTaskType::TASK_KEY_REDUCE);
        // keyNum is set directly because this test builds the task queue by hand instead of
        // calling Run.
        op.param_.keyNum = keys.size();
        op.taskQueue.push_back(std::move(task));
        auto send = job.Task(OpTaskType::TASK_SEND);
        send->haveRdmaConn = 1;
        op.taskQueue.push_back(std::move(send));
        // Reduce and send run first. The receive is pushed later, so the test can write the RDMA
        // rows in between.
        ASSERT_EQ(job.exec.ExecuteOp(&op), PELK_OK);
        // Server 0 (RDMA): envelope for its two keys, its rows to land at slot 0.
        const pelk::PelkEnvelopeDef &env = job.envelopes[0].envelope;
        // Server 0's slice starts at offset 0, so its envelope's key buffer and its error buffer
        // point at the start of the key and value transfer buffers.
        EXPECT_EQ(env.desc.buffer, reinterpret_cast<uint64_t>(job.keyTransfer.data()));
        EXPECT_EQ(env.desc.count, 2U);
        EXPECT_EQ(env.desc.dataType, PELK_DATA_TYPE_INT64);
        EXPECT_EQ(env.desc.tableId, 42U);
        EXPECT_EQ(env.desc.globalStep, -1);
        EXPECT_EQ(env.errorBuffAddr, reinterpret_cast<uint64_t>(job.valueTransfer.data()));
        EXPECT_EQ(job.envelopes[0].reserved, 0U);
        // Server 1 (RDMA, empty slice): an envelope of count 0; its "first word" lies in
        // server 2's rows and must not be read as its answer.
        EXPECT_EQ(job.envelopes[1].envelope.desc.count, 0U);
        ASSERT_EQ(job.road.sent.size(), 1U);  // server 2 by message
        EXPECT_EQ(job.road.sent[0].peer, 6U);
        // The calling library's RDMA exchange writes server 0's rows.
        for (size_t i = 0; i < 2; ++i) {
            for (uint32_t k = 0; k < job.dim; ++k) {
                job.valueTransfer[i * job.dim + k] = RowValue(job.keyTransfer[i], k);
            }
        }
        // For an RDMA server, the first 4 bytes of its landed rows are read as a signal word, even
        // though its slice is larger. Putting -1 there must end the receive with PELK_E_INNER.
        if (cancel) {
            const uint32_t word = 0xFFFFFFFFU;
            std::memcpy(job.valueTransfer.data(), &word, 4);
        }
        auto recv = job.Task(OpTaskType::TASK_RECV);
        recv->haveRdmaConn = 1;
        op.taskQueue.push_back(std::move(recv));
        ASSERT_EQ(job.exec.ExecuteOp(&op), cancel ? PELK_E_INNER : PELK_OK);
        // Probes count the road's completion checks, showing that the message-passing server 2 was
        // still waited for.
        EXPECT_EQ(job.road.probes > 0, true);
        if (!cancel) {
            job.ExpectRecovered();
        }
    }
}

// Three update rounds run on one executor. Round 1 uses the split send and receive steps, and the
// other rounds use the whole TASK_KYTO_UPDATE step. applied is cleared each round, so
// ExpectApplied checks only that round's sums.
TEST(KytoUpdateTransfer, RepeatedUpdatesGiveEveryServerItsSums) {
    UpdateJob job({2, 0}, RepeatedKeys(100));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        job.applied.clear();
        Op op;
        const std::vector<OpTaskType> split = {
            OpTaskType::TASK_UPDATE_KEY_REDUCE, OpTaskType::TASK_REDUCE_SUM,
            OpTaskType::TASK_UPDATE_SEND_REQUEST, OpTaskType::TASK_UPDATE_RECV_RESPONSE,
            OpTaskType::TASK_RESET_UNIQUE_HANDLE};
        const std::vector<OpTaskType> whole = {OpTaskType::TASK_UPDATE_KEY_REDUCE,
                                               OpTaskType::TASK_KYTO_UPDATE,
                                               OpTaskType::TASK_RESET_UNIQUE_HANDLE};
        const std::vector<OpTaskType> &kinds = round == 1 ? split : whole;
        ASSERT_EQ(job.Run(op, kinds), PELK_OK);
        job.ExpectApplied();
        EXPECT_EQ(job.road.Outstanding(), 0);
    }
    // Rank 0 (server 1) is visited before rank 2 (server 0).
    EXPECT_EQ(job.road.sent.front().peer, 0U);
}

TEST(KytoUpdateTransfer, FailedSendAtTheSecondServerThenRetry) {
    for (const int failAt : {2, 3}) {  // the second server's keys, then its rows
        SCOPED_TRACE(failAt);
        UpdateJob job({0, 1, 2}, RepeatedKeys(80));
        job.road.failSendAt = failAt;
        job.road.testsToComplete = 2;
        Op op;
        ASSERT_EQ(job.Run(op, {OpTaskType::TASK_UPDATE_KEY_REDUCE, OpTaskType::TASK_KYTO_UPDATE}),
                  PELK_E_RETRY);
        EXPECT_EQ(op.taskQueue.size(), 1U);
        EXPECT_EQ(job.road.Outstanding(), 0);
        ASSERT_EQ(job.exec.ExecuteOp(&op), PELK_OK);
        job.ExpectApplied();
        EXPECT_EQ(job.road.testsOfCompleted, 0);
    }
}

// answerWord and answerBytes set what each server returns after an update. Answers of 0, 1 or 4
// bytes of zero succeed, and a 4-byte -1 means cancel.
TEST(KytoUpdateTransfer, AnswersOfEverySize) {
    struct Case {
        const char *name;
        uint32_t word;
        size_t bytes;
        PelkResult want;
    };
    const Case cases[] = {
        {"1 byte", 0, 1, PELK_OK},
        {"0 bytes", 0, 0, PELK_OK},
        {"4 bytes of 0", 0, 4, PELK_OK},
        {"cancel", 0xFFFFFFFFU, 4, PELK_E_INNER},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UpdateJob job({1, 3}, RepeatedKeys(30));
        job.answerWord = c.word;
        job.answerBytes = c.bytes;
        Op op;
        EXPECT_EQ(job.Run(op, {OpTaskType::TASK_UPDATE_KEY_REDUCE, OpTaskType::TASK_KYTO_UPDATE}),
                  c.want);
        EXPECT_EQ(job.road.Outstanding(), 0);
    }
    // Longer than a signal word.
    UpdateJob job({1, 3}, RepeatedKeys(30));
    job.answerBytes = 4;
    // The old handler is captured by value, because job.road.onSend is overwritten by this lambda.
    // Each queued answer is then padded to 8 bytes, which must fail the wait.
    job.road.onSend = [normal = job.road.onSend](ServerRoad &rd, const Sent &s) {
        normal(rd, s);
        if (!rd.answers[s.peer].empty()) {
            rd.answers[s.peer].back().bytes.resize(8);
        }
    };
    Op op;
    EXPECT_EQ(job.Run(op, {OpTaskType::TASK_UPDATE_KEY_REDUCE, OpTaskType::TASK_KYTO_UPDATE}),
              PELK_E_INNER);
    EXPECT_GE(job.road.discarded, 1);  // the 8-byte answer is dropped, not left queued
}

// Server 1 is switched to RoCE, and its reserved word is set to 99 beforehand, so the check that
// follows shows the send step resets it to 0.
TEST(KytoUpdateTransfer, RdmaRowsAndStatusWords) {
    for (const bool cancel : {false, true}) {
        SCOPED_TRACE(cancel);
        UpdateJob job({0, 1}, RepeatedKeys(40));
        job.envelopes[1].commType = pelk::ES_COMM_TYPE_ROCE;
        job.envelopes[1].reserved = 99;
        Op op;
        op.param_.keyNum = job.keys.size();
        op.taskQueue.push_back(job.Task<KeyReduceTask>(OpTaskType::TASK_UPDATE_KEY_REDUCE));
        for (auto kind : {OpTaskType::TASK_REDUCE_SUM, OpTaskType::TASK_UPDATE_SEND_REQUEST}) {
            auto t = job.Task<ReduceSumTask>(kind);
            t->haveRdmaConn = 1;
            op.taskQueue.push_back(std::move(t));
        }
        ASSERT_EQ(job.exec.ExecuteOp(&op), PELK_OK);
        const auto &row = job.envelopes[1];
        EXPECT_EQ(row.reserved, 0U);
        const PsBufferInfo slice = job.exec.PsSlices()[1];
        EXPECT_EQ(row.keyEnvelope.desc.buffer,
                  reinterpret_cast<uint64_t>(job.keyTransfer.data() + slice.offset));
        // The key and value envelopes count bytes: 8 per int64 key, and dim × 4 per row sent as
        // INT8.
        EXPECT_EQ(row.keyEnvelope.desc.count, slice.count * 8);
        EXPECT_EQ(row.valueEnvelope.desc.count, slice.count * job.dim * 4);
        EXPECT_EQ(row.valueEnvelope.desc.dataType, PELK_DATA_TYPE_INT8);
        EXPECT_EQ(row.keyEnvelope.desc.globalStep, 1234);
        // The key envelope's error buffer points at the server's own envelope record, and the wait
        // reads that record's reserved word as the status: 1 succeeds, and -1 gives PELK_E_INNER.
        EXPECT_EQ(row.keyEnvelope.errorBuffAddr, reinterpret_cast<uint64_t>(&job.envelopes[1]));
        for (const Sent &s : job.road.sent) {
            EXPECT_EQ(s.peer, 0U);  // only the message-passing server
        }
        job.envelopes[1].reserved = cancel ? 0xFFFFFFFFU : 1U;
        auto wait = job.Task<ReduceSumTask>(OpTaskType::TASK_UPDATE_RECV_RESPONSE);
        wait->haveRdmaConn = 1;
        op.taskQueue.push_back(std::move(wait));
        EXPECT_EQ(job.exec.ExecuteOp(&op), cancel ? PELK_E_INNER : PELK_OK);
    }
}

// The handler does nothing, so no server ever answers, and the update must fail with PELK_E_NET
// within the 1-unit link timeout, not hang.
TEST(KytoUpdateTransfer, SilentServerEndsTheWaitInTime) {
    core_testing::SetLinkTimeOut(1);
    UpdateJob job({0, 1}, RepeatedKeys(20));
    job.road.onSend = [](ServerRoad &, const Sent &) {};
    Op op;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(job.Run(op, {OpTaskType::TASK_UPDATE_KEY_REDUCE, OpTaskType::TASK_KYTO_UPDATE}),
              PELK_E_NET);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    core_testing::ResetExternalInput();
}

}  // namespace
}  // namespace kyto_transfer_test
