// The device lookup's steps that touch the links: the envelope templates of the servers
// reached over RoCE and their copy to the device, the envelope sends, the send-done and
// receive-done notifies of the shared-memory servers and the completion waits; and the
// whole pipeline of one chunk (kind 8), which runs every step in order.
//
// A server's row in the template table says how it is reached: 1 shared memory, 2 RoCE.
// The send-keys kernel completes a RoCE row's envelope in the device copy (the key slice,
// its count, the value slice and its key) before the stream reaches the envelope send.
// Every notify post and wait is checked: a wait that was never queued would let the
// stream read rows that have not arrived.
//
// A split lookup's chunk runs its link steps on the sub-streams: the envelope copy, the
// envelope sends and the send-done posts on the key stream (S0), behind the chunk's
// send-keys kernel and before the next chunk's copy, since the chunks share the one
// envelope table; the receive-done and completion waits on the value stream (S1), ahead of
// the chunk's receive-values kernel, so its rows are read only once they arrived.
//
// A round that failed before its requests went out (the stream is in error behind the
// send-keys kernel) still hands every server a request: the seal step behind the kernel
// sends the servers it did not reach an empty one (es/es_seal_step.h), which they answer
// at once, so the receive-done and completion waits behind it end with the servers'
// answers, not at their time-out, and take those answers before the next round's waits.
#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <new>

#include "common/pelk_log.h"
#include "core/external_input.h"
#include "core/profiler.h"
#include "es/es_device_steps.h"
#include "es/es_seal_step.h"
#include "es/op_remote_lookup_executor.h"
#include "infra/ipc_notify.h"
#include "infra/net/transport_heterog_roce.h"
#include "infra/net/transport_shm_event.h"
#include "infra/stream.h"
#include "infra/task_context.h"
#include "pelk/pelk_op_meta.h"
#include "runtime/orla_ipc_event.h"
#include "runtime/orla_runtime.h"
#include "runtime/orla_vemo.h"

