// Host steps of the device-cache update executor in one process: the key reduce and the
// reduce-sum of an update, paired keys, and the refusals.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <numeric>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "es/es_kv_summary.h"
#include "es/es_utils.h"
#include "es/float_high_speed_move.h"
#include "es/kyto_op_remote_lookup_executor.h"
#include "es/kyto_op_remote_update_executor.h"
#include "es/kyto_test_support.h"
#include "kyto_executor_helpers.h"
#include "log_testing/log_capture.h"
#include "pelk/pelk_constants.h"
#include "runtime/orla_partition.h"
#include "runtime_testing/runtime_control.h"

namespace kyto_executor_test {
namespace {

// ---------------------------------------------------------------------------------------
// Update key reduce and reduce-sum

struct UpdateBatch {
    // keys and rows are the caller's input. keyTransfer and valueTransfer are the executor's
    // output slices, and dim is the number of floats per row.
    std::vector<int64_t> keys;
    std::vector<float> rows;
    std::vector<int64_t> keyTransfer;
    std::vector<float> valueTransfer;
    uint32_t dim = 2;

    UpdateBatch(std::vector<int64_t> k, uint32_t d) : keys(std::move(k)), dim(d) {
        const size_t n = keys.size();
        // Row values follow (i % 17) + 0.5, so neighbouring rows differ and the sums are easy to
        // trace; for example, rows[0] = 0.5 and rows[2] = 2.5.
        for (size_t i = 0; i < n * dim; ++i) {
            rows.push_back(static_cast<float>(i % 17) + 0.5F);
        }
        // keyTransfer has n key slots, plus n/2 + 1 int64 slots, which is room for at least n
        // int32s. The exported-method test reads the mapping entries there, starting at int64 slot
        // n. Both buffers are prefilled with markers (-1 and 123), so unwritten or cleared slots
        // stand out.
        keyTransfer.assign(n + n / 2 + 1, -1);
        valueTransfer.assign(n * dim, 123.0F);
    }

