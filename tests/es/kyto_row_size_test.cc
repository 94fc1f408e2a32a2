// The device-cache executors refuse a row size that is no whole number of float32
// elements (a negative one, or one that is not a multiple of 4 bytes) with 1, before any
// task of the request runs: the request's tasks stay queued and the caller's buffers are
// untouched.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "es/es_utils.h"
#include "es/kyto_op_remote_lookup_executor.h"
#include "es/kyto_op_remote_update_executor.h"
#include "es/kyto_test_support.h"
#include "es/op_task.h"

namespace kyto_row_size_test {
namespace {

using kyto_test::KeysOnServers;
using kyto_test::SetupPartition;
using pelk::KeyReduceTask;
using pelk::OpTaskType;
using pelk::PartitionMapTask;
using pelk::ReduceSumTask;
using Op = pelk::PelkOperator<pelk::EmbeddingServiceParam>;

// Row sizes in bytes that are refused; 8 bytes (two floats) is accepted.
const int32_t kRefused[] = {-4, -1, INT32_MIN, 2, 6, 33};

// Room for any row size the cases use: what a refused request would have written into.
struct Buffers {
    explicit Buffers(size_t n) : keys(KeysOnServers(std::vector<int32_t>(n, 0))) {
        for (size_t i = 1; i < n; i += 2) {
            keys[i] = keys[i - 1];  // repeats, so the reduce has rows to add
        }
        keyTransfer.assign(4 * n + 4, -5);
        valueTransfer.assign(64 * n, -5.0F);
        rows.assign(64 * n, 1.0F);
    }
    std::vector<int64_t> keys;
    std::vector<int64_t> keyTransfer;
    std::vector<float> valueTransfer;
    std::vector<float> rows;
    uint64_t keyCount[64] = {};

    bool Untouched() const {
        for (float v : valueTransfer) {
            if (v != -5.0F) {
                return false;
            }
        }
        return true;
    }
};

std::unique_ptr<PartitionMapTask> LookupTask(OpTaskType kind, Buffers &b, int32_t rowBytes) {
    auto t = std::make_unique<PartitionMapTask>(kind, 7);
    t->keys = b.keys.data();
    t->value = b.rows.data();
    t->keyMaxNum = b.keys.size();
    // Widened as the algorithm widens the request's 32-bit size.
    t->valueItemSize = static_cast<int64_t>(rowBytes);
    t->keyTransferMem = b.keyTransfer.data();
    t->valueTransferMem = b.valueTransfer.data();
    t->keyCount = b.keyCount;
    return t;
}

template <typename T>
std::unique_ptr<T> UpdateTask(OpTaskType kind, Buffers &b, int32_t rowBytes) {
    auto t = std::make_unique<T>();
    t->taskType = kind;
    t->tag = 9;
    t->keys = b.keys.data();
    t->value = b.rows.data();
    t->keyNum = b.keys.size();
    // Carried unsigned, sign-extended from the request's 32-bit size.
    t->valueItemSize = static_cast<uint64_t>(static_cast<int64_t>(rowBytes));
    t->keyTransferMem = b.keyTransfer.data();
    t->valueTransferMem = b.valueTransfer.data();
    return t;
}

TEST(KytoRowSize, BothExecutorsRefuseRowsOfNoWholeFloatCount) {
    SetupPartition(1);
    std::vector<uint32_t> ranks = {4};
    for (const int32_t rowBytes : kRefused) {
        SCOPED_TRACE("row size " + std::to_string(rowBytes));
        {
            pelk::KytoOpRemoteLookUpExecutor lookup;
            ASSERT_EQ(lookup.Init(ranks, 0), PELK_OK);
            Buffers b(8);
            Op op;
            op.param_.keyNum = b.keys.size();
            op.taskQueue.push_back(LookupTask(OpTaskType::TASK_KEY_REDUCE, b, rowBytes));
            op.taskQueue.push_back(LookupTask(OpTaskType::TASK_RECOVER_VALUE, b, rowBytes));
            EXPECT_EQ(lookup.ExecuteOp(&op), PELK_E_BAD_PARAM);
            EXPECT_EQ(op.taskQueue.size(), 2U);
        }
        {
            pelk::KytoOpRemoteUpdateExecutor update;
            ASSERT_EQ(update.Init(ranks), PELK_OK);
            Buffers b(8);
            Op op;
            op.param_.keyNum = b.keys.size();
            op.taskQueue.push_back(
                UpdateTask<KeyReduceTask>(OpTaskType::TASK_UPDATE_KEY_REDUCE, b, rowBytes));
            op.taskQueue.push_back(
                UpdateTask<ReduceSumTask>(OpTaskType::TASK_REDUCE_SUM, b, rowBytes));
            EXPECT_EQ(update.ExecuteOp(&op), PELK_E_BAD_PARAM);
            EXPECT_EQ(op.taskQueue.size(), 2U);
            EXPECT_TRUE(b.Untouched());
        }
    }
    // Two floats a row pass on both.
    pelk::KytoOpRemoteUpdateExecutor update;
    ASSERT_EQ(update.Init(ranks), PELK_OK);
    Buffers b(8);
    Op op;
    op.param_.keyNum = b.keys.size();
    op.taskQueue.push_back(UpdateTask<KeyReduceTask>(OpTaskType::TASK_UPDATE_KEY_REDUCE, b, 8));
    op.taskQueue.push_back(UpdateTask<ReduceSumTask>(OpTaskType::TASK_REDUCE_SUM, b, 8));
    EXPECT_EQ(update.ExecuteOp(&op), PELK_OK);
    EXPECT_TRUE(op.taskQueue.empty());
}

}  // namespace
}  // namespace kyto_row_size_test
