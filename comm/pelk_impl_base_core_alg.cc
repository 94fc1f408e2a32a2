// Core half of the implementation object: the algorithm context and dispatchers, and
// the argument checks.
#include <new>
#include <string>

#include "comm/pelk_impl_base.h"
#include "common/pelk_log.h"
#include "core/external_input.h"

namespace pelk {

// Checks the rank list first: an entry with this object's user rank but a different physical
// device id fails with PELK_E_BAD_PARAM before any member is changed. After that the order
// matters: the dispatchers are made before the callback task, which is given dispatcher_. The
// notify pool, queue notify manager and workspace resource are made before the algorithm context,
// which is given all of them. A failure part way returns at once, and the objects made so far stay
// in place.
PelkResult PelkImplBase::InitPara(const std::string &collectiveId) {
    for (const TagRankInfo &rank : rankInfoList_) {
        if (rank.userRank == userRank_ && rank.devicePhyId != devicePhyId_) {
            PELK_ERROR(
                "[Init][Para]errNo[0x%016llx] parameter check failed,userrank[%u] == "
                "rankInfoList.userrank[%u],phyid[%d] != rankInfoList.devid[%d]",
                PelkLibErrNo(PELK_E_BAD_PARAM), userRank_, rank.userRank, devicePhyId_,
                rank.devicePhyId);
            return PELK_E_BAD_PARAM;
        }
    }
    // The super-pod count comes from the rank list alone; a count of zero blocks super-pod mode
    // below, even on device type 4 with several servers.
    superPodNum_ = GetSuperPodNum(rankInfoList_);
    PELK_INFO("InitPara: serverNum[%u], superPodNum[%u]", serverNum_, superPodNum_);
    // Super-pod mode needs all four conditions: device type 4, the inter-MIRZ switch not disabled
    // by external input, more than one server, and a nonzero super-pod count. For example,
    // serverNum_ of 1 leaves the flag as it was; nothing here ever sets it back to false.
    if (deviceType_ == DEV_TYPE_4 && !GetExternalInputInterMirzDisable() && serverNum_ > 1 &&
        superPodNum_ != 0) {
        useSuperPodMode_ = true;
        PELK_RUN_INFO(
            "InitPara: will use inter MIRZ Mode, superPodId[%s], superPodNum[%u], "
            "serverNum[%u], userRank[%u]",
            superPodId_.c_str(), superPodNum_, serverNum_, userRank_);
    }
    collectiveId_ = collectiveId;
    // Heterogeneous communicators skip mesh aggregation, the profiler, the wtsk switch and both
    // dispatchers, so dispatcher_ and vDispatcher_ reach the callback task and algorithm context
    // with whatever value they already held.
    if (!isHeterogComm_) {
        if (workmode_ != PELK_WORKMODE_RPC) {
            PELK_CHK(CalAndSetMeshAggRankSize());
        }
        PELK_CHK(InitProfiler());
        // The wtsk switch is kept only on device types 2 and 4 with the external enable set, and
        // is turned off in every other case; workflow mode 1 only adds a log line.
        if ((deviceType_ == DEV_TYPE_2 || deviceType_ == DEV_TYPE_4) &&
            GetExternalInputPelkEnableWtsk()) {
            if (GetWorkflowMode() == 1) {
                PELK_RUN_INFO("Will use wtsk mode.");
            }
        } else {
            SetWtskSwitch(false);
        }
        // A normal and a virtual dispatcher are made for the same physical device; a success
        // result that still leaves a null handle fails through the pointer check.
        PELK_CHK(PelkDispatcherInit(PELK_DISPATCHER_TYPE_NORMAL, devicePhyId_, &dispatcher_));
        PELK_CHK_PTR(dispatcher_);
        PELK_CHK(PelkDispatcherInit(PELK_DISPATCHER_TYPE_VIRTUAL, devicePhyId_, &vDispatcher_));
        PELK_CHK_PTR(vDispatcher_);
    }
    // The nothrow new gives null when allocation fails, and PELK_CHK_PTR turns that into an error
    // return.
    notifyPool_.reset(new (std::nothrow) NotifyPool());
    PELK_CHK_PTR(notifyPool_);
    PELK_CHK(notifyPool_->Init(devicePhyId_));
    queueNotifyManager_.reset(new (std::nothrow) QueueNotifyManager());
    PELK_CHK_PTR(queueNotifyManager_);
    PELK_CHK(queueNotifyManager_->Init());
    callbackTask_.reset(
        new (std::nothrow) PelkCallbackTask(devicePhyId_, deviceLogicId_, dispatcher_, nicDeploy_));
    PELK_CHK_PTR(callbackTask_);
    workSpaceRes_.reset(new (std::nothrow)
                            WorkspaceResource(devicePhyId_, deviceLogicId_, &cclBufferManager_));
    PELK_CHK_PTR(workSpaceRes_);
    // RPC mode stops here without an algorithm context, which is why GetAlgType answers zeros in
    // that mode and Break and ReleaseCommInfos test implAlg_ for null.
    if (workmode_ == PELK_WORKMODE_RPC) {
        return PELK_OK;
    }
    PelkTopoAttr topoAttr;
    CollectTopoAttr(topoAttr);
    PelkAlgoAttrDef algoAttr;
    CollectAlgoAttr(algoAttr);
    {
        // The record carries the link time-out setting to the algorithm context, which
        // bounds its link set-up and every data wait with it.
        std::lock_guard<std::mutex> lock(transportResMutex_);
        // The external setting is multiplied by 1000 into the millisecond field after being
        // widened to int64_t; for example, 120 becomes 120000.
        transportResourceInfo_.linkTimeOutMs =
            static_cast<int64_t>(GetExternalInputPelkLinkTimeOut()) * 1000;
    }
    // The context gets the CCL buffer manager and both dispatchers; Init then gets the transport
    // record by address with its size, plus raw pointers to objects this class keeps owning
    // through its smart pointers.
    implAlg_.reset(new (std::nothrow) PelkAlg(cclBufferManager_, dispatcher_, vDispatcher_));
    PELK_CHK_PTR(implAlg_);
    PELK_CHK(implAlg_->Init(&transportResourceInfo_, sizeof(transportResourceInfo_),
                            workSpaceRes_.get(), notifyPool_.get(), netDevCtxMap_,
                            queueNotifyManager_.get(), algoAttr, topoAttr, isHeterogComm_));
    return PELK_OK;
}

// Must run after superPodNum_ is computed in InitPara, so that the record carries the fresh count
// rather than an earlier value.
void PelkImplBase::CollectTopoAttr(PelkTopoAttr &topoAttr) const {
    topoAttr.serverNum = serverNum_;
    topoAttr.superPodNum = superPodNum_;
    topoAttr.moduleNum = moduleNum_;
    topoAttr.deviceNumPerServer = deviceNumPerServer_;
    topoAttr.deviceNumPerAggregation = deviceNumPerAggregation_;
    topoAttr.multiModuleDiffDeviceNumMode = multiModuleDiffDeviceNumMode_;
    topoAttr.meshAggregationRankSize = meshAggregationRankSize_;
    topoAttr.isDiffDeviceModule = isDiffDeviceModule_;
    topoAttr.isSingleMeshAggregation = isSingleMeshAggregation_;
    topoAttr.isAllRankSamePlane = isAllRankSamePlane_;
    topoAttr.userRank = userRank_;
    topoAttr.realUserRank = realUserRank_;
    topoAttr.userRankSize = userRankSize_;
    topoAttr.rankInfoList = rankInfoList_;
    topoAttr.devicePhyId = devicePhyId_;
    topoAttr.deviceLogicId = deviceLogicId_;
    topoAttr.deviceType = static_cast<uint32_t>(deviceType_);
    topoAttr.isStandardCard = isStandardCard_;
    topoAttr.nicList = nicList_;
    topoAttr.linkTypeCounter = linkTypeCounter_;
    topoAttr.linkTypeRankPeers = linkTypeRankPeers_;
}

// useSuperPodMode_ and collectiveId_ are set earlier in InitPara, so this must run after them;
// note that commIdentifier_ goes into the config-text field, not the identifier field.
void PelkImplBase::CollectAlgoAttr(PelkAlgoAttrDef &algoAttr) const {
    algoAttr.isHaveCpuRank = isHaveCpuRank_;
    algoAttr.algSwitchOn = algSwitchOn_;
    algoAttr.isUsedRdmaLevel0 = isUsedRdmaLevel0_;
    algoAttr.useSuperPodMode = useSuperPodMode_;
    algoAttr.algConfigText = commIdentifier_;
    algoAttr.identifier = collectiveId_;
    algoAttr.nicDeploy = static_cast<uint32_t>(nicDeploy_);
    algoAttr.workmode = workmode_;
}

// With no context in RPC mode, levels 0 and 1 are reported as zero and level 2 is left as the
// caller set it; in any other mode a missing context is an error.
PelkResult PelkImplBase::GetAlgType(TagAlgType &algType, PelkCMDType opType) {
    if (workmode_ == PELK_WORKMODE_RPC) {
        algType.algoLevel0 = 0;
        algType.algoLevel1 = 0;
        return PELK_OK;
    }
    PELK_CHK_PTR(implAlg_);
    return implAlg_->GetAlgType(algType, opType);
}

// Always reports success: a missing context is not an error, and the context's own result is
// dropped.
PelkResult PelkImplBase::Break() {
    if (implAlg_ != nullptr) {
        (void)implAlg_->Break();
    }
    return PELK_OK;
}

// Unlike Break, this passes on the context's result; with no context it succeeds.
PelkResult PelkImplBase::ReleaseCommInfos() {
    if (implAlg_ != nullptr) {
        return implAlg_->ReleaseCommInfos();
    }
    return PELK_OK;
}

PelkResult PelkImplBase::SupportDeterministicOptim(bool &isDeterministicOptim) {
    PELK_CHK_PTR(implAlg_);
    PELK_CHK(implAlg_->SupportDeterministicOptim(isDeterministicOptim));
    return PELK_OK;
}

// Derived only from the rank count and devices per aggregation, so it works even without an
// algorithm context.
PelkResult PelkImplBase::GetBandWidthPerNPU(uint32_t level, float &bandWidth) {
    return pelk::GetBandWidthPerNPU(level, userRankSize_, deviceNumPerAggregation_, bandWidth);
}

PelkResult PelkImplBase::GetDeviceNumPerAggregation(uint32_t &deviceNumPerAggregation) {
    deviceNumPerAggregation = deviceNumPerAggregation_;
    return PELK_OK;
}

// ---- Argument validation ----

PelkResult PelkImplBase::CheckDeviceType(DevType deviceType) const {
    // The enum is compared as unsigned, so a negative value wraps to a large number and fails too;
    // DEV_TYPE_MAX_VALID itself is accepted.
    if (static_cast<uint32_t>(deviceType) > static_cast<uint32_t>(DEV_TYPE_MAX_VALID)) {
        PELK_ERROR("[Check][DeviceType]errNo[0x%016llx] deivce Type[%d] out of range[%d, %d]",
                   PelkLibErrNo(PELK_E_BAD_PARAM), static_cast<int32_t>(deviceType), 0,
                   DEV_TYPE_MAX_VALID);
        return PELK_E_BAD_PARAM;
    }
    return PELK_OK;
}

PelkResult PelkImplBase::CheckReductionOp(PelkReduceOp op) const {
    // PELK_REDUCE_OP_RESERVED and every value after it are refused; every value below it passes.
    if (static_cast<uint32_t>(op) >= static_cast<uint32_t>(PELK_REDUCE_OP_RESERVED)) {
        PELK_ERROR("[Check][ReductionOp]errNo[0x%016llx] op:[%d] not supported",
                   PelkLibErrNo(PELK_E_BAD_PARAM), static_cast<int32_t>(op));
        return PELK_E_BAD_PARAM;
    }
    return PELK_OK;
}

PelkResult PelkImplBase::CheckUserRank(uint32_t userRank) const {
    // Valid ranks run from 0 to userRankSize_ - 1; with userRankSize_ of 0, every rank fails.
    if (userRank >= userRankSize_) {
        PELK_ERROR("[Check][UserRank]errNo[0x%016llx] userRank:[%u] is out of range[0 ~ %u]",
                   PelkLibErrNo(PELK_E_BAD_PARAM), userRank, userRankSize_);
        return PELK_E_BAD_PARAM;
    }
    return PELK_OK;
}

PelkResult PelkImplBase::CheckCount(uint64_t count) const {
    // PELK_MAX_OP_COUNT itself and zero both pass.
    if (count > PELK_MAX_OP_COUNT) {
        PELK_ERROR(
            "[Check][Count]errNo[0x%016llx] count[%llu] is invalid(bigger than MAX "
            "count[%llu])",
            PelkLibErrNo(PELK_E_BAD_PARAM), static_cast<unsigned long long>(count),
            static_cast<unsigned long long>(PELK_MAX_OP_COUNT));
        return PELK_E_BAD_PARAM;
    }
    return PELK_OK;
}

PelkResult PelkImplBase::CheckDataType(PelkDataType dataType, bool needReduce) {
    const uint32_t v = static_cast<uint32_t>(dataType);
    // Values at or above RESERVED are refused for every caller; unlike the other checks, the
    // failure code here is PELK_E_UNSUPPORTED.
    bool refused = v >= static_cast<uint32_t>(PELK_DATA_TYPE_RESERVED);
    // For reductions, every type whose enum value lies from UINT64 to FLOAT64 inclusive is also
    // refused, by enum order rather than by name.
    if (needReduce && (v >= PELK_DATA_TYPE_UINT64 && v <= PELK_DATA_TYPE_FLOAT64)) {
        refused = true;
    }
    if (refused) {
        PELK_ERROR("[Check][DataType]errNo[0x%016llx] data type[%s] not supported",
                   PelkLibErrNo(PELK_E_UNSUPPORTED), GetDataTypeEnumStr(dataType).c_str());
        return PELK_E_UNSUPPORTED;
    }
    return PELK_OK;
}

PelkResult PelkImplBase::CheckReduceDataType(PelkDataType dataType, PelkReduceOp op) {
    // Each device type has its own rule: type 0 refuses INT16 for every op, type 1 allows INT16
    // only with SUM, and types 2 and 4 refuse PROD on INT16 or BFLOAT16; all other types and pairs
    // pass.
    switch (deviceType_) {
        case DEV_TYPE_0:
            if (dataType == PELK_DATA_TYPE_INT16) {
                PELK_ERROR(
                    "[Check][DataType]errNo[0x%016llx] device type[%d] does not support the "
                    "data type[%s]",
                    PelkLibErrNo(PELK_E_UNSUPPORTED), static_cast<int32_t>(deviceType_),
                    GetDataTypeEnumStr(dataType).c_str());
                return PELK_E_UNSUPPORTED;
            }
            break;
        case DEV_TYPE_1:
            if (dataType == PELK_DATA_TYPE_INT16 && op != PELK_REDUCE_OP_SUM) {
                PELK_ERROR(
                    "[Check][DataType]errNo[0x%016llx] device type[%d] does not support the "
                    "data type[%s] for Op[%s]",
                    PelkLibErrNo(PELK_E_UNSUPPORTED), static_cast<int32_t>(deviceType_),
                    GetDataTypeEnumStr(PELK_DATA_TYPE_INT16).c_str(),
                    GetReduceOpEnumStr(op).c_str());
                return PELK_E_UNSUPPORTED;
            }
            break;
        case DEV_TYPE_2:
        case DEV_TYPE_4:
            if (op == PELK_REDUCE_OP_PROD &&
                (dataType == PELK_DATA_TYPE_INT16 || dataType == PELK_DATA_TYPE_BFLOAT16)) {
                // The message names both data types, whichever one was actually passed.
                PELK_ERROR(
                    "[Check][DataType]errNo[0x%016llx] device type[%d] does not support the "
                    "data type[%s] and data type[%s] for Op[%s]",
                    PelkLibErrNo(PELK_E_UNSUPPORTED), static_cast<int32_t>(deviceType_),
                    GetDataTypeEnumStr(PELK_DATA_TYPE_BFLOAT16).c_str(),
                    GetDataTypeEnumStr(PELK_DATA_TYPE_INT16).c_str(),
                    GetReduceOpEnumStr(PELK_REDUCE_OP_PROD).c_str());
                return PELK_E_UNSUPPORTED;
            }
            break;
        default:
            break;
    }
    return PELK_OK;
}

}  // namespace pelk
