/*
 * Forwards the test-only queries of the client/server init kernel to its cs_init_record: last
 * block, run count and reset.
 */
#include "kernels_testing/cs_init_testing.h"

#include "cs_init_kernel.h"

namespace kernels_testing {

bool LastCsInitBlock(pelk::KytoCsInitParam &block) {
    return pelk_kernels::cs_init_record::Last(block);
}

uint32_t CsInitRuns() {
    return pelk_kernels::cs_init_record::Runs();
}

void ResetCsInitRecord() {
    pelk_kernels::cs_init_record::Reset();
}

}  // namespace kernels_testing
