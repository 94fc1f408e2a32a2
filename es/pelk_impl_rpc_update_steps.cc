// The steps of the worker's collective update on its stream: the value clear and the
// reduce-sum on the compute cores, the RoCE envelope sends and the notifies around the
// reset kernel.  Every post and wait is checked: a wait that was never queued would let
// the stream read the servers' answers before they arrived.
//
// A server reached over shared memory answers by posting the link's completion notify.  A
// server that cancels the service sends the cancel word as a message on the update tag
// instead, on the same link and so ahead of any answer it posts after it: the wait for a
// shared-memory server's answer watches the link's messages too and answers 4 for the
// cancel.  A post left on the notify by a cancelled update is taken off before the next
// update is sent, so it never stands for that update's answer.
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "common/pelk_log.h"
#include "core/external_input.h"
#include "core/profiler.h"
#include "es/es_device_steps.h"
#include "es/es_seal_step.h"
#include "es/pelk_impl_rpc.h"
#include "infra/ipc_notify.h"
#include "infra/net/transport_heterog_roce.h"
#include "infra/net/transport_shm_event.h"
#include "infra/stream.h"
#include "infra/task_context.h"
#include "pelk/pelk_op_meta.h"
#include "runtime/orla_ipc_event.h"
#include "runtime/orla_kernel.h"
#include "runtime/orla_runtime.h"
#include "runtime/orla_vemo.h"

