// Control-CPU kernels: a registry of host kernels by name, and their launch on a stream.
//
// A kernel library registers each of its kernels once under its kernel name; a launch
// names the kernel, copies the argument block and queues the kernel on the stream, where
// it runs on the stream's thread in stream order (the null stream runs it at once on the
// calling thread).  A kernel that answers non-zero puts its stream in error (see
// runtime/orla_runtime.h); a stream already in error skips it.
//
// Thread safety: every function may be called from any thread.  A kernel may run on any
// stream's thread, several at once.
#ifndef PELK_PLATFORM_RUNTIME_ORLA_KERNEL_H
#define PELK_PLATFORM_RUNTIME_ORLA_KERNEL_H

#include <cstdint>

#include "pelk/pelk_result.h"

// A host kernel: `args` is the launch's own copy of the argument block, `argsSize`
// bytes, valid while the kernel runs.  0, or the code that puts the stream in error.
typedef PelkResult (*OrlaHostKernel)(void *args, uint32_t argsSize);

// The names of a launch: the kernel library's file name, the kernel name (the registry
// key) and the operation's name.  Only the kernel name is consulted.
struct OrlaKernelLaunchNames {
    const char *soName;
    const char *kernelName;
    const char *opName;
};

// Registers `kernel` under `kernelName`.  0, also when the same kernel is registered
// again under the same name; 1 for an empty name or one registered with another
// kernel; 2 for a null name or kernel.
PelkResult orlaRegisterHostKernel(const char *kernelName, OrlaHostKernel kernel);

// Whether a kernel is registered under the name.
bool orlaHostKernelRegistered(const char *kernelName);

// Queues the kernel named in `names` on the stream with a copy of the argsSize bytes at
// args (read during the call; the caller may reuse them at once).  blockDim must be 1;
// smDesc is accepted and not consulted.  0 when queued (or, on the null stream, the
// kernel's own answer); 1 for an unregistered kernel name or a blockDim other than 1;
// 2 for null names, a null kernel name, or null args with a non-zero size; 15 when the
// copy cannot be made.  Nothing is queued on failure.
PelkResult orlaQcpuKernelLaunch(const OrlaKernelLaunchNames *names, uint32_t blockDim,
                                const void *args, uint32_t argsSize, const void *smDesc,
                                void *stream);

#endif
