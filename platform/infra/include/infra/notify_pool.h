// Notify pool of a communicator: the operation tags whose links are being built.
//
// Init binds the pool to a device; RegisterOp marks a tag in use (nested registrations
// of one tag are counted) and UnregisterOp releases one registration.  Thread-safe.
#ifndef PELK_PLATFORM_INFRA_NOTIFY_POOL_H
#define PELK_PLATFORM_INFRA_NOTIFY_POOL_H

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "pelk/pelk_result.h"

namespace pelk {

class NotifyPool {
public:
    NotifyPool() = default;
    ~NotifyPool() = default;
    NotifyPool(const NotifyPool &) = delete;
    NotifyPool &operator=(const NotifyPool &) = delete;

    // 0; a second Init rebinds the pool.
    PelkResult Init(int32_t devicePhyId);

    // 0; 7 (PELK_E_NOT_READY) before Init; 1 for an empty tag.
    PelkResult RegisterOp(const std::string &tag);

    // 0; 6 (PELK_E_MISSING) for a tag that holds no registration.
    PelkResult UnregisterOp(const std::string &tag);

    // Registrations the tag holds.
    uint32_t RegisteredCount(const std::string &tag) const;

private:
    mutable std::mutex mutex_;
    bool initialized_ = false;             // guarded by mutex_
    int32_t devicePhyId_ = -1;             // guarded by mutex_
    std::map<std::string, uint32_t> ops_;  // guarded by mutex_
};

}  // namespace pelk

#endif
