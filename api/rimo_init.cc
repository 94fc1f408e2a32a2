// World initialisation from a rank-table text.
#include <cstdio>
#include <memory>
#include <new>
#include <string>

#include "api/rimo_internal.h"
#include "comm/pelk_comm_base.h"
#include "common/pelk_boundary.h"
#include "common/pelk_log.h"
#include "core/cluster_info.h"
#include "core/external_input.h"
#include "core/pelk_comm.h"
#include "core/rimo_check.h"
#include "core/rimo_context.h"
#include "core/rimo_group.h"
#include "core/rimo_init_support.h"
#include "cpu/pelk_comm_cpu.h"
#include "es/pelk_comm_rpc.h"
#include "infra/dl_functions.h"
#include "pelk/pelk_constants.h"
#include "pelk/rimo_api.h"
#include "runtime/orla_runtime.h"

namespace pelk {

// The function-local static is built once on the first call, so every caller locks the same mutex;
// RimoInit and RimoInitByString both hold it around RimoInitLocked.
std::mutex &RimoInitMutex() {
    static std::mutex *m = new std::mutex();  // never freed: initialisation may race exit
    return *m;
}

namespace {

// The failure tail of RimoInit: the summary line, then the core library's teardown of
// whatever the failed steps left in the context.
PelkResult InitFailed(RimoInfoTag &ctx, int32_t deviceId, PelkResult ret) {
    // The device id is 0 when the failure came before the device was queried, or in CPU workmode.
    PELK_ERROR(
        "[Init][Result]rimo init failed, rankNum[%u], rank[%u], server[%s], device[%d], "
        "return[0x%016llx]",
        ctx.rankTable.rankNum, ctx.params.rank, ctx.params.serverId.c_str(), deviceId,
        PelkPublicErrNo(ret));
    // Teardown runs before the error is returned, so each caller of this tail only has to return
    // its result.
    RimoDestroy();
    return ret;
}

// Creates the world communicator of the kind and puts it into its slot; false when the
// allocation failed (the slot is then empty).
bool CreateWorldComm(RimoInfoTag &ctx, uint32_t workmode) {
    // RPC and CPU workmodes fill only the base slot, and all other workmodes fill only the device
    // slot.
    if (workmode == PELK_WORKMODE_RPC || workmode == PELK_WORKMODE_CPU) {
        PelkCommBase *comm = nullptr;
        if (workmode == PELK_WORKMODE_RPC) {
            // With nothrow new, a failed allocation yields null instead of throwing, and resetting
            // the slot with null leaves it empty for the check below.
            comm = new (std::nothrow) PelkCommRpc(0, 0, PELK_WORLD_GROUP);
        } else {
            comm = new (std::nothrow) PelkCommCpu(0, 0, PELK_WORLD_GROUP);
        }
        ctx.pCommBase.reset(comm);
        if (ctx.pCommBase == nullptr) {
            PELK_ERROR("[Init][Result]rimoInfo.pCommBase is null,                create failed");
            return false;
        }
        return true;
    }
    ctx.pComm.reset(new (std::nothrow) pelkComm(0, 0, PELK_WORLD_GROUP));
    if (ctx.pComm == nullptr) {
        PELK_ERROR("[Init][Result]rimoInfo.pComm is null,                create failed");
        return false;
    }
    return true;
}

// The lines of the shared initialisation name the exported function it is the body of.
constexpr const char RIMO_INIT[] = "RimoInit";

}  // namespace

PelkResult RimoInitLocked(const char *rankTableM, const char *identify, uint32_t workmode) try {
    // Auto-tune mode is cleared first, so group aborts after this initialisation take their full
    // path and do not return early.
    RimoGetCtxAutoTuneMode()->store(0);
    RimoInfoTag &ctx = RimoGetCtxKivInfo();
    PELK_CHK_PTR_IN(RIMO_INIT, rankTableM);
    PELK_CHK_PTR_IN(RIMO_INIT, identify);
    // If either slot is set, a world already exists; the repeat call is refused without teardown,
    // so that world stays in place.
    if (ctx.pComm != nullptr || ctx.pCommBase != nullptr) {
        PELK_ERROR(
            "[Init][Result]errNo[0x%016llx] identify[%s],        multiple initialization "
            "is not supported",
            PelkPublicErrNo(PELK_E_NOT_READY), identify);
        return PELK_E_NOT_READY;
    }
    ctx.params.workmode = workmode;
    int32_t deviceId = 0;

    PelkResult ret = InitRimoMiscInfo(ctx.params, rankTableM);
    if (ret != PELK_OK) {
        PELK_ERROR("[Init][Result]errNo[0x%016llx] init other Info.", PelkPublicErrNo(ret));
        return InitFailed(ctx, deviceId, ret);
    }

    // CPU workmode keeps deviceType DEV_TYPE_CPU and deviceId 0 and skips every device query.
    DevType deviceType = DEV_TYPE_CPU;
    if (workmode != PELK_WORKMODE_CPU) {
        ret = orlaGetDevice(deviceId);
        if (ret != PELK_OK) {
            return InitFailed(ctx, deviceId, ret);
        }
        PELK_CHK_IN(RIMO_INIT, orlaGetDeviceType(deviceType));
        (void)RimoCheckrtMemcpyAddrAsync();
    }

    // The cluster info is parsed into the context's params and rank table, and every later step
    // reads them from there.
    ret = CfgGetClusterInfo(std::string(rankTableM), std::string(identify), ctx.params,
                            ctx.rankTable, deviceType);
    if (ret != PELK_OK) {
        PELK_ERROR("[Init][Result]errNo[0x%016llx] cfg get ranktable[%p] info error: identify[%s]",
                   PelkPublicErrNo(ret), rankTableM, identify);
        return InitFailed(ctx, deviceId, ret);
    }

    if (workmode != PELK_WORKMODE_CPU) {
        // The heterogeneous external input is loaded only for multi-server tables on device types
        // 1 and 3.
        if (ctx.rankTable.serverNum != 1 &&
            (deviceType == DEV_TYPE_1 || deviceType == DEV_TYPE_3)) {
            PELK_CHK_IN(RIMO_INIT, InitExternalInputHeterog());
        }
        PELK_CHK_IN(RIMO_INIT, DlBrelFunction::GetInstance().DlBrelFunctionInit());
    }

    if (!CreateWorldComm(ctx, workmode)) {
        return PELK_E_PTR;
    }
    // isBase matches the split in CreateWorldComm, so the slot dereferenced here is the one just
    // filled.
    const bool isBase = workmode == PELK_WORKMODE_RPC || workmode == PELK_WORKMODE_CPU;
    ret = isBase ? ctx.pCommBase->init(ctx.params, ctx.rankTable)
                 : ctx.pComm->init(ctx.params, ctx.rankTable);
    if (ret != PELK_OK) {
        PELK_ERROR("[Init][Result]errNo[0x%016llx] pelkComm init error", PelkPublicErrNo(ret));
        return InitFailed(ctx, deviceId, ret);
    }
    std::string identifier = isBase ? ctx.pCommBase->GetIdentifier() : ctx.pComm->GetIdentifier();

    ret = ShowRanktableConfigInfo(ctx.rankTableShowFlag, ctx.params, ctx.rankTable);
    if (ret != PELK_OK) {
        PELK_ERROR("[Init][Result]errNo[0x%016llx] put ranktable info error", PelkPublicErrNo(ret));
        return InitFailed(ctx, deviceId, ret);
    }
    if (workmode != PELK_WORKMODE_CPU) {
        ret = InitWorkflowMode(0);
        if (ret != PELK_OK) {
            PELK_ERROR("[Init][Result]errNo[0x%016llx] init work flow mode error",
                       PelkLibErrNo(ret));
            return InitFailed(ctx, deviceId, ret);
        }
    }
    // Backlogged groups are flushed only after the world communicator is initialised and, outside
    // CPU workmode, the work-flow mode is set.
    ret = RimoFlushBackloggedGroups();
    if (ret != PELK_OK) {
        PELK_ERROR("[Init][Result]errNo[0x%016llx] create backlogged group failed",
                   PelkPublicErrNo(ret));
        return InitFailed(ctx, deviceId, ret);
    }
    // The identifier is read again after the backlogged groups are flushed, and this value is
    // passed to RimoSetGroupTopoInfo along with the world's rank count.
    identifier = isBase ? ctx.pCommBase->GetIdentifier() : ctx.pComm->GetIdentifier();
    ret = RimoSetGroupTopoInfo(identifier, ctx.rankTable.rankNum);
    if (ret != PELK_OK) {
        PELK_ERROR("[Init][Result]errNo[0x%016llx] SetGroupTopoInfo error, group[%s]",
                   PelkPublicErrNo(ret), identifier.c_str());
        return InitFailed(ctx, deviceId, ret);
    }
    return PELK_OK;
} catch (...) {
    // Whatever the steps left in the context goes, as after a failed step.
    return InitFailed(RimoGetCtxKivInfo(), 0, PelkCaughtAtBoundary(RIMO_INIT));
}

}  // namespace pelk

