/*
 * Binds a manager to one RDMA handle and keeps the regions it registered, base to size, on top of
 * the process-wide MrRegistry. Register and Release pass each region through to the registry and
 * mirror it in regions_, so DeInit and the destructor can deregister whatever the manager still
 * holds. RegGlobalMr, GetKey, ReleaseKey and the three-argument Init all land on these same paths.
 */
#include "infra/net/mr_manager.h"

#include "net/mr_registry.h"
#include "net/net_util.h"
#include "net/ra_state.h"

namespace pelk {

MrManager &MrManager::GetInstance() {
    // Leaked on purpose: regions stay registered until the process ends, and the region
    // table they live in is never destroyed either.
    static MrManager *const instance = new MrManager(ProcessWide{});
    return *instance;
}

MrManager::~MrManager() {
    std::lock_guard<std::mutex> lock(mutex_);
    DropAll();
}

// Callers hold mutex_. Deregister results are dropped, so the table is emptied whatever the
// registry answers, and each call may block while remote accesses to that region still copy.
void MrManager::DropAll() {
    for (const auto &kv : regions_) {
        (void)fabric::MrRegistry::Instance().Deregister(kv.first, kv.second);
    }
    regions_.clear();
}

PelkResult MrManager::Init(void *rdmaHandle) {
    if (rdmaHandle == nullptr) {
        return PELK_E_PTR;
    }
    fabric::SockAddr host;
    if (!fabric::RaRegistry::Instance().RdmaAddr(rdmaHandle, host)) {
        PLAT_ERROR("[MrManager][Init]unknown RDMA handle[%p]", rdmaHandle);
        return PELK_E_BAD_PARAM;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Calling Init again with the handle already bound answers PELK_OK. A different handle is
    // refused until DeInit unbinds the first.
    if (rdmaHandle_ != nullptr && rdmaHandle_ != rdmaHandle) {
        PLAT_ERROR("[MrManager][Init]already bound to RDMA handle[%p]", rdmaHandle_);
        return PELK_E_NOT_READY;
    }
    rdmaHandle_ = rdmaHandle;
    return PELK_OK;
}

PelkResult MrManager::Init(void *rdmaHandle, int32_t deviceLogicId, bool isHostUseDevNic) {
    (void)deviceLogicId;
    (void)isHostUseDevNic;
    return Init(rdmaHandle);
}

PelkResult MrManager::DeInit(void *rdmaHandle) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (rdmaHandle == nullptr || rdmaHandle != rdmaHandle_) {
        PLAT_ERROR("[MrManager][DeInit]not bound to RDMA handle[%p]", rdmaHandle);
        return PELK_E_BAD_PARAM;
    }
    DropAll();
    rdmaHandle_ = nullptr;
    return PELK_OK;
}

PelkResult MrManager::Register(void *addr, uint64_t size, uint32_t &key) {
    if (addr == nullptr) {
        return PELK_E_PTR;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // An unbound manager registers only when processWide_ is set.
    if (rdmaHandle_ == nullptr && !processWide_) {
        PLAT_ERROR("[MrManager]register of %llu bytes at %p on a manager that is not bound",
                   static_cast<unsigned long long>(size), addr);
        return PELK_E_NOT_READY;
    }
    const uint64_t a = reinterpret_cast<uintptr_t>(addr);
    // A manager holds one registration per base. A second Register of the same base is refused
    // here even with the same size, although the registry itself would count one more user.
    if (regions_.count(a) != 0) {
        return PELK_E_BAD_PARAM;  // this manager registered that base already
    }
    const PelkResult ret = fabric::MrRegistry::Instance().Register(a, size, key);
    // The region is recorded only once the registry accepted it, so a refused range leaves nothing
    // for DropAll to deregister.
    if (ret == PELK_OK) {
        regions_[a] = size;
    }
    return ret;
}

PelkResult MrManager::Release(void *addr) {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t a = reinterpret_cast<uintptr_t>(addr);
    auto it = regions_.find(a);
    if (it == regions_.end()) {
        return PELK_E_MISSING;
    }
    const uint64_t size = it->second;
    // The entry is erased before the registry call, so it is gone even when Deregister answers an
    // error.
    regions_.erase(it);
    return fabric::MrRegistry::Instance().Deregister(a, size);
}

PelkResult MrManager::RegGlobalMr(void *addr, uint64_t size) {
    uint32_t key = 0;
    return Register(addr, size, key);
}

PelkResult MrManager::DeRegGlobalMr(void *addr) {
    return Release(addr);
}

// Each GetKey is one Register, so a second GetKey on the same base answers PELK_E_BAD_PARAM rather
// than the earlier key.
PelkResult MrManager::GetKey(void *addr, uint64_t size, uint32_t &key) {
    return Register(addr, size, key);
}

// Release looks the region up by base and passes the size stored at Register.
PelkResult MrManager::ReleaseKey(void *addr, uint64_t size) {
    (void)size;
    return Release(addr);
}

bool MrManager::IsBound() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return rdmaHandle_ != nullptr;
}

size_t MrManager::RegionCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return regions_.size();
}

}  // namespace pelk
