// Host steps of the device-cache executors in one process: the key partition of the
// lookup executor in every mode (checked by recovering rows a server would have sent),
// the row helpers, and the refusals (the update's steps: kyto_update_steps_test.cc).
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
// Init

TEST(KytoInit, WorkedExamplesAndRefusedLists) {
    KytoOpRemoteLookUpExecutor lookup;
    std::vector<uint32_t> ranks = {5, 2};
    // Server ids follow list order: rank 5 gets id 0 and rank 2 gets id 1.
    ASSERT_EQ(lookup.Init(ranks, 64), PELK_OK);
    EXPECT_EQ(lookup.PsSize(), 2U);
    const std::unordered_map<uint32_t, uint32_t> wantLookup = {{5, 0}, {2, 1}};
    EXPECT_EQ(lookup.RankToPsId(), wantLookup);

    KytoOpRemoteUpdateExecutor update;
    ranks = {3, 1};
    ASSERT_EQ(update.Init(ranks), PELK_OK);
    EXPECT_EQ(update.PsSize(), 2U);
    // The update executor's map is a vector indexed by rank, sized largest rank + 1 = 4: index 3
    // holds id 0, index 1 holds id 1, and the unused indices hold PS_INVALID_VALUE.
    const std::vector<uint32_t> wantUpdate = {pelk::PS_INVALID_VALUE, 1, pelk::PS_INVALID_VALUE, 0};
    EXPECT_EQ(update.RankToPsId(), wantUpdate);

    // A repeated rank would leave a server unreachable; an empty list names no server.
    const std::vector<std::vector<uint32_t>> refused = {
        {}, {4, 4}, {0, 1, 0}, std::vector<uint32_t>(257, 0)};
    // The list is taken by copy, so the iota below rewrites only this copy. The 257 entries 0..256
    // are distinct, so that case is refused for its length alone.
    for (std::vector<uint32_t> list : refused) {
        SCOPED_TRACE(list.size());
        if (list.size() == 257) {
            std::iota(list.begin(), list.end(), 0U);
        }
        // Each refusal also empties the state left by the successful Init above, so a failed Init
        // never keeps an older server list.
        EXPECT_EQ(lookup.Init(list, 0), PELK_E_BAD_PARAM);
        EXPECT_EQ(lookup.PsSize(), 0U);
        EXPECT_TRUE(lookup.RankToPsId().empty());
        EXPECT_EQ(update.Init(list), PELK_E_BAD_PARAM);
        EXPECT_EQ(update.PsSize(), 0U);
        EXPECT_TRUE(update.RankToPsId().empty());
    }
    std::vector<uint32_t> farRank = {pelk::PS_INVALID_VALUE};
    // A rank equal to the sentinel PS_INVALID_VALUE is refused by the update executor.
    EXPECT_EQ(update.Init(farRank), PELK_E_BAD_PARAM);
}

TEST(KytoCalThreadNumEachPs, ShardRule) {
    struct Case {
        uint32_t parallelNum, servers, keys, want;
    };
    // The last two cases differ only by one key: with 4 threads on 2 servers, 20 keys give 2
    // threads per server and 19 give 1. Both executors must agree on every case.
    const Case cases[] = {{1, 1, 9, 1},  {1, 2, 400, 1}, {4, 2, 40, 2},
                          {3, 2, 40, 2}, {4, 2, 20, 2},  {4, 2, 19, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.parallelNum) + "/" + std::to_string(c.servers) + "/" +
                     std::to_string(c.keys));
        std::vector<uint32_t> ranks(c.servers);
        std::iota(ranks.begin(), ranks.end(), 0U);
        KytoOpRemoteLookUpExecutor lookup(c.parallelNum);
        KytoOpRemoteUpdateExecutor update(c.parallelNum);
        ASSERT_EQ(lookup.Init(ranks, 0), PELK_OK);
        ASSERT_EQ(update.Init(ranks), PELK_OK);
        EXPECT_EQ(lookup.CalThreadNumEachPs(c.keys), c.want);
        EXPECT_EQ(update.CalThreadNumEachPs(c.keys), c.want);
    }
}

