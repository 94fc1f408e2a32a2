// Fault switches and call counters of the core library's group registry, device
// communicator and start-up helpers.  Production code only asks; tests set them
// through core_testing/core_api_testing.h.
#ifndef PELK_PLATFORM_CORE_SRC_CORE_API_FAULTS_H
#define PELK_PLATFORM_CORE_SRC_CORE_API_FAULTS_H

#include <cstdint>
#include <string>

#include "pelk/pelk_result.h"
#include "pelk/pelk_vocab.h"

namespace pelk {
namespace core_faults {

// Counts one call of `site` and answers the fault armed for it (consuming one of its
// remaining repetitions), or 0 when none is armed.
PelkResult Take(const char *site);

// Holds the caller at `site` until `parties` callers have arrived there (at most five
// seconds), when a rendezvous is armed for the site; returns at once otherwise.
void Rendezvous(const char *site);

void Arm(const std::string &site, PelkResult code, uint32_t times);
void ArmRendezvous(const std::string &site, uint32_t parties);
void ClearAll();
uint32_t Calls(const std::string &site);

// The answer pelkComm::GetAlgType gives while one is fixed (true), for every
// communicator and command; FixAlgType(nullptr) goes back to the computed answer.
void FixAlgType(const TagAlgType *algType);
bool FixedAlgType(TagAlgType &algType);

}  // namespace core_faults
}  // namespace pelk

#endif
