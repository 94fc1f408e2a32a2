// Embedding-service members of the implementation object: the client/server start-up
// from the role table and its teardown, the role-table queries, and the message, request
// and receive pools.
//
// A role-table node is matched to the rank whose NIC address and port it names; every
// node must match exactly one rank.  Parameter servers are ordered by id as unsigned,
// and a server's place in that order (its dense index) numbers it wherever a table is
// indexed by server.  A start-up that fails closes what it opened.
#include <algorithm>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "comm/pelk_impl_base.h"
#include "common/pelk_log.h"
#include "core/external_input.h"
#include "infra/device_family.h"
#include "infra/ipc_notify.h"
#include "runtime/orla_partition.h"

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

namespace {

// Largest number of parameter servers: the per-server tables have 256 places.
constexpr size_t MAX_PS_NUM = 256;
constexpr uint32_t PARTITION_NUM = 65537;
constexpr uint32_t WORKER_INNER_PORT_BASE = 60008;
constexpr uint64_t CS_INIT_DEFAULT_MEM_SIZE = 32;
constexpr uint32_t ES_NOTIFY_EVENT_ID = 51;
constexpr uint32_t ES_NOTIFY_TID = 512;

// The NIC address a role-table node is compared with: the rank's single NIC entry.
const PelkIpAddress *RankNicAddress(const TagRankInfo &rank) {
    return rank.nicIp.empty() ? nullptr : &rank.nicIp[0];
}

}  // namespace

PelkResult PelkImplBase::MatchRoleNodes(std::vector<RoleTableNodeInfoTag> &nodes, bool isServer,
                                        std::vector<uint32_t> &psIds) {
    // Each node must match exactly one rank, and a rank at most one node of the list.
    std::vector<uint32_t> rankMatches(rankInfoList_.size(), 0);
    bool exact = true;
    for (RoleTableNodeInfoTag &node : nodes) {
        uint32_t nodeMatches = 0;
        for (size_t r = 0; r < rankInfoList_.size(); ++r) {
            const TagRankInfo &rank = rankInfoList_[r];
            const PelkIpAddress *nic = RankNicAddress(rank);
            if (nic == nullptr || rank.userRank >= ranksPort_.size() || !(*nic == node.ip) ||
                ranksPort_[rank.userRank] != node.port) {
                continue;
            }
            ++nodeMatches;
            ++rankMatches[r];
            node.rankId = rank.userRank;
            node.serverId = rank.serverId;
            node.hostIp = rank.hostIp;
            node.devicePhyId = rank.devicePhyId;
            if (isServer) {
                node.peerPort = node.port;
                psIds.push_back(node.id);
                PELK_INFO(
                    "Ps id[%u] rankTable ip[%s], hostIp[%s], port[%u], roleTable ip[%s], "
                    "port[%u],rankId[%u], userRank[%u], devicePhyId[%d].",
                    node.id, nic->GetReadableAddress(), node.hostIp.GetReadableAddress(),
                    ranksPort_[rank.userRank], node.ip.GetReadableAddress(), node.port, node.rankId,
                    rank.userRank, rank.devicePhyId);
            } else {
                // A host-rank worker is reached on its own rank port (its worker listener);
                // a device worker on the worker base port plus its device id.
                node.peerPort =
                    rank.devicePhyId == HOST_DEVICE_ID
                        ? node.port
                        : WORKER_INNER_PORT_BASE + static_cast<uint32_t>(rank.devicePhyId);
                PELK_INFO(
                    "clients rankTable ip[%s], prot[%u], roleTable ip[%s], hostIp[%s] port[%u], "
                    "rankId[%u], userRank[%u], devicePhyId[%d].",
                    nic->GetReadableAddress(), ranksPort_[rank.userRank],
                    node.ip.GetReadableAddress(), node.hostIp.GetReadableAddress(), node.port,
                    node.rankId, rank.userRank, rank.devicePhyId);
            }
        }
        if (nodeMatches != 1) {
            PELK_ERROR("[CsInit]role-table node ip[%s] port[%u] matches %u ranks",
                       node.ip.GetReadableAddress(), node.port, nodeMatches);
            exact = false;
        }
    }
    for (size_t r = 0; r < rankMatches.size(); ++r) {
        if (rankMatches[r] > 1) {
            PELK_ERROR("[CsInit]rank[%u] matches %u role-table nodes", rankInfoList_[r].userRank,
                       rankMatches[r]);
            exact = false;
        }
    }
    return exact ? PELK_OK : PELK_E_BAD_PARAM;
}

