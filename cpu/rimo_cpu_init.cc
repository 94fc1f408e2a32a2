// Start-up of a process as a host CPU rank from an in-memory cluster description.
#include <chrono>
#include <cstdio>
#include <mutex>
#include <new>
#include <string>

#include "comm/pelk_entry_frame.h"
#include "common/pelk_elapsed.h"
#include "common/pelk_log.h"
#include "common/rimo_init_mutex.h"
#include "core/cluster_info.h"
#include "core/external_input.h"
#include "core/rimo_check.h"
#include "core/rimo_context.h"
#include "core/rimo_group.h"
#include "core/rimo_init_support.h"
#include "cpu/pelk_comm_cpu.h"
#include "cpu/rimo_cpu_internal.h"
#include "pelk/rimo_cpu_api.h"

namespace pelk {
namespace {

// The final part of every start-up that was refused or failed after the checks: the
// time-out is stored all the same.
PelkResult InitRefused(const char *clusterInfoMem, const char *identify, int32_t timeOut,
                       PelkResult ret) {
    // The time-out is stored before the failure line. If the store fails, its code is returned
    // instead of ret.
    const PelkResult stored = SetIncreSaveExecTimeOut(timeOut);
    if (stored != PELK_OK) {
        PELK_TRACE_RET(stored);
        return stored;
    }
    PELK_ERROR("[RimoInitByString]errNo[0x%016llx] rankTable[%p] identify[%s] rimo init failed.",
               PelkLibErrNo(ret), static_cast<const void *>(clusterInfoMem), identify);
    return ret;
}

// A failure after the context was touched: the summary line, the core library's
// teardown (which empties the base slot through the installed callback), then the
// final part.
PelkResult InitFailed(RimoInfoTag &ctx, const char *clusterInfoMem, const char *identify,
                      int32_t timeOut, PelkResult ret) {
    // The device field of this line is always printed as 0.
    PELK_ERROR(
        "[Init][Result]rimo init failed, rankNum[%u], rank[%u], server[%s], device[%d], "
        "return[0x%016llx]",
        ctx.rankTable.rankNum, ctx.params.rank, ctx.params.serverId.c_str(), 0,
        PelkPublicErrNo(ret));
    // Teardown runs first, then InitRefused stores the time-out and writes the failure line.
    RimoDestroy();
    return InitRefused(clusterInfoMem, identify, timeOut, ret);
}

// The steps after the argument checks; their call-trace lines carry this name.
PelkResult RimoInitCpuCommByString(const char *clusterInfoMem, const char *identify,
                                   int32_t timeOut) {
    const auto start = std::chrono::steady_clock::now();
    // These two checks return through PELK_CHK before the lock is taken, so they neither store the
    // time-out nor tear anything down.
    PELK_CHK(InitExternalInput());
    PELK_CHK(RimoCheckInitClusterInfo(clusterInfoMem, identify));
    PELK_RUN_INFO("Entry-RimoInitByString, identify[%s]", identify);
    // Auto-tune mode is reset to 0 on every attempt, including one refused below.
    RimoGetCtxAutoTuneMode()->store(0);

    // Start-ups of the process are serialised: the test for an existing world and the
    // store of the new one are one step.
    MutexLock initLock(RimoInitMutex());
    RimoInfoTag &ctx = RimoGetCtxKivInfo();
    // Either slot being set means a world already exists. The refusal goes only through
    // InitRefused, so the existing communicator is left as it is.
    if (ctx.pComm != nullptr || ctx.pCommBase != nullptr) {
        PELK_ERROR(
            "[Init][Result]errNo[0x%016llx] identify[%s],multiple initialization is not "
            "supported",
            PelkPublicErrNo(PELK_E_NOT_READY), identify);
        return InitRefused(clusterInfoMem, identify, timeOut, PELK_E_NOT_READY);
    }
    ctx.params.workmode = PELK_WORKMODE_CPU;

    PelkResult ret = InitRimoMiscInfo(ctx.params, clusterInfoMem);
    if (ret != PELK_OK) {
        PELK_ERROR("[Init][Result]errNo[0x%016llx] init other Info.", PelkPublicErrNo(ret));
        return InitFailed(ctx, clusterInfoMem, identify, timeOut, ret);
    }
    ret = CfgGetClusterInfo(std::string(clusterInfoMem), std::string(identify), ctx.params,
                            ctx.rankTable, DEV_TYPE_CPU);
    if (ret != PELK_OK) {
        PELK_ERROR("[Init][Result]errNo[0x%016llx] cfg get ranktable[%p] info error: identify[%s]",
                   PelkPublicErrNo(ret), static_cast<const void *>(clusterInfoMem), identify);
        return InitFailed(ctx, clusterInfoMem, identify, timeOut, ret);
    }
    // nothrow new turns an allocation failure into an empty slot. That path takes InitRefused
    // without RimoDestroy.
    ctx.pCommBase.reset(new (std::nothrow) PelkCommCpu(0, 0, identify));
    if (ctx.pCommBase == nullptr) {
        PELK_ERROR("[Init][Result]rimoInfo.pCommBase is null,create failed");
        return InitRefused(clusterInfoMem, identify, timeOut, PELK_E_PTR);
    }
    ret = ctx.pCommBase->init(ctx.params, ctx.rankTable);
    if (ret != PELK_OK) {
        PELK_ERROR("[Init][Result]errNo[0x%016llx] pelkComm init error", PelkPublicErrNo(ret));
        return InitFailed(ctx, clusterInfoMem, identify, timeOut, ret);
    }
    ret = ShowRanktableConfigInfo(ctx.rankTableShowFlag, ctx.params, ctx.rankTable);
    if (ret != PELK_OK) {
        PELK_ERROR("[Init][Result]errNo[0x%016llx] put ranktable info error", PelkPublicErrNo(ret));
        return InitFailed(ctx, clusterInfoMem, identify, timeOut, ret);
    }
    // Groups backlogged before this world existed are created only after the base communicator's
    // init has succeeded.
    ret = RimoFlushBackloggedGroups();
    if (ret != PELK_OK) {
        PELK_ERROR("[Init][Result]errNo[0x%016llx] create backlogged group failed",
                   PelkPublicErrNo(ret));
        return InitFailed(ctx, clusterInfoMem, identify, timeOut, ret);
    }
    // Topology is recorded under the base communicator's identifier, with the rank count from the
    // parsed table.
    const std::string identifier = ctx.pCommBase->GetIdentifier();
    ret = RimoSetGroupTopoInfo(identifier, ctx.rankTable.rankNum);
    if (ret != PELK_OK) {
        PELK_ERROR("[Init][Result]errNo[0x%016llx] SetGroupTopoInfo error, group[%s]",
                   PelkPublicErrNo(ret), identifier.c_str());
        return InitFailed(ctx, clusterInfoMem, identify, timeOut, ret);
    }
    // The time-out is stored before isRimoInit is raised, so the flag is true only once every step
    // has succeeded.
    PELK_CHK(SetIncreSaveExecTimeOut(timeOut));
    ctx.isRimoInit = true;
    PELK_RUN_INFO(
        "[PELK_TRACE]rimo init by string success,take time [%lld]us, rankTableAddr[%p], "
        "rankNum[%u],rank[%u]",
        ElapsedUs(start), static_cast<const void *>(clusterInfoMem), ctx.rankTable.rankNum,
        ctx.params.rank);
    return PELK_OK;
}

}  // namespace
}  // namespace pelk

using namespace pelk;

PelkResult PelkCpuCommInitClusterInfoMemConfig(const char *clusterInfoMem, uint32_t rank,
                                               const PelkCpuCommConfig *config) {
    return EntryBoundary("PelkCpuCommInitClusterInfoMemConfig", [&]() -> PelkResult {
        // Both pointers are checked before the config is read, and a failure line names this
        // entry.
        PELK_CHK_PTR_IN("PelkCpuCommInitClusterInfoMemConfig", config);
        PELK_CHK_PTR_IN("PelkCpuCommInitClusterInfoMemConfig", clusterInfoMem);
        // The 32-bit field travels as a signed value: 0xFFFFFFFF arrives as -1.
        const int32_t timeOut = static_cast<int32_t>(config->execTimeOut);
        // Room for any uint32_t in decimal: rank 4294967295 needs 10 digits plus the NUL, 11 of
        // the 16 bytes.
        char identify[16] = {};
        (void)std::snprintf(identify, sizeof(identify), "%u", rank);
        // The rank's decimal text becomes the identify string for the cluster lookup and for the
        // new communicator.
        return RimoInitCpuCommByString(clusterInfoMem, identify, timeOut);
    });
}
