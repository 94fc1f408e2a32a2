/*
 * Lets tests overwrite the core library's process settings. Each setter first makes both setting
 * groups load from the environment, then writes one field of the shared raw state. Because the
 * environment read has already happened, a later first read by the library cannot replace the
 * value set here.
 */
#include "core_testing/external_input_testing.h"

#include <mutex>

#include "core/external_input.h"
#include "external_input_state.h"

namespace core_testing {
namespace {

// Both init results are discarded on purpose: a failed load must not stop a test from setting the
// value.
pelk::core_internal::ExternalInputState &Loaded() {
    (void)pelk::InitExternalInput();
    (void)pelk::InitExternalInputHeterog();
    return pelk::core_internal::RawExternalInput();
}

}  // namespace

void ResetExternalInput() {
    pelk::core_internal::ResetExternalInput();
}

void SetProtocolType(uint32_t type) {
    Loaded().protocolType = type;
}
void SetHostRdmaEnable(bool on) {
    Loaded().hostRdmaEnable = on;
}
void SetDeviceNicDisable(bool on) {
    Loaded().deviceNicDisable = on;
}
void SetIntraRoceSwitch(uint32_t on) {
    Loaded().intraRoceSwitch = on;
}
void SetRdmaSdmaConcurrent(bool on) {
    Loaded().rdmaSdmaConcurrent = on;
}
void SetInterMirzDisable(bool on) {
    Loaded().interMirzDisable = on;
}
void SetLinkTimeOut(int32_t seconds) {
    Loaded().linkTimeOut = seconds;
}
void SetExecTimeOut(bool isSet, int32_t seconds) {
    // Both fields come from the same shared state. Calling Loaded twice only repeats the init
    // calls.
    Loaded().execTimeOutSet = isSet;
    Loaded().execTimeOut = seconds;
}
void SetEnableEntryLog(bool on) {
    Loaded().enableEntryLog = on;
}
void SetCCLBuffSize(uint64_t bytes) {
    Loaded().cclBuffSize = bytes;
}
void SetProfiling(bool mode, const std::string &option) {
    // The profiling mode is written as a plain field, while the option text is written only under
    // the state's text mutex.
    auto &s = Loaded();
    s.profilingMode = mode;
    std::lock_guard<std::mutex> lock(s.textMutex);
    s.profilingOption = option;
}
void SetDumpDebug(bool on) {
    Loaded().dumpDebug = on;
}
void SetEnableWtsk(bool on) {
    Loaded().enableWtsk = on;
}
void SetIfBasePort(uint32_t port) {
    Loaded().ifBasePort = port;
}
void SetRemoteIsVox(bool on) {
    Loaded().remoteIsVox = on;
}
void SetHostUseDevNic(bool on) {
    Loaded().hostUseDevNic = on;
}
void SetMemBlockNum(bool isSet, uint32_t count) {
    Loaded().memBlockNumSet = isSet;
    Loaded().memBlockNum = count;
}

}  // namespace core_testing
