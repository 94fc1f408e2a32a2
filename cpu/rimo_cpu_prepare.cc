// RimoPrepareStart, RimoPrepareQuery, RimoPrepareCancel: the prepare of a CPU
// broadcast or gather (synchronous) and of a send or receive (queued for the prepare
// thread), and the op tags that name their links.
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <string>

#include "common/pelk_log.h"
#include "common/pelk_mutex.h"
#include "core/rank_consistency_checker.h"
#include "core/rimo_check.h"
#include "core/rimo_context.h"
#include "core/rimo_group.h"
#include "cpu/pelk_comm_cpu.h"
#include "cpu/rimo_cpu_internal.h"
#include "pelk/pelk_constants.h"
#include "pelk/rimo_cpu_api.h"

namespace pelk {
namespace {

constexpr int32_t PROCESS_CHECKER = 255;

// The process's op-tag counters are shared by every collective prepare of the process;
// this lock keeps two prepares on different threads from drawing the same index.
Mutex &OpTagMutex() {
    static Mutex *const m = new Mutex();
    return *m;
}

}  // namespace

void GenerateDravoSendRecvOpTag(uint32_t opType, const char *group, uint32_t srTag,
                                uint32_t selfRank, uint32_t peerRank, std::string &tag) {
    const std::string name = group == nullptr ? PELK_WORLD_GROUP : group;
    if (opType == RIMO_OP_TYPE_SEND) {
        tag = name + "_" + std::to_string(srTag) + "_" + std::to_string(selfRank) + "_" +
              std::to_string(peerRank);
    } else if (opType == RIMO_OP_TYPE_RECEIVE) {
        tag = name + "_" + std::to_string(srTag) + "_" + std::to_string(peerRank) + "_" +
              std::to_string(selfRank);
    }
}

PelkResult GenerateCclOpTagCpu(const std::string &opName, int64_t &graphHandle,
                               const std::string &group, std::string &tag) {
    std::string identifier = group;
    if (graphHandle != 0) {
        PELK_CHK(PelkCommGraphGetIdentifierCpu(graphHandle, identifier));
    }
    // The standard library's string hash (seed 0xc70f6907), the same on every rank.
    const uint64_t hash = std::hash<std::string>{}(identifier);
    tag = opName + "_" + std::to_string(hash);
    uint32_t index = 0;
    {
        MutexLock lock(OpTagMutex());
        std::map<std::string, uint32_t> &counters = RimoGetCtxOpTagInfo();
        auto it = counters.find(identifier);
        if (it == counters.end()) {
            counters.emplace(identifier, 0);
            it = counters.find(identifier);
        }
        if (it == counters.end()) {
            PELK_ERROR("[Generate][OpTag]generate tag fail. get the op index failed. ret[%d]",
                       PELK_E_INNER);
            return PELK_E_INNER;
        }
        index = it->second++;
    }
    tag += "_" + std::to_string(index);
    PELK_INFO("generate ccl op tag success, tag[%s]", tag.c_str());
    return PELK_OK;
}

PelkResult PrepareColl(const RimoOpDesc *op, void **request) {
    const auto start = std::chrono::steady_clock::now();
    if (op->opType > RIMO_OP_TYPE_GATHER) {
        PELK_ERROR("[Start][RimoPrepare]opType[%u] is invalid.", op->opType);
        return PELK_E_BAD_PARAM;
    }
    if (op->schedType != 0) {
        PELK_ERROR("[Start][RimoPrepare]schedType[%u] is invalid.", op->schedType);
        return PELK_E_BAD_PARAM;
    }
    const RimoCollOpInfo &info = op->coll;
    if (info.inputAddr == nullptr && info.count != 0) {
        PELK_ERROR("[Start][RimoPrepare]addr[%p] is nullptr, count[%llu] is not zero.",
                   info.inputAddr, static_cast<unsigned long long>(info.count));
        return PELK_E_BAD_PARAM;
    }
    std::string group;
    PELK_CHK(GroupOfRecord(info.group, group));
    const auto opType = static_cast<RimoOperationType>(op->opType);
    std::shared_ptr<PelkCommCpu> comm;
    PELK_CHK(GetCpuCommByGroup(group.c_str(), comm));
    // Every check a request must pass comes before its index is drawn: a request refused
    // on one rank must not shift that rank's tags against the others'.
    PELK_CHK(comm->CheckCollOp(info, opType));
    std::string tag;
    int64_t graphHandle = 0;
    const bool isGather = opType == RIMO_OP_TYPE_GATHER;
    PELK_CHK(
        GenerateCclOpTagCpu(isGather ? PELK_KERNEL_OP_TYPE_GATHER : PELK_KERNEL_OP_TYPE_BROADCAST,
                            graphHandle, group, tag));
    RankConsistentcyChecker &checker = RankConsistentcyChecker::GetInstance(PROCESS_CHECKER);
    if (isGather) {
        PELK_CHK(checker.RecordOpPara(PELK_CMD_GATHER, tag, info.count, info.dataType, info.root,
                                      comm->InCclBufferSize(), group.c_str(),
                                      comm->GetRankTableCrc()));
    } else {
        PELK_CHK(checker.RecordOpPara(PELK_CMD_BROADCAST, tag, info.count, info.dataType, info.root,
                                      comm->InCclBufferSize(), 0, group.c_str(),
                                      comm->GetRankTableCrc()));
    }
    PELK_RUN_INFO(
        "Entry-RimoPrepareStart(PrepareColl):opType[%u], tag[%s], inputAddr[%p], "
        "outputAddr[%p], count[%llu], dataType[%s], group[%s]",
        op->opType, tag.c_str(), info.inputAddr, info.outputAddr,
        static_cast<unsigned long long>(info.count), GetDataTypeEnumStr(info.dataType).c_str(),
        group.c_str());
    const PelkResult ret = comm->PrepareStartColl(tag, info, opType);
    if (ret != PELK_OK) {
        PELK_ERROR(
            "[Start][PrepareColl] pelkComm prepare start coll error, tag[%s], inputAddr[%p], "
            "count[%llu], dataType[%s], group[%s]",
            tag.c_str(), info.inputAddr, static_cast<unsigned long long>(info.count),
            GetDataTypeEnumStr(info.dataType).c_str(), group.c_str());
        return ret;
    }
    *request = nullptr;
    PELK_RUN_INFO(
        "RimoPrepareStart(PrepareColl) success, cost time %lld us. opType[%u], tag[%s], "
        "inputAddr[%p], outputAddr[%p], count[%llu], dataType[%s], group[%s]",
        ElapsedUsSince(start), op->opType, tag.c_str(), info.inputAddr, info.outputAddr,
        static_cast<unsigned long long>(info.count), GetDataTypeEnumStr(info.dataType).c_str(),
        group.c_str());
    return PELK_OK;
}

PelkResult PrepareP2p(const RimoOpDesc *op, void **request) {
    const auto start = std::chrono::steady_clock::now();
    if (op->opType > RIMO_OP_TYPE_RECEIVE) {
        PELK_ERROR("[Start][RimoPrepare]opType[%u] is invalid.", op->opType);
        return PELK_E_BAD_PARAM;
    }
    if (op->schedType != 0) {
        PELK_ERROR("[Start][RimoPrepare]schedType[%u] is invalid.", op->schedType);
        return PELK_E_BAD_PARAM;
    }
    const RimoP2pOpInfo &info = op->p2p;
    if (info.addr == nullptr && info.count != 0) {
        PELK_ERROR("[Start][RimoPrepare]addr[%p] is nullptr, count[%llu] is not zero.", info.addr,
                   static_cast<unsigned long long>(info.count));
        return PELK_E_BAD_PARAM;
    }
    std::string group;
    PELK_CHK(GroupOfRecord(info.group, group));
    *request = nullptr;
    std::shared_ptr<PelkCommCpu> comm;
    PELK_CHK(GetCpuCommByGroup(group.c_str(), comm));
    uint32_t selfRank = 0;
    PELK_CHK(GetGroupRankInfo(group.c_str(), RANK_INFO_GROUP_RANK, 0, selfRank));
    std::string opTag;
    GenerateDravoSendRecvOpTag(op->opType, group.c_str(), info.srTag, selfRank, info.peerRank,
                               opTag);
    PELK_CHK(RimoCheckOpParam(opTag.c_str(), info.count, info.dataType));
    PELK_CHK(RimoCheckUserRank(RimoGetCtxKivInfo().params.totalRanks, info.peerRank));
    PELK_RUN_INFO(
        "Entry-RimoPrepareStart(PrepareP2p):opType[%u], tag[%u], addr[%p], count[%llu], "
        "dataType[%s], peerRank[%u], opTag[%s], group[%s]",
        op->opType, info.srTag, info.addr, static_cast<unsigned long long>(info.count),
        GetDataTypeEnumStr(info.dataType).c_str(), info.peerRank, opTag.c_str(), group.c_str());
    PELK_CHK(RankConsistentcyChecker::GetInstance(PROCESS_CHECKER)
                 .RecordOpPara(op->opType == RIMO_OP_TYPE_SEND ? PELK_CMD_SEND : PELK_CMD_RECEIVE,
                               opTag, info.count, info.dataType, info.peerRank, info.srTag,
                               selfRank, comm->InCclBufferSize(), comm->OutCclBufferSize(),
                               group.c_str(), comm->GetRankTableCrc()));
    PelkResult ret = comm->PrepareStart(opTag, info.addr, info.count, info.dataType, info.peerRank);
    if (ret != PELK_OK) {
        PELK_ERROR(
            "[Start][RimoPrepare] pelkComm prepare start error, tag[%s], addr[%p], count[%llu], "
            "dataType[%s], peerRank[%u], group[%s]",
            opTag.c_str(), info.addr, static_cast<unsigned long long>(info.count),
            GetDataTypeEnumStr(info.dataType).c_str(), info.peerRank, group.c_str());
        return ret;
    }
    RimoPrepareHandle *handle = new (std::nothrow) RimoPrepareHandle();
    if (handle == nullptr) {
        PELK_ERROR("[%s]errNo[0x%016llx]ptr [%s] is nullptr, return PELK_E_PTR", __func__,
                   PelkLibErrNo(PELK_E_PTR), "*requestHandle");
        return PELK_E_PTR;
    }
    handle->opTag = opTag;
    handle->group = group;
    std::memcpy(&handle->opDesc, op, sizeof(RimoOpDesc));
    *request = handle;
    PELK_RUN_INFO(
        "RimoPrepareStart(PrepareP2p) success, cost time %lld us. opType[%u], tag[%u], "
        "addr[%p], count[%llu], dataType[%s], peerRank[%u], opTag[%s], group[%s], "
        "requestHandle[%p]",
        ElapsedUsSince(start), op->opType, info.srTag, info.addr,
        static_cast<unsigned long long>(info.count), GetDataTypeEnumStr(info.dataType).c_str(),
        info.peerRank, opTag.c_str(), group.c_str(), static_cast<void *>(handle));
    return PELK_OK;
}

}  // namespace pelk

