/*
 * Runs the tasks of one update request, front to back, each dispatched by its type to a handler.
 * Probe tasks take each awaited worker's next message off its link and queue it per link; receive
 * tasks post a receive for the front queued message into the request's memory; wait tasks poll
 * those posted receives or caller-built request lists until they complete; reduce-sum and thread
 * queries pass through to `reduce_`. The handlers share `transports_`, `msgQueues_`,
 * `recvRequests_`, `registered_` and `refusedByProbe_`, so a probe must queue a link's message
 * before a receive for that link, and a wait follows the receives. When any task fails,
 * `DropRequestState` hands queued messages back and drains posted receives.
 */
#include "es/op_coll_remote_update_executor.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <set>
#include <unordered_map>
#include <utility>

#include "common/pelk_log.h"
#include "core/profiler.h"
#include "infra/net/transport_heterog_roce.h"
#include "infra/sal.h"
#include "runtime/orla_runtime.h"
#include "runtime/orla_vemo.h"

namespace pelk {

namespace {

// Copy kind passed to `orlaMemAsyncCopy` when a memcpy task carries a stream.
constexpr uint32_t COPY_DEVICE_TO_DEVICE = 3;
constexpr uint32_t BYTE_MESSAGE_SIZE = 1;  // byte messages carry elements of any width

}  // namespace

// A task type missing from this table fails the request in `ExecuteTask` with PELK_E_BAD_PARAM;
// reduce-sum tasks run through `TaskUpdate`.
OpCollRemoteUpdateExecutor::OpCollRemoteUpdateExecutor()
    : handlers_{
          {OpTaskType::TASK_SEND, &OpCollRemoteUpdateExecutor::TaskSend},
          {OpTaskType::TASK_RECV, &OpCollRemoteUpdateExecutor::TaskRecv},
          {OpTaskType::TASK_ISEND, &OpCollRemoteUpdateExecutor::TaskIsend},
          {OpTaskType::TASK_IMRECV, &OpCollRemoteUpdateExecutor::TaskImrecv},
          {OpTaskType::TASK_WAIT, &OpCollRemoteUpdateExecutor::TaskWait},
          {OpTaskType::TASK_PROBE, &OpCollRemoteUpdateExecutor::TaskProbe},
          {OpTaskType::TASK_MEMCPY, &OpCollRemoteUpdateExecutor::TaskMemcpy},
          {OpTaskType::TASK_REDUCE_SUM, &OpCollRemoteUpdateExecutor::TaskUpdate},
      } {}

// The result of `DeInit` is dropped; it forgets the request state and stops the reduce threads.
OpCollRemoteUpdateExecutor::~OpCollRemoteUpdateExecutor() {
    (void)DeInit();
}

// Null links are left out, so `PeerLink` and `IsOurLink` only ever see non-null links. The reduce
// threads start only when `startThreads` is set.
PelkResult OpCollRemoteUpdateExecutor::Init(const std::map<uint32_t, TransportHeterog *> &links,
                                            const std::map<uint32_t, uint32_t> &serverMap,
                                            const std::vector<uint32_t> &workers,
                                            uint32_t threadNum, bool startThreads) {
    for (const auto &kv : links) {
        if (kv.second != nullptr) {
            transports_[kv.first] = kv.second;
        }
    }
    // One slot per rank up to the highest worker: workers {0, 3, 5} give 6 slots; no workers give
    // 0.
    workerSlots_ = workers.empty() ? 0 : *std::max_element(workers.begin(), workers.end()) + 1;
    serverMap_ = serverMap;
    if (!startThreads) {
        PELK_DEBUG("No need to start a thread.");
        return PELK_OK;
    }
    PELK_CHK(reduce_.Start(threadNum));
    return PELK_OK;
}

// An abort request stops the executor and runs none of its tasks.
PelkResult OpCollRemoteUpdateExecutor::ExecuteOp(void *op) {
    PELK_CHK_PTR_IN(__func__, op);
    auto *request = static_cast<PelkOperator<EmbeddingServiceParam> *>(op);
    if (request->param_.opType == EmbeddingServiceParam::OP_ABORT_SELF) {
        Stop();
        return PELK_OK;
    }
    PELK_CHK(ExecuteTask(request));
    return PELK_OK;
}

// The task queue ends as it began when every task succeeds: each task that ran is moved to
// `executed` in order and put back at the end. On a failure the failing task and the ones after it
// stay in the queue, while the tasks that already ran are deleted.
PelkResult OpCollRemoteUpdateExecutor::ExecuteTask(PelkOperator<EmbeddingServiceParam> *op) {
    PELK_CHK_PTR(op);
    std::deque<std::unique_ptr<OpTask>> &queue = op->taskQueue;
    std::deque<std::unique_ptr<OpTask>> executed;
    // A refusal belongs to one request, so each request starts without one.
    refusedByProbe_ = PELK_OK;
    while (!queue.empty()) {
        std::unique_ptr<OpTask> &front = queue.front();
        PelkResult ret = PELK_E_PTR;
        // A null task fails the request with PELK_E_PTR.
        if (front == nullptr) {
            PELK_NULL_LINE_IN(__func__, "task");
        } else if (refusedByProbe_ != PELK_OK && front->taskType != OpTaskType::TASK_PROBE) {
            // Every worker's messages of the request are taken: the request ends here.
            PELK_ERROR("[%s]a message of the request was refused, the request fails", __func__);
            // Probe tasks still run after a refusal so that the rest of the round's messages leave
            // the links; the first other task fails the request with the probe's error.
            ret = refusedByProbe_;
        } else {
            const auto it = handlers_.find(front->taskType);
            if (it == handlers_.end()) {
                PELK_ERROR("[%s]no handler for task type[%u]", __func__,
                           static_cast<uint32_t>(front->taskType));
                ret = PELK_E_BAD_PARAM;
            } else {
                ret = (this->*(it->second))(front);
            }
        }
        if (ret != PELK_OK) {
            PELK_TRACE_RET(ret);
            // Queued messages go back to their links and posted receives are drained before the
            // error is returned.
            DropRequestState();
            return ret;  // `executed` deletes the tasks that ran
        }
        executed.push_back(std::move(front));
        queue.pop_front();
    }
    // The queue again holds every task of the request, in the order they ran.
    queue = std::move(executed);
    return PELK_OK;
}

// Deletes each task still queued; a null request is ignored.
void OpCollRemoteUpdateExecutor::ClearAllTask(PelkOperator<EmbeddingServiceParam> *op) {
    if (op == nullptr) {
        return;
    }
    while (!op->taskQueue.empty()) {
        op->taskQueue.pop_front();
    }
}

PelkResult OpCollRemoteUpdateExecutor::DeInit() {
    // The links may be gone already: their records went back when they ended.
    msgQueues_.clear();
    recvRequests_.clear();
    registered_.clear();
    transports_.clear();
    reduce_.Stop();
    return PELK_OK;
}

// TASK_RECV always fails here, failing its request.
PelkResult OpCollRemoteUpdateExecutor::TaskRecv(std::unique_ptr<OpTask> &task) {
    (void)task;
    PELK_ERROR("[%s]the update executor has no blocking receive", __func__);
    return PELK_E_BAD_PARAM;
}

// With a stream the copy is queued on it as device-to-device; without one the driver copies at
// once. Both bound the write by `dstMax`.
PelkResult OpCollRemoteUpdateExecutor::TaskMemcpy(std::unique_ptr<OpTask> &task) {
    MemTask *mem = nullptr;
    PELK_CHK(TaskCast(task.get(), mem, __func__));
    if (mem->stream != nullptr) {
        PELK_CHK(orlaMemAsyncCopy(mem->dst, mem->dstMax, mem->src, mem->byteCount,
                                  COPY_DEVICE_TO_DEVICE, mem->stream));
    } else {
        PELK_CHK(orlaDrvMemCpy(mem->dst, mem->dstMax, mem->src, mem->byteCount));
    }
    return PELK_OK;
}

// Both key and value buffers must be set before the reduce runs; the profiler gets the time from
// `start` to the end of the reduce.
PelkResult OpCollRemoteUpdateExecutor::TaskUpdate(std::unique_ptr<OpTask> &task) {
    PsReduceSumTask *reduce = nullptr;
    PELK_CHK(TaskCast(task.get(), reduce, __func__));
    if (reduce->keys == nullptr) {
        PELK_NULL_LINE_IN(__func__, "taskPtr->keys");
        return PELK_E_PTR;
    }
    if (reduce->value == nullptr) {
        PELK_NULL_LINE_IN(__func__, "taskPtr->value");
        return PELK_E_PTR;
    }
    const uint64_t start = orlaVemoSysCycleTime();
    PELK_CHK(ReduceSum(reduce));
    PELK_CHK(ProfilingManager::Instance().CallEsVemoReportTaskApi(false, start,
                                                                  TASK_UPDATE_GLOBAL_REDUCE));
    return PELK_OK;
}

// `ReduceSum`, `ReduceThread`, `VectorReduce` and `PsUpdatePrepare` pass straight to `reduce_`,
// whose threads `Init` starts.
PelkResult OpCollRemoteUpdateExecutor::ReduceSum(PsReduceSumTask *task) {
    return reduce_.ReduceSum(task);
}

void OpCollRemoteUpdateExecutor::ReduceThread(unsigned index) {
    reduce_.ReduceThread(index);
}

PelkResult OpCollRemoteUpdateExecutor::VectorReduce(PsReduceSumTask *task, unsigned index) {
    return reduce_.VectorReduce(task, index);
}

void OpCollRemoteUpdateExecutor::PsUpdatePrepare(unsigned keyCount) {
    reduce_.PsUpdatePrepare(keyCount);
}

// `func` names the caller in the log; a rank with no link, or a null one, gives null.
TransportHeterog *OpCollRemoteUpdateExecutor::PeerLink(uint32_t rank, const char *func) const {
    const auto it = transports_.find(rank);
    if (it == transports_.end() || it->second == nullptr) {
        PELK_NULL_LINE_IN(func, "transport");
        PELK_ERROR("[%s]no link to rank[%u]", func, rank);
        return nullptr;
    }
    return it->second;
}

// Linear scan of the links given to `Init`; a request handle or a registration is only used
// through a link this test accepts.
bool OpCollRemoteUpdateExecutor::IsOurLink(const void *link) const {
    for (const auto &kv : transports_) {
        if (kv.second == link) {
            return true;
        }
    }
    return false;
}

// Messages probed and not yet received, over all links.
size_t OpCollRemoteUpdateExecutor::QueuedMessages() const {
    size_t n = 0;
    for (const auto &kv : msgQueues_) {
        n += kv.second.size();
    }
    return n;
}

// A failed discard is only logged, so the caller goes on as if the message were gone.
void OpCollRemoteUpdateExecutor::DiscardMessage(TransportHeterog *link, PelkMessageInfoDef *msg,
                                                const char *why) {
    PELK_WARNING("[OpCollRemoteUpdateExecutor]message[%p] of link[%p] discarded: %s",
                 static_cast<void *>(msg), static_cast<void *>(link), why);
    const PelkResult ret = link->Discard(msg);
    if (ret != PELK_OK) {
        PELK_TRACE_RET_IN("DiscardMessage", ret);
    }
}

// Each queued message was counted on its link when `ProbeWorker` queued it, so each discard also
// lowers that count to keep it matched with the queue.
void OpCollRemoteUpdateExecutor::DropRequestState() {
    for (auto &kv : msgQueues_) {
        for (PelkMessageInfoDef *msg : kv.second) {
            if (msg != nullptr) {
                DiscardMessage(kv.first, msg, "its request failed");
                kv.first->SubRecvEnvelopNum();
            }
        }
        kv.second.clear();
    }
    // A posted receive copies from a message that already arrived: let it end (its link
    // fails it at the link time-out) rather than withdraw it half way, which ends the link.
    for (PostedRecv &posted : recvRequests_) {
        // Waits for every posted receive: a request leaves the loop when `Test` reports it
        // complete or fails; otherwise the thread sleeps `POLL_SLEEP_US` and tests again.
        while (posted.request != nullptr) {
            int flag = 0;
            PelkStatus status;
            const PelkResult ret = posted.link->Test(posted.request, flag, status);
            if (flag == 1 || ret != PELK_OK) {
                posted.request = nullptr;
            } else {
                SaluSleep(POLL_SLEEP_US);
            }
        }
    }
    recvRequests_.clear();
}

// Blocking send to the task's peer; a rank without a link fails with PELK_E_PTR.
PelkResult OpCollRemoteUpdateExecutor::TaskSend(std::unique_ptr<OpTask> &task) {
    TransTask *send = nullptr;
    PELK_CHK(TaskCast(task.get(), send, __func__));
    TransportHeterog *link = PeerLink(send->peerRank, __func__);
    if (link == nullptr) {
        return PELK_E_PTR;
    }
    PELK_CHK(Send(send, link));
    return PELK_OK;
}

// Starts a send without waiting for it; a RoCE link records a completion notify instead of sending
// a message.
PelkResult OpCollRemoteUpdateExecutor::TaskIsend(std::unique_ptr<OpTask> &task) {
    TransTask *send = nullptr;
    PELK_CHK(TaskCast(task.get(), send, __func__));
    TransportHeterog *link = PeerLink(send->peerRank, __func__);
    if (link == nullptr) {
        return PELK_E_PTR;
    }
    PelkRequestInfo *request = nullptr;
    // A worker left without its answer would wait for it for ever: the failure is the
    // caller's, and this task stays first so that a retry answers only the workers not
    // answered yet.
    auto *roce = dynamic_cast<TransportHeterogRoce *>(link);
    if (roce != nullptr) {
        // A worker on RDMA waits on its completion notify, not for a message.
        PELK_DEBUG("update ps RecordNotifyWithReq SEND_NOTIFY dstRank[%u]", send->peerRank);
        Stream now(nullptr, true);
        PELK_CHK(roce->RecordNotifyWithReq(now, 0, request));
    } else {
        PELK_CHK(Isend(send, link, request));
    }
    // A request that was made gets the task's tag and is pushed onto the front of the caller's
    // list through `next`, the list a later `WaitSome` walks.
    if (request != nullptr) {
        request->tag = send->tag;
        if (send->requestOut != nullptr) {
            request->next = *send->requestOut;
            *send->requestOut = request;
        }
    }
    return PELK_OK;
}

// Accepts a message whose element size equals the receive's or is a byte message; `got` is 0 for a
// type out of range, which then fails the size match. For a receive of 10 four-byte elements,
// capacity is 40: a byte message of 12 bytes passes, one of 13 fails as a partial element, and a
// message of eight-byte elements fails on type.
PelkResult OpCollRemoteUpdateExecutor::CheckReceive(const UpdateTransTask &task, void *buf,
                                                    uint64_t count, const PelkMessageInfoDef &msg,
                                                    uint32_t msgType, uint64_t &bytes) {
    const uint32_t want = PelkDataTypeSize(task.dataType);
    const uint32_t got = msgType < PELK_DATA_TYPE_RESERVED
                             ? PelkDataTypeSize(static_cast<PelkDataType>(msgType))
                             : 0;
    if (want == 0 || (got != want && got != BYTE_MESSAGE_SIZE)) {
        PELK_ERROR("[TaskImrecv]rank[%u] sent data type[%u], the receive takes data type[%d]",
                   task.peerRank, msgType, static_cast<int32_t>(task.dataType));
        return PELK_E_BAD_PARAM;
    }
    // `count` and `msg.count` are first bounded to 32 bits in the test below, so these products
    // cannot wrap.
    const uint64_t capacity = count * want;
    bytes = msg.count * got;
    if (count > std::numeric_limits<uint32_t>::max() ||
        msg.count > std::numeric_limits<uint32_t>::max() || bytes > capacity || bytes % want != 0 ||
        (bytes != 0 && buf == nullptr)) {
        PELK_ERROR(
            "[TaskImrecv]rank[%u] sent %llu bytes, the receive buffer[%p] holds %llu bytes "
            "of %u-byte elements",
            task.peerRank, static_cast<unsigned long long>(bytes), buf,
            static_cast<unsigned long long>(capacity), want);
        return PELK_E_BAD_PARAM;
    }
    return PELK_OK;
}

// Without `placedBytes` the receive lands at the start of `recvBuf`. With it, several workers
// share one buffer and each receive lands after the bytes earlier receives placed there.
PelkResult OpCollRemoteUpdateExecutor::Placement(UpdateTransTask &task, void *&buf,
                                                 uint64_t &count) {
    buf = task.recvBuf;
    count = task.count;
    if (task.placedBytes == nullptr) {
        return PELK_OK;
    }
    const uint64_t size = PelkDataTypeSize(task.dataType);
    const uint64_t placed = *task.placedBytes;
    if (task.landing != nullptr) {
        // Room for all that the probes counted, made before the first worker's data lands
        // (the memory may move then); the later receives take the memory as it is.
        const uint64_t need = placed == 0 && task.arrivedBytes != nullptr ? *task.arrivedBytes : 0;
        // The needed bytes are rounded up to whole elements: 10 bytes of a four-byte type need 3
        // elements, which must not exceed the task's count.
        if (size != 0 && need / size + (need % size != 0 ? 1 : 0) > task.count) {
            PELK_ERROR(
                "[TaskImrecv]the workers sent %llu bytes, the receive takes %llu elements of "
                "%llu bytes",
                static_cast<unsigned long long>(need), static_cast<unsigned long long>(task.count),
                static_cast<unsigned long long>(size));
            return PELK_E_BAD_PARAM;
        }
        void *base = nullptr;
        uint64_t bytes = 0;
        PELK_CHK_IN("TaskImrecv", task.landing->Reserve(need, base, bytes));
        task.recvBuf = base;
        task.transferBase = base;
        task.transferBytes = bytes;
    }
    // With landing memory the room is what the reservation returned, in elements; otherwise it is
    // the task's count.
    const uint64_t room =
        task.landing != nullptr ? task.transferBytes / std::max<uint64_t>(size, 1) : task.count;
    if (size == 0 || placed % size != 0 || placed / size > room || task.recvBuf == nullptr) {
        PELK_ERROR("[TaskImrecv]rank[%u]: %llu bytes placed before it do not fit %llu elements",
                   task.peerRank, static_cast<unsigned long long>(placed),
                   static_cast<unsigned long long>(room));
        return PELK_E_BAD_PARAM;
    }
    // A worker's share starts right after what is already placed.
    buf = static_cast<uint8_t *>(task.recvBuf) + placed;
    // A peer may send what is left of the memory, within the receive's count.
    count = std::min<uint64_t>(task.count - std::min<uint64_t>(task.count, placed / size),
                               room - placed / size);
    return PELK_OK;
}

// Keeps one registration for the transfer memory: every recorded entry whose base or size differs
// is dropped, deregistered only when its link is still one of ours, and a PELK_E_MISSING answer
// counts as done. The link then registers the range, and its entry is replaced.
PelkResult OpCollRemoteUpdateExecutor::RegisterTransfer(TransportHeterog *link, void *base,
                                                        uint64_t bytes) {
    // A range that overlaps one still registered is refused: the old memory goes first.
    for (auto it = registered_.begin(); it != registered_.end();) {
        if (it->second.first == base && it->second.second == bytes) {
            ++it;
            continue;
        }
        if (IsOurLink(it->first)) {
            const PelkResult ret = it->first->DeRegMr(it->second.first);
            if (ret != PELK_OK && ret != PELK_E_MISSING) {
                PELK_WARNING("[TaskImrecv]the old receive memory[%p] was not deregistered, ret[%d]",
                             it->second.first, ret);
            }
        }
        it = registered_.erase(it);
    }
    uint32_t key = 0;
    PELK_CHK_IN("TaskImrecv", link->RegMr(base, bytes, key, 0));
    registered_[link] = {base, bytes};
    return PELK_OK;
}

// Receives the front message queued for the task's worker. A message that fails `Placement` or
// `CheckReceive` is discarded, taken off the queue and uncounted on its link, and the request
// fails. An accepted one is posted, recorded in `recvRequests_` for the wait task, and advances
// `placedBytes` so the next worker's data lands after it.
PelkResult OpCollRemoteUpdateExecutor::TaskImrecv(std::unique_ptr<OpTask> &task) {
    const uint64_t start = orlaVemoSysCycleTime();
    ProfilingManager &prof = ProfilingManager::Instance();
    PELK_DEBUG("OpCollRemoteUpdateExecutor::TaskImrecv start");
    UpdateTransTask *recv = nullptr;
    PELK_CHK(TaskCast(task.get(), recv, __func__));
    TransportHeterog *link = PeerLink(recv->peerRank, __func__);
    if (link == nullptr) {
        return PELK_E_PTR;
    }
    // No probed envelope for this link: the task ends without receiving and still succeeds.
    if (link->GetRecvEnvelopNum() == 0) {
        PELK_WARNING("cur transport didn't receive the envelope.dstRank[%u]", recv->peerRank);
        return prof.CallEsVemoReportTaskApi(false, start, TASK_UPDATE_IMRECV);
    }
    const auto queue = msgQueues_.find(link);
    if (queue == msgQueues_.end() || queue->second.empty()) {
        PELK_ERROR("[Task][Imrecv] msg is not found, dst rank[%u]", recv->peerRank);
        return PELK_E_BAD_PARAM;
    }
    PelkMessageInfoDef *msg = queue->second.front();
    PELK_DEBUG("TaskImrecv: task imrecv transport[%p] msg[%p] queSize[%u]",
               static_cast<void *>(link), static_cast<void *>(msg),
               static_cast<uint32_t>(queue->second.size()));
    if (msg == nullptr) {
        PELK_NULL_LINE_IN(__func__, "msgPtr");
        return PELK_E_PTR;
    }
    uint32_t msgType = PELK_DATA_TYPE_RESERVED;
    PelkUserRequireDef header;
    header.globalStep = -1;
    // Fills the message's data type and header, which `CheckReceive` compares with the receive.
    GetProbeMsgInfo(link, msg, msgType, header);
    void *buf = nullptr;
    uint64_t count = 0;
    uint64_t bytes = 0;
    PelkResult refused = Placement(*recv, buf, count);
    if (refused == PELK_OK) {
        refused = CheckReceive(*recv, buf, count, *msg, msgType, bytes);
    }
    if (refused != PELK_OK) {
        DiscardMessage(link, msg, "it does not fit its receive");
        queue->second.pop_front();
        link->SubRecvEnvelopNum();
        return refused;
    }
    PELK_INFO("TaskImrecv: recv mem %p count %llu datatype %s", buf,
              static_cast<unsigned long long>(count), GetDataTypeEnumStr(recv->dataType).c_str());
    PelkTransferDesc desc;
    desc.buffer = reinterpret_cast<uintptr_t>(buf);
    desc.dstBuffer = reinterpret_cast<uintptr_t>(buf);
    desc.count = count;
    desc.dataType = recv->dataType;
    desc.tableId = 0;
    desc.globalStep = -1;
    if (dynamic_cast<TransportHeterogRoce *>(link) != nullptr) {
        // Only RoCE links get the transfer memory registered before the receive is posted.
        PELK_CHK(RegisterTransfer(link, recv->transferBase, recv->transferBytes));
    }
    PelkRequestInfo *request = nullptr;
    PELK_CHK(link->Imrecv(desc, msg, request, 0, recv->isProbe));
    // The request is recorded before the message leaves the queue, so a later failure drains it in
    // `DropRequestState`.
    recvRequests_.push_back(PostedRecv{link, request});
    queue->second.pop_front();
    link->SubRecvEnvelopNum();
    if (recv->placedBytes != nullptr) {
        *recv->placedBytes += bytes;
        // The worker's slice records where its data begins, when the slices reach its rank.
        if (recv->workerMems != nullptr && recv->peerRank < recv->workerMems->size()) {
            (*recv->workerMems)[recv->peerRank].start = reinterpret_cast<uintptr_t>(buf);
        }
    }
    PELK_CHK(prof.CallEsVemoReportTaskApi(false, start, TASK_UPDATE_IMRECV));
    PELK_DEBUG("OpCollRemoteUpdateExecutor::TaskImrecv success");
    return PELK_OK;
}

// A task with status storage waits on its own request lists; one without waits for every receive
// this executor posted.
PelkResult OpCollRemoteUpdateExecutor::TaskWait(std::unique_ptr<OpTask> &task) {
    PELK_DEBUG("OpCollRemoteUpdateExecutor::TaskWait start");
    WaitSomeTask *wait = nullptr;
    PELK_CHK(TaskCast(task.get(), wait, __func__));
    if (wait->statuses != nullptr) {
        PELK_CHK(WaitSome(wait));
        PELK_DEBUG("OpCollRemoteUpdateExecutor::TaskWait WaitSome success");
    } else {
        PELK_CHK(WaitAll());
        PELK_DEBUG("OpCollRemoteUpdateExecutor::TaskWait WaitAll success");
    }
    return PELK_OK;
}

// Requests already marked null count as complete before polling starts. Each pass tests the rest
// and nulls each one its link reports complete; the list is emptied only once all are complete.
PelkResult OpCollRemoteUpdateExecutor::WaitAll() {
    if (recvRequests_.empty()) {
        return PELK_OK;
    }
    size_t completed = 0;
    for (const PostedRecv &posted : recvRequests_) {
        completed += posted.request == nullptr ? 1 : 0;
    }
    PELK_CHK(PollUntil(
        [this, &completed](bool &done) -> PelkResult {
            PELK_DEBUG("compCount[%u] RequestQue size[%u]", static_cast<uint32_t>(completed),
                       static_cast<uint32_t>(recvRequests_.size()));
            for (PostedRecv &posted : recvRequests_) {
                if (posted.request == nullptr) {
                    continue;
                }
                int flag = 0;
                PelkStatus status;
                const PelkResult ret = posted.link->Test(posted.request, flag, status);
                if (flag == 1) {
                    posted.request = nullptr;  // back with its link
                    ++completed;
                }
                // A `Test` error is checked after the completion mark, so a request already
                // complete is not tested again.
                PELK_CHK_IN("WaitAll", ret);
            }
            done = completed == recvRequests_.size();
            return PELK_OK;
        },
        "WaitAll"));
    recvRequests_.clear();
    return PELK_OK;
}

// Each request in the chain must be new (a looped chain is refused) and belong to one of our links
// before its handle is cast to a link. `done` is 1 when every request in the list is complete; an
// empty list gives 1 at once.
PelkResult OpCollRemoteUpdateExecutor::WaitRequestList(PelkRequestInfo *head, int &done) {
    // The list is read before any request completes: a completed request goes back to
    // its link's pool and its link to the next one with it.
    std::vector<PelkRequestInfo *> list;
    std::set<PelkRequestInfo *> seen;
    for (PelkRequestInfo *r = head; r != nullptr; r = r->next) {
        if (!seen.insert(r).second || !IsOurLink(r->transportHandle)) {
            PELK_ERROR("[%s]request[%p] is not a request of this executor's links", __func__,
                       static_cast<void *>(r));
            return PELK_E_BAD_PARAM;
        }
        list.push_back(r);
    }
    PELK_CHK(PollUntil(
        [&list, &done](bool &over) -> PelkResult {
            done = 1;
            for (PelkRequestInfo *&r : list) {
                if (r == nullptr) {
                    continue;
                }
                auto *link = static_cast<TransportHeterog *>(r->transportHandle);
                int flag = 0;
                PelkStatus status;
                const PelkResult ret = link->Test(r, flag, status);
                if (flag == 1) {
                    r = nullptr;
                } else {
                    done = 0;
                }
                PELK_CHK_IN("WaitRequestList", ret);
            }
            over = done == 1;
            return PELK_OK;
        },
        __func__));
    return PELK_OK;
}

// Fills `completedIndices` in order with the lists that completed, resetting their statuses to a
// default; a count of 0 or less gives no completions. A null list completes at once.
PelkResult OpCollRemoteUpdateExecutor::WaitSome(WaitSomeTask *task) {
    PELK_CHK_PTR(task);
    PELK_CHK_PTR(task->completedCount);
    *task->completedCount = 0;
    if (task->requestCount <= 0) {
        return PELK_OK;
    }
    PELK_CHK_PTR(task->requests);
    PELK_CHK_PTR(task->completedIndices);
    for (int32_t i = 0; i < task->requestCount; ++i) {
        int done = 0;
        PELK_CHK(WaitRequestList(task->requests[i], done));
        if (done == 1) {
            // Marked so the caller does not wait on these records again.
            task->requests[i] = nullptr;  // its records went back to their links
            const int32_t n = *task->completedCount;
            task->completedIndices[n] = i;
            if (task->statuses != nullptr) {
                task->statuses[n] = PelkStatus();
            }
            *task->completedCount = n + 1;
        }
    }
    return PELK_OK;
}

// One non-blocking probe of a worker's link. A message is queued only after its type, size and the
// running byte total pass; either way the worker counts as found and its pending flag is cleared.
PelkResult OpCollRemoteUpdateExecutor::ProbeWorker(UpdateTransTask &task, uint32_t rank,
                                                   TransportHeterog *link, uint64_t &total,
                                                   bool &found, uint64_t &start) {
    found = false;
    // The per-worker flag starts false the first time a rank is probed and keeps its value across
    // probes.
    bool &probeFlag = task.probePeers.emplace(rank, false).first->second;
    PelkEndPoints ends;
    ends.srcRank = 0;
    ends.srcTag = 0;
    ends.dstRank = 0;
    ends.dstTag = 0;
    int flag = 0;
    PelkMessageInfoDef *msg = nullptr;
    PelkStatus status;
    // A refused message stands for its worker's message in this probe, so that the request
    // takes the rest of the round off the links before it fails (ExecuteTask).
    const auto refuse = [&]() {
        probeFlag = true;
        refusedByProbe_ = PELK_E_BAD_PARAM;
        (*task.pendingFlags)[rank] = 0;
        (*task.workerMems)[rank].size = 0;
        found = true;
        return PELK_OK;
    };
    const PelkResult probed = link->Improbe(ends, flag, msg, status, probeFlag);
    if (probed == PELK_E_BAD_PARAM) {
        PELK_ERROR("[TaskProbe]rank[%u]: the link dropped a malformed message", rank);
        return refuse();
    }
    PELK_CHK_IN("TaskProbe", probed);
    if (flag != 1 || msg == nullptr) {
        return PELK_OK;
    }
    // Everything the message says is checked before it is queued: a refused message is
    // dropped on its link.
    uint32_t dataType = PELK_DATA_TYPE_RESERVED;
    PelkUserRequireDef header;
    header.tableId = 0;
    header.globalStep = -1;
    GetProbeMsgInfo(link, msg, dataType, header);
    const uint32_t elemSize = dataType < PELK_DATA_TYPE_RESERVED
                                  ? PelkDataTypeSize(static_cast<PelkDataType>(dataType))
                                  : 0;
    const uint64_t bytes = static_cast<uint64_t>(status.count) * elemSize;
    const char *refused = nullptr;
    if (dataType >= PELK_DATA_TYPE_RESERVED) {
        PELK_ERROR("failed, recvDataType[%u] >= PELK_DATA_TYPE_RESERVED[%d]", dataType,
                   static_cast<int32_t>(PELK_DATA_TYPE_RESERVED));
        refused = "data type out of range";
    } else if (elemSize == 0 && status.count != 0) {
        refused = "data type without a size";
    } else if (total + bytes > std::numeric_limits<uint32_t>::max()) {
        refused = "the received bytes exceed 32 bits";
    }
    if (refused != nullptr) {
        PELK_ERROR("[TaskProbe]rank[%u]: %s", rank, refused);
        DiscardMessage(link, msg, refused);
        return refuse();
    }
    std::deque<PelkMessageInfoDef *> &queue = msgQueues_[link];
    PELK_INFO("Improbe success: transport[%p] msg[%p] queSize[%u]", static_cast<void *>(link),
              static_cast<void *>(msg), static_cast<uint32_t>(queue.size()));
    // `TaskImrecv` and `DropRequestState` lower this count again for each queued message they
    // take.
    link->AddRecvEnvelopNum();
    queue.push_back(msg);
    (*task.pendingFlags)[rank] = 0;
    if (task.responseAddrs != nullptr) {
        EsResponseAddr &addr = (*static_cast<std::unordered_map<uint32_t, EsResponseAddr> *>(
            task.responseAddrs))[rank];
        addr.addr = msg->envelope.errorBuffAddr;
        addr.key = msg->envelope.memKey64;
        PELK_DEBUG("recved valueAddr[%#llx]", static_cast<unsigned long long>(addr.addr));
    }
    total += bytes;
    (*task.workerMems)[rank].size = bytes;
    found = true;
    PELK_INFO("Improbe success: rank[%u] recvSize[%u]", rank, static_cast<uint32_t>(bytes));
    SetTaskOutputRegStatusInfo(&task, status, dataType, header);
    PELK_CHK_IN("TaskProbe", ProfilingManager::Instance().CallEsVemoReportTaskApi(false, start,
                                                                                  TASK_EVENT_WAIT));
    // The next worker's wait is timed from here.
    start = orlaVemoSysCycleTime();
    return PELK_OK;
}

// Polls the workers in `peerList` whose pending flag is positive until as many are found as there
// are flags equal to 1, then writes the total bytes to `countOut`. Each rank must index both the
// flags and the slices before any probe runs.
PelkResult OpCollRemoteUpdateExecutor::TaskProbe(std::unique_ptr<OpTask> &task) {
    UpdateTransTask *probe = nullptr;
    PELK_CHK(TaskCast(task.get(), probe, __func__));
    PELK_CHK_PTR_IN(__func__, probe->pendingFlags);
    PELK_CHK_PTR_IN(__func__, probe->workerMems);
    PELK_CHK_PTR_IN(__func__, probe->countOut);
    std::vector<int32_t> &flags = *probe->pendingFlags;
    // The workers this cycle waits for, in increasing rank order (null: no link).
    std::map<uint32_t, TransportHeterog *> waiting;
    for (const uint32_t rank : probe->peerList) {
        if (rank >= flags.size() || rank >= probe->workerMems->size()) {
            PELK_ERROR("[%s]rank[%u] has no entry in the pending flags[%zu] or slices[%zu]",
                       __func__, rank, flags.size(), probe->workerMems->size());
            return PELK_E_BAD_PARAM;
        }
        const auto it = transports_.find(rank);
        // A rank without a link is kept in the map but never probed.
        waiting[rank] = it == transports_.end() ? nullptr : it->second;
    }
    uint32_t expected = 0;
    // The target counts every flag equal to 1, including those of ranks outside `peerList`.
    for (const int32_t f : flags) {
        expected += f == 1 ? 1 : 0;
    }
    uint64_t start = orlaVemoSysCycleTime();
    uint64_t total = 0;
    uint32_t probed = 0;
    // With no flag set nothing is probed and the total written is 0.
    if (expected != 0) {
        const PelkResult ret = PollUntil(
            [&](bool &done) -> PelkResult {
                for (auto &kv : waiting) {
                    if (kv.second == nullptr || flags[kv.first] <= 0) {
                        continue;
                    }
                    bool found = false;
                    PELK_CHK_IN("TaskProbe",
                                ProbeWorker(*probe, kv.first, kv.second, total, found, start));
                    if (found) {
                        // A found worker's link is nulled so that later passes skip it.
                        kv.second = nullptr;
                        ++probed;
                    }
                }
                done = probed >= expected;
                return PELK_OK;
            },
            "TaskImprobeRecv");
        if (ret != PELK_OK) {
            PELK_TRACE_RET(ret);
            return ret;
        }
    }
    *probe->countOut = static_cast<uint32_t>(total);
    PELK_INFO("TaskProbe success: handle[%p] value[%u]", static_cast<void *>(probe->countOut),
              *probe->countOut);
    return PELK_OK;
}

// Both thread queries pass straight to `reduce_`.
uint32_t OpCollRemoteUpdateExecutor::ReduceThreadCount() const {
    return reduce_.ThreadCount();
}

uint32_t OpCollRemoteUpdateExecutor::ReduceThreadId(uint32_t index) const {
    return reduce_.ThreadId(index);
}

}  // namespace pelk
