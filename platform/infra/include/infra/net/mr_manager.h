// Memory-region manager: registers address ranges for remote access over the emulated
// RDMA roads and answers their keys.
//
// The manager is bound to one RDMA handle by Init; registrations need a bound manager
// (PELK_E_NOT_READY otherwise).  It drops every registration it made in DeInit and in
// its destructor.  A range is registered once per process: registering the same base
// and size again answers the same key; a range that overlaps another one is refused.
//
// Threads: every operation may be called from any thread.
#ifndef PELK_PLATFORM_INFRA_NET_MR_MANAGER_H
#define PELK_PLATFORM_INFRA_NET_MR_MANAGER_H

#include <cstdint>
#include <map>
#include <mutex>

#include "pelk/pelk_result.h"

namespace pelk {

class MrManager {
public:
    MrManager() = default;
    ~MrManager();
    MrManager(const MrManager &) = delete;
    MrManager &operator=(const MrManager &) = delete;

    // Binds to a live RDMA handle.  Null: PELK_E_PTR; unknown handle: PELK_E_BAD_PARAM;
    // bound to another handle already: PELK_E_NOT_READY (the same handle: 0).
    PelkResult Init(void *rdmaHandle);
    PelkResult Init(void *rdmaHandle, int32_t deviceLogicId, bool isHostUseDevNic);
    // Unbinds from rdmaHandle and drops this manager's registrations.  Not bound to
    // that handle: PELK_E_BAD_PARAM.
    PelkResult DeInit(void *rdmaHandle);
    // Registers [addr, addr + size) for remote access.
    PelkResult RegGlobalMr(void *addr, uint64_t size);
    PelkResult DeRegGlobalMr(void *addr);
    // Registers [addr, addr + size) and answers its key.
    PelkResult GetKey(void *addr, uint64_t size, uint32_t &key);
    PelkResult ReleaseKey(void *addr, uint64_t size);

    bool IsBound() const;
    size_t RegionCount() const;

private:
    PelkResult Register(void *addr, uint64_t size, uint32_t &key);
    PelkResult Release(void *addr);
    void DropAll();  // mutex_ held

    mutable std::mutex mutex_;
    void *rdmaHandle_ = nullptr;            // guarded by mutex_
    std::map<uint64_t, uint64_t> regions_;  // guarded by mutex_; base to size
};

}  // namespace pelk

#endif
