// The device-cache update executor over its default message road between processes: a
// worker process (rank 1) sends each of two parameter-server processes (ranks 0 and 2,
// ids 0 and 1, on two simulated servers) its distinct keys and their summed rows; each
// server takes both messages through the exported calls, checks every row against the
// sum of the worker's input rows of its key, and answers with one byte.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api_fixture.h"
#include "comm/pelk_comm_base.h"
#include "es/kyto_op_remote_update_executor.h"
#include "es/op_task.h"
#include "es/pelk_comm_rpc.h"
#include "es_fixture.h"
#include "harness/multi_rank.h"
#include "pelk/pelk_es_api.h"

namespace kyto_update_e2e_multiproc_test {
namespace {

using namespace pelk;

// Exit codes that each process returns: zero on success, otherwise the step at which it failed, so
// the joined results show where a rank stopped.
enum Step : int {
    STEP_INIT = 10,
    STEP_PROBE = 11,
    STEP_RECV = 12,
    STEP_SUMS = 13,
    STEP_ANSWER = 14,
    STEP_UPDATE = 15,
    STEP_FINALIZE = 16,
};

// Tag on every message between worker and servers, in both directions.
constexpr int32_t kTag = 11;
constexpr uint32_t kDim = 2;
constexpr uint32_t kWorker = 1;

// The worker's input, the same in every process: repeated keys and their rows.
struct Input {
    std::vector<int64_t> keys;
    std::vector<float> rows;
    // Since 37 and 51 share no factor, the 100 keys run over 100..150 and positions i and i+51 (i
    // up to 48) share a key: 51 distinct keys, 49 of them twice and 2 once.
    Input() {
        for (size_t i = 0; i < 100; ++i) {
            keys.push_back(static_cast<int64_t>((i * 37) % 51) + 100);
        }
        for (size_t i = 0; i < keys.size() * kDim; ++i) {
            rows.push_back(static_cast<float>(i % 13) + 0.25F);
        }
    }
    // Sums each key's rows in input order. For key 100 (positions 0 and 51), elements 0,1 and
    // 102,103 give 0.25+11.25=11.5 and 1.25+12.25=13.5.
    std::map<int64_t, std::vector<float>> Sums() const {
        std::map<int64_t, std::vector<float>> sums;
        for (size_t i = 0; i < keys.size(); ++i) {
            auto &row = sums[keys[i]];
            // The row is zero-filled only on first sight of a key; later calls to resize leave its
            // sums unchanged.
            row.resize(kDim, 0.0F);
            for (uint32_t k = 0; k < kDim; ++k) {
                row[k] += rows[i * kDim + k];
            }
        }
        return sums;
    }
};

// Takes the next message of the worker whole, as bytes.
bool Take(PelkCommRpc *comm, std::vector<uint8_t> &bytes) {
    void *msg = nullptr;
    PelkStatus status;
    // Polls the probe every millisecond for up to 15 seconds; a timeout or a failed probe gives
    // up.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    int32_t flag = 0;
    while (flag != 1) {
        if (std::chrono::steady_clock::now() > end ||
            PelkRPCImprobe(kWorker, kTag, comm, &flag, &msg, &status) != PELK_OK) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    int32_t count = 0;
    // Counting in INT8 makes the count the message's length in bytes; an empty message is refused.
    if (PelkRPCGetCount(&status, PELK_DATA_TYPE_INT8, &count) != PELK_OK || count <= 0) {
        return false;
    }
    bytes.assign(static_cast<size_t>(count), 0);
    void *requests[1] = {nullptr};
    int32_t done = 0;
    int32_t index = 0;
    PelkStatus completed;
    // The matched message is received into the sized buffer, and the single request must be
    // completed by the wait.
    return PelkRPCImrecv(bytes.data(), count, PELK_DATA_TYPE_INT8, &msg, &requests[0]) == PELK_OK &&
           PelkWaitSome(1, requests, &done, &index, &completed) == PELK_OK && done == 1;
}

int Serve(PelkCommRpc *comm) {
    std::vector<uint8_t> keyBytes;
    std::vector<uint8_t> rowBytes;
    // The key message comes first, then the row message; the order of the two calls must match the
    // worker's sends.
    if (!Take(comm, keyBytes) || !Take(comm, rowBytes)) {
        return STEP_RECV;
    }
    // Keys are 8-byte integers and each row is kDim 4-byte floats, so the row message must hold
    // exactly kDim floats per key.
    const size_t n = keyBytes.size() / 8;
    if (n == 0 || rowBytes.size() != n * kDim * 4) {
        return STEP_RECV;
    }
    const auto sums = Input().Sums();
    std::set<int64_t> seen;
    for (size_t i = 0; i < n; ++i) {
        int64_t key = 0;
        std::memcpy(&key, keyBytes.data() + 8 * i, 8);
        std::vector<float> row(kDim);
        std::memcpy(row.data(), rowBytes.data() + i * kDim * 4, kDim * 4);
        const auto it = sums.find(key);
        // Each key must appear once in the message, be one of the input keys, and carry exactly
        // its summed row; the float comparison is exact.
        if (!seen.insert(key).second || it == sums.end() || it->second != row) {
            return STEP_SUMS;
        }
    }
    uint8_t answer = 1;
    void *requests[1] = {nullptr};
    int32_t done = 0;
    int32_t index = 0;
    PelkStatus completed;
    PelkUserRequireDef header;
    // The one-byte answer goes back to the worker on the same tag, and the send must complete
    // before the server reports success.
    if (comm->Isend(&answer, 1, PELK_DATA_TYPE_INT8, kWorker, kTag, requests[0], header) !=
            PELK_OK ||
        PelkWaitSome(1, requests, &done, &index, &completed) != PELK_OK || done != 1) {
        return STEP_ANSWER;
    }
    return 0;
}

int Update(PelkCommBase *comm) {
    Input in;
    // The key scratch area holds keyNum plus half as many entries plus one: 100 + 50 + 1 = 151.
    std::vector<int64_t> keyTransfer(in.keys.size() + in.keys.size() / 2 + 1, 0);
    std::vector<float> valueTransfer(in.keys.size() * kDim, 0.0F);
    std::vector<PelkEsRdmaInfoForUpdate> envelopes(PELK_ES_MAX_SERVERS);
    for (auto &row : envelopes) {
        row.commType = ES_COMM_TYPE_SHM_EVENT;
    }
    // Table id and global step are handed to every task by address, so they must outlive
    // ExecuteOp.
    uint32_t tableId = 8;
    int64_t globalStep = 1234;
    KytoOpRemoteUpdateExecutor exec;
    std::vector<uint32_t> servers = {0, 2};  // by dense index
    if (exec.Init(servers) != PELK_OK) {
        return STEP_UPDATE;
    }
    // Sets the fields shared by all three tasks and returns the same task pointer so it can be
    // queued directly.
    auto fill = [&](auto t, OpTaskType kind) {
        t->taskType = kind;
        t->tag = kTag;
        t->keys = in.keys.data();
        t->value = in.rows.data();
        t->keyNum = in.keys.size();
        t->valueItemSize = kDim * 4;
        t->keyTransferMem = keyTransfer.data();
        t->valueTransferMem = valueTransfer.data();
        t->rdmaEnveInfosTransferMem = envelopes.data();
        t->comm = comm;
        t->tableIdAddr = &tableId;
        t->globalStepAddr = &globalStep;
        return t;
    };
    PelkOperator<EmbeddingServiceParam> op;
    op.param_.keyNum = in.keys.size();
    // Tasks run in queue order: key reduction, then the update, then the reset of the unique
    // handle.
    op.taskQueue.push_back(
        fill(std::make_unique<KeyReduceTask>(), OpTaskType::TASK_UPDATE_KEY_REDUCE));
    op.taskQueue.push_back(fill(std::make_unique<ReduceSumTask>(), OpTaskType::TASK_KYTO_UPDATE));
    op.taskQueue.push_back(
        fill(std::make_unique<ReduceSumTask>(), OpTaskType::TASK_RESET_UNIQUE_HANDLE));
    return exec.ExecuteOp(&op) == PELK_OK ? 0 : static_cast<int>(STEP_UPDATE);
}

TEST(KytoUpdateAcrossProcesses, TwoServersTakeTheirSumsThroughTheExportedCalls) {
    pelk_test::PortBlock ports(24);  // device ports base + r, host ports base + 16 + r
    const int base = ports.Port(1);
    // Ranks 0, 1 on server 0 and 2 (and an unused 3) on server 1.
    const std::string table = es_fixture::RankTable(2, 2, base);
    const std::string roles = es_fixture::RoleTable(2, base, {{0, 0}, {1, 2}}, {{0, 1}});
    auto results =
        es_fixture::RunCsJob(3, {{"PELK_CONNECT_TIMEOUT", "20"}}, table, roles, STEP_INIT,
                             STEP_FINALIZE, [&](int rank, PelkCommBase *comm) {
                                 // Rank 1 drives the update and each other rank serves; the
                                 // callback's return value becomes that process's exit code.
                                 return static_cast<uint32_t>(rank) == kWorker
                                            ? Update(comm)
                                            : Serve(dynamic_cast<PelkCommRpc *>(comm));
                             });
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
}

}  // namespace
}  // namespace kyto_update_e2e_multiproc_test
