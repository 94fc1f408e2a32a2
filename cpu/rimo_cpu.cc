// Group lookup of the base-communicator family and reference counts per group.
#include <cstring>
#include <mutex>

#include "comm/pelk_comm_base.h"
#include "common/pelk_log.h"
#include "core/rimo_check.h"
#include "core/rimo_context.h"
#include "pelk/pelk_constants.h"
#include "pelk/rimo_cpu.h"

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

PelkResult RimoGroupRef(const char *group) {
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
    ++it->second.refCounter;
    return PELK_OK;
}

PelkResult RimoGroupUnref(const char *group) {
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
    if (it->second.refCounter != 0) {
        --it->second.refCounter;
    }
    PELK_INFO("iter->second.refCounter[%d]", it->second.refCounter);
    return PELK_OK;
}
