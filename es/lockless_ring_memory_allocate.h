// Pool of pre-built objects of one type, handed out by Alloc and taken back by Free.
//
// Init builds `capacity` default objects once (a built pool answers 0 unchanged);
// ResourseClear destroys them all and leaves the pool empty, ready for another Init.
// Alloc on a pool never built runs Init first; an exhausted pool doubles.  The pool
// owns its objects for its whole life: a caller returns what it took and never
// deletes it.  Thread-safe.
#ifndef PELK_ES_LOCKLESS_RING_MEMORY_ALLOCATE_H
#define PELK_ES_LOCKLESS_RING_MEMORY_ALLOCATE_H

#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "common/pelk_log.h"
#include "common/pelk_mutex.h"

namespace pelk {

template <typename T>
class LocklessRingMemoryAllocate {
public:
    explicit LocklessRingMemoryAllocate(uint64_t capacity) : capacity_(capacity) {}
    ~LocklessRingMemoryAllocate() { ResourseClear(); }
    LocklessRingMemoryAllocate(const LocklessRingMemoryAllocate &) = delete;
    LocklessRingMemoryAllocate &operator=(const LocklessRingMemoryAllocate &) = delete;

    // 0 when built (or already built); 1 for capacity 0; 2 when an object cannot be made.
    PelkResult Init() {
        MutexLock lock(mutex_);
        return InitLocked();
    }

    // A free object; null only when the pool cannot be built.
    T *Alloc() {
        MutexLock lock(mutex_);
        if (InitLocked() != PELK_OK) {
            PELK_ERROR("Init fail.");
            return nullptr;
        }
        if (free_.empty() && Grow(capacity_) != PELK_OK) {
            return nullptr;
        }
        T *obj = free_.back();
        free_.pop_back();
        return obj;
    }

    // Returns an object taken with Alloc.
    void Free(T *obj) {
        if (obj == nullptr) {
            return;
        }
        MutexLock lock(mutex_);
        if (free_.size() >= capacity_) {
            PELK_WARNING("[LocklessRingMemoryAllocate] Free limited!");
            return;
        }
        free_.push_back(obj);
    }

    // Destroys every object; the pool may be built again.  Never fails.
    void ResourseClear() {
        MutexLock lock(mutex_);
        free_.clear();
        records_.clear();
    }

    uint64_t Capacity() const {
        MutexLock lock(mutex_);
        return capacity_;
    }
    bool IsBuilt() const {
        MutexLock lock(mutex_);
        return !records_.empty();
    }
    uint64_t FreeCount() const {
        MutexLock lock(mutex_);
        return free_.size();
    }

private:
    PelkResult InitLocked() PELK_REQUIRES(mutex_) {
        if (!records_.empty()) {
            return PELK_OK;
        }
        if (capacity_ == 0) {
            PELK_ERROR("[LocklessRingMemoryAllocate]Capacity incorrect setting [%u]",
                       static_cast<uint32_t>(capacity_));
            return PELK_E_BAD_PARAM;
        }
        const uint64_t n = capacity_;
        capacity_ = 0;
        PelkResult ret = Grow(n);
        if (ret != PELK_OK) {
            capacity_ = n;
            free_.clear();
            records_.clear();
        }
        return ret;
    }

    // Adds n objects.
    PelkResult Grow(uint64_t n) PELK_REQUIRES(mutex_) {
        std::unique_ptr<T[]> block(new (std::nothrow) T[n]);
        if (block == nullptr) {
            PELK_ERROR("[%s]errNo[0x%016llx]ptr [%s] is nullptr, return PELK_E_PTR", __func__,
                       PelkLibErrNo(PELK_E_PTR), "ringQueue_");
            return PELK_E_PTR;
        }
        free_.reserve(free_.size() + n);
        for (uint64_t i = 0; i < n; ++i) {
            free_.push_back(&block[i]);
        }
        records_.push_back(std::move(block));
        capacity_ += n;
        return PELK_OK;
    }

    mutable Mutex mutex_;
    uint64_t capacity_ PELK_GUARDED_BY(mutex_);
    std::vector<std::unique_ptr<T[]>> records_ PELK_GUARDED_BY(mutex_);  // every object owned
    std::vector<T *> free_ PELK_GUARDED_BY(mutex_);  // objects ready to hand out
};

// Descriptor of a probed message, handle of a non-blocking request and receive work
// request of the heterogeneous transports; their contents belong to the transports.
struct PelkMessageInfoDef {
    uint8_t bytes[200];
};
struct PelkRequestInfo {
    uint8_t bytes[144];
};
struct RecvWrInfo {
    uint64_t words[2];
};

}  // namespace pelk

#endif
