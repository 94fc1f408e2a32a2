// Embedding-service members of the implementation object, in their first form: the
// client/server start-up records the role table, the message, request and receive pools
// are built and released, and per-tag teardown releases the tag's executor and worker
// list.  Links and RDMA resources of the service are not opened here.
#include <algorithm>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "comm/pelk_impl_base.h"
#include "common/pelk_log.h"
#include "core/external_input.h"
#include "infra/device_family.h"

namespace pelk {
namespace {

constexpr uint64_t ES_ELEMENT_POOL_CAPACITY = 0x40000;
constexpr uint32_t DEFAULT_MEM_BLOCK_NUM = 65535;

}  // namespace

int32_t EsCommandHandle(uint32_t type, void *data, uint32_t len) {
    (void)data;
    PELK_DEBUG("[EsCommandHandle]type[%u] len[%u]", type, len);
    return PELK_OK;
}

PelkResult PelkImplBase::CsInit(const RoleTableInfoTag &roleTableInfo) {
    serversInfo_ = roleTableInfo.servers;
    std::sort(
        serversInfo_.begin(), serversInfo_.end(),
        [](const RoleTableNodeInfoTag &a, const RoleTableNodeInfoTag &b) { return a.id < b.id; });
    clientsInfo_ = roleTableInfo.clients;
    return PELK_OK;
}

PelkResult PelkImplBase::CsDeInit() {
    {
        MutexLock lock(tagNodesMutex_);
        tagNodesInfo_.clear();
    }
    csInitDefaultMem_.free();
    serversInfo_.clear();
    clientsInfo_.clear();
    (void)DeInitTransportMem();
    return PELK_OK;
}

PelkResult PelkImplBase::InitRecvMsgAndRequestBuffer() {
    if (pMsgInfosMem_ == nullptr) {
        pMsgInfosMem_.reset(new (std::nothrow) LocklessRingMemoryAllocate<PelkMessageInfoDef>(
            ES_ELEMENT_POOL_CAPACITY));
        PELK_CHK_PTR(pMsgInfosMem_);
        PELK_CHK(pMsgInfosMem_->Init());
        PELK_INFO("InitRecvMsgBuffer Success!");
    }
    if (pReqInfosMem_ != nullptr) {
        return PELK_OK;
    }
    pReqInfosMem_.reset(new (std::nothrow)
                            LocklessRingMemoryAllocate<PelkRequestInfo>(ES_ELEMENT_POOL_CAPACITY));
    PELK_CHK_PTR(pReqInfosMem_);
    PELK_CHK(pReqInfosMem_->Init());
    PELK_INFO("InitRequestBuffer Success!");
    return PELK_OK;
}

PelkResult PelkImplBase::InitMemBlocksAndRecvWrMem() {
    uint32_t memBlockNum = DEFAULT_MEM_BLOCK_NUM;
    PelkResult ret = GetMemBlockNum(devicePhyId_, memBlockNum);
    if (ret != PELK_OK) {
        PELK_TRACE_CONT(ret);
    }
    if (GetExternalInputPelkIsTcpMode()) {
        return PELK_OK;
    }
    if (!isHeterogComm_ && !IsNoraPDevice() && !isHostUseDevNic_ && !IsGeneralServer()) {
        return PELK_OK;
    }
    if (pRecvWrInfosMem_ != nullptr) {
        return PELK_OK;
    }
    pRecvWrInfosMem_.reset(new (std::nothrow)
                               LocklessRingMemoryAllocate<RecvWrInfo>(ES_ELEMENT_POOL_CAPACITY));
    PELK_CHK_PTR(pRecvWrInfosMem_);
    PELK_CHK(pRecvWrInfosMem_->Init());
    PELK_INFO("InitMemBlocksAndRecvWrMem Success!");
    return PELK_OK;
}

PelkResult PelkImplBase::DeInitTransportMem() {
    if (pMsgInfosMem_ == nullptr && pReqInfosMem_ == nullptr && pRecvWrInfosMem_ == nullptr) {
        return PELK_OK;
    }
    pMsgInfosMem_.reset();
    pReqInfosMem_.reset();
    pRecvWrInfosMem_.reset();
    PELK_INFO("DeInitTransportMem Success!");
    return PELK_OK;
}

PelkResult PelkImplBase::CreateTagAndBuildLinks(int32_t tag, const uint32_t *workerRanks,
                                                uint64_t workerNum) {
    std::set<uint32_t> clients;
    for (const RoleTableNodeInfoTag &node : clientsInfo_) {
        clients.insert(node.rankId);
    }
    MutexLock lock(tagNodesMutex_);
    const uint32_t key = static_cast<uint32_t>(tag);
    if (tagNodesInfo_.count(key) != 0) {
        PELK_ERROR("[CreateTagAndBuildLinks]tag[%d] has been created, please check", tag);
        return PELK_E_BAD_PARAM;
    }
    if (workerNum == 0) {
        PELK_INFO("[CreateTagAndBuildLinks]workerNum is zero Default build all worker rank links");
        isEsAllLinkModel_ = true;
        tagNodesInfo_[key] = std::vector<uint32_t>();
        return PELK_OK;
    }
    PELK_CHK_PTR(workerRanks);
    std::set<uint32_t> seen;
    std::vector<uint32_t> workers;
    for (uint64_t i = 0; i < workerNum; ++i) {
        const uint32_t rank = workerRanks[i];
        if (!seen.insert(rank).second) {
            PELK_ERROR(
                "[CreateTagAndBuildLinks]tag[%d] workerRanks can't contains duplicate "
                "elements",
                tag);
            return PELK_E_BAD_PARAM;
        }
        if (clients.count(rank) == 0) {
            PELK_ERROR(
                "[CreateTagAndBuildLinks]tag[%d] workerRanks[%u] can't find from clientsInfo_", tag,
                rank);
            return PELK_E_BAD_PARAM;
        }
        workers.push_back(rank);
    }
    tagNodesInfo_[key] = workers;
    return PELK_OK;
}

PelkResult PelkImplBase::DestroyCDomainResource(int32_t tag) {
    {
        WriterLock lock(tagOpExecutorLock_);
        tagOpExecutorMap_.erase(tag);
    }
    MutexLock lock(tagNodesMutex_);
    tagNodesInfo_.erase(static_cast<uint32_t>(tag));
    return PELK_OK;
}

PelkResult PelkImplBase::GetPsMap(std::map<uint32_t, uint32_t> &psMap) {
    for (const RoleTableNodeInfoTag &node : serversInfo_) {
        psMap[node.id] = node.rankId;
    }
    return PELK_OK;
}

PelkResult PelkImplBase::GetWorkerList(std::vector<uint32_t> &workerList) {
    for (const RoleTableNodeInfoTag &node : clientsInfo_) {
        workerList.push_back(node.rankId);
    }
    return PELK_OK;
}

PelkResult PelkImplBase::GetTagWorkerList(uint32_t tag, std::vector<uint32_t> &workerList) {
    if (isEsAllLinkModel_) {
        PELK_INFO("isEsAllLinkModel_ is true, need get all ranklist");
        return GetWorkerList(workerList);
    }
    MutexLock lock(tagNodesMutex_);
    auto it = tagNodesInfo_.find(tag);
    if (it == tagNodesInfo_.end()) {
        PELK_ERROR("tagNodesInfo_ can't find tag[%u]", tag);
        return PELK_E_BAD_PARAM;
    }
    workerList.insert(workerList.end(), it->second.begin(), it->second.end());
    return PELK_OK;
}

PelkResult PelkImplBase::CreateOrUpdateTransferMem(PelkOperator<EmbeddingServiceParam> *request) {
    (void)request;
    PELK_ERROR(
        "[PelkImplBase][CreateOrUpdateTransferMem]embedding-service transfer memory is "
        "not available on this communicator");
    return PELK_E_UNSUPPORTED;
}

PelkResult PelkImplBase::RegEsWorkSpaceResource(PelkOperator<EmbeddingServiceParam> *request) {
    PELK_CHK_PTR(request);
    PELK_CHK(CreateOrUpdateTransferMem(request));
    return PELK_OK;
}

PelkResult PelkImplBase::ServiceCancel(PelkOperator<EmbeddingServiceParam> *request) {
    (void)request;
    PELK_ERROR(
        "[PelkImplBase][ServiceCancel]embedding-service cancel is not available on this "
        "communicator");
    return PELK_E_UNSUPPORTED;
}

}  // namespace pelk
