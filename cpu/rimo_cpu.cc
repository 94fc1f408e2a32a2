// Group lookup of the base-communicator family, reference counts per group and the
// identifier of a graph-mode communicator handle.
#include <cstring>
#include <mutex>

#include "comm/pelk_comm_base.h"
#include "common/pelk_log.h"
#include "core/rimo_check.h"
#include "core/rimo_context.h"
#include "cpu/rimo_cpu_internal.h"
#include "pelk/pelk_constants.h"
#include "pelk/rimo_cpu_api.h"

using namespace pelk;

PelkResult DravoGetCommByGroup(const char *group, std::shared_ptr<PelkCommBase> &comm) {
    RimoInfoTag &ctx = RimoGetCtxKivInfo();
    PELK_CHK(RimoCheckGroupName(group));
    const char *name = group == nullptr ? PELK_WORLD_GROUP : group;
    if (std::strcmp(name, PELK_WORLD_GROUP) == 0) {
        comm = ctx.pCommBase;
        if (comm == nullptr) {
            PELK_ERROR("[Get][CommByGroup]rimoInfo.pCommBase is null");
            return PELK_E_PTR;
        }
        return PELK_OK;
    }
    std::lock_guard<std::mutex> lock(ctx.groupMutex);
    auto it = ctx.groupMap.find(name);
    if (it == ctx.groupMap.end()) {
        PELK_WARNING("[Get][CommByGroup]errNo[0x%016llx] group[%s]group is not exist",
                     PelkPublicErrNo(PELK_E_MISSING), name);
        return PELK_E_MISSING;
    }
    comm = it->second.pSubCommBase;
    if (comm == nullptr) {
        PELK_ERROR("[Get][CommByGroup] Get Comm is null");
        return PELK_E_PTR;
    }
    return PELK_OK;
}

namespace {

// Applies `change` to the group's entry under the group lock; a group not (yet) made
// asks the caller to try again.
template <typename Change>
PelkResult ChangeGroupRefCounter(const char *group, Change change) {
    if (group == nullptr) {
        return PELK_OK;
    }
    RimoInfoTag &ctx = RimoGetCtxKivInfo();
    std::lock_guard<std::mutex> lock(ctx.groupMutex);
    auto it = ctx.groupMap.find(group);
    if (it == ctx.groupMap.end()) {
        PELK_WARNING("[Get][CommByGroup]errNo[0x%016llx] group[%s] group is not exist",
                     PelkPublicErrNo(PELK_E_RETRY), group);
        return PELK_E_RETRY;
    }
    change(it->second.refCounter);
    return PELK_OK;
}

}  // namespace

PelkResult RimoGroupRef(const char *group) {
    return ChangeGroupRefCounter(group, [](auto &refCounter) { ++refCounter; });
}

PelkResult RimoGroupUnref(const char *group) {
    return ChangeGroupRefCounter(group, [](auto &refCounter) {
        if (refCounter != 0) {
            --refCounter;
        }
        PELK_INFO("iter->second.refCounter[%d]", refCounter);
    });
}

PelkResult PelkCommGraphGetIdentifierCpu(int64_t handle, std::string &identifier) {
    // Only the address of a live CPU communicator is followed.
    PELK_CHK(PelkCommCpu::IdentifierOfLive(handle, identifier));
    return PELK_OK;
}

namespace pelk {

PelkResult GroupOfRecord(const char (&field)[RIMO_GROUP_NAME_LEN], std::string &group) {
    const size_t len = strnlen(field, RIMO_GROUP_NAME_LEN);
    if (len == RIMO_GROUP_NAME_LEN) {
        PELK_ERROR("[Start][RimoPrepare]group name is not terminated within %zu bytes",
                   RIMO_GROUP_NAME_LEN);
        return PELK_E_BAD_PARAM;
    }
    group.assign(field, len);
    return PELK_OK;
}

PelkResult GetCpuCommByGroup(const char *group, std::shared_ptr<PelkCommCpu> &comm) {
    std::shared_ptr<PelkCommBase> base;
    PELK_CHK(DravoGetCommByGroup(group, base));
    std::shared_ptr<PelkCommCpu> pelkCommCpu = std::dynamic_pointer_cast<PelkCommCpu>(base);
    PELK_CHK_PTR(pelkCommCpu);
    comm = std::move(pelkCommCpu);
    return PELK_OK;
}

}  // namespace pelk
