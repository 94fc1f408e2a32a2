// Forwarders to a group's or a graph-mode handle's device communicator, the topology
// and remote-access queries, and the paired-lookup record check.
#include <memory>
#include <string>
#include <vector>

#include "api/rimo_mgmt_internal.h"
#include "comm/pelk_comm_base.h"
#include "common/pelk_boundary.h"
#include "core/process_settings.h"
#include "core/remote_access.h"
#include "core/rimo_context.h"
#include "core/rimo_group.h"
#include "pelk/pelk_constants.h"
#include "pelk/rimo_cpu_api.h"
#include "pelk/rimo_mgmt_api.h"

using namespace pelk;

// ---- By handle. ----

PelkResult PelkCommSetAttachedStream(int64_t opBaseRimo, const std::vector<void *> &streams) try {
    // A zero handle is reported as a null pointer before the handle check runs, and the message
    // names pelkComm as that pointer.
    if (opBaseRimo == 0) {
        PELK_ERROR("[%s]errNo[0x%016llx]ptr [%s] is nullptr, return PELK_E_PTR", __func__,
                   PelkLibErrNo(PELK_E_PTR), "pelkComm");
        return PELK_E_PTR;
    }
    // Binds `comm` from the handle for the forwarded call.
    PELK_CHK_HANDLE(comm, opBaseRimo);
    PELK_CHK(comm->SetAttachedStream(streams));
    return PELK_OK;
} catch (...) {
    // Any exception from the forwarded call becomes a result code here and does not cross the API
    // boundary; every function in this file ends the same way.
    return PelkCaughtAtBoundary(__func__);
}

PelkResult PelkCommSetGlobalWorkSpace(int64_t opBaseRimo,
                                      std::vector<void *> &globalWorkSpaceAddr) try {
    // Unlike the stream setter, this function gives a zero handle no separate message and leaves
    // it to the handle check.
    PELK_CHK_HANDLE(comm, opBaseRimo);
    PELK_CHK(comm->SetGlobalWorkSpace(globalWorkSpaceAddr));
    return PELK_OK;
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}

PelkResult PelkCommGetandClearOverFlowTasks(int64_t opBaseRimo,
                                            std::vector<PelkDumpInfo> &taskList) try {
    PELK_CHK_HANDLE(comm, opBaseRimo);
    PELK_CHK(comm->GetandClearOverFlowTasks(taskList));
    return PELK_OK;
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}

PelkResult PelkCommSupportDeterministicOptim(int64_t opBaseRimo, bool &isDeterministicOptim) try {
    PELK_CHK_HANDLE(comm, opBaseRimo);
    PELK_CHK(comm->SupportDeterministicOptim(isDeterministicOptim));
    return PELK_OK;
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}

PelkResult PelkCommSetQosCfg(int64_t opBaseRimo, uint32_t qosCfg) try {
    PELK_CHK_HANDLE(comm, opBaseRimo);
    PELK_CHK(comm->SetQosCfg(qosCfg));
    return PELK_OK;
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}

PelkResult PelkCommResetQosCfg(int64_t opBaseRimo) try {
    PELK_CHK_HANDLE(comm, opBaseRimo);
    PELK_CHK(comm->ResetQosCfg());
    return PELK_OK;
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}

PelkResult PelkCommGraphClearQvecSyncBuf(int64_t opBaseRimo, bool sync) try {
    // A zero handle means there is nothing to clear and counts as success, so callers may pass an
    // empty graph handle.
    if (opBaseRimo == 0) {
        return PELK_OK;
    }
    PELK_CHK_HANDLE(comm, opBaseRimo);
    PELK_CHK(comm->ClearQvecSyncBuf(sync));
    return PELK_OK;
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}

PelkResult PelkReStartVnic(int64_t opBaseRimo) try {
    if (opBaseRimo == 0) {
        PELK_ERROR("[PelkReStartVnic]rimoInfo.pComm is null");
        return PELK_E_PTR;
    }
    PELK_CHK_HANDLE(comm, opBaseRimo);
    // The restart uses the process-wide parameters and rank table from the context, not anything
    // held by the handle.
    const RimoInfoTag &ctx = RimoGetCtxKivInfo();
    PELK_CHK(comm->ReStartVnic(ctx.params, ctx.rankTable));
    return PELK_OK;
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}

// ---- By group name. ----

PelkResult RimoSetAttachedStream(const char *group, const std::vector<void *> &streams) try {
    std::shared_ptr<pelkComm> comm;
    // A null group name selects the world group. A failed lookup only logs a warning and returns
    // success, so a group without a device communicator passes silently.
    if (RimoGetCommByGroup(group == nullptr ? PELK_WORLD_GROUP : group, comm) != PELK_OK) {
        PELK_WARNING("[RimoSetAttachedStream] PelkCommBase now don't support set attached stream");
        return PELK_OK;
    }
    PELK_CHK(comm->SetAttachedStream(streams));
    return PELK_OK;
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}

