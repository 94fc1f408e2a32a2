// Start-up and teardown of the embedding service's client/server communicator, and the
// two questions whether the process holds a world base communicator.
//
// PelkInitCsComm has two roads, chosen by the context's initialised flag: without an
// initialised world it builds a communicator of its own (PelkRPCInitComm) and hands it
// to the caller; with one it starts the world's RPC communicator and then runs the
// client/server init kernel.  Start-ups hold RimoInitMutex, like every initialisation,
// so that they do not interleave their writes into the process context.
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>

#include "comm/pelk_comm_base.h"
#include "common/pelk_boundary.h"
#include "common/pelk_elapsed.h"
#include "common/pelk_log.h"
#include "common/rimo_init_mutex.h"
#include "core/external_input.h"
#include "core/rank_consistency_checker.h"
#include "core/rimo_context.h"
#include "core/rimo_group.h"
#include "core/rimo_init_support.h"
#include "core/role_table.h"
#include "es/pelk_comm_rpc.h"
#include "infra/device_family.h"
#include "infra/device_mem.h"
#include "infra/dl_functions.h"
#include "infra/net/ra_function.h"
#include "infra/stream.h"
#include "kernels/host_kernels.h"
#include "pelk/pelk_cs_init_param.h"
#include "pelk/pelk_es_api.h"
#include "runtime/orla_kernel.h"
#include "runtime/orla_runtime.h"
#include "securec/securec.h"

namespace pelk {
namespace {

using Clock = std::chrono::steady_clock;

// Elapsed microseconds since t1 less three clock reads, each costing t2 - t1.
long long TakeTimeUs(Clock::time_point t1, Clock::time_point t2) {
    // Nanoseconds from t1 up to this call.
    const long long total =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t1).count();
    const long long read = std::chrono::duration_cast<std::chrono::nanoseconds>(t2 - t1).count();
    // Both terms are truncated to microseconds separately. For example, total 5,400,000 ns and
    // read 200 ns give 5400 - 600/1000 = 5400 - 0 = 5400 us.
    return total / 1000 - (3 * read) / 1000;
}

// Forgets the plain pointers of the context that name `comm`.
void ForgetRpcComm(RimoInfoTag &ctx, const PelkCommBase *comm) {
    // A null communicator clears nothing.
    if (comm == nullptr) {
        return;
    }
    // Each context pointer is cleared only if it names this communicator, so a different
    // communicator recorded there stays.
    if (ctx.params.rpcComm == comm) {
        ctx.params.rpcComm = nullptr;
    }
    if (ctx.pRpcComm == comm) {
        ctx.pRpcComm = nullptr;
    }
}

// The failure of PelkRPCInitComm after its argument checks: the summary line, then the
// communicator made so far (or none) is finalized and forgotten.
PelkResult ClusterInfoFailed(RimoInfoTag &ctx, PelkCommBase *comm, PelkResult ret) {
    // Failures that happen before any communicator exists pass null, which PelkFinalizeCsComm
    // accepts with a warning and PELK_OK.
    PELK_ERROR("[Init][CommClusterInfo]HeterogCommClusterInfto failed, return[0x%016llx]",
               PelkLibErrNo(ret));
    ForgetRpcComm(ctx, comm);
    (void)PelkFinalizeCsComm(comm);
    return ret;
}

// The steps of PelkInitCsComm after the uninitialised road's communicator exists or the
// initialised road's one was found.  `csComm` is the communicator the client/server
// start-up runs on.
PelkResult StartClientServer(RimoInfoTag &ctx, const char *rankTableM, uint32_t rankId,
                             const char *roleTable, PelkCommBase *csComm) {
    // The role table is parsed first on both roads; a bad role table stops the start-up before
    // anything else runs.
    RoleTableInfoTag roles;
    PelkResult ret = CfgGetRoleTableInfo(roleTable, roles);
    if (ret != PELK_OK) {
        PELK_ERROR("[Init][Result]errNo[0x%016llx] cfg get roletable[%s] info error:rankId[%d]",
                   PelkPublicErrNo(ret), roleTable, rankId);
        return ret;
    }
    // Uninitialised road: it loads the heterogeneous dynamic functions, checks role and rank
    // consistency, and runs CsInit. No init kernel is launched.
    if (!ctx.isRimoInit) {
        ret = DlBrelFunction::GetInstance().DlBrelFunctionHeterogInit();
        if (ret != PELK_OK) {
            PELK_ERROR("[Init]errNo[0x%016llx] DlBrelFunctionHeterogInit error:rankId[%d]",
                       PelkPublicErrNo(ret), rankId);
            return ret;
        }
        ret = CheckRoleAndRankConsistent(roles, ctx.params, ctx.rankTable);
        if (ret != PELK_OK) {
            PELK_ERROR("[Init]errNo[0x%016llx] CheckRoleAndRankConsistent info error:rankId[%d]",
                       PelkPublicErrNo(ret), rankId);
            return ret;
        }
        ret = csComm->CsInit(roles);
        if (ret != PELK_OK) {
            PELK_ERROR("[Init][Result]errNo[0x%016llx]pelk csComm init error",
                       PelkPublicErrNo(ret));
        }
        return ret;
    }
    // Initialised road: it checks consistency against the world context, runs CsInit on the
    // world's RPC communicator, then launches the client/server init kernel.
    ret = CheckRoleAndRankConsistent(roles, ctx.params, ctx.rankTable);
    if (ret != PELK_OK) {
        PELK_ERROR("[Init]errNo[0x%016llx] CheckRoleAndRankConsistent info error:rankId[%d]",
                   PelkPublicErrNo(ret), rankId);
        return ret;
    }
    ret = csComm->CsInit(roles);
    if (ret != PELK_OK) {
        PELK_ERROR("[Init]errNo[0x%016llx] CsInit error:rankId[%d]", PelkPublicErrNo(ret), rankId);
        return ret;
    }
    // On a NoraP device the kernel launch is skipped and CsInit alone completes the start-up.
    if (IsNoraPDevice()) {
        return PELK_OK;
    }
    ret = LoadFennCsInitTask(rankTableM, rankId);
    if (ret != PELK_OK) {
        PELK_ERROR("[Init][Result]errNo[0x%016llx]pelk csComm init error", PelkPublicErrNo(ret));
    }
    return ret;
}

}  // namespace
}  // namespace pelk

