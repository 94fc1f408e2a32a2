// The device-cache executors over a message road that plays the parameter servers in this
// process: the bound of the execution time-out, null tables, and requests that a failed
// run or wait must not leave behind when the run resumes.
#include <gtest/gtest.h>

#include "kyto_transfer_road.h"

namespace kyto_transfer_test {
namespace {

// A set execution time-out shorter than the link time-out ends both waits at its deadline.
TEST(KytoTransfer, TheExecutionTimeOutBoundsTheWaits) {
    core_testing::SetLinkTimeOut(120);
    core_testing::SetExecTimeOut(true, 1);
    LookupJob lookup({1, 2}, RepeatedKeys(40));
    lookup.road.onSend = [](ServerRoad &, const Sent &) {};
    UpdateJob update({0, 1}, RepeatedKeys(20));
    update.road.onSend = [](ServerRoad &, const Sent &) {};
    const auto start = std::chrono::steady_clock::now();
    Op lop;
    EXPECT_EQ(lookup.Run(
                  {OpTaskType::TASK_KEY_REDUCE, OpTaskType::TASK_SEND, OpTaskType::TASK_RECV}, lop),
              PELK_E_NET);
    Op uop;
    EXPECT_EQ(update.Run(uop, {OpTaskType::TASK_UPDATE_KEY_REDUCE, OpTaskType::TASK_KYTO_UPDATE}),
              PELK_E_NET);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(lookup.road.Outstanding(), 0);
    EXPECT_EQ(update.road.Outstanding(), 0);
    core_testing::ResetExternalInput();
}

TEST(KytoTransfer, NullTablesAndCommunicator) {
    LookupJob lookup({0, 1}, RepeatedKeys(10));
    Op op;
    ASSERT_EQ(lookup.Run({OpTaskType::TASK_KEY_REDUCE}, op), PELK_OK);
    for (auto kind : {OpTaskType::TASK_SEND, OpTaskType::TASK_RECV}) {
        auto t = lookup.Task(kind);
        t->rdmaEnveInfosTransferMem = nullptr;
        Op bad;
        bad.taskQueue.push_back(std::move(t));
        EXPECT_EQ(lookup.exec.ExecuteOp(&bad), PELK_E_PTR);
    }
    auto t = lookup.Task(OpTaskType::TASK_SEND);
    t->comm = nullptr;
    std::vector<PelkRequestInfo *> requests;
    EXPECT_EQ(lookup.exec.Send(t.get(), 0, nullptr, 0, PELK_DATA_TYPE_INT64, requests), PELK_E_PTR);

    UpdateJob update({0, 1}, RepeatedKeys(10));
    auto u = update.Task<ReduceSumTask>(OpTaskType::TASK_UPDATE_SEND_REQUEST);
    u->rdmaEnveInfosTransferMem = nullptr;
    EXPECT_EQ(update.exec.UpdateDataSend(u.get()), PELK_E_PTR);
    EXPECT_EQ(update.exec.WaitUpdateFinish(u.get()), PELK_E_BAD_PARAM);
}

// A task that failed stays at the front of its queue and is run again by the next
// ExecuteOp.  The run resumes: the servers that got their slice do not get it again (they
// would apply an update twice, or answer a lookup twice and leave rows that a later lookup
// takes as its own), and the servers that answered are not waited for again.
TEST(KytoResumedRun, AFailedSendResumesWithTheZeroCopyTableId) {
    LookupJob job({3, 1, 4}, RepeatedKeys(90));
    job.road.failSendAt = 1;
    uint32_t *holder = &job.tableId;  // zero copy passes where the table id's address is
    Op op;
    op.param_.keyNum = job.keys.size();
    op.taskQueue.push_back(job.Task(OpTaskType::TASK_KEY_REDUCE));
    auto send = job.Task(OpTaskType::TASK_SEND);
    send->intZerocpyFlag = 1;
    send->tableIdAddr = reinterpret_cast<uint32_t *>(&holder);
    op.taskQueue.push_back(std::move(send));
    ASSERT_EQ(job.exec.ExecuteOp(&op), PELK_E_RETRY);
    ASSERT_EQ(op.taskQueue.size(), 1U);
    EXPECT_EQ(job.exec.ExecuteOp(&op), PELK_OK);
    std::set<uint32_t> reached;
    for (const Sent &s : job.road.sent) {
        EXPECT_EQ(s.header.tableId, 42U) << "peer " << s.peer;
        reached.insert(s.peer);
    }
    EXPECT_EQ(reached, (std::set<uint32_t>{1, 3, 4}));
}

TEST(KytoResumedRun, AnUpdateWhoseWaitFailedIsNotSentAgain) {
    core_testing::SetLinkTimeOut(1);
    UpdateJob job({0, 1}, RepeatedKeys(20));
    bool silent = true;
    auto normal = job.road.onSend;
    job.road.onSend = [&](ServerRoad &rd, const Sent &s) {
        normal(rd, s);  // applies the slice (a second application fails the test) and answers
        if (silent && s.peer == 1 && !rd.answers[1].empty()) {
            rd.answers[1].clear();  // server rank 1 applied it, but its answer is late
        }
    };
    Op op;
    ASSERT_EQ(job.Run(op, {OpTaskType::TASK_UPDATE_KEY_REDUCE, OpTaskType::TASK_KYTO_UPDATE}),
              PELK_E_NET);
    ASSERT_EQ(op.taskQueue.size(), 1U);
    const size_t sendsBefore = job.road.sent.size();
    silent = false;
    const uint32_t late = 1;
    job.road.Queue(1, &late, 1);  // the late answer arrives
    EXPECT_EQ(job.exec.ExecuteOp(&op), PELK_OK);
    EXPECT_EQ(job.road.sent.size(), sendsBefore) << "slices were sent again";
    core_testing::ResetExternalInput();
}

TEST(KytoResumedRun, ALookupWhoseWaitFailedIsNotSentAgain) {
    core_testing::SetLinkTimeOut(1);
    LookupJob job({2, 0, 7}, RepeatedKeys(60));
    std::vector<Answer> late;
    auto normal = job.road.onSend;
    job.road.onSend = [&](ServerRoad &rd, const Sent &s) {
        normal(rd, s);
        if (s.peer == 7) {
            late.assign(rd.answers[7].begin(), rd.answers[7].end());
            rd.answers[7].clear();  // rank 7's rows are late
        }
    };
    Op op;
    ASSERT_EQ(job.Run({OpTaskType::TASK_KEY_REDUCE, OpTaskType::TASK_DROP_DUPLICATES}, op),
              PELK_E_NET);
    const size_t sendsBefore = job.road.sent.size();
    for (const Answer &ans : late) {
        job.road.answers[7].push_back(ans);  // the late rows arrive
    }
    EXPECT_EQ(job.exec.ExecuteOp(&op), PELK_OK);
    EXPECT_EQ(job.road.sent.size(), sendsBefore) << "keys were sent again";
    size_t left = 0;
    for (const auto &kv : job.road.answers) {
        left += kv.second.size();
    }
    EXPECT_EQ(left, 0U) << "answers left on the links for a later lookup to take";
    core_testing::ResetExternalInput();
}

// The wait steps alone: the servers that answered in the failed run do not answer again.
TEST(KytoResumedRun, AWaitThatFailedFinishesOnceTheLateServerAnswers) {
    struct Case {
        const char *name;
        bool update;
    } cases[] = {{"lookup", false}, {"update", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        core_testing::SetLinkTimeOut(1);
        std::vector<Answer> late;
        const uint32_t slow = c.update ? 1 : 7;
        const auto holdBack = [&](ServerRoad &rd, const Sent &s) {
            if (s.peer == slow && !rd.answers[slow].empty()) {
                late.assign(rd.answers[slow].begin(), rd.answers[slow].end());
                rd.answers[slow].clear();
            }
        };
        Op op;
        std::unique_ptr<LookupJob> lookup;
        std::unique_ptr<UpdateJob> update;
        ServerRoad *road = nullptr;
        if (c.update) {
            update.reset(new UpdateJob({0, 1}, RepeatedKeys(20)));
            road = &update->road;
            auto normal = road->onSend;
            road->onSend = [&, normal](ServerRoad &rd, const Sent &s) {
                normal(rd, s);
                holdBack(rd, s);
            };
            ASSERT_EQ(
                update->Run(op, {OpTaskType::TASK_UPDATE_KEY_REDUCE, OpTaskType::TASK_REDUCE_SUM,
                                 OpTaskType::TASK_UPDATE_SEND_REQUEST,
                                 OpTaskType::TASK_UPDATE_RECV_RESPONSE}),
                PELK_E_NET);
        } else {
            lookup.reset(new LookupJob({2, 0, 7}, RepeatedKeys(60)));
            road = &lookup->road;
            auto normal = road->onSend;
            road->onSend = [&, normal](ServerRoad &rd, const Sent &s) {
                normal(rd, s);
                holdBack(rd, s);
            };
            ASSERT_EQ(lookup->Run({OpTaskType::TASK_KEY_REDUCE, OpTaskType::TASK_SEND,
                                   OpTaskType::TASK_RECV},
                                  op),
                      PELK_E_NET);
        }
        ASSERT_EQ(op.taskQueue.size(), 1U);
        ASSERT_FALSE(late.empty());
        for (const Answer &a : late) {
            road->answers[slow].push_back(a);  // the late server's answer arrives
        }
        EXPECT_EQ(c.update ? update->exec.ExecuteOp(&op) : lookup->exec.ExecuteOp(&op), PELK_OK);
        core_testing::ResetExternalInput();
    }
}

}  // namespace
}  // namespace kyto_transfer_test
