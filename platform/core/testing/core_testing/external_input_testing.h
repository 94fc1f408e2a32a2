// Test-only control of the core library's process settings.  Each setter first loads
// both setting groups from the environment (so a later first read cannot overwrite
// the value set here), then stores the value.  ResetExternalInput restores every value
// to its default and lets the next read load the environment again.
#ifndef PELK_PLATFORM_CORE_TESTING_EXTERNAL_INPUT_TESTING_H
#define PELK_PLATFORM_CORE_TESTING_EXTERNAL_INPUT_TESTING_H

#include <cstdint>
#include <string>

namespace core_testing {

void ResetExternalInput();

void SetProtocolType(uint32_t type);
void SetHostRdmaEnable(bool on);
void SetDeviceNicDisable(bool on);
void SetIntraRoceSwitch(uint32_t on);
void SetRdmaSdmaConcurrent(bool on);
void SetInterMirzDisable(bool on);
void SetLinkTimeOut(int32_t seconds);
void SetExecTimeOut(bool isSet, int32_t seconds);
void SetEnableEntryLog(bool on);
void SetCCLBuffSize(uint64_t bytes);
void SetProfiling(bool mode, const std::string &option);
void SetDumpDebug(bool on);
void SetEnableWtsk(bool on);
void SetIfBasePort(uint32_t port);
void SetRemoteIsVox(bool on);
void SetHostUseDevNic(bool on);
// `isSet` false: GetMemBlockNum leaves its output untouched.
void SetMemBlockNum(bool isSet, uint32_t count);

}  // namespace core_testing

#endif
