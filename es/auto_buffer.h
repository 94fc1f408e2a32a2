// Small arrays of the device-cache executors: key views, per-server slices, and the
// array in runtime-allocated memory that holds them.
#ifndef PELK_ES_AUTO_BUFFER_H
#define PELK_ES_AUTO_BUFFER_H

#include <cstdint>

#include "common/pelk_log.h"
#include "pelk/pelk_result.h"
#include "runtime/orla_runtime.h"

namespace pelk {

// A view of an element array: `count` elements in use of `capacity`.
template <typename T>
struct Buffer {
    T *eles = nullptr;
    uint32_t count = 0;
    uint32_t capacity = 0;
};

// One server's slice of a transfer buffer: its first slot and its number of entries.
struct PsBufferInfo {
    uint64_t offset = 0;
    uint64_t count = 0;
};
static_assert(sizeof(PsBufferInfo) == 16, "PsBufferInfo is two 64-bit words");

// Elements in memory from orlaMalloc, or in an array a caller lends (SetData).  The own
// memory is released with the buffer.
template <typename T>
class AutoBuffer {
public:
    AutoBuffer() = default;
    ~AutoBuffer() {
        if (mem_ != nullptr) {
            (void)orlaFree(mem_);
        }
    }
    AutoBuffer(const AutoBuffer &) = delete;
    AutoBuffer &operator=(const AutoBuffer &) = delete;

    // n elements in the own memory, reallocated only when it holds fewer than n (the old
    // elements are not kept).  A lent array is dropped.  On a failure the code of
    // orlaFree or orlaMalloc is returned and the buffer holds no elements until a later
    // Resize succeeds.
    PelkResult Resize(uint32_t n) {
        if (capacity_ >= n) {
            data_ = mem_;
            size_ = n;
            return PELK_OK;
        }
        if (mem_ != nullptr) {
            PELK_CHK(orlaFree(mem_));
            mem_ = nullptr;
        }
        data_ = nullptr;
        size_ = 0;
        capacity_ = 0;
        void *mem = nullptr;
        PELK_CHK(orlaMalloc(&mem, static_cast<uint64_t>(n) * sizeof(T), 0));
        mem_ = static_cast<T *>(mem);
        data_ = mem_;
        size_ = n;
        capacity_ = n;
        return PELK_OK;
    }

    // The elements in use: the own memory or a lent array; null when there are none.
    T *Data() const { return data_; }
    // Lends an array: Data() answers it until the next Resize.  The buffer keeps its own
    // memory for a later Resize.
    void SetData(T *elements) { data_ = elements; }
    uint32_t Size() const { return size_; }
    uint32_t Capacity() const { return capacity_; }

private:
    T *data_ = nullptr;
    T *mem_ = nullptr;
    uint32_t size_ = 0;
    uint32_t capacity_ = 0;
};

}  // namespace pelk

#endif