PelkResult PelkImplBase::CsInitSteps(const RoleTableInfoTag &roleTable) {
    csInitDefaultMem_ = DeviceMem::alloc(CS_INIT_DEFAULT_MEM_SIZE, false);
    PELK_CHK_PTR(csInitDefaultMem_.ptr());
    serversInfo_ = roleTable.servers;
    clientsInfo_ = roleTable.clients;
    PELK_CHK(IsHostUseDevNic(isHostUseDevNic_));

    std::vector<uint32_t> psIds;
    const PelkResult serversMatch = MatchRoleNodes(serversInfo_, true, psIds);
    std::sort(
        serversInfo_.begin(), serversInfo_.end(),
        [](const RoleTableNodeInfoTag &a, const RoleTableNodeInfoTag &b) { return a.id < b.id; });
    std::sort(psIds.begin(), psIds.end());
    std::vector<uint32_t> unused;
    const PelkResult clientsMatch = MatchRoleNodes(clientsInfo_, false, unused);
    if (serversMatch != PELK_OK || clientsMatch != PELK_OK) {
        PELK_ERROR("RoleTable cannot exactly match ranktable.");
        return PELK_E_BAD_PARAM;
    }
    if (serversInfo_.size() > MAX_PS_NUM) {
        PELK_ERROR("[CsInit]parameter server num[%zu] is bigger than [%zu]", serversInfo_.size(),
                   MAX_PS_NUM);
        return PELK_E_BAD_PARAM;
    }
    for (size_t i = 1; i < serversInfo_.size(); ++i) {
        if (serversInfo_[i].id == serversInfo_[i - 1].id) {
            PELK_ERROR("[CsInit]parameter server id[%u] is given twice", serversInfo_[i].id);
            return PELK_E_BAD_PARAM;
        }
    }
    for (TagRankInfo &rank : rankInfoList_) {
        if (rank.devicePhyId == HOST_DEVICE_ID) {
            PELK_CHK(GetDeviceNicInfo(rank));
        }
    }

    for (const RoleTableNodeInfoTag &node : serversInfo_) {
        PELK_INFO("serversInfo_ size[%u], rankId[%u], userRank_[%u].",
                  static_cast<uint32_t>(serversInfo_.size()), node.rankId, userRank_);
        if (node.rankId != userRank_) {
            continue;
        }
        isEsWorker_ = 0;
        if (isHostUseDevNic_) {
            PELK_CHK(SetDevice(false));
        }
        PELK_CHK(InitPsRaResource());
        if (!GetExternalInputPelkIsTcpMode()) {
            PELK_CHK(InitPsRdmaHandle());
        }
        break;
    }
    for (const RoleTableNodeInfoTag &node : clientsInfo_) {
        PELK_INFO("clientsInfo_ size[%u], rankId[%u], userRank_[%u].",
                  static_cast<uint32_t>(clientsInfo_.size()), node.rankId, userRank_);
        if (node.rankId != userRank_) {
            continue;
        }
        const uint32_t psNum = static_cast<uint32_t>(psIds.size());
        PELK_INFO("[Init][CsComm]orlaInitPartitionMap partitionNum[%u] psNum[%u].", PARTITION_NUM,
                  psNum);
        PELK_CHK(orlaInitPartitionMap(PARTITION_NUM, psNum, psIds.data()));
        isEsWorker_ = 1;
        if (!IsNoraPDevice()) {
            PELK_CHK(InitWorkerRaResource());
            // Queue pairs exist only when the links run over RDMA: in TCP mode the NIC
            // has no RDMA handle (the servers open none either) and there is no depth
            // to set.
            if (IsEnableRoce() && !GetExternalInputPelkIsTcpMode()) {
                PELK_CHK(NetWorkRdmaSetQpDepth());
            }
        }
        if (isHostUseDevNic_) {
            PELK_CHK(InitVoxWhlistAdd());
        }
        break;
    }
    PELK_CHK(InitRecvMsgAndRequestBuffer());
    isCsInit_ = true;
    PELK_CHK(InitESProfiler());
    {
        // Names the event id and thread id the embedding service's notifies report under;
        // nothing of the start-up depends on the answer.
        LocalIpcNotify notify;
        (void)notify.SetEventIdAndTid(ES_NOTIFY_EVENT_ID, ES_NOTIFY_TID);
    }
    return PELK_OK;
}

