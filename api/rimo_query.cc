// Rank and device queries by group name and by graph-mode communicator handle.
#include <algorithm>
#include <memory>
#include <string>

#include "api/rimo_mgmt_internal.h"
#include "common/pelk_boundary.h"
#include "core/external_input.h"
#include "core/rimo_check.h"
#include "core/rimo_context.h"
#include "core/rimo_group.h"
#include "errmgr/error_manager.h"
#include "pelk/pelk_constants.h"
#include "pelk/rimo_mgmt_api.h"
#include "runtime/orla_runtime.h"

namespace pelk {

namespace {

// Longest prefix of a group name passed to the error manager.
constexpr size_t REPORTED_NAME_LEN = 128;

// One member of the group-name rank-query family.
struct RankQuery {
    const char *func;          // the exported function
    const char *output;        // its output's name
    const char *area;          // "[Get][<area>]" of its lines
    bool reports;              // reports a null output and a refused name to the error manager
    uint32_t autoTuneValue;    // its answer in auto-tune mode
    const char *invalidGroup;  // the text of its refused-name line, or null (trace line only)
};

// The family's common start: output checked, auto-tune answered (`answered` true), the
// device world required and the group name checked.
PelkResult StartRankQuery(const RankQuery &q, const char *group, uint32_t *out, bool &answered) {
    // Cleared first so that on every error return the caller sees answered == false.
    answered = false;
    if (out == nullptr) {
        if (q.reports) {
            ReportParamError(q.func, q.output, "nullptr", std::string("please check ") + q.output);
        }
        PELK_ERROR("[%s]errNo[0x%016llx]ptr [%s] is nullptr, return PELK_E_PTR", q.func,
                   PelkLibErrNo(PELK_E_PTR), q.output);
        return PELK_E_PTR;
    }
    // Auto-tune is answered before the world check, so these queries succeed in auto-tune mode
    // without any initialisation.
    if (AutoTune()) {
        *out = q.autoTuneValue;
        answered = true;
        return PELK_OK;
    }
    // Outside auto-tune, the world's device communicator must exist; otherwise the result is
    // PELK_E_PTR and the group name is never checked.
    if (RimoGetCtxKivInfo().pComm == nullptr) {
        PELK_ERROR(
            "[Get][%s]rimoInfo.pComm is null, please check if the initialize process is "
            "called.",
            q.area);
        return PELK_E_PTR;
    }
    // A name that fails here returns the check's own code. Callers map a null name that passes to
    // the world group.
    const PelkResult check = RimoCheckGroupName(group);
    if (check != PELK_OK) {
        if (q.reports) {
            ReportParamError(q.func, "group", ReportedGroupName(group), "please check group name");
        }
        // With no refused-name text (RimoGetLocalRankId), only the call-trace line is logged, and
        // no error-manager report is made because reports is false.
        if (q.invalidGroup != nullptr) {
            PELK_ERROR("[Get][%s]errNo[0x%016llx] %s", q.area, PelkPublicErrNo(check),
                       q.invalidGroup);
        } else {
            PELK_ERROR("[%s]call trace: pelkRet -> %d", q.func, check);
        }
        return check;
    }
    return PELK_OK;
}

// In auto-tune mode RimoGetRankId answers 0, RimoGetLocalRankSize answers 1, and
// RimoGetLocalRankId answers 0.
const RankQuery RANK_ID_QUERY = {
    "RimoGetRankId", "rankId", "RankId", true, 0, "get_rank_id group name is invalid"};
const RankQuery LOCAL_RANK_SIZE_QUERY = {"RimoGetLocalRankSize",
                                         "localRankSize",
                                         "LocalRankSize",
                                         true,
                                         1,
                                         "get local ranksize group name is invalid"};
const RankQuery LOCAL_RANK_ID_QUERY = {
    "RimoGetLocalRankId", "localRankId", "LocalRankId", false, 0, nullptr};

}  // namespace

void ReportParamError(const char *op, const char *parameter, const std::string &value,
                      const std::string &tips) {
    (void)ErrorManager::GetInstance().ZulReportErrMessage(
        "EI0003", {"ccl_op", "parameter", "value", "tips"}, {op, parameter, value, tips});
}

// strnlen stops at the first NUL or at 128 characters. A 200-character name is reported as its
// first 128; a 10-character name is reported whole.
std::string ReportedGroupName(const char *group) {
    return group == nullptr ? std::string("nullptr")
                            : std::string(group, strnlen(group, REPORTED_NAME_LEN));
}

}  // namespace pelk

