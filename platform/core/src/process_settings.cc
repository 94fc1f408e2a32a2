/*
 * Process-wide settings live in one heap object that lasts until exit: the execution time-out's
 * source, the deterministic flag and the algorithm configuration text. Each setter first returns
 * any fault that core_faults::Take reports for its name. The time-out value itself goes into the
 * shared external-input state, after that state has been read from the environment, and only its
 * source is kept here. Readers need no call order: before any setter runs they see
 * PELK_EXEC_TIMEOUT_NOT_SET, false and an empty string.
 */
#include "core/process_settings.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "core/external_input.h"
#include "core_api_faults.h"
#include "external_input_state.h"
#include "log/plat_log.h"

namespace pelk {

namespace {

struct ProcessSettings {
    std::atomic<int32_t> execTimeOutSource{PELK_EXEC_TIMEOUT_NOT_SET};
    std::atomic<bool> deterministic{false};
    std::mutex textMutex;
    std::string algoConfig;  // guarded by textMutex
};

ProcessSettings &Settings() {
    static auto *s = new ProcessSettings();  // never freed: read during exit
    return *s;
}

}  // namespace

// Accepts only a whole decimal number that starts with a digit and lies in [0, 2147483647]. "30"
// passes, while "30s", " 30", "+30" and "-0" fail.
PelkResult SetPelKExecTimeOut(const char *timeOut, PelkExecTimeoutSet source) {
    const PelkResult fault = core_faults::Take("SetPelKExecTimeOut");
    if (fault != PELK_OK) {
        return fault;
    }
    if (timeOut == nullptr) {
        PLAT_ERROR("[SetPelKExecTimeOut]timeOut is nullptr");
        return PELK_E_PTR;
    }
    errno = 0;
    char *end = nullptr;
    const long long seconds = std::strtoll(timeOut, &end, 10);
    if (end == timeOut || *end != '\0' || errno != 0 || seconds < 0 || seconds > 2147483647LL ||
        *timeOut < '0' || *timeOut > '9') {
        PLAT_ERROR(
            "[SetPelKExecTimeOut]time-out[%s] is not a number of seconds in "
            "[0, 2147483647]",
            timeOut);
        return PELK_E_BAD_PARAM;
    }
    // The environment is read first, so that a later first read cannot overwrite this.
    (void)InitExternalInput();
    core_internal::ExternalInputState &s = core_internal::RawExternalInput();
    s.execTimeOut.store(static_cast<int32_t>(seconds));
    s.execTimeOutSet.store(true);
    Settings().execTimeOutSource.store(source);
    return PELK_OK;
}

PelkExecTimeoutSet GetPelkExecTimeOutSource() {
    return static_cast<PelkExecTimeoutSet>(Settings().execTimeOutSource.load());
}

PelkResult SetPelkAlgoConfig(const std::string &algoConfig) {
    const PelkResult fault = core_faults::Take("SetPelkAlgoConfig");
    if (fault != PELK_OK) {
        return fault;
    }
    std::lock_guard<std::mutex> lock(Settings().textMutex);
    Settings().algoConfig = algoConfig;
    return PELK_OK;
}

// Returns a copy taken under the mutex, so it cannot tear against a concurrent SetPelkAlgoConfig.
std::string GetPelkAlgoConfig() {
    std::lock_guard<std::mutex> lock(Settings().textMutex);
    return Settings().algoConfig;
}

PelkResult SetDeterministic(bool deterministic) {
    const PelkResult fault = core_faults::Take("SetDeterministic");
    if (fault != PELK_OK) {
        return fault;
    }
    Settings().deterministic.store(deterministic);
    return PELK_OK;
}

bool GetDeterministic() {
    return Settings().deterministic.load();
}

PelkResult PelkDeviceRefresh() {
    return core_faults::Take("PelkDeviceRefresh");
}

}  // namespace pelk