PelkResult PelkImplBase::CsInit(const RoleTableInfoTag &roleTable) {
    const PelkResult ret = CsInitSteps(roleTable);
    if (ret == PELK_OK) {
        return PELK_OK;
    }
    PELK_TRACE_RET_IN("CsInit", ret);
    // A failed start-up leaves nothing open, so that a retry finds its ports free.
    isCsInit_ = true;
    const PelkResult undone = CsDeInit();
    if (undone != PELK_OK) {
        PELK_TRACE_CONT(undone);
    }
    if (isCsInit_) {
        // The teardown stopped half way: the pools it could not reach stay with the
        // destructor.
        isCsInit_ = false;
    }
    return ret;
}

PelkResult PelkImplBase::CsDeInit() {
    if (!isCsInit_) {
        return PELK_OK;
    }
    PELK_CHK(DeinitAndClearTransportMap());
    PELK_CHK(ClearPsTagNodesInfo());
    if (isTransportMemInit_) {
        PELK_CHK(DeInitTransportMem());
        PELK_CHK(MrManagerDeInit());
        isTransportMemInit_ = false;
    }
    PELK_CHK(DeinitWorkerRaResource());
    PELK_CHK(DeinitPsRaResource());
    if (csInitDefaultMem_.ptr() != nullptr) {
        csInitDefaultMem_.free();
    }
    serversInfo_.clear();
    clientsInfo_.clear();
    isCsInit_ = false;
    return PELK_OK;
}

PelkResult PelkImplBase::GetPsMap(std::map<uint32_t, uint32_t> &psMap) {
    for (const RoleTableNodeInfoTag &node : serversInfo_) {
        psMap[node.id] = node.rankId;
        PELK_INFO("ps rankId[%u], psId[%u].", node.rankId, node.id);
    }
    return PELK_OK;
}

bool PelkImplBase::GetPsIndex(uint32_t psId, uint32_t &index) const {
    auto it = std::lower_bound(
        serversInfo_.begin(), serversInfo_.end(), psId,
        [](const RoleTableNodeInfoTag &node, uint32_t id) { return node.id < id; });
    if (it == serversInfo_.end() || it->id != psId) {
        return false;
    }
    index = static_cast<uint32_t>(it - serversInfo_.begin());
    return true;
}

PelkResult PelkImplBase::GetWorkerList(std::vector<uint32_t> &workerList) {
    workerList.clear();
    for (const RoleTableNodeInfoTag &node : clientsInfo_) {
        workerList.push_back(node.rankId);
        PELK_INFO("worker rankId[%u].", node.rankId);
    }
    return PELK_OK;
}

PelkResult PelkImplBase::GetTagWorkerList(uint32_t tag, std::vector<uint32_t> &workerList) {
    if (isEsAllLinkModel_.load()) {
        PELK_WARNING("isEsAllLinkModel_ is true, need get all ranklist");
        return GetWorkerList(workerList);
    }
    workerList.clear();
    MutexLock lock(tagNodesMutex_);
    auto it = tagNodesInfo_.find(tag);
    if (it == tagNodesInfo_.end()) {
        PELK_ERROR("tagNodesInfo_ can't find tag[%u]", tag);
        return PELK_E_BAD_PARAM;
    }
    for (const RoleTableNodeInfoTag &node : it->second) {
        workerList.push_back(node.rankId);
        PELK_INFO("tag[%u] worker rankId[%u].", tag, node.rankId);
    }
    return PELK_OK;
}

