/*
 * Maps registered address ranges to random nonzero keys and lets remote accesses pin a range while
 * they copy. Regions sit in a map keyed by base under a shared mutex; Register and Deregister take
 * it exclusively, Check and KeyOf shared. Check hands out a Pin that counts on the region's pins
 * and may enlist a PinHolder. Deregister erases the region first, so no new pin can be taken, then
 * polls until its pins reach zero, revoking the holders once the grace has passed.
 */
#include "net/mr_registry.h"

#include <mutex>
#include <thread>

#include "net/net_util.h"

namespace pelk {
namespace fabric {

namespace {

// How long a removal lets remote accesses that still copy finish before it revokes them.
constexpr auto REVOKE_GRACE = std::chrono::milliseconds(500);

}  // namespace

MrRegistry::Pin::Pin(std::shared_ptr<Region> r, PinHolder *holder)
    : region_(std::move(r)), holder_(holder) {
    // Check already counted this pin on pins under the registry lock; the constructor only enlists
    // the holder.
    if (holder_ != nullptr) {
        std::lock_guard<std::mutex> lock(region_->holdersMutex);
        region_->holders.insert(holder_);
    }
}

MrRegistry::Pin &MrRegistry::Pin::operator=(Pin &&o) noexcept {
    if (this != &o) {
        // Releases this pin's own region before taking the other's, so assigning over a held pin
        // never leaks a count.
        Release();
        region_ = std::move(o.region_);
        holder_ = o.holder_;
        o.holder_ = nullptr;
    }
    return *this;
}

void MrRegistry::Pin::Release() {
    if (region_ == nullptr) {
        return;
    }
    if (holder_ != nullptr) {
        // Waits for a Revoke that runs now: until it returned the holder must live.
        std::lock_guard<std::mutex> lock(region_->holdersMutex);
        auto it = region_->holders.find(holder_);
        if (it != region_->holders.end()) {
            region_->holders.erase(it);
        }
        holder_ = nullptr;
    }
    // Decremented only after the holder left the set, so a Deregister that sees zero pins has no
    // holder of this pin left to revoke.
    region_->pins.fetch_sub(1);
    region_.reset();
}

MrRegistry &MrRegistry::Instance() {
    static MrRegistry *registry = new MrRegistry();  // never destroyed: used during exit
    return *registry;
}

PelkResult MrRegistry::Register(uint64_t addr, uint64_t size, uint32_t &key) {
    // The sum test refuses a range that wraps past the top of the address space.
    if (addr == 0 || size == 0 || addr + size < addr) {
        return PELK_E_BAD_PARAM;
    }
    std::unique_lock<std::shared_mutex> lock(mutex_);
    auto it = regions_.find(addr);
    if (it != regions_.end() && it->second.region->size == size) {
        ++it->second.users;
        key = it->second.region->key;
        return PELK_OK;
    }
    // Same base with another size also fails here. Example: with 0x1000 size 0x100 registered,
    // Register(0x1000, 0x200) finds next at 0x1000 < 0x1200 and is refused. Register(0x1100, 0x10)
    // finds prev ending at 0x1100, not above addr, and is accepted.
    auto next = regions_.lower_bound(addr);
    if (next != regions_.end() && next->first < addr + size) {
        return PELK_E_BAD_PARAM;
    }
    if (next != regions_.begin()) {
        auto prev = std::prev(next);
        if (prev->first + prev->second.region->size > addr) {
            return PELK_E_BAD_PARAM;
        }
    }
    auto region = std::make_shared<Region>();
    region->base = addr;
    region->size = size;
    do {
        region->key = static_cast<uint32_t>(RandomU64());
    } while (region->key == 0);
    Slot slot;
    slot.region = region;
    slot.users = 1;
    regions_.emplace(addr, std::move(slot));
    key = region->key;
    return PELK_OK;
}

PelkResult MrRegistry::Deregister(uint64_t addr, uint64_t size) {
    std::shared_ptr<Region> removed;
    {
        std::unique_lock<std::shared_mutex> lock(mutex_);
        auto it = regions_.find(addr);
        // Size 0 matches whatever size the region has.
        if (it == regions_.end() || (size != 0 && it->second.region->size != size)) {
            return PELK_E_MISSING;
        }
        if (--it->second.users > 0) {
            return PELK_OK;
        }
        removed = it->second.region;
        regions_.erase(it);
    }
    // New accesses fail from now on; wait for the ones still copying.  One whose peer
    // stopped sending half way would keep its pin for ever: after the grace its holder
    // ends it.
    const auto revokeAt = std::chrono::steady_clock::now() + REVOKE_GRACE;
    // Revocation runs once. After it, the loop keeps polling every 100 microseconds until the
    // holders give back their pins.
    bool revoked = false;
    while (removed->pins.load() != 0) {
        if (!revoked && std::chrono::steady_clock::now() >= revokeAt) {
            std::lock_guard<std::mutex> lock(removed->holdersMutex);
            for (PinHolder *h : removed->holders) {
                h->Revoke();
            }
            revoked = true;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return PELK_OK;
}

MrRegistry::Pin MrRegistry::Check(uint64_t addr, uint64_t len, uint32_t key, PinHolder *holder) {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    auto it = regions_.upper_bound(addr);
    // upper_bound followed by one step back yields the region with the greatest base at or below
    // addr. An addr below every base has none.
    if (it == regions_.begin()) {
        return Pin();
    }
    --it;
    const Region &r = *it->second.region;
    // Bounds are compared without forming addr + len, so nothing overflows. Example: base 0x1000,
    // size 0x100, addr 0x10F0, len 0x20: offset 0xF0 exceeds 0x100 - 0x20 = 0xE0, refused; len
    // 0x10 passes.
    if (r.key != key || addr < r.base || len > r.size || addr - r.base > r.size - len) {
        return Pin();
    }
    // Counted while the shared lock still keeps Deregister from erasing the region, so a pin is
    // never granted on a region being removed.
    it->second.region->pins.fetch_add(1);
    return Pin(it->second.region, holder);
}

bool MrRegistry::KeyOf(uint64_t addr, uint64_t len, uint32_t &key) {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    auto it = regions_.upper_bound(addr);
    if (it == regions_.begin()) {
        return false;
    }
    --it;
    const Region &r = *it->second.region;
    // Same bounds test as Check, with no key match and no pin.
    if (addr < r.base || len > r.size || addr - r.base > r.size - len) {
        return false;
    }
    key = r.key;
    return true;
}

size_t MrRegistry::Count() {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    return regions_.size();
}

}  // namespace fabric
}  // namespace pelk
