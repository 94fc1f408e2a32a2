/*
 * Runs host functions as stream work. Functions are registered by name in a process-wide registry.
 * A launch looks its kernel up, copies the argument block into a PendingKernel, and passes
 * RunKernel with that launch to orlaStreamLaunchStep. RunKernel calls the kernel on the copied
 * arguments unless the stream already reports an error or a fault is armed under the kernel's
 * name, and it deletes the launch in each case. Only a single block is supported.
 */
#include "runtime/orla_kernel.h"

#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

#include "log/plat_log.h"
#include "runtime/orla_runtime.h"
#include "runtime_record.h"

namespace runtime_internal {
namespace {

struct KernelRegistry {
    std::mutex mutex;
    std::unordered_map<std::string, OrlaHostKernel> kernels;  // guarded by mutex
};

KernelRegistry &GetRegistry() {
    static KernelRegistry *registry = new KernelRegistry();  // never freed: launches may
                                                             // come during exit
    return *registry;
}

// Returns a copy of the function pointer, so the kernel later runs without the registry lock held.
OrlaHostKernel FindKernel(const char *name) {
    KernelRegistry &r = GetRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.kernels.find(name);
    return it == r.kernels.end() ? nullptr : it->second;
}

// One queued launch: the kernel and its own copy of the argument block.
struct PendingKernel {
    OrlaHostKernel kernel;
    uint32_t size;
    unsigned char *args;  // owned; null for an empty block
    std::string name;     // the kernel's name: a fault armed under it fails the run

    ~PendingKernel() { delete[] args; }
};

PelkResult RunKernel(void *arg, PelkResult streamError) {
    auto *launch = static_cast<PendingKernel *>(arg);
    PelkResult ret = PELK_OK;
    // When CheckFault returns true, ret holds its result and the kernel is skipped. A stream
    // already in error also skips the kernel, and this step then returns PELK_OK.
    if (streamError == PELK_OK && !CheckFault(ret, launch->name.c_str())) {
        ret = launch->kernel(launch->args, launch->size);
    }
    // The launch and its argument copy are freed whether or not the kernel ran.
    delete launch;
    return ret;
}

}  // namespace
}  // namespace runtime_internal

PelkResult orlaRegisterHostKernel(const char *kernelName, OrlaHostKernel kernel) {
    if (kernelName == nullptr || kernel == nullptr) {
        return PELK_E_PTR;
    }
    // An empty name is refused after the null checks.
    if (*kernelName == '\0') {
        return PELK_E_BAD_PARAM;
    }
    runtime_internal::KernelRegistry &r = runtime_internal::GetRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto inserted = r.kernels.emplace(kernelName, kernel);
    // Registering the same function again under its name succeeds. A different function under a
    // name already taken fails, and the first one stays.
    if (!inserted.second && inserted.first->second != kernel) {
        PLAT_LOG(WLOG_ERROR, "[orlaRegisterHostKernel]kernel[%s] is registered already",
                 kernelName);
        return PELK_E_BAD_PARAM;
    }
    return PELK_OK;
}

bool orlaHostKernelRegistered(const char *kernelName) {
    // A null name counts as not registered.
    return kernelName != nullptr && runtime_internal::FindKernel(kernelName) != nullptr;
}

PelkResult orlaQcpuKernelLaunch(const OrlaKernelLaunchNames *names, uint32_t blockDim,
                                const void *args, uint32_t argsSize, const void *smDesc,
                                void *stream) {
    (void)smDesc;
    PelkResult ret = PELK_OK;
    if (runtime_internal::RecordFault(ret, "orlaQcpuKernelLaunch", [&] {
            return std::string(names != nullptr && names->kernelName != nullptr ? names->kernelName
                                                                                : "null") +
                   ", " + std::to_string(argsSize);
        })) {
        return ret;
    }
    // A null argument block is allowed only when its size is 0.
    if (names == nullptr || names->kernelName == nullptr || (args == nullptr && argsSize != 0)) {
        return PELK_E_PTR;
    }
    if (blockDim != 1) {
        PLAT_LOG(WLOG_ERROR, "[orlaQcpuKernelLaunch]kernel[%s] blockDim[%u] is not 1",
                 names->kernelName, blockDim);
        return PELK_E_BAD_PARAM;
    }
    OrlaHostKernel kernel = runtime_internal::FindKernel(names->kernelName);
    if (kernel == nullptr) {
        PLAT_LOG(WLOG_ERROR, "[orlaQcpuKernelLaunch]kernel[%s] is not registered",
                 names->kernelName);
        return PELK_E_BAD_PARAM;
    }
    auto *launch = new (std::nothrow)
        runtime_internal::PendingKernel{kernel, argsSize, nullptr, names->kernelName};
    if (launch == nullptr) {
        return PELK_E_DEVICE_RUNTIME;
    }
    if (argsSize != 0) {
        launch->args = new (std::nothrow) unsigned char[argsSize];
        if (launch->args == nullptr) {
            // args is still null here, so the destructor's delete[] does nothing.
            delete launch;
            return PELK_E_DEVICE_RUNTIME;
        }
        // The arguments are copied now, so the caller may reuse its buffer once the launch call
        // returns.
        std::memcpy(launch->args, args, argsSize);
    }
    return orlaStreamLaunchStep(runtime_internal::RunKernel, launch, stream);
}
