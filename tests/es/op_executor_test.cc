// The executor base: the task loop, the bounded polls and the status record of a receive.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "comm/pelk_impl_base_net_types.h"
#include "es/op_coll_remote_update_executor.h"
#include "es/op_executor.h"
#include "es/op_remote_lookup_executor.h"
#include "es/op_task.h"
#include "infra/net/transport_heterog_event_tcp.h"

namespace pelk {
namespace op_executor_test {
namespace {

// An executor whose handlers record the kinds they ran and fail on demand.
class ScriptedExecutor : public OpExecutor {
public:
    // Registers one handler for each of the two kinds; every other kind has no handler, which the
    // refusal test relies on. A handler appends the task's tag to ran before it decides, so a
    // failing task is still recorded. It fails with PELK_E_NET only when the tag equals failTag.
    ScriptedExecutor() {
        for (const OpTaskType type : {OpTaskType::TASK_SEND, OpTaskType::TASK_RECV}) {
            RegisterTask(type, [this](EsOperator &, std::unique_ptr<OpTask> &task) {
                ran.push_back(task->tag);
                return task->tag == failTag ? PELK_E_NET : PELK_OK;
            });
        }
    }
    // Forwards to the base loop. The tests show that loop runs the queue front to back, pops each
    // task that succeeds, and leaves the first failing or unhandled task at the front.
    PelkResult ExecuteOp(void *op) override {
        return ExecuteTask(*static_cast<EsOperator *>(op), "ScriptedExecutor");
    }
    // Exposes the protected bounded poll so the tests can drive it with a scripted test function.
    PelkResult Poll(const std::function<PelkResult(bool &)> &test) const {
        return PollUntil(test, "Poll");
    }

    // Tags in the order the handlers ran them, across every ExecuteOp call on this executor, so a
    // retried task appears twice.
    std::vector<int32_t> ran;
    // -1 matches no tag the tests queue, so every handler succeeds until a test sets it.
    int32_t failTag = -1;
};

// The queue owns each task through unique_ptr; new tasks go to the back.
void Append(EsOperator &op, OpTaskType type, int32_t tag) {
    op.taskQueue.push_back(std::make_unique<TransTask>(type, tag));
}

TEST(OpExecutorLoop, RunsFrontToBackAndResumesAtTheFailedTask) {
    ScriptedExecutor ex;
    EsOperator op;
    Append(op, OpTaskType::TASK_SEND, 1);
    Append(op, OpTaskType::TASK_RECV, 2);
    Append(op, OpTaskType::TASK_SEND, 3);
    // With failTag 2 the loop runs task 1 and pops it, then runs and records task 2, and stops
    // with tasks 2 and 3 still queued.
    ex.failTag = 2;
    EXPECT_EQ(ex.ExecuteOp(&op), PELK_E_NET);
    ASSERT_EQ(op.taskQueue.size(), 2u);  // the failed task stays at the front
    EXPECT_EQ(op.taskQueue.front()->tag, 2);
    ex.failTag = -1;
    EXPECT_EQ(ex.ExecuteOp(&op), PELK_OK);  // a retry resumes: task 1 is not run again
    // Trace: the first call records 1 and 2; the retry records 2 again and then 3, giving 1, 2, 2,
    // 3.
    EXPECT_EQ(ex.ran, (std::vector<int32_t>{1, 2, 2, 3}));
    EXPECT_TRUE(op.taskQueue.empty());
    EXPECT_EQ(ex.ExecuteOp(&op), PELK_OK);  // an empty queue
}

TEST(OpExecutorLoop, KindWithoutHandlerIsRefusedAndKept) {
    ScriptedExecutor ex;
    EsOperator op;
    Append(op, OpTaskType::TASK_SEND, 1);
    // No handler is registered for this kind. After task 1 runs and is popped, the loop stops here
    // with PELK_E_BAD_PARAM.
    Append(op, OpTaskType::TASK_RESET_UNIQUE_HANDLE, 2);
    EXPECT_EQ(ex.ExecuteOp(&op), PELK_E_BAD_PARAM);
    ASSERT_EQ(op.taskQueue.size(), 1u);
    EXPECT_EQ(op.taskQueue.front()->taskType, OpTaskType::TASK_RESET_UNIQUE_HANDLE);
}

TEST(OpExecutorPoll, EndsOnCompletionFailureStopAndBound) {
    ScriptedExecutor ex;
    int polls = 0;
    // The test sets done on its third call, so the poll returns PELK_OK after exactly three tests.
    EXPECT_EQ(ex.Poll([&](bool &done) {
        done = ++polls == 3;
        return PELK_OK;
    }),
              PELK_OK);
    EXPECT_EQ(polls, 3);
    polls = 0;
    // A failing test ends the poll with its own result at the second call, without waiting for
    // done.
    EXPECT_EQ(ex.Poll([&](bool &) { return ++polls == 2 ? PELK_E_NET : PELK_OK; }), PELK_E_NET);
    EXPECT_EQ(polls, 2);  // no test after the failure

    // With a 50 ms bound and a test that never finishes, the poll gives up with PELK_E_NET, no
    // sooner than 50 ms.
    ex.SetWaitTimeOut(50);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ex.Poll([](bool &) { return PELK_OK; }), PELK_E_NET);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));

