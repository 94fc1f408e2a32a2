// Test-only fault switches of the core library.  An operation named here answers the
// injected result instead of doing its work, for `times` calls (-1: until cleared).
// Operations: "CfgGetClusterInfo", "GetDevNum", "RecordOpPara", "DelOpPara".
#ifndef PELK_PLATFORM_CORE_TESTING_CORE_FAULTS_TESTING_H
#define PELK_PLATFORM_CORE_TESTING_CORE_FAULTS_TESTING_H

#include <string>

#include "pelk/pelk_result.h"

namespace core_testing {

void InjectCoreFault(const std::string &operation, PelkResult result, int times = -1);
void ClearCoreFaults();

}  // namespace core_testing

#endif
