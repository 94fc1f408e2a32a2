/*
 * Collects small support routines for the one-sided service. They turn error codes into exceptions
 * and caught exceptions back into codes, and keep process-wide profiling flags in function-local
 * statics. The file also checks the environment for super-pod mode and stores the service's link
 * information and device contexts through plain setters and getters.
 */
#include "core/one_sided_support.h"
#include "core/exception_handler.h"
#include "core/one_sided_service.h"

#include <cstdlib>
#include <new>

#include "core/profiler.h"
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
        // This rethrows the exception currently being handled, so it must be called from inside a
        // catch block; with none active the rethrow calls std::terminate. The handlers run from
        // most to least specific because out_of_range and bad_alloc also derive from
        // std::exception.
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
    // Profiling starts on. The static is created once, on the first call, and every caller shares
    // the same flag.
    static std::atomic<bool> flag{true};
    return &flag;
}

void SetIfProfile(bool value) {
    GetIfProfile()->store(value);
}

PelkResult IsSuperPodMode(bool &superPodMode) {
    const char *v = std::getenv("PELK_SUPER_POD_MODE");
    // Unset, "0" or non-numeric text gives false, since strtol returns 0 when there are no digits;
    // "2" or "-1" gives true. The call always reports PELK_OK.
    superPodMode = v != nullptr && std::strtol(v, nullptr, 10) != 0;
    return PELK_OK;
}

namespace one_sided_state {

std::atomic<bool> &ProfilingAllState() {
    static std::atomic<bool> on{false};
    return on;
}

}  // namespace one_sided_state

bool ProfilingManagerPub::GetAllState() {
    return one_sided_state::ProfilingAllState().load();
}

PelkResult ProfilingManagerPub::CallVemoReportHostApi(PelkCMDType cmdType, uint64_t beginTime,
                                                      uint64_t count, PelkDataType dataType,
                                                      const TagAlgType &algType, uint64_t groupHash,
                                                      uint32_t flag) {
    return ProfilingManager::Instance().CallVemoReportHostApi(cmdType, beginTime, count, dataType,
                                                              algType, groupHash, flag);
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

// The flag picks which member is assigned, RDMA or IPC, and GetNetDevCtx reads back from the same
// pair.
PelkResult IPelkOneSidedService::SetNetDevCtx(PelkNetDevCtx netDevCtx, bool useRdma) {
    (useRdma ? rdmaNetDevCtx_ : ipcNetDevCtx_) = netDevCtx;
    return PELK_OK;
}

PelkResult IPelkOneSidedService::GetNetDevCtx(PelkNetDevCtx &netDevCtx, bool useRdma) {
    netDevCtx = useRdma ? rdmaNetDevCtx_ : ipcNetDevCtx_;
    return PELK_OK;
}

}  // namespace pelk