using namespace pelk;

PelkResult RimoPrepareStart(const RimoOpDesc *op, void **requestHandle) {
    PELK_CHK_PTR(op);
    PELK_CHK_PTR(requestHandle);
    switch (op->opType) {
        case RIMO_OP_TYPE_SEND:
        case RIMO_OP_TYPE_RECEIVE:
            PELK_CHK(PrepareP2p(op, requestHandle));
            return PELK_OK;
        case RIMO_OP_TYPE_BROADCAST:
        case RIMO_OP_TYPE_GATHER:
            PELK_CHK(PrepareColl(op, requestHandle));
            return PELK_OK;
        default:
            // An operation the record cannot name is refused, not skipped.
            PELK_ERROR("[Start][RimoPrepare]opType[%u] is invalid.", op->opType);
            return PELK_E_BAD_PARAM;
    }
}

PelkResult RimoPrepareQuery(void *request, uint32_t *status) {
    PELK_CHK_PTR(status);
    if (request == nullptr) {
        *status = RIMO_PREPARE_STATUS_READY;
        PELK_INFO("RimoPrepareQuery request handle is nullptr. return success");
        return PELK_OK;
    }
    auto *handle = static_cast<RimoPrepareHandle *>(request);
    const auto start = std::chrono::steady_clock::now();
    PELK_RUN_INFO("Entry-RimoPrepareQuery:requestHandle[%p] opTag[%s], group[%s]", request,
                  handle->opTag.c_str(), handle->group.c_str());
    std::shared_ptr<PelkCommCpu> comm;
    PELK_CHK(GetCpuCommByGroup(handle->group.c_str(), comm));
    const PelkResult ret = comm->PrepareQuerry(handle->opTag, *status);
    if (ret != PELK_OK) {
        PELK_ERROR(
            "[Querry][RimoPrepare] pelkComm prepare querry error, requestHandle[%p] "
            "opTag[%s], group[%s]",
            request, handle->opTag.c_str(), handle->group.c_str());
        return ret;
    }
    PELK_RUN_INFO(
        "RimoPrepareQuery success, cost time %lld us. requestHandle[%p], opTag[%s], group[%s], "
        "status[%u]",
        ElapsedUsSince(start), request, handle->opTag.c_str(), handle->group.c_str(), *status);
    if (*status == RIMO_PREPARE_STATUS_READY) {
        (void)RankConsistentcyChecker::GetInstance(255).DelOpPara(handle->opTag);
        delete handle;
    }
    return PELK_OK;
}

