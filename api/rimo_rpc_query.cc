// Queries of a group whose communicator is a base communicator (the RPC or CPU kind in
// the context's base slot): rank, size, device, links and topology, the workspace
// hand-over and the release of a tag's operation resources.  Each finds the group's
// communicator through DravoGetCommByGroup, which keeps it alive until the call returns.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/rimo_mgmt_internal.h"
#include "comm/pelk_comm_base.h"
#include "common/pelk_boundary.h"
#include "common/pelk_log.h"
#include "core/process_settings.h"
#include "core/rimo_check.h"
#include "core/rimo_context.h"
#include "core/rimo_group.h"
#include "pelk/pelk_constants.h"
#include "pelk/pelk_es_api.h"
#include "pelk/rimo_cpu_api.h"

namespace pelk {
namespace {

// A null group name means the world group: NameUsed(nullptr) gives PELK_WORLD_GROUP, while "g1"
// passes through as is.
const char *NameUsed(const char *group) {
    return group == nullptr ? PELK_WORLD_GROUP : group;
}

// The group-name check of the rank queries: one "EI0003" report and the area's line.
PelkResult CheckQueryGroup(const char *func, const char *area, const char *text,
                           const char *group) {
    // The check result is returned unchanged so callers can pass it up. On failure the group is
    // reported in the form ReportedGroupName gives it.
    const PelkResult check = RimoCheckGroupName(group);
    if (check != PELK_OK) {
        ReportParamError(func, "group", ReportedGroupName(group), "please check group name");
        PELK_ERROR("[Get][%s]errNo[0x%016llx] %s", area, PelkPublicErrNo(check), text);
    }
    return check;
}

}  // namespace
}  // namespace pelk

using namespace pelk;

// Under auto-tuning the rank is 0, with no context needed, which fits the size of 1 that
// RimoRpcGetRankSize reports in that mode.
PelkResult RimoRpcGetRankId(const char *group, uint32_t *rankId) try {
    if (rankId == nullptr) {
        ReportParamError("RimoGetRankId", "rankId", "nullptr", "please check rankId");
        PELK_NULL_LINE_IN(__func__, "rankId");
        return PELK_E_PTR;
    }
    if (AutoTune()) {
        *rankId = 0;
        return PELK_OK;
    }
    // Without an initialised base communicator there is nothing to query, so the call fails here,
    // before the group name is checked.
    if (RimoGetCtxKivInfo().pCommBase == nullptr) {
        PELK_ERROR(
            "[Get][RankId]rimoInfo.pCommBase is null, please check if the initialize process is "
            "called.");
        return PELK_E_PTR;
    }
    PELK_CHK_IN("RimoRpcGetRankId", CheckQueryGroup("RimoGetRankId", "RankId",
                                                    "get_rank_id group name is invalid", group));
    const char *name = NameUsed(group);
    uint32_t rank = 0;
    // Uses the resolved name, so a null group reads this process's rank in the world group.
    PELK_CHK(GetGroupRankInfo(name, RANK_INFO_GROUP_RANK, 0, rank));
    *rankId = rank;
    PELK_INFO("rimo get rank id success, group[%s]", name);
    return PELK_OK;
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}

// Unlike the rank-id query, this one does not require the context's base communicator. It asks the
// group's live communicator first and falls back to stored group info.
PelkResult RimoRpcGetRankSize(const char *group, uint32_t *rankSize) try {
    if (rankSize == nullptr) {
        ReportParamError("RimoGetRankSize", "rankSize", "nullptr", "please check rankSize");
        PELK_NULL_LINE_IN(__func__, "rankSize");
        return PELK_E_PTR;
    }
    if (AutoTune()) {
        *rankSize = 1;
        return PELK_OK;
    }
    const PelkResult check =
        CheckQueryGroup("RimoGetRankSize", "RankSize", "group name is invalid", group);
    if (check != PELK_OK) {
        return check;
    }
    std::shared_ptr<PelkCommBase> comm;
    // A failed lookup is not an error here; it sends the call to the group-info path below, using
    // the resolved name.
    if (DravoGetCommByGroup(group, comm) == PELK_OK && comm != nullptr) {
        uint32_t size = 0;
        PELK_CHK(comm->GetRankSize(size));
        *rankSize = size;
        return PELK_OK;
    }
    const char *name = NameUsed(group);
    uint32_t size = 0;
    const PelkResult ret = GetGroupRankInfo(name, RANK_INFO_RANK_SIZE, 0, size);
    if (ret != PELK_OK) {
        PELK_ERROR("[Get][RankSize]errNo[0x%016llx] get group[%s] rank info error",
                   PelkPublicErrNo(ret), name);
        return ret;
    }
    *rankSize = size;
    PELK_INFO("rimo rpc get rank size success, group[%s]", name);
    return PELK_OK;
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}

