/*
 * Holds a communicator's input and output device buffers. InitCCLbuffer only records the two
 * sizes, so it must run before CreateCommCCLbuffer, which does the allocating.
 * ReleaseCommCCLbuffer frees both buffers, and the getters read pointer and size under the same
 * mutex.
 */
#include "infra/ccl_buffer_manager.h"

#include "infra_record.h"
#include "log/plat_log.h"

namespace pelk {

PelkResult CCLBufferManager::InitCCLbuffer(uint64_t inCCLbufferSize, uint64_t outCCLbufferSize) {
    PelkResult ret = PELK_OK;
    if (infra_internal::RecordFault(
            ret, "CCLBufferManager::InitCCLbuffer",
            std::to_string(inCCLbufferSize) + ", " + std::to_string(outCCLbufferSize))) {
        return ret;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // New sizes do not reallocate a buffer that already exists, because CreateCommCCLbuffer skips
    // any buffer whose pointer is set.
    inSize_ = inCCLbufferSize;
    outSize_ = outCCLbufferSize;
    return PELK_OK;
}

PelkResult CCLBufferManager::CreateCommCCLbuffer() {
    PelkResult ret = PELK_OK;
    if (infra_internal::RecordFault(ret, "CCLBufferManager::CreateCommCCLbuffer")) {
        return ret;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // A size of 0 leaves that buffer unallocated, and a buffer already held is kept, so a repeated
    // call allocates only what is still missing. When the output allocation fails, the input
    // buffer stays allocated.
    if (inSize_ != 0 && inMem_.ptr() == nullptr) {
        inMem_ = DeviceMem::alloc(inSize_);
        if (inMem_.ptr() == nullptr) {
            PLAT_LOG(WLOG_ERROR, "[CCLBufferManager]input buffer of %llu bytes not allocated",
                     static_cast<unsigned long long>(inSize_));
            return PELK_E_NO_MEMORY;
        }
    }
    if (outSize_ != 0 && outMem_.ptr() == nullptr) {
        outMem_ = DeviceMem::alloc(outSize_);
        if (outMem_.ptr() == nullptr) {
            PLAT_LOG(WLOG_ERROR, "[CCLBufferManager]output buffer of %llu bytes not allocated",
                     static_cast<unsigned long long>(outSize_));
            return PELK_E_NO_MEMORY;
        }
    }
    return PELK_OK;
}

PelkResult CCLBufferManager::ReleaseCommCCLbuffer() {
    infra_internal::RecordCall("CCLBufferManager::ReleaseCommCCLbuffer");
    std::lock_guard<std::mutex> lock(mutex_);
    inMem_.free();
    outMem_.free();
    return PELK_OK;
}

PelkResult CCLBufferManager::GetInCCLbuffer(void *&buffer, uint64_t &size) {
    std::lock_guard<std::mutex> lock(mutex_);
    buffer = inMem_.ptr();
    size = inMem_.size();
    return PELK_OK;
}

PelkResult CCLBufferManager::GetOutCCLbuffer(void *&buffer, uint64_t &size) {
    std::lock_guard<std::mutex> lock(mutex_);
    buffer = outMem_.ptr();
    size = outMem_.size();
    return PELK_OK;
}

}  // namespace pelk