using namespace pelk;

// *comm is written only on the uninitialised road. There it gets the new communicator on success
// and null on failure; on the initialised road it is left as the caller passed it.
PelkResult PelkInitCsComm(const char *rankTableM, uint32_t rankId, const char *roleTable,
                          uint64_t reserved, PelkCommBase **comm) try {
    (void)reserved;
    PELK_CHK_PTR(rankTableM);
    PELK_CHK_PTR(roleTable);
    PELK_CHK_PTR(comm);
    PELK_RUN_INFO("Entry-PelkInitCsComm, rankId[%d] rankTableM len[%u].", rankId,
                  static_cast<uint32_t>(strlen(rankTableM)));
    const auto start = Clock::now();
    // Held through the whole call, including the failure cleanup and RimoDestroy.
    MutexLock lock(RimoInitMutex());
    RimoInfoTag &ctx = RimoGetCtxKivInfo();

    PelkCommBase *csComm = nullptr;
    // Shared ownership keeps the world communicator alive while csComm points into it during the
    // start-up.
    std::shared_ptr<PelkCommBase> world;  // the initialised road's communicator, held
    if (!ctx.isRimoInit) {
        PELK_RUN_INFO("[Init][CsComm]Rimo is uninitialized, Entry PelkInitComm!!!");
        // PS mode with value 1. In PS mode PelkRPCInitComm leaves every rank's devicePhyId as
        // parsed.
        const TagPelkCommAttr attr{PELK_MODE_PS, 1};
        const PelkResult ret = PelkRPCInitComm(rankTableM, rankId, &attr, comm, ctx);
        if (ret != PELK_OK) {
            PELK_TRACE_RET(ret);
            *comm = nullptr;  // PelkRPCInitComm has already undone its own work
            return ret;
        }
        csComm = *comm;
    } else {
        PELK_RUN_INFO("[Init][CsComm]Rimo is initialized!!!");
        world = ctx.pCommBase;
        if (world == nullptr) {
            PELK_ERROR("[Init][CsComm]the initialised world has no base communicator");
            return PELK_E_PTR;
        }
        // Only an RPC communicator can carry the client/server start-up; any other kind of world
        // communicator gives PELK_E_UNSUPPORTED.
        if (dynamic_cast<PelkCommRpc *>(world.get()) == nullptr) {
            PELK_ERROR(
                "[Init][CsComm]errNo[0x%016llx] the world communicator is not of the RPC kind",
                PelkPublicErrNo(PELK_E_UNSUPPORTED));
            return PELK_E_UNSUPPORTED;
        }
        csComm = world.get();
    }

    // Loaded on both roads before the start-up steps.
    PelkResult ret = DlTavsFunction::GetInstance().DlTavsFunctionInit();
    const bool tableLoaded = ret == PELK_OK;
    if (tableLoaded) {
        ret = StartClientServer(ctx, rankTableM, rankId, roleTable, csComm);
        if (ret != PELK_OK) {
            PELK_ERROR("[Init][Result]pelk csComm init failed, rank[%u], return[%lld]",
                       ctx.params.rank, static_cast<long long>(PelkPublicErrNo(ret)));
        }
    } else {
        PELK_TRACE_RET(ret);
    }
    if (ret != PELK_OK) {
        // This call drops its reference before the world may be destroyed below.
        world.reset();
        if (ctx.isRimoInit) {
            // A table that did not load leaves the world as the caller started it.
            if (tableLoaded) {
                // Only a failed start-up after the table loaded destroys the initialised world.
                RimoDestroy();
            }
        } else {
            // The communicator this call made goes, and nothing keeps its address.
            ForgetRpcComm(ctx, *comm);
            (void)PelkFinalizeCsComm(*comm);
            *comm = nullptr;
        }
        return ret;
    }
    PELK_RUN_INFO(
        "[PELK_TRACE]pelk init cs comm success,take time [%lld]us, rankTableAddr[%p], rank[%d]",
        ElapsedUs(start), static_cast<const void *>(rankTableM), rankId);
    return PELK_OK;
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}

