#include "core/one_sided_support.h"
#include "core/exception_handler.h"
#include "core/one_sided_service.h"

#include <chrono>
#include <cstdlib>
#include <new>

#include "core_api_faults.h"
#include "log/plat_log.h"
#include "one_sided_support_state.h"

namespace pelk {

void ExceptionHandler::ThrowIfErrorCode(PelkResult ret, const std::string &message,
                                        const char *file, int line, const char *function) {
    if (ret == PELK_OK) {
        return;
    }
    throw PelkException(ret, message + ", " + (file != nullptr ? file : "?") + ":" +
                                 std::to_string(line) + ", " +
                                 (function != nullptr ? function : "?"));
}

PelkResult ExceptionHandler::HandleException(const char *function) {
    const char *name = function != nullptr ? function : "?";
    try {
        throw;
    } catch (const PelkException &e) {
        PLAT_ERROR("[%s]Failed, exception caught:%s", name, e.what());
        return e.Code();
    } catch (const std::out_of_range &e) {
        PLAT_ERROR("[%s]Failed, exception caught:%s", name, e.what());
        return PELK_E_MISSING;
    } catch (const std::bad_alloc &e) {
        PLAT_ERROR("[%s]Failed, exception caught:%s", name, e.what());
        return PELK_E_NO_MEMORY;
    } catch (const std::exception &e) {
        PLAT_ERROR("[%s]Failed, exception caught:%s", name, e.what());
        return PELK_E_INNER;
    } catch (...) {
        PLAT_ERROR("[%s]Failed, exception caught:%s", name, "unknown");
        return PELK_E_INNER;
    }
}

std::atomic<bool> *GetIfProfile() {
    static std::atomic<bool> flag{true};
    return &flag;
}

void SetIfProfile(bool value) {
    GetIfProfile()->store(value);
}

PelkResult IsSuperPodMode(bool &superPodMode) {
    const char *v = std::getenv("PELK_SUPER_POD_MODE");
    superPodMode = v != nullptr && std::strtol(v, nullptr, 10) != 0;
    return PELK_OK;
}

namespace one_sided_state {

ProfilingState &Profiling() {
    static auto *s = new ProfilingState();  // never freed: reports may come during exit
    return *s;
}

}  // namespace one_sided_state

bool ProfilingManagerPub::GetAllState() {
    return one_sided_state::Profiling().allState.load();
}

PelkResult ProfilingManagerPub::CallVemoReportHostApi(PelkCMDType cmdType, uint64_t beginTime,
                                                      uint64_t count, PelkDataType dataType,
                                                      const TagAlgType &algType, uint64_t groupHash,
                                                      uint32_t flag) {
    const PelkResult fault = core_faults::Take("ProfilingManagerPub::CallVemoReportHostApi");
    if (fault != PELK_OK) {
        return fault;
    }
    auto &s = one_sided_state::Profiling();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.reports.size() >= one_sided_state::ProfilingState::MAX_REPORTS) {
        s.reports.pop_front();
    }
    s.reports.push_back({cmdType, beginTime, count, dataType, algType, groupHash, flag});
    return PELK_OK;
}

uint64_t orlaVemoSysCycleTime() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

uint64_t orlaVemoGetHashId(const char *text, uint32_t length) {
    uint64_t h = 1469598103934665603ULL;
    for (uint32_t i = 0; text != nullptr && i < length; ++i) {
        h = (h ^ static_cast<unsigned char>(text[i])) * 1099511628211ULL;
    }
    return h;
}

PelkResult IPelkOneSidedService::Config(const PelkRankLinkInfoDef &localRdmaInfo,
                                        const PelkRankLinkInfoDef &localIpcInfo,
                                        const tagRankTable &rankTable, void *transportCtx) {
    localRdmaInfo_ = localRdmaInfo;
    localIpcInfo_ = localIpcInfo;
    rankTable_ = rankTable;
    transportCtx_ = transportCtx;
    return PELK_OK;
}

PelkResult IPelkOneSidedService::SetNetDevCtx(PelkNetDevCtx netDevCtx, bool useRdma) {
    (useRdma ? rdmaNetDevCtx_ : ipcNetDevCtx_) = netDevCtx;
    return PELK_OK;
}

PelkResult IPelkOneSidedService::GetNetDevCtx(PelkNetDevCtx &netDevCtx, bool useRdma) {
    netDevCtx = useRdma ? rdmaNetDevCtx_ : ipcNetDevCtx_;
    return PELK_OK;
}

}  // namespace pelk
