/*
 * Forwards message passing and parameter-server lookup requests to the PelkImplRpc that InitImpl
 * installs. Before forwarding, it checks that the implementation exists and that the arguments are
 * valid. A server lookup receive uses a pooled EsOperator as the caller's handle, fills its
 * parameters, registers an executor and receives one worker's request. An empty request is
 * answered at once. A failed receive's object stays out of the pool in failedReceives_, guarded by
 * failedReceiveMutex_, until the tag's next receive takes it again. IsendLookupResponse returns
 * the handle to the pool once its send succeeds.
 */
#include "es/pelk_comm_rpc.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "common/pelk_log.h"
#include "core/pelk_comm.h"
#include "es/alg_base.h"

namespace pelk {

PelkCommRpc::PelkCommRpc(uint64_t inCCLbufferSize, uint64_t outCCLbufferSize,
                         const std::string &identifier)
    : PelkCommBase(inCCLbufferSize, outCCLbufferSize, identifier) {}

PelkCommRpc::~PelkCommRpc() {
    // Moving the implementation into a local and resetting it destroys it here, before the base
    // destructor runs, and leaves impl_ null while that happens.
    std::unique_ptr<PelkImplBase> impl = std::move(impl_);
    impl.reset();
}

PelkResult PelkCommRpc::InitImpl(DevType deviceType) {
    // nothrow new gives null instead of throwing. Because the old implementation is dropped first,
    // a failed allocation leaves the communicator with none.
    std::unique_ptr<PelkImplRpc> impl(new (std::nothrow) PelkImplRpc());
    impl_.reset();
    if (impl == nullptr) {
        PELK_NULL_LINE_IN(__func__, "impl_");
        return PELK_E_PTR;
    }
    // The back pointer is set before the object is published in impl_.
    impl->SetEsComm(this);
    impl_ = std::move(impl);
    if (!isHeterogComm_) {
        devType_ = deviceType;
    }
    return PELK_OK;
}

PelkImplRpc *PelkCommRpc::Rpc() const {
    // InitImpl is the only maker of the implementation object of this class.
    return static_cast<PelkImplRpc *>(impl_.get());
}

PelkResult PelkCommRpc::Isend(void *buffer, uint64_t count, PelkDataType dataType,
                              uint32_t peerRank, int32_t tag, void *&request,
                              PelkUserRequireDef &userRequire) const {
    // Rpc() is null until InitImpl succeeds. The pointer check ends the call in that case, before
    // any argument check.
    PelkImplRpc *impl = Rpc();
    PELK_CHK_PTR_SP(impl);
    PELK_CHK(impl->CheckCount(count));
    PELK_CHK(impl->CheckDataType(dataType, false));
    PELK_CHK(impl->Isend(buffer, count, dataType, peerRank, tag, request, userRequire));
    return PELK_OK;
}

PelkResult PelkCommRpc::Imrecv(void *buffer, uint64_t count, PelkDataType dataType, void *message,
                               void *&request) {
    // Imrecv and Improbe test impl_ directly and log the error line themselves, with the same
    // result as the pointer check macro.
    if (impl_ == nullptr) {
        PELK_ERROR("[%s]errNo[0x%016llx] ptr [%s] is nullptr, return PELK_E_PTR", __func__,
                   PelkLibErrNo(PELK_E_PTR), "impl_");
        return PELK_E_PTR;
    }
    PelkImplRpc *impl = Rpc();
    PELK_CHK(impl->CheckCount(count));
    PELK_CHK(impl->CheckDataType(dataType, false));
    PELK_CHK(impl->Imrecv(buffer, count, dataType, message, request));
    return PELK_OK;
}

PelkResult PelkCommRpc::Improbe(uint32_t srcRank, int32_t tag, int &flag, void *&message,
                                PelkStatus &status) const {
    if (impl_ == nullptr) {
        PELK_ERROR("[%s]errNo[0x%016llx] ptr [%s] is nullptr, return PELK_E_PTR", __func__,
                   PelkLibErrNo(PELK_E_PTR), "impl_");
        return PELK_E_PTR;
    }
    PELK_CHK(Rpc()->Improbe(srcRank, tag, flag, message, status));
    return PELK_OK;
}

PelkResult PelkCommRpc::WaitSome(int32_t count, void **requests, int32_t *completedCount,
                                 int32_t *completedIndices, PelkStatus *statuses) {
    PelkImplRpc *impl = Rpc();
    PELK_CHK_PTR_SP(impl);
    // A request object on the stack carries the wait. The caller's opaque handles are passed
    // through as PelkRequestInfo pointers.
    EsOperator op;
    op.param_.opType = EmbeddingServiceParam::OP_WAIT_SOME;
    op.param_.tag = 0;
    op.param_.waitCount = count;
    op.param_.waitRequests = reinterpret_cast<PelkRequestInfo **>(requests);
    op.param_.completedCount = completedCount;
    op.param_.completedIndices = completedIndices;
    op.param_.statuses = statuses;
    PELK_CHK(impl->WaitSome(&op));
    return PELK_OK;
}

PelkResult PelkCommRpc::CollRecvLookupRequest(void *keys, uint32_t keyCount, PelkDataType keyType,
                                              int32_t tag, void *&request,
                                              tagLookupReqStatus *lookupReqStatus, bool waitAny) {
    // This overload takes the tag's current stop count, so only a stop that happens after this
    // call starts can end the receive.
    PELK_CHK(CollRecvLookupRequest(keys, keyCount, keyType, tag, request, lookupReqStatus, waitAny,
                                   AbortMark(tag)));
    return PELK_OK;
}

uint64_t PelkCommRpc::AbortMark(int32_t tag) const {
    PelkImplRpc *impl = Rpc();
    return impl == nullptr ? 0 : impl->AbortMark(tag);
}

PelkResult PelkCommRpc::CollRecvLookupRequest(void *keys, uint32_t keyCount, PelkDataType keyType,
                                              int32_t tag, void *&request,
                                              tagLookupReqStatus *lookupReqStatus, bool waitAny,
                                              uint64_t abortMark) {
    PelkImplRpc *impl = Rpc();
    PELK_CHK_PTR_SP(impl);
    // The request may be one that a failed receive of this tag left behind. It is written to the
    // caller first, so the caller holds the handle even if the later steps fail.
    EsOperator *op = TakeReceiveRequest(tag);
    PELK_CHK_PTR(op);
    request = op;
    // Parameters are reset so that nothing from a reused object's earlier receive carries over.
    op->param_ = EmbeddingServiceParam();
    const PelkResult ret = CollRecvLookupSteps(*impl, *op, keys, keyCount, keyType, tag,
                                               lookupReqStatus, waitAny, abortMark);
    // An empty request that was already answered has gone back to the pool (IsOut is false), so it
    // must not be kept or released again.
    if (ret != PELK_OK && esOpPool_.IsOut(op)) {
        // A failed receive keeps the handle valid (TavsServiceCancel may still name it),
        // but nothing answers it any more: its own executor and algorithm go.
        impl->ReleaseOwnObjects(op);
        KeepFailedReceive(tag, op);
    }
    PELK_CHK(ret);
    return PELK_OK;
}

EsOperator *PelkCommRpc::TakeReceiveRequest(int32_t tag) {
    {
        MutexLock lock(failedReceiveMutex_);
        auto it = failedReceives_.find(tag);
        // The most recently kept object is reused first, and a tag's empty list is erased.
        // Clearing taskQueue stops the old receive's steps from running again. The lock is
        // released before EsOpNew is called.
        if (it != failedReceives_.end() && !it->second.empty()) {
            EsOperator *op = it->second.back();
            it->second.pop_back();
            if (it->second.empty()) {
                failedReceives_.erase(it);
            }
            op->taskQueue.clear();
            return op;
        }
    }
    return EsOpNew();
}

void PelkCommRpc::KeepFailedReceive(int32_t tag, EsOperator *op) {
    // The empty request's object was answered and given back inside the receive.
    if (!esOpPool_.IsOut(op)) {
        return;
    }
    MutexLock lock(failedReceiveMutex_);
    std::vector<EsOperator *> &kept = failedReceives_[tag];
    // The duplicate check ensures one object can never be handed out twice by TakeReceiveRequest.
    if (std::find(kept.begin(), kept.end(), op) == kept.end()) {
        kept.push_back(op);
    }
}

PelkResult PelkCommRpc::CollRecvLookupSteps(PelkImplRpc &impl, EsOperator &request, void *keys,
                                            uint32_t keyCount, PelkDataType keyType, int32_t tag,
                                            tagLookupReqStatus *lookupReqStatus, bool waitAny,
                                            uint64_t abortMark) {
    EsOperator *op = &request;
    tagReqStatus status;
    EmbeddingServiceParam &p = op->param_;
    p.opType = EmbeddingServiceParam::OP_GET_LOOKUP_REQUEST;
    p.keys = keys;
    p.keyNum = keyCount;
    p.tag = tag;
    p.tagText = std::to_string(tag);
    p.waitAny = waitAny;
    p.abortMark = abortMark;
    p.keyType = keyType;
    p.reqStatus = &status;
    p.lookupReqStatus = lookupReqStatus;
    p.getRequestParam.commHandle = this;
    // Each step below runs only if every step before it succeeded, and ret carries the first
    // failure.
    PelkResult ret = impl.GetTagWorkerList(static_cast<uint32_t>(tag), p.workerList);
    if (ret == PELK_OK) {
        WriterLock lock(tagRoundRobinLock_);
        auto it = tagRoundRobinMap_.find(tag);
        // The tag's first receive starts at position 0, even with an empty worker list. Later
        // receives advance modulo the list size: with 3 workers the positions go 0, 1, 2, 0. An
        // empty list at that point is refused, because it would mean dividing by zero.
        if (it == tagRoundRobinMap_.end()) {
            tagRoundRobinMap_[tag] = 0;
            p.roundRobinIndex = 0;
        } else if (p.workerList.empty()) {
            PELK_ERROR("Divisor is 0, the calculation result will be incorrect.");
            ret = PELK_E_BAD_PARAM;
        } else {
            it->second = (it->second + 1) % static_cast<uint32_t>(p.workerList.size());
            p.roundRobinIndex = it->second;
        }
    }
    if (ret == PELK_OK) {
        // The executor is registered before the server map is read and before the receive, which
        // needs both.
        ret = impl.RegRemoteLookUpExecutor(tag, false, false, op);
    }
    if (ret == PELK_OK) {
        ret = impl.GetPsMap(p.serverMap);
    }
    if (ret == PELK_OK) {
        ret = impl.CollRecvLookupRequest(op);
        // Table id and counts are copied even when the receive failed. The worker id is copied
        // only on success and without waitAny.
        if (lookupReqStatus != nullptr) {
            lookupReqStatus->tableId = status.tableId;
            lookupReqStatus->reserved1 = status.reserved1;
            lookupReqStatus->actualCount = status.actualCount;
            lookupReqStatus->reserved2 = status.reserved2;
            if (ret == PELK_OK && !waitAny) {
                // The worker in turn, or the next one whose request was there first.
                lookupReqStatus->workerId = p.workerRank;
            }
        }
        p.recvTableId = status.tableId;
    }
    // The status lives on this call's stack: the request must not keep it.
    p.reqStatus = nullptr;
    PELK_CHK(ret);
    // The empty-request check runs only when the caller passed a status. The zero-length response
    // sends nothing and returns the object to the pool.
    if (lookupReqStatus != nullptr && lookupReqStatus->actualCount == 0) {
        // An empty request is answered at once.
        void *sent = nullptr;
        PELK_CHK(IsendLookupResponse(nullptr, 0, PELK_DATA_TYPE_INT8, op, sent));
    }
    return PELK_OK;
}

PelkResult PelkCommRpc::IsendLookupResponse(void *values, uint32_t count, PelkDataType valueType,
                                            void *request, void *&sendRequest) {
    PelkImplRpc *impl = Rpc();
    PELK_CHK_PTR_SP(impl);
    // OutHandle rejects a handle that the pool did not hand out or that is not currently out, and
    // logs the error line itself.
    EsOperator *op = OutHandle(__func__, request);
    if (op == nullptr) {
        return PELK_E_PTR;
    }
    uint32_t valueSize = 0;
    PELK_CHK(EsValueTypeSize(valueType, valueSize));  // refused before the request changes
    EmbeddingServiceParam &p = op->param_;
    p.values = values;
    p.valueCount = count;
    p.valueType = valueType;
    // The implementation writes the send's handle through this slot straight into the caller's
    // sendRequest.
    p.requestSlot = reinterpret_cast<PelkRequestInfo **>(&sendRequest);
    p.opType = EmbeddingServiceParam::OP_SET_LOOKUP_RESPONSE;
    const PelkResult ret = impl->CollIsendLookupResponse(op);
    if (ret != PELK_OK) {
        // The answer's one send did not go: the handle stays out, and the next answer
        // builds its steps afresh instead of running this one's again.
        op->taskQueue.clear();
    }
    PELK_CHK(ret);
    // Only a successful send returns the object to the pool, after which the caller's handle is no
    // longer valid.
    EsOpDelete(op);
    return PELK_OK;
}

PelkResult PelkCommRpc::RegTransportLinks(int32_t linkNum, void *transportPara) {
    PelkImplRpc *impl = Rpc();
    PELK_CHK_PTR_SP(impl);
    PELK_CHK(impl->RegTransportLinks(linkNum, transportPara));
    return PELK_OK;
}

PelkResult PelkCommRpc::AbortSelf(int32_t tag) {
    PelkImplRpc *impl = Rpc();
    PELK_CHK_PTR_SP(impl);
    return impl->AbortSelf(tag);
}

PelkResult PelkCommRpc::PsGetBoardVersion(bool &version) {
    PelkImplRpc *impl = Rpc();
    PELK_CHK_PTR_SP(impl);
    version = impl->PsGetBoardVersion();
    return PELK_OK;
}

PelkResult PelkCommRpc::WorkerGetBoardVersion(bool &version) {
    PelkImplRpc *impl = Rpc();
    PELK_CHK_PTR_SP(impl);
    version = impl->WorkerGetBoardVersion();
    return PELK_OK;
}

PelkResult PelkCommRpc::CreateGroup(const std::string &group, uint32_t groupRank, uint32_t userRank,
                                    const std::vector<uint32_t> &ranks,
                                    std::shared_ptr<PelkCommBase> &groupComm) {
    PELK_INFO("PELK_KEY_INFO: group[%s], groupRank[%u], userRank[%u], groupComm[%p]", group.c_str(),
              groupRank, userRank, static_cast<void *>(groupComm.get()));
    TagPELKCollectiveParams params;
    worldGroupInfo groupCommonData;
    std::vector<TagRankInfo> groupRanksInfo;
    PELK_CHK(
        PrepareGroup(group, groupRank, userRank, ranks, params, groupCommonData, groupRanksInfo));
    // The group communicator gets zero-sized buffers and the group name as its identifier, and is
    // then initialised with the group's common data.
    groupComm.reset(new (std::nothrow) PelkCommRpc(0, 0, group));
    PELK_CHK_PTR(groupComm);
    PELK_CHK(groupComm->init(params, groupRanksInfo, groupCommonData));
    return PELK_OK;
}

PelkResult PelkCommRpc::CreateGroup(const std::string &group, uint32_t groupRank, uint32_t userRank,
                                    const std::vector<uint32_t> &ranks,
                                    std::shared_ptr<pelkComm> &groupComm) {
    PELK_INFO("PELK_KEY_INFO: group[%s], groupRank[%u], userRank[%u], groupComm[%p]", group.c_str(),
              groupRank, userRank, static_cast<void *>(groupComm.get()));
    TagPELKCollectiveParams params;
    worldGroupInfo groupCommonData;
    std::vector<TagRankInfo> groupRanksInfo;
    PELK_CHK(
        PrepareGroup(group, groupRank, userRank, ranks, params, groupCommonData, groupRanksInfo));
    // The core-library form is initialised without the group common data that the RPC form
    // receives.
    groupComm.reset(new (std::nothrow) pelkComm(0, 0, group));
    PELK_CHK_PTR(groupComm);
    PELK_CHK(groupComm->init(params, groupRanksInfo));
    return PELK_OK;
}

}  // namespace pelk
