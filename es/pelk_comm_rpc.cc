#include "es/pelk_comm_rpc.h"

#include <new>

#include "common/pelk_log.h"
#include "core/pelk_comm.h"
#include "securec/securec.h"

namespace pelk {

PelkCommRpc::PelkCommRpc(uint64_t inCCLbufferSize, uint64_t outCCLbufferSize,
                         const std::string &identifier)
    : PelkCommBase(inCCLbufferSize, outCCLbufferSize, identifier) {}

PelkCommRpc::~PelkCommRpc() {
    std::unique_ptr<PelkImplBase> impl = std::move(impl_);
    impl.reset();
}

PelkResult PelkCommRpc::InitImpl(DevType deviceType) {
    impl_.reset(new (std::nothrow) PelkImplRpc());
    if (!isHeterogComm_) {
        devType_ = deviceType;
    }
    return PELK_OK;
}

PelkResult PelkCommRpc::PrepareGroup(const std::string &group, uint32_t groupRank,
                                     uint32_t userRank, const std::vector<uint32_t> &ranks,
                                     TagPELKCollectiveParams &params,
                                     worldGroupInfo &groupCommonData,
                                     std::vector<TagRankInfo> &groupRanksInfo) {
    if (group.empty()) {
        PELK_ERROR("[Create][Group]errNo[0x%016llx] group name lenth is 0",
                   PelkLibErrNo(PELK_E_BAD_PARAM));
        return PELK_E_BAD_PARAM;
    }
    if (groupRank >= ranks.size()) {
        PELK_ERROR("[Create][Group]errNo[0x%016llx] group rank[%u] out of range [0,%llu])",
                   PelkLibErrNo(PELK_E_BAD_PARAM), groupRank,
                   static_cast<unsigned long long>(ranks.size()) - 1);
        return PELK_E_BAD_PARAM;
    }
    PelkRootInfoDef rootInfo{};
    PelkResult ret = PelkCommBase::GetUniqueId(&rootInfo);
    if (ret != PELK_OK) {
        PELK_ERROR("[%s]call trace: pelkRet -> %d", "CreateGroup", ret);
        return ret;
    }
    if (snprintf_s(params.commId, sizeof(params.commId), sizeof(params.commId) - 1, "%s%s%s",
                   rootInfo.internal, "-", group.c_str()) < 0) {
        PELK_ERROR("[Create][Group]errNo[0x%016llx] get group unique id falied",
                   PelkLibErrNo(PELK_E_INNER));
        return PELK_E_INNER;
    }
    params.rank = groupRank;
    params.realUserRank = userRank;
    params.totalRanks = static_cast<uint32_t>(ranks.size());
    params.isHeterogComm = isHeterogComm_;
    PELK_CHK_PTR(impl_);
    PELK_CHK(impl_->GetGroupCommonData(groupCommonData));
    params.logicDevId = groupCommonData.deviceLogicId;
    params.deviceType = devType_;
    params.nicInitialized = impl_->GetNicInitialized();
    PELK_CHK(impl_->GetGroupRanksInfo(ranks, groupRanksInfo));
    return PELK_OK;
}

PelkResult PelkCommRpc::CreateGroup(const std::string &group, uint32_t groupRank, uint32_t userRank,
                                    const std::vector<uint32_t> &ranks,
                                    std::shared_ptr<PelkCommBase> &groupComm) {
    PELK_INFO("PELK_KEY_INFO: group[%s], groupRank[%u], userRank[%u], groupComm[%p]", group.c_str(),
              groupRank, userRank, static_cast<void *>(groupComm.get()));
    TagPELKCollectiveParams params;
    worldGroupInfo groupCommonData;
    std::vector<TagRankInfo> groupRanksInfo;
    PELK_CHK(
        PrepareGroup(group, groupRank, userRank, ranks, params, groupCommonData, groupRanksInfo));
    groupComm.reset(new (std::nothrow) PelkCommRpc(0, 0, group));
    PELK_CHK_PTR(groupComm);
    PELK_CHK(groupComm->init(params, groupRanksInfo, groupCommonData));
    return PELK_OK;
}

PelkResult PelkCommRpc::CreateGroup(const std::string &group, uint32_t groupRank, uint32_t userRank,
                                    const std::vector<uint32_t> &ranks,
                                    std::shared_ptr<pelkComm> &groupComm) {
    PELK_INFO("PELK_KEY_INFO: group[%s], groupRank[%u], userRank[%u], groupComm[%p]", group.c_str(),
              groupRank, userRank, static_cast<void *>(groupComm.get()));
    TagPELKCollectiveParams params;
    worldGroupInfo groupCommonData;
    std::vector<TagRankInfo> groupRanksInfo;
    PELK_CHK(
        PrepareGroup(group, groupRank, userRank, ranks, params, groupCommonData, groupRanksInfo));
    groupComm.reset(new (std::nothrow) pelkComm(0, 0, group));
    PELK_CHK_PTR(groupComm);
    PELK_CHK(groupComm->init(params, groupRanksInfo));
    return PELK_OK;
}

}  // namespace pelk
