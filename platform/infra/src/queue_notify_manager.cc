/*
 * Hands out batches of newly constructed LocalNotify objects once Init has marked the manager
 * ready. mutex_ guards only the initialized flag, and the allocation itself runs without the lock.
 */
#include "infra/queue_notify_manager.h"

#include <new>

#include "infra_record.h"
#include "log/plat_log.h"

namespace pelk {

PelkResult QueueNotifyManager::Init() {
    PelkResult ret = PELK_OK;
    if (infra_internal::RecordFault(ret, "QueueNotifyManager::Init")) {
        return ret;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    initialized_ = true;
    return PELK_OK;
}

PelkResult QueueNotifyManager::Alloc(const std::string &tag, uint32_t notifyNum,
                                     std::vector<std::shared_ptr<LocalNotify>> &notifies,
                                     uint32_t loadType) {
    PelkResult ret = PELK_OK;
    if (infra_internal::RecordFault(
            ret, "QueueNotifyManager::Alloc",
            tag + ", " + std::to_string(notifyNum) + ", " + std::to_string(loadType))) {
        return ret;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!initialized_) {
            PLAT_LOG(WLOG_ERROR, "[QueueNotifyManager]Alloc tag[%s] before Init", tag.c_str());
            return PELK_E_NOT_READY;
        }
    }
    // The readiness check comes before the tag check, so an empty tag before Init answers
    // PELK_E_NOT_READY.
    if (tag.empty()) {
        return PELK_E_BAD_PARAM;
    }
    // Objects are built into a local vector and swapped into notifies only when every one
    // succeeds. On PELK_E_PTR the caller's vector keeps its old contents, and notifyNum 0 leaves
    // notifies empty.
    std::vector<std::shared_ptr<LocalNotify>> made;
    made.reserve(notifyNum);
    for (uint32_t i = 0; i < notifyNum; ++i) {
        std::shared_ptr<LocalNotify> n(new (std::nothrow) LocalNotify());
        if (n == nullptr) {
            return PELK_E_PTR;
        }
        made.push_back(std::move(n));
    }
    notifies.swap(made);
    return PELK_OK;
}

}  // namespace pelk
