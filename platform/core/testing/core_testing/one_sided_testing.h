// Test-only control of the one-sided support of the core library: the overall profiling
// state.  The host-API reports are read through core_testing/profiler_testing.h; faults
// through core_testing::ArmFault with "pelkComm::GetOneSidedService" and
// "pelkComm::InitOneSidedServiceNetDevCtx".
#ifndef PELK_PLATFORM_CORE_TESTING_ONE_SIDED_TESTING_H
#define PELK_PLATFORM_CORE_TESTING_ONE_SIDED_TESTING_H

namespace core_testing {

void SetProfilingAllState(bool on);

}  // namespace core_testing

#endif
