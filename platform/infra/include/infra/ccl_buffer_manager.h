// CCL buffer manager of a communicator: its input and output CCL buffers.
//
// InitCCLbuffer records the two sizes; CreateCommCCLbuffer allocates each buffer of a
// non-zero size once (real memory, zeroed); ReleaseCommCCLbuffer frees them.  The
// manager owns the buffers; Get... hand out their address and size (null and 0 while a
// buffer does not exist).  Thread-safe.
#ifndef PELK_PLATFORM_INFRA_CCL_BUFFER_MANAGER_H
#define PELK_PLATFORM_INFRA_CCL_BUFFER_MANAGER_H

#include <cstdint>
#include <mutex>

#include "infra/device_mem.h"
#include "pelk/pelk_result.h"

namespace pelk {

class CCLBufferManager {
public:
    CCLBufferManager() = default;
    ~CCLBufferManager() = default;
    CCLBufferManager(const CCLBufferManager &) = delete;
    CCLBufferManager &operator=(const CCLBufferManager &) = delete;

    // Records the sizes (bytes) for the next CreateCommCCLbuffer.  0.
    PelkResult InitCCLbuffer(uint64_t inCCLbufferSize, uint64_t outCCLbufferSize);

    // Allocates the missing buffers.  0; 3 (PELK_E_NO_MEMORY) when an allocation fails
    // (a buffer made before stays).
    PelkResult CreateCommCCLbuffer();

    // Frees both buffers.  0.
    PelkResult ReleaseCommCCLbuffer();

    // Address and size of a buffer.  0.
    PelkResult GetInCCLbuffer(void *&buffer, uint64_t &size);
    PelkResult GetOutCCLbuffer(void *&buffer, uint64_t &size);

private:
    mutable std::mutex mutex_;
    uint64_t inSize_ = 0;   // guarded by mutex_
    uint64_t outSize_ = 0;  // guarded by mutex_
    DeviceMem inMem_;       // guarded by mutex_
    DeviceMem outMem_;      // guarded by mutex_
};

}  // namespace pelk

#endif
