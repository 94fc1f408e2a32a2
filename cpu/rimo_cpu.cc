// Group lookup of the base-communicator family, reference counts per group and the
// identifier of a graph-mode communicator handle.
#include <cstring>
#include <mutex>

#include "comm/pelk_comm_base.h"
#include "comm/pelk_entry_frame.h"
#include "common/pelk_log.h"
#include "core/rimo_check.h"
#include "core/rimo_context.h"
#include "cpu/rimo_cpu_internal.h"
#include "pelk/pelk_constants.h"
#include "pelk/rimo_cpu_api.h"

using namespace pelk;

namespace {

PelkResult GetCommByGroup(const char *group, std::shared_ptr<PelkCommBase> &comm) {
    RimoInfoTag &ctx = RimoGetCtxKivInfo();
    // A failed name check is reported under the exported name it was reached through.
    PELK_CHK_IN("DravoGetCommByGroup", RimoCheckGroupName(group));
    // A null group means the world group. For example, nullptr and PELK_WORLD_GROUP both return
    // ctx.pCommBase.
    const char *name = group == nullptr ? PELK_WORLD_GROUP : group;
    if (std::strcmp(name, PELK_WORLD_GROUP) == 0) {
        // The world communicator is read without groupMutex; only the named-group map is locked.
        comm = ctx.pCommBase;
        if (comm == nullptr) {
            PELK_ERROR("[Get][CommByGroup]rimoInfo.pCommBase is null");
            return PELK_E_PTR;
        }
        return PELK_OK;
    }
    // The lock is held until return, so the entry cannot be erased between the lookup and the copy
    // of its shared pointer.
    std::lock_guard<std::mutex> lock(ctx.groupMutex);
    auto it = ctx.groupMap.find(name);
    // A missing group is only a warning and returns PELK_E_MISSING, leaving comm as it was.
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

}  // namespace

PelkResult DravoGetCommByGroup(const char *group, std::shared_ptr<PelkCommBase> &comm) {
    // Each exported entry runs its body inside EntryBoundary under its own exported name.
    return EntryBoundary("DravoGetCommByGroup",
                         [&]() -> PelkResult { return GetCommByGroup(group, comm); });
}

PelkResult RimoGroupRef(const char *group) {
    return EntryBoundary("RimoGroupRef", [group]() -> PelkResult { return EntryGroupRef(group); });
}

PelkResult RimoGroupUnref(const char *group) {
    return EntryBoundary("RimoGroupUnref",
                         [group]() -> PelkResult { return EntryGroupUnref(group); });
}

PelkResult PelkCommGraphGetIdentifierCpu(int64_t handle, std::string &identifier) {
    return EntryBoundary("PelkCommGraphGetIdentifierCpu", [&]() -> PelkResult {
        // Only the address of a live CPU communicator is followed.
        PELK_CHK_IN("PelkCommGraphGetIdentifierCpu",
                    PelkCommCpu::IdentifierOfLive(handle, identifier));
        return PELK_OK;
    });
}

namespace pelk {

PelkResult GroupOfRecord(const char (&field)[RIMO_GROUP_NAME_LEN], std::string &group) {
    const size_t len = strnlen(field, RIMO_GROUP_NAME_LEN);
    // strnlen stops at the field size, so a field with no NUL in its RIMO_GROUP_NAME_LEN bytes
    // returns exactly that size and is refused. The longest accepted name has RIMO_GROUP_NAME_LEN
    // - 1 characters.
    if (len == RIMO_GROUP_NAME_LEN) {
        PELK_ERROR("[Start][RimoPrepare]group name is not terminated within %zu bytes",
                   RIMO_GROUP_NAME_LEN);
        return PELK_E_BAD_PARAM;
    }
    group.assign(field, len);
    return PELK_OK;
}

PelkResult GetCpuCommByGroup(const char *caller, const char *group,
                             std::shared_ptr<PelkCommCpu> &comm) {
    std::shared_ptr<PelkCommBase> base;
    const PelkResult ret = DravoGetCommByGroup(group, base);
    if (ret != PELK_OK) {
        return ret;
    }
    // The cast yields null when the group's communicator is not a PelkCommCpu, and the next check
    // reports that under caller. comm is written only on success.
    std::shared_ptr<PelkCommCpu> pelkCommCpu = std::dynamic_pointer_cast<PelkCommCpu>(base);
    PELK_CHK_PTR_IN(caller, pelkCommCpu);
    comm = std::move(pelkCommCpu);
    return PELK_OK;
}

}  // namespace pelk