// ---------------------------------------------------------------------------------------
// Lookup key reduce, every mode

struct LookupMode {
    const char *name;
    bool disableUnique, uniqued, paired, counter;
};

// The caller's side of one lookup batch.
struct LookupBatch {
    // The buffers are pointed at by the tasks from Task(), so the batch must outlive every task it
    // builds.
    std::vector<int64_t> input;  // the batch's keys, with repeats
    std::vector<int64_t> keys;   // what the task carries: input, or its unique keys
    std::vector<int32_t> uniqueIndices;
    std::vector<uint64_t> keyCount;  // per unique key (uniqued) or per input key
    std::vector<int64_t> keyTransfer;
    std::vector<float> valueTransfer;
    std::vector<float> out;
    std::vector<int32_t> indices;
    std::vector<PsBufferInfo> psSeg;
    // Set only in uniqued mode, to the number of unique keys; otherwise it stays 0.
    uint64_t keyNumInput = 0;
    // In paired mode the executor writes the count of keys it sent here. Otherwise Task() presets
    // it in uniqued mode, and it stays 0 in the others.
    uint64_t numUniqued = 0;
    uint64_t psSegNum = 0;
    // Floats per row; the task's valueItemSize is therefore 3 * 4 = 12 bytes.
    uint32_t dim = 3;

    LookupBatch(std::vector<int64_t> in, const LookupMode &mode, uint32_t servers)
        : input(std::move(in)), psSeg(servers, PsBufferInfo{99, 99}) {
        const size_t n = input.size();
        // Keys are kept in first-seen order, with a count per unique key and each input position's
        // unique slot: input a b a gives keys a b, counts 2 1 and uniqueIndices 0 1 0.
        if (mode.uniqued) {
            std::unordered_map<int64_t, int32_t> seen;
            for (const int64_t k : input) {
                auto it = seen.find(k);
                if (it == seen.end()) {
                    it = seen.emplace(k, static_cast<int32_t>(keys.size())).first;
                    keys.push_back(k);
                    keyCount.push_back(0);
                }
                ++keyCount[it->second];
                uniqueIndices.push_back(it->second);
            }
            keyNumInput = keys.size();
        } else {
            keys = input;
            for (size_t i = 0; i < n; ++i) {
                // Dummy counts 500, 501, ... let the counter check see that the caller's counts
                // pass through unchanged.
                keyCount.push_back(500 + i);
            }
        }
        keyTransfer.assign(3 * n + 1, -1);  // 16-byte entries and the mapping after them
        valueTransfer.assign(n * dim, -1.0F);
        out.assign(n * dim, -1.0F);
        // -7 marks every index the executor has not written.
        indices.assign(n, -7);
    }

    std::unique_ptr<PartitionMapTask> Task(OpTaskType kind, const LookupMode &mode) {
        auto t = std::make_unique<PartitionMapTask>(kind, 7);
        t->keys = keys.data();
        t->value = out.data();
        // keyMaxNum is the input size even when the task carries only the unique keys.
        t->keyMaxNum = input.size();
        t->valueItemSize = dim * 4;
        t->keyTransferMem = keyTransfer.data();
        t->valueTransferMem = valueTransfer.data();
        t->keyCount = keyCount.data();
        t->uniqueIndices = uniqueIndices.data();
        t->indices = indices.data();
        t->keyNumInput = &keyNumInput;
        t->numUniqued = &numUniqued;
        t->psSeg = psSeg.data();
        t->psSegNum = &psSegNum;
        t->disableUnique = mode.disableUnique ? 1 : 0;
        t->uniqued = mode.uniqued ? 1 : 0;
        t->paired = mode.paired ? 1 : 0;
        t->enableKeyCounter = mode.counter ? 1 : 0;
        // In paired mode numUniqued is left for the executor to fill, which the paired branch of
        // RunLookupMode checks.
        if (mode.uniqued && !mode.paired) {
            numUniqued = keyNumInput;  // the caller's own count
        }
        return t;
    }

