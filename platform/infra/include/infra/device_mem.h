// Device memory block: address, size and ownership.  Device memory is host memory
// from the runtime (orlaMalloc) on this host.
//
// Copies share the block: the memory is freed when the last owning copy lets go.  A
// view made by create() refers to memory it does not own and never frees it.  An empty
// block has a null address and size 0.
#ifndef PELK_PLATFORM_INFRA_DEVICE_MEM_H
#define PELK_PLATFORM_INFRA_DEVICE_MEM_H

#include <cstdint>
#include <memory>

namespace pelk {

class DeviceMem {
public:
    DeviceMem() = default;

    // A new zeroed block of size bytes, owned.  Failure (size 0 or no memory): an empty
    // block (ptr() null), with an error line.  level2Address is accepted and not used.
    static DeviceMem alloc(uint64_t size, bool level2Address = false);

    // A view of [ptr, ptr + size) that does not own the memory.
    static DeviceMem create(void *ptr, uint64_t size);

    // A view of [offset, offset + size) of this block, sharing its ownership; empty when
    // the range does not lie inside the block.
    DeviceMem range(uint64_t offset, uint64_t size) const;

    // Lets go of this copy's share and empties it.
    void free();

    void *ptr() const { return ptr_; }
    uint64_t size() const { return size_; }
    // True when this copy shares the ownership of an allocated block.
    bool owner() const { return block_ != nullptr; }
    explicit operator bool() const { return ptr_ != nullptr; }

private:
    std::shared_ptr<void> block_;  // null for a view and for an empty block
    void *ptr_ = nullptr;
    uint64_t size_ = 0;
};

}  // namespace pelk

#endif