namespace pelk {

namespace {

constexpr uint32_t SEGMENT_ID_INT32 = 2;
constexpr uint32_t CANCEL_WORD = 0xFFFFFFFFu;
// How long the answer wait sleeps on the notify before it looks at the link's messages.
constexpr uint32_t ANSWER_POLL_MS = 1;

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

// The wait for one shared-memory server's answer, run on the worker's stream.  Holds the
// link, so the link outlives the queued wait.
struct ShmAnswerWait {
    TransportPtr link;
    LocalIpcNotify notify;  // a copy: keeps the event while the wait is queued
    int32_t tag = 0;
    uint32_t peerRank = 0;
    uint32_t timeOutMs = 0;
};

// Bytes of a probed message of the link's message API.
uint64_t ProbedBytes(const PelkMessageInfoDef &msg, const PelkStatus &status) {
    PelkDataType type = msg.envelope.desc.dataType;
    if (type == PELK_DATA_TYPE_RESERVED) {
        type = msg.dataType;
    }
    return type < PELK_DATA_TYPE_RESERVED ? status.count * uint64_t{PelkDataTypeSize(type)}
                                          : std::numeric_limits<uint64_t>::max();
}

// Looks at the server's messages on the update tag: the only one a server sends there is
// the cancel word.  0 when there is none; 4 for the cancel (taken off the link); 1 for any
// other message (dropped); the link's failure (a dead server) once no message is left.
PelkResult TakeCancel(ShmAnswerWait &w, std::chrono::steady_clock::time_point deadline) {
    TransportHeterog &link = *w.link;
    PelkEndPoints ends;
    ends.srcRank = w.peerRank;
    ends.srcTag = w.tag;
    ends.dstRank = link.LocalRank();
    ends.dstTag = w.tag;
    int flag = 0;
    PelkMessageInfoDef *msg = nullptr;
    PelkStatus probed;
    bool any = false;
    PelkResult ret = link.Improbe(ends, flag, msg, probed, any);
    if (ret != PELK_OK) {
        return ret;  // the messages that came before the link went down are still handed out
    }
    if (flag == 0 || msg == nullptr) {
        return PELK_OK;
    }
    const uint64_t bytes = ProbedBytes(*msg, probed);
    uint32_t word = 0;
    PelkTransferDesc desc;
    desc.dstBuffer = reinterpret_cast<uint64_t>(&word);
    desc.count = sizeof(word);
    desc.dataType = PELK_DATA_TYPE_INT8;
    PelkRequestInfo *request = nullptr;
    if (bytes != sizeof(word) || link.Imrecv(desc, msg, request) != PELK_OK) {
        (void)link.Discard(msg);
        PELK_ERROR(
            "[UpdateAnswerWait]tag[%d]: server rank[%u] sent a message of %llu bytes on "
            "the update tag, dropped",
            w.tag, w.peerRank, static_cast<unsigned long long>(bytes));
        return PELK_E_BAD_PARAM;
    }
    // The bytes are in this process already: the receive completes at once.
    for (flag = 0; flag == 0;) {
        PelkStatus done;
        ret = link.Test(request, flag, done);
        if (ret != PELK_OK || (flag == 0 && std::chrono::steady_clock::now() >= deadline)) {
            if (flag == 0) {
                (void)link.ReleaseRequest(request);
            }
            PELK_ERROR(
                "[UpdateAnswerWait]tag[%d]: the message of server rank[%u] was not "
                "received, ret[%d]",
                w.tag, w.peerRank, ret);
            return ret != PELK_OK ? ret : PELK_E_RETRY;
        }
    }
    if (word != CANCEL_WORD) {
        PELK_ERROR(
            "[UpdateAnswerWait]tag[%d]: server rank[%u] sent the word[%#x] on the update "
            "tag",
            w.tag, w.peerRank, word);
        return PELK_E_BAD_PARAM;
    }
    PELK_ERROR("[UpdateAnswerWait]tag[%d]: server rank[%u] cancelled the service", w.tag,
               w.peerRank);
    return PELK_E_INNER;
}

// Runs behind a failure too, as the notify waits of the other roads do: a failed update
// still hands the server a request (SealFailedSend), and the server's answer to it must be
// taken here, not by the next update's wait.
PelkResult RunShmAnswerWait(void *arg, PelkResult streamError) {
    (void)streamError;
    const std::unique_ptr<ShmAnswerWait> w(static_cast<ShmAnswerWait *>(arg));
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(w->timeOutMs);
    while (true) {
        PelkResult ret = TakeCancel(*w, deadline);
        if (ret == PELK_E_NET && orlaIpcEventWait(w->notify.Info(), 0) == PELK_OK) {
            return PELK_OK;  // the server answered, then closed the link
        }
        if (ret != PELK_OK) {
            if (ret != PELK_E_INNER) {
                PELK_ERROR("[UpdateAnswerWait]tag[%d]: no answer from server rank[%u], ret[%d]",
                           w->tag, w->peerRank, ret);
            }
            return ret;
        }
        ret = orlaIpcEventWait(w->notify.Info(), ANSWER_POLL_MS);
        if (ret == PELK_OK) {
            // A cancel sent before the answer arrived before it; a link closed after the
            // answer has nothing left to tell.
            ret = TakeCancel(*w, deadline);
            return ret == PELK_E_NET ? PELK_OK : ret;
        }
        if (ret != PELK_E_RETRY) {
            PELK_ERROR("[UpdateAnswerWait]tag[%d]: the notify of server rank[%u] answered %d",
                       w->tag, w->peerRank, ret);
            return ret;
        }
        if (Clock::now() >= deadline) {
            PELK_ERROR("[UpdateAnswerWait]tag[%d]: server rank[%u] did not answer within %u ms",
                       w->tag, w->peerRank, w->timeOutMs);
            return PELK_E_RETRY;
        }
    }
}

// Takes every post off the notify (an answer that came after its update was cancelled).
PelkResult RunStaleAnswerDrain(void *arg, PelkResult streamError) {
    const std::unique_ptr<LocalIpcNotify> notify(static_cast<LocalIpcNotify *>(arg));
    if (streamError != PELK_OK) {
        return PELK_OK;
    }
    while (orlaIpcEventWait(notify->Info(), 0) == PELK_OK) {
        PELK_WARNING("[UpdateAnswerWait]an answer of a cancelled update was taken off");
    }
    return PELK_OK;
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

PelkResult PelkImplRpc::SealFailedSend(const KytoEmbeddingServiceParam &block, void *stream) {
    SealRound round;
    round.kernel = pelk_kernels::SendKernel::UPDATE_REQUEST;
    round.tag = block.tag;
    round.table = block.rdmaEnveInfosTransferMem;
    round.tableBytes = block.rdmaEnveInfosTransferMemSize;
    round.keyTransferMem = block.keyTransferMem;
    round.valueTransferMem = block.valueTransferMem;
    round.tableIdAddr = block.tableIdAddr;
    PELK_CHK(QueueSealStep(round, ListSealServers, this, stream));
    return PELK_OK;
}

PelkResult PelkImplRpc::ListSealServers(void *owner, const SealRound &round,
                                        std::vector<SealServer> &servers) {
    PelkImplRpc &self = *static_cast<PelkImplRpc *>(owner);
    const PelkEsRdmaInfoForUpdate *host = nullptr;
    {
        MutexLock lock(self.esRdmaInfoMutex_);
        auto it = self.esRdmaInfoMap_.find(static_cast<uint32_t>(round.tag));
        if (it != self.esRdmaInfoMap_.end()) {
            host = it->second.get();
        }
    }
    for (uint32_t psId = 0; psId < self.serversInfo_.size(); ++psId) {
        SealServer server;
        server.psId = psId;
        server.owner = self.GetTransport(round.tag, self.serversInfo_[psId].rankId);
        server.link = server.owner.get();
        if (dynamic_cast<TransportHeterogRoce *>(server.link) != nullptr) {
            if (host == nullptr || psId >= PELK_ES_MAX_SERVERS) {
                continue;  // no template: the envelope copy refused the update
            }
            server.roceRow = &host[psId];
        } else if (dynamic_cast<TransportShmEvent *>(server.link) == nullptr) {
            continue;
        }
        servers.push_back(std::move(server));
    }
    return PELK_OK;
}

PelkResult PelkImplRpc::DrainCancelledShmAnswers(const KytoEmbeddingServiceParam &block,
                                                 void *stream) {
    for (uint32_t psId = 0; psId < serversInfo_.size(); ++psId) {
        TransportPtr link = GetTransport(block.tag, serversInfo_[psId].rankId);
        if (dynamic_cast<TransportShmEvent *>(link.get()) == nullptr) {
            continue;
        }
        LocalIpcNotify *done = nullptr;
        PELK_CHK(link->GetLocalNotify(done));
        auto *drain = new (std::nothrow) LocalIpcNotify(*done);
        PELK_CHK_PTR(drain);
        PELK_CHK(orlaStreamLaunchStep(RunStaleAnswerDrain, drain, stream));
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
        if (dynamic_cast<TransportShmEvent *>(link.get()) != nullptr) {
            auto *wait = new (std::nothrow) ShmAnswerWait();
            PELK_CHK_PTR(wait);
            wait->link = link;
            wait->notify = *done;
            wait->tag = block.tag;
            wait->peerRank = rank;
            wait->timeOutMs = waitTimeOut * 1000;
            PELK_CHK(orlaStreamLaunchStep(RunShmAnswerWait, wait, stream));
        } else if (roce != nullptr &&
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
