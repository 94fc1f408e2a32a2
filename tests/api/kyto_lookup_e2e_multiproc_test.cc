// The device-cache lookup executor over its default message road between processes: a
// worker process (rank 1) sends each of two parameter-server processes (ranks 0 and 2,
// ids 0 and 1, on two simulated servers) its distinct keys; the servers answer through
// the exported message-passing calls with rows computed from the keys, and the worker
// recovers a row for every key, duplicates included.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api_fixture.h"
#include "comm/pelk_comm_base.h"
#include "es/kyto_op_remote_lookup_executor.h"
#include "es/op_task.h"
#include "es/pelk_comm_rpc.h"
#include "es_fixture.h"
#include "harness/multi_rank.h"
#include "pelk/pelk_es_api.h"

namespace kyto_lookup_e2e_multiproc_test {
namespace {

using namespace pelk;

// Each value is the exit code a rank returns when it stops at that phase, and 0 means the rank
// passed every check. RunCsJob is given STEP_INIT and STEP_FINALIZE for its own set-up and
// tear-down failures.
enum Step : int {
    STEP_INIT = 10,
    STEP_PROBE = 11,
    STEP_RECV = 12,
    STEP_ANSWER = 13,
    STEP_LOOKUP = 14,
    STEP_ROWS = 15,
    STEP_FINALIZE = 16,
};

// The worker's tasks are built with this tag, and the servers probe and answer with it, so all
// three ranks must use the same value.
constexpr int32_t kTag = 5;
// Floats per row. The worker's tasks state it in bytes as valueItemSize = kDim * 4.
constexpr uint32_t kDim = 3;
// Servers probe only for messages from this rank and send their answers back to it.
constexpr uint32_t kWorker = 1;

// The row is computed from the key alone, so the worker can check each answer without a shared
// table. For key 130 and k = 1 it gives 130 + 0.25 = 130.25, which float holds exactly.
float RowValue(int64_t key, uint32_t k) {
    return static_cast<float>(key % 1000) + 0.25F * static_cast<float>(k);
}

// A server answers one request of the worker with the rows of its keys.
int Serve(PelkCommRpc *comm) {
    void *msg = nullptr;
    PelkStatus status;
    // The 15-second deadline bounds the polling, so a request that never arrives ends with
    // STEP_PROBE instead of a hang.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    int32_t flag = 0;
    while (flag != 1) {
        if (std::chrono::steady_clock::now() > end ||
            PelkRPCImprobe(kWorker, kTag, comm, &flag, &msg, &status) != PELK_OK) {
            return STEP_PROBE;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    int32_t count = 0;
    // The count is in int64 elements. A failed query or an empty request ends as STEP_PROBE before
    // anything is received.
    if (PelkRPCGetCount(&status, PELK_DATA_TYPE_INT64, &count) != PELK_OK || count <= 0) {
        return STEP_PROBE;
    }
    std::vector<int64_t> keys(static_cast<size_t>(count));
    // The single request slot is used first for the receive and then for the answer's send. Each
    // wait must report exactly one completion.
    void *requests[1] = {nullptr};
    int32_t done = 0;
    int32_t index = 0;
    PelkStatus completed;
    if (PelkRPCImrecv(keys.data(), count, PELK_DATA_TYPE_INT64, &msg, &requests[0]) != PELK_OK ||
        PelkWaitSome(1, requests, &done, &index, &completed) != PELK_OK || done != 1) {
        return STEP_RECV;
    }
    // Rows are laid out key by key, kDim floats each, in the order the keys arrived. The worker
    // maps them back by that order.
    std::vector<float> rows;
    for (const int64_t key : keys) {
        for (uint32_t k = 0; k < kDim; ++k) {
            rows.push_back(RowValue(key, k));
        }
    }
    PelkUserRequireDef header;
    if (comm->Isend(rows.data(), rows.size(), PELK_DATA_TYPE_FLOAT32, kWorker, kTag, requests[0],
                    header) != PELK_OK ||
        PelkWaitSome(1, requests, &done, &index, &completed) != PELK_OK || done != 1) {
        return STEP_ANSWER;
    }
    return 0;
}

int Lookup(PelkCommBase *comm) {
    std::vector<int64_t> keys;
    for (size_t i = 0; i < 120; ++i) {
        // (i * 37) % 61 + 100 stays in 100..160, and i and i + 61 give the same key because 61 *
        // 37 is a multiple of 61. For example, i = 0 and i = 61 both give 100, so most keys
        // repeat.
        keys.push_back(static_cast<int64_t>((i * 37) % 61) + 100);  // repeated keys
    }
    std::vector<int64_t> keyTransfer(2 * keys.size() + 8, 0);
    // Both the transfer buffer and the output start at -1. RowValue is never negative for these
    // keys, so any row left unwritten fails the check.
    std::vector<float> valueTransfer(keys.size() * kDim, -1.0F);
    std::vector<float> out(keys.size() * kDim, -1.0F);
    // One envelope row per possible server, all marked as shared-memory events, so no row asks for
    // RDMA.
    std::vector<LookupEnvelopeTemplate> envelopes(PELK_ES_MAX_SERVERS);
    for (auto &row : envelopes) {
        row.commType = ES_COMM_TYPE_SHM_EVENT;
    }
    uint32_t tableId = 42;
    KytoOpRemoteLookUpExecutor exec;
    std::vector<uint32_t> servers = {0, 2};  // by dense index
    if (exec.Init(servers, 0) != PELK_OK) {
        return STEP_LOOKUP;
    }
    // Every task of the operator points at the same keys, buffers and envelope rows, so each later
    // task sees what the earlier ones left there.
    auto task = [&](OpTaskType kind) {
        auto t = std::make_unique<PartitionMapTask>(kind, kTag);
        t->keys = keys.data();
        t->value = out.data();
        t->keyMaxNum = keys.size();
        t->valueItemSize = kDim * 4;
        t->keyTransferMem = keyTransfer.data();
        t->valueTransferMem = valueTransfer.data();
        t->rdmaEnveInfosTransferMem = envelopes.data();
        t->comm = comm;
        t->tableIdAddr = &tableId;
        return t;
    };
    PelkOperator<EmbeddingServiceParam> op;
    op.param_.keyNum = keys.size();
    // Keys are reduced first, then the distinct keys are sent, then the answers are awaited.
    for (OpTaskType kind :
         {OpTaskType::TASK_KEY_REDUCE, OpTaskType::TASK_SEND, OpTaskType::TASK_RECV}) {
        op.taskQueue.push_back(task(kind));
    }
    if (exec.ExecuteOp(&op) != PELK_OK) {
        return STEP_LOOKUP;
    }
    auto recover = task(OpTaskType::TASK_RECOVER_VALUE);
    // The predicate answers false for every index it is given.
    if (exec.QcpuRecoverValue(*recover, [](uint32_t) { return false; }) != PELK_OK) {
        return STEP_ROWS;
    }
    // Every input position is checked, duplicates included, so each repeated key must receive its
    // row too.
    for (size_t i = 0; i < keys.size(); ++i) {
        for (uint32_t k = 0; k < kDim; ++k) {
            if (out[i * kDim + k] != RowValue(keys[i], k)) {
                return STEP_ROWS;
            }
        }
    }
    return 0;
}

TEST(KytoLookupAcrossProcesses, TwoServersAnswerThroughTheExportedCalls) {
    pelk_test::PortBlock ports(24);  // device ports base + r, host ports base + 16 + r
    const int base = ports.Port(1);
    // Ranks 0, 1 on server 0 and 2 (and an unused 3) on server 1.
    const std::string table = es_fixture::RankTable(2, 2, base);
    const std::string roles = es_fixture::RoleTable(2, base, {{0, 0}, {1, 2}}, {{0, 1}});
    auto results =
        es_fixture::RunCsJob(3, {{"PELK_CONNECT_TIMEOUT", "20"}}, table, roles, STEP_INIT,
                             STEP_FINALIZE, [&](int rank, PelkCommBase *comm) {
                                 return static_cast<uint32_t>(rank) == kWorker
                                            ? Lookup(comm)
                                            : Serve(dynamic_cast<PelkCommRpc *>(comm));
                             });
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
}

}  // namespace
}  // namespace kyto_lookup_e2e_multiproc_test
