/*
 * Validates the master node's address, port, device id and rank count, plus an optional own
 * address, all given as text, and keeps the parsed result in one process-wide record.
 * SetMasterInfo fills a local record and copies it into the global only after every check passes,
 * so a rejected call leaves the previous record untouched. GetExternalInputMasterInfo returns a
 * copy taken under the same mutex.
 */
#include "core/master_info.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "log/plat_log.h"

namespace pelk {

namespace {

std::mutex g_masterInfoMutex;
PelkMasterInfo g_masterInfo;  // guarded by g_masterInfoMutex

// A plain decimal number in [low, high]; no sign, no blanks, no trailing text.
bool ParseDecimal(const std::string &text, uint64_t low, uint64_t high, uint64_t &out) {
    // More than ten digits is refused before conversion, so the value always fits in unsigned long
    // long. Leading zeros pass, so "0080" gives 80, while "+80", " 80" and "80x" all fail the
    // digit loop.
    if (text.empty() || text.size() > 10) {
        return false;
    }
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
    if (errno != 0 || v < low || v > high) {
        return false;
    }
    out = v;
    return true;
}

}  // namespace

PelkResult SetMasterInfo(const std::string &masterIp, const std::string &masterPort,
                         const std::string &masterDeviceId, const std::string &rankSize,
                         const std::string &rankIp) {
    PelkMasterInfo info;
    if (info.serverIp.SetReadableAddress(masterIp) != PELK_OK || info.serverIp.IsInvalid()) {
        PLAT_ERROR("[Set][MasterInfo]masterIp[%s] is not a usable address", masterIp.c_str());
        return PELK_E_BAD_PARAM;
    }
    uint64_t port = 0;
    if (!ParseDecimal(masterPort, 1, 65535, port)) {
        PLAT_ERROR("[Set][MasterInfo]masterPort[%s] is not in [1, 65535]", masterPort.c_str());
        return PELK_E_BAD_PARAM;
    }
    uint64_t deviceId = 0;
    if (!ParseDecimal(masterDeviceId, 0, 65535, deviceId)) {
        PLAT_ERROR("[Set][MasterInfo]masterDeviceId[%s] is not in [0, 65535]",
                   masterDeviceId.c_str());
        return PELK_E_BAD_PARAM;
    }
    uint64_t size = 0;
    if (!ParseDecimal(rankSize, 1, PELK_MASTER_MAX_RANK_SIZE, size)) {
        PLAT_ERROR("[Set][MasterInfo]rankSize[%s] is not in [1, %u]", rankSize.c_str(),
                   PELK_MASTER_MAX_RANK_SIZE);
        return PELK_E_BAD_PARAM;
    }
    // An empty rankIp is accepted and stored as empty. A non-empty one is only checked for
    // parsing; unlike masterIp it is not tested with IsInvalid, and its text is stored as given.
    if (!rankIp.empty()) {
        PelkIpAddress own;
        if (own.SetReadableAddress(rankIp) != PELK_OK) {
            PLAT_ERROR("[Set][MasterInfo]rankIp[%s] is not an address", rankIp.c_str());
            return PELK_E_BAD_PARAM;
        }
    }
    info.isSet = true;
    info.port = static_cast<uint32_t>(port);
    info.serverDeviceId = static_cast<int32_t>(deviceId);
    info.rankSize = static_cast<uint32_t>(size);
    info.rankIp = rankIp;
    std::lock_guard<std::mutex> lock(g_masterInfoMutex);
    g_masterInfo = info;
    return PELK_OK;
}

PelkMasterInfo GetExternalInputMasterInfo() {
    std::lock_guard<std::mutex> lock(g_masterInfoMutex);
    return g_masterInfo;
}

}  // namespace pelk
