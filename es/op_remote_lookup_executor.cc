// The lookup executor: construction, Init, dispatch, buffer growth and the transport tasks.
#include "es/op_remote_lookup_executor.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <new>
#include <set>
#include <string>
#include <utility>

#include "common/pelk_log.h"
#include "core/external_input.h"
#include "core/profiler.h"
#include "infra/net/transport_heterog_roce.h"
#include "infra/net/transport_roce.h"
#include "infra/net/transport_shm_event.h"
#include "infra/stream.h"
#include "runtime/orla_runtime.h"
#include "runtime/orla_vemo.h"

namespace pelk {

namespace {

// Runs the remote-lookup operators. The constructor binds each OpTaskType to a member handler, and
// ExecuteOp prepares state for the operator before ExecuteTask dispatches its tasks to those
// handlers. Init builds the transport map and the server-to-rank tables. GrowDefaultBuffers sizes
// the shared send buffer, the receive buffer (with a trailing error word that errorMsgAddr_ points
// at) and psIdsMem_ from psNum_, so Init has to run before the first lookup. The receive tasks
// record in requestWorkers_ which worker an operator heard from; GetTransport reads that record
// when a task's peer rank is unset, and TaskIsend erases it once the answer is sent. DeInit stops
// and waits out any batch still in flight before it frees the buffers.
constexpr uint32_t LOOKUP_KEY_BYTES = sizeof(uint64_t);
// The receive buffer carries one 32-bit word past its rows, and a flagged message must be exactly
// this size.
constexpr uint32_t ERROR_WORD_BYTES = sizeof(uint32_t);

using P = EmbeddingServiceParam;

// Reports a task of the given kind that started at begin cycle time. Callers either pass the
// failure on or first drop a probed message they still hold.
PelkResult ProfReport(uint64_t begin, ProfTaskType kind) {
    return ProfilingManager::Instance().CallEsVemoReportTaskApi(false, begin, kind);
}

// Drops a probed message that is not received; the failure to drop it is only logged.
void DropMessage(TransportHeterog *link, PelkMessageInfoDef *msg) {
    const PelkResult ret = link->Discard(msg);
    if (ret != PELK_OK) {
        PELK_TRACE_CONT(ret);
    }
}

}  // namespace

// Binds every task type to a handler through lambdas that capture this, so the executor must
// outlive any dispatch of its tasks. TASK_RESET_UNIQUE_HANDLE is routed to TaskJoinSubStreams,
// while the kernel variant of that type goes to TaskResetUniqueHandleKernelLaunch.
OpRemoteLookUpExecutor::OpRemoteLookUpExecutor(const std::unique_ptr<MrManager> &mrManager,
                                               void *dispatcher, uint32_t rank)
    : mrManager_(mrManager), dispatcher_(dispatcher), userRank_(rank) {
    RegisterTask(OpTaskType::TASK_SEND,
                 [this](EsOperator &op, std::unique_ptr<OpTask> &t) { return TaskSend(op, t); });
    RegisterTask(OpTaskType::TASK_RECV,
                 [this](EsOperator &op, std::unique_ptr<OpTask> &t) { return TaskRecv(op, t); });
    RegisterTask(OpTaskType::TASK_ISEND,
                 [this](EsOperator &op, std::unique_ptr<OpTask> &t) { return TaskIsend(op, t); });
    RegisterTask(OpTaskType::TASK_WAIT,
                 [this](EsOperator &op, std::unique_ptr<OpTask> &t) { return TaskWait(op, t); });
    RegisterTask(OpTaskType::TASK_MEMCPY,
                 [this](EsOperator &op, std::unique_ptr<OpTask> &t) { return TaskMemcpy(op, t); });
    const std::pair<OpTaskType,
                    PelkResult (OpRemoteLookUpExecutor::*)(EsOperator &, std::unique_ptr<OpTask> &)>
        kernelSteps[] = {
            {OpTaskType::TASK_KEY_DROP_DUPLICATES_KERNEL,
             &OpRemoteLookUpExecutor::TaskKeyDropDuplicatesKernelLaunch},
            {OpTaskType::TASK_SEND_KEYS_KERNEL, &OpRemoteLookUpExecutor::TaskSendKeysKernelLaunch},
            {OpTaskType::TASK_RESET_UNIQUE_HANDLE_KERNEL,
             &OpRemoteLookUpExecutor::TaskResetUniqueHandleKernelLaunch},
            {OpTaskType::TASK_RECV_VALUES_KERNEL,
             &OpRemoteLookUpExecutor::TaskRecvValuesKernelLaunch},
            {OpTaskType::TASK_RECOVER_VALUE_KERNEL,
             &OpRemoteLookUpExecutor::TaskRecoverValueKernelLaunch},
            {OpTaskType::TASK_REMOTE_LOOKUP_PROCESS,
             &OpRemoteLookUpExecutor::TaskRemoteLookupProcess},
            {OpTaskType::TASK_SEND_KEYS_RECORD, &OpRemoteLookUpExecutor::TaskSendKeysRecord},
            {OpTaskType::TASK_EVENT_WAIT_RECV_DONE, &OpRemoteLookUpExecutor::TaskEventWaitRecvDone},
            {OpTaskType::TASK_EVENT_WAIT_SEND_DONE, &OpRemoteLookUpExecutor::TaskEventWaitSendDone},
        };
    for (const auto &step : kernelSteps) {
        const auto fn = step.second;
        // fn is captured by copy because step goes out of scope when the loop ends. The lambda
        // calls the member pointer on this.
        RegisterTask(step.first, [this, fn](EsOperator &op, std::unique_ptr<OpTask> &t) {
            return (this->*fn)(op, t);
        });
    }
    RegisterTask(
        OpTaskType::TASK_WAIT_SEND_KEY_FINISH,
        [this](EsOperator &op, std::unique_ptr<OpTask> &t) { return WaitSendKeyFinish(op, t); });
    RegisterTask(
        OpTaskType::TASK_DROP_DUPLICATES,
        [this](EsOperator &op, std::unique_ptr<OpTask> &t) { return TaskDropDuplicates(op, t); });
    RegisterTask(
        OpTaskType::TASK_RESET_UNIQUE_HANDLE,
        [this](EsOperator &op, std::unique_ptr<OpTask> &t) { return TaskJoinSubStreams(op, t); });
}

// Failures in DeInit can only be traced here, because a destructor returns nothing.
OpRemoteLookUpExecutor::~OpRemoteLookUpExecutor() {
    const PelkResult ret = DeInit();
    if (ret != PELK_OK) {
        PELK_TRACE_CONT(ret);
    }
}

// Copies the non-null transports into transportMap_, adding to or overwriting earlier entries
// without clearing them. Then it rebuilds the server tables. A server's index is its position in
// psMap's increasing key order: psRankIds_[i] holds its rank and rankPsIndex_[rank] holds i. For
// example, psMap {0:7, 1:3} gives psRankIds_ {7,3} and an eight-entry rankPsIndex_ with [7]=0 and
// [3]=1.
PelkResult OpRemoteLookUpExecutor::Init(const std::map<uint32_t, TransportHeterog *> &transports,
                                        const std::map<uint32_t, uint32_t> &psMap) {
    for (const auto &kv : transports) {
        if (kv.second != nullptr) {
            transportMap_[kv.first] = kv.second;
        }
    }
    // The tables are cleared before validation, so a failed Init leaves psNum_ at 0 and no
    // servers.
    psRankIds_.clear();
    rankPsIndex_.clear();
    psNum_ = 0;
    if (psMap.size() > PELK_ES_MAX_SERVERS) {
        PELK_ERROR("[OpRemoteLookUpExecutor][Init] %zu servers, more than the %u the tables hold",
                   psMap.size(), PELK_ES_MAX_SERVERS);
        return PELK_E_BAD_PARAM;
    }
    std::vector<uint32_t> ranks;
    std::set<uint32_t> seen;
    uint32_t highest = 0;
    for (const auto &kv : psMap) {  // increasing server id: server id = position
        // seen.insert returns false on a repeat, so two servers sharing one rank are rejected, as
        // is an unset server id or rank.
        if (kv.first == PELK_ES_RANK_UNSET || kv.second == PELK_ES_RANK_UNSET ||
            !seen.insert(kv.second).second) {
            PELK_ERROR(
                "[OpRemoteLookUpExecutor][Init] executor init failed, ps[%u] rankId[%u], pls "
                "check rankTable's port and roleTable's port",
                kv.first, kv.second);
            return PELK_E_BAD_PARAM;
        }
        ranks.push_back(kv.second);
        highest = std::max(highest, kv.second);
    }
    psRankIds_ = std::move(ranks);
    psNum_ = static_cast<uint32_t>(psRankIds_.size());
    if (psNum_ > 0) {
        // The table is indexed directly by rank, so its size is the highest rank plus one. Ranks
        // that hold no server read 0.
        rankPsIndex_.assign(static_cast<size_t>(highest) + 1, 0);
        for (uint32_t i = 0; i < psNum_; ++i) {
            rankPsIndex_[psRankIds_[i]] = i;
        }
    }
    return PELK_OK;
}

// RegisterMem and ReleaseMem both test this same condition, so keys are released only where they
// would have been taken.
bool OpRemoteLookUpExecutor::RegistersMemory() const {
    return !GetExternalInputPelkIsTcpMode() && mrManager_ != nullptr && mrManager_->IsBound();
}

// Registers the buffer with the memory-region manager. The returned key is not kept here; only the
// result matters.
PelkResult OpRemoteLookUpExecutor::RegisterMem(const DeviceMem &mem, const char *what) const {
    if (!RegistersMemory()) {
        return PELK_OK;
    }
    uint32_t key = 0;
    const PelkResult ret = mrManager_->GetKey(mem.ptr(), mem.size(), key);
    if (ret != PELK_OK) {
        PELK_ERROR("[OpRemoteLookUpExecutor]registration of %s failed, ret[%d]", what, ret);
    }
    return ret;
}

// Does nothing for an empty buffer. Otherwise it releases the key when registration applies, logs
// a failed release without stopping, and then replaces mem with an empty DeviceMem.
void OpRemoteLookUpExecutor::ReleaseMem(DeviceMem &mem, const char *what) const {
    if (mem.ptr() == nullptr) {
        return;
    }
    if (RegistersMemory()) {
        const PelkResult ret = mrManager_->ReleaseKey(mem.ptr(), mem.size());
        if (ret != PELK_OK) {
            PELK_WARNING("[OpRemoteLookUpExecutor]release of the key of %s answered %d", what, ret);
        }
    }
    mem = DeviceMem();
}

// Sizes the buffers for one batch. The send buffer is psNum_ * 8 * keys bytes, and the receive
// buffer is keys * rowBytes plus the 4-byte error word. For example, 2 servers, 1000 keys and
// 64-byte rows give 16000 send bytes and 64004 receive bytes, with the error word at offset 64000.
// Buffers only grow and never shrink, and keyMaxNum_ keeps the largest key count seen.
PelkResult OpRemoteLookUpExecutor::GrowDefaultBuffers(uint64_t keys, uint64_t rowBytes) {
    if (keys > std::numeric_limits<uint32_t>::max()) {
        PELK_ERROR("[OpRemoteLookUpExecutor]keyNum[%llu] > UINT32_MAX on the host lookup",
                   static_cast<unsigned long long>(keys));
        return PELK_E_BAD_PARAM;
    }
    if (rowBytes == 0) {
        PELK_ERROR("valueItemSize is 0");
        return PELK_E_BAD_PARAM;
    }
    if (rowBytes % sizeof(float) != 0) {
        PELK_ERROR("[OpRemoteLookUpExecutor]valueItemSize[%llu] is not whole 4-byte words",
                   static_cast<unsigned long long>(rowBytes));
        return PELK_E_BAD_PARAM;
    }
    const uint64_t servers = psNum_;
    uint64_t sendBytes = 0;
    uint64_t recvBytes = 0;
    // servers is below 2^32, so servers * 8 cannot overflow 64 bits. Only the two products and the
    // added word are checked.
    if (__builtin_mul_overflow(servers * LOOKUP_KEY_BYTES, keys, &sendBytes) ||
        __builtin_mul_overflow(keys, rowBytes, &recvBytes) ||
        __builtin_add_overflow(recvBytes, ERROR_WORD_BYTES, &recvBytes)) {
        PELK_ERROR("[OpRemoteLookUpExecutor]buffers of %llu keys of %llu bytes overflow",
                   static_cast<unsigned long long>(keys),
                   static_cast<unsigned long long>(rowBytes));
        return PELK_E_BAD_PARAM;
    }
    // The send side is also rebuilt when keys exceed keyMaxNum_, because psIdsMem_ holds one entry
    // per key even when the send bytes still fit.
    const bool growSend = keys > keyMaxNum_ || sendBytes > defaultSendMem_.size();
    const bool growRecv = recvBytes > defaultRecvMem_.size();
    if (!growSend && !growRecv) {
        return PELK_OK;
    }
    PELK_INFO("remote lookup keycount %llu, valueCount %llu, key max num %u, ps size %u",
              static_cast<unsigned long long>(servers * keys),
              static_cast<unsigned long long>(keys * rowBytes), static_cast<uint32_t>(keys),
              psNum_);
    const uint64_t newKeys = std::max<uint64_t>(keys, keyMaxNum_);
    if (growSend) {
        ReleaseMem(defaultSendMem_, "defaultSendMem_");
        psIdsMem_.reset();
        // If an allocation below fails and returns early, keyMaxNum_ stays 0, so the next call
        // grows again instead of trusting old sizes.
        keyMaxNum_ = 0;  // recorded again once the new buffers are there
        // With psNum_ 0 the send size is 0, and the send buffer stays empty.
        if (sendBytes > 0) {
            defaultSendMem_ = DeviceMem::alloc(sendBytes);
            PELK_CHK_PTR_IN(__func__, defaultSendMem_.ptr());
            PELK_CHK(RegisterMem(defaultSendMem_, "defaultSendMem_"));
        }
        if (newKeys > 0) {
            // A nothrow allocation returns null on failure, which PELK_CHK_PTR_IN turns into an
            // error return.
            psIdsMem_.reset(new (std::nothrow) int32_t[newKeys]);
            PELK_CHK_PTR_IN(__func__, psIdsMem_);
        }
    }
    if (growRecv) {
        // errorMsgAddr_ is moved to the member word before the old receive buffer is released. It
        // then never points into freed memory, even if the new allocation fails.
        errorMsgAddr_ = &errorWord_;
        ReleaseMem(defaultRecvMem_, "defaultRecvMem_");
        defaultRecvMem_ = DeviceMem::alloc(recvBytes);
        PELK_CHK_PTR_IN(__func__, defaultRecvMem_.ptr());
        PELK_CHK(RegisterMem(defaultRecvMem_, "defaultRecvMem_"));
        // The error word is the last 4 bytes of the new receive buffer, and it is cleared before
        // any batch uses it.
        errorMsgAddr_ = reinterpret_cast<uint32_t *>(static_cast<uint8_t *>(defaultRecvMem_.ptr()) +
                                                     recvBytes - ERROR_WORD_BYTES);
        *errorMsgAddr_ = 0;
    }
    // Reached only when every allocation and registration above has succeeded.
    keyMaxNum_ = static_cast<uint32_t>(newKeys);
    return PELK_OK;
}

// OP_ABORT_SELF stops the executor and runs no tasks. OP_REMOTE_LOOKUP waits until no batch is in
// flight, because growth may free buffers a running batch still reads. OP_WAIT_LOOKUP_DATA waits
// for its own batch and takes the result before its tasks run.
PelkResult OpRemoteLookUpExecutor::ExecuteOp(void *op) {
    auto *opPtr = static_cast<EsOperator *>(op);
    PELK_CHK_PTR(opPtr);
    if (opPtr->param_.opType == P::OP_ABORT_SELF) {
        Stop();
        return PELK_OK;
    }
    if (opPtr->param_.opType == P::OP_REMOTE_LOOKUP) {
        // One batch in flight: its callback and gather still read the buffers.
        PELK_CHK(WaitBatchIdle(nullptr));
        PELK_CHK(GrowDefaultBuffers(opPtr->param_.keyNum, opPtr->param_.valueItemSize));
    } else if (opPtr->param_.opType == P::OP_WAIT_LOOKUP_DATA) {
        PELK_CHK(WaitBatchIdle(opPtr));
        PELK_CHK(TakeBatchResult(*opPtr));
    }
    PELK_CHK(ExecuteTask(*opPtr, "OpRemoteLookUpExecutor"));
    return PELK_OK;
}

// The order matters: Stop and WaitBatchesGone come first so no batch still touches the buffers or
// transports freed after them.
PelkResult OpRemoteLookUpExecutor::DeInit() {
    // A batch still on a stream uses the buffers: the stop ends its waits at once.
    Stop();
    WaitBatchesGone();
    transportMap_.clear();
    psRankIds_.clear();
    rankPsIndex_.clear();
    psNum_ = 0;
    // Reset before the receive buffer is released, for the same reason as in GrowDefaultBuffers.
    errorMsgAddr_ = &errorWord_;
    ReleaseMem(defaultSendMem_, "defaultSendMem_");
    ReleaseMem(defaultRecvMem_, "defaultRecvMem_");
    psIdsMem_.reset();
    keyMaxNum_ = 0;
    (void)orlaFree(gatherIndexBuf_.data);
    // The orlaFree result is ignored, and the descriptor is reset to an empty value afterwards.
    gatherIndexBuf_ = GatherIndexBuf();
    return PELK_OK;
}

// Keyed by the operator's address. TaskImprobeRecv calls this after a successful receive, so a
// reply with an unset peer can find the sender.
void OpRemoteLookUpExecutor::RecordWorker(const EsOperator &op, uint32_t rank) {
    MutexLock lock(workerMutex_);
    requestWorkers_[&op] = rank;
}

// An explicit peer rank wins. An unset one falls back to the worker recorded for this operator.
// The result is null when neither gives a rank or no transport exists for it. task must be
// non-null.
TransportHeterog *OpRemoteLookUpExecutor::GetTransport(const EsOperator &op,
                                                       const TransTask *task) {
    uint32_t rank = task->peerRank;
    if (rank == PELK_ES_RANK_UNSET) {
        MutexLock lock(workerMutex_);
        const auto it = requestWorkers_.find(&op);
        if (it == requestWorkers_.end()) {
            return nullptr;
        }
        rank = it->second;
    }
    const auto it = transportMap_.find(rank);
    return it == transportMap_.end() ? nullptr : it->second;
}

// A null sendBuf means the data sits at sendOffset in the default send buffer. The pointer is
// resolved once and written back into the task. The bounds test compares bytes with size minus
// offset, so offset plus bytes is never computed and cannot wrap. For example, with a 16000-byte
// buffer, offset 8000 and 1000 eight-byte items just fit.
PelkResult OpRemoteLookUpExecutor::TaskSend(EsOperator &op, std::unique_ptr<OpTask> &task) {
    TransTask *t = nullptr;
    PELK_CHK(TaskCast(task.get(), t, __func__));
    TransportHeterog *link = GetTransport(op, t);
    if (link == nullptr) {
        PELK_NULL_LINE_IN(__func__, "heterogPtr");
        return PELK_E_PTR;
    }
    if (t->sendBuf == nullptr) {
        const uint64_t size = PelkDataTypeSize(t->dataType);
        uint64_t bytes = 0;
        if (__builtin_mul_overflow(t->count, size, &bytes) ||
            t->sendOffset > defaultSendMem_.size() ||
            bytes > defaultSendMem_.size() - t->sendOffset) {
            PELK_ERROR("[%s]send of %llu bytes at offset %llu lies outside the send buffer",
                       __func__, static_cast<unsigned long long>(bytes),
                       static_cast<unsigned long long>(t->sendOffset));
            return PELK_E_BAD_PARAM;
        }
        t->sendBuf = static_cast<uint8_t *>(defaultSendMem_.ptr()) + t->sendOffset;
    }
    PELK_CHK(Send(t, link));
    return PELK_OK;
}

// Checks a probed message and posts Imrecv for it, returning the request for the caller to wait
// on. A flagged message must be exactly the 4-byte error word and goes into errorWord. Any other
// message goes into task->recvBuf, bounded by task->count items of the task's type; exact also
// demands the full size. Every refusal drops the message before returning.
PelkResult OpRemoteLookUpExecutor::PostProbed(TransTask *task, TransportHeterog *link,
                                              PelkMessageInfoDef *msg, const PelkStatus &probe,
                                              uint32_t dataType, bool exact, uint32_t *errorWord,
                                              const char *who, PelkRequestInfo *&request,
                                              bool &flagged) const {
    const uint64_t count = probe.count;
    const uint64_t size = PelkDataTypeSize(static_cast<PelkDataType>(dataType));
    const uint64_t bytes = count * size;  // count < 2^32 and size <= 16: no overflow
    // A count above INT32_MAX is refused and the message dropped.
    if (count > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
        PELK_ERROR("[%s]message of count[%llu] refused", who,
                   static_cast<unsigned long long>(count));
        DropMessage(link, msg);
        return PELK_E_BAD_PARAM;
    }
    flagged = msg->envelope.desc.flag != 0;
    void *buffer = task->recvBuf;
    if (flagged) {
        if (bytes != ERROR_WORD_BYTES) {
            PELK_ERROR("[%s]flagged message of %llu bytes is not an error word", who,
                       static_cast<unsigned long long>(bytes));
            DropMessage(link, msg);
            return PELK_E_BAD_PARAM;
        }
        buffer = errorWord;
        *errorWord = 0;
    } else {
        uint64_t capacity = 0;
        // On overflow the capacity saturates, so any message passes the size bound and only exact
        // can still refuse it. For example, 100 floats give 400 bytes: a non-exact receive takes 0
        // to 400 bytes, and an exact one takes only 400.
        if (__builtin_mul_overflow(
                task->count, static_cast<uint64_t>(PelkDataTypeSize(task->dataType)), &capacity)) {
            capacity = std::numeric_limits<uint64_t>::max();
        }
        if (bytes > capacity || (exact && bytes != capacity)) {
            PELK_ERROR("[%s]message of %llu bytes refused, the receive %s %llu bytes", who,
                       static_cast<unsigned long long>(bytes), exact ? "expects" : "holds",
                       static_cast<unsigned long long>(capacity));
            DropMessage(link, msg);
            return PELK_E_BAD_PARAM;
        }
        // An empty message may be posted with a null buffer; only a non-empty one needs recvBuf.
        if (bytes > 0 && buffer == nullptr) {
            DropMessage(link, msg);
            PELK_NULL_LINE_IN(who, "recvBuf");
            return PELK_E_PTR;
        }
    }
    PelkTransferDesc desc;
    desc.dstBuffer = reinterpret_cast<uint64_t>(buffer);
    desc.count = count;
    desc.dataType = static_cast<PelkDataType>(dataType);
    PELK_DEBUG("Imrecv recvMem[%p], count[%d] dataType[%s]", buffer, static_cast<int32_t>(count),
               GetDataTypeEnumStr(static_cast<PelkDataType>(dataType)).c_str());
    const PelkResult ret = link->Imrecv(desc, msg, request);
    if (ret != PELK_OK) {
        DropMessage(link, msg);
        PELK_TRACE_RET_IN(who, ret);
        return ret;
    }
    return PELK_OK;
}

PelkResult OpRemoteLookUpExecutor::ProbedDataType(TransportHeterog *link, PelkMessageInfoDef *msg,
                                                  uint32_t &dataType) const {
    // The envelope's type is used unless it is the reserved value, in which case the message's own
    // field is used. A type that is still reserved or above is refused and dropped.
    dataType = msg->envelope.desc.dataType;
    if (dataType == PELK_DATA_TYPE_RESERVED) {
        dataType = msg->dataType;
    }
    if (dataType >= PELK_DATA_TYPE_RESERVED) {
        PELK_ERROR("failed, recvDataType[%u] >= PELK_DATA_TYPE_RESERVED[%d]", dataType,
                   PELK_DATA_TYPE_RESERVED);
        DropMessage(link, msg);
        return PELK_E_BAD_PARAM;
    }
    return PELK_OK;
}

// Stores the word at errorMsgAddr_, which is the receive buffer's tail or the member word. The
// cancel word maps to PELK_E_INNER, and any other word, zero included, maps to PELK_E_BAD_PARAM.
PelkResult OpRemoteLookUpExecutor::ErrorWordResult(uint32_t word, const char *who) const {
    *errorMsgAddr_ = word;
    if (word == CANCEL_WORD) {
        PELK_ERROR("[%s]the server answered the cancel word", who);
        return PELK_E_INNER;
    }
    PELK_ERROR("[%s]the server answered the error word[%#x]", who, word);
    return PELK_E_BAD_PARAM;
}

// Posts the receive, waits for it, and then either turns a flagged word into an error or fills the
// task's status outputs. word is local to this frame and stays alive until WaitRequest returns,
// because the posted receive writes into it.
PelkResult OpRemoteLookUpExecutor::ReceiveProbed(TransTask *task, TransportHeterog *link,
                                                 PelkMessageInfoDef *msg, const PelkStatus &probe,
                                                 uint32_t dataType,
                                                 const PelkUserRequireDef &header, bool exact,
                                                 const char *who) {
    PelkRequestInfo *request = nullptr;
    bool flagged = false;
    uint32_t word = 0;
    PELK_CHK_IN(who,
                PostProbed(task, link, msg, probe, dataType, exact, &word, who, request, flagged));
    PelkStatus done;
    PELK_CHK_IN(who, WaitRequest(link, request, done, who));
    if (flagged) {
        return ErrorWordResult(word, who);
    }
    SetTaskOutputRegStatusInfo(task, probe, dataType, header);
    return PELK_OK;
}

PelkResult OpRemoteLookUpExecutor::TaskRecv(EsOperator &op, std::unique_ptr<OpTask> &task) {
    TransTask *t = nullptr;
    PELK_CHK(TaskCast(task.get(), t, __func__));
    if (!t->peerList.empty()) {
        PELK_CHK(TaskImprobeRecv(op, t));
        return PELK_OK;
    }
    TransportHeterog *link = GetTransport(op, t);
    if (link == nullptr) {
        PELK_NULL_LINE_IN(__func__, "heterogPtr");
        return PELK_E_PTR;
    }
    PELK_CHK(RecvSingle(t, link));
    return PELK_OK;
}

// Probes only the task's one peer and tag. A round that finds nothing lets CheckPeerProgress,
// measured from since, decide whether waiting may go on.
PelkResult OpRemoteLookUpExecutor::RecvSingle(TransTask *t, TransportHeterog *link) {
    PelkEndPoints ends;
    ends.srcRank = t->peerRank;
    ends.srcTag = t->tag;
    ends.dstRank = t->localRank;
    ends.dstTag = t->tag;
    const uint64_t begin = orlaVemoSysCycleTime();
    PelkMessageInfoDef *msg = nullptr;
    PelkStatus probe;
    const auto since = std::chrono::steady_clock::now();
    PELK_CHK(PollUntil(
        [&](bool &found) -> PelkResult {
            int flag = 0;
            PELK_CHK_IN("TaskRecv", link->Improbe(ends, flag, msg, probe));
            found = flag == 1;
            // The peer owes the rows of a lookup it was sent: bounded by its progress.
            return found ? PELK_OK : link->CheckPeerProgress(since, "TaskRecv");
        },
        "TaskRecv"));
    // The message is dropped on a profiling failure, because it has been probed but not yet
    // received.
    const PelkResult prof = ProfReport(begin, TASK_EVENT_WAIT);  // the probe's wait
    if (prof != PELK_OK) {
        DropMessage(link, msg);
        PELK_TRACE_RET(prof);
        return prof;
    }
    uint32_t dataType = PELK_DATA_TYPE_RESERVED;
    PELK_CHK(ProbedDataType(link, msg, dataType));
    PelkUserRequireDef header;
    // A shared-memory link carries the table id on the message itself; other links carry it in the
    // envelope.
    header.tableId = dynamic_cast<TransportShmEvent *>(link) != nullptr
                         ? msg->tableId
                         : msg->envelope.desc.tableId;
    header.globalStep = -1;
    // exact is true here, so the message must fill the task's receive exactly.
    PELK_CHK(ReceiveProbed(t, link, msg, probe, dataType, header, true, "TaskRecv"));
    return PELK_OK;
}

// Receives from whichever listed peer has a matching message first. Each peer is resolved to a
// transport up front, and a missing one fails the task before any probe. Peers are probed in list
// order each round, and the first match wins.
PelkResult OpRemoteLookUpExecutor::TaskImprobeRecv(EsOperator &op, TransTask *task) {
    if (task->stream != nullptr) {
        PELK_ERROR("[%s]a receive from a list of peers takes no stream", __func__);
        return PELK_E_BAD_PARAM;
    }
    std::vector<TransportHeterog *> links(task->peerList.size(), nullptr);
    for (size_t i = 0; i < links.size(); ++i) {
        const auto it = transportMap_.find(task->peerList[i]);
        if (it == transportMap_.end() || it->second == nullptr) {
            PELK_NULL_LINE_IN(__func__, "transports[i]");
            return PELK_E_PTR;
        }
        links[i] = it->second;
    }
    PelkEndPoints ends;
    ends.srcTag = task->tag;
    ends.dstRank = task->localRank;
    ends.dstTag = task->tag;
    const uint64_t begin = orlaVemoSysCycleTime();
    // A candidate whose link failed is passed over; the wait fails once every one has.
    std::vector<PelkResult> failed(links.size(), PELK_OK);
    // links.size() marks that no peer matched yet. It is read only after the poll has succeeded
    // with a match, and TaskRecv sends only non-empty lists here.
    size_t from = links.size();
    PelkMessageInfoDef *msg = nullptr;
    PelkStatus probe;
    PELK_CHK(PollUntil(
        [&](bool &found) -> PelkResult {
            size_t alive = 0;
            PelkResult last = PELK_OK;
            for (size_t i = 0; i < links.size(); ++i) {
                if (failed[i] != PELK_OK) {
                    last = failed[i];
                    continue;
                }
                ++alive;
                ends.srcRank = task->peerList[i];
                int flag = 0;
                const PelkResult ret = links[i]->Improbe(ends, flag, msg, probe);
                // PELK_E_BAD_PARAM does not mark the link failed, so it is probed again next
                // round.
                if (ret == PELK_E_BAD_PARAM) {
                    continue;  // the link dropped a garbled message and goes on
                }
                if (ret != PELK_OK) {
                    PELK_ERROR("[TaskImprobeRecv]probe of rank[%u] failed, ret[%d]",
                               task->peerList[i], ret);
                    failed[i] = ret;
                    last = ret;
                    continue;
                }
                if (flag == 1) {
                    from = i;
                    found = true;
                    return PELK_OK;
                }
            }
            // Once no link is left alive, the last failure ends the wait. Until then a round
            // without a match returns success.
            return alive == 0 && !links.empty() ? last : PELK_OK;
        },
        "TaskImprobeRecv"));
    TransportHeterog *link = links[from];
    const uint32_t worker = task->peerList[from];
    PELK_DEBUG("OpRemoteLookUpExecutor::TaskImprobe Recv start");
    const PelkResult prof = ProfReport(begin, TASK_EVENT_WAIT);
    if (prof != PELK_OK) {
        DropMessage(link, msg);
        PELK_TRACE_RET(prof);
        return prof;
    }
    uint32_t dataType = PELK_DATA_TYPE_RESERVED;
    PelkUserRequireDef header;
    header.tableId = 0;
    header.globalStep = -1;
    // Fills dataType and the table id and step of header from the probed message on this link.
    GetProbeMsgInfo(link, msg, dataType, header);
    if (dataType >= PELK_DATA_TYPE_RESERVED) {
        PELK_ERROR("failed, recvDataType[%u] >= PELK_DATA_TYPE_RESERVED[%d]", dataType,
                   PELK_DATA_TYPE_RESERVED);
        DropMessage(link, msg);
        return PELK_E_BAD_PARAM;
    }
    // Read what the outputs need before the receive gives the message back.
    const uint32_t size = PelkDataTypeSize(static_cast<PelkDataType>(dataType));
    // The message's key offset is converted from bytes to items of the data type. For example,
    // 4096 bytes of an 8-byte type give 512; a zero-sized type gives 0.
    const uint64_t keyOffset = size == 0 ? 0 : msg->keyOffset / size;
    const uint64_t responseAddr = msg->envelope.errorBuffAddr;
    const uint64_t responseKey = msg->envelope.memKey64;
    const uint64_t count = probe.count;
    PELK_DEBUG(
        "Imrecv srcRank[%d] dstRank[%d] recvMem[%llx], count[%d] dataType[%s] tableId[%u] "
        "globalStep[%lld]",
        worker, task->localRank,
        static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(task->recvBuf)),
        static_cast<int32_t>(count),
        GetDataTypeEnumStr(static_cast<PelkDataType>(dataType)).c_str(), header.tableId,
        static_cast<long long>(header.globalStep));
    // exact is false here, so the message may be smaller than the receive.
    PELK_CHK(ReceiveProbed(task, link, msg, probe, dataType, header, false, __func__));
    RecordWorker(op, worker);
    // Outputs by slot: [1] key offset, [2] item count, [3] worker rank, [4] response address and
    // [5] its key. Slot [0] is not written here.
    if (task->outputs.size() > 1) {
        if (task->outputs[1] != nullptr) {
            *static_cast<uint64_t *>(task->outputs[1]) = keyOffset;
            PELK_INFO("TaskImprobeRecv success, keyOffset[%u]", static_cast<uint32_t>(keyOffset));
        }
        if (task->outputs.size() > 2 && task->outputs[2] != nullptr) {
            *static_cast<uint64_t *>(task->outputs[2]) = count;
        }
        if (task->outputs.size() > 3 && task->outputs[3] != nullptr) {
            *static_cast<uint32_t *>(task->outputs[3]) = worker;
        }
        // A device worker names where its rows go: over RoCE the server writes them there,
        // over shared memory it has written them into the worker's value buffer itself.
        if (dynamic_cast<TransportHeterogRoce *>(link) != nullptr ||
            (dynamic_cast<TransportShmEvent *>(link) != nullptr && responseAddr != 0)) {
            // On these links the response address is required, and a missing slot fails the task.
            if (task->outputs.size() < 5 || task->outputs[4] == nullptr) {
                PELK_NULL_LINE_IN(__func__, "rdmaBufferOut");
                return PELK_E_PTR;
            }
            auto *addrOut = static_cast<uint64_t *>(task->outputs[4]);
            addrOut[0] = responseAddr;
            if (task->outputs.size() > 5 && task->outputs[5] != nullptr) {
                *static_cast<uint64_t *>(task->outputs[5]) = responseKey;
            } else {
                // Without slot [5], slot [4] is used as two words, so it must point to at least
                // two uint64 values.
                addrOut[1] = responseKey;
            }
            PELK_DEBUG("transport is rdma recved valueAddr[%#llx]",
                       static_cast<unsigned long long>(responseAddr));
        } else {
            PELK_DEBUG("transport is not rdma");
        }
    }
    PELK_DEBUG("OpRemoteLookUpExecutor::TaskImprobe Recv And Wait success");
    return PELK_OK;
}

