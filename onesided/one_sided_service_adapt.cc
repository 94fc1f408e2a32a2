// Exported one-sided functions, the batch check and profiling report they share, and
// the factory the core library makes a communicator's service with.
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <string>

#include "common/pelk_log.h"
#include "core/exception_handler.h"
#include "core/external_input.h"
#include "core/one_sided_support.h"
#include "core/pelk_comm.h"
#include "core/rimo_check.h"
#include "errmgr/error_manager.h"
#include "onesided/pelk_one_sided_service.h"
#include "pelk/pelk_one_sided.h"
#include "runtime/orla_runtime.h"
#include "runtime/orla_vemo.h"

namespace pelk {

// The parameter bundle of one batch.
struct PelkBatchDataDef {
    pelkComm *comm;
    PelkCMDType cmdType;
    uint32_t remoteRank;
    const PelkOneSideOpDesc *desc;
    uint32_t descNum;
    void *stream;
};

namespace {

constexpr uint32_t UNSET_RANK = 0xFFFFFFFFU;
constexpr size_t ITEM_TRACE_LEN = 512;

// A null argument: the "EI0003" report, then the null-pointer line; answers 2.
PelkResult NullArg(const char *api, const char *parameter, const char *tips, const char *name) {
    (void)ErrorManager::GetInstance().ZulReportErrMessage(
        "EI0003", {"api", "parameter", "value", "tips"}, {api, parameter, "nullptr", tips});
    PELK_NULL_LINE_IN(api, name);
    return PELK_E_PTR;
}

#define ONE_SIDED_CHK_ARG(api, ptr, parameter, tips)          \
    do {                                                      \
        if ((ptr) == nullptr) {                               \
            return NullArg((api), (parameter), (tips), #ptr); \
        }                                                     \
    } while (0)

PelkResult TakeService(const char *api, pelkComm *comm, PelkOneSidedService *&service) {
    IPelkOneSidedService *base = nullptr;
    PELK_CHK_IN(api, comm->GetOneSidedService(base));
    if (base == nullptr) {
        PELK_NULL_LINE_IN(api, "service");
        return PELK_E_PTR;
    }
    service = static_cast<PelkOneSidedService *>(base);
    return PELK_OK;
}

// The link kind for the peer, then the service's net device of that kind, opened by
// the communicator when it has none yet.  A process that only reaches its peer's memory
// registers nothing, so the descriptor exchange needs this as much as a registration.
PelkResult OpenNetDevCtx(const char *api, pelkComm *comm, PelkOneSidedService &service,
                         uint32_t remoteRank) {
    bool useRdma = true;
    PELK_CHK_IN(api, service.GetIsUsedRdma(remoteRank, useRdma));
    PelkNetDevCtx ctx = nullptr;
    PELK_CHK_IN(api, service.GetNetDevCtx(ctx, useRdma));
    if (ctx == nullptr) {
        PELK_INFO(
            "[%s]Network resources are not initialized, start to initOneSidedServiceNetDevCtx",
            api);
        PELK_CHK_IN(api, comm->InitOneSidedServiceNetDevCtx(remoteRank));
    }
    return PELK_OK;
}

const char *BatchName(PelkCMDType cmdType) {
    return cmdType == PELK_CMD_BATCH_GET ? "BatchGet" : "BatchPut";
}

PelkResult AddDescTraceInfo(const PelkBatchDataDef &paraData, const std::string &tag) {
    for (uint32_t i = 0; i < paraData.descNum; ++i) {
        const PelkOneSideOpDesc *item = paraData.desc + i;
        if (item->localAddr == nullptr) {
            PELK_NULL_LINE_IN("AddDescTraceInfo", "(desc + i)->localAddr");
            return PELK_E_PTR;
        }
        if (item->remoteAddr == nullptr) {
            PELK_NULL_LINE_IN("AddDescTraceInfo", "(desc + i)->remoteAddr");
            return PELK_E_PTR;
        }
        PELK_CHK_IN("AddDescTraceInfo", RimoCheckCount(item->count));
        PELK_CHK_IN("AddDescTraceInfo", RimoCheckDataType(item->dataType));
        if (!GetExternalInputPelkEnableEntryLog()) {
            continue;
        }
        char text[ITEM_TRACE_LEN] = {0};
        const int n = snprintf(text, sizeof(text),
                               "[%s] PelkOneSideOpDesc[%d] : localAddr[%p], remoteAddr[%p], "
                               "count[%llu], dataType[%d].",
                               "AddDescTraceInfo", static_cast<int>(i), item->localAddr,
                               item->remoteAddr, static_cast<unsigned long long>(item->count),
                               static_cast<int>(item->dataType));
        if (n < 0 || static_cast<size_t>(n) >= sizeof(text)) {
            PELK_WARNING("Failed to build log info, tag[%s].", tag.c_str());
        }
        PELK_CHK_IN("AddDescTraceInfo", paraData.comm->SaveTraceInfo(text));
    }
    return PELK_OK;
}

}  // namespace

// Checks a batch and builds its tag.  Every item is checked (addresses, count, data
// type) whatever the entry-log switch says; only the trace texts depend on it.
PelkResult PelkBatchParaCheck(const PelkBatchDataDef &paraData, std::string &tag) {
    PELK_CHK_PTR_IN("PelkBatchParaCheck", paraData.comm);
    PELK_CHK_PTR_IN("PelkBatchParaCheck", paraData.stream);
    PELK_CHK_PTR_IN("PelkBatchParaCheck", paraData.desc);
    const char *op = BatchName(paraData.cmdType);
    if (paraData.descNum == 0) {
        PELK_WARNING("[%s] the count of PelkOneSideOpDesc is zero.", op);
        return PELK_OK;
    }
    uint32_t groupRank = UNSET_RANK;
    PELK_CHK_IN("PelkBatchParaCheck", paraData.comm->GetGroupRank(groupRank));
    tag = std::string(op) + "_" + std::to_string(groupRank) + "_" +
          std::to_string(paraData.remoteRank) + "_" + paraData.comm->GetIdentifier();
    uint32_t rankSize = UNSET_RANK;
    const PelkResult sizeRet = paraData.comm->GetRankSize(rankSize);
    if (sizeRet != PELK_OK) {
        PELK_RUN_INFO("[PELK_TRACE]%s identifier[%s]", "PelkBatchParaCheck", tag.c_str());
        PELK_TRACE_RET_IN("PelkBatchParaCheck", sizeRet);
        return sizeRet;
    }
    PELK_CHK_IN("PelkBatchParaCheck", RimoCheckUserRank(rankSize, paraData.remoteRank));
    if (paraData.remoteRank == groupRank) {
        PELK_ERROR("[%s] the remoteRank can't be equal to localRank, please check.", op);
        return PELK_E_BAD_PARAM;
    }
    if (GetExternalInputPelkEnableEntryLog()) {
        int32_t deviceLogicId = 0;
        int32_t streamId = 0;
        PELK_CHK_IN("PelkBatchParaCheck", orlaGetDevice(deviceLogicId));
        PELK_CHK_IN("PelkBatchParaCheck", orlaGetStreamId(paraData.stream, streamId));
        const std::string entry = "Entry-" + std::string(op) + ":tag[" + tag + "], descNum[" +
                                  std::to_string(paraData.descNum) + "], streamId[" +
                                  std::to_string(streamId) + "], deviceLogicId[" +
                                  std::to_string(deviceLogicId) + "].";
        PELK_CHK_IN("PelkBatchParaCheck", paraData.comm->SaveTraceInfo(entry));
    }
    PELK_CHK_IN("PelkBatchParaCheck", AddDescTraceInfo(paraData, tag));
    return PELK_OK;
}

PelkResult CallOneSideVemoReportHostApi(pelkComm *comm, PelkCMDType cmdType, uint64_t beginTime,
                                        uint64_t count, PelkDataType dataType, std::string tag) {
    if (!GetIfProfile()->load()) {
        return PELK_OK;
    }
    TagAlgType algType;
    algType.algoLevel0 = 0;
    algType.algoLevel1 = 0;
    algType.algoLevel2 = 0;
    PELK_CHK_IN("CallOneSideVemoReportHostApi", comm->GetAlgType(algType, cmdType));
    const std::string identifier = comm->GetIdentifier();
    const uint64_t groupHash =
        orlaVemoGetHashId(identifier.c_str(), static_cast<uint32_t>(identifier.size()));
    const PelkResult ret = ProfilingManagerPub::CallVemoReportHostApi(
        cmdType, beginTime, count, dataType, algType, groupHash, 0);
    if (ret != PELK_OK) {
        PELK_RUN_INFO("[PELK_TRACE]%s identifier[%s]", "CallOneSideVemoReportHostApi", tag.c_str());
        PELK_TRACE_RET_IN("CallOneSideVemoReportHostApi", ret);
        return ret;
    }
    return PELK_OK;
}

namespace {

PelkResult RunBatch(const char *api, PelkCMDType cmdType, pelkComm *comm, uint32_t remoteRank,
                    PelkOneSideOpDesc *desc, uint32_t descNum, void *stream) {
    (void)PelkOneSidedSetIfProfile();
    const auto start = std::chrono::steady_clock::now();
    const uint64_t beginTime = orlaVemoSysCycleTime();
    const PelkBatchDataDef paraData{comm, cmdType, remoteRank, desc, descNum, stream};
    std::string tag;
    PELK_CHK_IN(api, PelkBatchParaCheck(paraData, tag));
    PelkOneSidedService *service = nullptr;
    PELK_CHK_IN(api, TakeService(api, comm, service));
    if (cmdType == PELK_CMD_BATCH_GET) {
        service->BatchGet(remoteRank, desc, descNum, stream);
    } else {
        service->BatchPut(remoteRank, desc, descNum, stream);
    }
    // An empty batch has no first item to report: count 0, reserved data type.
    const uint64_t count = descNum == 0 ? 0 : desc[0].count;
    const PelkDataType dataType = descNum == 0 ? PELK_DATA_TYPE_RESERVED : desc[0].dataType;
    PELK_CHK_IN(api, CallOneSideVemoReportHostApi(comm, cmdType, beginTime, count, dataType, tag));
    PelkOneSidedResetIfProfile();
    if (!GetExternalInputPelkEnableEntryLog()) {
        return PELK_OK;
    }
    const long long us = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();
    const PelkResult ret = comm->SaveTraceInfo(
        std::string(api) + ":success,take time: " + std::to_string(us) + " us, tag: " + tag);
    if (ret != PELK_OK) {
        PELK_RUN_INFO("[PELK_TRACE]%s identifier[%s]", api, tag.c_str());
        PELK_TRACE_RET_IN(api, ret);
        return ret;
    }
    return PELK_OK;
}

}  // namespace
}  // namespace pelk

using namespace pelk;

PelkResult PelkRegisterMem(pelkComm *comm, uint32_t remoteRank, PelkMemType memType, void *addr,
                           uint64_t size, PelkMemDesc *desc) {
    static const char *api = "PelkRegisterMem";
    try {
        ONE_SIDED_CHK_ARG(api, comm, "comm", "please check comm");
        ONE_SIDED_CHK_ARG(api, addr, "addr", "please check addr");
        ONE_SIDED_CHK_ARG(api, desc, "memory description", "please check params");
        PELK_RUN_INFO(
            "Entry-%s:commPtr[%p], remoteRank[%u], memType[%d], memAddr[%p], "
            "memSize[%llu], memDescPtr[%p]",
            api, static_cast<void *>(comm), remoteRank, static_cast<int>(memType), addr,
            static_cast<unsigned long long>(size), static_cast<void *>(desc));
        uint32_t localRank = UNSET_RANK;
        PELK_CHK_IN(api, comm->GetUserRank(localRank));
        if (remoteRank == localRank) {
            PELK_WARNING(
                "remoteRank[%u] is equal to localRank[%u], no need to register memeory, "
                "return PelkRegisterMem success",
                remoteRank, localRank);
            return PELK_OK;
        }
        if (static_cast<uint32_t>(memType) > PELK_MEM_TYPE_HOST) {
            PELK_ERROR("[PelkRegisterMem]memoryType[%d] must be device or host, please check type",
                       static_cast<int>(memType));
            return PELK_E_BAD_PARAM;
        }
        if (size == 0) {
            PELK_ERROR("[PelkRegisterMem]memory size[%llu] is invalid, please check memory size",
                       static_cast<unsigned long long>(size));
            return PELK_E_BAD_PARAM;
        }
        if ((memType == PELK_MEM_TYPE_DEVICE && size > PELK_MEM_DEVICE_MAX) ||
            (memType == PELK_MEM_TYPE_HOST && size > PELK_MEM_HOST_MAX)) {
            PELK_ERROR("[PelkRegisterMem]memory size[%llu] is too large, please check memory size",
                       static_cast<unsigned long long>(size));
            return PELK_E_BAD_PARAM;
        }
        PelkOneSidedService *service = nullptr;
        PELK_CHK_IN(api, TakeService(api, comm, service));
        PELK_CHK_IN(api, OpenNetDevCtx(api, comm, *service, remoteRank));
        PELK_CHK_IN(api, service->RegMem(addr, size, memType, remoteRank, *desc));
        PELK_RUN_INFO(
            "%s success:commPtr[%p], remoteRank[%u], memType[%d], memAddr[%p], "
            "memSize[%llu], memDescPtr[%p]",
            api, static_cast<void *>(comm), remoteRank, static_cast<int>(memType), addr,
            static_cast<unsigned long long>(size), static_cast<void *>(desc));
        return PELK_OK;
    } catch (...) {
        return ExceptionHandler::HandleException(api);
    }
}

PelkResult PelkDeregisterMem(pelkComm *comm, PelkMemDesc *desc) {
    static const char *api = "PelkDeregisterMem";
    try {
        ONE_SIDED_CHK_ARG(api, comm, "comm", "please check comm");
        ONE_SIDED_CHK_ARG(api, desc, "memory description", "please check params");
        PELK_RUN_INFO("Entry-%s:commPtr[%p], memDescPtr[%p]", api, static_cast<void *>(comm),
                      static_cast<void *>(desc));
        PelkOneSidedService *service = nullptr;
        PELK_CHK_IN(api, TakeService(api, comm, service));
        PELK_CHK_IN(api, service->DeregMem(*desc));
        PELK_RUN_INFO("%s success:commPtr[%p], memDescPtr[%p]", api, static_cast<void *>(comm),
                      static_cast<void *>(desc));
        return PELK_OK;
    } catch (...) {
        return ExceptionHandler::HandleException(api);
    }
}

PelkResult PelkExchangeMemDesc(pelkComm *comm, uint32_t remoteRank, PelkMemDescs *local,
                               int32_t timeout, PelkMemDescs *remote, uint32_t *actualNum) {
    static const char *api = "PelkExchangeMemDesc";
    try {
        ONE_SIDED_CHK_ARG(api, comm, "comm", "please check comm");
        ONE_SIDED_CHK_ARG(api, local, "local memory description", "please check params");
        ONE_SIDED_CHK_ARG(api, remote, "remote memory description", "please check params");
        ONE_SIDED_CHK_ARG(api, actualNum, "actualNum", "please check params");
        PELK_RUN_INFO(
            "Entry-%s:commPtr[%p], remoteRank[%u], localMemDescPtr[%p], timeout[%d], "
            "remoteMemDescPtr[%p], actualNum[%u]",
            api, static_cast<void *>(comm), remoteRank, static_cast<void *>(local), timeout,
            static_cast<void *>(remote), *actualNum);
        uint32_t localRank = UNSET_RANK;
        PELK_CHK_IN(api, comm->GetUserRank(localRank));
        if (remoteRank == localRank) {
            PELK_WARNING("[%s]remoteRank[%u] is equal to localRank[%u], nothing to exchange", api,
                         remoteRank, localRank);
            return PELK_OK;
        }
        PelkOneSidedService *service = nullptr;
        PELK_CHK_IN(api, TakeService(api, comm, service));
        PELK_CHK_IN(api, OpenNetDevCtx(api, comm, *service, remoteRank));
        const std::string tag = comm->GetIdentifier();
        PELK_CHK_IN(
            api, service->ExchangeMemDesc(remoteRank, *local, *remote, *actualNum, tag, timeout));
        PELK_RUN_INFO(
            "%s success:commPtr[%p], remoteRank[%u], localMemDescPtr[%p], timeout[%d], "
            "remoteMemDescPtr[%p], actualNum[%u]",
            api, static_cast<void *>(comm), remoteRank, static_cast<void *>(local), timeout,
            static_cast<void *>(remote), *actualNum);
        return PELK_OK;
    } catch (...) {
        return ExceptionHandler::HandleException(api);
    }
}

PelkResult PelkEnableMemAccess(pelkComm *comm, PelkMemDesc *remoteMemDesc, PelkMem *remoteMem) {
    static const char *api = "PelkEnableMemAccess";
    try {
        ONE_SIDED_CHK_ARG(api, comm, "comm", "please check comm");
        ONE_SIDED_CHK_ARG(api, remoteMemDesc, "remote memory description", "please check params");
        ONE_SIDED_CHK_ARG(api, remoteMem, "remoteMem Param error", "please check params");
        PELK_RUN_INFO("Entry-%s:commPtr[%p], remoteMemDescPtr[%p], remoteMemPtr[%p]", api,
                      static_cast<void *>(comm), static_cast<void *>(remoteMemDesc),
                      static_cast<void *>(remoteMem));
        PelkOneSidedService *service = nullptr;
        PELK_CHK_IN(api, TakeService(api, comm, service));
        service->EnableMemAccess(*remoteMemDesc, *remoteMem);
        PELK_RUN_INFO("%s success:commPtr[%p], remoteMemDescPtr[%p], remoteMemPtr[%p]", api,
                      static_cast<void *>(comm), static_cast<void *>(remoteMemDesc),
                      static_cast<void *>(remoteMem));
        return PELK_OK;
    } catch (...) {
        return ExceptionHandler::HandleException(api);
    }
}

PelkResult PelkDisableMemAccess(pelkComm *comm, PelkMemDesc *remoteMemDesc) {
    static const char *api = "PelkDisableMemAccess";
    try {
        ONE_SIDED_CHK_ARG(api, comm, "comm", "please check comm");
        ONE_SIDED_CHK_ARG(api, remoteMemDesc, "remote memory description", "please check params");
        PELK_RUN_INFO("Entry-%s:commPtr[%p], remoteMemDescPtr[%p]", api, static_cast<void *>(comm),
                      static_cast<void *>(remoteMemDesc));
        PelkOneSidedService *service = nullptr;
        PELK_CHK_IN(api, TakeService(api, comm, service));
        service->DisableMemAccess(*remoteMemDesc);
        PELK_RUN_INFO("%s success:commPtr[%p], remoteMemDescPtr[%p]", api,
                      static_cast<void *>(comm), static_cast<void *>(remoteMemDesc));
        return PELK_OK;
    } catch (...) {
        return ExceptionHandler::HandleException(api);
    }
}

PelkResult PelkBatchPut(pelkComm *comm, uint32_t remoteRank, PelkOneSideOpDesc *desc,
                        uint32_t descNum, void *stream) {
    try {
        return RunBatch("PelkBatchPut", PELK_CMD_BATCH_PUT, comm, remoteRank, desc, descNum,
                        stream);
    } catch (...) {
        return ExceptionHandler::HandleException("PelkBatchPut");
    }
}

PelkResult PelkBatchGet(pelkComm *comm, uint32_t remoteRank, PelkOneSideOpDesc *desc,
                        uint32_t descNum, void *stream) {
    try {
        return RunBatch("PelkBatchGet", PELK_CMD_BATCH_GET, comm, remoteRank, desc, descNum,
                        stream);
    } catch (...) {
        return ExceptionHandler::HandleException("PelkBatchGet");
    }
}

PelkResult PelkOneSidedSetIfProfile() {
    const uint32_t mode = GetWorkflowMode();
    const bool allState = ProfilingManagerPub::GetAllState();
    SetIfProfile(!(allState && mode == 1));
    return PELK_OK;
}

void PelkOneSidedResetIfProfile() {
    SetIfProfile(true);
}

PelkResult PelkBuildOneSidedService(std::unique_ptr<IPelkOneSidedService> &service,
                                    std::unique_ptr<PelkSocketManager> &socketManager,
                                    std::unique_ptr<NotifyPool> &notifyPool) {
    try {
        std::unique_ptr<IPelkOneSidedService> made =
            std::make_unique<PelkOneSidedService>(socketManager, notifyPool);
        service.swap(made);  // the earlier service, now in `made`, ends here
        return PELK_OK;
    } catch (...) {
        return ExceptionHandler::HandleException("PelkBuildOneSidedService");
    }
}
