/*
 * Runs the control-CPU side of KytoCsInit, which writes this process's id to the address named in
 * its argument block. It also keeps, for tests, a count of its runs and a copy of the last
 * argument block of the right size. That record sits behind one mutex, and Last, Runs and Reset
 * read or clear it.
 */
#include "cs_init_kernel.h"

#include <unistd.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "log/plat_log.h"

namespace pelk_kernels {
namespace {

struct Record {
    std::mutex mutex;
    std::unique_ptr<pelk::KytoCsInitParam> last;  // guarded by mutex
    uint32_t runs = 0;                            // guarded by mutex
};

Record &TheRecord() {
    static Record *record = new Record();  // never freed: a kernel may run at exit
    return *record;
}

}  // namespace

PelkResult KytoCsInitKernel(void *args, uint32_t argsSize) {
    Record &r = TheRecord();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        // Every call counts, even one rejected below; the block is copied whenever its size
        // matches, so Last also returns a block later refused for a zero address.
        ++r.runs;
        if (args != nullptr && argsSize == sizeof(pelk::KytoCsInitParam)) {
            if (r.last == nullptr) {
                r.last.reset(new pelk::KytoCsInitParam());
            }
            std::memcpy(r.last.get(), args, sizeof(pelk::KytoCsInitParam));
        }
    }
    if (args == nullptr || argsSize != sizeof(pelk::KytoCsInitParam)) {
        PLAT_ERROR("[KytoCsInit]argument block of %u bytes, want %zu", argsSize,
                   sizeof(pelk::KytoCsInitParam));
        return PELK_E_BAD_PARAM;
    }
    uint64_t pidAddr = 0;
    // Read by memcpy at the field's offset, not through a struct pointer, so an argument block
    // without the struct's alignment still reads correctly.
    std::memcpy(&pidAddr,
                static_cast<const uint8_t *>(args) + offsetof(pelk::KytoCsInitParam, devicePidAddr),
                sizeof(pidAddr));
    if (pidAddr == 0) {
        PLAT_ERROR("[KytoCsInit]no process-id address");
        return PELK_E_PTR;
    }
    const int32_t pid = static_cast<int32_t>(getpid());
    // The id is written to the raw address as given; the caller must supply writable memory of at
    // least four bytes there.
    std::memcpy(reinterpret_cast<void *>(static_cast<uintptr_t>(pidAddr)), &pid, sizeof(pid));
    return PELK_OK;
}

namespace cs_init_record {

bool Last(pelk::KytoCsInitParam &block) {
    Record &r = TheRecord();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.last == nullptr) {
        return false;
    }
    // Copies out, so the caller's block stays valid after a Reset.
    block = *r.last;
    return true;
}

uint32_t Runs() {
    Record &r = TheRecord();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.runs;
}

// Clears both, so a test starts with Last false and Runs 0.
void Reset() {
    Record &r = TheRecord();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.last.reset();
    r.runs = 0;
}

}  // namespace cs_init_record
}  // namespace pelk_kernels
