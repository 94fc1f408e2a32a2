/*
 * Reads PELK_* environment settings into one ExternalInputState, loading them lazily in two
 * groups, general and heterogeneous, on first use of each group. General and Heterog use
 * double-checked locking: an acquire load of the loaded flag skips the mutex once loading has
 * finished, and the release store publishes the values. An invalid value is logged and keeps its
 * default while the rest still load, and the group's result is kept for InitExternalInput.
 * ResetExternalInput restores defaults and clears both flags, so the next read reloads the
 * environment.
 */
#include "core/external_input.h"

#include <strings.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "external_input_state.h"
#include "log/plat_log.h"

namespace pelk {
namespace core_internal {
namespace {

constexpr uint64_t MIB = 1024ULL * 1024ULL;

// An empty variable counts as unset, so PELK_X= keeps the default without an error.
const char *EnvText(const char *name) {
    const char *v = std::getenv(name);
    return (v == nullptr || *v == '\0') ? nullptr : v;
}

// Parses the whole text as a decimal number in [lo, hi].
bool ParseNumber(const char *text, long long lo, long long hi, long long &out) {
    // end == text catches text with no digits and errno catches overflow, so "abc" and
    // "99999999999999999999" fail. "12x" fails on the trailing character, while leading blanks and
    // a sign pass through strtoll.
    errno = 0;
    char *end = nullptr;
    long long v = std::strtoll(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi) {
        return false;
    }
    out = v;
    return true;
}

// Reads a numeric setting; an unparsable text logs, keeps the default and marks `result`.
template <typename T>
bool ReadNumber(const char *name, long long lo, long long hi, std::atomic<T> &target,
                PelkResult &result) {
    // Returns true only when a value was stored. An unset variable returns false without touching
    // result, so callers use the return to set companion flags such as execTimeOutSet.
    const char *text = EnvText(name);
    if (text == nullptr) {
        return false;
    }
    long long v = 0;
    if (!ParseNumber(text, lo, hi, v)) {
        PLAT_ERROR("[InitExternalInput]environment variable %s[%s] is invalid, range[%lld, %lld]",
                   name, text, lo, hi);
        result = PELK_E_BAD_PARAM;
        return false;
    }
    // A relaxed store is enough here: readers see the value through the release store of the
    // group's loaded flag, made after loading.
    target.store(static_cast<T>(v), std::memory_order_relaxed);
    return true;
}

void ReadSwitch(const char *name, std::atomic<bool> &target, PelkResult &result) {
    // A local atomic lets the switch reuse ReadNumber. Only 0 and 1 are accepted; "2" logs and
    // leaves the switch at its default.
    std::atomic<int> v{0};
    if (ReadNumber(name, 0, 1, v, result)) {
        target.store(v.load() != 0, std::memory_order_relaxed);
    }
}

void ReadProtocolType(ExternalInputState &s, PelkResult &result) {
    const char *text = EnvText("PELK_PROTOCOL_TYPE");
    if (text == nullptr) {
        return;
    }
    // TCP and RDMA match in any letter case, so "tcp" gives 1; any other text must be a number
    // from 1 to 3.
    if (strcasecmp(text, "TCP") == 0) {
        s.protocolType.store(1, std::memory_order_relaxed);
    } else if (strcasecmp(text, "RDMA") == 0) {
        s.protocolType.store(2, std::memory_order_relaxed);
    } else {
        ReadNumber("PELK_PROTOCOL_TYPE", 1, 3, s.protocolType, result);
    }
}

}  // namespace

ExternalInputState &RawExternalInput() {
    // Never destroyed: settings may be read while the process exits.
    static ExternalInputState *state = new ExternalInputState();
    return *state;
}

PelkResult LoadGeneralSettings(ExternalInputState &s) {
    // Every setting is read even after one fails, so one bad variable does not stop the rest;
    // result only records that something was invalid.
    PelkResult result = PELK_OK;
    ReadProtocolType(s, result);
    ReadSwitch("PELK_HOST_RDMA_ENABLE", s.hostRdmaEnable, result);
    ReadSwitch("PELK_DEVICE_NIC_DISABLE", s.deviceNicDisable, result);
    ReadNumber("PELK_INTRA_ROCE_ENABLE", 0, 1, s.intraRoceSwitch, result);
    ReadSwitch("PELK_RDMA_SDMA_CONCURRENT", s.rdmaSdmaConcurrent, result);
    ReadSwitch("PELK_INTER_MIRZ_DISABLE", s.interMirzDisable, result);
    ReadNumber("PELK_CONNECT_TIMEOUT", 1, 7200, s.linkTimeOut, result);
    if (ReadNumber("PELK_EXEC_TIMEOUT", 0, 2147483647LL, s.execTimeOut, result)) {
        s.execTimeOutSet.store(true, std::memory_order_relaxed);
    }
    ReadSwitch("PELK_ENTRY_LOG_ENABLE", s.enableEntryLog, result);
    std::atomic<uint64_t> mib{0};
    // PELK_BUFFSIZE is in MiB: 2 gives 2097152 bytes, and the 65535 cap keeps the product well
    // inside 64 bits.
    if (ReadNumber("PELK_BUFFSIZE", 1, 65535, mib, result)) {
        s.cclBuffSize.store(mib.load() * MIB, std::memory_order_relaxed);
    }
    ReadSwitch("PELK_PROFILING_MODE", s.profilingMode, result);
    // The profiling text needs textMutex because it is a string, not an atomic. loadMutex is
    // already held here, so the lock order is loadMutex before textMutex.
    if (const char *opt = EnvText("PELK_PROFILING_OPTIONS")) {
        std::lock_guard<std::mutex> lock(s.textMutex);
        s.profilingOption = opt;
    }
    ReadSwitch("PELK_DUMP_DEBUG", s.dumpDebug, result);
    ReadSwitch("PELK_WTSK_ENABLE", s.enableWtsk, result);
    ReadSwitch("PELK_INTRA_SERVER_RETRY_ENABLE", s.intraServerRetry, result);
    ReadSwitch("PELK_INTER_SERVER_RETRY_ENABLE", s.interServerRetry, result);
    ReadSwitch("PELK_INTER_SUPERPOD_RETRY_ENABLE", s.interSuperPodRetry, result);
    return result;
}

PelkResult LoadHeterogSettings(ExternalInputState &s) {
    PelkResult result = PELK_OK;
    ReadNumber("PELK_IF_BASE_PORT", 1024, 65520, s.ifBasePort, result);
    ReadSwitch("PELK_REMOTE_IS_VOX", s.remoteIsVox, result);
    ReadSwitch("PELK_HOST_USE_DEV_NIC", s.hostUseDevNic, result);
    if (ReadNumber("PELK_MEM_BLOCK_NUM", 1, 1048576, s.memBlockNum, result)) {
        s.memBlockNumSet.store(true, std::memory_order_relaxed);
    }
    return result;
}

// Holding loadMutex keeps a concurrent load from interleaving with the reset; the loaded flags are
// cleared last, with release, after all defaults are written.
void ResetExternalInput() {
    ExternalInputState &s = RawExternalInput();
    std::lock_guard<std::mutex> lock(s.loadMutex);
    s.protocolType = 0;
    s.hostRdmaEnable = false;
    s.deviceNicDisable = false;
    s.intraRoceSwitch = 0;
    s.rdmaSdmaConcurrent = false;
    s.interMirzDisable = false;
    s.linkTimeOut = PELK_DEFAULT_LINK_TIMEOUT_S;
    s.execTimeOutSet = false;
    s.execTimeOut = 0;
    s.enableEntryLog = false;
    s.cclBuffSize = 200 * MIB;
    s.profilingMode = false;
    {
        std::lock_guard<std::mutex> textLock(s.textMutex);
        s.profilingOption.clear();
    }
    s.dumpDebug = false;
    s.enableWtsk = false;
    s.intraServerRetry = false;
    s.interServerRetry = false;
    s.interSuperPodRetry = false;
    s.ifBasePort = PELK_BASE_PORT_UNSET;
    s.remoteIsVox = false;
    s.hostUseDevNic = false;
    s.memBlockNumSet = false;
    s.memBlockNum = 0;
    s.tcpMode = false;
    s.workflowMode = 1;
    s.increSaveExecTimeOut = 0;
    s.generalResult = PELK_OK;
    s.heterogResult = PELK_OK;
    s.generalLoaded.store(false, std::memory_order_release);
    s.heterogLoaded.store(false, std::memory_order_release);
}

}  // namespace core_internal

namespace {

using core_internal::ExternalInputState;

ExternalInputState &General() {
    ExternalInputState &s = core_internal::RawExternalInput();
    // The second check under the lock stops two first callers from both loading: the second sees
    // the flag set and skips.
    if (!s.generalLoaded.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(s.loadMutex);
        if (!s.generalLoaded.load(std::memory_order_relaxed)) {
            s.generalResult = core_internal::LoadGeneralSettings(s);
            s.generalLoaded.store(true, std::memory_order_release);
        }
    }
    return s;
}

ExternalInputState &Heterog() {
    ExternalInputState &s = core_internal::RawExternalInput();
    if (!s.heterogLoaded.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(s.loadMutex);
        if (!s.heterogLoaded.load(std::memory_order_relaxed)) {
            s.heterogResult = core_internal::LoadHeterogSettings(s);
            s.heterogLoaded.store(true, std::memory_order_release);
        }
    }
    return s;
}

// A relaxed load suffices because General and Heterog have already done the acquire load of the
// loaded flag.
template <typename T>
T Read(const std::atomic<T> &v) {
    return v.load(std::memory_order_relaxed);
}

}  // namespace

PelkResult InitExternalInput() {
    ExternalInputState &s = General();
    // generalResult is a plain field written under loadMutex by loading and by reset, so it is
    // read under the same lock.
    std::lock_guard<std::mutex> lock(s.loadMutex);
    return s.generalResult;
}

PelkResult InitExternalInputHeterog() {
    ExternalInputState &s = Heterog();
    std::lock_guard<std::mutex> lock(s.loadMutex);
    return s.heterogResult;
}

uint32_t GetExternalInputProtocolType() {
    return Read(General().protocolType);
}
bool GetExternalInputPelkHostRdmaEnable() {
    return Read(General().hostRdmaEnable);
}
bool GetExternalInputPelkDeviceNicDisable() {
    return Read(General().deviceNicDisable);
}
uint32_t GetExternalInputIntraRoceSwitch() {
    return Read(General().intraRoceSwitch);
}
bool GetExternalInputEnableRdmaSdmaConcurrent() {
    return Read(General().rdmaSdmaConcurrent);
}
bool GetExternalInputInterMirzDisable() {
    return Read(General().interMirzDisable);
}
int32_t GetExternalInputPelkLinkTimeOut() {
    return Read(General().linkTimeOut);
}
bool GetExternalInputPelkExecTimeoutSet() {
    return Read(General().execTimeOutSet);
}
int32_t GetExternalInputPelkExecTimeOut() {
    return Read(General().execTimeOut);
}
bool GetExternalInputPelkEnableEntryLog() {
    return Read(General().enableEntryLog);
}
uint64_t GetExternalInputCCLBuffSize() {
    return Read(General().cclBuffSize);
}
bool GetExternalInputProfilingMode() {
    return Read(General().profilingMode);
}
bool GetExternalInputPelkDumpDebug() {
    return Read(General().dumpDebug);
}
bool GetExternalInputPelkEnableWtsk() {
    return Read(General().enableWtsk);
}
bool GetExternalInputIntraServerRetryEnable() {
    return Read(General().intraServerRetry);
}
bool GetExternalInputInterServerRetryEnable() {
    return Read(General().interServerRetry);
}
bool GetExternalInputInterSuperPodRetryEnable() {
    return Read(General().interSuperPodRetry);
}

std::string GetExternalInputProfilingOption() {
    ExternalInputState &s = General();
    std::lock_guard<std::mutex> lock(s.textMutex);
    return s.profilingOption;
}

uint32_t GetExternalInputPelkIfBasePort() {
    return Read(Heterog().ifBasePort);
}
bool GetRemoteIsVox() {
    return Read(Heterog().remoteIsVox);
}

PelkResult IsHostUseDevNic(bool &out) {
    out = Read(Heterog().hostUseDevNic);
    return PELK_OK;
}

// memBlockNum keeps the caller's value unless PELK_MEM_BLOCK_NUM was valid, and the call always
// returns PELK_OK.
PelkResult GetMemBlockNum(int32_t devicePhyId, uint32_t &memBlockNum) {
    ExternalInputState &s = Heterog();
    if (Read(s.memBlockNumSet)) {
        memBlockNum = Read(s.memBlockNum);
    }
    PLAT_DEBUG("[GetMemBlockNum]devicePhyId[%d] memBlockNum[%u]", devicePhyId, memBlockNum);
    return PELK_OK;
}

// tcpMode, workflowMode and increSaveExecTimeOut come only from these setters, never from the
// environment, and go back to their defaults on ResetExternalInput.
void SetTcpMode(bool isTcpMode) {
    core_internal::RawExternalInput().tcpMode.store(isTcpMode, std::memory_order_relaxed);
}
bool GetExternalInputPelkIsTcpMode() {
    return Read(core_internal::RawExternalInput().tcpMode);
}

void SetWorkflowMode(uint32_t mode) {
    core_internal::RawExternalInput().workflowMode.store(mode, std::memory_order_relaxed);
}
uint32_t GetWorkflowMode() {
    return Read(core_internal::RawExternalInput().workflowMode);
}

PelkResult SetIncreSaveExecTimeOut(int32_t timeOut) {
    core_internal::RawExternalInput().increSaveExecTimeOut.store(timeOut,
                                                                 std::memory_order_relaxed);
    return PELK_OK;
}
int32_t GetIncreSaveExecTimeOut() {
    return Read(core_internal::RawExternalInput().increSaveExecTimeOut);
}

}  // namespace pelk