namespace pelk {

namespace {

constexpr uint32_t COPY_HOST_TO_DEVICE = 1;

// A split lookup's wait for a server's signal: like LocalIpcNotify::Wait, but behind a
// failure of its stream (a chunk before it failed, so the lookup has) it waits for
// nothing, so a dead server costs one time-out, not one per chunk.
struct ChunkWait {
    LocalIpcNotify notify;  // a copy: keeps the event while the wait is queued
    uint32_t timeOutMs;
};

PelkResult RunChunkWait(void *arg, PelkResult streamError) {
    const std::unique_ptr<ChunkWait> wait(static_cast<ChunkWait *>(arg));
    if (streamError != PELK_OK) {
        return PELK_OK;
    }
    const PelkResult ret = orlaIpcEventWait(wait->notify.Info(), wait->timeOutMs);
    if (ret != PELK_OK) {
        PELK_ERROR("[DeviceLookup]a server's signal did not come, ret[%d]", ret);
    }
    return ret;
}

// Queues the wait for one signal of `notify` on the stream: a chunk's wait when the task is
// a chunk of a split lookup, the notify's own otherwise.
PelkResult QueueServerWait(const PartitionMapTask &task, LocalIpcNotify &notify, Stream &stream,
                           void *dispatcher, uint32_t timeOutSec) {
    if (task.multiChunk == 0) {
        PELK_CHK(notify.Wait(stream, dispatcher, -1, timeOutSec, -1, -1));
        return PELK_OK;
    }
    if (!notify.IsValid()) {
        PELK_ERROR("[DeviceLookup]the server's notify is not made");
        return PELK_E_NOT_READY;
    }
    auto *wait = new (std::nothrow)
        ChunkWait{notify, static_cast<uint32_t>(std::min<uint64_t>(uint64_t{timeOutSec} * 1000,
                                                                   static_cast<uint32_t>(-1)))};
    PELK_CHK_PTR(wait);
    PELK_CHK(orlaStreamLaunchStep(RunChunkWait, wait, stream.ptr()));
    return PELK_OK;
}

}  // namespace

TransportHeterog *OpRemoteLookUpExecutor::ServerLink(uint32_t psId) const {
    if (psId >= psRankIds_.size()) {
        return nullptr;
    }
    const auto it = transportMap_.find(psRankIds_[psId]);
    return it == transportMap_.end() ? nullptr : it->second;
}

PelkResult OpRemoteLookUpExecutor::FillEnvelope(PartitionMapTask &task, uint32_t rank,
                                                PelkEnvelopeDef &envelope) {
    const auto it = transportMap_.find(rank);
    auto *roce =
        it == transportMap_.end() ? nullptr : dynamic_cast<TransportHeterogRoce *>(it->second);
    if (roce == nullptr) {
        PELK_NULL_LINE_IN(__func__, "transportRoce");
        return PELK_E_PTR;
    }
    uint32_t key = 0;
    PELK_CHK(roce->RegMr(task.keyTransferMem, task.workerspaceMemSize, key, 1));
    PELK_CHK(roce->RegMr(task.keyTransferMem, task.workerspaceMemSize, key, 0));
    PELK_DEBUG("RegMr workerspace mem size[%llu], rdmaEnveInfosTransferMemSize[%llu]",
               static_cast<unsigned long long>(task.workerspaceMemSize),
               static_cast<unsigned long long>(task.rdmaEnveInfosTransferMemSize));
    envelope.state = 0;
    envelope.ends.srcCommId = 0;
    // The server's link takes only messages that name its peer as the source.
    envelope.ends.srcRank = userRank_;
    envelope.ends.srcTag = task.lookupTag;
    envelope.ends.dstCommId = 0;
    envelope.ends.dstRank = rank;
    envelope.ends.dstTag = task.lookupTag;
    envelope.memKey = key;
    envelope.reserved2 = 0;
    envelope.errorBuffAddr = 0;
    envelope.memKey64 = key;
    return PELK_OK;
}

PelkResult OpRemoteLookUpExecutor::PrepareHostEnvelopeTemplates(PartitionMapTask &task) {
    if (envelopeTemplates_ == nullptr) {
        try {
            envelopeTemplates_.reset(new LookupEnvelopeTemplate[PELK_ES_MAX_SERVERS]);
        } catch (const std::exception &e) {
            PELK_ERROR("[%s]Failed, exception caught:%s", __func__, e.what());
            return PELK_E_PTR;
        }
    }
    task.haveRdmaConn = 0;
    for (uint32_t psId = 0; psId < psNum_; ++psId) {
        const uint32_t rank = psRankIds_[psId];
        TransportHeterog *link = ServerLink(psId);
        // A row is rewritten only when it changes: the copy of an earlier chunk of a split
        // lookup may still be reading the table on the key stream.
        LookupEnvelopeTemplate row = envelopeTemplates_[psId];
        if (link != nullptr && dynamic_cast<TransportShmEvent *>(link) != nullptr) {
            row.commType = ES_COMM_TYPE_SHM_EVENT;
            PELK_INFO("psId[%u], rank[%u] transport type is TransportShmEvent", psId, rank);
        } else if (link != nullptr && dynamic_cast<TransportHeterogRoce *>(link) != nullptr) {
            task.haveRdmaConn = 1;
            row.commType = ES_COMM_TYPE_ROCE;
            PELK_CHK(FillEnvelope(task, rank, row.envelope));
            PELK_INFO("psId[%u], rank[%u] transport type is TransportHeterogRoce", psId, rank);
        } else {
            PELK_ERROR(
                "rankId[%u] transport type is not TransportShmEvent or TransportHeterogRoce.",
                rank);
            return PELK_E_BAD_PARAM;
        }
        if (std::memcmp(&row, &envelopeTemplates_[psId], sizeof(row)) != 0) {
            envelopeTemplates_[psId] = row;
        }
    }
    return PELK_OK;
}

PelkResult OpRemoteLookUpExecutor::AsyncCopyHostEnvelopeToDev(PartitionMapTask &task) {
    if (task.haveRdmaConn == 0) {
        PELK_INFO("haveRdmaConn is false, no need to AsyncCopyHostEnvelopeToDev");
        return PELK_OK;
    }
    if (task.rdmaEnveInfosTransferMem == nullptr ||
        task.rdmaEnveInfosTransferMemSize < PELK_ES_LOOKUP_TEMPLATE_BYTES) {
        PELK_ERROR(
            "rdmaEnveInfosTransferMem is nullptr, or rdmaEnveInfosTransferMemSize[%llu] < "
            "maxMemSize[%llu]",
            static_cast<unsigned long long>(task.rdmaEnveInfosTransferMemSize),
            static_cast<unsigned long long>(PELK_ES_LOOKUP_TEMPLATE_BYTES));
        return PELK_E_BAD_PARAM;
    }
    void *stream = nullptr;
    PELK_CHK(ChunkStream(task, 0, stream));
    PELK_CHK(orlaMemAsyncCopy(task.rdmaEnveInfosTransferMem, PELK_ES_LOOKUP_TEMPLATE_BYTES,
                              envelopeTemplates_.get(),
                              static_cast<uint64_t>(psNum_) * sizeof(LookupEnvelopeTemplate),
                              COPY_HOST_TO_DEVICE, stream));
    PELK_DEBUG("AsyncCopyHostEnvelopeToDev SUCCESS !");
    return PELK_OK;
}

PelkResult OpRemoteLookUpExecutor::TaskSendKeysByRdma(PartitionMapTask &task) {
    PELK_CHK(CheckTemplates(__func__));
    void *keyStream = nullptr;
    PELK_CHK(ChunkStream(task, 0, keyStream));
    for (uint32_t psId = 0; psId < psNum_; ++psId) {
        const uint32_t rank = psRankIds_[psId];
        const uint32_t kind = envelopeTemplates_[psId].commType;
        if (kind != ES_COMM_TYPE_ROCE) {
            PELK_DEBUG("rankId[%u], psId[%u] send transport type is not rdma, commType[%d]", rank,
                       psId, static_cast<int32_t>(kind));
            continue;
        }
        PELK_DEBUG("rankId[%u], psId[%u] send transport type is rdma", rank, psId);
        auto *roce = dynamic_cast<TransportHeterogRoce *>(ServerLink(psId));
        if (roce == nullptr) {
            PELK_NULL_LINE_IN(__func__, "transportRoce");
            return PELK_E_PTR;
        }
        const uint8_t *row = static_cast<const uint8_t *>(task.rdmaEnveInfosTransferMem) +
                             static_cast<uint64_t>(psId) * sizeof(LookupEnvelopeTemplate) +
                             offsetof(LookupEnvelopeTemplate, envelope);
        Stream stream(keyStream, true);
        const PelkResult ret = roce->SendEnvelope(row, stream);
        if (ret == PELK_E_LINK_SETUP) {
            ExceptionTransportInfoRetriever(userRank_, transportMap_);
        }
        PELK_CHK(ret);
    }
    return PELK_OK;
}

PelkResult OpRemoteLookUpExecutor::SealFailedSend(PartitionMapTask &task) {
    void *keyStream = nullptr;
    PELK_CHK(ChunkStream(task, 0, keyStream));
    SealRound round;
    round.kernel = pelk_kernels::SendKernel::LOOKUP_KEYS;
    round.tag = task.lookupTag;
    round.chunk = task.multiChunk != 0 ? task.chunkIndex : 0;
    round.table = reinterpret_cast<uint64_t>(task.rdmaEnveInfosTransferMem);
    round.tableBytes = task.rdmaEnveInfosTransferMemSize;
    round.keyTransferMem = reinterpret_cast<uint64_t>(task.keyTransferMem);
    round.valueTransferMem = reinterpret_cast<uint64_t>(task.valueTransferMem);
    round.tableIdAddr = reinterpret_cast<uint64_t>(task.kernelTableIdAddr);
    PELK_CHK(QueueSealStep(round, ListSealServers, this, keyStream));
    return PELK_OK;
}

PelkResult OpRemoteLookUpExecutor::ListSealServers(void *owner, const SealRound &round,
                                                   std::vector<SealServer> &servers) {
    (void)round;
    const OpRemoteLookUpExecutor &self = *static_cast<const OpRemoteLookUpExecutor *>(owner);
    PELK_CHK(self.CheckTemplates("SealFailedSend"));
    for (uint32_t psId = 0; psId < self.psNum_; ++psId) {
        SealServer server;
        server.psId = psId;
        server.link = self.ServerLink(psId);
        const LookupEnvelopeTemplate &row = self.envelopeTemplates_[psId];
        if (row.commType == ES_COMM_TYPE_ROCE &&
            dynamic_cast<TransportHeterogRoce *>(server.link) != nullptr) {
            server.roceRow = &row;
        } else if (row.commType != ES_COMM_TYPE_SHM_EVENT ||
                   dynamic_cast<TransportShmEvent *>(server.link) == nullptr) {
            continue;  // no road: the round stopped before its first step
        }
        servers.push_back(server);
    }
    return PELK_OK;
}

PelkResult OpRemoteLookUpExecutor::ForEachShmServer(
    const char *what, const std::function<PelkResult(TransportShmEvent &)> &step) {
    for (uint32_t psId = 0; psId < psNum_; ++psId) {
        const uint32_t rank = psRankIds_[psId];
        const uint32_t kind = envelopeTemplates_[psId].commType;
        if (kind != ES_COMM_TYPE_SHM_EVENT) {
            PELK_DEBUG("rankId[%u], psId[%u] transport type[%d] is not pcie, no need to %s", rank,
                       psId, static_cast<int32_t>(kind), what);
            continue;
        }
        auto *shm = dynamic_cast<TransportShmEvent *>(ServerLink(psId));
        if (shm == nullptr) {
            PELK_ERROR("rankId[%u], psId[%u] transport type is not TransportShmEvent", rank, psId);
            return PELK_E_INNER;
        }
        PELK_CHK(step(*shm));
    }
    return PELK_OK;
}

PelkResult OpRemoteLookUpExecutor::SendKeysRecord(PartitionMapTask &task) {
    const uint64_t begin = orlaVemoSysCycleTime();
    PELK_CHK(ProfOpen(CreateEsLoopUpPara(&task), TASK_SEND_KEYS_RECORD));
    void *keyStream = nullptr;
    PELK_CHK(ChunkStream(task, 0, keyStream));
    PELK_CHK(CheckTemplates(__func__));
    PELK_CHK(ForEachShmServer("sendkey record", [&](TransportShmEvent &shm) -> PelkResult {
        RemoteNotify *done = nullptr;
        PELK_CHK(shm.GetIsendDoneSignal(done));
        Stream stream(keyStream, true);
        PELK_CHK(done->Post(stream, dispatcher_, -1));
        return PELK_OK;
    }));
    PELK_CHK(ProfClose(begin, TASK_SEND_KEYS_RECORD));
    return PELK_OK;
}

PelkResult OpRemoteLookUpExecutor::EventWaitRecvDone(PartitionMapTask &task) {
    const uint64_t begin = orlaVemoSysCycleTime();
    PELK_CHK(ProfOpen(CreateEsLoopUpPara(&task), TASK_EVENT_WAIT_RECV_DONE));
    void *valueStream = nullptr;
    PELK_CHK(ChunkStream(task, 1, valueStream));
    PELK_CHK(CheckTemplates(__func__));
    PELK_CHK(ForEachShmServer("WaitRecvDone", [&](TransportShmEvent &shm) -> PelkResult {
        LocalIpcNotify *recvDone = nullptr;
        PELK_CHK(shm.GetImrecvDoneSignal(recvDone));
        Stream stream(valueStream, true);
        PELK_CHK(QueueServerWait(task, *recvDone, stream, dispatcher_, PeerWaitTimeOut()));
        return PELK_OK;
    }));
    PELK_CHK(ProfClose(begin, TASK_EVENT_WAIT_RECV_DONE));
    return PELK_OK;
}

PelkResult OpRemoteLookUpExecutor::EventWaitSendDone(PartitionMapTask &task) {
    const uint64_t begin = orlaVemoSysCycleTime();
    PELK_CHK(ProfOpen(CreateEsLoopUpPara(&task), TASK_EVENT_WAIT_SEND_DONE));
    void *valueStream = nullptr;
    PELK_CHK(ChunkStream(task, 1, valueStream));
    for (uint32_t psId = 0; psId < psNum_; ++psId) {
        TransportHeterog *link = ServerLink(psId);
        if (link == nullptr) {
            PELK_NULL_LINE_IN(__func__, "transport");
            return PELK_E_PTR;
        }
        LocalIpcNotify *done = nullptr;
        PELK_CHK(link->GetLocalNotify(done));
        Stream stream(valueStream, true);
        auto *roce = dynamic_cast<TransportHeterogRoce *>(link);
        if (roce != nullptr &&
            roce->GetTaskMode() == TransportHeterogRoce::TASK_MODE_PLATFORM_TASK) {
            PELK_CHK(InitTask(dispatcher_, stream, false, WaitTaskKey()));
            const PelkResult waited =
                QueueServerWait(task, *done, stream, dispatcher_, PeerWaitTimeOut());
            // The task is closed whatever the wait answered.
            const PelkResult launched = LaunchTask(dispatcher_, stream);
            PELK_CHK(waited);
            PELK_CHK(launched);
        } else {
            PELK_CHK(QueueServerWait(task, *done, stream, dispatcher_, PeerWaitTimeOut()));
        }
    }
    PELK_CHK(ProfClose(begin, TASK_EVENT_WAIT_SEND_DONE));
    return PELK_OK;
}

void OpRemoteLookUpExecutor::ClearSubStreamErrors(const PartitionMapTask &task) {
    // The sub-streams are the tag's, never synchronised by the caller: a failure of an
    // earlier split lookup (answered on the caller's stream by its joins) would stay, and
    // every later chunk's work on them would be skipped.  The earlier lookup's work on them
    // needs nothing queued after it, so this wait ends.
    for (void *sub : task.subStreams) {
        if (sub == nullptr) {
            continue;
        }
        const PelkResult ret = pelkStreamSynchronize(sub);
        if (ret != PELK_OK) {
            PELK_INFO("[%s]a sub-stream kept the failure %d of an earlier lookup", __func__, ret);
        }
    }
}

uint32_t OpRemoteLookUpExecutor::PeerWaitTimeOut() const {
    // A server that died or stopped never posts: its notify waits end with the link
    // time-out, not only with the execution time-out (1836 s by default).
    uint32_t timeOut = GetTimeOut();
    if (timeOut == 0) {
        timeOut = LocalIpcNotify::kDefaultWaitTimeoutSec;
    }
    const int32_t link = GetExternalInputPelkLinkTimeOut();
    if (link > 0 && static_cast<uint32_t>(link) < timeOut) {
        timeOut = static_cast<uint32_t>(link);
    }
    return timeOut;
}

PelkResult OpRemoteLookUpExecutor::CheckTemplates(const char *who) const {
    if (envelopeTemplates_ == nullptr && psNum_ > 0) {
        PELK_ERROR("[%s]the servers' envelope templates are not prepared", who);
        return PELK_E_BAD_PARAM;
    }
    return PELK_OK;
}

PelkResult OpRemoteLookUpExecutor::TaskSendKeysRecord(EsOperator &op,
                                                      std::unique_ptr<OpTask> &task) {
    (void)op;
    PartitionMapTask *t = nullptr;
    PELK_CHK(TaskCast(task.get(), t, __func__));
    PELK_CHK(SendKeysRecord(*t));
    return PELK_OK;
}

PelkResult OpRemoteLookUpExecutor::TaskEventWaitRecvDone(EsOperator &op,
                                                         std::unique_ptr<OpTask> &task) {
    (void)op;
    PartitionMapTask *t = nullptr;
    PELK_CHK(TaskCast(task.get(), t, __func__));
    PELK_CHK(EventWaitRecvDone(*t));
    return PELK_OK;
}

PelkResult OpRemoteLookUpExecutor::TaskEventWaitSendDone(EsOperator &op,
                                                         std::unique_ptr<OpTask> &task) {
    (void)op;
    PartitionMapTask *t = nullptr;
    PELK_CHK(TaskCast(task.get(), t, __func__));
    PELK_CHK(EventWaitSendDone(*t));
    return PELK_OK;
}

PelkResult OpRemoteLookUpExecutor::TaskRemoteLookupProcess(EsOperator &op,
                                                           std::unique_ptr<OpTask> &task) {
    PartitionMapTask *t = nullptr;
    PELK_CHK(TaskCast(task.get(), t, __func__));
    if (t->multiChunk != 0 && t->chunkIndex == 0) {
        ClearSubStreamErrors(*t);
    }
    PELK_CHK(PrepareHostEnvelopeTemplates(*t));
    PELK_CHK(TaskKeyDropDuplicatesKernelLaunch(op, task));
    PELK_CHK(AsyncCopyHostEnvelopeToDev(*t));
    PELK_CHK(TaskSendKeysKernelLaunch(op, task));
    PELK_CHK(SealFailedSend(*t));
    PELK_CHK(TaskSendKeysByRdma(*t));
    PELK_CHK(SendKeysRecord(*t));
    PELK_CHK(EventWaitRecvDone(*t));
    PELK_CHK(TaskResetUniqueHandleKernelLaunch(op, task));
    PELK_CHK(EventWaitSendDone(*t));
    PELK_CHK(TaskRecvValuesKernelLaunch(op, task));
    PELK_CHK(RecoverValueQcoreKernelLaunch(*t));
    return PELK_OK;
}

}  // namespace pelk