// Answers a request on one of four paths. A non-empty send goes through Isend. An empty answer
// goes through IsendInPlace on shared memory with a response address, through a notify record on a
// heterogeneous RoCE link that is not a TransportRoce, and through IsendRecord otherwise. The
// worker record is then erased if the peer was taken from it.
PelkResult OpRemoteLookUpExecutor::TaskIsend(EsOperator &op, std::unique_ptr<OpTask> &task) {
    TransTask *t = nullptr;
    PELK_CHK(TaskCast(task.get(), t, __func__));
    const uint64_t begin = orlaVemoSysCycleTime();
    TransportHeterog *link = GetTransport(op, t);
    if (link == nullptr) {
        PELK_NULL_LINE_IN(__func__, "heterogPtr");
        return PELK_E_PTR;
    }
    // An answer that completes by a notify goes to the caller's slot, or is waited for.
    auto handOut = [&](PelkRequestInfo *request) -> PelkResult {
        if (t->requestOut != nullptr) {
            *t->requestOut = request;
            return PELK_OK;
        }
        PelkStatus status;
        return WaitRequest(link, request, status, "TaskIsend");
    };
    if (t->count != 0) {
        PelkRequestInfo *request = nullptr;
        PELK_CHK(Isend(t, link, request));
        // The request is tagged with the task's tag before it is handed out.
        request->tag = t->tag;
        PELK_DEBUG("isend success tag %d request %p", t->tag, static_cast<void *>(request));
        if (t->requestOut != nullptr) {
            *t->requestOut = request;
        }
    } else if (t->responseAddr != 0 && dynamic_cast<TransportShmEvent *>(link) != nullptr) {
        // A device worker over shared memory is told by its completion notify too.
        PelkRequestInfo *request = nullptr;
        PelkTransferDesc desc;
        desc.dataType = t->dataType;
        PelkEndPoints ends;
        ends.srcRank = t->localRank;
        ends.srcTag = t->tag;
        ends.dstRank = link->RemoteRank();
        ends.dstTag = t->tag;
        PELK_CHK(static_cast<TransportShmEvent *>(link)->IsendInPlace(desc, ends, request));
        PELK_CHK(handOut(request));
    } else if (t->responseAddr != 0 && dynamic_cast<TransportHeterogRoce *>(link) != nullptr &&
               dynamic_cast<TransportRoce *>(link) == nullptr) {
        // A worker waiting at its response address is told by its completion notify.
        PelkRequestInfo *request = nullptr;
        Stream now(nullptr, true);
        PELK_CHK(static_cast<TransportHeterogRoce *>(link)->RecordNotifyWithReq(now, 0, request));
        PELK_CHK(handOut(request));
        PELK_DEBUG("empty envelop need send record to worker!!!");
    } else {
        PelkTransferDesc desc;
        desc.dataType = t->dataType;
        PelkEndPoints ends;
        ends.srcRank = t->localRank;
        ends.srcTag = t->tag;
        ends.dstRank = link->RemoteRank();
        ends.dstTag = t->tag;
        PELK_CHK(link->IsendRecord(desc, ends));
        PELK_DEBUG("empty envelop need send record to worker!!!");
    }
    // The record is erased once answered, so a later reply with an unset peer needs a fresh
    // receive from that worker first.
    if (t->peerRank == PELK_ES_RANK_UNSET) {
        MutexLock lock(workerMutex_);
        requestWorkers_.erase(&op);  // answered
    }
    PELK_CHK(ProfReport(begin, TASK_LOOKUP_RESPONSE_ISEND));
    return PELK_OK;
}