using namespace pelk;

// The group rank comes from GetGroupRankInfo for the named group or, when group is null, for the
// world group.
PelkResult RimoGetRankId(const char *group, uint32_t *rankId) try {
    bool answered = false;
    const PelkResult start = StartRankQuery(RANK_ID_QUERY, group, rankId, answered);
    if (start != PELK_OK || answered) {
        return start;
    }
    const char *name = group == nullptr ? PELK_WORLD_GROUP : group;
    uint32_t rank = 0;
    PELK_CHK(GetGroupRankInfo(name, RANK_INFO_GROUP_RANK, 0, rank));
    *rankId = rank;
    PELK_INFO("rimo get rank id success, group[%s]", name);
    return PELK_OK;
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}

// The local rank size is the group's rank count divided by its server count, with integer
// division. For example, 16 ranks on 2 servers gives 8, and 10 ranks on 3 servers gives 3.
PelkResult RimoGetLocalRankSize(const char *group, uint32_t *localRankSize) try {
    bool answered = false;
    const PelkResult start = StartRankQuery(LOCAL_RANK_SIZE_QUERY, group, localRankSize, answered);
    if (start != PELK_OK || answered) {
        return start;
    }
    const char *name = group == nullptr ? PELK_WORLD_GROUP : group;
    uint32_t rankNum = 0;
    uint32_t serverNum = 0;
    PELK_CHK(GetGroupRankInfo(name, RANK_INFO_RANK_SIZE, 0, rankNum));
    PELK_CHK(GetGroupRankInfo(name, RANK_INFO_SERVER_NUM, 0, serverNum));
    // A zero server count is refused rather than divided by.
    if (serverNum == 0) {
        PELK_ERROR("[Get][LocalRankSize]errNo[0x%016llx] server num is zero",
                   PelkPublicErrNo(PELK_E_BAD_PARAM));
        return PELK_E_BAD_PARAM;
    }
    *localRankSize = rankNum / serverNum;
    PELK_INFO("rimo get local rank size success, group[%s]", name);
    return PELK_OK;
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}

// The local rank id is the group rank modulo the local rank size. For example, group rank 11 with
// local rank size 8 gives 3.
PelkResult RimoGetLocalRankId(const char *group, uint32_t *localRankId) try {
    bool answered = false;
    const PelkResult start = StartRankQuery(LOCAL_RANK_ID_QUERY, group, localRankId, answered);
    if (start != PELK_OK || answered) {
        return start;
    }
    const char *name = group == nullptr ? PELK_WORLD_GROUP : group;
    uint32_t rank = 0;
    uint32_t localRankSize = 0;
    PELK_CHK(GetGroupRankInfo(name, RANK_INFO_GROUP_RANK, 0, rank));
    // The resolved name is passed on, so RimoGetLocalRankSize repeats the start checks for it.
    PELK_CHK(RimoGetLocalRankSize(name, &localRankSize));
    if (localRankSize == 0) {
        PELK_ERROR("[Get][LocalRankId]errNo[0x%016llx] local rank size is zero",
                   PelkPublicErrNo(PELK_E_BAD_PARAM));
        return PELK_E_BAD_PARAM;
    }
    *localRankId = rank % localRankSize;
    PELK_INFO("rimo get local rank id success, group[%s]", name);
    return PELK_OK;
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}

