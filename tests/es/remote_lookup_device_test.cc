// The device lookup's kernel steps of the lookup executor, against recording kernels
// registered under the kernel library's names: which kernel runs with which block, and
// for a split lookup the order the chunk notifies impose across the four streams.  The
// recover gathers real rows.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "es/es_utils.h"
#include "es/op_remote_lookup_executor.h"
#include "infra/local_notify.h"
#include "runtime/orla_kernel.h"
#include "runtime/orla_runtime.h"

namespace remote_lookup_device_test {
namespace {

using pelk::EsOperator;
using pelk::OpRemoteLookUpExecutor;
using pelk::OpTaskType;
using pelk::PartitionMapTask;

// One kernel run as the recording kernels saw it: the kernel's name, a byte copy of the parameter
// block it was launched with, and the chunk index read back from that block, which the split test
// uses to order the runs per chunk.
struct Ran {
    std::string name;
    std::vector<uint8_t> block;
    uint32_t chunk = 0;
};

std::mutex g_mutex;
// Kernels append here under g_mutex and the tests copy it under the same lock, so a run that lands
// while the test reads is never seen half-written.
std::vector<Ran> g_ran;  // guarded by g_mutex

// Each instantiation is one host kernel whose name is names[I]. It tells the two parameter blocks
// apart only by size: a block exactly as large as CollLookupKernelPara is read as that type, and
// any other size is read as KytoEmbeddingServiceParam, to take chunkIndex.
template <int I>
PelkResult Record(void *args, uint32_t size) {
    static const char *const names[] = {"KytoCollLookupKeysDuplicates",
                                        "KytoCollLookupSendKeys",
                                        "KytoCollLookupResetUniqueHandle",
                                        "KytoCollLookupRecvValues",
                                        "KytoCollLookupRecoverValue",
                                        "KytoCollLookupWaitSendKeyFinish",
                                        "KytoChkServiceCancel",
                                        "KytoCollLookupGatherFinish"};
    // The 20 ms delay makes a missing wait visible: a send or receive that were not held back
    // behind the de-duplication on another stream would be recorded before it and fail the order
    // checks.
    if (I == 0) {  // the de-duplication takes a while: later steps must wait for it
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Ran r;
    r.name = names[I];
    r.block.assign(static_cast<uint8_t *>(args), static_cast<uint8_t *>(args) + size);
    if (size == sizeof(pelk::CollLookupKernelPara)) {
        r.chunk = reinterpret_cast<pelk::CollLookupKernelPara *>(args)->chunkIndex;
    } else {
        r.chunk = reinterpret_cast<pelk::KytoEmbeddingServiceParam *>(args)->chunkIndex;
    }
    // The lock is taken only for the push, after the block is copied, so kernels on different
    // streams contend as little as possible.
    std::lock_guard<std::mutex> lock(g_mutex);
    g_ran.push_back(r);
    return PELK_OK;
}

constexpr uint32_t kChunks = 4;  // of a split lookup

class DeviceLookupSteps : public ::testing::Test {
protected:
    // Registration happens once for the whole suite. The names must be the ones the executor
    // launches, or the executor would not reach these recorders. A failed ASSERT returns from this
    // function and leaves the kernels after it unregistered.
    static void SetUpTestSuite() {
        const std::pair<const char *, OrlaHostKernel> kernels[] = {
            {"KytoCollLookupKeysDuplicates", Record<0>},
            {"KytoCollLookupSendKeys", Record<1>},
            {"KytoCollLookupResetUniqueHandle", Record<2>},
            {"KytoCollLookupRecvValues", Record<3>},
            {"KytoCollLookupRecoverValue", Record<4>},
            {"KytoCollLookupWaitSendKeyFinish", Record<5>},
            {"KytoChkServiceCancel", Record<6>},
            {"KytoCollLookupGatherFinish", Record<7>},
        };
        for (const auto &k : kernels) {
            ASSERT_EQ(orlaRegisterHostKernel(k.first, k.second), PELK_OK);
        }
    }
    // Clearing g_ran per test means each test sees only its own runs. Four fresh streams are made
    // for the main stream and the three sub-streams.
    void SetUp() override {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_ran.clear();
        for (void *&s : streams_) {
            ASSERT_EQ(orlaStreamCreate(&s, 0), PELK_OK);
        }
    }
    void TearDown() override {
        for (void *s : streams_) {
            EXPECT_EQ(orlaStreamDestroy(s), PELK_OK);
        }
    }
    // Returns a copy taken under the lock, so the checks read a fixed snapshot while kernels may
    // still append.
    std::vector<Ran> RanSoFar() {
        std::lock_guard<std::mutex> lock(g_mutex);
        return g_ran;
    }
    // Builds one chunk's process task with 10 keys of 16-byte rows and table id 3 by address, on
    // streams_[0]. Only a split task gets the three sub-streams and all the notifies. The device
    // test checks the blocks derived from these fields.
    PartitionMapTask Chunk(uint32_t k, bool split) {
        PartitionMapTask t(OpTaskType::TASK_REMOTE_LOOKUP_PROCESS);
        t.lookupTag = 7;
        t.keyMaxNum = 10;
        t.keyNum = 10;
        t.valueItemSize = 16;
        t.chunkIndex = k;
        t.multiChunk = split ? 1 : 0;
        t.intZerocpyFlag = 1;
        t.kernelTableIdAddr = &tableId_;
        t.stream = streams_[0];
        if (split) {
            t.subStreams = {streams_[1], streams_[2], streams_[3]};
            for (auto &n : notifies_) {
                t.subNotifies.push_back(&n);
            }
        }
        return t;
    }
    // The template task is copied and only its kind is changed, so a chunk's five steps share
    // every other field, its chunk index included.
    static void Append(EsOperator &op, const PartitionMapTask &t, OpTaskType kind) {
        auto task = std::make_unique<PartitionMapTask>(t);
        task->taskType = kind;
        op.taskQueue.push_back(std::move(task));
    }

    // A null manager: the executor is built without memory regions.
    const std::unique_ptr<pelk::MrManager> noMr_;
    void *streams_[4] = {};  // M, S0, S1, S2
    // Three notifies per chunk plus two, 14 for four chunks. Every split task and end task gets
    // pointers to all of them.
    pelk::LocalNotify notifies_[3 * kChunks + 2];
    // Passed by address; the kernel blocks must carry this very address as tableIdAddr.
    uint32_t tableId_ = 3;
};

// The five per-chunk kinds, in the order each chunk appends them.
constexpr OpTaskType kChunkKinds[] = {
    OpTaskType::TASK_KEY_DROP_DUPLICATES_KERNEL, OpTaskType::TASK_SEND_KEYS_KERNEL,
    OpTaskType::TASK_RESET_UNIQUE_HANDLE_KERNEL, OpTaskType::TASK_RECV_VALUES_KERNEL,
    OpTaskType::TASK_RECOVER_VALUE_KERNEL};

TEST_F(DeviceLookupSteps, OneChunkRunsItsKernelsInOrderOnTheCallersStream) {
    OpRemoteLookUpExecutor exec(noMr_, nullptr, 0);
    EsOperator op;
    const PartitionMapTask t = Chunk(0, false);
    for (OpTaskType kind : kChunkKinds) {
        Append(op, t, kind);
    }
    // ExecuteOp only launches the kernels, so the stream is synchronized before the recorded runs
    // are read.
    ASSERT_EQ(exec.ExecuteOp(&op), PELK_OK);
    ASSERT_EQ(pelkStreamSynchronize(streams_[0]), PELK_OK);
    const auto ran = RanSoFar();
    ASSERT_EQ(ran.size(), 5u);
    EXPECT_EQ(ran[0].name, "KytoCollLookupKeysDuplicates");
    EXPECT_EQ(ran[1].name, "KytoCollLookupSendKeys");
    EXPECT_EQ(ran[2].name, "KytoCollLookupResetUniqueHandle");
    EXPECT_EQ(ran[3].name, "KytoCollLookupRecvValues");
    EXPECT_EQ(ran[4].name, "KytoCollLookupRecoverValue");
    // The de-duplication gets the large service block and the send-keys step gets the small one
    // (checked below).
    ASSERT_EQ(ran[0].block.size(), sizeof(pelk::KytoEmbeddingServiceParam));
    pelk::KytoEmbeddingServiceParam big;
    std::memcpy(&big, ran[0].block.data(), sizeof(big));
    EXPECT_EQ(big.tag, 7);
    EXPECT_EQ(big.keyMaxNum, 10u);
    EXPECT_EQ(big.totalKeyNum, 10u);
    EXPECT_EQ(big.keyType, PELK_DATA_TYPE_INT64);
    EXPECT_EQ(big.valueType, PELK_DATA_TYPE_FLOAT32);
    // 160 = keyNum 10 × valueItemSize 16.
    EXPECT_EQ(big.valueAmount, 160u);  // bytes in the lookup
    // 80 = 10 keys × 8 bytes, the INT64 key type.
    EXPECT_EQ(big.keyTransferMemSize, 80u);
    EXPECT_EQ(big.intZerocpyFlag, 1u);
    EXPECT_EQ(big.tableIdAddr, reinterpret_cast<uint64_t>(&tableId_));
    ASSERT_EQ(ran[1].block.size(), sizeof(pelk::CollLookupKernelPara));
    pelk::CollLookupKernelPara small;
    std::memcpy(&small, ran[1].block.data(), sizeof(small));
    EXPECT_EQ(small.tag, 7);
    // Mirrors the task's intZerocpyFlag of 1.
    EXPECT_EQ(small.inputZeroCopy, 1);
    EXPECT_EQ(small.multiChunk, 0);
    EXPECT_EQ(small.tableIdAddr, reinterpret_cast<uint64_t>(&tableId_));
}

TEST_F(DeviceLookupSteps, SplitLookupOrdersEveryChunkAcrossTheFourStreams) {
    OpRemoteLookUpExecutor exec(noMr_, nullptr, 0);
    EsOperator op;
    for (uint32_t k = 0; k < kChunks; ++k) {
        const PartitionMapTask t = Chunk(k, true);
        for (OpTaskType kind : kChunkKinds) {
            Append(op, t, kind);
        }
    }
    // Two closing tasks for tag 7 follow all chunks, each on the main stream with all three
    // sub-streams and every notify.
    for (OpTaskType kind :
         {OpTaskType::TASK_RESET_UNIQUE_HANDLE, OpTaskType::TASK_WAIT_SEND_KEY_FINISH}) {
        auto end = std::make_unique<pelk::ResetUniqueHandleTask>(kind, 7);
        end->stream = streams_[0];
        end->subStreams = {streams_[1], streams_[2], streams_[3]};
        for (auto &n : notifies_) {
            end->subNotifies.push_back(&n);
        }
        op.taskQueue.push_back(std::move(end));
    }
    ASSERT_EQ(exec.ExecuteOp(&op), PELK_OK);
    // Once the caller's stream is through, every kernel of every stream has run.
    ASSERT_EQ(pelkStreamSynchronize(streams_[0]), PELK_OK);
    const auto ran = RanSoFar();
    // 5 kernels × 4 chunks + 1 = 21. The wait-send-key-finish kernel adds one run, and the
    // reset-unique-handle closing task adds no recorded kernel.
    ASSERT_EQ(ran.size(), 5u * kChunks + 1);
    // Gives the first index of a run with this name and chunk, or -1. A missing later step
    // therefore fails the strict less-than checks, and a missing de-duplication fails the GE.
    auto at = [&](const std::string &name, uint32_t k) {
        for (size_t i = 0; i < ran.size(); ++i) {
            if (ran[i].name == name && ran[i].chunk == k) {
                return static_cast<int>(i);
            }
        }
        return -1;
    };
    for (uint32_t k = 0; k < kChunks; ++k) {
        const int dedup = at("KytoCollLookupKeysDuplicates", k);
        const int send = at("KytoCollLookupSendKeys", k);
        const int recv = at("KytoCollLookupRecvValues", k);
        const int recover = at("KytoCollLookupRecoverValue", k);
        EXPECT_GE(dedup, 0) << k;
        EXPECT_LT(dedup, send) << k;
        EXPECT_LT(send, recv) << k;
        EXPECT_LT(recv, recover) << k;
    }
    // The wait kernel's block carries chunk 0. It must come after the last chunk's send, so the
    // order of sends must be imposed across streams and not only within each chunk.
    EXPECT_GT(at("KytoCollLookupWaitSendKeyFinish", 0), at("KytoCollLookupSendKeys", kChunks - 1));
    // Each stream is drained so no launched work is left when TearDown destroys them.
    for (void *s : streams_) {
        EXPECT_EQ(pelkStreamSynchronize(s), PELK_OK);
    }
    // A split chunk without its sub-streams or notifies is refused.
    PartitionMapTask bare = Chunk(0, true);
    bare.subStreams.clear();
    bare.subNotifies.clear();
    EsOperator bad;
    Append(bad, bare, OpTaskType::TASK_SEND_KEYS_KERNEL);
    EXPECT_EQ(exec.ExecuteOp(&bad), PELK_E_BAD_PARAM);
    // The refused task stays in the queue.
    EXPECT_EQ(bad.taskQueue.size(), 1u);
}

TEST_F(DeviceLookupSteps, RecoverGathersTheRowsTheKeyStepIndexed) {
    OpRemoteLookUpExecutor exec(noMr_, nullptr, 0);
    const uint64_t n = 4;
    const uint32_t dim = 4;
    // Each value is its own index, so row r holds 4r .. 4r+3 and any wrong gather shows.
    std::vector<float> rows(n * dim);
    for (size_t i = 0; i < rows.size(); ++i) {
        rows[i] = static_cast<float>(i);
    }
    // Keys (n x 8 bytes, or n x 16 with the key counter), then the int32 row indices.
    std::vector<uint8_t> keyMem(n * 16 + n * sizeof(int32_t), 0);
    // Row 0 is indexed twice, so a repeated index must be gathered again and not skipped. out
    // starts at -1 so unwritten rows show.
    const int32_t index[n] = {3, 0, 2, 0};
    std::vector<float> out(n * dim, -1.0F);
    for (const bool counter : {false, true}) {
        // The indices sit right after the keys: at byte 32 (4 × 8) without the counter and at byte
        // 64 (4 × 16) with it.
        std::memcpy(keyMem.data() + n * (counter ? 16 : 8), index, sizeof(index));
        PartitionMapTask t = Chunk(0, false);
        t.keyMaxNum = n;
        t.valueItemSize = dim * sizeof(float);
        t.enableKeyCounter = counter ? 1 : 0;
        t.keyTransferMem = keyMem.data();
        t.valueTransferMem = rows.data();
        t.value = out.data();
        ASSERT_EQ(exec.RecoverValueQcoreKernelLaunch(t), PELK_OK);
        ASSERT_EQ(pelkStreamSynchronize(streams_[0]), PELK_OK);
        for (uint64_t j = 0; j < n; ++j) {
            // For example, out row 0 must equal rows row 3, which is {12, 13, 14, 15}.
            EXPECT_EQ(std::memcmp(&out[j * dim], &rows[index[j] * dim], dim * sizeof(float)), 0)
                << counter << " " << j;
        }
        // With outZerocpyFlag set, the same task is refused as unsupported. The next loop pass
        // builds a fresh task, so the flag does not carry over.
        t.outZerocpyFlag = 1;
        EXPECT_EQ(exec.RecoverValueQcoreKernelLaunch(t), PELK_E_UNSUPPORTED);
    }
    // The service-cancel check hands the kernel the executor's error word.
    PartitionMapTask t = Chunk(0, false);
    // Runs through the recorder Record<6>, so its block is the last recorded run.
    ASSERT_EQ(exec.ChkServiceCancelKernelLaunch(t), PELK_OK);
    ASSERT_EQ(pelkStreamSynchronize(streams_[0]), PELK_OK);
    const auto ran = RanSoFar();
    ASSERT_FALSE(ran.empty());
    pelk::KytoEmbeddingServiceParam block;
    std::memcpy(&block, ran.back().block.data(), sizeof(block));
    EXPECT_STREQ(block.groupName, "pelk_world_group");
    EXPECT_EQ(block.errorMsgAddr, reinterpret_cast<uint64_t>(exec.ErrorMsgAddr()));
}

}  // namespace
}  // namespace remote_lookup_device_test
