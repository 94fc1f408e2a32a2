// The request roads of the RPC implementation: every request runs through the tag's
// algorithm (Process appends its tasks) and then the tag's executor (ExecuteOp drains
// them); a parameter server's collective lookup request carries an algorithm and an
// executor of its own.
//
// Ownership while a road runs: a road takes the tag's executor as a shared owner, so a
// teardown of the tag never frees an executor in use.  A request's own executor is
// destroyed only by the road that ran it: the receive when it was stopped, the response
// when it succeeded (or was stopped).  AbortSelf only stops; it reaches a request's
// executor through the tag's pending entry, which the roads erase under the same mutex
// before they destroy anything.
#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <new>
#include <vector>

#include "common/pelk_log.h"
#include "core/external_input.h"
#include "es/alg_coll_remote_lookup.h"
#include "es/alg_coll_remote_update.h"
#include "es/alg_remote_lookup.h"
#include "es/op_coll_remote_update_executor.h"
#include "es/op_remote_lookup_executor.h"
#include "es/pelk_impl_rpc.h"
#include "infra/net/transport_heterog_roce.h"
#include "infra/net/transport_shm_event.h"
#include "runtime/orla_kernel.h"
#include "runtime/orla_runtime.h"

namespace pelk {
namespace {

// The thread count passed to each remote-update executor's Init.
constexpr uint32_t REDUCE_THREAD_NUM = 8;

EsOperator *AsOp(void *op) {
    return static_cast<EsOperator *>(op);
}

// A stop request: default parameters, operator type OP_ABORT_SELF, tag 0.
struct StopRequest {
    StopRequest() { op.param_.opType = EmbeddingServiceParam::OP_ABORT_SELF; }
    // The stop operator lives on AbortSelf's stack for the duration of its ExecuteOp calls.
    EsOperator op;
};

}  // namespace

// Returns a copy of the tag's link table, taken under the reader lock, or an empty table when the
// tag is unknown. The copy shares the links, so callers can walk it without holding the lock.
TagTransportTable PelkImplRpc::TagLinks(int32_t tag) {
    ReaderLock lock(transportHeterogMap_.rwLock);
    auto it = transportHeterogMap_.map.find(tag);
    return it == transportHeterogMap_.map.end() ? TagTransportTable() : it->second;
}

// Registers at most one executor per tag. make runs outside the lock in the one thread that claims
// the registration. Concurrent callers wait up to the link time-out plus margin and return that
// thread's result. The build entry is removed whether make succeeds or fails, so a failure leaves
// the tag free for a later attempt.
PelkResult PelkImplRpc::RegTagExecutor(int32_t tag,
                                       const std::function<PelkResult(ExecutorPtr &)> &make) {
    std::shared_ptr<LinkBuildState> build;
    std::shared_ptr<LinkBuildState> waitFor;
    {
        WriterLock lock(tagOpExecutorLock_);
        // A tag that is already registered returns PELK_OK without running make.
        if (tagOpExecutorMap_.find(tag) != tagOpExecutorMap_.end()) {
            return PELK_OK;
        }
        auto b = tagExecutorBuilds_.find(tag);
        if (b != tagExecutorBuilds_.end()) {
            waitFor = b->second;
        } else {
            build = std::make_shared<LinkBuildState>();
            tagExecutorBuilds_[tag] = build;
        }
    }
    if (waitFor != nullptr) {
        // Another thread registers the tag: its outcome is ours.
        const auto bound = std::chrono::milliseconds(LinkTimeOutMs() + BUILD_WAIT_MARGIN_MS);
        MutexLock lock(waitFor->mutex);
        if (!lock.WaitFor(waitFor->cv, bound,
                          [&]() PELK_REQUIRES(waitFor->mutex) { return waitFor->done; })) {
            PELK_ERROR("[%s]tag[%d]: the registration under way did not end in time", __func__,
                       tag);
            return PELK_E_LINK_SETUP;
        }
        return waitFor->result;
    }
    ExecutorPtr made;
    PelkResult result = PELK_OK;
    try {
        // An exception from make is logged and reported as PELK_E_PTR, like an allocation failure.
        result = make(made);
    } catch (const std::exception &e) {
        PELK_ERROR("[%s]Failed, exception caught:%s", __func__, e.what());
        result = PELK_E_PTR;
    }
    {
        WriterLock lock(tagOpExecutorLock_);
        if (result == PELK_OK) {
            // The executor is stored and the build entry erased in one critical section, so no
            // caller sees the tag with neither.
            tagOpExecutorMap_[tag] = made;
        }
        tagExecutorBuilds_.erase(tag);
    }
    {
        MutexLock lock(build->mutex);
        build->done = true;
        build->result = result;
    }
    build->cv.notify_all();
    // An executor whose Init failed is not kept: the next registration makes a new one.
    made.reset();
    PELK_CHK(result);
    return PELK_OK;
}

// With op null, this registers the tag's shared executor through RegTagExecutor. With op given, it
// makes an executor owned by that request and puts it in op's parameters. When regOnDevice is set,
// the tag's server links are also registered on the device.
PelkResult PelkImplRpc::RegRemoteLookUpExecutor(int32_t tag, bool buildWorkerLinks,
                                                bool regOnDevice, void *op) {
    {
        ReaderLock lock(transportHeterogMap_.rwLock);
        PELK_INFO("transportHeterogMap_ size[%u]",
                  static_cast<uint32_t>(transportHeterogMap_.map.size()));
    }
    // The shortcut applies only to the tag-wide mode. A request of its own always gets a new
    // executor.
    if (op == nullptr && FindTagExecutor(tag) != nullptr) {
        return PELK_OK;
    }
    // Shared by both modes. It optionally builds the worker links, fills psMap and allocates the
    // executor, leaving exe null if allocation fails.
    auto makeLookup = [&](std::map<uint32_t, uint32_t> &psMap,
                          std::unique_ptr<OpRemoteLookUpExecutor> &exe) -> PelkResult {
        if (buildWorkerLinks) {
            PELK_CHK(BuildEsWorkerTransportLinks(tag));
        }
        PELK_CHK(GetPsMap(psMap));
        exe.reset(new (std::nothrow)
                      OpRemoteLookUpExecutor(mrManager_, dispatcher_, GetUserRank()));
        return PELK_OK;
    };
    std::map<uint32_t, uint32_t> psMap;
    if (op != nullptr) {
        EmbeddingServiceParam &param = AsOp(op)->param_;
        std::unique_ptr<OpRemoteLookUpExecutor> exe;
        PELK_CHK(makeLookup(psMap, exe));
        if (exe == nullptr) {
            param.opExecutorPtr = nullptr;
            PELK_NULL_LINE_IN(__func__, "ptr->param_.opExecutorPtr");
            return PELK_E_PTR;
        }
        // Ownership moves to param.opExecutorPtr before Init. If Init fails, the executor stays
        // referenced by the request.
        OpRemoteLookUpExecutor *raw = exe.release();
        param.opExecutorPtr = raw;
        PELK_CHK(raw->Init(TagLinks(tag), psMap));
    } else {
        PELK_CHK(RegTagExecutor(tag, [&](ExecutorPtr &made) -> PelkResult {
            std::unique_ptr<OpRemoteLookUpExecutor> exe;
            PELK_CHK(makeLookup(psMap, exe));
            if (exe == nullptr) {
                PELK_NULL_LINE_IN("RegRemoteLookUpExecutor", "lookupExe");
                return PELK_E_PTR;
            }
            PELK_CHK(exe->Init(TagLinks(tag), psMap));
            made = std::move(exe);
            return PELK_OK;
        }));
    }
    // psMap is still empty when RegTagExecutor returned without running make, because the tag was
    // registered by another thread. It is fetched again here.
    if (regOnDevice) {
        if (psMap.empty()) {
            PELK_CHK(GetPsMap(psMap));
        }
        PELK_CHK(RegTransportsKernelLaunch(tag, psMap));
    }
    return PELK_OK;
}

// Registers the tag's shared collective-update executor. A worker builds the worker links, and a
// parameter server builds the server links. The executor gets the server map, the worker list,
// REDUCE_THREAD_NUM threads, and a flag that is true on the server side.
PelkResult PelkImplRpc::RegRemoteUpdateExecutor(int32_t tag, bool isWorker, bool regOnDevice) {
    {
        ReaderLock lock(transportHeterogMap_.rwLock);
        PELK_INFO("transportHeterogMap_ size[%u]",
                  static_cast<uint32_t>(transportHeterogMap_.map.size()));
    }
    // The early return also skips the device registration.
    if (FindTagExecutor(tag) != nullptr) {
        return PELK_OK;
    }
    std::map<uint32_t, uint32_t> psMap;
    PELK_CHK(RegTagExecutor(tag, [&](ExecutorPtr &made) -> PelkResult {
        if (isWorker) {
            PELK_CHK(BuildEsWorkerTransportLinks(tag));
        } else {
            PELK_CHK(BuildEsPsTransportLinks(tag, false));
        }
        std::vector<uint32_t> workerList;
        PELK_CHK(GetPsMap(psMap));
        PELK_CHK(GetWorkerList(workerList));
        std::shared_ptr<OpCollRemoteUpdateExecutor> exe =
            std::make_shared<OpCollRemoteUpdateExecutor>();
        PELK_CHK(exe->Init(TagLinks(tag), psMap, workerList, REDUCE_THREAD_NUM, !isWorker));
        made = exe;
        return PELK_OK;
    }));
    if (regOnDevice) {
        PELK_CHK(RegTransportsKernelLaunch(tag, psMap));
    }
    return PELK_OK;
}

// Holds a shared owner of the tag's executor for the whole ExecuteOp, so a teardown of the tag
// cannot free it mid-call.
PelkResult PelkImplRpc::RunTagExecutor(int32_t tag, void *op) {
    std::shared_ptr<OpExecutor> exe = FindTagExecutor(tag);
    if (exe == nullptr) {
        NullLineSp("RunTagExecutor", "exe");
        return PELK_E_PTR;
    }
    PELK_CHK(exe->ExecuteOp(op));
    return PELK_OK;
}

// Gets an algorithm of type T for the op's tag from GenerateEmbAlg and runs Process, which appends
// the op's tasks. A std::exception is logged and reported as PELK_E_PTR.
template <typename T>
PelkResult PelkImplRpc::RunFactoryAlg(void *op) {
    AlgBase *alg = nullptr;
    try {
        alg = GenerateEmbAlg<T>(static_cast<uint32_t>(AsOp(op)->param_.tag));
        if (alg == nullptr) {
            NullLineSp("RunFactoryAlg", "alg");
            return PELK_E_PTR;
        }
        PELK_CHK(alg->Process(op));
    } catch (const std::exception &e) {
        PELK_ERROR("[%s]Failed, exception caught:%s", __func__, e.what());
        return PELK_E_PTR;
    }
    return PELK_OK;
}

// The update road (pelk_impl_rpc_update.cc) runs the update algorithm.
template PelkResult PelkImplRpc::RunFactoryAlg<AlgCollRemoteUpdate>(void *op);

// Runs the algorithm already on record for the op's tag. If none is found, the call fails with
// PELK_E_PTR.
PelkResult PelkImplRpc::RunFoundAlg(void *op) {
    AlgBase *alg = FindEmbAlg(AsOp(op)->param_.tag);
    if (alg == nullptr) {
        NullLineSp("RunFoundAlg", "alg");
        return PELK_E_PTR;
    }
    PELK_CHK(alg->Process(op));
    return PELK_OK;
}

void PelkImplRpc::CopyScratchMems(EmbeddingServiceParam &param) {
    CopyWorkerTransferMems(param.tag, param.workerTransferMems);
}

// Worker lookup: the op is stamped with this rank, and the algorithm appends tasks. The stream
// callback is registered, and then the tag's executor drains the tasks. The algorithm must run
// before the executor, because the executor only runs what Process appended.
PelkResult PelkImplRpc::RemoteLookUp(void *op) {
    PELK_CHK_PTR_SP(op);
    AsOp(op)->param_.rankId = userRank_;
    PELK_CHK(RunFactoryAlg<AlgRemoteLookUp>(op));
    PELK_CHK_PTR_SP(callbackTask_);
    PELK_CHK(callbackTask_->CallbackRegStream(AsOp(op)->param_.stream));
    PELK_CHK(RunTagExecutor(AsOp(op)->param_.tag, op));
    return PELK_OK;
}

// Second phase of a lookup. It uses the tag's existing algorithm, not a new one.
PelkResult PelkImplRpc::WaitLookUpData(void *op) {
    PELK_CHK_PTR_SP(op);
    PELK_CHK(RunFoundAlg(op));
    PELK_CHK(RunTagExecutor(AsOp(op)->param_.tag, op));
    return PELK_OK;
}

// Server side of a plain lookup: the same steps as RemoteLookUp, without the stream callback.
PelkResult PelkImplRpc::GetLookupRequest(void *op) {
    PELK_CHK_PTR_SP(op);
    AsOp(op)->param_.rankId = userRank_;
    PELK_CHK(RunFactoryAlg<AlgRemoteLookUp>(op));
    PELK_CHK(RunTagExecutor(AsOp(op)->param_.tag, op));
    return PELK_OK;
}

// The worker transfer memories are copied into the parameters before Process, which uses them for
// the response.
PelkResult PelkImplRpc::IsetLookupResponse(void *op) {
    PELK_CHK_PTR_SP(op);
    CopyScratchMems(AsOp(op)->param_);
    PELK_CHK(RunFoundAlg(op));
    PELK_CHK(RunTagExecutor(AsOp(op)->param_.tag, op));
    return PELK_OK;
}

// The update response takes the same road as the lookup response.
PelkResult PelkImplRpc::IsendUpdateResponse(void *op) {
    return IsetLookupResponse(op);
}

// Removes the request from the tag's pending set, dropping the set once it is empty, then deletes
// the request's own algorithm and executor. The erase and the walk in AbortSelf use the same
// mutex, so AbortSelf never reaches an executor after this delete.
void PelkImplRpc::ReleaseOwnObjects(EsOperator *request) {
    {
        MutexLock lock(tagPendingOpMutex_);
        auto it = tagPendingOpMap_.find(request->param_.tag);
        if (it != tagPendingOpMap_.end()) {
            it->second.erase(request);
            if (it->second.empty()) {
                tagPendingOpMap_.erase(it);
            }
        }
    }
    // Nobody reaches the objects any more: AbortSelf only through the pending entry.
    delete request->param_.algPtr;
    request->param_.algPtr = nullptr;
    delete request->param_.opExecutorPtr;
    request->param_.opExecutorPtr = nullptr;
}

// Server receive of a collective lookup request, with an algorithm and executor of its own. The
// stop check and the entry in the pending set happen in one critical section, so either AbortSelf
// sees this request or the request sees the stop.
PelkResult PelkImplRpc::CollRecvLookupRequest(void *op) {
    PELK_CHK_PTR(op);
    EsOperator *request = AsOp(op);
    EmbeddingServiceParam &param = request->param_;
    bool stopped = false;
    {
        MutexLock lock(tagPendingOpMutex_);
        const auto count = tagAbortCount_.find(param.tag);
        // A tag that was never stopped has no count, so nothing is stopped. Otherwise, for
        // example, a mark of 0 read before one AbortSelf meets a count of 1 and counts as stopped.
        stopped = count != tagAbortCount_.end() && count->second != param.abortMark;
        if (!stopped) {
            tagPendingOpMap_[param.tag].insert(request);
        }
    }
    // psRankId is set even for a stopped request.
    param.psRankId = userRank_;
    PelkResult ret = PELK_OK;
    if (stopped) {
        PELK_INFO("[%s]tag[%d] was stopped after the receive began", __func__, param.tag);
        ret = PELK_E_RETRY;
    }
    if (ret == PELK_OK) {
        param.algPtr = new (std::nothrow) AlgCollRemoteLookUp();
    }
    if (ret == PELK_OK && param.algPtr == nullptr) {
        PELK_NULL_LINE_IN(__func__, "param.algPtr");
        ret = PELK_E_PTR;
    }
    if (ret == PELK_OK) {
        ret = param.algPtr->Process(op);
    }
    // After Process the request must carry an executor. A null pointer fails the receive with
    // PELK_E_PTR.
    if (ret == PELK_OK && param.opExecutorPtr == nullptr) {
        PELK_NULL_LINE_IN(__func__, "param.opExecutorPtr");
        ret = PELK_E_PTR;
    }
    if (ret == PELK_OK) {
        ret = param.opExecutorPtr->ExecuteOp(op);
    }
    // A stopped request was never put in the pending set, so the erase in ReleaseOwnObjects finds
    // nothing there.
    if (ret != PELK_OK) {
        // A failed or stopped receive leaves no request for a response: its own objects
        // go, now that the receive has left them.
        ReleaseOwnObjects(request);
    }
    PELK_CHK(ret);
    return PELK_OK;
}

// Second half of a collective lookup. It reuses the algorithm and executor left by
// CollRecvLookupRequest. They are released after success or PELK_E_RETRY, and with any other error
// they stay with the request.
PelkResult PelkImplRpc::CollIsendLookupResponse(void *op) {
    PELK_CHK_PTR(op);
    EsOperator *request = AsOp(op);
    EmbeddingServiceParam &param = request->param_;
    CopyScratchMems(param);
    PELK_CHK_PTR(param.algPtr);
    PELK_CHK(param.algPtr->Process(op));
    PELK_CHK_PTR(param.opExecutorPtr);
    const PelkResult ret = param.opExecutorPtr->ExecuteOp(op);
    if (ret == PELK_OK || ret == PELK_E_RETRY) {
        ReleaseOwnObjects(request);
    }
    PELK_CHK(ret);
    return PELK_OK;
}

// Server receive of a collective update. The tag keeps one algorithm, inserted if absent, and the
// tag's shared executor runs until every worker's key state reads 0. For example, with three
// workers and states {0, 1, 0}, two are done and another round runs.
PelkResult PelkImplRpc::CollRecvUpdateRequest(void *op) {
    PELK_CHK_PTR_SP(op);
    EsOperator *request = AsOp(op);
    EmbeddingServiceParam &param = request->param_;
    AlgBase *alg = nullptr;
    try {
        // Plain new throws on allocation failure, and the catch below reports that as PELK_E_PTR.
        std::unique_ptr<AlgBase> made(new AlgCollRemoteUpdate());
        alg = InsertEmbAlgIfAbsent(param.tag, std::move(made));
        if (alg == nullptr) {
            NullLineSp(__func__, "alg");
            return PELK_E_PTR;
        }
        param.psRankId = userRank_;
        PELK_CHK(alg->Process(op));
    } catch (const std::exception &e) {
        PELK_ERROR("[%s]Failed, exception caught:%s", __func__, e.what());
        return PELK_E_PTR;
    }
    std::shared_ptr<OpExecutor> exe = FindTagExecutor(param.tag);
    if (exe == nullptr) {
        NullLineSp(__func__, "exe");
        return PELK_E_PTR;
    }
    for (;;) {
        size_t done = 0;
        for (int32_t state : param.workerKeyState) {
            done += state == 0 ? 1 : 0;
        }
        if (done == param.workerList.size()) {
            break;
        }
        PELK_INFO("getRequestParam ExecuteOp start tag[%d]", param.tag);
        PELK_CHK(exe->ExecuteOp(op));
    }
    // Only an update executor has tasks to clear for this request. Any other executor type is left
    // as it is.
    OpCollRemoteUpdateExecutor *update = dynamic_cast<OpCollRemoteUpdateExecutor *>(exe.get());
    if (update != nullptr) {
        update->ClearAllTask(request);
    }
    return PELK_OK;
}

// Stops a tag. First the tag's shared executor is stopped, outside the pending mutex. Then, under
// the mutex, the stop count is raised so later receives see the stop, and each pending request's
// executor is stopped. Finally the tag's pending entry is removed. Requests are never freed here.
PelkResult PelkImplRpc::AbortSelf(int32_t tag) {
    StopRequest stop;
    std::shared_ptr<OpExecutor> exe = FindTagExecutor(tag);
    if (exe != nullptr) {
        (void)exe->ExecuteOp(&stop.op);
    }
    MutexLock lock(tagPendingOpMutex_);
    ++tagAbortCount_[tag];
    auto it = tagPendingOpMap_.find(tag);
    if (it != tagPendingOpMap_.end()) {
        for (EsOperator *request : it->second) {
            if (request != nullptr && request->param_.opExecutorPtr != nullptr) {
                // The receive (or the response) destroys the stopped executor once it has
                // left it; the request stays the caller's.
                (void)request->param_.opExecutorPtr->ExecuteOp(&stop.op);
            }
        }
        tagPendingOpMap_.erase(it);
    }
    return PELK_OK;
}

// Returns the tag's stop count, or 0 if it was never stopped. A request compares its abortMark
// with this count when its receive begins.
uint64_t PelkImplRpc::AbortMark(int32_t tag) {
    MutexLock lock(tagPendingOpMutex_);
    const auto it = tagAbortCount_.find(tag);
    return it == tagAbortCount_.end() ? 0 : it->second;
}

// Collective lookup from a worker. It requires exactly three transfer memories for the tag (key,
// value and envelope rows) that are large enough for keyNum keys. It then runs the algorithm and
// executor, and unregisters the op from the notify pool.
PelkResult PelkImplRpc::CollRemoteLookUp(void *op) {
    PELK_CHK_PTR_SP(op);
    EmbeddingServiceParam &param = AsOp(op)->param_;
    // Each key takes 16 bytes when the key counter is on, otherwise its type's size. For example,
    // 1000 eight-byte keys need 8000 bytes in the first memory.
    const uint64_t keySize = param.enableKeyCounter ? 16 : PelkDataTypeSize(param.keyType);
    std::vector<DeviceMem> mems;
    {
        MutexLock lock(transferMemMutex_);
        auto it = transferMemMap_.find(param.tag);
        if (it != transferMemMap_.end()) {
            // The memory list is copied under its mutex, so the checks and the pointers below come
            // from one snapshot.
            mems = it->second;
        }
    }
    uint64_t keyBytes = 0;
    uint64_t valueBytes = 0;
    // valueItemSize is read as a 32-bit signed value, so one whose signed view is negative fails
    // the itemSize >= 0 test.
    const int64_t itemSize = static_cast<int32_t>(param.valueItemSize);
    const bool fits =
        mems.size() == 3 && itemSize >= 0 &&
        !__builtin_mul_overflow(keySize, param.keyNum, &keyBytes) &&
        !__builtin_mul_overflow(static_cast<uint64_t>(itemSize), param.keyNum, &valueBytes) &&
        mems[0].size() >= keyBytes && mems[1].size() >= valueBytes;
    if (!fits) {
        PELK_ERROR("[Remote][LookUp]transferMems invalid or too big");
        return PELK_E_BAD_PARAM;
    }
    param.keyTransferMem = mems[0].ptr();
    param.keyTransferMemSize = mems[0].size();
    param.valueTransferMem = mems[1].ptr();
    param.valueTransferMemSize = mems[1].size();
    param.rdmaEnveInfosTransferMem = mems[2].ptr();
    param.rdmaEnveInfosTransferMemSize = mems[2].size();
    param.workerspaceMemSize = mems[0].size() + mems[1].size() + mems[2].size();
    PELK_INFO(
        "[Remote][LookUp]keyTransferMemSize[%llu] valueTransferMemSize[%llu] "
        "rdmaEnveInfosTransferMemSize[%llu] workerspaceMemSize[%llu] keyMaxNum[%llu] "
        "valueItemSize[%d]",
        static_cast<unsigned long long>(param.keyTransferMemSize),
        static_cast<unsigned long long>(param.valueTransferMemSize),
        static_cast<unsigned long long>(param.rdmaEnveInfosTransferMemSize),
        static_cast<unsigned long long>(param.workerspaceMemSize),
        static_cast<unsigned long long>(param.keyNum), static_cast<int32_t>(param.valueItemSize));
    PELK_CHK(RunFactoryAlg<AlgRemoteLookUp>(op));
    PELK_CHK(RunTagExecutor(param.tag, op));
    PELK_CHK_PTR_SP(notifyPool_);
    // The op is unregistered from the notify pool by its tag text only after the executor has run.
    PELK_CHK(notifyPool_->UnregisterOp(param.tagText));
    return PELK_OK;
}

PelkResult PelkImplRpc::CollRemoteLookUpPaired(void *op) {
    return CollRemoteLookUp(op);
}

// Fills one entry per server in psMap order, each from the tag's link to that server's rank. A
// shared-memory entry carries the device word and three buffers, with the first two replaced by
// buffers when it is given. A RoCE entry carries only its type. A missing link or any other link
// type fails the whole table.
PelkResult PelkImplRpc::MakeRegTable(int32_t tag, const std::map<uint32_t, uint32_t> &psMap,
                                     const DeviceMem *buffers, EsTransportRegTable &table,
                                     uint32_t &shmNum) {
    // The server count is capped before any entry is written, since entries are indexed by server
    // position.
    if (psMap.size() > PELK_ES_MAX_SERVERS) {
        PELK_ERROR("[%s]tag[%d] has %zu servers, more than %u", __func__, tag, psMap.size(),
                   PELK_ES_MAX_SERVERS);
        return PELK_E_BAD_PARAM;
    }
    const TagTransportTable links = TagLinks(tag);
    shmNum = 0;
    uint32_t roceNum = 0;
    uint32_t index = 0;
    for (const auto &server : psMap) {
        const uint32_t rank = server.second;
        auto it = links.find(rank);
        TransportHeterog *link = it == links.end() ? nullptr : it->second.link.get();
        if (link == nullptr) {
            NullLineSp("RegTransportsKernelLaunch", "transportHeterog");
            return PELK_E_PTR;
        }
        EsTransportRegEntry &entry = table.entries[index++];
        entry.rankId = rank;
        entry.tag = tag;
        TransportShmEvent *shm = dynamic_cast<TransportShmEvent *>(link);
        if (shm != nullptr) {
            TransportShmEventMember member;
            PELK_CHK(shm->GetTransportMember(member));
            if (buffers != nullptr) {
                member.buffers[0] = buffers[0];
                member.buffers[1] = buffers[1];
            }
            entry.type = ES_COMM_TYPE_SHM_EVENT;
            entry.deviceWord = member.idWord;
            entry.buf0Addr = Addr(member.buffers[0].ptr());
            entry.buf0Size = member.buffers[0].size();
            entry.buf1Addr = Addr(member.buffers[1].ptr());
            entry.buf1Size = member.buffers[1].size();
            entry.buf2Addr = Addr(member.buffers[2].ptr());
            // Only the low 32 bits of the third buffer's size are stored.
            entry.buf2SizeLow = static_cast<uint32_t>(member.buffers[2].size());
            ++shmNum;
            PELK_INFO("tag[%d], rank[%u], psId[%u] transport type is TransportShmEvent", tag, rank,
                      server.first);
        } else if (dynamic_cast<TransportHeterogRoce *>(link) != nullptr) {
            entry.type = ES_COMM_TYPE_ROCE;
            ++roceNum;
            PELK_INFO("tag[%d], rank[%u], psId[%u] transport type is TransportHeterogRoce", tag,
                      rank, server.first);
        } else {
            PELK_ERROR("tag[%u] transport type is not TransportShmEvent or TransportHeterogRoce.",
                       static_cast<uint32_t>(tag));
            return PELK_E_BAD_PARAM;
        }
    }
    // psNum counts every server, while shmNum counts only the shared-memory ones.
    table.psNum = static_cast<uint32_t>(psMap.size());
    table.shmNum = shmNum;
    PELK_INFO(
        "There are %d ShmEvent Transports, and %u HeterogRoce Transports, and %d total "
        "Transports",
        static_cast<int32_t>(shmNum), roceNum, static_cast<int32_t>(psMap.size()));
    return PELK_OK;
}

// Builds the tag's registration table and runs the RegTransport kernel on a stream made for this
// call. It waits for the stream to finish and destroys the stream even when the launch or the wait
// failed. A launch or wait error is reported before a destroy error.
PelkResult PelkImplRpc::RegTransportsKernelLaunch(int32_t tag,
                                                  const std::map<uint32_t, uint32_t> &psMap) {
    std::unique_ptr<EsTransportRegTable> table(new (std::nothrow) EsTransportRegTable());
    PELK_CHK_PTR(table);
    uint32_t shmNum = 0;
    PELK_CHK(MakeRegTable(tag, psMap, nullptr, *table, shmNum));
    // Registered also when every server is reached over RoCE: the kernels take the tag's
    // servers, their number and their roads from this table, never from the envelope rows.
    if (table->psNum == 0) {
        // psNum is 0 only when psMap is empty.
        PELK_INFO("There is no ShmEventTransport need to reg to device.");
        return PELK_OK;
    }
    OrlaKernelLaunchNames names{"libkyto_kernels.so", "KytoRegTransport", "RegTransport"};
    void *stream = nullptr;
    PELK_CHK(orlaStreamCreate(&stream, 0));
    PelkResult ret =
        orlaQcpuKernelLaunch(&names, 1, table.get(), sizeof(EsTransportRegTable), nullptr, stream);
    if (ret == PELK_OK) {
        ret = pelkStreamSynchronize(stream);
    }
    const PelkResult destroyed = orlaStreamDestroy(stream);
    PELK_CHK(ret);
    PELK_CHK(destroyed);
    return PELK_OK;
}

namespace {

// The links' switch to a tag's new transfer buffers, run on the request's stream.
struct FollowStep {
    // The tag, kept for the log.
    int32_t tag = 0;
    std::vector<TransportPtr> links;  // shared owners: no teardown frees one under the step
    // The new key transfer buffer. value is the new value buffer.
    DeviceMem key;
    DeviceMem value;
};

// Runs on the stream and owns the step, freeing it on every return. If the stream already failed,
// nothing is switched. Otherwise each link takes the new buffers, stopping at the first failure.
// The static cast relies on FollowTransferMems queuing only shared-memory links.
PelkResult RunFollowStep(void *arg, PelkResult streamError) {
    const std::unique_ptr<FollowStep> step(static_cast<FollowStep *>(arg));
    if (streamError != PELK_OK) {
        return PELK_OK;
    }
    for (const TransportPtr &link : step->links) {
        auto *shm = static_cast<TransportShmEvent *>(link.get());
        const PelkResult ret = shm->UpdateTransferBuffers(step->key, step->value);
        if (ret != PELK_OK) {
            PELK_ERROR(
                "[FollowTransferMems]tag[%d] rank[%u]: the new transfer buffers were not "
                "taken, ret[%d]",
                step->tag, link->RemoteRank(), ret);
            return ret;
        }
    }
    return PELK_OK;
}

// Two memories match only if both the pointer and the size are equal.
bool SameMem(const DeviceMem &a, const DeviceMem &b) {
    return a.ptr() == b.ptr() && a.size() == b.size();
}

}  // namespace

// When the tag's first two transfer memories have moved, this queues on the stream a switch of
// every shared-memory link to the new pair, followed by a new device registration that carries the
// pair. The new pair is compared with the last pair followed, or the first time with the first
// link's current buffers. Fewer than two memories, no shared-memory links, or no change means
// nothing is queued.
PelkResult PelkImplRpc::FollowTransferMems(int32_t tag, void *stream) {
    const std::vector<DeviceMem> mems = GetTransferMems(tag);
    if (mems.size() < 2) {
        return PELK_OK;
    }
    const TagTransportTable links = TagLinks(tag);
    std::unique_ptr<FollowStep> step(new (std::nothrow) FollowStep());
    PELK_CHK_PTR(step);
    std::vector<DeviceMem> told;
    for (const auto &entry : links) {
        auto *shm = dynamic_cast<TransportShmEvent *>(entry.second.link.get());
        if (shm == nullptr) {
            continue;
        }
        if (told.empty()) {
            TransportShmEventMember member;
            PELK_CHK(shm->GetTransportMember(member));
            told = {DeviceMem::create(member.buffers[0].ptr(), member.buffers[0].size()),
                    DeviceMem::create(member.buffers[1].ptr(), member.buffers[1].size())};
        }
        step->links.push_back(entry.second.link);
    }
    if (step->links.empty()) {
        return PELK_OK;
    }
    {
        MutexLock lock(followMutex_);
        auto it = followedMems_.find(tag);
        if (it != followedMems_.end()) {
            told = it->second;  // a switch queued before may not have run yet
        }
        if (SameMem(told[0], mems[0]) && SameMem(told[1], mems[1])) {
            // The first comparison's pair is recorded, so later calls compare against it rather
            // than reading a link again.
            followedMems_[tag] = told;
            return PELK_OK;
        }
        // The new pair is recorded before anything is queued. A second call made before the step
        // runs then sees no change and queues nothing.
        followedMems_[tag] = {mems[0], mems[1]};
    }
    PELK_INFO("[FollowTransferMems]tag[%d]: transfer buffers moved, %zu shared-memory links follow",
              tag, step->links.size());
    std::map<uint32_t, uint32_t> psMap;
    PELK_CHK(GetPsMap(psMap));
    std::unique_ptr<EsTransportRegTable> table(new (std::nothrow) EsTransportRegTable());
    PELK_CHK_PTR(table);
    uint32_t shmNum = 0;
    const DeviceMem buffers[2] = {mems[0], mems[1]};
    PELK_CHK(MakeRegTable(tag, psMap, buffers, *table, shmNum));
    step->tag = tag;
    step->key = mems[0];
    step->value = mems[1];
    // Ownership of the step passes to RunFollowStep here. The registration launch is queued after
    // it on the same stream.
    PELK_CHK(orlaStreamLaunchStep(RunFollowStep, step.release(), stream));
    OrlaKernelLaunchNames names{"libkyto_kernels.so", "KytoRegTransport", "RegTransport"};
    PELK_CHK(
        orlaQcpuKernelLaunch(&names, 1, table.get(), sizeof(EsTransportRegTable), nullptr, stream));
    return PELK_OK;
}

// The parameter-server side reads its clients' information. The worker side below reads its
// servers' information.
bool PelkImplRpc::PsGetBoardVersion() {
    return GetBoardVersion(clientsInfo_);
}

bool PelkImplRpc::WorkerGetBoardVersion() {
    return GetBoardVersion(serversInfo_);
}

}  // namespace pelk