    int64_t EntryKey(uint64_t slot, bool counter) const {
        // Counter entries are (key, count) pairs of int64, so slot r's key is at 2r and its count
        // at 2r + 1.
        return counter ? keyTransfer[2 * slot] : keyTransfer[slot];
    }
};

// Later tests pick modes by index: 0 plain, 1 plain counter, 2 no unique, 3 no unique counter, 4
// paired and 5 uniqued.
const LookupMode kLookupModes[] = {
    {"plain", false, false, false, false},
    {"plain counter", false, false, false, true},
    {"no unique", true, false, false, false},
    {"no unique counter", true, false, false, true},
    {"paired", false, false, true, false},
    {"uniqued", false, true, false, false},
    {"uniqued counter", false, true, false, true},
    {"paired uniqued", false, true, true, false},
    {"paired uniqued counter", false, true, true, true},
};

// Runs the key reduce, checks every server's slice, plays the servers' answers into the
// value transfer buffer and checks the rows recovered for every input key.
void RunLookupMode(const LookupMode &mode, uint32_t servers, const std::vector<int64_t> &input) {
    SCOPED_TRACE(std::string(mode.name) + ", servers " + std::to_string(servers));
    SetupPartition(servers);
    KytoOpRemoteLookUpExecutor exec;
    std::vector<uint32_t> ranks;
    for (uint32_t s = 0; s < servers; ++s) {
        // The ranks are 10, 13, 16, ..., not 0..n-1, while slices are checked by position s.
        ranks.push_back(10 + 3 * s);
    }
    ASSERT_EQ(exec.Init(ranks, 0), PELK_OK);
    LookupBatch b(input, mode, servers);
    const size_t n = input.size();

    Op op;
    op.param_.keyNum = n;
    Push(op, b.Task(OpTaskType::TASK_KEY_REDUCE, mode));
    Push(op, b.Task(OpTaskType::TASK_RECOVER_VALUE, mode));
    // Both tasks run and leave the queue. The queued recovery runs before any server rows exist,
    // so its output is not checked; the recovery is replayed below once rows are in place.
    ASSERT_EQ(exec.ExecuteOp(&op), PELK_OK);
    EXPECT_TRUE(op.taskQueue.empty());

    const PsBufferInfo *slices = exec.PsSlices();
    ASSERT_NE(slices, nullptr);
    if (mode.paired) {
        // In paired mode the executor uses the caller's psSeg buffer as its slice table and writes
        // the server count and the sent-key count back.
        EXPECT_EQ(slices, b.psSeg.data());
        EXPECT_EQ(b.psSegNum, servers);
        EXPECT_EQ(b.numUniqued, mode.uniqued ? b.keyNumInput : n);
    }
    // Per server: the keys it must get and how often each occurs in the batch.
    std::vector<std::map<int64_t, uint64_t>> perServer(servers);
    std::vector<uint64_t> keysOfServer(servers, 0);
    for (const int64_t k : input) {
        // With one server every key goes to server 0 without asking the partition.
        const uint32_t s = servers > 1 ? static_cast<uint32_t>(PsIdOf(k)) : 0;
        ++perServer[s][k];
        ++keysOfServer[s];
    }
    // A slice starts after the room of the lower servers: all keys the task carries.
    std::vector<uint64_t> roomOfServer(servers, 0);
    // The room reserved per server counts every key the task carries: unique keys in uniqued mode,
    // all input keys otherwise. A deduplicated slice can use fewer slots than its room, so the
    // next offset adds the room, not the count.
    for (const int64_t k : b.keys) {
        ++roomOfServer[servers > 1 ? static_cast<uint32_t>(PsIdOf(k)) : 0];
    }
    uint64_t offset = 0;
    for (uint32_t s = 0; s < servers; ++s) {
        SCOPED_TRACE("server " + std::to_string(s));
        // Without unique each input key takes a slot, repeats included; otherwise each distinct
        // key takes one.
        const uint64_t want = mode.disableUnique ? keysOfServer[s] : perServer[s].size();
        EXPECT_EQ(slices[s].offset, offset);
        ASSERT_EQ(slices[s].count, want);
        std::set<int64_t> got;
        for (uint64_t r = slices[s].offset; r < slices[s].offset + slices[s].count; ++r) {
            const int64_t key = b.EntryKey(r, mode.counter);
            // Every key in a slice must belong to that server; the map keys are distinct, so
            // count() is 0 or 1.
            ASSERT_EQ(perServer[s].count(key), 1U) << "slot " << r;
            got.insert(key);
            if (mode.counter) {
                const uint64_t count = static_cast<uint64_t>(b.keyTransfer[2 * r + 1]);
                if (mode.disableUnique) {
                    // Without unique the counts are the caller's dummy values from 500 upwards,
                    // passed through.
                    EXPECT_GE(count, 500U);
                } else if (mode.uniqued) {
                    EXPECT_EQ(count, perServer[s][key]);  // the caller's counts
                } else {
                    EXPECT_EQ(count, perServer[s][key]);  // counted by the pass
                }
            }
            for (uint32_t k = 0; k < b.dim; ++k) {
                // Plays the server's answer: slot r's row in the value transfer buffer gets the
                // key's known row values.
                b.valueTransfer[r * b.dim + k] = RowValue(key, k);
            }
        }
        if (!mode.disableUnique) {
            EXPECT_EQ(got.size(), want);
        }
        offset += roomOfServer[s];
    }

    PartitionMapTask recover(OpTaskType::TASK_RECOVER_VALUE, 7);
    // A fresh recovery task built from the batch replaces the one constructed above, so it carries
    // the batch's buffers and mode flags.
    recover = *b.Task(OpTaskType::TASK_RECOVER_VALUE, mode);
    // A filter that returns false for every key keeps all of them, so every input position,
    // repeats included, must get its key's row.
    ASSERT_EQ(exec.QcpuRecoverValue(recover, [](uint32_t) { return false; }), PELK_OK);
    for (size_t i = 0; i < n; ++i) {
        for (uint32_t k = 0; k < b.dim; ++k) {
            ASSERT_EQ(b.out[i * b.dim + k], RowValue(input[i], k)) << "key " << i;
        }
    }
    // A filter that takes every key away copies nothing.
    std::fill(b.out.begin(), b.out.end(), -3.0F);
    ASSERT_EQ(exec.QcpuRecoverValue(recover, [](uint32_t) { return true; }), PELK_OK);
    EXPECT_EQ(b.out, std::vector<float>(n * b.dim, -3.0F));

    // The reset task runs on the same executor after the recovery and must succeed.
    Push(op, b.Task(OpTaskType::TASK_RESET_UNIQUE, mode));
    EXPECT_EQ(exec.ExecuteOp(&op), PELK_OK);
}

