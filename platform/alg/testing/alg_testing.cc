/*
 * Thin forwarders from the test switches to pelk::alg_internal: each control passes its arguments
 * straight through, and the two queries copy the recorded calls into the header's own types, one
 * keeping only the given instance's operations in order.
 */
#include "alg_testing/alg_testing.h"

#include "alg_state.h"

namespace alg_testing {

void UseRecordingStandIn() {
    UseRealDataPath(false);
}

void UseRealDataPath(bool on) {
    pelk::alg_internal::EnableRecording(true);
    pelk::alg_internal::SetStandIn(!on);
}

std::vector<AlgCall> AlgCalls() {
    std::vector<AlgCall> out;
    for (const auto &c : pelk::alg_internal::Calls()) {
        out.push_back({c.instance, c.operation});
    }
    return out;
}

std::vector<std::string> AlgCallsOf(uint64_t instance) {
    std::vector<std::string> out;
    for (const auto &c : pelk::alg_internal::Calls()) {
        if (c.instance == instance) {
            out.push_back(c.operation);
        }
    }
    return out;
}

size_t LiveAlgCount() {
    return pelk::alg_internal::LiveCount();
}

size_t UseAfterDestroyCount() {
    return pelk::alg_internal::UseAfterDestroyCount();
}

void InjectAlgFault(const std::string &operation, PelkResult result, int times) {
    pelk::alg_internal::SetFault(operation, result, times);
}

void SetAlgCallHook(std::function<void(uint64_t, const std::string &)> hook) {
    pelk::alg_internal::SetCallHook(std::move(hook));
}

void ResetAlgRecord() {
    pelk::alg_internal::Reset();
}

}  // namespace alg_testing
