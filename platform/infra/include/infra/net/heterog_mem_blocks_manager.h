// The receive blocks of a parameter server's RDMA links: one range of equal blocks,
// registered with the memory-region manager as a whole by its owner.
//
// Init reserves blockNum blocks of MEM_BLOCK_SIZE bytes as one range of address space;
// pages are backed when first touched, so an unused block costs nothing.  The range
// lives until the manager is destroyed.
//
// Threads: Init is the owner's; the getters may be called from any thread after it.
#ifndef PELK_PLATFORM_INFRA_NET_HETEROG_MEM_BLOCKS_MANAGER_H
#define PELK_PLATFORM_INFRA_NET_HETEROG_MEM_BLOCKS_MANAGER_H

#include <cstdint>

#include "pelk/pelk_result.h"

namespace pelk {

class HeterogMemBlocksManager {
public:
    static constexpr uint64_t MEM_BLOCK_SIZE = 4096;
    static constexpr uint32_t MEM_BLOCK_NUM_MAX = 1U << 20;

    HeterogMemBlocksManager() = default;
    ~HeterogMemBlocksManager();
    HeterogMemBlocksManager(const HeterogMemBlocksManager &) = delete;
    HeterogMemBlocksManager &operator=(const HeterogMemBlocksManager &) = delete;

    // Reserves the blocks.  0; PELK_E_BAD_PARAM for 0 blocks or more than
    // MEM_BLOCK_NUM_MAX; PELK_E_NO_MEMORY when the range cannot be reserved;
    // PELK_E_NOT_READY when the manager holds blocks already.
    PelkResult Init(uint32_t blockNum);

    // The range of every block (null and 0 before Init).
    void *GetMemAddr() const { return base_; }
    uint64_t GetMemSize() const { return static_cast<uint64_t>(blockNum_) * MEM_BLOCK_SIZE; }
    uint32_t GetBlockNum() const { return blockNum_; }
    // Block i, or null when i is not below the block count.
    void *GetBlock(uint32_t i) const;

private:
    void *base_ = nullptr;
    uint32_t blockNum_ = 0;
};

}  // namespace pelk

#endif