TEST(KytoLookupKeyReduce, EveryModeRecoversTheRowsOfEveryKey) {
    // 300 draws from 37 distinct keys give many repeats for each mode to deduplicate or pass
    // through.
    const std::vector<int64_t> keys = KeysWithRepeats(300, 37);
    for (const LookupMode &mode : kLookupModes) {
        RunLookupMode(mode, 3, keys);
        RunLookupMode(mode, 1, keys);
    }
}

TEST(KytoLookupKeyReduce, PartitionWithoutUniqueWorkedExample) {
    SetupPartition(3);
    // Input keys belong to servers 2, 0, 2 and 1 in that order.
    const std::vector<int64_t> keys = KeysOnServers({2, 0, 2, 1});
    KytoOpRemoteLookUpExecutor exec;
    std::vector<uint32_t> ranks = {4, 5, 6};
    ASSERT_EQ(exec.Init(ranks, 0), PELK_OK);
    LookupBatch b(keys, kLookupModes[2], 3);
    Op op;
    op.param_.keyNum = keys.size();
    Push(op, b.Task(OpTaskType::TASK_KEY_REDUCE, kLookupModes[2]));
    ASSERT_EQ(exec.ExecuteOp(&op), PELK_OK);
    const PsBufferInfo *slices = exec.PsSlices();
    EXPECT_EQ(slices[0].offset, 0U);
    EXPECT_EQ(slices[1].offset, 1U);
    EXPECT_EQ(slices[2].offset, 2U);
    EXPECT_EQ(slices[0].count, 1U);
    EXPECT_EQ(slices[1].count, 1U);
    EXPECT_EQ(slices[2].count, 2U);
    const int32_t *matrix = exec.MappingMatrix();
    // Input i's slot: key 0 (server 2) goes to slot 2, key 1 (server 0) to slot 0, key 2 (server
    // 2) to slot 3, and key 3 (server 1) to slot 1. Keys keep input order within a server.
    EXPECT_EQ(std::vector<int32_t>(matrix, matrix + 4), (std::vector<int32_t>{2, 0, 3, 1}));
    EXPECT_EQ(std::vector<int64_t>(b.keyTransfer.begin(), b.keyTransfer.begin() + 4),
              (std::vector<int64_t>{keys[1], keys[3], keys[0], keys[2]}));
}

