#include "cpu/pelk_comm_cpu.h"

#include <new>

#include "common/pelk_log.h"
#include "securec/securec.h"

namespace pelk {

PelkCommCpu::PelkCommCpu(uint64_t inCCLbufferSize, uint64_t outCCLbufferSize,
                         const std::string &identifier)
    : PelkCommBase(inCCLbufferSize, outCCLbufferSize, identifier) {}

PelkCommCpu::~PelkCommCpu() {
    std::unique_ptr<PelkImplBase> impl = std::move(impl_);
    impl.reset();
}

PelkResult PelkCommCpu::InitImpl(DevType deviceType) {
    impl_.reset(new (std::nothrow) PelkImplCpu());
    devType_ = deviceType;
    return PELK_OK;
}

PelkResult PelkCommCpu::CreateGroup(const std::string &group, uint32_t groupRank, uint32_t userRank,
                                    const std::vector<uint32_t> &ranks,
                                    std::shared_ptr<PelkCommBase> &groupComm) {
    PELK_INFO("PELK_KEY_INFO: group[%s], groupRank[%u], userRank[%u], groupComm[%p]", group.c_str(),
              groupRank, userRank, static_cast<void *>(groupComm.get()));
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
    PELK_CHK(PelkCommBase::GetUniqueId(&rootInfo));

    TagPELKCollectiveParams params;
    const int len = snprintf_s(params.commId, sizeof(params.commId), sizeof(params.commId) - 1,
                               "%s%s%s", rootInfo.internal, "-", group.c_str());
    if (len < 0) {
        PELK_ERROR("[Create][Group]errNo[0x%016llx] get group unique id falied",
                   PelkLibErrNo(PELK_E_INNER));
        return PELK_E_INNER;
    }
    params.rank = groupRank;
    params.realUserRank = userRank;
    params.totalRanks = static_cast<uint32_t>(ranks.size());
    params.isHeterogComm = isHeterogComm_;

    PELK_CHK_PTR(impl_);
    worldGroupInfo groupCommonData;
    PELK_CHK(impl_->GetGroupCommonData(groupCommonData));
    params.logicDevId = groupCommonData.deviceLogicId;
    params.deviceType = devType_;
    params.profilingInitiated = groupCommonData.profilingInitiated;
    params.nicInitialized = impl_->GetNicInitialized();

    std::vector<TagRankInfo> groupRanksInfo;
    PELK_CHK(impl_->GetGroupRanksInfo(ranks, groupRanksInfo));

    groupComm.reset(new (std::nothrow) PelkCommCpu(0, 0, group));
    PELK_CHK_PTR(groupComm);
    PELK_CHK(groupComm->init(params, groupRanksInfo, groupCommonData));
    return PELK_OK;
}

}  // namespace pelk
