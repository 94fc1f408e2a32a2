/*
 * Counts registrations per operation tag in one map under mutex_. Init must run before RegisterOp
 * succeeds, while UnregisterOp and RegisteredCount work regardless. When
 * infra_internal::RecordFault reports an injected fault, Init, RegisterOp and UnregisterOp return
 * its code before touching any state.
 */
#include "infra/notify_pool.h"

#include "infra_record.h"
#include "log/plat_log.h"

namespace pelk {

PelkResult NotifyPool::Init(int32_t devicePhyId) {
    PelkResult ret = PELK_OK;
    if (infra_internal::RecordFault(ret, "NotifyPool::Init", std::to_string(devicePhyId))) {
        return ret;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    initialized_ = true;
    devicePhyId_ = devicePhyId;
    return PELK_OK;
}

PelkResult NotifyPool::RegisterOp(const std::string &tag) {
    PelkResult ret = PELK_OK;
    if (infra_internal::RecordFault(ret, "NotifyPool::RegisterOp", tag)) {
        return ret;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialized_) {
        PLAT_LOG(WLOG_ERROR, "[NotifyPool]RegisterOp tag[%s] before Init", tag.c_str());
        return PELK_E_NOT_READY;
    }
    if (tag.empty()) {
        return PELK_E_BAD_PARAM;
    }
    // A repeated tag raises its count. For example, two registrations followed by one UnregisterOp
    // leave a count of 1.
    ++ops_[tag];
    return PELK_OK;
}

PelkResult NotifyPool::UnregisterOp(const std::string &tag) {
    PelkResult ret = PELK_OK;
    if (infra_internal::RecordFault(ret, "NotifyPool::UnregisterOp", tag)) {
        return ret;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = ops_.find(tag);
    if (it == ops_.end()) {
        PLAT_LOG(WLOG_ERROR, "[NotifyPool]UnregisterOp tag[%s] is not registered", tag.c_str());
        return PELK_E_MISSING;
    }
    // The entry is erased at zero, so a later UnregisterOp of that tag returns PELK_E_MISSING.
    if (--it->second == 0) {
        ops_.erase(it);
    }
    return PELK_OK;
}

uint32_t NotifyPool::RegisteredCount(const std::string &tag) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = ops_.find(tag);
    // An unknown tag reads as 0.
    return it == ops_.end() ? 0 : it->second;
}

}  // namespace pelk
