// The control-CPU kernels of the device kernel library, registered with the runtime's
// kernel registry (runtime/orla_kernel.h) under their kernel names.
#ifndef PELK_PLATFORM_KERNELS_HOST_KERNELS_H
#define PELK_PLATFORM_KERNELS_HOST_KERNELS_H

#include "pelk/pelk_result.h"

namespace pelk_kernels {

// The file name launches give as the kernel library's.
constexpr const char *kKernelLibraryName = "libkyto_kernels.so";

// Registers every kernel of the library.  Idempotent and thread-safe.  0, or the
// registry's answer for the first kernel it refused.
PelkResult RegisterHostKernels();

}  // namespace pelk_kernels

#endif