PelkResult RimoSetGlobalWorkSpace(const char *group, std::vector<void *> &globalWorkSpaceAddr) try {
    std::shared_ptr<pelkComm> comm;
    // The group name is passed on as given, and a failed lookup is returned to the caller.
    PELK_CHK(RimoGetCommByGroup(group, comm));
    PELK_CHK(comm->SetGlobalWorkSpace(globalWorkSpaceAddr));
    return PELK_OK;
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}

PelkResult RimoGetandClearOverFlowTasks(const char *group,
                                        std::vector<PelkDumpInfo> &taskList) try {
    std::shared_ptr<pelkComm> comm;
    PELK_CHK(RimoGetCommByGroup(group, comm));
    PELK_CHK(comm->GetandClearOverFlowTasks(taskList));
    return PELK_OK;
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}

PelkResult RimoSupportDeterministicOptim(const char *group, bool &isDeterministicOptim) try {
    std::shared_ptr<pelkComm> comm;
    PELK_CHK(RimoGetCommByGroup(group, comm));
    PELK_CHK(comm->SupportDeterministicOptim(isDeterministicOptim));
    return PELK_OK;
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}

PelkResult RimoGetMirzLinkNum(const char *group, uint32_t &linkNum) try {
    std::shared_ptr<pelkComm> comm;
    PELK_CHK(RimoGetCommByGroup(group, comm));
    PELK_CHK(comm->GetMirzLinkNum(linkNum));
    return PELK_OK;
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}

PelkResult RimoSetQosCfg(const char *group, uint32_t qosCfg) try {
    std::shared_ptr<pelkComm> comm;
    PELK_CHK(RimoGetCommByGroup(group, comm));
    PELK_CHK(comm->SetQosCfg(qosCfg));
    return PELK_OK;
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}

PelkResult RimoResetQosCfg(const char *group) try {
    std::shared_ptr<pelkComm> comm;
    PELK_CHK(RimoGetCommByGroup(group, comm));
    PELK_CHK(comm->ResetQosCfg());
    return PELK_OK;
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}

PelkResult RimoClearQvecSyncBuf(const char *group, bool sync) try {
    // A null name is an error here, while a name with no device communicator returns success with
    // nothing cleared.
    PELK_CHK_PTR(group);
    std::shared_ptr<pelkComm> comm;
    if (RimoGetCommByGroup(group, comm) != PELK_OK) {
        return PELK_OK;
    }
    PELK_CHK(comm->ClearQvecSyncBuf(sync));
    return PELK_OK;
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}

// ---- Stand-alone. ----

PelkResult RimoGetTopoDesc(const char *group, PelkTopoDescs *topoDescs, uint32_t topoSize) try {
    PELK_CHK_PTR(topoDescs);
    PELK_CHK_PTR(group);
    // The device view is refreshed before either communicator is asked for its topology.
    PELK_CHK(PelkDeviceRefresh());
    {
        std::shared_ptr<pelkComm> comm;
        // The group's device communicator is tried first, and its result is returned as it is.
        if (RimoGetCommByGroup(group, comm) == PELK_OK) {
            PELK_CHK(comm->GetTopoDesc(topoDescs, topoSize));
            return PELK_OK;
        }
    }
    std::shared_ptr<PelkCommBase> base;
    // The lookup falls back to the group's base communicator; when neither lookup finds one, the
    // result is PELK_E_PTR.
    if (DravoGetCommByGroup(group, base) != PELK_OK) {
        return PELK_E_PTR;
    }
    (void)base->GetTopoDesc(topoDescs, topoSize);
    return PELK_OK;
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}

PelkResult RimoGetRemoteAccess(std::shared_ptr<RemoteAccess> &remoteAccess) try {
    // The context's implementation is taken as a shared pointer, so the caller gets its own share
    // of it.
    std::shared_ptr<RemoteAccess> impl = RimoGetCtxRemoteAccess();
    if (impl == nullptr) {
        PELK_ERROR("[Get][RemoteAccess]Unable to get remote access impl, the impl is null!");
        // On failure the out-parameter keeps whatever the caller passed in.
        return PELK_E_NOT_READY;
    }
    remoteAccess = std::move(impl);
    return PELK_OK;
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}

PelkResult PelkIgetLookupRequest(void *request, int32_t *status, void **keys, uint64_t *keyNum,
                                 uint64_t timeout, void **values) try {
    (void)request;
    (void)status;
    (void)keys;
    (void)keyNum;
    (void)timeout;
    (void)values;
    // Every argument is ignored and every call fails with PELK_E_BAD_PARAM, so this entry point
    // never starts a lookup.
    PELK_ERROR("[Iget][LookupRequest] is not support PelkIgetLookupRequest interface");
    return PELK_E_BAD_PARAM;
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}

PelkResult RimoCollRemotePairedParaCheck(const RimoRemoteOperationParams &params) try {
    // Seven pointer fields are checked in order, and the first null one ends the check; no field's
    // contents or sizes are examined.
    PELK_CHK_PTR(params.keyAddr);
    PELK_CHK_PTR(params.value);
    PELK_CHK_PTR(params.tableId);
    PELK_CHK_PTR(params.indices);
    PELK_CHK_PTR(params.numUniqued);
    PELK_CHK_PTR(params.psSeg);
    PELK_CHK_PTR(params.psSegNum);
    return PELK_OK;
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}
