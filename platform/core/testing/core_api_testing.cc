/*
 * Forwards each test control to the core library's fault registry, or to pelk's count of live
 * communicators. It keeps no state of its own, so ResetFaults clears everything armed through
 * ArmFault, ArmRendezvous and FixAlgType.
 */
#include "core_testing/core_api_testing.h"

#include "core/pelk_comm.h"
#include "core_api_faults.h"

namespace core_testing {

void ArmFault(const std::string &site, PelkResult code, uint32_t times) {
    pelk::core_faults::Arm(site, code, times);
}

void ResetFaults() {
    pelk::core_faults::ClearAll();
}

uint32_t CallCount(const std::string &site) {
    return pelk::core_faults::Calls(site);
}

void FixAlgType(const TagAlgType &algType) {
    pelk::core_faults::FixAlgType(&algType);
}

}  // namespace core_testing

namespace core_testing {

void ArmRendezvous(const std::string &site, uint32_t parties) {
    pelk::core_faults::ArmRendezvous(site, parties);
}

size_t LivePelkCommCount() {
    return pelk::LivePelkCommCount();
}

}  // namespace core_testing
