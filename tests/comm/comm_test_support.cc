#include "comm_test_support.h"

#include <new>

#include "harness/multi_rank.h"

namespace pelk_test {

uint16_t TestPorts() {
    static PortBlock *block = new PortBlock();  // held until the process ends
    return block->Port(1);
}

ImplProbe::~ImplProbe() = default;

PelkResult ImplProbe::Init(TagPELKCollectiveParams &params, const pelk::tagRankTable &rankTable) {
    ++initCalls;
    flagSetAtInit = IsAtomicInit();
    if (worldInitResult != PELK_OK) {
        return worldInitResult;
    }
    return PelkImplBase::Init(params, rankTable);
}

PelkResult ImplProbe::Init(TagPELKCollectiveParams &params,
                           const std::vector<pelk::TagRankInfo> &ranks,
                           pelk::worldGroupInfo &groupCommonData) {
    ++initCalls;
    flagSetAtInit = IsAtomicInit();
    if (groupInitResult != PELK_OK) {
        return groupInitResult;
    }
    return PelkImplBase::Init(params, ranks, groupCommonData);
}

void ImplProbe::StartAlgUsingPrepareThread() {
    pelk::PelkAlg *alg = implAlg_.get();
    prepareThread_.reset(new std::thread([this, alg] {
        while (!prepareStop_.load()) {
            (void)alg->IsExistCommRes("prepare");
            ++prepareThreadCalls;
            WaitPrepareComm(200);
        }
        // The last walk after the stop request still reaches the context.
        (void)alg->IsExistCommRes("prepare");
        ++prepareThreadCalls;
    }));
}

void ImplProbe::AddTransferMem(int32_t tag) {
    pelk::MutexLock lock(transferMemMutex_);
    tagTransferMems_[tag].push_back(pelk::DeviceMem::alloc(64));
}

PelkResult TestComm::InitImpl(DevType deviceType) {
    if (initImplResult != PELK_OK) {
        return initImplResult;
    }
    if (implMode == ImplMode::NONE || (implMode == ImplMode::KEEP && impl_ != nullptr)) {
        devType_ = deviceType;
        return PELK_OK;
    }
    ImplProbe *probe = new (std::nothrow) ImplProbe();
    if (probe != nullptr) {
        probe->worldInitResult = worldInitResult;
        probe->groupInitResult = groupInitResult;
        ++implsMade;
    }
    impl_.reset(probe);
    devType_ = deviceType;
    return PELK_OK;
}

}  // namespace pelk_test