PelkResult RimoPrepareCancel(void *request, uint32_t *status) {
    PELK_CHK_PTR(status);
    if (request == nullptr) {
        *status = RIMO_PREPARE_STATUS_READY;
        PELK_INFO("RimoPrepareCancel request handle is nullptr. return success");
        return PELK_OK;
    }
    auto *handle = static_cast<RimoPrepareHandle *>(request);
    const auto start = std::chrono::steady_clock::now();
    PELK_RUN_INFO("Entry-RimoPrepareCancel:requestHandle[%p] opTag[%s], group[%s]", request,
                  handle->opTag.c_str(), handle->group.c_str());
    std::shared_ptr<PelkCommCpu> comm;
    PELK_CHK(GetCpuCommByGroup(handle->group.c_str(), comm));
    const PelkResult ret = comm->PrepareCancel(handle->opTag, *status);
    if (ret != PELK_OK) {
        PELK_ERROR(
            "[Cancel][RimoPrepare] pelkComm prepare cancel error, requestHandle[%p] "
            "opTag[%s], group[%s]",
            request, handle->opTag.c_str(), handle->group.c_str());
        return ret;
    }
    (void)RankConsistentcyChecker::GetInstance(255).DelOpPara(handle->opTag);
    PELK_RUN_INFO(
        "RimoPrepareCancel success, cost time %lld us. requestHandle[%p], opTag[%s], "
        "group[%s], status[%u]",
        ElapsedUsSince(start), request, handle->opTag.c_str(), handle->group.c_str(), *status);
    delete handle;
    return PELK_OK;
}
