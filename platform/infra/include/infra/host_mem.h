// Host memory block: address, size and ownership, with the sharing rules of DeviceMem
// (see MemBlock).
#ifndef PELK_PLATFORM_INFRA_HOST_MEM_H
#define PELK_PLATFORM_INFRA_HOST_MEM_H

#include <cstdint>

#include "infra/mem_block.h"

namespace pelk {

class HostMem : public MemBlock<HostMem> {
public:
    HostMem() = default;

    // A new zeroed block of size bytes (64-byte aligned), owned.  Failure (size 0 or no
    // memory): an empty block, with an error line.  isRtsMem is accepted and not used.
    static HostMem alloc(uint64_t size, bool isRtsMem = false);
};

extern template class MemBlock<HostMem>;

}  // namespace pelk

#endif