TEST(KytoLookupKeyReduce, UniquedSeveralServersWritesTheCallersIndices) {
    SetupPartition(2);
    // Input keys a b a c b: unique keys a b c; the caller's indices must end up holding
    // the slot of every input key's unique key.
    const std::vector<int64_t> u = KeysOnServers({1, 0, 1});
    const std::vector<int64_t> input = {u[0], u[1], u[0], u[2], u[1]};
    const LookupMode mode = kLookupModes[5];
    KytoOpRemoteLookUpExecutor exec;
    std::vector<uint32_t> ranks = {8, 9};
    ASSERT_EQ(exec.Init(ranks, 0), PELK_OK);
    LookupBatch b(input, mode, 2);
    Op op;
    op.param_.keyNum = input.size();
    Push(op, b.Task(OpTaskType::TASK_KEY_REDUCE, mode));
    ASSERT_EQ(exec.ExecuteOp(&op), PELK_OK);
    // Server 0 holds b at slot 0, server 1 holds a, c at slots 1, 2.
    EXPECT_EQ(b.indices, (std::vector<int32_t>{1, 0, 1, 2, 0}));
    // In uniqued mode with several servers, the mapping the executor reports is the caller's own
    // indices buffer.
    EXPECT_EQ(exec.MappingMatrix(), b.indices.data());
}

TEST(KytoLookupKeyReduce, RefusedInputs) {
    // A key on server 3 exceeds the executor's two servers and must be refused.
    SetupPartition(4);  // ids up to 3 for an executor of 2 servers
    std::vector<uint32_t> ranks = {1, 2};
    const std::vector<int64_t> keys = KeysOnServers({0, 3, 1});
    for (const LookupMode &mode : {kLookupModes[0], kLookupModes[2], kLookupModes[5]}) {
        SCOPED_TRACE(mode.name);
        KytoOpRemoteLookUpExecutor exec;
        ASSERT_EQ(exec.Init(ranks, 0), PELK_OK);
        LookupBatch b(keys, mode, 2);
        Op op;
        op.param_.keyNum = keys.size();
        Push(op, b.Task(OpTaskType::TASK_KEY_REDUCE, mode));
        EXPECT_EQ(exec.ExecuteOp(&op), PELK_E_BAD_PARAM);
        // A refused task stays at the head of the queue, so the operator can be retried.
        EXPECT_EQ(op.taskQueue.size(), 1U);  // the failed task stays first
    }

    SetupPartition(2);
    KytoOpRemoteLookUpExecutor exec;
    ASSERT_EQ(exec.Init(ranks, 0), PELK_OK);
    // Counter entries without the caller's counts.
    LookupBatch b(keys, kLookupModes[3], 2);
    auto task = b.Task(OpTaskType::TASK_KEY_REDUCE, kLookupModes[3]);
    task->keyCount = nullptr;
    Op op;
    op.param_.keyNum = keys.size();
    Push(op, std::move(task));
    // Counter mode without unique needs the caller's counts; a null keyCount gives PELK_E_PTR.
    EXPECT_EQ(exec.ExecuteOp(&op), PELK_E_PTR);

    // A key count beyond 32 bits, a task kind without a handler, a record of another class.
    Op big;
    // A key count of 2^32 no longer fits in 32 bits and is refused before any task runs.
    big.param_.keyNum = 1ULL << 32;
    Push(big, b.Task(OpTaskType::TASK_KEY_REDUCE, kLookupModes[0]));
    EXPECT_EQ(exec.ExecuteOp(&big), PELK_E_BAD_PARAM);
    for (auto kind : {OpTaskType::TASK_RESET_UNIQUE_HANDLE_KERNEL, OpTaskType::TASK_MEMCPY}) {
        Op other;
        other.param_.keyNum = 1;
        Push(other, std::make_unique<PartitionMapTask>(kind, 7));
        EXPECT_EQ(exec.ExecuteOp(&other), PELK_E_BAD_PARAM);
        EXPECT_EQ(other.taskQueue.size(), 1U);
    }
    Op wrong;
    // The kind is valid but the record's class is wrong, so the class check refuses it.
    Push(wrong, std::make_unique<ReduceSumTask>(OpTaskType::TASK_KEY_REDUCE, 7));
    EXPECT_EQ(exec.ExecuteOp(&wrong), PELK_E_BAD_PARAM);
    EXPECT_EQ(exec.ExecuteOp(nullptr), PELK_E_PTR);

    PartitionMapTask recover(OpTaskType::TASK_RECOVER_VALUE, 7);
    // A null filter is refused.
    EXPECT_EQ(exec.QcpuRecoverValue(recover, nullptr), PELK_E_PTR);
}

