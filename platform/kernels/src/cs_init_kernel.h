// The client/server init kernel "KytoCsInit" and the record of the blocks it ran with,
// which the library's testing side reads.
#ifndef PELK_PLATFORM_KERNELS_SRC_CS_INIT_KERNEL_H
#define PELK_PLATFORM_KERNELS_SRC_CS_INIT_KERNEL_H

#include <cstdint>

#include "pelk/pelk_cs_init_param.h"
#include "pelk/pelk_result.h"

namespace pelk_kernels {

// Checks the block's size (1 otherwise) and its process-id address (2 when null), then
// writes this process's id as a signed 32-bit word there.  The block is recorded first.
PelkResult KytoCsInitKernel(void *args, uint32_t argsSize);

namespace cs_init_record {
// The block of the latest run with a well-sized block; false before any.
bool Last(pelk::KytoCsInitParam &block);
// Runs since the last Reset, refused ones included.
uint32_t Runs();
void Reset();
}  // namespace cs_init_record

}  // namespace pelk_kernels

#endif
