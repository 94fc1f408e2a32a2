/*
 * Device memory calls backed by host memory. orlaMalloc takes a block from the shared arena when
 * the arena can hold it, else private aligned memory; it then optionally fills the block with a
 * test pattern and counts it in g_liveAllocations. orlaFree routes the pointer according to what
 * ArenaFree reports and uncounts it. orlaMemSet zeroes a range.
 */
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "arena_own.h"
#include "log/plat_log.h"
#include "runtime/orla_runtime.h"
#include "runtime_counters.h"
#include "runtime_record.h"

namespace runtime_internal {

// Raised by each successful orlaMalloc and lowered by each successful orlaFree of a non-null
// pointer.
std::atomic<int64_t> g_liveAllocations{0};

AllocationFill &GetAllocationFill() {
    static AllocationFill *fill = new AllocationFill();  // never freed: allocations come at exit
    return *fill;
}

namespace {

void FillBlock(void *p, uint64_t size) {
    AllocationFill &fill = GetAllocationFill();
    std::lock_guard<std::mutex> lock(fill.mutex);
    // An empty pattern leaves the block as it was allocated.
    if (fill.pattern.empty()) {
        return;
    }
    auto *bytes = static_cast<uint8_t *>(p);
    // The pattern repeats over the first size bytes; a pattern {1, 2} over 5 bytes gives 1 2 1 2
    // 1.
    for (uint64_t i = 0; i < size; ++i) {
        bytes[i] = fill.pattern[i % fill.pattern.size()];
    }
}

}  // namespace
}  // namespace runtime_internal

PelkResult orlaMalloc(void **ptr, uint64_t size, uint32_t memType) {
    (void)memType;
    PelkResult ret = PELK_OK;
    // Uses CheckFault rather than RecordFault; memType plays no part.
    if (runtime_internal::CheckFault(ret, "orlaMalloc")) {
        return ret;
    }
    if (ptr == nullptr) {
        return PELK_E_PTR;
    }
    if (size == 0) {
        return PELK_E_BAD_PARAM;
    }
    // From the shared arena when it can hold the block, else private memory (which no
    // peer can map).
    void *p = runtime_internal::ArenaAlloc(size);
    if (p == nullptr) {
        constexpr uint64_t kAlign = 64;
        // aligned_alloc wants a multiple of the alignment, so a size of 100 becomes 128.
        uint64_t rounded = (size + kAlign - 1) / kAlign * kAlign;
        p = std::aligned_alloc(kAlign, rounded);
        if (p == nullptr) {
            PLAT_LOG(WLOG_ERROR, "orlaMalloc: %llu bytes not available",
                     static_cast<unsigned long long>(size));
            return PELK_E_DEVICE_RUNTIME;
        }
        std::memset(p, 0, rounded);  // touches every page now, not on first use
    }
    // Fills only the requested size, not the rounding tail.
    runtime_internal::FillBlock(p, size);
    runtime_internal::g_liveAllocations.fetch_add(1, std::memory_order_relaxed);
    *ptr = p;
    return PELK_OK;
}

PelkResult orlaFree(void *ptr) {
    if (ptr == nullptr) {
        return PELK_OK;
    }
    switch (runtime_internal::ArenaFree(ptr)) {
        case runtime_internal::ArenaFreeResult::NOT_ARENA:
            // Private blocks come from aligned_alloc, which std::free releases.
            std::free(ptr);
            break;
        case runtime_internal::ArenaFreeResult::FREED:
            break;
        case runtime_internal::ArenaFreeResult::NO_ALLOCATION:
            return PELK_E_PTR;  // a second free, or an address inside a block
    }
    runtime_internal::g_liveAllocations.fetch_sub(1, std::memory_order_relaxed);
    return PELK_OK;
}

PelkResult orlaMemSet(void *ptr, uint64_t destMax, uint64_t count) {
    PelkResult ret = PELK_OK;
    if (runtime_internal::RecordFault(ret, "orlaMemSet",
                                      std::to_string(destMax) + ", " + std::to_string(count))) {
        return ret;
    }
    if (ptr == nullptr) {
        return PELK_E_PTR;
    }
    if (count > destMax) {
        return PELK_E_BAD_PARAM;
    }
    // Always writes zeros; a count of 0 writes nothing and succeeds.
    std::memset(ptr, 0, count);
    return PELK_OK;
}