TEST(KytoLookupKeyReduce, MappingOutOfRangeStopsTheRecovery) {
    SetupPartition(1);
    KytoOpRemoteLookUpExecutor exec;
    std::vector<uint32_t> ranks = {0};
    ASSERT_EQ(exec.Init(ranks, 0), PELK_OK);
    const LookupMode mode = kLookupModes[4];  // paired: the mapping is the caller's indices
    LookupBatch b({5, 6, 5}, mode, 1);
    Op op;
    op.param_.keyNum = 3;
    Push(op, b.Task(OpTaskType::TASK_KEY_REDUCE, mode));
    ASSERT_EQ(exec.ExecuteOp(&op), PELK_OK);
    auto task = b.Task(OpTaskType::TASK_RECOVER_VALUE, mode);
    // -1 lies before the first row and 3 is one past the last of 3 rows. Either stops the recovery
    // with PELK_E_BAD_PARAM before row 1 is written.
    for (const int32_t bad : {-1, 3}) {
        b.indices[1] = bad;
        std::fill(b.out.begin(), b.out.end(), -3.0F);
        EXPECT_EQ(exec.QcpuRecoverValue(*task, [](uint32_t) { return false; }), PELK_E_BAD_PARAM);
        EXPECT_EQ(b.out[b.dim], -3.0F);  // row 1 untouched
    }
}

TEST(KytoLookupKeyReduce, RuntimeFailuresLeaveTheTaskQueued) {
    KytoOpRemoteLookUpExecutor exec;
    std::vector<uint32_t> ranks = {1, 2};
    ASSERT_EQ(exec.Init(ranks, 0), PELK_OK);
    const std::vector<int64_t> keys = {3, 4, 5, 3};
    LookupBatch b(keys, kLookupModes[0], 2);
    Op op;
    op.param_.keyNum = keys.size();
    Push(op, b.Task(OpTaskType::TASK_KEY_REDUCE, kLookupModes[0]));
    // The slices' memory cannot be had.
    runtime_testing::FailCall("orlaMalloc", PELK_E_DEVICE_RUNTIME, 1);
    // Each runtime failure leaves the task queued, and the last call succeeds with that same task.
    EXPECT_EQ(exec.ExecuteOp(&op), PELK_E_DEVICE_RUNTIME);
    ASSERT_EQ(op.taskQueue.size(), 1U);
    // No partition map: the server ids cannot be had.
    runtime_testing::ClearPartitionMap();
    EXPECT_EQ(exec.ExecuteOp(&op), PELK_E_NOT_READY);
    ASSERT_EQ(op.taskQueue.size(), 1U);
    SetupPartition(2);
    // The runtime fails to give the server ids.
    runtime_testing::FailCall("orlaGetBatchPsIds", PELK_E_DEVICE_RUNTIME, 1);
    EXPECT_EQ(exec.ExecuteOp(&op), PELK_E_DEVICE_RUNTIME);
    ASSERT_EQ(op.taskQueue.size(), 1U);
    EXPECT_EQ(exec.ExecuteOp(&op), PELK_OK);
    EXPECT_TRUE(op.taskQueue.empty());
}