// The group is passed to the lookup as given, null included. deviceType is written only when the
// communicator's query succeeds.
PelkResult RimoRpcGetDeviceType(const char *group, DevType &deviceType) try {
    std::shared_ptr<PelkCommBase> comm;
    PELK_CHK(DravoGetCommByGroup(group, comm));
    PELK_CHK_PTR(comm);
    PELK_CHK(comm->GetDevType(deviceType));
    return PELK_OK;
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}

// Same lookup as the device query; linkNum is written only by a successful GetMirzLinkNum.
PelkResult RimoRpcGetMirzLinkNum(const char *group, uint32_t &linkNum) try {
    std::shared_ptr<PelkCommBase> comm;
    PELK_CHK(DravoGetCommByGroup(group, comm));
    PELK_CHK_PTR(comm);
    PELK_CHK(comm->GetMirzLinkNum(linkNum));
    return PELK_OK;
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}

// The stream list is taken by value. The group name is resolved first, so a null group hands the
// workspace to the world group's communicator.
PelkResult RimoRpcSetWorkspaceResource(const std::string &tag, const char *group,
                                       std::vector<void *> stream, void *memPtr,
                                       uint64_t maxSize) try {
    const char *name = NameUsed(group);
    PELK_RUN_INFO("Entry RimoRpcSetWorkspaceResource tag[%s] group[%s] memPtr[%llu] maxSize[%llu]",
                  tag.c_str(), name,
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(memPtr)),
                  static_cast<unsigned long long>(maxSize));
    std::shared_ptr<PelkCommBase> comm;
    PELK_CHK(DravoGetCommByGroup(name, comm));
    PELK_CHK_PTR(comm);
    PELK_CHK(comm->SetWorkspaceResource(tag, memPtr, maxSize, stream));
    return PELK_OK;
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}

// Unlike the other queries, group must be non-null here. Device state is refreshed before the
// lookup.
PelkResult RimoRpcGetTopoDesc(const char *group, PelkTopoDescs *topoDescs, uint32_t topoSize) try {
    PELK_CHK_PTR(topoDescs);
    PELK_CHK_PTR(group);
    PELK_CHK(PelkDeviceRefresh());
    std::shared_ptr<PelkCommBase> comm;
    PELK_CHK(DravoGetCommByGroup(group, comm));
    PELK_CHK_PTR(comm);
    PELK_CHK(comm->GetTopoDesc(topoDescs, topoSize));
    return PELK_OK;
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}

// A missing world communicator or an unknown group is success with a warning, so unloading when
// nothing was set up is harmless.
PelkResult RimoRpcUnloadTask(const std::string group, const char *tag) try {
    PELK_CHK_PTR(tag);
    PELK_INFO("[UnloadTask]RimoRpcUnloadTask: tag[%s]", tag);
    RimoInfoTag &ctx = RimoGetCtxKivInfo();
    // group is a std::string, so this compares the text of the names, not pointers.
    if (group == PELK_WORLD_GROUP) {
        if (ctx.pCommBase == nullptr) {
            PELK_WARNING(
                "[UnloadAllTask]pelkComm is null, please check if the initialize process is "
                "called.");
            return PELK_OK;
        }
    } else {
        bool exists = false;
        {
            // The group map is read under its mutex, and the lock is released before the
            // communicator lookup.
            std::lock_guard<std::mutex> lock(ctx.groupMutex);
            exists = ctx.groupMap.count(group) != 0;
        }
        if (!exists) {
            PELK_WARNING("[UnloadTask]group[%s] is not exist, do nothing.", group.c_str());
            return PELK_OK;
        }
    }
    std::shared_ptr<PelkCommBase> comm;
    PELK_CHK(DravoGetCommByGroup(group.c_str(), comm));
    PELK_CHK_PTR(comm);
    // Releases the operation resources the communicator keeps for tag.
    PELK_CHK(comm->ClearOpResource(tag));
    return PELK_OK;
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}
