// Helpers of the host-step tests of the device-cache executors: the names they use, keys
// with repeats, and a task queued on an operator.
#ifndef PELK_TESTS_ES_KYTO_EXECUTOR_HELPERS_H
#define PELK_TESTS_ES_KYTO_EXECUTOR_HELPERS_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "es/es_utils.h"
#include "es/kyto_op_remote_lookup_executor.h"
#include "es/kyto_op_remote_update_executor.h"
#include "es/kyto_test_support.h"

namespace kyto_executor_test {

using kyto_test::KeysOnServers;
using kyto_test::PsIdOf;
using kyto_test::RowValue;
using kyto_test::SetupPartition;

using pelk::KeyReduceTask;
using pelk::KytoOpRemoteLookUpExecutor;
using pelk::KytoOpRemoteUpdateExecutor;
using pelk::OpTask;
using pelk::OpTaskType;
using pelk::PartitionMapTask;
using pelk::PsBufferInfo;
using pelk::ReduceSumTask;
using Op = pelk::PelkOperator<pelk::EmbeddingServiceParam>;

// A batch with repeats: `distinct` keys spread over the servers, `n` draws of them.
inline std::vector<int64_t> KeysWithRepeats(size_t n, size_t distinct) {
    std::vector<int64_t> pool;
    for (size_t i = 0; i < distinct; ++i) {
        pool.push_back(static_cast<int64_t>(i * 7919 + 11) * (i % 2 == 0 ? 1 : -1));
    }
    std::vector<int64_t> keys;
    uint64_t x = 12345;
    for (size_t i = 0; i < n; ++i) {
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        keys.push_back(pool[(x >> 33) % distinct]);
    }
    return keys;
}

inline std::unique_ptr<OpTask> &Push(Op &op, std::unique_ptr<OpTask> task) {
    op.taskQueue.push_back(std::move(task));
    return op.taskQueue.back();
}

}  // namespace kyto_executor_test

#endif