TEST(KytoExecuteOp, ServerIdBufferGrowsAfterSuccessAndIsResetByDeInit) {
    // Log level 1 lets the capture see the allocation lines.
    log_testing::SetLogLevel(1);
    log_testing::LogCapture capture;
    KytoOpRemoteLookUpExecutor exec;
    std::vector<uint32_t> ranks = {1};
    ASSERT_EQ(exec.Init(ranks, 0), PELK_OK);
    Op op;
    op.param_.tag = 3;
    op.param_.keyNum = 100;
    EXPECT_EQ(exec.ExecuteOp(&op), PELK_OK);
    EXPECT_TRUE(capture.Contains("lookup tag[3] alloc new mem, size[100]"));
    capture.Clear();
    op.param_.keyNum = 50;
    // 50 keys fit in the 100 already allocated, so no new allocation is logged.
    EXPECT_EQ(exec.ExecuteOp(&op), PELK_OK);
    op.param_.keyNum = 200;
    op.param_.chunkIndex = 1;  // a later chunk never reallocates
    EXPECT_EQ(exec.ExecuteOp(&op), PELK_OK);
    EXPECT_FALSE(capture.Contains("alloc new mem"));
    op.param_.keyNum = 1ULL << 32;
    op.param_.chunkIndex = 0;
    // The oversized count is refused and leaves the buffer as it was.
    EXPECT_EQ(exec.ExecuteOp(&op), PELK_E_BAD_PARAM);
    // DeInit drops the buffer, so even the smaller count of 10 allocates afresh.
    EXPECT_EQ(exec.DeInit(), PELK_OK);
    op.param_.keyNum = 10;
    EXPECT_EQ(exec.ExecuteOp(&op), PELK_OK);
    EXPECT_TRUE(capture.Contains("lookup tag[3] alloc new mem, size[10]"));

    KytoOpRemoteUpdateExecutor update;
    ASSERT_EQ(update.Init(ranks), PELK_OK);
    op.param_.keyNum = 1ULL << 32;
    EXPECT_EQ(update.ExecuteOp(&op), PELK_E_BAD_PARAM);
    op.param_.keyNum = 20;
    EXPECT_EQ(update.ExecuteOp(&op), PELK_OK);
    // The update executor keeps its own buffer and logs it under "update".
    EXPECT_TRUE(capture.Contains("update tag[3] alloc new mem, size[20]"));
    // Restores the log settings so later tests run with the defaults.
    log_testing::ResetSettings();
}

// ---------------------------------------------------------------------------------------
// Row helpers