// A group with a communicator handle answers from that communicator's device id. Otherwise the
// group rank is mapped to a world rank, its entry is found in the world rank table, and that
// entry's physical device id is turned into a device index.
PelkResult RimoGetDevId(const char *group, int32_t *devId) try {
    PELK_CHK_PTR(devId);
    {
        std::shared_ptr<pelkComm> comm;
        // Any failure to get a handle, not only a missing group, falls through to the rank-table
        // path.
        if (PelkGetCommHandle(group, comm) == PELK_OK) {
            int32_t dev = 0;
            PELK_CHK(comm->GetDeviceId(dev));
            *devId = dev;
            return PELK_OK;
        }
    }
    const char *name = group == nullptr ? PELK_WORLD_GROUP : group;
    uint32_t groupRank = 0;
    uint32_t worldRank = 0;
    PELK_CHK(RimoGetRankId(name, &groupRank));
    PELK_CHK(RimoGetWorldRankFromGroupRank(name, groupRank, worldRank));
    const std::vector<tagRankInfo> &ranks = RimoGetCtxKivInfo().rankTable.rankList;
    auto it = std::find_if(ranks.begin(), ranks.end(),
                           [worldRank](const tagRankInfo &r) { return r.rankId == worldRank; });
    // A world rank absent from rankList gives PELK_E_MISSING with only a warning line.
    if (it == ranks.end()) {
        PELK_WARNING("[Get][DevId]rankList has no item with rankId[%u]", worldRank);
        return PELK_E_MISSING;
    }
    int32_t index = 0;
    PELK_CHK(orlaGetDeviceIndexByPhyId(static_cast<uint32_t>(it->deviceInfo.devicePhyId), index));
    *devId = index;
    return PELK_OK;
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}

// A null rankSize is first reported to the error manager, then refused by PELK_CHK_PTR.
PelkResult PelkCommGraphGetRankSize(int64_t opBaseRimo, uint32_t *rankSize) try {
    if (rankSize == nullptr) {
        ReportParamError("PelkCommGraphGetRankSize", "rankSize", "nullptr",
                         "please check rankSize");
    }
    PELK_CHK_PTR(rankSize);
    // Auto-tune answers a rank size of 1 without looking at the handle.
    if (AutoTune()) {
        *rankSize = 1;
        return PELK_OK;
    }
    // The handle must name a live communicator; a dead or zero handle gives PELK_E_PTR.
    PELK_CHK_HANDLE(comm, opBaseRimo);
    PELK_INFO("PelkCommGraphGetRankSize:opBaseRimo[%lld]", static_cast<long long>(opBaseRimo));
    // Reached only once the handle is accepted, so a refused handle leaves the workflow mode
    // untouched.
    SetWorkflowMode(0);
    PELK_CHK(comm->GetRankSize(*rankSize));
    return PELK_OK;
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}

// Same order as PelkCommGraphGetRankSize, but auto-tune answers rank 0 and the rank comes from
// GetUserRank.
PelkResult PelkCommGraphGetRankId(int64_t opBaseRimo, uint32_t *rankId) try {
    if (rankId == nullptr) {
        ReportParamError("PelkCommGraphGetRankId", "rankId", "nullptr", "please check rankId");
    }
    PELK_CHK_PTR(rankId);
    if (AutoTune()) {
        *rankId = 0;
        return PELK_OK;
    }
    PELK_CHK_HANDLE(comm, opBaseRimo);
    PELK_INFO("PelkCommGraphGetRankId:opBaseRimo[%lld]", static_cast<long long>(opBaseRimo));
    SetWorkflowMode(0);
    PELK_CHK(comm->GetUserRank(*rankId));
    return PELK_OK;
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}

// Has no auto-tune answer: even in auto-tune mode the handle must be live.
PelkResult PelkCommGraphGetIdentifier(int64_t opBaseRimo, std::string &identifier) try {
    PELK_CHK_HANDLE(comm, opBaseRimo);
    identifier = comm->GetIdentifier();
    return PELK_OK;
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}

// The output is checked before the handle, so a null devId is refused even for a dead handle. A
// null devId gets no error-manager report and no auto-tune answer.
PelkResult PelkCommGraphGetDevId(int64_t opBaseRimo, int32_t *devId) try {
    PELK_CHK_PTR(devId);
    PELK_CHK_HANDLE(comm, opBaseRimo);
    int32_t dev = 0;
    PELK_CHK(comm->GetDeviceId(dev));
    *devId = dev;
    PELK_INFO("PelkCommGraphGetDevId devID[%d]", dev);
    return PELK_OK;
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}
