// Host memory block: address, size and ownership, with the sharing rules of DeviceMem.
#ifndef PELK_PLATFORM_INFRA_HOST_MEM_H
#define PELK_PLATFORM_INFRA_HOST_MEM_H

#include <cstdint>
#include <memory>

namespace pelk {

class HostMem {
public:
    HostMem() = default;

    // A new zeroed block of size bytes (64-byte aligned), owned.  Failure (size 0 or no
    // memory): an empty block, with an error line.  isRtsMem is accepted and not used.
    static HostMem alloc(uint64_t size, bool isRtsMem = false);

    // A view of [ptr, ptr + size) that does not own the memory.
    static HostMem create(void *ptr, uint64_t size);

    // A view of [offset, offset + size) sharing this block's ownership; empty when the
    // range does not lie inside the block.
    HostMem range(uint64_t offset, uint64_t size) const;

    // Lets go of this copy's share and empties it.
    void free();

    void *ptr() const { return ptr_; }
    uint64_t size() const { return size_; }
    bool owner() const { return block_ != nullptr; }
    explicit operator bool() const { return ptr_ != nullptr; }

private:
    std::shared_ptr<void> block_;
    void *ptr_ = nullptr;
    uint64_t size_ = 0;
};

}  // namespace pelk

#endif
