// Parameters of one link, handed by reference to the platform's transport constructors.
// A transport takes what it needs while it is constructed: the record belongs to the
// call that builds the links of a tag and does not outlive it.  It holds the platform's
// device memory blocks by value, so it is part of the platform's contract, beside them.
#ifndef PELK_PLATFORM_INFRA_NET_TAG_MACHINE_PARA_H
#define PELK_PLATFORM_INFRA_NET_TAG_MACHINE_PARA_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "infra/device_mem.h"
#include "pelk/pelk_ip_address.h"

namespace pelk {

// Members the library does not set keep their defaults; spare members are the
// platform's to interpret.
struct TagMachinePara {
    TagMachinePara() = default;
    // Exported (defined in common/pelk_records.cc).  The library neither copies nor
    // moves a record.
    PELK_API ~TagMachinePara();
    TagMachinePara(const TagMachinePara &) = default;
    TagMachinePara &operator=(const TagMachinePara &) = default;

    uint32_t spareWord0 = 2;
    uint32_t spareWord1 = 2;
    std::string collectiveId;  // the communicator's collective id
    std::string tag;           // the tag number as signed decimal text
    std::string spareText;
    PelkIpAddress localIp;  // first NIC address of the communicator's own rank
    PelkIpAddress spareIp;
    uint64_t spareWord2 = 0;
    uint32_t spareWord3 = 0xFFFFFFFFU;
    uint32_t remoteLogicDevId = 0xFFFFFFFFU;  // shared-memory links to a peer with a device
    int32_t deviceLogicId = 0;
    uint32_t localUserRank = 0xFFFFFFFFU;
    uint32_t remoteUserRank = 0xFFFFFFFFU;
    uint32_t localWorldRank = 0xFFFFFFFFU;
    uint32_t remoteWorldRank = 0xFFFFFFFFU;
    uint32_t linkFlag = 1;
    uint32_t spareWord4 = 6;
    std::vector<std::shared_ptr<void>> spareHandleList;
    std::vector<uint64_t> spareList0;
    DeviceMem keyMem;
    DeviceMem valueMem;
    std::vector<DeviceMem> spareMemList;
    uint64_t spareWord5 = 1;
    bool spareFlag0 = false;
    bool spareFlag1 = false;
    std::vector<uint64_t> spareList1;
    uint32_t spareWord6 = 0;
    uint32_t spareWord7 = 0xFFFFFFFFU;
    uint64_t spareWord8 = ~0ULL;
};

}  // namespace pelk

#endif
