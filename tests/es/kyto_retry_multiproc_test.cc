// The device-cache executors' failed steps between processes (the job of
// tests/api/kyto_e2e_job.h, server rank 0 over shared-memory links, ranks 2 and 3 over
// TCP): the runtime refusing memory or the server ids, and a send that fails at the
// second server.  Each failed step answers its code and stays queued, the next call
// runs it, and every server gets its slice exactly once: a server takes one lookup slice
// and two updates, then finds the worker's closing message next on both tags, where a
// slice sent again would stand.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "es/kyto_message_road.h"
#include "kyto_e2e_job.h"
#include "runtime_testing/runtime_control.h"

namespace kyto_retry_multiproc_test {
namespace {

using namespace kyto_e2e;

// The communicator's own road, with one send (by its index since Arm) failing once.
class FailingRoad final : public KytoMessageRoad {
public:
    void Arm(int failAt) {
        failAt_ = failAt;
        sends_ = 0;
    }
    PelkResult Isend(void *comm, void *buf, uint64_t count, PelkDataType type, uint32_t peer,
                     int32_t tag, const PelkUserRequireDef &header,
                     PelkRequestInfo *&request) override {
        if (sends_++ == failAt_) {
            failAt_ = -1;
            return PELK_E_NET;
        }
        return inner_.Isend(comm, buf, count, type, peer, tag, header, request);
    }
    PelkResult Improbe(void *comm, uint32_t src, int32_t tag, int32_t &flag,
                       PelkMessageInfoDef *&msg, PelkStatus &status) override {
        return inner_.Improbe(comm, src, tag, flag, msg, status);
    }
    PelkResult Imrecv(void *buf, uint64_t count, PelkDataType type, PelkMessageInfoDef *msg,
                      PelkRequestInfo *&request) override {
        return inner_.Imrecv(buf, count, type, msg, request);
    }
    PelkResult Test(PelkRequestInfo *request, bool &done) override {
        return inner_.Test(request, done);
    }
    void Discard(PelkMessageInfoDef *msg) override { inner_.Discard(msg); }

private:
    KytoMessageRoad &inner_ = DefaultKytoMessageRoad();
    int failAt_ = -1;
    int sends_ = 0;
};

const uint8_t kBye[3] = {'b', 'y', 'e'};

// The queued task fails with the runtime call refused once, stays queued, and runs on the
// next call.
template <typename Exec>
bool RefusedOnceThenRuns(Exec &exec, Op &op, const char *call) {
    runtime_testing::FailCall(call, PELK_E_DEVICE_RUNTIME, 1);
    const PelkResult refused = exec.ExecuteOp(&op);
    runtime_testing::ClearFaults();
    if (refused != PELK_E_DEVICE_RUNTIME || op.taskQueue.size() != 1) {
        ADD_FAILURE() << call << ": answered " << refused << " with " << op.taskQueue.size()
                      << " tasks queued";
        return false;
    }
    return true;
}

// The queued send fails at send `failAt` (answering 20, the task kept) and the next call
// finishes it.
template <typename Exec>
bool SendFailsOnceThenRuns(Exec &exec, Op &op, FailingRoad &road, int failAt) {
    road.Arm(failAt);
    const PelkResult failed = exec.ExecuteOp(&op);
    road.Arm(-1);
    if (failed != PELK_E_RETRY || op.taskQueue.size() != 1) {
        ADD_FAILURE() << "send " << failAt << ": answered " << failed;
        return false;
    }
    const PelkResult retried = exec.ExecuteOp(&op);
    if (retried != PELK_OK || !op.taskQueue.empty()) {
        ADD_FAILURE() << "send " << failAt << ": the retry answered " << retried;
        return false;
    }
    return true;
}

int WorkerRetries(PelkCommBase *comm) {
    Transfer x;
    uint32_t tableId = 42;
    int64_t globalStep = 7;
    for (auto &row : x.lookupRows) {
        row.commType = ES_COMM_TYPE_SHM_EVENT;
    }
    for (auto &row : x.updateRows) {
        row.commType = ES_COMM_TYPE_SHM_EVENT;
    }
    FailingRoad road;
    std::vector<uint32_t> servers = ServerRanks();
    KytoOpRemoteLookUpExecutor lookup;
    KytoOpRemoteUpdateExecutor update;
    if (lookup.Init(servers, 0) != PELK_OK || update.Init(servers) != PELK_OK) {
        return STEP_INIT;
    }
    lookup.SetMessageRoad(&road);
    update.SetMessageRoad(&road);

    // Lookup: one send per server; the second (server id 1, rank 0, shared memory) fails.
    LookupBatch b(kLookupModes[0]);
    Op op;
    op.param_.keyNum = b.input.size();
    auto task = [&](OpTaskType kind) {
        return std::unique_ptr<OpTask>(LookupTask(b, x, comm, kind, &tableId, false));
    };
    op.taskQueue.push_back(task(OpTaskType::TASK_KEY_REDUCE));
    if (!RefusedOnceThenRuns(lookup, op, "orlaMalloc") ||
        !RefusedOnceThenRuns(lookup, op, "orlaGetBatchPsIds") || lookup.ExecuteOp(&op) != PELK_OK) {
        return STEP_LOOKUP;
    }
    op.taskQueue.push_back(task(OpTaskType::TASK_SEND));
    if (!SendFailsOnceThenRuns(lookup, op, road, 1) ||
        RunOne(lookup, op, task(OpTaskType::TASK_RECV)) != PELK_OK) {
        return STEP_LOOKUP;
    }
    auto recover = LookupTask(b, x, comm, OpTaskType::TASK_RECOVER_VALUE, &tableId, false);
    if (lookup.QcpuRecoverValue(*recover, [](uint32_t) { return false; }) != PELK_OK) {
        return STEP_ROWS;
    }
    for (size_t i = 0; i < b.input.size(); ++i) {
        for (uint32_t k = 0; k < kDim; ++k) {
            if (b.out[i * kDim + k] != RowValue(b.input[i], k)) {
                ADD_FAILURE() << "row of key " << i;
                return STEP_ROWS;
            }
        }
    }
    if (RunOne(lookup, op, task(OpTaskType::TASK_RESET_UNIQUE)) != PELK_OK) {
        return STEP_LOOKUP;
    }

    // Update: keys then rows per server; round 0 fails the second server's keys, round 1
    // its rows (after its keys went out).
    for (int round = 0; round < 2; ++round) {
        const UpdateInput in(round);
        Op uop;
        uop.param_.keyNum = in.keys.size();
        auto step = [&](OpTaskType kind) {
            return UpdateTask(std::make_unique<ReduceSumTask>(kind), kind, in, x, comm, &tableId,
                              &globalStep, false);
        };
        uop.taskQueue.push_back(UpdateTask(std::make_unique<KeyReduceTask>(),
                                           OpTaskType::TASK_UPDATE_KEY_REDUCE, in, x, comm,
                                           &tableId, &globalStep, false));
        if (round == 0 && (!RefusedOnceThenRuns(update, uop, "orlaMalloc") ||
                           !RefusedOnceThenRuns(update, uop, "orlaGetBatchPsIds"))) {
            return STEP_UPDATE;
        }
        if (update.ExecuteOp(&uop) != PELK_OK ||
            RunOne(update, uop, step(OpTaskType::TASK_REDUCE_SUM)) != PELK_OK) {
            return STEP_UPDATE;
        }
        uop.taskQueue.push_back(step(OpTaskType::TASK_UPDATE_SEND_REQUEST));
        if (!SendFailsOnceThenRuns(update, uop, road, round == 0 ? 2 : 3) ||
            RunOne(update, uop, step(OpTaskType::TASK_UPDATE_RECV_RESPONSE)) != PELK_OK ||
            RunOne(update, uop, step(OpTaskType::TASK_RESET_UNIQUE_HANDLE)) != PELK_OK) {
            return STEP_UPDATE;
        }
    }

    // The closing message on both tags, behind everything sent before on that link.
    auto *rpc = dynamic_cast<PelkCommRpc *>(comm);
    if (rpc == nullptr) {
        return STEP_FINALIZE;
    }
    for (const uint32_t server : servers) {
        for (const int32_t tag : {Tags().lookup, Tags().update}) {
            void *request = nullptr;
            PelkUserRequireDef header;
            if (rpc->Isend(const_cast<uint8_t *>(kBye), sizeof(kBye), PELK_DATA_TYPE_INT8, server,
                           tag, request, header) != PELK_OK ||
                !WaitOne(request)) {
                return STEP_FINALIZE;
            }
        }
    }
    return 0;
}

int ServeRetries(PelkCommRpc *comm, uint32_t me) {
    const uint32_t id = ServerIdOf(me);
    if (!SetUpWorkersPartition()) {
        return STEP_KEYS;
    }
    const LookupBatch b(kLookupModes[0]);
    std::vector<uint8_t> entries;
    std::vector<int64_t> keys;
    if (!TakeBytes(comm, Tags().lookup, 8, entries)) {
        return STEP_KEYS;
    }
    if (!CheckLookupKeys(b, id, entries.data(), entries.size() / 8, keys)) {
        ADD_FAILURE() << "server " << id << ": lookup keys";
        return STEP_CHECK;
    }
    const std::vector<float> rows = RowsOf(keys);
    if (!Answer(comm, me, Tags().lookup, rows.data(), rows.size() * 4, false)) {
        return STEP_ANSWER;
    }
    for (int round = 0; round < 2; ++round) {
        std::vector<uint8_t> keyBytes;
        std::vector<uint8_t> rowBytes;
        if (!TakeBytes(comm, Tags().update, 1, keyBytes) ||
            !TakeBytes(comm, Tags().update, 1, rowBytes)) {
            return STEP_KEYS;
        }
        if (!CheckUpdate(UpdateInput(round), id, keyBytes, rowBytes)) {
            ADD_FAILURE() << "server " << id << ": update round " << round;
            return STEP_CHECK;
        }
        const uint8_t answer = 1;
        if (!Answer(comm, me, Tags().update, &answer, 1, false)) {
            return STEP_ANSWER;
        }
    }
    for (const int32_t tag : {Tags().lookup, Tags().update}) {
        std::vector<uint8_t> next;
        if (!TakeBytes(comm, tag, 1, next)) {
            return STEP_KEYS;
        }
        if (next != std::vector<uint8_t>(kBye, kBye + sizeof(kBye))) {
            ADD_FAILURE() << "server " << id << " tag " << tag << ": a slice came again";
            return STEP_CHECK;
        }
    }
    return 0;
}

TEST(KytoRetriesAcrossProcesses, RefusedRuntimeCallsAndAFailedSendGiveEachServerItsSliceOnce) {
    pelk_test::PortBlock ports(24);  // device ports base + r, host ports base + 16 + r
    UseTagsOf(ports);
    const int base = ports.Port(1);
    const std::string table = es_fixture::RankTable(2, 2, base);
    const std::string roles =
        es_fixture::RoleTable(2, base, {{0, 0}, {1, 2}, {2, 3}}, {{0, static_cast<int>(kWorker)}});
    auto results = es_fixture::RunCsJob(
        kRanks, {{"PELK_CONNECT_TIMEOUT", "30"}, {"PELK_PROTOCOL_TYPE", "TCP"}}, table, roles,
        STEP_INIT, STEP_FINALIZE, [&](int rank, PelkCommBase *comm) {
            const uint32_t me = static_cast<uint32_t>(rank);
            if (!RegisterShmLinks(comm, me)) {
                return static_cast<int>(STEP_SHM);
            }
            return me == kWorker ? WorkerRetries(comm)
                                 : ServeRetries(dynamic_cast<PelkCommRpc *>(comm), me);
        });
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
}

}  // namespace
}  // namespace kyto_retry_multiproc_test