// Parses the rank table into the context and builds a PelkCommRpc named by the table's
// collectiveId, or by the generated comm id when that is empty. It initialises the communicator,
// hands it out through *comm and records it as pRpcComm. Failures after the communicator exists
// finalize it through ClusterInfoFailed.
PelkResult PelkRPCInitComm(const char *rankTableM, uint32_t rank, const TagPelkCommAttr *attr,
                           PelkCommBase **comm, RimoInfoTag &ctx) try {
    // Two clock reads in a row give the cost of one read, which TakeTimeUs subtracts three times.
    const Clock::time_point t1 = Clock::now();
    const Clock::time_point t2 = Clock::now();
    PELK_CHK_PTR(rankTableM);
    PELK_CHK_PTR(comm);
    PELK_CHK_PTR(attr);
    // Written into the context before any later step can fail, and not restored on failure.
    ctx.params.isHeterogComm = true;
    ctx.params.workmode = attr->mode;
    PELK_RUN_INFO("Entry-PelkRPCInitComm:clusterInfo, rank[%u]", rank);
    // Q_CPU mode skips loading the RA functions.
    if (attr->mode != PELK_MODE_Q_CPU) {
        PELK_CHK(DlRaFunction::GetInstance().DlRaFunctionInit());
    }
    PelkResult ret = InitExternalInput();
    if (ret == PELK_OK) {
        ret = InitExternalInputHeterog();
    }
    if (ret != PELK_OK) {
        PELK_ERROR("[Init][PelkComm]errNo[0x%016llx] init external input error", PelkLibErrNo(ret));
        return ClusterInfoFailed(ctx, nullptr, ret);
    }
    ret = PelkParseRanktable(rankTableM, std::to_string(rank), ctx.params, ctx.rankTable);
    if (ret != PELK_OK) {
        PELK_ERROR("[Init][PelkComm]errNo[0x%016llx] pelk analysis ranktable info error:rank [%u]",
                   PelkLibErrNo(ret), rank);
        return ClusterInfoFailed(ctx, nullptr, ret);
    }
    // No communicator exists yet, so this failure returns PELK_E_INNER directly.
    if (RimoGenerateCommId(ctx.params) != PELK_OK) {
        PELK_ERROR("[Init][OtherInfo]errNo[0x%016llx] generate CommId error",
                   PelkLibErrNo(PELK_E_INNER));
        return PELK_E_INNER;
    }
    // In modes other than PS and Q_CPU, attr->value becomes the devicePhyId of this rank's entry.
    // Only the first entry with this rank id is changed.
    if (attr->mode != PELK_MODE_PS && attr->mode != PELK_MODE_Q_CPU) {
        for (tagRankInfo &entry : ctx.rankTable.rankList) {
            if (entry.rankId == rank) {
                entry.deviceInfo.devicePhyId = static_cast<int32_t>(attr->value);
                break;
            }
        }
    }
    const std::string identifier = ctx.rankTable.collectiveId.empty()
                                       ? std::string(ctx.params.commId)
                                       : ctx.rankTable.collectiveId;
    // A failed allocation gives PELK_E_PTR and leaves rpcComm as it was.
    PelkCommRpc *created = new (std::nothrow) PelkCommRpc(0, 0, identifier);
    if (created == nullptr) {
        PELK_NULL_LINE_IN(__func__, "pCommBase");
        return PELK_E_PTR;
    }
    // Recorded before init so that if init fails, ForgetRpcComm finds and clears it before
    // PelkFinalizeCsComm deletes it.
    ctx.params.rpcComm = created;
    ctx.params.attr = *attr;
    ret = created->init(ctx.params, ctx.rankTable);
    if (ret != PELK_OK) {
        PELK_ERROR("[Init][PelkComm]errNo[0x%016llx] HeterogComm init error", PelkLibErrNo(ret));
        return ClusterInfoFailed(ctx, created, ret);
    }
    ret = ShowRanktableConfigInfo(ctx.rankTableShowFlag, ctx.params, ctx.rankTable);
    if (ret != PELK_OK) {
        PELK_ERROR("[Init][PelkComm]errNo[0x%016llx] put ranktable info error", PelkLibErrNo(ret));
        return ClusterInfoFailed(ctx, created, ret);
    }
    *comm = created;
    // pRpcComm is set only on success. The caller owns the communicator through *comm and ends it
    // with PelkFinalizeCsComm.
    ctx.pRpcComm = created;
    PELK_RUN_INFO(
        "PelkRPCInitComm success,take time [%lld]us, collectiveId[%s], rankSize[%u], rank[%u]",
        TakeTimeUs(t1, t2), created->GetIdentifier().c_str(), ctx.rankTable.rankNum, rank);
    return PELK_OK;
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}

