// Group abort and destruction, sub-communicator release and the communicator checks.
#include <memory>
#include <string>
#include <vector>

#include "api/rimo_internal.h"
#include "comm/pelk_comm_base.h"
#include "common/pelk_boundary.h"
#include "common/pelk_log.h"
#include "core/pelk_comm.h"
#include "core/rimo_context.h"
#include "core/rimo_group.h"
#include "infra/sal.h"
#include "pelk/pelk_constants.h"
#include "pelk/rimo_api.h"
#include "pelk/rimo_cpu_api.h"

namespace {

using namespace pelk;

// The world communicator of the process's kind must exist; the line names the slot.
PelkResult CheckWorldForDestroy(const RimoInfoTag &ctx) {
    if (IsBaseWorkmode(ctx.params.workmode)) {
        if (ctx.pCommBase == nullptr) {
            PELK_ERROR(
                "[Destroy][Group]rimoInfo.pCommBase is null, please check if the initialize "
                "process is called.");
            return PELK_E_PTR;
        }
    } else if (ctx.pComm == nullptr) {
        PELK_ERROR(
            "[Destroy][Group]rimoInfo.pComm is null, please check if the initialize process "
            "is called.");
        return PELK_E_PTR;
    }
    return PELK_OK;
}

}  // namespace

PelkResult RimoAbortGroup(const char *group) try {
    if (RimoGetCtxAutoTuneMode()->load() != 0) {
        return PELK_OK;
    }
    PELK_CHK_PTR(group);
    RimoInfoTag &ctx = RimoGetCtxKivInfo();
    PELK_CHK(CheckWorldForDestroy(ctx));
    PELK_RUN_INFO("Entry-RimoAbortGroup : group[%s]", group);
    PELK_CHK(DestroyFlag(group, true));
    uint32_t count = 0;
    PELK_CHK(RimoQueryGroupRef(group, count));
    const uint32_t workmode = ctx.params.workmode;
    while (count != 0) {
        if (workmode == PELK_WORKMODE_CLIENT_SERVER || workmode == PELK_WORKMODE_CPU) {
            std::shared_ptr<PelkCommBase> comm;
            PELK_CHK(DravoGetCommByGroup(group, comm));
            PELK_CHK(comm->Break());
        } else {
            std::shared_ptr<pelkComm> comm;
            PELK_CHK(RimoGetCommByGroup(group, comm));
        }
        SaluSleep(100);
        PELK_CHK(RimoQueryGroupRef(group, count));
    }
    PELK_RUN_INFO("rimo abort group[%s] success.", group);
    return PELK_OK;
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}

PelkResult RimoDestroyGroupImplHeterog(const std::string &group) try {
    PELK_RUN_INFO("Entry-RimoDestroyGroup:group[%s]", group.c_str());
    // The world ends with the process's teardown, never as a group: its abort would
    // leave it marked as being destroyed for every later operation.
    if (group == PELK_WORLD_GROUP) {
        PELK_ERROR("[Destroy][Group]errNo[0x%016llx] group[%s] is the world group",
                   PelkPublicErrNo(PELK_E_BAD_PARAM), group.c_str());
        return PELK_E_BAD_PARAM;
    }
    PELK_CHK(RimoAbortGroup(group.c_str()));
    RimoInfoTag &ctx = RimoGetCtxKivInfo();
    TagPelkGroupParamsInfo erased;
    {
        std::lock_guard<std::mutex> lock(ctx.groupMutex);
        auto it = ctx.groupMap.find(group);
        if (it == ctx.groupMap.end()) {
            PELK_ERROR("[Destroy][Group]errNo[0x%016llx] group[%s] is not exist",
                       PelkPublicErrNo(PELK_E_BAD_PARAM), group.c_str());
            return PELK_E_BAD_PARAM;
        }
        // In auto-tune mode the abort did not look at the world communicator.
        const PelkResult worldRet = CheckWorldForDestroy(ctx);
        if (worldRet != PELK_OK) {
            return worldRet;
        }
        const PelkResult ret = IsBaseWorkmode(ctx.params.workmode)
                                   ? ctx.pCommBase->DestroyGroup(group)
                                   : ctx.pComm->DestroyGroup(group);
        if (ret != PELK_OK) {
            PELK_TRACE_RET(ret);
            return ret;
        }
        it->second.groupRanks.clear();
        erased = std::move(it->second);
        ctx.groupMap.erase(it);
    }
    // The entry's shares of the sub-communicator end here, outside the group mutex, so
    // that a sub-communicator's teardown never runs under it.
    erased = TagPelkGroupParamsInfo();
    PELK_RUN_INFO("rimo destroy group[%s] success.", group.c_str());
    return PELK_OK;
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}

PelkResult RimoReleaseSubComms() try {
    RimoInfoTag &ctx = RimoGetCtxKivInfo();
    std::shared_ptr<pelkComm> world = ctx.pComm;
    if (world != nullptr) {
        PELK_CHK(world->ReleaseSubComms());
    }
    // The walk runs on a copy taken under the group mutex, so a group created or
    // destroyed meanwhile cannot invalidate it; the calls run outside the mutex.
    std::vector<std::shared_ptr<pelkComm>> subComms;
    {
        std::lock_guard<std::mutex> lock(ctx.groupMutex);
        for (const auto &entry : ctx.groupMap) {
            if (entry.second.pSubComm != nullptr) {
                subComms.push_back(entry.second.pSubComm);
            }
        }
    }
    for (const auto &sub : subComms) {
        PELK_CHK(sub->ReleaseSubComms());
    }
    return PELK_OK;
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}

PelkResult RimoCheckCommValidity(const char *group) try {
    {
        std::shared_ptr<pelkComm> comm;
        if (RimoGetCommByGroup(group, comm) == PELK_OK) {
            return PELK_OK;
        }
    }
    std::shared_ptr<PelkCommBase> comm;
    if (DravoGetCommByGroup(group, comm) == PELK_OK) {
        return PELK_OK;
    }
    return PELK_E_PTR;
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}

bool RimoIsNormalComm(const char *group) {
    (void)group;
    return RimoGetCtxKivInfo().pComm != nullptr;
}