// Waits until one of the non-null requests completes, then returns after that single completion.
// For example, with requests {null, r1, r2} where r2 finishes first, completedIndices[0] becomes
// 2, the count becomes 1 and requests[2] becomes null.
PelkResult OpRemoteLookUpExecutor::TaskWait(EsOperator &op, std::unique_ptr<OpTask> &task) {
    (void)op;
    WaitSomeTask *t = nullptr;
    PELK_CHK(TaskCast(task.get(), t, __func__));
    PELK_INFO("Task Wait begin");
    PELK_CHK_PTR(t->completedCount);
    if (t->requestCount > 0) {
        PELK_CHK_PTR(t->requests);
        PELK_CHK_PTR(t->completedIndices);
        PELK_CHK_PTR(t->statuses);
    }
    *t->completedCount = 0;
    bool any = false;
    for (int32_t i = 0; i < t->requestCount; ++i) {
        any = any || t->requests[i] != nullptr;
    }
    if (!any) {
        PELK_INFO("Task Wait success");
        return PELK_OK;
    }
    PelkResult failure = PELK_OK;
    PELK_CHK(PollUntil(
        [&](bool &done) -> PelkResult {
            for (int32_t i = 0; i < t->requestCount; ++i) {
                PelkRequestInfo *request = t->requests[i];
                if (request == nullptr) {
                    continue;
                }
                auto *link = static_cast<TransportHeterog *>(request->transportHandle);
                if (link == nullptr) {
                    PELK_NULL_LINE_IN("TaskWait", "request->transportHandle");
                    return PELK_E_PTR;
                }
                int flag = 0;
                PelkStatus status;
                const PelkResult ret = link->Test(request, flag, status);
                if (flag == 1) {
                    // The request went back to its pool: the caller's slot is cleared.
                    t->requests[i] = nullptr;
                    t->completedIndices[*t->completedCount] = i;
                    t->statuses[*t->completedCount] = status;
                    ++*t->completedCount;
                    // The completion is recorded and its slot cleared even when Test reported an
                    // error, and that error is then returned after the poll.
                    failure = ret;
                    done = true;
                    return PELK_OK;
                }
                // An error on a request that has not completed ends the wait at once.
                if (ret != PELK_OK) {
                    return ret;
                }
            }
            return PELK_OK;
        },
        "TaskWait"));
    if (failure != PELK_OK) {
        PELK_TRACE_RET(failure);
        return failure;
    }
    PELK_INFO("Task Wait success");
    return PELK_OK;
}

