// Records of the collective-algorithm library that a communicator fills, stores or
// hands to its algorithm context.
#ifndef PELK_PLATFORM_ALG_ALG_RECORDS_H
#define PELK_PLATFORM_ALG_ALG_RECORDS_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/topo_info_parse.h"
#include "infra/local_notify.h"
#include "infra/stream.h"
#include "pelk/pelk_rank_info.h"
#include "pelk/pelk_types.h"

namespace pelk {

class ThreadManage;

// The communicator's topology, as its algorithm context needs it.  Members named
// spare... are the library's own and stay at their defaults.
struct PelkTopoAttr {
    uint32_t serverNum = 0;
    uint32_t superPodNum = 0;
    uint32_t moduleNum = 0;
    uint32_t deviceNumPerServer = 0;
    uint32_t deviceNumPerAggregation = 0;
    bool multiModuleDiffDeviceNumMode = false;
    bool spareFlag0 = false;
    bool spareFlag1 = false;
    uint32_t spareCount0 = 0;
    uint32_t meshAggregationRankSize = 0;
    bool isDiffDeviceModule = false;
    bool isSingleMeshAggregation = false;
    bool isAllRankSamePlane = false;
    uint32_t userRank = 0;
    uint32_t realUserRank = 0;
    uint32_t userRankSize = 0;
    std::vector<TagRankInfo> rankInfoList;
    int32_t devicePhyId = 0;  // -1 for a host rank
    int32_t deviceLogicId = 0;
    bool spareFlag2 = false;
    uint32_t deviceType = DEV_TYPE_UNSET;
    bool isStandardCard = false;
    bool spareFlag3 = false;
    bool spareFlag4 = false;
    int32_t spareValue0 = -1;
    std::vector<uint32_t> nicList;
    LinkTypeCounterMap linkTypeCounter;
    LinkTypeRankPeersMap linkTypeRankPeers;
    bool spareFlag5 = false;  // stays false in this system
    uint32_t spareCount1 = 0;
    bool spareFlag6 = false;
};

// The communicator's algorithm attributes.
struct PelkAlgoAttrDef {
    bool isHaveCpuRank = false;
    bool algSwitchOn = true;
    bool isUsedRdmaLevel0 = false;
    bool useSuperPodMode = false;
    std::string algConfigText;  // the communicator's identifier
    std::string identifier;     // the collective id
    uint32_t nicDeploy = NIC_DEPLOYMENT_DEVICE;
    uint32_t workmode = 0;
};

// The sub-streams and notifies of one operation tag.  Copies share the notify and
// thread handles.
struct Level1StreamInfo {
    uint32_t ringCount = 1;
    std::vector<std::shared_ptr<LocalNotify>> notifies;
    std::vector<std::shared_ptr<LocalNotify>> spareNotifies0;
    std::vector<Stream> subStreams;
    std::vector<std::shared_ptr<void>> spareHandles;
    std::vector<uint32_t> spareValues;
    std::vector<Stream> spareStreams;
    std::vector<std::shared_ptr<LocalNotify>> spareNotifies1;
    std::vector<std::shared_ptr<ThreadManage>> threadManages;
};

// Link records of one operation tag on the algorithm side.
struct TagCommInfo {
    std::vector<uint32_t> peerRanks;
};

}  // namespace pelk

#endif