    // 0 removes the bound, so only the stop can end the next poll. The stopper waits until the
    // first test has run, so Stop lands during the poll and not before it.
    ex.SetWaitTimeOut(0);
    std::atomic<bool> polling{false};
    std::thread stopper([&] {
        while (!polling.load()) {
            std::this_thread::yield();
        }
        ex.Stop();
    });
    // A stop ends the poll with PELK_E_RETRY, unlike the bound's PELK_E_NET.
    EXPECT_EQ(ex.Poll([&](bool &) {
        polling.store(true);
        return PELK_OK;
    }),
              PELK_E_RETRY);
    stopper.join();
    // Stopped for good: the next wait ends before its first test.
    polls = 0;
    EXPECT_EQ(ex.Poll([&](bool &) {
        ++polls;
        return PELK_OK;
    }),
              PELK_E_RETRY);
    EXPECT_EQ(polls, 0);
}

TEST(OpExecutorStatus, AddsTheKeysTheMessageCarried) {
    ScriptedExecutor ex;
    // Each case gives the message's element count in its type and the keys it adds, taken as its
    // bytes over 8. For example, 800 INT8 give 100, 50 INT128 give 100, 100 FLOAT32 give 50, and 7
    // INT16 are 14 bytes, which count as 1.
    struct Case {
        PelkDataType type;
        uint32_t count;
        uint32_t keys;
    } cases[] = {
        {PELK_DATA_TYPE_UINT64, 100, 100}, {PELK_DATA_TYPE_INT8, 800, 100},
        {PELK_DATA_TYPE_INT128, 50, 100},  {PELK_DATA_TYPE_FLOAT32, 100, 50},
        {PELK_DATA_TYPE_INT16, 7, 1},
    };
    for (const Case &c : cases) {
        tagReqStatus record;
        // Starts nonzero so the test shows the keys are added to the record, not written over it.
        record.actualCount = 5;
        TransTask task(OpTaskType::TASK_RECV, 9);
        task.outputs.push_back(&record);
        PelkStatus status;
        status.count = c.count;
        PelkUserRequireDef header;
        header.tableId = 12;
        header.globalStep = 77;
        const uint32_t type = c.type;
        ex.SetTaskOutputRegStatusInfo(&task, status, type, header);
        EXPECT_EQ(record.actualCount, 5 + c.keys) << c.type;
        EXPECT_EQ(record.tableId, 12u);
        EXPECT_EQ(record.globalStep, 77);
    }
    TransTask none(OpTaskType::TASK_RECV, 9);
    PelkStatus status;
    status.count = 3;
    const uint32_t type = PELK_DATA_TYPE_UINT64;
    // A task without outputs has nowhere to write the status; the call only has to return.
    ex.SetTaskOutputRegStatusInfo(&none, status, type, PelkUserRequireDef());  // no outputs
}

// The lookup and update executors keep the links of a table that shares them: once the
// tag's teardown let go of the table, a road that still polls a link reaches a closed
// link, not freed memory.  The links go with the executor.
TEST(ExecutorLinks, ExecutorsKeepSharedLinksUntilTheyGo) {
    // A TCP link built from a spec but never initialised; the test only follows its lifetime
    // through the shared_ptr.
    const auto unlinked = [] {
        LinkSpec spec;
        spec.tag = "kept";
        spec.localRank = 0;
        spec.remoteRank = 1;
        return std::make_shared<TransportHeterogEventTcp>(spec);
    };
    // The table holds the only outside reference and is dropped right after init. The link must
    // then stay alive while the executor lives and expire once the executor is reset.
    const auto withExecutor = [&](const char *kind, const auto &init) {
        std::map<uint32_t, TransportSlot> table;
        table[1].link = unlinked();
        std::weak_ptr<TransportHeterog> watch = table[1].link;
        std::unique_ptr<OpExecutor> ex = init(table);
        ASSERT_NE(ex, nullptr) << kind;
        table.clear();
        EXPECT_FALSE(watch.expired()) << kind;
        ex.reset();
        EXPECT_TRUE(watch.expired()) << kind;
    };
    withExecutor("lookup", [](const std::map<uint32_t, TransportSlot> &table) {
        const std::unique_ptr<MrManager> noMr;
        // A null dispatcher and an empty memory-region manager are enough for Init here.
        auto ex = std::make_unique<OpRemoteLookUpExecutor>(noMr, nullptr, 0);
        return ex->Init(table, {{0, 1}}) == PELK_OK ? std::unique_ptr<OpExecutor>(std::move(ex))
                                                    : nullptr;
    });
    withExecutor("update", [](const std::map<uint32_t, TransportSlot> &table) {
        auto ex = std::make_unique<OpCollRemoteUpdateExecutor>();
        return ex->Init(table, {{0, 1}}, {1}, 1, false) == PELK_OK
                   ? std::unique_ptr<OpExecutor>(std::move(ex))
                   : nullptr;
    });
}

}  // namespace
}  // namespace op_executor_test
}  // namespace pelk
