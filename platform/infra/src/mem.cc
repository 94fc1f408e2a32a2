/*
 * Allocates device and host memory blocks whose storage is reference-counted, so views made by
 * range keep the allocation alive until the last holder frees it. Blocks made by create wrap a
 * caller's pointer with no owner. A failed allocation answers an empty block rather than an error
 * code.
 */
#include <cstdlib>
#include <cstring>

#include "infra/device_mem.h"
#include "infra/host_mem.h"
#include "infra_record.h"
#include "log/plat_log.h"
#include "runtime/orla_runtime.h"

namespace pelk {

DeviceMem DeviceMem::alloc(uint64_t size, bool level2Address) {
    (void)level2Address;
    DeviceMem mem;
    void *p = nullptr;
    PelkResult ret = PELK_OK;
    // When CheckFault answers true, the allocation is skipped; if it left ret at PELK_OK, the
    // failure is reported as PELK_E_NO_MEMORY.
    if (!infra_internal::CheckFault(ret, "DeviceMem::alloc")) {
        ret = orlaMalloc(&p, size, 0);
    } else if (ret == PELK_OK) {
        ret = PELK_E_NO_MEMORY;
    }
    if (ret != PELK_OK || p == nullptr) {
        PLAT_LOG(WLOG_ERROR, "[DeviceMem]alloc of %llu bytes failed, ret[%d]",
                 static_cast<unsigned long long>(size), ret);
        return mem;
    }
    mem.block_ = std::shared_ptr<void>(p, [](void *q) { orlaFree(q); });
    mem.ptr_ = p;
    mem.size_ = size;
    return mem;
}

HostMem HostMem::alloc(uint64_t size, bool isRtsMem) {
    (void)isRtsMem;
    HostMem mem;
    constexpr uint64_t kAlign = 64;
    void *p = nullptr;
    PelkResult fault = PELK_OK;
    if (size != 0 && !infra_internal::CheckFault(fault, "HostMem::alloc")) {
        // aligned_alloc needs a size that is a multiple of the alignment, so 100 bytes become 128;
        // only the requested size is zeroed below.
        p = std::aligned_alloc(kAlign, (size + kAlign - 1) / kAlign * kAlign);
    }
    if (p == nullptr) {
        PLAT_LOG(WLOG_ERROR, "[HostMem]alloc of %llu bytes failed",
                 static_cast<unsigned long long>(size));
        return mem;
    }
    std::memset(p, 0, size);
    mem.block_ = std::shared_ptr<void>(p, [](void *q) { std::free(q); });
    mem.ptr_ = p;
    mem.size_ = size;
    return mem;
}

template <class Mem>
Mem MemBlock<Mem>::create(void *ptr, uint64_t size) {
    Mem mem;
    mem.ptr_ = ptr;
    mem.size_ = ptr == nullptr ? 0 : size;
    return mem;
}

template <class Mem>
Mem MemBlock<Mem>::range(uint64_t offset, uint64_t size) const {
    Mem mem;
    // The test is written as size > size_ - offset so it cannot overflow; for example, size_ 100,
    // offset 60 and size 50 fail because 50 > 40.
    if (ptr_ == nullptr || offset > size_ || size > size_ - offset) {
        return mem;
    }
    mem.block_ = block_;
    mem.ptr_ = static_cast<char *>(ptr_) + offset;
    mem.size_ = size;
    return mem;
}

template <class Mem>
void MemBlock<Mem>::free() {
    block_.reset();
    ptr_ = nullptr;
    size_ = 0;
}

template class MemBlock<DeviceMem>;
template class MemBlock<HostMem>;

}  // namespace pelk
