/*
 * Forwards each record and fault call to one process-wide CallRecord.
 */
#include "infra_record.h"

#include "testkit/call_record.h"

namespace infra_internal {
namespace {

pelk::CallRecord &GetRecord() {
    // The record is created on first use and never deleted, so a call made from a static
    // destructor during exit still finds a live record.
    static pelk::CallRecord *record =
        new pelk::CallRecord();  // never freed: calls may come during exit
    return *record;
}

}  // namespace

PelkResult RecordCall(const char *name, const std::string &args) {
    return GetRecord().Call(name, args);
}

bool RecordFault(PelkResult &code, const char *name, const std::string &args) {
    return GetRecord().Fault(code, name, args);
}

bool CheckFault(PelkResult &code, const char *name) {
    return GetRecord().Check(code, name);
}

bool Recording() {
    return GetRecord().Recording();
}

void SetRecording(bool on) {
    GetRecord().SetRecording(on);
}

std::vector<std::string> RecordedCalls() {
    return GetRecord().Calls();
}

void ClearRecordedCalls() {
    GetRecord().ClearCalls();
}

void ArmFault(const std::string &name, PelkResult code, int times, int after) {
    GetRecord().Arm(name, code, times, after);
}

void ClearFaults() {
    GetRecord().ClearFaults();
}

}  // namespace infra_internal
