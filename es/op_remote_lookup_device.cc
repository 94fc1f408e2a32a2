// The device lookup's kernel steps of the lookup executor: each step queues a control-CPU
// kernel of the device kernel library on the caller's stream (or, for a split lookup, on
// its sub-stream between the chunk's notifies), and the recover gathers the received rows
// into the caller's rows on the compute cores.  Nothing here waits on the host.
//
// Stream plan of a split lookup (chunk k, n notifies = 3 x chunks + 2): the keys of chunk
// k are de-duplicated on M and N[3k] posted; S0 waits N[3k], sends and posts N[3k+1]; S1
// waits N[3k+1], receives and posts N[3k+2]; S2 waits N[3k+2] and recovers.  N[n-2] joins
// S2 into M at each chunk's reset, N[n-1] S0 into M at the end.
#include <cstring>
#include <string>

#include "common/pelk_log.h"
#include "core/external_input.h"
#include "core/profiler.h"
#include "es/op_remote_lookup_executor.h"
#include "infra/local_notify.h"
#include "infra/stream.h"
#include "runtime/orla_kernel.h"
#include "runtime/orla_vemo.h"

namespace pelk {

namespace {

constexpr const char *KERNEL_LIBRARY = "libkyto_kernels.so";
constexpr uint32_t DEFAULT_NOTIFY_TIME_OUT = 1836;
constexpr uint32_t INDEX_INT32 = 2;
constexpr const char *WORLD_GROUP = "pelk_world_group";

PelkResult Launch(const char *kernel, const char *op, const void *block, uint32_t size,
                  void *stream) {
    const OrlaKernelLaunchNames names{KERNEL_LIBRARY, kernel, op};
    return orlaQcpuKernelLaunch(&names, 1, block, size, nullptr, stream);
}

// Sub-stream i of a split lookup; 1 when the task has fewer than three.
PelkResult SubStream(const std::vector<void *> &subs, uint32_t i, void *&stream) {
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

PelkResult PostOn(const std::vector<void *> &notifies, uint64_t i, void *stream, void *dispatcher) {
    LocalNotify *notify = nullptr;
    PELK_CHK(NotifyAt(notifies, i, notify));
    Stream s(stream, true);
    PELK_CHK(notify->Post(s, dispatcher, -1));
    return PELK_OK;
}

PelkResult WaitOn(const std::vector<void *> &notifies, uint64_t i, void *stream, void *dispatcher) {
    LocalNotify *notify = nullptr;
    PELK_CHK(NotifyAt(notifies, i, notify));
    Stream s(stream, true);
    PELK_CHK(notify->Wait(s, dispatcher, -1));
    return PELK_OK;
}

}  // namespace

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

CollLookupKernelPara Block152(const PartitionMapTask &t) {
    CollLookupKernelPara block;
    block.tag = t.lookupTag;
    block.chunkIndex = t.chunkIndex;
    block.multiChunk = t.multiChunk;
    block.inputZeroCopy = t.intZerocpyFlag != 0 ? 1 : 0;
    block.tableIdAddr = reinterpret_cast<uint64_t>(t.kernelTableIdAddr);
    return block;
}

// The opening and closing reports of a profiled step.
PelkResult ProfOpen(const EsLoopUpPara &para, ProfTaskType kind) {
    return ProfilingManager::Instance().CallVemoReportAdditionInfoForEsLookup(para, kind);
}
PelkResult ProfClose(uint64_t begin, ProfTaskType kind) {
    return ProfilingManager::Instance().CallEsVemoReportTaskApi(false, begin, kind);
}

}  // namespace

PelkResult OpRemoteLookUpExecutor::TaskKeyDropDuplicatesKernelLaunch(
    EsOperator &op, std::unique_ptr<OpTask> &task) {
    (void)op;
    PartitionMapTask *t = nullptr;
    PELK_CHK(TaskCast(task.get(), t, __func__));
    const uint64_t begin = orlaVemoSysCycleTime();
    KytoEmbeddingServiceParam block;
    block.keyType = PELK_DATA_TYPE_RESERVED;
    block.valueType = PELK_DATA_TYPE_RESERVED;
    SetupTaskKytoEmbeddingServiceParam(t, block);
    PELK_CHK(ProfOpen(CreateEsLoopUpPara(t), TASK_KEY_DROP_DUPLICATES));
    PELK_CHK(Launch("KytoCollLookupKeysDuplicates", "CollLookupKeysDuplicates", &block,
                    sizeof(block), t->stream));
    if (t->multiChunk != 0) {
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
        PELK_CHK(SubStream(t->subStreams, 0, stream));
        PELK_CHK(WaitOn(t->subNotifies, 3ULL * t->chunkIndex, stream, dispatcher_));
    }
    const CollLookupKernelPara block = Block152(*t);
    PELK_CHK(ProfOpen(CreateEsLoopUpPara(t), TASK_SEND_KEYS));
    PELK_CHK(Launch("KytoCollLookupSendKeys", "CollLookupSendKeys", &block, sizeof(block), stream));
    if (t->multiChunk != 0) {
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
    if (t->multiChunk != 0) {
        PELK_CHK(SubStream(t->subStreams, 2, stream));
        PELK_CHK(WaitOn(t->subNotifies, 3ULL * t->chunkIndex + 2, stream, dispatcher_));
    }
    const CollLookupKernelPara block = Block152(*t);
    PELK_CHK(Launch("KytoCollLookupRecoverValue", "CollLookupRecoverValue", &block, sizeof(block),
                    stream));
    return PELK_OK;
}

PelkResult OpRemoteLookUpExecutor::RecoverValueQcoreKernelLaunch(PartitionMapTask &t) {
    if (t.outZerocpyFlag == 1) {
        PELK_ERROR("QCore GatherV2 not supported out zero copy!");
        return PELK_E_UNSUPPORTED;
    }
    const uint64_t begin = orlaVemoSysCycleTime();
    PELK_CHK(ProfOpen(CreateEsLoopUpPara(&t), TASK_RECOVER_VALUE_QCORE));
    void *stream = t.stream;
    if (t.multiChunk != 0) {
        PELK_CHK(SubStream(t.subStreams, 2, stream));
        PELK_CHK(WaitOn(t.subNotifies, 3ULL * t.chunkIndex + 2, stream, dispatcher_));
    }
    PELK_CHK(sarnGatherV2_.Init());
    const void *indices = t.indices;
    if (t.paired == 0) {
        const uint64_t entry = t.enableKeyCounter != 0 ? 2 * sizeof(uint64_t) : sizeof(uint64_t);
        indices = static_cast<const uint8_t *>(t.keyTransferMem) + t.keyMaxNum * entry;
    }
    PELK_CHK(sarnGatherV2_.Run(t.valueTransferMem, indices, t.keyMaxNum, t.keyMaxNum,
                               static_cast<uint32_t>(t.valueItemSize / sizeof(float)), INDEX_INT32,
                               stream, t.value));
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
    PELK_CHK(SubStream(t->subStreams, 0, send));
    PELK_CHK(Launch("KytoCollLookupWaitSendKeyFinish", "CollLookupWaitSendKeyFinish", &block,
                    sizeof(block), send));
    if (t->subNotifies.empty()) {
        PELK_ERROR("notifyInfo.size < %u", 1U);
        return PELK_E_BAD_PARAM;
    }
    const uint64_t last = t->subNotifies.size() - 1;
    PELK_CHK(PostOn(t->subNotifies, last, send, dispatcher_));
    PELK_CHK(WaitOn(t->subNotifies, last, t->stream, dispatcher_));
    return PELK_OK;
}

PelkResult OpRemoteLookUpExecutor::ChkServiceCancelKernelLaunch(const PartitionMapTask &task) {
    KytoEmbeddingServiceParam block;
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