TEST(KytoRowHelpers, MovesAndClearsAroundTheLoopBound) {
    // Sizes 256 and 257 sit on either side of a loop bound, 0 moves nothing, and 5000 spans many
    // passes. The 8 trailing entries must stay -1.
    for (const uint64_t n : {0ULL, 1ULL, 256ULL, 257ULL, 5000ULL}) {
        SCOPED_TRACE(n);
        std::vector<float> src(n + 8);
        std::iota(src.begin(), src.end(), 1.0F);
        std::vector<float> dst(n + 8, -1.0F);
        ASSERT_EQ(FloatHighSpeedMove(dst.data(), src.data(), n), 0);
        for (uint64_t i = 0; i < n + 8; ++i) {
            ASSERT_EQ(dst[i], i < n ? src[i] : -1.0F) << i;
        }
        // A move towards the start of an overlapping range (the reduce's compaction).
        std::vector<float> overlap = src;
        // Source and destination overlap, with the source 3 floats later; each of the first n
        // entries must end up as src[i + 3].
        ASSERT_EQ(FloatHighSpeedMove(overlap.data(), overlap.data() + 3, n), 0);
        for (uint64_t i = 0; i < n; ++i) {
            ASSERT_EQ(overlap[i], src[i + 3]) << i;
        }
        std::vector<int64_t> keys(n + 3);
        std::iota(keys.begin(), keys.end(), -5);
        const std::vector<int64_t> before = keys;
        ASSERT_EQ(pelk::S64HighSpeedMove(keys.data(), keys.data() + 3, n), 0);
        for (uint64_t i = 0; i < n; ++i) {
            ASSERT_EQ(keys[i], before[i + 3]) << i;
        }
        // Only the first n floats are cleared; the 8 trailing -1 values stay.
        ASSERT_EQ(FloatMemClear(dst.data(), n), 0);
        for (uint64_t i = 0; i < n + 8; ++i) {
            ASSERT_EQ(dst[i], i < n ? 0.0F : -1.0F) << i;
        }
    }
    float one = 1.0F;
    int64_t k = 1;
    EXPECT_EQ(FloatHighSpeedMove(nullptr, &one, 1), 22);
    EXPECT_EQ(FloatHighSpeedMove(&one, nullptr, 1), 22);
    EXPECT_EQ(FloatMemClear(nullptr, 1), 22);
    // For the int64 move only a non-zero result is required on a null pointer.
    EXPECT_NE(pelk::S64HighSpeedMove(nullptr, &k, 1), 0);
}

TEST(KytoSummary, RowLinesAndTheLookupSliceSummary) {
    log_testing::LogCapture capture;
    std::vector<float> rows = {1, 3, -2, -4};
    std::vector<int64_t> keys = {10, -20};
    pelk::EsUtils::PrintEsKvDataSummary("pre", rows.data(), 2, 2, keys.data());
    // Key 10's row {1, 3} gives sum 4, count 2, average 2, minimum 1 and maximum 3. Key -20's row
    // {-2, -4} gives sum -6 and average -3.
    EXPECT_TRUE(
        capture.Contains("pre key[10] value:valueSum[4.000000] count[2] avg[2.000000] "
                         "minValue[1.000000] maxValue[3.000000]"));
    EXPECT_TRUE(
        capture.Contains("pre key[-20] value:valueSum[-6.000000] count[2] avg[-3.000000] "
                         "minValue[-4.000000] maxValue[-2.000000]"));
    capture.Clear();
    // A null value buffer prints only the parameter warning.
    pelk::EsUtils::PrintEsKvDataSummary("pre", nullptr, 2, 2, keys.data());
    EXPECT_TRUE(capture.Contains("valueBuffer or keys is nullptr, please check param."));

    // The slice summary names every row by its key, also with 16-byte counter entries.
    SetupPartition(1);
    KytoOpRemoteLookUpExecutor exec;
    std::vector<uint32_t> ranks = {0};
    ASSERT_EQ(exec.Init(ranks, 0), PELK_OK);
    // Plain counter mode on one server: 31 appears twice and 32 once, with 16-byte (key, count)
    // entries.
    LookupBatch b({31, 32, 31}, kLookupModes[1], 1);
    Op op;
    op.param_.keyNum = 3;
    Push(op, b.Task(OpTaskType::TASK_KEY_REDUCE, kLookupModes[1]));
    ASSERT_EQ(exec.ExecuteOp(&op), PELK_OK);
    capture.Clear();
    auto task = b.Task(OpTaskType::TASK_RECV, kLookupModes[1]);
    // The summary reads server 0's slice through the task's buffers and writes one line per row,
    // named by its key.
    exec.PrintLookupRecvSummary(task.get(), 0);
    EXPECT_TRUE(capture.Contains("lookup recv psId 0 key[31] "));
    EXPECT_TRUE(capture.Contains("lookup recv psId 0 key[32] "));
    EXPECT_EQ(capture.Count("count[2]"), 2U);
}

}  // namespace
}  // namespace kyto_executor_test
