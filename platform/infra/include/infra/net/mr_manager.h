// Memory-region manager: registers address ranges for remote access over the emulated
// RDMA roads and answers their keys.
//
// The manager is bound to one RDMA handle by Init; registrations need a bound manager
// (PELK_E_NOT_READY otherwise).  It drops every registration it made in DeInit and in
// its destructor.  A range is registered once per process: registering the same base
// and size again answers the same key; a range that overlaps another one is refused.
//
// GetInstance is the process-wide manager of global regions (RegGlobalMr / DeRegGlobalMr
// without a communicator): it needs no binding, since the emulated RDMA's region table is
// the process's own, and it lives until the process ends.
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

    // The process-wide manager; never destroyed.
    static MrManager &GetInstance();

    // Binds to a live RDMA handle.  Null: PELK_E_PTR; unknown handle: PELK_E_BAD_PARAM;
    // bound to another handle already: PELK_E_NOT_READY (the same handle: 0).
    PelkResult Init(void *rdmaHandle);
    PelkResult Init(void *rdmaHandle, int32_t deviceLogicId, bool isHostUseDevNic);
    // Unbinds from rdmaHandle and drops this manager's registrations.  Not bound to
    // that handle: PELK_E_BAD_PARAM.
    PelkResult DeInit(void *rdmaHandle);
    // Registers [addr, addr + size) for remote access.  Null addr: PELK_E_PTR; a base
    // this manager registered already, size 0 or a range overlapping another region:
    // PELK_E_BAD_PARAM.
    PelkResult RegGlobalMr(void *addr, uint64_t size);
    // Unregisters the region this manager registered at addr; none: PELK_E_MISSING.
    PelkResult DeRegGlobalMr(void *addr);
    // Registers [addr, addr + size) and answers its key.
    PelkResult GetKey(void *addr, uint64_t size, uint32_t &key);
    PelkResult ReleaseKey(void *addr, uint64_t size);

    bool IsBound() const;
    size_t RegionCount() const;

private:
    struct ProcessWide {};
    explicit MrManager(ProcessWide) : processWide_(true) {}

    PelkResult Register(void *addr, uint64_t size, uint32_t &key);
    PelkResult Release(void *addr);
    void DropAll();  // mutex_ held

    const bool processWide_ = false;  // registers without a bound handle
    mutable std::mutex mutex_;
    void *rdmaHandle_ = nullptr;            // guarded by mutex_
    std::map<uint64_t, uint64_t> regions_;  // guarded by mutex_; base to size
};

}  // namespace pelk

#endif
