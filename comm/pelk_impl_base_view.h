// What an implementation object shows of itself for diagnostics and tests: its layout,
// what its start-up opened and the network half's state.  The object's GetLayout,
// GetOpened and GetNetState take these snapshots; SetLayout and SetNetState describe an
// object with them in place of a start-up.
#ifndef PELK_COMM_PELK_IMPL_BASE_VIEW_H
#define PELK_COMM_PELK_IMPL_BASE_VIEW_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "alg/pelk_alg.h"
#include "core/topo_info_parse.h"
#include "pelk/pelk_ip_address.h"
#include "pelk/pelk_rank_info.h"
#include "pelk/pelk_rank_table.h"
#include "pelk/pelk_types.h"

namespace pelk {

// The layout of a communicator as its implementation object's start-up found it: the
// own rank's place and the shape of the job (PelkImplBase::GetLayout).  SetLayout
// describes an object with it in place of a start-up.
struct PelkImplLayout {
    // The own rank.
    uint32_t userRank = 0xFFFFFFFFU;      // in this communicator
    uint32_t realUserRank = 0xFFFFFFFFU;  // in the world
    uint32_t rankSize = 0xFFFFFFFFU;
    std::string identifier;  // the communicator's name
    DevType deviceType = DEV_TYPE_UNSET;
    int32_t devicePhyId = HOST_DEVICE_ID;
    int32_t deviceLogicId = -1;
    std::string serverId;
    std::string superPodId;
    uint32_t localRank = 0xFFFFFFFFU;
    PelkIpAddress hostIp;
    uint32_t hostPort = PELK_RANK_TABLE_NO_PORT;
    std::vector<PelkIpAddress> devIpAddr;
    bool isHostRank = false;
    std::string collectiveId;
    bool isHeterogComm = false;
    uint32_t workmode = 0;
    bool algSwitchOn = true;
    std::string profilingOption;
    uint32_t profilingMode = 0;
    // The job.
    uint32_t serverNum = 0;
    uint32_t moduleNum = 0;
    uint32_t deviceNumPerServer = 0;
    uint32_t deviceNumPerAggregation = 0;
    uint32_t meshAggregationRankSize = 0;
    uint32_t superPodNum = 0;
    bool isHaveCpuRank = false;
    bool interServer = false;
    bool isServerInter = false;
    bool isUseRankPort = false;
    bool isSingleMeshAggregation = false;
    bool isAllRankSamePlane = false;
    bool isStandardCard = false;
    bool isDiffDeviceModule = false;
    bool multiModuleDiffDeviceNumMode = false;
    bool useSuperPodMode = false;
    NICDeployment nicDeploy = NIC_DEPLOYMENT_DEVICE;
    std::vector<uint32_t> nicList;
    std::vector<TagRankInfo> rankInfoList;
    std::map<std::string, std::vector<tagRankInfo>> servRankInfo;  // the table's ranks by server
    std::vector<uint32_t> ranksPort;
    std::vector<uint32_t> groupRanksPort;
    size_t worldRankCount = 0;  // records of the world's ranks a group keeps (not set)
    PhyIdNicInfoMap phyIdNicInfoMap;
    LinkTypeCounterMap linkTypeCounter;
    LinkTypeRankPeersMap linkTypeRankPeers;
};

// What an implementation object's start-up opened (PelkImplBase::GetOpened).
struct PelkImplOpened {
    bool algContext = false;
    bool dispatcher = false;
    bool vDispatcher = false;
    bool notifyPool = false;
    bool queueNotifyManager = false;
    bool callbackTask = false;
    bool workspace = false;
    bool traceInfo = false;
    bool profiler = false;
    bool profilingInitiated = false;
    bool profilingStarted = false;
    bool raResource = false;
    bool heterogRa = false;
    bool mrManager = false;
    bool srq = false;
    bool messagePool = false;
    bool requestPool = false;
    bool recvWrPool = false;
    bool memBlocks = false;  // the memory-block manager
};

// The network half's state (PelkImplBase::GetNetState): what its start-ups opened and
// the object's role in the embedding service.  SetNetState describes an object with it
// in place of those start-ups.
struct PelkImplNetState {
    bool nicInitialized = false;       // the own NICs
    bool worldNicInitialized = false;  // the world's NICs, which a group uses
    bool heterogHostNicInit = false;
    bool isHostUseDevNic = false;
    bool raResourceInit = false;
    bool isPsRaInit = false;
    bool isWorkerRaInit = false;
    bool isPsRdmaHandleInit = false;
    bool mrManagerInit = false;
    bool srqCreated = false;
    uint32_t isWorker = 0;  // 0: a parameter server
    std::vector<RoleTableNodeInfoTag> serversInfo;
    std::vector<RoleTableNodeInfoTag> clientsInfo;
};

}  // namespace pelk

#endif
