#include "infra/local_host_ip.h"

#include <cstdlib>
#include <string>

#include "log/plat_log.h"

namespace pelk {

namespace {

struct HostSetting {
    bool valid = true;
    PelkIpAddress ip;
    std::string text;
};

const HostSetting &Setting() {
    static const HostSetting setting = [] {
        HostSetting s;
        const char *env = std::getenv("PELK_HOST_IP");
        s.text = (env == nullptr || *env == '\0') ? "127.0.0.1" : env;
        // A parse failure is kept, so GetLocalHostIP fails on every call until the process
        // restarts.
        s.valid = s.ip.SetReadableAddress(s.text) == PELK_OK && !s.ip.IsInvalid();
        return s;
    }();
    return setting;
}

}  // namespace

PelkResult GetLocalHostIP(PelkIpAddress &ip, uint32_t devicePhyId) {
    (void)devicePhyId;
    const HostSetting &s = Setting();
    if (!s.valid) {
        PLAT_ERROR("[GetLocalHostIP]PELK_HOST_IP[%s] is not an address", s.text.c_str());
        return PELK_E_BAD_PARAM;
    }
    ip = s.ip;
    return PELK_OK;
}

}  // namespace pelk
