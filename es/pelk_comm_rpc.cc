#include "es/pelk_comm_rpc.h"

#include <new>

#include "common/pelk_log.h"
#include "core/pelk_comm.h"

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
