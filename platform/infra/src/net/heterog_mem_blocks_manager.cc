/*
 * Reserves one anonymous private mapping that holds a fixed number of equal blocks, and hands out
 * each block's address by its index. Init must succeed before GetBlock returns anything, and the
 * destructor unmaps the region. MAP_NORESERVE reserves no swap up front, so pages are committed
 * only when first touched.
 */
#include "infra/net/heterog_mem_blocks_manager.h"

#include <sys/mman.h>

#include "log/plat_log.h"

namespace pelk {

HeterogMemBlocksManager::~HeterogMemBlocksManager() {
    if (base_ != nullptr) {
        (void)munmap(base_, GetMemSize());
    }
}

PelkResult HeterogMemBlocksManager::Init(uint32_t blockNum) {
    // A second Init keeps the first mapping and fails.
    if (base_ != nullptr) {
        return PELK_E_NOT_READY;
    }
    if (blockNum == 0 || blockNum > MEM_BLOCK_NUM_MAX) {
        PLAT_ERROR("[HeterogMemBlocksManager]block count[%u] outside 1..%u", blockNum,
                   MEM_BLOCK_NUM_MAX);
        return PELK_E_BAD_PARAM;
    }
    // Widened before multiplying, so a large count times MEM_BLOCK_SIZE cannot wrap in 32 bits.
    const uint64_t bytes = static_cast<uint64_t>(blockNum) * MEM_BLOCK_SIZE;
    void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
        PLAT_ERROR("[HeterogMemBlocksManager]%u blocks cannot be reserved", blockNum);
        return PELK_E_NO_MEMORY;
    }
    base_ = p;
    blockNum_ = blockNum;
    return PELK_OK;
}

void *HeterogMemBlocksManager::GetBlock(uint32_t i) const {
    if (i >= blockNum_) {
        return nullptr;
    }
    // For example, index 3 gives base_ plus 3 * MEM_BLOCK_SIZE.
    return static_cast<char *>(base_) + static_cast<uint64_t>(i) * MEM_BLOCK_SIZE;
}

}  // namespace pelk
