// The point-to-point prepare thread of the CPU communicator and the collective prepares
// as the base class offers them.
#include <chrono>

#include "comm/pelk_impl_base.h"
#include "common/pelk_log.h"
#include "infra/sal.h"

namespace pelk {
namespace {

// How long an idle prepare thread sleeps before it looks at its stop flag again (it is
// woken at once by a new request or the stop).
constexpr uint64_t PREPARE_IDLE_WAIT_US = 1000000;
// The pause between two walks while some link is being built.
constexpr uint32_t PREPARE_POLL_US = 5000;

// The algorithm of the collective prepares: star at both levels.
TagAlgType BaseCollAlgType() {
    TagAlgType t;
    t.algoLevel0 = 10;
    t.algoLevel1 = 4;
    t.algoLevel2 = 0;
    return t;
}

}  // namespace

void PelkImplBase::PrepareCommAsync() {
    PELK_INFO("thread PrepareCommAsync start.");
    while (!prepareStop_.load()) {
        uint32_t running = 0;
        bool failed = false;
        {
            MutexLock lock(prepareMutex_);
            for (auto &entry : opCommDescMap_) {
                PelkOpCommDescDef &desc = entry.second;
                PelkResult ret = PELK_OK;
                if (desc.status == PREPARE_STATUS_QUEUED) {
                    ret = PrepareCommStart(entry.first, desc.buffer, desc.count, desc.dataType,
                                           desc.peerRank, desc.status);
                    if (ret == PELK_OK) {
                        PELK_DEBUG("PrepareCommStart tag:%s", entry.first.c_str());
                    }
                } else if (desc.status == PREPARE_STATUS_RUNNING) {
                    ret = PrepareCommQuerry(entry.first, desc.status);
                    if (ret == PELK_OK) {
                        PELK_DEBUG("PrepareCommQuerry tag:%s status:%u", entry.first.c_str(),
                                   desc.status);
                    }
                } else {
                    continue;
                }
                if (ret != PELK_OK) {
                    desc.status = PREPARE_STATUS_FAILED;
                    PELK_ERROR("PrepareCommStart failed. tag:%s", entry.first.c_str());
                    failed = true;
                    break;  // the walk stops; the next one starts after the pause
                }
                if (desc.status == PREPARE_STATUS_RUNNING) {
                    ++running;
                }
            }
        }
        if (prepareStop_.load()) {
            break;
        }
        if (running > 0 || failed) {
            SaluSleep(PREPARE_POLL_US);
        } else {
            WaitPrepareComm(PREPARE_IDLE_WAIT_US);
        }
    }
    PELK_INFO("thread PrepareCommAsync end.");
}

PelkResult PelkImplBase::PrepareCommStart(const std::string &tag, void *buffer, uint64_t count,
                                          PelkDataType dataType, uint32_t peerRank,
                                          uint32_t &status) {
    if (!IsAtomicInit()) {
        PELK_ERROR(
            "[PelkImplBase][Send]errNo[0x%016llx] pelk initialization must be called "
            "before call this function",
            PelkLibErrNo(PELK_E_NOT_READY));
        return PELK_E_NOT_READY;
    }
    PELK_CHK_PTR(implAlg_);
    uint32_t size = 0;
    PELK_CHK(SalGetDataTypeSize(dataType, size));
    DeviceMem mem = DeviceMem::create(buffer, count * size);
    PELK_INFO("resource creation start,tag[%s]", tag.c_str());
    return implAlg_->CreateP2PCommAsync(tag, mem, peerRank, status);
}

PelkResult PelkImplBase::PrepareCommQuerry(const std::string &tag, uint32_t &status) {
    PELK_CHK_PTR(implAlg_);
    return implAlg_->CreateP2PCommQuerry(tag, status);
}

// ---- Collective prepares of the base class ----

// The network start-up of the base variants: a host rank opens its host-device-channel
// resources, a device rank nothing; the flag records that the condition was met. The
// algorithm side then learns the network mode.
PelkResult PelkImplBase::PrepareBaseCollNetwork() {
    if (isHaveCpuRank_ && !isVoxPsRaInit_ && isServerInter_) {
        if (devicePhyId_ == HOST_DEVICE_ID) {
            PELK_CHK(InitPsVoxRaResource());
            PELK_CHK(InitVoxPsRdmaHandle());
        }
        isVoxPsRaInit_ = true;
    }
    (void)implAlg_->SetVOXModeInfo(phyIdNicInfoMap_, groupRanksPort_, isVoxPsRaInit_,
                                   isUseRankPort_);
    return PELK_OK;
}

PelkResult PelkImplBase::PrepareCollLinks(const std::string &tag, const RimoCollOpInfo &info,
                                          PelkCMDType cmd, bool nullOutputTakesInput,
                                          const std::function<PelkResult()> &network) {
    uint32_t size = 0;
    PELK_CHK(SalGetDataTypeSize(info.dataType, size));
    const uint64_t bytes = static_cast<uint64_t>(size) * info.count;
    DeviceMem input = DeviceMem::create(info.inputAddr, bytes);
    DeviceMem output = input;
    if (cmd == PELK_CMD_GATHER) {
        if (info.root == userRank_) {
            output = DeviceMem::create(info.outputAddr, bytes * userRankSize_);
        } else if (isServerInter_) {
            void *own = info.outputAddr == nullptr && nullOutputTakesInput ? info.inputAddr
                                                                           : info.outputAddr;
            output = DeviceMem::create(own, bytes);
        } else {
            output = DeviceMem();
            const uint64_t need = bytes * userRankSize_;
            auto it = tagWorkSpaceMem_.find(tag);
            if (need != 0 && (it == tagWorkSpaceMem_.end() || it->second.size() < need)) {
                // Made at the first prepare of the tag, or again when a workspace handed
                // on from an earlier tag is too small.
                tagWorkSpaceMem_[tag] = HostMem::alloc(need, false);
                PELK_CHK_PTR_SP(tagWorkSpaceMem_[tag].ptr());
                it = tagWorkSpaceMem_.find(tag);
            }
            if (need != 0) {
                void *workSpaceMem = it->second.ptr();
                PELK_CHK_PTR(workSpaceMem);
                output = DeviceMem::create(workSpaceMem, need);
            }
        }
        PELK_DEBUG("inputMem[%p],outputMem[%p].", input.ptr(), output.ptr());
    }
    PELK_CHK(network());
    const TagAlgType algType = BaseCollAlgType();
    PELK_CHK(implAlg_->SetAlgType(algType, cmd));
    const PelkResult ret = implAlg_->CreateComm(tag, input, output, algType, info.root, false);
    if (ret != PELK_OK && cmd == PELK_CMD_GATHER) {
        PELK_ERROR(
            "[PelkImplBase][AllGather]errNo[0x%016llx] tag[%s],all gather create comm failed",
            PelkLibErrNo(ret), tag.c_str());
        return ret;
    }
    PELK_CHK(ret);
    return PELK_OK;
}

PelkResult PelkImplBase::PrepareBroadcast(const std::string &tag, const RimoCollOpInfo &info,
                                          RimoOperationType opType) {
    (void)opType;
    PELK_CHK_PTR_SP(implAlg_);
    return PrepareCollLinks(tag, info, PELK_CMD_BROADCAST, false,
                            [this] { return PrepareBaseCollNetwork(); });
}

PelkResult PelkImplBase::PrepareGather(const std::string &tag, const RimoCollOpInfo &info,
                                       RimoOperationType opType) {
    (void)opType;
    PELK_CHK_PTR_SP(implAlg_);
    return PrepareCollLinks(tag, info, PELK_CMD_GATHER, false,
                            [this] { return PrepareBaseCollNetwork(); });
}

}  // namespace pelk
