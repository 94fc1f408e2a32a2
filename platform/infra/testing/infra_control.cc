#include "infra_testing/infra_control.h"

#include "device_family_state.h"
#include "infra_record.h"
#include "tcp_send_pool_hooks.h"

namespace infra_testing {
namespace {

// Production processes record no calls.  A test that links these controls (the only
// way to read the record) records from its start, before any fixture or forked rank.
[[maybe_unused]] const bool g_recordingOn = (infra_internal::SetRecording(true), true);

}  // namespace

std::vector<std::string> Calls() {
    return infra_internal::RecordedCalls();
}

std::vector<std::string> CallsWithPrefix(const std::string &prefix) {
    std::vector<std::string> out;
    for (auto &c : infra_internal::RecordedCalls()) {
        if (c.compare(0, prefix.size(), prefix) == 0) {
            out.push_back(std::move(c));
        }
    }
    return out;
}

void ClearCalls() {
    infra_internal::ClearRecordedCalls();
}

void FailCall(const std::string &name, PelkResult code, int times, int after) {
    infra_internal::ArmFault(name, code, times, after);
}

void ClearFaults() {
    infra_internal::ClearFaults();
}

void SetNoraPDevice(bool on) {
    infra_internal::GetDeviceFamily().noraP = on;
}

void SetGeneralServer(bool on) {
    infra_internal::GetDeviceFamily().generalServer = on;
}

void ResetInfra() {
    infra_internal::ClearRecordedCalls();
    infra_internal::ClearFaults();
    infra_internal::ResetDeviceFamily();
}

int SendPoolConstructions() {
    return infra_internal::g_sendPoolConstructions.load();
}

void FailNextSendPoolConstructions(int n) {
    infra_internal::g_sendPoolFailNextBuilds.store(n);
}

}  // namespace infra_testing
