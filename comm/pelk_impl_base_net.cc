// Network half of the implementation object, in its first form: the address tables and
// the TCP-or-RDMA choice are complete; the NIC, RDMA-adapter, memory-region and link
// steps only record that they ran and open nothing yet.
#include <string>
#include <utility>
#include <vector>

#include "comm/pelk_impl_base.h"
#include "common/pelk_log.h"
#include "core/external_input.h"

namespace pelk {

void PelkImplBase::CreateMrManager() {}

PelkResult PelkImplBase::InitTcpMode(const tagRankTable &rankTable) const {
    const uint32_t protocolType = GetExternalInputProtocolType();
    PELK_INFO("[TcpMode][%u] [1:TCP, 2:RDMA, 3:RESERVED].", protocolType);
    bool isTcpMode = false;
    if (protocolType == 1) {
        isTcpMode = true;
    } else if (protocolType == 2) {
        isTcpMode = false;
    } else {
        const bool hostRdma = GetExternalInputPelkHostRdmaEnable();
        isTcpMode = rankTable.nicDeploy == NIC_DEPLOYMENT_HOST && !hostRdma;
        PELK_INFO(
            "[Init][TcpMode]isTcpMode[%d] nicDeploy[%d] pelkDeviceNicDisable[%d] "
            "pelkHostRdmaEnable[%d]",
            isTcpMode, static_cast<int32_t>(rankTable.nicDeploy),
            GetExternalInputPelkDeviceNicDisable(), hostRdma);
    }
    SetTcpMode(isTcpMode);
    PELK_CHK(InitExternalInputHeterog());
    return PELK_OK;
}

bool PelkImplBase::IsEnableRoce() {
    return false;
}

bool PelkImplBase::IsUsedRdmaLevel0AndIpInvalid() {
    return false;
}

bool PelkImplBase::IsNeedGlobalMrManager() {
    return false;
}

PelkResult PelkImplBase::InitRaResource() {
    raResourceInit_ = true;
    return PELK_OK;
}

PelkResult PelkImplBase::DestroyNetworkResources() {
    raResourceInit_ = false;
    return PELK_OK;
}

PelkResult PelkImplBase::InitPreResource(const tagRankTable &rankTable) {
    (void)rankTable;
    return PELK_OK;
}

PelkResult PelkImplBase::DisablePreResource() {
    return PELK_OK;
}

PelkResult PelkImplBase::InitHeterogRaResource(const tagRankTable &rankTable) {
    (void)rankTable;
    heterogRaInit_ = true;
    return PELK_OK;
}

PelkResult PelkImplBase::DeinitHeterogRaResource() {
    heterogRaInit_ = false;
    return PELK_OK;
}

PelkResult PelkImplBase::GetNicInfo(const NICDeployment &nicDeploy, uint32_t rankIndex,
                                    const std::vector<tagRankInfo> &serverRankList,
                                    TagRankInfo &rankInfo) const {
    if (serverRankList.empty()) {
        PELK_ERROR("[Get][NicInfo]errNo[0x%016llx] server rank list is empty",
                   PelkLibErrNo(PELK_E_BAD_PARAM));
        return PELK_E_BAD_PARAM;
    }
    rankInfo.nicDeploy = nicDeploy;
    if (nicDeploy != NIC_DEPLOYMENT_HOST) {
        if (rankIndex >= serverRankList.size()) {
            PELK_ERROR("[Get][NicInfo]rankindex[%u] invalid,rank list size is[%zu]", rankIndex,
                       serverRankList.size());
            return PELK_E_BAD_PARAM;
        }
        const tagRankInfo &entry = serverRankList[rankIndex];
        if (entry.deviceInfo.deviceIp.empty()) {
            PELK_ERROR("[Get][NicInfo]rankindex[%u] invalid,deviceIp is zero", rankIndex);
            return PELK_E_BAD_PARAM;
        }
        rankInfo.nicIp.push_back(entry.deviceInfo.deviceIp[0]);
        return PELK_OK;
    }
    if (rankIndex >= serverRankList.size()) {
        PELK_ERROR("[Get][NicInfo]rankindex[%u] invalid,rank list size is[%zu]", rankIndex,
                   serverRankList.size());
        return PELK_E_BAD_PARAM;
    }
    rankInfo.nicIp.push_back(serverRankList[rankIndex].hostIp);
    return PELK_OK;
}

PelkResult PelkImplBase::GetDeviceNicInfo(TagRankInfo &hostRank) {
    const std::string hostText = hostRank.hostIp.GetReadableAddress();
    if (phyIdNicInfoMap_.count(hostText) != 0) {
        return PELK_OK;
    }
    for (const TagRankInfo &rank : rankInfoList_) {
        if (rank.hostIp != hostRank.hostIp || rank.devicePhyId == HOST_DEVICE_ID ||
            rank.nicIp.empty()) {
            continue;
        }
        phyIdNicInfoMap_[hostText][static_cast<uint32_t>(rank.devicePhyId)] = rank.nicIp[0];
        PELK_INFO("GetDeviceNicInfo ps ip[%s] get available nic ip[%s], key[%s][%u]",
                  hostRank.nicIp.empty() ? "" : hostRank.nicIp[0].GetReadableAddress(),
                  rank.nicIp[0].GetReadableAddress(), hostText.c_str(),
                  static_cast<uint32_t>(rank.devicePhyId));
    }
    return PELK_OK;
}

PelkResult PelkImplBase::SetWorldGroupInfo(PhyIdNicInfoMap phyIdNicInfoMap,
                                           std::vector<TagRankInfo> worldRankInfoList,
                                           std::vector<uint32_t> ranksPort) {
    for (const auto &host : phyIdNicInfoMap) {
        for (const auto &dev : host.second) {
            phyIdNicInfoMap_[host.first][dev.first] = dev.second;
            PELK_INFO("phyIdNicInfoMap print hostIp[%s] devId[%u] devIp[%s]", host.first.c_str(),
                      dev.first, dev.second.GetReadableAddress());
        }
    }
    for (TagRankInfo &rank : worldRankInfoList) {
        worldRankInfoList_.push_back(std::move(rank));
    }
    for (uint32_t port : ranksPort) {
        ranksPort_.push_back(port);
        PELK_INFO("ranksPort port[%u]", port);
    }
    return PELK_OK;
}

PelkResult PelkImplBase::MrManagerInit() {
    mrManagerInit_ = true;
    return PELK_OK;
}

PelkResult PelkImplBase::MrManagerDeInit() {
    mrManagerInit_ = false;
    return PELK_OK;
}

PelkResult PelkImplBase::CreateSrq() {
    srqCreated_ = true;
    return PELK_OK;
}

PelkResult PelkImplBase::DestroySrq() {
    srqCreated_ = false;
    return PELK_OK;
}

PelkResult PelkImplBase::DestroyHeterogTransport() {
    return PELK_OK;
}

PelkResult PelkImplBase::DeinitVoxPsRaResource() {
    isVoxPsRaInit_ = false;
    return PELK_OK;
}

PelkResult PelkImplBase::SetDevice(bool isReset) {
    (void)isReset;
    return PELK_OK;
}

PelkResult PelkImplBase::RegisterMemory(void *addr, uint64_t size) {
    (void)addr;
    (void)size;
    PELK_ERROR("[PelkImplBase][RegisterMemory]memory-region manager is not bound");
    return PELK_E_NOT_READY;
}

PelkResult PelkImplBase::UnregisterMemory(void *addr) {
    (void)addr;
    PELK_ERROR("[PelkImplBase][UnregisterMemory]memory-region manager is not bound");
    return PELK_E_NOT_READY;
}

}  // namespace pelk
