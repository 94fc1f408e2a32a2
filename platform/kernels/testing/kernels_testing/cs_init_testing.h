// Test-only view of the client/server init kernel: the argument block of its latest run
// and the number of runs.
#ifndef PELK_PLATFORM_KERNELS_TESTING_CS_INIT_TESTING_H
#define PELK_PLATFORM_KERNELS_TESTING_CS_INIT_TESTING_H

#include <cstdint>

#include "pelk/pelk_cs_init_param.h"

namespace kernels_testing {

// The block "KytoCsInit" last ran with, as the kernel saw it; false before any run.
bool LastCsInitBlock(pelk::KytoCsInitParam &block);
// Runs of "KytoCsInit" since the last ResetCsInitRecord.
uint32_t CsInitRuns();
void ResetCsInitRecord();

}  // namespace kernels_testing

#endif
