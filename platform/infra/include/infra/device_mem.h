// Device memory block: address, size and ownership (see MemBlock).  Device memory is
// host memory from the runtime (orlaMalloc) on this host.
#ifndef PELK_PLATFORM_INFRA_DEVICE_MEM_H
#define PELK_PLATFORM_INFRA_DEVICE_MEM_H

#include <cstdint>

#include "infra/mem_block.h"

namespace pelk {

class DeviceMem : public MemBlock<DeviceMem> {
public:
    DeviceMem() = default;

    // A new zeroed block of size bytes, owned.  Failure (size 0 or no memory): an empty
    // block (ptr() null), with an error line.  level2Address is accepted and not used.
    static DeviceMem alloc(uint64_t size, bool level2Address = false);
};

extern template class MemBlock<DeviceMem>;

}  // namespace pelk

#endif