using namespace pelk;

PelkResult RimoInit(const char *rankTableM, const char *identify, uint32_t workmode) try {
    // The mutex serialises initialisations, so two callers cannot both pass the repeat check in
    // RimoInitLocked.
    std::lock_guard<std::mutex> lock(RimoInitMutex());
    return RimoInitLocked(rankTableM, identify, workmode);
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}

PelkResult RimoInitByString(const char *rankTableM, const char *identify, uint32_t workmode) try {
    RimoInfoTag &ctx = RimoGetCtxKivInfo();
    PELK_CHK_PTR(rankTableM);
    PELK_CHK_PTR(identify);
    const auto start = std::chrono::steady_clock::now();
    // The external input, environment configuration and cluster-info check all run before the init
    // mutex is taken.
    PELK_CHK(InitExternalInput());
    PELK_CHK(InitEnvConfig());
    PELK_CHK(RimoCheckInitClusterInfo(rankTableM, identify));
    PELK_RUN_INFO("Entry-RimoInitByString, identify[%s]", identify);

    std::lock_guard<std::mutex> lock(RimoInitMutex());
    const PelkResult ret = RimoInitLocked(rankTableM, identify, workmode);
    if (ret != PELK_OK) {
        PELK_ERROR(
            "[RimoInitByString]errNo[0x%016llx] rankTable[%p] identify[%s] rimo init failed.",
            PelkLibErrNo(ret), rankTableM, identify);
        return ret;
    }
    // isRimoInit is set only on this path; RimoInit leaves it as it was.
    ctx.isRimoInit = true;
    PELK_RUN_INFO(
        "[PELK_TRACE]rimo init by string success,take time [%lld]us, rankTableAddr[%p], "
        "rankNum[%u], rank[%u]",
        ElapsedUs(start), rankTableM, ctx.rankTable.rankNum, ctx.params.rank);
    return PELK_OK;
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}

PelkResult RimoInitByRankTable(const char *rankTable, uint32_t rankId) try {
    // Sixteen chars hold any uint32_t in decimal: at most ten digits plus the terminator, e.g.
    // 4294967295.
    char identify[16] = {};
    (void)std::snprintf(identify, sizeof(identify), "%u", rankId);
    // The rank id becomes the identify text, and this path always starts the world in CPU
    // workmode.
    return RimoInitByString(rankTable, identify, PELK_WORKMODE_CPU);
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}

PelkResult RimoGetInitStatus(bool *status) try {
    // Only the device communicator slot is read, so a world of RPC or CPU workmode, which is held
    // in pCommBase, reports false.
    PELK_CHK_PTR(status);
    *status = RimoGetCtxKivInfo().pComm != nullptr;
    PELK_INFO("Get Rimo Init Status: [%d]", *status ? 1 : 0);
    return PELK_OK;
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}
