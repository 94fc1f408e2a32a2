// Test-only control of the core library's group registry, device communicator,
// discovery and start-up helpers: armed faults and call counters.
//
// Sites (the name of the operation as written):
//   "InitRimoMiscInfo", "ShowRanktableConfigInfo", "InitWorkflowMode",
//   "RimoFlushBackloggedGroups", "RimoSetGroupTopoInfo", "CheckRankTableConfigInfo",
//   "CfgGetClusterInfoWithoutDev", "DestroyFlag", "RimoQueryGroupRef",
//   "pelkComm::init", "pelkComm::CreateGroup", "pelkComm::DestroyGroup",
//   "pelkComm::ReleaseSubComms", "RimoDestroy" (counted only; a fault there is ignored),
//   "pelkComm::GetAlgType", and every management method of pelkComm as
//   "pelkComm::<method>" (GetWorkspaceMemSize ... ReStartVnic), "SetPelKExecTimeOut",
//   "SetPelkAlgoConfig", "SetDeterministic", "SetEsMaxPsTable", "PelkDeviceRefresh",
//   "CfgGetRoleTableInfo", "CheckRoleAndRankConsistent", "PelkParseRanktable",
//   "RimoGenerateCommId".
#ifndef PELK_PLATFORM_CORE_TESTING_CORE_API_TESTING_H
#define PELK_PLATFORM_CORE_TESTING_CORE_API_TESTING_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "pelk/pelk_result.h"
#include "pelk/pelk_vocab.h"

namespace core_testing {

// The next `times` calls of `site` answer `code` without doing their work.
void ArmFault(const std::string &site, PelkResult code, uint32_t times = 1);
// The next `parties` callers of `site` wait for each other there (at most five seconds
// each) before they go on: makes concurrent calls overlap.  Site: "pelkComm::CreateGroup".
void ArmRendezvous(const std::string &site, uint32_t parties);
// Number of pelkComm objects alive in the process.
size_t LivePelkCommCount();
// Disarms every fault and rendezvous and zeroes every counter.
void ResetFaults();
// Calls of `site` since the last ResetFaults (failed ones included).
uint32_t CallCount(const std::string &site);
// Every pelkComm answers GetAlgType with `algType` until ResetFaults.
void FixAlgType(const TagAlgType &algType);

}  // namespace core_testing

#endif