// A null dst targets the send buffer at dstOffset, with the rest of that buffer as capacity. A
// zero-byte copy skips the copy but is still profiled. With a stream the copy is asynchronous on
// it; without one it is synchronous.
PelkResult OpRemoteLookUpExecutor::TaskMemcpy(EsOperator &op, std::unique_ptr<OpTask> &task) {
    (void)op;
    MemTask *t = nullptr;
    PELK_CHK(TaskCast(task.get(), t, __func__));
    const uint64_t begin = orlaVemoSysCycleTime();
    void *dst = t->dst;
    uint64_t capacity = t->dstMax;
    if (dst == nullptr) {
        if (t->dstOffset > defaultSendMem_.size()) {
            PELK_ERROR("[%s]offset %llu lies outside the send buffer", __func__,
                       static_cast<unsigned long long>(t->dstOffset));
            return PELK_E_BAD_PARAM;
        }
        dst = static_cast<uint8_t *>(defaultSendMem_.ptr()) + t->dstOffset;
        capacity = defaultSendMem_.size() - t->dstOffset;
    }
    if (t->byteCount == 0) {
        PELK_CHK(ProfReport(begin, TASK_LOOKUP_RESPONSE_MEMCPY));
        return PELK_OK;
    }
    if (t->stream != nullptr) {
        PELK_CHK(orlaMemAsyncCopy(dst, capacity, t->src, t->byteCount, 3, t->stream));
    } else {
        PELK_DEBUG("TaskMemcpy: mem cpy size %llu", static_cast<unsigned long long>(t->byteCount));
        PELK_CHK(orlaDrvMemCpy(dst, capacity, t->src, t->byteCount));
    }
    PELK_CHK(ProfReport(begin, TASK_LOOKUP_RESPONSE_MEMCPY));
    return PELK_OK;
}

}  // namespace pelk