    // The task record type is a template parameter, so one helper builds both KeyReduceTask and
    // ReduceSumTask. valueItemSize is the row size in bytes, dim × 4.
    template <typename T>
    std::unique_ptr<T> Task(OpTaskType kind) {
        auto t = std::make_unique<T>();
        t->taskType = kind;
        t->tag = 9;
        t->keys = keys.data();
        t->value = rows.data();
        t->keyNum = keys.size();
        t->valueItemSize = dim * 4;
        t->keyTransferMem = keyTransfer.data();
        t->valueTransferMem = valueTransfer.data();
        return t;
    }
};

// Checks that every server's slice holds its distinct keys in first-occurrence order with
// the sums of their rows.
void ExpectReducedSlices(const KytoOpRemoteUpdateExecutor &exec, const UpdateBatch &b) {
    // First this recomputes the expected layout from PsIdOf. For each server it records the order
    // in which each key first appears and the sum of its rows.
    const uint32_t servers = exec.PsSize();
    std::vector<std::vector<int64_t>> order(servers);
    std::vector<std::map<int64_t, std::vector<float>>> sums(servers);
    std::vector<uint64_t> keysOfServer(servers, 0);
    for (size_t i = 0; i < b.keys.size(); ++i) {
        const uint32_t s = static_cast<uint32_t>(PsIdOf(b.keys[i]));
        ++keysOfServer[s];
        auto &sum = sums[s][b.keys[i]];
        if (sum.empty()) {
            order[s].push_back(b.keys[i]);
            sum.assign(b.dim, 0.0F);
        }
        for (uint32_t k = 0; k < b.dim; ++k) {
            sum[k] += b.rows[i * b.dim + k];
        }
    }
    uint64_t offset = 0;
    for (uint32_t s = 0; s < servers; ++s) {
        SCOPED_TRACE("server " + std::to_string(s));
        EXPECT_EQ(exec.PsOffsets()[s], offset);
        EXPECT_EQ(exec.PsSlices()[s].offset, offset);
        ASSERT_EQ(exec.PsUniqueNums()[s], order[s].size());
        EXPECT_EQ(exec.PsSlices()[s].count, order[s].size());
        for (size_t j = 0; j < order[s].size(); ++j) {
            const uint64_t slot = offset + j;
            ASSERT_EQ(b.keyTransfer[slot], order[s][j]);
            for (uint32_t k = 0; k < b.dim; ++k) {
                EXPECT_FLOAT_EQ(b.valueTransfer[slot * b.dim + k], sums[s][order[s][j]][k]);
            }
        }
        // Offsets advance by the number of key occurrences, repeats included, not by distinct
        // keys, so a server's slice can hold its keys even if none repeat.
        offset += keysOfServer[s];  // a slice has room for every key of its server
    }
}

TEST(KytoUpdateReduceSum, WorkedExampleLayout) {
    SetupPartition(2);
    // d[0] and d[2] go to server 0, and d[1] goes to server 1.
    const std::vector<int64_t> d = KeysOnServers({0, 1, 0});  // "7", "5", "9"
    UpdateBatch b({d[0], d[1], d[0], d[2]}, 2);
    b.rows = {1, 2, 10, 20, 100, 200, 1000, 2000};
    KytoOpRemoteUpdateExecutor exec;
    std::vector<uint32_t> ranks = {0, 1};
    ASSERT_EQ(exec.Init(ranks), PELK_OK);
    Op op;
    op.param_.keyNum = 4;
    Push(op, b.Task<KeyReduceTask>(OpTaskType::TASK_UPDATE_KEY_REDUCE));
    Push(op, b.Task<ReduceSumTask>(OpTaskType::TASK_REDUCE_SUM));
    ASSERT_EQ(exec.ExecuteOp(&op), PELK_OK);
    // Server 0 has 3 key occurrences (d0, d0, d2), so server 1's slice starts at 3. The distinct
    // counts are 2 and 1.
    EXPECT_EQ(exec.PsOffsets(), (std::vector<uint64_t>{0, 3}));
    EXPECT_EQ(exec.PsUniqueNums(), (std::vector<uint32_t>{2, 1}));
    EXPECT_EQ(b.keyTransfer[0], d[0]);
    EXPECT_EQ(b.keyTransfer[1], d[2]);
    EXPECT_EQ(b.keyTransfer[3], d[1]);
    // d0's rows are summed as 1+100 and 2+200, and d2's row is taken as it is. d1 sits at slot 3,
    // so its row is at valueTransfer[6..7].
    EXPECT_EQ(std::vector<float>(b.valueTransfer.begin(), b.valueTransfer.begin() + 4),
              (std::vector<float>{101, 202, 1000, 2000}));
    EXPECT_EQ(b.valueTransfer[6], 10);
    EXPECT_EQ(b.valueTransfer[7], 20);
    // The key reduce recorded the same slices from the mappers.
    EXPECT_EQ(exec.PsSlices()[0].count, 2U);
    EXPECT_EQ(exec.PsSlices()[1].offset, 3U);
    EXPECT_EQ(exec.PsSlices()[1].count, 1U);
    const int32_t *matrix = exec.MappingMatrix();
    // Each input key maps to its slot: d0→0, d1→3, d0→0, d2→1.
    EXPECT_EQ(std::vector<int32_t>(matrix, matrix + 4), (std::vector<int32_t>{0, 3, 0, 1}));
}

TEST(KytoUpdateReduceSum, RepeatedUpdatesStartFromEmptyMaps) {
    const uint32_t servers = 3;
    SetupPartition(servers);
    KytoOpRemoteUpdateExecutor exec;
    std::vector<uint32_t> ranks = {2, 0, 5};
    ASSERT_EQ(exec.Init(ranks), PELK_OK);
    // Two different batches, each reduced twice (a retried reduce), without a send between:
    // keys left in the maps by the earlier reduce must not place rows in stale slots.
    for (const size_t n : {200U, 64U}) {
        for (uint32_t dim : {3U, 300U}) {
            SCOPED_TRACE(std::to_string(n) + " keys, dim " + std::to_string(dim));
            UpdateBatch b(KeysWithRepeats(n, n / 3 + 1), dim);
            for (int round = 0; round < 2; ++round) {
                // valueTransfer is zeroed before each round, so a value left from an earlier round
                // could not pass as a correct sum.
                std::fill(b.valueTransfer.begin(), b.valueTransfer.end(), 0.0F);
                Op op;
                op.param_.keyNum = n;
                Push(op, b.Task<KeyReduceTask>(OpTaskType::TASK_UPDATE_KEY_REDUCE));
                Push(op, b.Task<ReduceSumTask>(OpTaskType::TASK_REDUCE_SUM));
                // The reset step runs after each reduce. The second round repeats the same batch,
                // which checks that a retried reduce still fills the same slots.
                Push(op, b.Task<ReduceSumTask>(OpTaskType::TASK_RESET_UNIQUE_HANDLE));
                ASSERT_EQ(exec.ExecuteOp(&op), PELK_OK);
                ExpectReducedSlices(exec, b);
            }
        }
    }
}

TEST(KytoUpdateReduceSum, FirstReduceAfterInitClearsTheValueBuffer) {
    SetupPartition(1);
    KytoOpRemoteUpdateExecutor exec;
    std::vector<uint32_t> ranks = {0};
    ASSERT_EQ(exec.Init(ranks), PELK_OK);
    UpdateBatch b({4, 4}, 2);
    Op sizing;  // sizes the server-id buffer
    sizing.param_.keyNum = 2;
    ASSERT_EQ(exec.ExecuteOp(&sizing), PELK_OK);
    std::unique_ptr<ReduceSumTask> t = b.Task<ReduceSumTask>(OpTaskType::TASK_REDUCE_SUM);
    // ReduceSum is called directly, without a key reduce first, after the empty op has sized the
    // executor's buffers.
    ASSERT_EQ(exec.ReduceSum(t.get()), PELK_OK);
    // One distinct key: row 1 is past the reduced rows and was zeroed by the clear.
    EXPECT_EQ(b.valueTransfer[2], 0.0F);
    b.valueTransfer[2] = 77.0F;
    ASSERT_EQ(exec.ReduceSum(t.get()), PELK_OK);
    EXPECT_EQ(b.valueTransfer[2], 77.0F);  // cleared once per Init
    // The second call rewrites slot 0 instead of adding to it: 0.5 + 2.5 = 3.0, not 6.0.
    EXPECT_EQ(b.valueTransfer[0], b.rows[0] + b.rows[2]);
}

// With withIndices set, the caller supplies the mapping, the slices and their counts, and the
// executor must use those arrays themselves, as the pointer checks below show.
TEST(KytoUpdateKeyReduce, PairedTakesTheCallersArrays) {
    KytoOpRemoteUpdateExecutor exec;
    std::vector<uint32_t> ranks = {0, 1};
    ASSERT_EQ(exec.Init(ranks), PELK_OK);
    UpdateBatch b({1, 2, 3}, 1);
    std::vector<int32_t> indices = {0, 1, 2};
    std::vector<PsBufferInfo> seg = {{0, 1}, {1, 2}};
    uint64_t numUniqued = 3;
    uint64_t segNum = 3;
    auto task = b.Task<KeyReduceTask>(OpTaskType::TASK_UPDATE_KEY_REDUCE);
    task->withIndices = 1;
    task->indices = indices.data();
    task->numUniqued = &numUniqued;
    task->psSeg = seg.data();
    task->psSegNum = &segNum;
    Op op;
    op.param_.keyNum = 3;
    Push(op, std::move(task));
    // No partition map is set up: the paired road must not need one.
    EXPECT_EQ(exec.ExecuteOp(&op), PELK_E_BAD_PARAM);  // psSegNum 3 != 2 servers
    segNum = 2;
    ASSERT_EQ(exec.ExecuteOp(&op), PELK_OK);
    EXPECT_EQ(exec.PsSlices(), seg.data());
    EXPECT_EQ(exec.MappingMatrix(), indices.data());

    // withIndices is set but none of the caller arrays are, which the executor must refuse with
    // PELK_E_PTR.
    auto nullTask = b.Task<KeyReduceTask>(OpTaskType::TASK_UPDATE_KEY_REDUCE);
    nullTask->withIndices = 1;
    Push(op, std::move(nullTask));
    EXPECT_EQ(exec.ExecuteOp(&op), PELK_E_PTR);
}

TEST(KytoUpdateKeyReduce, RefusedIdsAndRuntimeFailures) {
    KytoOpRemoteUpdateExecutor exec;
    std::vector<uint32_t> ranks = {0, 1};
    ASSERT_EQ(exec.Init(ranks), PELK_OK);
    UpdateBatch b({1, 2, 3, 4, 5, 6, 7, 8}, 1);
    Op op;
    op.param_.keyNum = b.keys.size();
    Push(op, b.Task<KeyReduceTask>(OpTaskType::TASK_UPDATE_KEY_REDUCE));
    runtime_testing::ClearPartitionMap();
    // The same queued task is reused: each refusal leaves it in the queue, as checked after the
    // device failure below.
    EXPECT_EQ(exec.ExecuteOp(&op), PELK_E_NOT_READY);  // no partition map
    SetupPartition(2);
    // The injected runtime failure fires once, so only the next ExecuteOp sees it.
    runtime_testing::FailCall("orlaGetBatchPsIds", PELK_E_DEVICE_RUNTIME, 1);
    EXPECT_EQ(exec.ExecuteOp(&op), PELK_E_DEVICE_RUNTIME);
    ASSERT_EQ(op.taskQueue.size(), 1U);
    SetupPartition(5);  // ids up to 4 for 2 servers
    EXPECT_EQ(exec.ExecuteOp(&op), PELK_E_BAD_PARAM);
    auto reduce = b.Task<ReduceSumTask>(OpTaskType::TASK_REDUCE_SUM);
    // After the refused reduce, the executor holds no valid layout, so a ReduceSum on its own is
    // also refused.
    EXPECT_EQ(exec.ReduceSum(reduce.get()), PELK_E_BAD_PARAM);
    SetupPartition(2);
    EXPECT_EQ(exec.ExecuteOp(&op), PELK_OK);

    // Missing buffers, a kind without a handler, a record of another class.
    for (const char *which : {"keyTransferMem", "valueTransferMem", "keys", "value"}) {
        SCOPED_TRACE(which);
        auto t = b.Task<ReduceSumTask>(OpTaskType::TASK_REDUCE_SUM);
        const std::string w = which;
        (w == "keyTransferMem"     ? t->keyTransferMem
         : w == "valueTransferMem" ? t->valueTransferMem
         : w == "keys"             ? t->keys
                                   : t->value) = nullptr;
        Op bad;
        Push(bad, std::move(t));
        EXPECT_EQ(exec.ExecuteOp(&bad), PELK_E_PTR);
    }
    // These kinds have no handler in the update executor. The refused task stays queued.
    for (auto kind : {OpTaskType::TASK_RECV, OpTaskType::TASK_KEY_REDUCE}) {
        Op other;
        Push(other, std::make_unique<ReduceSumTask>(kind, 9));
        EXPECT_EQ(exec.ExecuteOp(&other), PELK_E_BAD_PARAM);
        EXPECT_EQ(other.taskQueue.size(), 1U);
    }
    Op wrong;
    // A task record of a class the update executor does not accept, carrying an update-key-reduce
    // kind, is also refused.
    Push(wrong, std::make_unique<PartitionMapTask>(OpTaskType::TASK_UPDATE_KEY_REDUCE, 9));
    EXPECT_EQ(exec.ExecuteOp(&wrong), PELK_E_BAD_PARAM);
}

TEST(KytoUpdateExported, ValueReduceClearAndPartitionWithoutMatrix) {
    SetupPartition(2);
    KytoOpRemoteUpdateExecutor exec;
    std::vector<uint32_t> ranks = {0, 1};
    ASSERT_EQ(exec.Init(ranks), PELK_OK);
    const std::vector<int64_t> d = KeysOnServers({1, 0, 1});
    // Server 0 receives d1 twice, in slots 0 and 1. Server 1 receives d0 and d2, in slots 2 and 3.
    UpdateBatch b({d[0], d[1], d[2], d[1]}, 2);
    Op op;
    op.param_.keyNum = 4;
    Push(op, b.Task<KeyReduceTask>(OpTaskType::TASK_UPDATE_KEY_REDUCE));
    ASSERT_EQ(exec.ExecuteOp(&op), PELK_OK);
    auto task = b.Task<KeyReduceTask>(OpTaskType::TASK_UPDATE_KEY_REDUCE);
    ASSERT_EQ(exec.ClearValueMem(*task), PELK_OK);
    EXPECT_EQ(b.valueTransfer, std::vector<float>(8, 0.0F));
    // Keys 1 and 3 (both d[1], server 0) skipped by the filter; d[0] -> slot 2, d[2] -> slot 3.
    ASSERT_EQ(exec.ValueReudceSum(*task, [](const uint32_t &i) { return i % 2 == 1; }), PELK_OK);
    EXPECT_EQ(b.valueTransfer, (std::vector<float>{0, 0, 0, 0, 0.5F, 1.5F, 4.5F, 5.5F}));
    EXPECT_EQ(exec.ValueReudceSum(*task, nullptr), PELK_E_PTR);
    // The parallel variant is only checked for success here; its output is not inspected.
    EXPECT_EQ(exec.ParralValueReudceSum(*task), PELK_OK);
    // A mapping entry of -1 or keyNum stops before touching that row.
    int32_t *matrix = reinterpret_cast<int32_t *>(b.keyTransfer.data() + 4);
    for (const int32_t bad : {-1, 4}) {
        matrix[0] = bad;
        std::fill(b.valueTransfer.begin(), b.valueTransfer.end(), 0.0F);
        // A filter that skips nothing makes row 0 be read first, and its bad entry stops the sum
        // before any row is written.
        EXPECT_EQ(exec.ValueReudceSum(*task, [](const uint32_t &) { return false; }),
                  PELK_E_BAD_PARAM);
        EXPECT_EQ(b.valueTransfer, std::vector<float>(8, 0.0F));
    }

    // Without a mapping matrix, every key occurrence, repeats included, is written to its server's
    // slice: d1 twice, then d0 and d2.
    ASSERT_EQ(exec.KeyReduceWithoutMappingMatrix(*task), PELK_OK);
    EXPECT_EQ(std::vector<int64_t>(b.keyTransfer.begin(), b.keyTransfer.begin() + 4),
              (std::vector<int64_t>{d[1], d[1], d[0], d[2]}));
}

}  // namespace
}  // namespace kyto_executor_test