// Launches the KytoCsInit kernel with a parameter block holding the parameter-server ranks, the
// rank table text, this rank id and the address of a device word. After the stream completes, it
// reads the device process id the kernel wrote back and gives it to the world communicator.
PelkResult LoadFennCsInitTask(const char *rankTableM, uint32_t rankId) try {
    PELK_RUN_INFO("Enter into LoadFennCsInitTask rankId[%d]", rankId);
    PELK_CHK_PTR(rankTableM);
    const std::shared_ptr<PelkCommBase> world = RimoGetCtxKivInfo().pCommBase;
    if (world == nullptr) {
        PELK_NULL_LINE_IN(__func__, "pCommBase");
        return PELK_E_PTR;
    }
    // The stream, the device word and the block are released on every way out.
    Stream stream(StreamType::STREAM_TYPE_ONLINE, false);
    if (stream.ptr() == nullptr) {
        PELK_NULL_LINE_IN(__func__, "stream");
        return PELK_E_PTR;
    }
    DeviceMem pidMem = DeviceMem::alloc(sizeof(int32_t), false);
    if (pidMem.ptr() == nullptr) {
        PELK_NULL_LINE_IN(__func__, "devicePidMem");
        return PELK_E_PTR;
    }
    std::unique_ptr<KytoCsInitParam> block(new KytoCsInitParam());  // zero-filled
    block->enableEntryLog = GetExternalInputPelkEnableEntryLog() ? 1 : 0;

    std::map<uint32_t, uint32_t> psMap;
    PELK_CHK(world->GetPsMap(psMap));
    // More servers than psRankId holds are refused before any slot is written.
    if (psMap.size() > PELK_CS_INIT_MAX_PS) {
        PELK_ERROR("[Init][CsComm]parameter server num[%zu] is bigger than [%u]", psMap.size(),
                   PELK_CS_INIT_MAX_PS);
        return PELK_E_BAD_PARAM;
    }
    // Servers by dense index: their place in the order of their ids.
    uint32_t index = 0;
    // The map iterates in ascending key order and stores the values. For example, {5:12, 2:7}
    // gives psRankId[0]=7, psRankId[1]=12 and psNum 2.
    for (const auto &server : psMap) {
        block->psRankId[index++] = server.second;
    }
    block->psNum = index;
    // A rank table longer than rankTableText can hold with its NUL makes strcpy_s fail, which is
    // returned as PELK_E_INNER.
    const errno_t copied = strcpy_s(block->rankTableText, sizeof(block->rankTableText), rankTableM);
    if (copied != EOK) {
        PELK_ERROR("[Init][CsComm] str copy fail. return[%d]", copied);
        return PELK_E_INNER;
    }
    block->rankId = rankId;
    // The kernel receives the device word's address as a 64-bit integer and writes its process id
    // there.
    block->devicePidAddr = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(pidMem.ptr()));

    const OrlaKernelLaunchNames names = {pelk_kernels::kKernelLibraryName, "KytoCsInit", "CsInit"};
    PELK_CHK(orlaQcpuKernelLaunch(&names, 1, block.get(), sizeof(KytoCsInitParam), nullptr,
                                  stream.ptr()));
    // The stream must finish before the copy back; otherwise devicePid could be read before the
    // kernel has written it.
    PELK_CHK(pelkStreamSynchronize(stream.ptr()));
    int32_t devicePid = 0;
    PELK_CHK(orlaDrvMemCpy(&devicePid, sizeof(devicePid), pidMem.ptr(), sizeof(devicePid)));
    PELK_CHK(world->SetDevicePid(devicePid));
    return PELK_OK;
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}

