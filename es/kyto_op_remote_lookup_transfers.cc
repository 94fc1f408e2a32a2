// The lookup executor's transfers: keys out to the servers, their answers back.
#include "es/kyto_op_remote_lookup_executor.h"

#include <string>

#include "common/pelk_log.h"
#include "es/es_kv_summary.h"

namespace pelk {

namespace {

// Views rdmaEnveInfosTransferMem as an array of LookupEnvelopeTemplate rows, one per server id.
// The index is not range-checked, so psId must be below the number of rows that buffer holds.
LookupEnvelopeTemplate *EnvelopeRow(const PartitionMapTask &task, uint32_t psId) {
    return static_cast<LookupEnvelopeTemplate *>(task.rdmaEnveInfosTransferMem) + psId;
}

// Both conditions are needed: a server whose row says RoCE still goes through the message road
// when the task has no RDMA connection.
bool IsRdma(const PartitionMapTask &task, uint32_t psId) {
    return task.haveRdmaConn != 0 && EnvelopeRow(task, psId)->commType == ES_COMM_TYPE_ROCE;
}

// Each value row is valueItemSize bytes, and a slice starts offset rows into valueTransferMem. For
// example, offset 10 with a 64-byte row starts at byte 640.
uint8_t *SliceRows(const PartitionMapTask &task, const PsBufferInfo &slice) {
    return static_cast<uint8_t *>(task.valueTransferMem) +
           slice.offset * static_cast<uint64_t>(task.valueItemSize);
}

}  // namespace

// A non-null road_ replaces DefaultKytoMessageRoad for every send, probe, receive and wait in this
// executor. Passing null goes back to the default.
void KytoOpRemoteLookUpExecutor::SetMessageRoad(KytoMessageRoad *road) {
    road_ = road;
}

// Hands each server its key slice out of keyTransferMem, walking rankToPsId_. RoCE servers get an
// envelope row and nothing is posted for them. Other servers get an Isend whose request joins
// sendRequests_, and WaitSendKeyFinish drains those before returning. keysSent_ marks the servers
// reached, so a resumed step skips them.
PelkResult KytoOpRemoteLookUpExecutor::TaskSendKeys(std::unique_ptr<OpTask> &task) {
    PartitionMapTask *t = nullptr;
    PELK_CHK(TaskCast(task.get(), t, __func__));
    if (t->rdmaEnveInfosTransferMem == nullptr) {
        PELK_NULL_LINE_IN(__func__, "rdmaEnveInfos");
        return PELK_E_PTR;
    }
    // With the key counter each key entry is two int64 words and goes out as one INT128 item,
    // otherwise one int64. With the counter on, slice offset 5 starts at byte 80.
    const bool counter = t->enableKeyCounter != 0;
    const uint64_t e = counter ? 2 * sizeof(int64_t) : sizeof(int64_t);
    const PelkDataType keyType = counter ? PELK_DATA_TYPE_INT128 : PELK_DATA_TYPE_INT64;
    // Zero copy passes where the table id's address is kept; the task keeps that, so a
    // resumed run reads it the same way.
    const uint32_t *tableIdAddr = t->tableIdAddr;
    // When the zero-copy flag is 1, tableIdAddr holds the address of the table id, so it is read
    // through once more.
    if (t->intZerocpyFlag == 1 && tableIdAddr != nullptr) {
        tableIdAddr = *reinterpret_cast<uint32_t *const *>(tableIdAddr);
    }
    if (tableIdAddr == nullptr) {
        PELK_NULL_LINE_IN(__func__, "params->tableIdAddr");
        return PELK_E_PTR;
    }
    t->tableId = *tableIdAddr;
    const PsBufferInfo *slices = psBufferInfo_.Data();
    PELK_CHK_PTR(slices);
    // A keysSent_ whose size no longer matches psSize_ is reset too, so indexing it by server id
    // stays in range.
    if (task->BeginStep(TASK_STEP_SEND) || keysSent_.size() != psSize_) {
        keysSent_.assign(psSize_, 0);  // a new send; a resumed one skips the servers it reached
    }
    for (const auto &entry : rankToPsId_) {
        const uint32_t r = entry.first;
        const uint32_t s = entry.second;
        const PsBufferInfo &slice = slices[s];
        const uint64_t n = slice.count;
        // Both range checks run before the already-sent skip, so a resumed step also rejects a bad
        // slice it has already passed.
        if (n > static_cast<uint64_t>(INT32_MAX)) {
            PELK_ERROR("[%s]keyCount[%lld] > INT32_MAX, failed!", __func__,
                       static_cast<long long>(n));
            return PELK_E_INNER;
        }
        // For example, offset 90 with count 20 against keyMaxNum 100 is refused, because the slice
        // would run past the key buffer.
        if (slice.offset + n > t->keyMaxNum) {
            PELK_ERROR("[%s]psId[%u] slice offset[%llu] count[%llu] is beyond keyMaxNum[%llu]",
                       __func__, s, static_cast<unsigned long long>(slice.offset),
                       static_cast<unsigned long long>(n),
                       static_cast<unsigned long long>(t->keyMaxNum));
            return PELK_E_BAD_PARAM;
        }
        if (keysSent_[s] != 0) {
            continue;
        }
        void *buffer = static_cast<uint8_t *>(t->keyTransferMem) + slice.offset * e;
        const uint32_t kind = EnvelopeRow(*t, s)->commType;
        PELK_DEBUG("tag[%d] tableId[%u] psId[%u] keyCount[%llu] haveRdmaConn[%d] commType[%d]",
                   t->tag, t->tableId, s, static_cast<unsigned long long>(n), t->haveRdmaConn,
                   static_cast<int32_t>(kind));
        // The envelope is filled before reserved is stored with release order, so those writes are
        // ordered before the reset word.
        if (t->haveRdmaConn != 0 && kind == ES_COMM_TYPE_ROCE) {
            PELK_CHK(PrepareEnvelopeForRoce(t, buffer, n, keyType, s));
            PELK_DEBUG("rankId[%u], keyCount[%llu], psId[%u] is rdma", r,
                       static_cast<unsigned long long>(n), s);
            __atomic_store_n(&EnvelopeRow(*t, s)->reserved, 0U, __ATOMIC_RELEASE);
            keysSent_[s] = 1;
            continue;
        }
        // With an RDMA connection, only ROCE and SHM_EVENT rows are accepted. Without one, every
        // server goes through Send whatever its row says.
        if (t->haveRdmaConn != 0 && kind != ES_COMM_TYPE_SHM_EVENT) {
            PELK_ERROR("[%s]psId[%u] commType[%d] is invalid", __func__, s,
                       static_cast<int32_t>(kind));
            return PELK_E_INNER;
        }
        const PelkResult ret = Send(t, r, buffer, n, keyType, sendRequests_);
        if (ret != PELK_OK) {
            // The servers sent to so far keep their keys: wait for those sends, so that a
            // retry starts clean and goes on with the servers not yet reached.
            std::unique_ptr<OpTask> none;
            (void)WaitSendKeyFinish(none);
            PELK_TRACE_RET(ret);
            return ret;
        }
        // The server is marked only after its Isend was posted; a failed post leaves it unmarked
        // for the retry.
        keysSent_[s] = 1;
        PELK_DEBUG("rankId[%u], keyCount[%llu], psId[%u] is pcie", r,
                   static_cast<unsigned long long>(n), s);
    }
    // Waits on every request in sendRequests_, including any left over from an earlier call whose
    // wait did not succeed.
    PELK_CHK(WaitSendKeyFinish(task));
    PELK_INFO("CollRemoteLookUp SendKeys enableKeyCounter[%d], tag[%d], tableId[%u]",
              t->enableKeyCounter, t->tag, t->tableId);
    return PELK_OK;
}

// Fills the server's envelope row: the key buffer, count, type and table id, with globalStep -1.
// errorBuffAddr points at the server's own value slice, and TaskWaitLookupFinish later reads a
// cancel word from the start of that slice.
PelkResult KytoOpRemoteLookUpExecutor::PrepareEnvelopeForRoce(PartitionMapTask *&task, void *buffer,
                                                              uint64_t count, PelkDataType type,
                                                              uint32_t psId) {
    PelkEnvelopeDef &envelope = EnvelopeRow(*task, psId)->envelope;
    const uint64_t recvValueBuffer =
        reinterpret_cast<uint64_t>(SliceRows(*task, psBufferInfo_.Data()[psId]));
    envelope.desc.flag = 0;
    envelope.desc.buffer = reinterpret_cast<uint64_t>(buffer);
    envelope.desc.dstBuffer = 0;
    envelope.desc.count = count;
    envelope.desc.dataType = type;
    envelope.desc.tableId = task->tableId;
    envelope.desc.globalStep = -1;
    envelope.errorBuffAddr = recvValueBuffer;
    PELK_DEBUG("psId[%u] is rdma, buffer[%llu], recvValueBuffer[%llu], count[%llu]", psId,
               static_cast<unsigned long long>(reinterpret_cast<uint64_t>(buffer)),
               static_cast<unsigned long long>(recvValueBuffer),
               static_cast<unsigned long long>(count));
    return PELK_OK;
}

// Posts one nonblocking send to rank, using the task's tag and a header with the table id and
// globalStep -1. Any road failure is reported as PELK_E_RETRY, and the request is appended only
// when the post succeeds.
PelkResult KytoOpRemoteLookUpExecutor::Send(PartitionMapTask *task, uint32_t rank, void *buffer,
                                            uint64_t count, PelkDataType type,
                                            std::vector<PelkRequestInfo *> &requests) {
    PELK_CHK_PTR(task);
    if (task->comm == nullptr) {
        PELK_NULL_LINE_IN(__func__, "params->comm");
        return PELK_E_PTR;
    }
    PelkUserRequireDef header;
    header.tableId = task->tableId;
    header.globalStep = -1;
    PelkRequestInfo *request = nullptr;
    KytoMessageRoad &road = road_ != nullptr ? *road_ : DefaultKytoMessageRoad();
    const PelkResult ret =
        road.Isend(task->comm, buffer, count, type, rank, task->tag, header, request);
    if (ret != PELK_OK) {
        PELK_ERROR("[KytoOpRemoteLookUpExecutor][Send]PelkIsend failed!!!");
        return PELK_E_RETRY;
    }
    requests.push_back(request);
    return PELK_OK;
}

PelkResult KytoOpRemoteLookUpExecutor::WaitSomeAll(std::vector<PelkRequestInfo *> &requests) {
    KytoMessageRoad &road = road_ != nullptr ? *road_ : DefaultKytoMessageRoad();
    PELK_CHK(KytoWaitRequests(road, requests, KytoWaitDeadline(), __func__));
    return PELK_OK;
}

// sendRequests_ is cleared only after a successful wait; when the wait fails, the requests stay
// for the next call.
PelkResult KytoOpRemoteLookUpExecutor::WaitSendKeyFinish(std::unique_ptr<OpTask> &task) {
    (void)task;
    PELK_CHK(WaitSomeAll(sendRequests_));
    sendRequests_.clear();
    return PELK_OK;
}

// Makes one nonblocking probe of rank r under the task's tag. With no message, the status is 0 and
// the server stays pending. A matched message is placed by its size: a 4-byte message with flag 1
// goes into the server's signal word, and exactly the slice's row bytes go straight into the value
// rows. For example, 3 keys with 64-byte rows expect 192 bytes. Any other size is discarded and
// marked BAD.
PelkResult KytoOpRemoteLookUpExecutor::RecvRespones(PartitionMapTask *task,
                                                    std::pair<uint32_t, uint32_t> &peer,
                                                    std::vector<PelkRequestInfo *> &requests,
                                                    std::map<uint32_t, int32_t> &statuses) {
    const uint32_t r = peer.first;
    const uint32_t s = peer.second;
    KytoMessageRoad &road = road_ != nullptr ? *road_ : DefaultKytoMessageRoad();
    int32_t flag = 0;
    PelkMessageInfoDef *msg = nullptr;
    PelkStatus status;
    if (road.Improbe(task->comm, r, task->tag, flag, msg, status) != PELK_OK) {
        PELK_ERROR("[%s]PelkRPCImprobe failed", __func__);
        return PELK_E_INNER;
    }
    if (flag != 1) {
        statuses[s] = 0;
        return PELK_OK;
    }
    if (msg == nullptr) {
        PELK_NULL_LINE_IN(__func__, "msg");
        return PELK_E_PTR;
    }
    const PsBufferInfo &slice = psBufferInfo_.Data()[s];
    const uint64_t expected = slice.count * static_cast<uint64_t>(task->valueItemSize);
    const uint64_t bytes = KytoMessageBytes(msg, status);
    void *target = nullptr;
    // The signal test comes first, so a flagged 4-byte message counts as a signal even when the
    // slice's rows would also total 4 bytes.
    if (msg->flag == 1 && bytes == sizeof(uint32_t)) {
        signalWords_[s] = 0;
        target = &signalWords_[s];
        answerState_[s] = ANSWER_CANCEL;  // checked once the receive has completed
    } else if (bytes == expected) {
        target = SliceRows(*task, slice);
        answerState_[s] = ANSWER_ROWS;
    } else {
        PELK_ERROR("[%s]psId[%u] rank[%u] answered [%llu] bytes, its slice holds [%llu]", __func__,
                   s, r, static_cast<unsigned long long>(bytes),
                   static_cast<unsigned long long>(expected));
        answerState_[s] = ANSWER_BAD;
        road.Discard(msg);
        // The byte count is kept, clamped to INT32_MAX, only for the error that
        // TaskWaitLookupFinish reports later.
        statuses[s] = static_cast<int32_t>(bytes > INT32_MAX ? INT32_MAX : bytes);
        return PELK_OK;
    }
    PelkRequestInfo *request = nullptr;
    if (road.Imrecv(target, bytes, PELK_DATA_TYPE_INT8, msg, request) != PELK_OK) {
        PELK_ERROR("[%s]Imrecv failed", __func__);
        answerState_[s] = ANSWER_PENDING;
        return PELK_E_INNER;
    }
    requests.push_back(request);
    statuses[s] = static_cast<int32_t>(bytes);
    return PELK_OK;
}

// Collects every server's answer. A poll loop calls RecvRespones for each non-empty, non-RoCE
// server that is still pending, and RoCE servers count as answered at once. After the receives
// end, each server is checked. A cancel word, or an answer that is not its rows, fails the step.
// answerState_ and signalWords_ persist, so a resumed step probes only the servers still pending.
PelkResult KytoOpRemoteLookUpExecutor::TaskWaitLookupFinish(std::unique_ptr<OpTask> &task) {
    PartitionMapTask *t = nullptr;
    PELK_CHK(TaskCast(task.get(), t, __func__));
    if (t->rdmaEnveInfosTransferMem == nullptr) {
        PELK_NULL_LINE_IN(__func__, "rdmaEnveInfos");
        return PELK_E_PTR;
    }
    const PsBufferInfo *slices = psBufferInfo_.Data();
    PELK_CHK_PTR(slices);
    if (task->BeginStep(TASK_STEP_WAIT) || answerState_.size() != psSize_) {
        // A new wait; a resumed one waits only for the servers that have not answered.
        answerState_.assign(psSize_, ANSWER_PENDING);
        signalWords_.assign(psSize_, 0);
    }
    std::map<uint32_t, int32_t> statuses;
    // statuses is seeded with 0 for every server that has keys; it is read only for the byte count
    // in error messages.
    for (const auto &entry : rankToPsId_) {
        if (slices[entry.second].count != 0) {
            statuses[entry.second] = 0;
        }
    }
    PELK_INFO("[KytoOpRemoteLookUpExecutor][WaitLookupFinish] ps size[%d], haveRdmaConn[%d]",
              static_cast<int32_t>(rankToPsId_.size()), t->haveRdmaConn);
    std::vector<PelkRequestInfo *> receives;
    // Servers with an empty slice send nothing and are not waited for.
    const auto pass = [&](uint32_t &remaining) -> PelkResult {
        for (const auto &entry : rankToPsId_) {
            std::pair<uint32_t, uint32_t> peer = entry;
            const uint32_t s = peer.second;
            if (slices[s].count == 0 || answerState_[s] != ANSWER_PENDING) {
                continue;
            }
            if (IsRdma(*t, s)) {
                PELK_DEBUG("psId[%u] comm is Rdma", s);
                // 4 matches the byte size of a signal word.
                statuses[s] = 4;
                answerState_[s] = ANSWER_ROWS;
                continue;
            }
            PELK_CHK_IN("TaskWaitLookupFinish", RecvRespones(t, peer, receives, statuses));
            remaining += answerState_[s] == ANSWER_PENDING ? 1 : 0;
        }
        return PELK_OK;
    };
    // KytoPollAnswers repeatedly calls the pass until KytoWaitDeadline, under the task's tag.
    const PelkResult ret = KytoPollAnswers(pass, KytoWaitDeadline(), t->tag, __func__);
    // Receives already posted write into the value buffer: they end before this step does.
    const PelkResult waitRet = WaitSomeAll(receives);
    // The poll error is reported before the wait error, but both the poll and the wait always run.
    PELK_CHK(ret);
    PELK_CHK(waitRet);
    for (const auto &entry : rankToPsId_) {
        const uint32_t r = entry.first;
        const uint32_t s = entry.second;
        if (slices[s].count == 0) {
            continue;
        }
        bool cancel = answerState_[s] == ANSWER_CANCEL && signalWords_[s] == KYTO_CANCEL_WORD;
        if (IsRdma(*t, s)) {
            PELK_DEBUG("psId[%u] comm is Rdma", s);
            // For a RoCE server, the answer is the first 4 bytes of its value slice, read with
            // acquire order.
            const auto *word = reinterpret_cast<const uint32_t *>(SliceRows(*t, slices[s]));
            cancel = __atomic_load_n(word, __ATOMIC_ACQUIRE) == KYTO_CANCEL_WORD;
        }
        if (cancel) {
            PELK_ERROR(
                "[%s]tavs lookup service cancel singal was received, remote rank id[%u] ps id[%u]",
                __func__, r, s);
            return PELK_E_INNER;
        }
        // A flagged 4-byte answer that is not the cancel word also fails, like an answer of the
        // wrong size.
        if (answerState_[s] == ANSWER_BAD ||
            (answerState_[s] == ANSWER_CANCEL && signalWords_[s] != KYTO_CANCEL_WORD)) {
            PELK_ERROR("[%s]remote rank id[%u] ps id[%u] answered [%d] bytes, not its rows",
                       __func__, r, s, statuses[s]);
            return PELK_E_INNER;
        }
    }
    return PELK_OK;
}

// Runs one lookup in order: shard the duplicate keys, send them, wait for the answers, then
// TaskRecoverValueShard. The first failure stops the rest.
PelkResult KytoOpRemoteLookUpExecutor::TaskDropDuplicates(std::unique_ptr<OpTask> &task) {
    PartitionMapTask *t = nullptr;
    PELK_CHK(TaskCast(task.get(), t, __func__));
    PELK_CHK(TaskKeysDuplicatesShard(*t));
    PELK_CHK(TaskSendKeys(task));
    PELK_CHK(TaskWaitLookupFinish(task));
    PELK_CHK(TaskRecoverValueShard(*t));
    return PELK_OK;
}

// Logs one server's received rows beside its keys. Only the first int64 of each key entry is
// taken, with a stride of 2 when the counter is on, and each row is treated as valueItemSize/4
// floats.
void KytoOpRemoteLookUpExecutor::PrintLookupRecvSummary(PartitionMapTask *task, uint32_t psId) {
    const PsBufferInfo *slices = psBufferInfo_.Data();
    if (task == nullptr || slices == nullptr || psId >= psSize_ ||
        task->keyTransferMem == nullptr || task->valueTransferMem == nullptr) {
        PELK_WARNING("valueBuffer or keys is nullptr, please check param.");
        return;
    }
    const PsBufferInfo &slice = slices[psId];
    const uint64_t words = task->enableKeyCounter != 0 ? 2 : 1;
    std::vector<int64_t> keys(slice.count);
    const auto *entries = static_cast<const int64_t *>(task->keyTransferMem);
    for (uint64_t i = 0; i < slice.count; ++i) {
        keys[i] = entries[(slice.offset + i) * words];
    }
    EsUtils::PrintEsKvDataSummary("lookup recv psId " + std::to_string(psId),
                                  reinterpret_cast<float *>(SliceRows(*task, slice)), slice.count,
                                  static_cast<uint32_t>(task->valueItemSize / 4), keys.data());
}

}  // namespace pelk
