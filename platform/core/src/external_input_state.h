// Storage of the process settings, shared by the getters and the test controls.
#ifndef PELK_PLATFORM_CORE_SRC_EXTERNAL_INPUT_STATE_H
#define PELK_PLATFORM_CORE_SRC_EXTERNAL_INPUT_STATE_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "pelk/pelk_result.h"

namespace pelk {
namespace core_internal {

struct ExternalInputState {
    // General settings.
    std::atomic<uint32_t> protocolType{0};
    std::atomic<bool> hostRdmaEnable{false};
    std::atomic<bool> deviceNicDisable{false};
    std::atomic<uint32_t> intraRoceSwitch{0};
    std::atomic<bool> rdmaSdmaConcurrent{false};
    std::atomic<bool> interMirzDisable{false};
    std::atomic<int32_t> linkTimeOut{120};
    std::atomic<bool> execTimeOutSet{false};
    std::atomic<int32_t> execTimeOut{0};
    std::atomic<bool> enableEntryLog{false};
    std::atomic<uint64_t> cclBuffSize{200ULL * 1024 * 1024};
    std::atomic<bool> profilingMode{false};
    std::atomic<bool> dumpDebug{false};
    std::atomic<bool> enableWtsk{false};
    std::atomic<bool> intraServerRetry{false};
    std::atomic<bool> interServerRetry{false};
    std::atomic<bool> interSuperPodRetry{false};
    std::mutex textMutex;
    std::string profilingOption;  // guarded by textMutex

    // Heterogeneous settings.
    std::atomic<uint32_t> ifBasePort{65536};
    std::atomic<bool> remoteIsVox{false};
    std::atomic<bool> hostUseDevNic{false};
    std::atomic<bool> memBlockNumSet{false};
    std::atomic<uint32_t> memBlockNum{0};

    // Values set at run time.
    std::atomic<bool> tcpMode{false};
    std::atomic<uint32_t> workflowMode{1};
    std::atomic<int32_t> increSaveExecTimeOut{0};

    // The two loads: each runs once under loadMutex; the flags are published with
    // release order after the values were stored.
    std::mutex loadMutex;
    std::atomic<bool> generalLoaded{false};
    std::atomic<bool> heterogLoaded{false};
    PelkResult generalResult = PELK_OK;  // guarded by loadMutex
    PelkResult heterogResult = PELK_OK;  // guarded by loadMutex
};

// The process's settings, without loading anything.
ExternalInputState &RawExternalInput();
// Resets every value to its default and marks both groups as not loaded, so the
// next read loads the environment again (tests only).
void ResetExternalInput();
// Reads the general / heterogeneous settings from the environment into `s`.
PelkResult LoadGeneralSettings(ExternalInputState &s);
PelkResult LoadHeterogSettings(ExternalInputState &s);

}  // namespace core_internal
}  // namespace pelk

#endif