// A null communicator is accepted with a warning, and the world's communicator is refused. Any
// other communicator is always forgotten by the context and deleted, even when the rank queries
// failed; the query failure is then returned after the delete.
PelkResult PelkFinalizeCsComm(PelkCommBase *comm) try {
    const Clock::time_point t1 = Clock::now();
    const Clock::time_point t2 = Clock::now();
    if (comm == nullptr) {
        PELK_WARNING("[Destroy][PelkHeterogComm]An empty comm given, skip destroy.");
        return PELK_OK;
    }
    PELK_RUN_INFO("Entry-PelkFinalizeCsComm: comm[%p].", static_cast<void *>(comm));
    if (RimoGetCtxKivInfo().pCommBase.get() == comm) {
        // The world's communicator is the context's to end (RimoDestroy), not the caller's.
        PELK_ERROR("[Finalize][PelkComm]errNo[0x%016llx] comm[%p] is the world communicator",
                   PelkLibErrNo(PELK_E_BAD_PARAM), static_cast<void *>(comm));
        return PELK_E_BAD_PARAM;
    }
    uint32_t rank = 0xFFFFFFFFU;
    uint32_t rankSize = 0;
    PelkResult ret = comm->GetUserRank(rank);
    if (ret != PELK_OK) {
        PELK_ERROR("[Finalize][PelkComm]errNo[0x%016llx] get user rank error.", PelkLibErrNo(ret));
    } else {
        ret = comm->GetRankSize(rankSize);
        if (ret != PELK_OK) {
            PELK_ERROR("[Finalize][PelkComm]errNo[0x%016llx] get rank size error.",
                       PelkLibErrNo(ret));
        }
    }
    // Copied before the delete, because the success line is logged afterwards.
    const std::string identifier = comm->GetIdentifier();
    // Clears the consistency checker's instance 255 before the communicator goes.
    RankConsistentcyChecker::GetInstance(255).Clear();
    // Clears the context's plain pointers before the delete, so the context never names a freed
    // communicator.
    ForgetRpcComm(RimoGetCtxKivInfo(), comm);
    delete comm;
    if (ret != PELK_OK) {
        PELK_ERROR("[Finalize][PelkComm]PelkFinalizeCsComm failed, return[0x%016llx].",
                   PelkLibErrNo(ret));
        return ret;
    }
    PELK_RUN_INFO(
        "PelkFinalizeCsComm success, take time [%lld]us, collectiveId[%s], rankSize[%u], rank[%u].",
        TakeTimeUs(t1, t2), identifier.c_str(), rankSize, rank);
    return PELK_OK;
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}

PelkResult RimoRpcGetInitStatus(bool &status) try {
    // True when a world base communicator exists, whatever isRimoInit says.
    status = RimoGetCtxKivInfo().pCommBase != nullptr;
    PELK_INFO("Get Rimo Init Status: [%d]", status ? 1 : 0);
    return PELK_OK;
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}

// The group is ignored, so every group name gets the same answer as RimoRpcGetInitStatus.
bool RimoIsRpcComm(const char *group) {
    (void)group;
    return RimoGetCtxKivInfo().pCommBase != nullptr;
}
