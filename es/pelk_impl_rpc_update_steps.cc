// The steps of the worker's collective update on its stream: the value clear and the
// reduce-sum on the compute cores, the RoCE envelope sends and the notifies around the
// reset kernel.  Every post and wait is checked: a wait that was never queued would let
// the stream read the servers' answers before they arrived.
#include <cstring>
#include <limits>
#include <string>

#include "common/pelk_log.h"
#include "core/external_input.h"
#include "core/profiler.h"
#include "es/pelk_impl_rpc.h"
#include "infra/ipc_notify.h"
#include "infra/net/transport_heterog_roce.h"
#include "infra/net/transport_shm_event.h"
#include "infra/stream.h"
#include "infra/task_context.h"
#include "pelk/pelk_op_meta.h"
#include "runtime/orla_kernel.h"
#include "runtime/orla_vemo.h"

namespace pelk {

namespace {

constexpr uint32_t SEGMENT_ID_INT32 = 2;
constexpr int32_t CMD_TYPE_WAIT = 5;
constexpr const char *KERNEL_LIBRARY = "libkyto_kernels.so";

void *Ptr(uint64_t addr) {
    return reinterpret_cast<void *>(static_cast<uintptr_t>(addr));
}

// Bound of the wait for a server's answer: a server that died or stopped never posts, so
// the wait ends with the link time-out, or the execution time-out when that is shorter.
uint32_t AnswerWaitTimeOut() {
    uint32_t timeOut = LocalIpcNotify::kDefaultWaitTimeoutSec;
    if (GetExternalInputPelkExecTimeoutSet()) {
        const int64_t exec = GetExternalInputPelkExecTimeOut();
        if (exec > 0 && static_cast<uint64_t>(exec) < timeOut) {
            timeOut = static_cast<uint32_t>(exec);
        }
    }
    const int32_t link = GetExternalInputPelkLinkTimeOut();
    if (link > 0 && static_cast<uint32_t>(link) < timeOut) {
        timeOut = static_cast<uint32_t>(link);
    }
    return timeOut;
}

std::string WaitTaskKey() {
    PelkOpMetaInfoDef meta;
    meta.opType = CMD_TYPE_WAIT;
    meta.flag6 = false;
    return meta.GetCacheKey();
}

// The update-row kind of a link: 1 shared memory, 2 RoCE, 0 anything else.
int32_t LinkKind(const TransportHeterog *link) {
    if (dynamic_cast<const TransportShmEvent *>(link) != nullptr) {
        return static_cast<int32_t>(ES_COMM_TYPE_SHM_EVENT);
    }
    if (dynamic_cast<const TransportHeterogRoce *>(link) != nullptr) {
        return static_cast<int32_t>(ES_COMM_TYPE_ROCE);
    }
    return static_cast<int32_t>(ES_COMM_TYPE_UNSET);
}

// Bytes of the rows the update sums: keyMaxNum x valueItemSize, inside the value buffer.
PelkResult RowBytes(const KytoEmbeddingServiceParam &block, const char *who, uint64_t &bytes) {
    if (__builtin_mul_overflow(static_cast<uint64_t>(block.valueItemSize), block.keyMaxNum,
                               &bytes) ||
        bytes > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        PELK_ERROR("value size[%llu] > INT64_MAX, Qcore Cleard does not support",
                   static_cast<unsigned long long>(bytes));
        return PELK_E_BAD_PARAM;
    }
    if (bytes > block.valueTransferMemSize || (bytes > 0 && block.valueTransferMem == 0)) {
        PELK_ERROR("[%s]rows of %llu bytes do not fit the value transfer buffer of %llu", who,
                   static_cast<unsigned long long>(bytes),
                   static_cast<unsigned long long>(block.valueTransferMemSize));
        return PELK_E_BAD_PARAM;
    }
    return PELK_OK;
}

}  // namespace

PelkResult PelkImplRpc::ValueClearQcoreKernelLaunch(const KytoEmbeddingServiceParam &block,
                                                    void *stream) {
    PELK_CHK(crackClearOp_.Init());
    uint64_t bytes = 0;
    PELK_CHK(RowBytes(block, __func__, bytes));
    PELK_CHK(crackClearOp_.Run({Ptr(block.valueTransferMem)}, {bytes}, stream));
    return PELK_OK;
}

PelkResult PelkImplRpc::ValueReduceSumQcoreKernelLaunch(const KytoEmbeddingServiceParam &block,
                                                        void *stream) {
    PELK_CHK(segmentSumOp_.Init());
    uint64_t bytes = 0;
    PELK_CHK(RowBytes(block, __func__, bytes));
    const void *segmentIds = block.paired != 0
                                 ? Ptr(block.indices)
                                 : static_cast<const uint8_t *>(Ptr(block.keyTransferMem)) +
                                       block.keyMaxNum * sizeof(uint64_t);
    const uint32_t elem = block.valueType < PELK_DATA_TYPE_RESERVED
                              ? PelkDataTypeSize(static_cast<PelkDataType>(block.valueType))
                              : 0;
    const uint32_t width = elem == 0 ? 0 : block.valueItemSize / elem;
    PELK_CHK(segmentSumOp_.Run(Ptr(block.values), segmentIds, block.keyMaxNum, block.keyMaxNum,
                               width, SEGMENT_ID_INT32, stream, Ptr(block.valueTransferMem)));
    return PELK_OK;
}

PelkResult PelkImplRpc::UpdateTaskSendByRdma(const KytoEmbeddingServiceParam &block, void *stream) {
    const uint64_t rows = block.rdmaEnveInfosTransferMemSize / sizeof(PelkEsRdmaInfoForUpdate);
    for (uint32_t psId = 0; psId < serversInfo_.size(); ++psId) {
        const uint32_t rank = serversInfo_[psId].rankId;
        TransportPtr link = GetTransport(block.tag, rank);
        auto *roce = dynamic_cast<TransportHeterogRoce *>(link.get());
        if (roce == nullptr) {
            PELK_DEBUG("rankId[%u], psId[%u] send transport type is not rdma, commType[%d]", rank,
                       psId, LinkKind(link.get()));
            continue;
        }
        PELK_DEBUG("rankId[%u], psId[%u] send transport type is rdma", rank, psId);
        if (psId >= rows || block.rdmaEnveInfosTransferMem == 0) {
            PELK_ERROR("[%s]server[%u] has no row in the envelope buffer of %llu bytes", __func__,
                       psId, static_cast<unsigned long long>(block.rdmaEnveInfosTransferMemSize));
            return PELK_E_BAD_PARAM;
        }
        const uint8_t *row = static_cast<const uint8_t *>(Ptr(block.rdmaEnveInfosTransferMem)) +
                             static_cast<uint64_t>(psId) * sizeof(PelkEsRdmaInfoForUpdate);
        Stream s(stream, true);
        PELK_CHK(roce->SendEnvelope(row + offsetof(PelkEsRdmaInfoForUpdate, keyEnvelope), s));
        PELK_DEBUG("Begin to SendEnvelopeValue");
        PELK_CHK(roce->SendEnvelope(row + offsetof(PelkEsRdmaInfoForUpdate, valueEnvelope), s));
    }
    return PELK_OK;
}

PelkResult PelkImplRpc::NotifyAndResetKernelLaunch(const KytoEmbeddingServiceParam &block,
                                                   void *stream) {
    ProfilingManager &prof = ProfilingManager::Instance();
    for (uint32_t psId = 0; psId < serversInfo_.size(); ++psId) {
        const uint32_t rank = serversInfo_[psId].rankId;
        TransportPtr link = GetTransport(block.tag, rank);
        auto *shm = dynamic_cast<TransportShmEvent *>(link.get());
        if (shm == nullptr) {
            PELK_DEBUG(
                "rankId[%u], psId[%u] transport type[%d] is not pcie, no need to sendkey record",
                rank, psId, LinkKind(link.get()));
            continue;
        }
        RemoteNotify *done = nullptr;
        PELK_CHK(shm->GetIsendDoneSignal(done));
        Stream s(stream, true);
        PELK_CHK(done->Post(s, dispatcher_, -1));
        PELK_CHK(done->Post(s, dispatcher_, -1));
    }
    EsUpdatePara para;
    std::memset(para.name, 0, sizeof(para.name));
    PELK_CHK(SetupEsUpdatePara(para, block));
    uint64_t begin = orlaVemoSysCycleTime();
    PELK_CHK(prof.CallVemoReportAdditionInfoForEsUpdate(para, TASK_UPDATE_RESET_UNIQUE_HANDLE));
    const OrlaKernelLaunchNames names{KERNEL_LIBRARY, "KytoCollRemoteUpdateResetUniqueHandle",
                                      "CollRemoteUpdateResetUniqueHandle"};
    PELK_CHK(orlaQcpuKernelLaunch(&names, 1, &block, sizeof(block), nullptr, stream));
    PELK_CHK(prof.CallEsVemoReportTaskApi(false, begin, TASK_UPDATE_RESET_UNIQUE_HANDLE));
    const uint32_t waitTimeOut = AnswerWaitTimeOut();
    for (uint32_t psId = 0; psId < serversInfo_.size(); ++psId) {
        const uint32_t rank = serversInfo_[psId].rankId;
        TransportPtr link = GetTransport(block.tag, rank);
        if (link == nullptr) {
            PELK_NULL_LINE_IN(__func__, "transport");
            return PELK_E_PTR;
        }
        LocalIpcNotify *done = nullptr;
        PELK_CHK(link->GetLocalNotify(done));
        Stream s(stream, true);
        begin = orlaVemoSysCycleTime();
        PELK_CHK(prof.CallVemoReportAdditionInfoForEsUpdate(
            para, TASK_NOTIFY_REMOTE_IMRECV_DONE_SIGNAL_VALUE));
        PELK_DEBUG("wait ps send complete");
        auto *roce = dynamic_cast<TransportHeterogRoce *>(link.get());
        if (roce != nullptr &&
            roce->GetTaskMode() == TransportHeterogRoce::TASK_MODE_PLATFORM_TASK) {
            PELK_CHK(InitTask(dispatcher_, s, false, WaitTaskKey()));
            const PelkResult waited = done->Wait(s, dispatcher_, -1, waitTimeOut, -1, -1);
            const PelkResult launched = LaunchTask(dispatcher_, s);  // closed whatever came
            PELK_CHK(waited);
            PELK_CHK(launched);
        } else {
            PELK_CHK(done->Wait(s, dispatcher_, -1, waitTimeOut, -1, -1));
        }
        PELK_CHK(prof.CallEsVemoReportTaskApi(false, begin,
                                              TASK_NOTIFY_REMOTE_IMRECV_DONE_SIGNAL_VALUE));
    }
    return PELK_OK;
}

}  // namespace pelk
