// Core library: the master information of a discovery through a master address.
//
// SetMasterInfo checks and stores the five texts a job starts with; the master
// information getter answers what was stored last.  Both are thread-safe.
#ifndef PELK_PLATFORM_CORE_MASTER_INFO_H
#define PELK_PLATFORM_CORE_MASTER_INFO_H

#include <cstdint>
#include <string>

#include "pelk/pelk_ip_address.h"
#include "pelk/pelk_result.h"

namespace pelk {

// Largest rank size a master information may announce.
constexpr uint32_t PELK_MASTER_MAX_RANK_SIZE = 65536;

struct PelkMasterInfo {
    bool isSet = false;          // false until a SetMasterInfo succeeded
    PelkIpAddress serverIp;      // the master address
    uint32_t port = 0;           // the master port, 1..65535
    int32_t serverDeviceId = 0;  // the master device's logical id
    uint32_t rankSize = 0;       // number of ranks of the job, 1..PELK_MASTER_MAX_RANK_SIZE
    std::string rankIp;          // this rank's own address text as given (may be empty)
};

// Checks and stores the master information.  masterIp: an IPv4 or IPv6 text (not the
// any-address); masterPort: decimal 1..65535; masterDeviceId: decimal 0..65535;
// rankSize: decimal 1..PELK_MASTER_MAX_RANK_SIZE; rankIp: empty or an address text.
// 0 and the information stored; PELK_E_BAD_PARAM with a log line naming the bad text,
// and the earlier information kept.
PelkResult SetMasterInfo(const std::string &masterIp, const std::string &masterPort,
                         const std::string &masterDeviceId, const std::string &rankSize,
                         const std::string &rankIp);

// A copy of the stored master information (isSet false before any SetMasterInfo).
PelkMasterInfo GetExternalInputMasterInfo();

}  // namespace pelk

#endif
