// The device lookup's kernel steps of the lookup executor: each step queues a control-CPU
// kernel of the device kernel library on the caller's stream (or, for a split lookup, on
// its sub-stream between the chunk's notifies), and the recover gathers the received rows
// into the caller's rows on the compute cores.  Nothing here waits on the host.
//
// Stream plan of a split lookup (chunk k, n notifies = 3 x chunks + 2): the keys of chunk
// k are de-duplicated on M and N[3k] posted; S0 waits N[3k], sends and posts N[3k+1]; S1
// waits N[3k+1], receives and posts N[3k+2]; S2 waits N[3k+2] and recovers.  N[n-2] joins
// S2 into M at each chunk's reset, N[n-1] S0 into M at the end.  Each chunk works on its
// own keys [k x chunkKeyNum, ...) and its own part of each transfer buffer, and its rows
// land from row k x chunkKeyNum of the caller's rows.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "common/pelk_log.h"
#include "core/external_input.h"
#include "core/profiler.h"
#include "es/es_device_steps.h"
#include "es/op_remote_lookup_executor.h"
#include "infra/local_notify.h"
#include "infra/stream.h"
#include "runtime/orla_kernel.h"
#include "runtime/orla_runtime.h"
#include "runtime/orla_vemo.h"

namespace pelk {

namespace {

// Execution time-out in seconds when none is set from outside; GetTimeOut answers it, and the link
// waits take it as seconds.
constexpr uint32_t DEFAULT_NOTIFY_TIME_OUT = 1836;
// Index-type argument handed to the gather of the recover, matching the int32 indices it reads.
constexpr uint32_t INDEX_INT32 = 2;
// Group name the cancel-check kernel receives in its parameter block.
constexpr const char *WORLD_GROUP = "pelk_world_group";
// A split lookup needs three sub-streams: keys (S0), values (S1) and recover (S2).
constexpr uint32_t SUB_STREAMS = 3;

// Queues one control-CPU kernel of KERNEL_LIBRARY by kernel and op name, passing the parameter
// block and its size. It runs on the given stream, which may be the caller's or a sub-stream.
PelkResult Launch(const char *kernel, const char *op, const void *block, uint32_t size,
                  void *stream) {
    const OrlaKernelLaunchNames names{KERNEL_LIBRARY, kernel, op};
    return orlaQcpuKernelLaunch(&names, 1, block, size, nullptr, stream);
}

// Sub-stream i of a split lookup; 1 when the task has fewer than three.
PelkResult SubStream(const std::vector<void *> &subs, uint32_t i, void *&stream) {
    // Callers pass only 0, 1 or 2, so once the size check passes, subs[i] is in range. A null
    // entry fails the same way as a short list.
    if (subs.size() < 3 || subs[i] == nullptr) {
        PELK_ERROR("[DeviceLookup]subStreams.size[%zu] < 3", subs.size());
        return PELK_E_BAD_PARAM;
    }
    stream = subs[i];
    return PELK_OK;
}

// Chunk notify i; 1 when the task has too few.
PelkResult NotifyAt(const std::vector<void *> &notifies, uint64_t i, LocalNotify *&notify) {
    if (i >= notifies.size() || notifies[i] == nullptr) {
        PELK_ERROR("notifyInfo.size < %llu", static_cast<unsigned long long>(i + 1));
        return PELK_E_BAD_PARAM;
    }
    notify = static_cast<LocalNotify *>(notifies[i]);
    return PELK_OK;
}

// Queues a post of notify i on the stream. An index beyond the task's notifies fails before
// anything is queued, so no stream is left waiting on a post that never comes.
PelkResult PostOn(const std::vector<void *> &notifies, uint64_t i, void *stream, void *dispatcher) {
    LocalNotify *notify = nullptr;
    PELK_CHK(NotifyAt(notifies, i, notify));
    Stream s(stream, true);
    PELK_CHK(notify->Post(s, dispatcher, -1));
    return PELK_OK;
}

// Queues on the stream a wait for notify i, checked like PostOn. Each wait is paired with a post
// of the same index queued on another stream.
PelkResult WaitOn(const std::vector<void *> &notifies, uint64_t i, void *stream, void *dispatcher) {
    LocalNotify *notify = nullptr;
    PELK_CHK(NotifyAt(notifies, i, notify));
    Stream s(stream, true);
    PELK_CHK(notify->Wait(s, dispatcher, -1));
    return PELK_OK;
}

// The first failure of the sub-streams a join gathers.  A notify post runs on a stream in
// error too, so a join alone would let the caller's stream go on as if the sub-streams'
// work had been done: a step on each sub-stream records the error it is reached with, and
// a step on the caller's stream, behind the join's waits, answers it.
struct JoinError {
    // Written by every sub-stream's record step and read once by the answer step. The
    // compare-exchange keeps only the first failure.
    std::atomic<PelkResult> code{PELK_OK};
};
using JoinSlot = std::shared_ptr<JoinError>;

// Takes ownership of the heap copy of the slot it was queued with, so each step frees its own
// copy. The shared JoinError lives until the last step holding it has run. Always answers PELK_OK,
// so recording never adds a failure of its own.
PelkResult RecordSubStreamError(void *arg, PelkResult streamError) {
    const std::unique_ptr<JoinSlot> slot(static_cast<JoinSlot *>(arg));
    if (streamError != PELK_OK) {
        PelkResult none = PELK_OK;
        (void)(*slot)->code.compare_exchange_strong(none, streamError);
    }
    return PELK_OK;
}

// Queued behind the join's waits, so every record step on the joined sub-streams has run before
// this reads the code.
PelkResult AnswerSubStreamError(void *arg, PelkResult streamError) {
    const std::unique_ptr<JoinSlot> slot(static_cast<JoinSlot *>(arg));
    if (streamError != PELK_OK) {
        return PELK_OK;  // the caller's stream has failed already
    }
    const PelkResult code = (*slot)->code.load();
    if (code != PELK_OK) {
        PELK_ERROR("[DeviceLookup]a sub-stream of the split lookup failed, ret[%d]", code);
    }
    return code;
}

// Each queued step gets its own heap copy of the shared pointer, which the step deletes when it
// runs. Two steps of one join therefore share one JoinError.
PelkResult QueueJoinStep(OrlaStreamStep step, const JoinSlot &slot, void *stream) {
    auto *arg = new (std::nothrow) JoinSlot(slot);
    PELK_CHK_PTR(arg);
    PELK_CHK(orlaStreamLaunchStep(step, arg, stream));
    return PELK_OK;
}

}  // namespace

// A set external value of 0 is passed through unchanged. PeerWaitTimeOut replaces 0 with the
// notify's default.
uint32_t OpRemoteLookUpExecutor::GetTimeOut() const {
    PELK_DEBUG("GetTimeOut start.");
    uint32_t timeOut = DEFAULT_NOTIFY_TIME_OUT;
    if (GetExternalInputPelkExecTimeoutSet()) {
        PELK_DEBUG("GetTimeOut from external input.");
        timeOut = static_cast<uint32_t>(GetExternalInputPelkExecTimeOut());
        if (timeOut == 0) {
            PELK_DEBUG("GetTimeOut get external timeout is 0.");
        }
    }
    PELK_DEBUG("timeout is %u.", timeOut);
    return timeOut;
}

// Parameters for the profiler's open calls. The key count is narrowed to 32 bits.
EsLoopUpPara OpRemoteLookUpExecutor::CreateEsLoopUpPara(const PartitionMapTask *task) const {
    EsLoopUpPara para;
    para.tag = task->lookupTag;
    para.keys = reinterpret_cast<uint64_t>(task->keys);
    para.values = reinterpret_cast<uint64_t>(task->value);
    para.keyNum = static_cast<uint32_t>(task->keyMaxNum);
    return para;
}

void OpRemoteLookUpExecutor::SetupTaskKytoEmbeddingServiceParam(
    PartitionMapTask *task, KytoEmbeddingServiceParam &block) const {
    const PartitionMapTask &t = *task;
    // For example, keyMaxNum 1000 and valueItemSize 64 give valueAmount and the value transfer
    // size of 64000 bytes each, and a key transfer size of 8000 bytes.
    const uint64_t rowBytes = static_cast<uint64_t>(t.valueItemSize);
    block.tag = t.lookupTag;
    block.keys = reinterpret_cast<uint64_t>(t.keys);
    block.keyMaxNum = t.keyMaxNum;
    block.recvTableId = t.tableId;
    block.keyType = PELK_DATA_TYPE_INT64;
    block.keyNumInput = reinterpret_cast<uint64_t>(t.keyNumInput);
    block.uniqueIndices = reinterpret_cast<uint64_t>(t.uniqueIndices);
    block.keyCount = reinterpret_cast<uint64_t>(t.keyCount);
    block.values = reinterpret_cast<uint64_t>(t.value);
    // The index, unique-count and server-segment addresses are filled only for a paired lookup;
    // otherwise the block keeps the values it had.
    if (t.paired != 0) {
        block.indices = reinterpret_cast<uint64_t>(t.indices);
        block.numUniqued = reinterpret_cast<uint64_t>(t.numUniqued);
        block.psSeg = reinterpret_cast<uint64_t>(t.psSeg);
        block.psSegNum = reinterpret_cast<uint64_t>(t.psSegNum);
    }
    block.valueAmount = t.keyMaxNum * rowBytes;
    block.valueType = PELK_DATA_TYPE_FLOAT32;
    block.tableIdAddr = reinterpret_cast<uint64_t>(t.kernelTableIdAddr);
    block.insertFlag = t.insertFlag;
    block.valueItemSize = static_cast<uint32_t>(t.valueItemSize);
    block.keyTransferMem = reinterpret_cast<uint64_t>(t.keyTransferMem);
    block.keyTransferMemSize = t.keyMaxNum * sizeof(uint64_t);
    block.valueTransferMem = reinterpret_cast<uint64_t>(t.valueTransferMem);
    block.valueTransferMemSize = t.keyMaxNum * rowBytes;
    block.rdmaEnveInfosTransferMem = reinterpret_cast<uint64_t>(t.rdmaEnveInfosTransferMem);
    block.rdmaEnveInfosTransferMemSize = t.rdmaEnveInfosTransferMemSize;
    block.workerspaceMemSize = 0;
    block.chunkIndex = t.chunkIndex;
    // Above the widest chunk the kernels would read the default: the recover refuses such a
    // task (ChunkRows), and the kernels' chunk then starts past the keys.
    block.chunkKeyNum = t.multiChunk != 0 && t.chunkKeyNum <= CHUNK_KEYS_MAX
                            ? static_cast<uint32_t>(t.chunkKeyNum)
                            : 0;
    block.totalKeyNum = t.keyMaxNum;
    block.intZerocpyFlag = static_cast<uint32_t>(t.intZerocpyFlag);
    block.outZerocpyFlag = static_cast<uint32_t>(t.outZerocpyFlag);
    block.multiChunk = t.multiChunk;
    block.paired = t.paired;
    block.enableKeyCounter = t.enableKeyCounter;
    block.disableUnique = t.disableUnique;
    block.uniqued = t.uniqued;
    block.haveRdmaConn = t.haveRdmaConn;
}

namespace {

// Common block of the chunk kernels (send keys, reset, receive values, recover): tag, chunk
// position, split flag, input zero-copy as 0 or 1, and the table-id address.
CollLookupKernelPara Block152(const PartitionMapTask &t) {
    CollLookupKernelPara block;
    block.tag = t.lookupTag;
    block.chunkIndex = t.chunkIndex;
    block.multiChunk = t.multiChunk;
    block.inputZeroCopy = t.intZerocpyFlag != 0 ? 1 : 0;
    block.tableIdAddr = reinterpret_cast<uint64_t>(t.kernelTableIdAddr);
    return block;
}

}  // namespace

PelkResult OpRemoteLookUpExecutor::TaskKeyDropDuplicatesKernelLaunch(
    EsOperator &op, std::unique_ptr<OpTask> &task) {
    (void)op;
    PartitionMapTask *t = nullptr;
    PELK_CHK(TaskCast(task.get(), t, __func__));
    // Start time for ProfClose, taken before the block is built, so the step's measured time
    // covers block setup and the launch.
    const uint64_t begin = orlaVemoSysCycleTime();
    KytoEmbeddingServiceParam block;
    block.keyType = PELK_DATA_TYPE_RESERVED;
    block.valueType = PELK_DATA_TYPE_RESERVED;
    SetupTaskKytoEmbeddingServiceParam(t, block);
    PELK_CHK(ProfOpen(CreateEsLoopUpPara(t), TASK_KEY_DROP_DUPLICATES));
    PELK_CHK(Launch("KytoCollLookupKeysDuplicates", "CollLookupKeysDuplicates", &block,
                    sizeof(block), t->stream));
    if (t->multiChunk != 0) {
        // Posting N[3k] on the caller's stream, right behind the de-duplicate kernel, lets S0 send
        // chunk k's keys only once they are de-duplicated. For example, chunk 2 posts notify 6.
        PELK_CHK(PostOn(t->subNotifies, 3ULL * t->chunkIndex, t->stream, dispatcher_));
    }
    PELK_CHK(ProfClose(begin, TASK_KEY_DROP_DUPLICATES));
    return PELK_OK;
}

PelkResult OpRemoteLookUpExecutor::TaskSendKeysKernelLaunch(EsOperator &op,
                                                            std::unique_ptr<OpTask> &task) {
    (void)op;
    PartitionMapTask *t = nullptr;
    PELK_CHK(TaskCast(task.get(), t, __func__));
    const uint64_t begin = orlaVemoSysCycleTime();
    void *stream = t->stream;
    if (t->multiChunk != 0) {
        // In a split lookup the send runs on S0 and waits for N[3k]. Otherwise it runs on the
        // caller's stream with no notify.
        PELK_CHK(SubStream(t->subStreams, 0, stream));
        PELK_CHK(WaitOn(t->subNotifies, 3ULL * t->chunkIndex, stream, dispatcher_));
    }
    const CollLookupKernelPara block = Block152(*t);
    PELK_CHK(ProfOpen(CreateEsLoopUpPara(t), TASK_SEND_KEYS));
    PELK_CHK(Launch("KytoCollLookupSendKeys", "CollLookupSendKeys", &block, sizeof(block), stream));
    if (t->multiChunk != 0) {
        // N[3k+1] releases S1 to receive chunk k's values once its keys are out.
        PELK_CHK(PostOn(t->subNotifies, 3ULL * t->chunkIndex + 1, stream, dispatcher_));
    }
    PELK_CHK(ProfClose(begin, TASK_SEND_KEYS));
    return PELK_OK;
}

PelkResult OpRemoteLookUpExecutor::TaskResetUniqueHandleKernelLaunch(
    EsOperator &op, std::unique_ptr<OpTask> &task) {
    (void)op;
    PartitionMapTask *t = nullptr;
    PELK_CHK(TaskCast(task.get(), t, __func__));
    const uint64_t begin = orlaVemoSysCycleTime();
    const CollLookupKernelPara block = Block152(*t);
    PELK_CHK(ProfOpen(CreateEsLoopUpPara(t), TASK_RESET_UNIQUE_HANDLE));
    PELK_CHK(Launch("KytoCollLookupResetUniqueHandle", "CollLookupResetUniqueHandle", &block,
                    sizeof(block), t->stream));
    if (t->multiChunk != 0) {
        if (t->subNotifies.size() < 2) {
            PELK_ERROR("notifyInfo.size < %u", 2U);
            return PELK_E_BAD_PARAM;
        }
        void *recover = nullptr;
        PELK_CHK(SubStream(t->subStreams, 2, recover));
        // The join notify is N[n-2]. For example, 2 chunks give n = 8 notifies, so the join is
        // notify 6 and the chunk notifies are 0 to 5.
        const uint64_t join = t->subNotifies.size() - 2;
        // The recover stream posts before the caller's stream waits: a null caller's
        // stream waits at once.
        PELK_CHK(PostOn(t->subNotifies, join, recover, dispatcher_));
        PELK_CHK(WaitOn(t->subNotifies, join, t->stream, dispatcher_));
    }
    PELK_CHK(ProfClose(begin, TASK_RESET_UNIQUE_HANDLE));
    return PELK_OK;
}

PelkResult OpRemoteLookUpExecutor::TaskRecvValuesKernelLaunch(EsOperator &op,
                                                              std::unique_ptr<OpTask> &task) {
    (void)op;
    PartitionMapTask *t = nullptr;
    PELK_CHK(TaskCast(task.get(), t, __func__));
    const uint64_t begin = orlaVemoSysCycleTime();
    PELK_CHK(ProfOpen(CreateEsLoopUpPara(t), TASK_RECV_VALUES));
    void *stream = t->stream;
    if (t->multiChunk != 0) {
        // S1 waits for the chunk's key send (N[3k+1]) and then posts N[3k+2], so S2 recovers only
        // rows that have arrived.
        PELK_CHK(SubStream(t->subStreams, 1, stream));
        PELK_CHK(WaitOn(t->subNotifies, 3ULL * t->chunkIndex + 1, stream, dispatcher_));
    }
    const CollLookupKernelPara block = Block152(*t);
    PELK_CHK(
        Launch("KytoCollLookupRecvValues", "CollLookupRecvValues", &block, sizeof(block), stream));
    if (t->multiChunk != 0) {
        PELK_CHK(PostOn(t->subNotifies, 3ULL * t->chunkIndex + 2, stream, dispatcher_));
    }
    PELK_CHK(ProfClose(begin, TASK_RECV_VALUES));
    return PELK_OK;
}

PelkResult OpRemoteLookUpExecutor::TaskRecoverValueKernelLaunch(EsOperator &op,
                                                                std::unique_ptr<OpTask> &task) {
    (void)op;
    PartitionMapTask *t = nullptr;
    PELK_CHK(TaskCast(task.get(), t, __func__));
    void *stream = t->stream;
    // The control-CPU recover of a split lookup runs on S2 behind the receive of the same chunk.
    // This step opens no profiler record.
    if (t->multiChunk != 0) {
        PELK_CHK(SubStream(t->subStreams, 2, stream));
        PELK_CHK(WaitOn(t->subNotifies, 3ULL * t->chunkIndex + 2, stream, dispatcher_));
    }
    const CollLookupKernelPara block = Block152(*t);
    PELK_CHK(Launch("KytoCollLookupRecoverValue", "CollLookupRecoverValue", &block, sizeof(block),
                    stream));
    return PELK_OK;
}

PelkResult OpRemoteLookUpExecutor::ChunkRows(const PartitionMapTask &t, uint64_t &first,
                                             uint64_t &rows) {
    // Without chunks, the range is the whole request: first 0 and keyMaxNum rows.
    first = 0;
    rows = t.keyMaxNum;
    if (t.multiChunk == 0) {
        return PELK_OK;
    }
    if (t.paired != 0) {
        PELK_ERROR("[ChunkRows]a paired lookup is not split into chunks");
        return PELK_E_UNSUPPORTED;
    }
    if (t.chunkKeyNum > CHUNK_KEYS_MAX) {
        PELK_ERROR("[ChunkRows]chunkKeyNum[%llu] above %llu",
                   static_cast<unsigned long long>(t.chunkKeyNum),
                   static_cast<unsigned long long>(CHUNK_KEYS_MAX));
        return PELK_E_BAD_PARAM;
    }
    // Example: keyMaxNum 10000, chunkKeyNum 4096, chunkIndex 2 give first 8192 and rows min(4096,
    // 1808) = 1808. A chunkKeyNum of 0 means chunks of CHUNK_KEYS_MAX.
    const uint64_t size = t.chunkKeyNum != 0 ? t.chunkKeyNum : CHUNK_KEYS_MAX;
    // chunkIndex is widened before the multiply so the product cannot wrap in 32 bits.
    first = static_cast<uint64_t>(t.chunkIndex) * size;
    if (first >= t.keyMaxNum) {
        PELK_ERROR("[ChunkRows]chunk[%u] of %llu keys starts past the request's %llu keys",
                   t.chunkIndex, static_cast<unsigned long long>(size),
                   static_cast<unsigned long long>(t.keyMaxNum));
        return PELK_E_BAD_PARAM;
    }
    rows = std::min(size, t.keyMaxNum - first);
    return PELK_OK;
}

// The caller's stream unless the task is a chunk of a split lookup; then it is sub-stream `sub`,
// which must exist.
PelkResult OpRemoteLookUpExecutor::ChunkStream(const PartitionMapTask &t, uint32_t sub,
                                               void *&stream) {
    stream = t.stream;
    if (t.multiChunk == 0) {
        return PELK_OK;
    }
    PELK_CHK(SubStream(t.subStreams, sub, stream));
    return PELK_OK;
}

PelkResult OpRemoteLookUpExecutor::RecoverValueQcoreKernelLaunch(PartitionMapTask &t) {
    // Only a 1 in the out zero-copy flag is refused here.
    if (t.outZerocpyFlag == 1) {
        PELK_ERROR("QCore GatherV2 not supported out zero copy!");
        return PELK_E_UNSUPPORTED;
    }
    uint64_t first = 0;
    uint64_t rows = 0;
    PELK_CHK(ChunkRows(t, first, rows));
    const uint64_t begin = orlaVemoSysCycleTime();
    PELK_CHK(ProfOpen(CreateEsLoopUpPara(&t), TASK_RECOVER_VALUE_QCORE));
    void *stream = t.stream;
    if (t.multiChunk != 0) {
        PELK_CHK(SubStream(t.subStreams, 2, stream));
        PELK_CHK(WaitOn(t.subNotifies, 3ULL * t.chunkIndex + 2, stream, dispatcher_));
    }
    // The gather is initialised before every run; its Init is called on each recover.
    PELK_CHK(sarnGatherV2_.Init());
    // The chunk's indices (behind the room of all the request's keys) name rows of its own
    // part of the value transfer buffer; its rows go from its first row of the caller's.
    const uint64_t rowBytes = static_cast<uint64_t>(t.valueItemSize);
    const void *indices = t.indices;
    // A paired lookup's indices come from the task as given, with no chunk offset; ChunkRows
    // already refused paired split lookups.
    if (t.paired == 0) {
        // Key slots take 8 bytes, or 16 with the key counter, so the int32 indices start after
        // keyMaxNum slots. Example: 1000 keys with the counter and first 512 give offset 16000 +
        // 2048 bytes.
        const uint64_t entry = t.enableKeyCounter != 0 ? 2 * sizeof(uint64_t) : sizeof(uint64_t);
        indices = static_cast<const uint8_t *>(t.keyTransferMem) + t.keyMaxNum * entry +
                  first * sizeof(int32_t);
    }
    // Null buffers stay null rather than becoming small non-null offsets.
    const void *table = t.valueTransferMem == nullptr
                            ? nullptr
                            : static_cast<const uint8_t *>(t.valueTransferMem) + first * rowBytes;
    void *out = t.value == nullptr ? nullptr : static_cast<uint8_t *>(t.value) + first * rowBytes;
    // The gather's column count is the row size in floats, so a valueItemSize of 64 gives 16
    // columns.
    PELK_CHK(sarnGatherV2_.Run(table, indices, rows, rows,
                               static_cast<uint32_t>(t.valueItemSize / sizeof(float)), INDEX_INT32,
                               stream, out));
    PELK_CHK(ProfClose(begin, TASK_RECOVER_VALUE_QCORE));
    return PELK_OK;
}

PelkResult OpRemoteLookUpExecutor::WaitSendKeyFinish(EsOperator &op,
                                                     std::unique_ptr<OpTask> &task) const {
    (void)op;
    ResetUniqueHandleTask *t = nullptr;
    PELK_CHK(TaskCast(task.get(), t, __func__));
    CollLookupKernelPara block;
    block.tag = t->tag;
    block.chunkIndex = t->chunkIndex;
    block.multiChunk = t->multiChunk;
    void *send = nullptr;
    // S0 is needed even when the task is not split: fewer than three sub-streams fail here before
    // any launch.
    PELK_CHK(SubStream(t->subStreams, 0, send));
    PELK_CHK(Launch("KytoCollLookupWaitSendKeyFinish", "CollLookupWaitSendKeyFinish", &block,
                    sizeof(block), send));
    if (t->subNotifies.empty()) {
        PELK_ERROR("notifyInfo.size < %u", 1U);
        return PELK_E_BAD_PARAM;
    }
    const uint64_t last = t->subNotifies.size() - 1;
    // A failed key send fails the caller's stream.
    const JoinSlot slot = std::make_shared<JoinError>();
    // The record step is queued on S0 before the post, so it has run by the time the caller's
    // stream passes the wait and the answer step reads the code.
    PELK_CHK(QueueJoinStep(RecordSubStreamError, slot, send));
    PELK_CHK(PostOn(t->subNotifies, last, send, dispatcher_));
    // N[n-1] joins S0 into the caller's stream, so work queued after this on the caller's stream
    // waits for the whole key send.
    PELK_CHK(WaitOn(t->subNotifies, last, t->stream, dispatcher_));
    PELK_CHK(QueueJoinStep(AnswerSubStreamError, slot, t->stream));
    return PELK_OK;
}

PelkResult OpRemoteLookUpExecutor::TaskJoinSubStreams(EsOperator &op,
                                                      std::unique_ptr<OpTask> &task) {
    (void)op;
    ResetUniqueHandleTask *t = nullptr;
    PELK_CHK(TaskCast(task.get(), t, __func__));
    if (t->subStreams.size() < SUB_STREAMS) {
        PELK_ERROR("[%s]subStreams.size[%zu] < %u", __func__, t->subStreams.size(), SUB_STREAMS);
        return PELK_E_BAD_PARAM;
    }
    Stream main(t->stream, true);
    const JoinSlot slot = std::make_shared<JoinError>();
    for (uint32_t i = 0; i < 2; ++i) {
        // The two join notifies belong to the executor and are created on first use, then reused
        // by later lookups.
        if (joinNotifies_[i] == nullptr) {
            joinNotifies_[i].reset(new (std::nothrow) LocalNotify());
            PELK_CHK_PTR_IN(__func__, joinNotifies_[i]);
        }
        // The loop joins S1 and S2 (indices 1 and 2). Each records its error, then posts its own
        // notify, which the caller's stream waits on.
        Stream sub(t->subStreams[i + 1], false);
        PELK_CHK(QueueJoinStep(RecordSubStreamError, slot, sub.ptr()));
        PELK_CHK(joinNotifies_[i]->Post(sub, dispatcher_, -1));
        PELK_CHK(joinNotifies_[i]->Wait(main, dispatcher_, -1));
    }
    // The values or the recover of a chunk that failed fail the whole lookup.
    PELK_CHK(QueueJoinStep(AnswerSubStreamError, slot, t->stream));
    return PELK_OK;
}

PelkResult OpRemoteLookUpExecutor::ChkServiceCancelKernelLaunch(const PartitionMapTask &task) {
    KytoEmbeddingServiceParam block;
    // Both types stay reserved: this block carries only the group name and the error message
    // address for the cancel check.
    block.keyType = PELK_DATA_TYPE_RESERVED;
    block.valueType = PELK_DATA_TYPE_RESERVED;
    std::memcpy(block.groupName, WORLD_GROUP, std::strlen(WORLD_GROUP));
    block.errorMsgAddr = reinterpret_cast<uint64_t>(errorMsgAddr_);
    PELK_CHK(
        Launch("KytoChkServiceCancel", "ChkServiceCancel", &block, sizeof(block), task.stream));
    return PELK_OK;
}

PelkResult OpRemoteLookUpExecutor::TaskGatherFinishKernelLaunch(PartitionMapTask &t) {
    const uint64_t begin = orlaVemoSysCycleTime();
    CollLookupKernelPara block;
    // The gather-finish block carries no chunk fields. It runs once on the caller's stream, not
    // per sub-stream.
    block.tag = t.lookupTag;
    block.inputZeroCopy = t.intZerocpyFlag != 0 ? 1 : 0;
    block.tableIdAddr = reinterpret_cast<uint64_t>(t.kernelTableIdAddr);
    PELK_CHK(ProfOpen(CreateEsLoopUpPara(&t), TASK_GATHER_FINISH));
    PELK_CHK(
        Launch("KytoCollLookupGatherFinish", "CollGatherFinish", &block, sizeof(block), t.stream));
    PELK_CHK(ProfClose(begin, TASK_GATHER_FINISH));
    return PELK_OK;
}

}  // namespace pelk
