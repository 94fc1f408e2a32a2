// Test-only control of the one-sided support of the core library: the overall profiling
// state and the host-API reports made.  Faults: core_testing::ArmFault with the sites
// "ProfilingManagerPub::CallVemoReportHostApi", "pelkComm::GetOneSidedService" and
// "pelkComm::InitOneSidedServiceNetDevCtx".
#ifndef PELK_PLATFORM_CORE_TESTING_ONE_SIDED_TESTING_H
#define PELK_PLATFORM_CORE_TESTING_ONE_SIDED_TESTING_H

#include <cstdint>
#include <vector>

#include "pelk/pelk_types.h"
#include "pelk/pelk_vocab.h"

namespace core_testing {

struct HostApiReport {
    PelkCMDType cmdType;
    uint64_t beginTime;
    uint64_t count;
    PelkDataType dataType;
    TagAlgType algType;
    uint64_t groupHash;
};

void SetProfilingAllState(bool on);
// Reports made since the last clear, oldest first.
std::vector<HostApiReport> HostApiReports();
void ClearHostApiReports();

}  // namespace core_testing

#endif