bool PelkImplBase::GetBoardVersion(const std::vector<RoleTableNodeInfoTag> &nodes) {
    if (boardVersionChecked_) {
        return boardVersion_;
    }
    for (const RoleTableNodeInfoTag &node : nodes) {
        if (node.serverId == serverId_) {
            boardVersion_ = true;
            boardVersionChecked_ = true;
            return true;
        }
    }
    boardVersionChecked_ = true;
    return boardVersion_;
}

PelkResult PelkImplBase::ClearPsTagNodesInfo() {
    {
        MutexLock lock(tagNodesMutex_);
        tagNodesInfo_.clear();
    }
    isEsAllLinkModel_.store(false);
    PELK_INFO("ClearPsTagNodesInfo success");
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
    if (IsNeedGlobalMrManager()) {
        PELK_CHK(DeInitMemBlocks());
        memBlocksManager_.reset(new (std::nothrow) HeterogMemBlocksManager());
        PELK_CHK_PTR(memBlocksManager_);
        PELK_CHK(memBlocksManager_->Init(memBlockNum));
        // The range is registered once a memory-region manager is bound (the parameter
        // server's RDMA set-up binds one first).
        if (mrManager_ != nullptr && mrManager_->IsBound()) {
            PELK_CHK(mrManager_->GetKey(memBlocksManager_->GetMemAddr(),
                                        memBlocksManager_->GetMemSize(), memBlocksKey_));
            memBlocksKeyHeld_ = true;
        }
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

PelkResult PelkImplBase::DeInitMemBlocks() {
    if (memBlocksManager_ == nullptr) {
        return PELK_OK;
    }
    if (memBlocksKeyHeld_) {
        if (mrManager_ == nullptr) {
            PELK_ERROR("[DeInitTransportMem]the memory blocks' key has no manager to go back to");
            return PELK_E_PTR;
        }
        PELK_CHK(mrManager_->ReleaseKey(memBlocksManager_->GetMemAddr(),
                                        memBlocksManager_->GetMemSize()));
        memBlocksKeyHeld_ = false;
        memBlocksKey_ = 0;
    }
    memBlocksManager_.reset();
    return PELK_OK;
}

PelkResult PelkImplBase::DeInitTransportMem() {
    PELK_CHK(DeInitMemBlocks());
    if (pMsgInfosMem_ == nullptr && pReqInfosMem_ == nullptr && pRecvWrInfosMem_ == nullptr) {
        return PELK_OK;
    }
    pMsgInfosMem_.reset();
    pReqInfosMem_.reset();
    pRecvWrInfosMem_.reset();
    PELK_INFO("DeInitTransportMem Success!");
    return PELK_OK;
}

PelkResult PelkImplBase::ServiceCancel(PelkOperator<EmbeddingServiceParam> *request) {
    PELK_CHK_PTR(request);
    EmbeddingServiceParam &param = request->param_;
    // The cancel leaves from this rank: a worker's link takes messages of its peer only,
    // and a parameter server's request records its own rank in psRankId alone.
    param.rankId = userRank_;
    CopyWorkerTransferMems(param.tag, param.workerTransferMems);
    AlgBase *algPtr = FindEmbAlg(param.tag);
    if (algPtr != nullptr) {
        PELK_CHK(algPtr->Process(request));
        // A tag with an algorithm but no executor has nobody to send the cancel.
        std::shared_ptr<OpExecutor> exe = FindTagExecutor(param.tag);
        PELK_CHK_PTR(exe);
        PELK_CHK(exe->ExecuteOp(request));
        // The update executor keeps a successful run's tasks queued: the cancel must not
        // go out again with the request's response.
        request->taskQueue.clear();
        return PELK_OK;
    }
    algPtr = param.algPtr;
    PELK_CHK_PTR(algPtr);
    PELK_CHK(algPtr->Process(request));
    OpExecutor *opExecutorPtr = param.opExecutorPtr;
    PELK_CHK_PTR(opExecutorPtr);
    PELK_CHK(opExecutorPtr->ExecuteOp(request));
    return PELK_OK;
}

}  // namespace pelk
