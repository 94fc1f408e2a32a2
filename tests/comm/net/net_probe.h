// An implementation object whose network members the tests set and read, without a
// world start-up.
#ifndef PELK_TESTS_COMM_NET_NET_PROBE_H
#define PELK_TESTS_COMM_NET_NET_PROBE_H

#include <string>
#include <vector>

#include "comm/pelk_impl_base.h"

namespace comm_net_test {

class NetProbe : public pelk::PelkImplBase {
public:
    using PelkImplBase::clientsInfo_;
    using PelkImplBase::collectiveId_;
    using PelkImplBase::deviceLogicId_;
    using PelkImplBase::devicePhyId_;
    using PelkImplBase::deviceType_;
    using PelkImplBase::devIpAddr_;
    using PelkImplBase::heterogHostNicInit_;
    using PelkImplBase::hostIp_;
    using PelkImplBase::hostPort_;
    using PelkImplBase::interServer_;
    using PelkImplBase::isDiffDeviceModule_;
    using PelkImplBase::isHaveCpuRank_;
    using PelkImplBase::isHeterogComm_;
    using PelkImplBase::isHostUseDevNic_;
    using PelkImplBase::isPsRaInit_;
    using PelkImplBase::isPsRdmaHandleInit_;
    using PelkImplBase::isSingleMeshAggregation_;
    using PelkImplBase::isStandardCard_;
    using PelkImplBase::isUseRankPort_;
    using PelkImplBase::isWorker_;
    using PelkImplBase::isWorkerRaInit_;
    using PelkImplBase::localRank_;
    using PelkImplBase::logicIdCtxMap_;
    using PelkImplBase::loopBackIp_;
    using PelkImplBase::mrManager_;
    using PelkImplBase::mrManagerInit_;
    using PelkImplBase::multiModuleDiffDeviceNumMode_;
    using PelkImplBase::netDevCtxMap_;
    using PelkImplBase::nicDeploy_;
    using PelkImplBase::nicInitialized_;
    using PelkImplBase::phyIdNicInfoMap_;
    using PelkImplBase::rankInfoList_;
    using PelkImplBase::ranksPort_;
    using PelkImplBase::raResourceInit_;
    using PelkImplBase::realUserRank_;
    using PelkImplBase::scratchMemMap_;
    using PelkImplBase::scratchMemMapLock_;
    using PelkImplBase::serverId_;
    using PelkImplBase::serversInfo_;
    using PelkImplBase::servRankInfo_;
    using PelkImplBase::socketManager_;
    using PelkImplBase::srqCreated_;
    using PelkImplBase::superPodNum_;
    using PelkImplBase::transportHeterogMap_;
    using PelkImplBase::transportResourceInfo_;
    using PelkImplBase::userRank_;
    using PelkImplBase::userRankSize_;
    using PelkImplBase::workmode_;
    using PelkImplBase::worldNicInitialized_;
};

// A rank record of a communicator.
pelk::TagRankInfo Rank(uint32_t userRank, int32_t devicePhyId, const std::string &hostIp,
                       const std::string &nicIp, const std::string &serverId);

// A role-table node.
pelk::RoleTableNodeInfoTag Node(uint32_t rankId, const std::string &serverId, const std::string &ip,
                                uint32_t port, uint32_t peerPort, int32_t devicePhyId = -1);

}  // namespace comm_net_test

#endif
