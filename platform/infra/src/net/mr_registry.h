// Registered memory regions of the process: address range to key.  A remote write or
// read of an emulated RDMA link is applied only inside one registered range and only
// with that range's key.
#ifndef PELK_PLATFORM_INFRA_SRC_NET_MR_REGISTRY_H
#define PELK_PLATFORM_INFRA_SRC_NET_MR_REGISTRY_H

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "pelk/pelk_result.h"

namespace pelk {
namespace fabric {

class MrRegistry {
public:
    // Whoever pins a region for an access that waits on a peer (a remote write read off
    // the connection straight into the region).  When the region is removed while such
    // an access still copies, Revoke asks the holder to end it, so that the removal
    // never waits on a peer that stopped half way.  Revoke runs while the holder still
    // holds its pin, so the holder is alive.
    class PinHolder {
    public:
        virtual void Revoke() = 0;

    protected:
        ~PinHolder() = default;
    };

    struct Region {
        uint64_t base = 0;
        uint64_t size = 0;
        uint32_t key = 0;
        std::atomic<int> pins{0};
        std::mutex holdersMutex;
        std::multiset<PinHolder *> holders;  // guarded by holdersMutex
    };

    // Keeps a region from being removed while a remote access copies into or out of it.
    class Pin {
    public:
        Pin() = default;
        Pin(std::shared_ptr<Region> r, PinHolder *holder);
        Pin(Pin &&o) noexcept : region_(std::move(o.region_)), holder_(o.holder_) {
            o.holder_ = nullptr;
        }
        Pin &operator=(Pin &&o) noexcept;
        ~Pin() { Release(); }
        explicit operator bool() const { return region_ != nullptr; }

    private:
        void Release();
        std::shared_ptr<Region> region_;
        PinHolder *holder_ = nullptr;
    };

    static MrRegistry &Instance();

    // Registers [addr, addr + size) and answers its key.  A range already registered
    // at the same base and size answers the existing key (one more user).  A range that
    // overlaps another one is refused with PELK_E_BAD_PARAM.
    PelkResult Register(uint64_t addr, uint64_t size, uint32_t &key);
    // Drops one user of the region at `addr` (size 0: any size).  The last user removes
    // it and waits for remote accesses still copying; those that still copy after a
    // short grace are revoked (their links end).  Unknown: PELK_E_MISSING.
    PelkResult Deregister(uint64_t addr, uint64_t size);
    // A pin when [addr, addr + len) lies inside one region whose key is `key`.  `holder`
    // (may be null) is revoked when the region goes away while the pin is held.
    Pin Check(uint64_t addr, uint64_t len, uint32_t key, PinHolder *holder = nullptr);
    size_t Count();
    // The key of the region that holds all of [addr, addr + len); false when none does.
    bool KeyOf(uint64_t addr, uint64_t len, uint32_t &key);

private:
    MrRegistry() = default;
    ~MrRegistry() = delete;

    struct Slot {
        std::shared_ptr<Region> region;
        int users = 0;
    };
    std::shared_mutex mutex_;
    std::map<uint64_t, Slot> regions_;  // guarded by mutex_; keyed by base address
};

}  // namespace fabric
}  // namespace pelk

#endif
