// Address, size and ownership of a memory block: what DeviceMem and HostMem share.
//
// Copies share the block: the memory is freed when the last owning copy lets go.  A
// view made by create() refers to memory it does not own and never frees it.  An empty
// block has a null address and size 0.
#ifndef PELK_PLATFORM_INFRA_MEM_BLOCK_H
#define PELK_PLATFORM_INFRA_MEM_BLOCK_H

#include <cstdint>
#include <memory>

namespace pelk {

// Mem is the block kind itself (DeviceMem or HostMem): the views keep the kind.
template <class Mem>
class MemBlock {
public:
    // A view of [ptr, ptr + size) that does not own the memory.
    static Mem create(void *ptr, uint64_t size);

    // A view of [offset, offset + size) of this block, sharing its ownership; empty when
    // the range does not lie inside the block.
    Mem range(uint64_t offset, uint64_t size) const;

    // Lets go of this copy's share and empties it.
    void free();

    void *ptr() const { return ptr_; }
    uint64_t size() const { return size_; }
    // True when this copy shares the ownership of an allocated block.
    bool owner() const { return block_ != nullptr; }
    explicit operator bool() const { return ptr_ != nullptr; }

protected:
    MemBlock() = default;

    std::shared_ptr<void> block_;  // null for a view and for an empty block
    void *ptr_ = nullptr;
    uint64_t size_ = 0;
};

}  // namespace pelk

#endif
