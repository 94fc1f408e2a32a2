// Network half: shared receive queues and the memory-region manager.
#include <cstring>
#include <string>
#include <vector>

#include "comm/pelk_impl_base.h"
#include "common/pelk_log.h"
#include "core/external_input.h"
#include "infra/device_family.h"
#include "infra/net/network_manager.h"
#include "infra/net/ra_function.h"
#include "infra/net/transport_heterog_event_roce.h"
#include "runtime/orla_runtime.h"

namespace pelk {
namespace {

// Depth given to each shared receive queue made by CreateSrq.
constexpr uint32_t SRQ_DEPTH = 0x3fff;
// Queue i is created with event SRQ_EVENT_FIRST + i, so the queues use consecutive events from 48
// (queue 2 gets 50).
constexpr uint32_t SRQ_EVENT_FIRST = 48;
// Connection limit written into every white-list entry that InitHeterogRecvExecutor builds.
constexpr uint32_t WLIST_CONN_LIMIT = 4096;
const char *const SOC_NAME_VEXAB = "VexaB";

// The RDMA handle and the socket handle the RA record of a device gives for `ip`.
PelkResult RaHandles(int32_t deviceLogicId, const PelkIpAddress &ip, void *&socket, void *&rdma) {
    // The record is copied out of the device's NetworkManager, and the handles are read from that
    // copy.
    TagRaResourceInfo info;
    PELK_CHK(NetworkManager::GetInstance(deviceLogicId).GetRaResourceInfo(info));
    auto it = info.nicSocketMap.find(ip);
    // An address missing from the map is not an error here: both handles come back null and the
    // result is still PELK_OK.
    socket = it == info.nicSocketMap.end() ? nullptr : it->second.nicSocketHandle;
    rdma = it == info.nicSocketMap.end() ? nullptr : it->second.nicRdmaHandle;
    return PELK_OK;
}

// Destroys the first `count` shared receive queues of `srqs` and resets them.
PelkResult DestroySrqs(void *rdma, SrqInfoDef *srqs, uint32_t count) {
    PelkResult first = PELK_OK;
    for (uint32_t i = 0; i < count; ++i) {
        // The loop visits all `count` entries, and the value kept in `first` is the one returned.
        PELK_CHK_KEEP(first, orlaRaDestroySrq(rdma, srqs[i]));
        // Each visited entry is reset, so a later pass over the same array finds nothing left to
        // destroy.
        srqs[i] = SrqInfoDef();
    }
    return first;
}

}  // namespace

PelkResult PelkImplBase::CreateSrq() {
    uint32_t info = 0;
    PELK_CHK(orlaDrvGetPlatformInfo(info));
    // The chip-name check runs only when the platform info reads 0 and the rank is not the host.
    // In that case, a chip whose name contains SOC_NAME_VEXAB returns PELK_OK before any queue is
    // made and before srqCreated_ is looked at.
    if (info == 0 && devicePhyId_ != HOST_DEVICE_ID) {
        std::string name;
        if (orlaHalGetChipInfo(static_cast<uint32_t>(devicePhyId_), name) == PELK_OK &&
            name.find(SOC_NAME_VEXAB) != std::string::npos) {
            PELK_INFO("not support chip[%s] create srq", name.c_str());
            return PELK_OK;
        }
    }
    if (srqCreated_) {
        return PELK_OK;
    }
    // In TCP mode, or when the rank is neither heterogeneous nor a NoraP device, the call returns
    // success without creating queues, and srqCreated_ stays false.
    if (GetExternalInputPelkIsTcpMode()) {
        return PELK_OK;
    }
    if (!isHeterogComm_ && !IsNoraPDevice()) {
        return PELK_OK;
    }
    const PelkIpAddress *devIp = nullptr;
    PELK_CHK(FirstNicAddress(devIpAddr_, "CreateSrq", devIp));
    void *socket = nullptr;
    void *rdma = nullptr;
    PELK_CHK(RaHandles(deviceLogicId_, *devIp, socket, rdma));
    // srqCreated_ is set only at the end, so the teardown would skip queues made by a
    // start that failed half way: such a start destroys them itself.
    SrqInfoDef *srqs = transportResourceInfo_.srqInfo;
    uint32_t made = 0;
    PelkResult ret = PELK_OK;
    // The loop stops at the first failure, so `made` counts only the queues that exist. For
    // example, if the third create fails, made is 2 and entry 2 has already been reset.
    while (made < SRQ_NUM && ret == PELK_OK) {
        srqs[made].depth = SRQ_DEPTH;
        srqs[made].srqEvent = SRQ_EVENT_FIRST + made;
        ret = orlaRaCreateSrq(rdma, srqs[made]);
        if (ret == PELK_OK) {
            ++made;
        } else {
            srqs[made] = SrqInfoDef();
        }
    }
    if (ret == PELK_OK) {
        PELK_INFO("CreateSrq Success!");
        std::unique_ptr<TransportHeterogEventRoce> transportPtr(
            new (std::nothrow) TransportHeterogEventRoce(transportResourceInfo_));
        // The event transport is built over the freshly filled resource info only to post the
        // receive work requests. The unique_ptr releases it when the block ends. A failed
        // allocation counts as PELK_E_PTR and tears the queues down like any other failure.
        ret = transportPtr == nullptr ? PELK_E_PTR : transportPtr->InitSrqRecvWqe();
    }
    if (ret != PELK_OK) {
        PELK_TRACE_RET(ret);
        (void)DestroySrqs(rdma, srqs, made);
        return ret;
    }
    srqCreated_ = true;
    return PELK_OK;
}

PelkResult PelkImplBase::DestroySrq() {
    if (!srqCreated_) {
        return PELK_OK;
    }
    const PelkIpAddress *devIp = nullptr;
    // Queues are destroyed through the RDMA handle found for the first NIC address at teardown
    // time. If the address or record lookup fails, srqCreated_ stays set.
    PELK_CHK(FirstNicAddress(devIpAddr_, "DestroySrq", devIp));
    void *socket = nullptr;
    void *rdma = nullptr;
    PELK_CHK(RaHandles(deviceLogicId_, *devIp, socket, rdma));
    // Every queue is tried; the start-up flag is cleared either way, since the entries
    // are reset and a second teardown would find nothing to destroy.
    const PelkResult ret = DestroySrqs(rdma, transportResourceInfo_.srqInfo, SRQ_NUM);
    srqCreated_ = false;
    PELK_CHK(ret);
    PELK_INFO("DestroySrq Success!");
    return PELK_OK;
}

PelkResult PelkImplBase::MrManagerInit() {
    if (GetExternalInputPelkIsTcpMode()) {
        return PELK_OK;
    }
    // The manager is only wanted in RDMA mode, and only on heterogeneous, NoraP or general-server
    // ranks. Every other case succeeds without making one.
    if (!isHeterogComm_ && !IsNoraPDevice() && !IsGeneralServer()) {
        return PELK_OK;
    }
    // One bound manager: a bound one keeps its registrations and is used as it is.
    if (mrManagerInit_ && mrManager_ != nullptr) {
        return PELK_OK;
    }
    // The manager is allocated only when none exists. After a failed Init, the next call reuses
    // the same object and retries the binding.
    if (mrManager_ == nullptr) {
        mrManager_.reset(new (std::nothrow) MrManager());
        PELK_CHK_PTR(mrManager_);
        // The pointer is published into transportResourceInfo_ under transportResMutex_, which
        // DeInit also takes when it clears it.
        std::lock_guard<std::mutex> lock(transportResMutex_);
        transportResourceInfo_.mrManager = mrManager_.get();
    }
    bool inPlane = false;
    PELK_CHK(IsLocalDevNicInPlane(inPlane));
    void *socket = nullptr;
    void *rdma = nullptr;
    // A host rank using a device NIC without a device logic id of its own binds to the device that
    // GetDevIP resolves for its rank and host IP. It first maps that physical id to a logic id,
    // then passes both to Init.
    if (!inPlane && isHostUseDevNic_ && deviceLogicId_ == -1) {
        uint32_t phyId = 0;
        // This is the starting value handed to GetDevIP: the first NIC address, or a default
        // address when the list is empty.
        PelkIpAddress devIp = devIpAddr_.empty() ? PelkIpAddress() : devIpAddr_[0];
        PELK_CHK(GetDevIP(userRank_, hostIp_, phyId, devIp));
        int32_t logicId = -1;
        PELK_CHK(orlaGetDeviceIndexByPhyId(phyId, logicId));
        PELK_CHK(RaHandles(logicId, devIp, socket, rdma));
        PELK_CHK(mrManager_->Init(rdma, logicId, true));
    } else {
        const PelkIpAddress *devIp = nullptr;
        PELK_CHK(FirstNicAddress(devIpAddr_, "MrManagerInit", devIp));
        PELK_CHK(RaHandles(deviceLogicId_, *devIp, socket, rdma));
        PELK_CHK(mrManager_->Init(rdma));
    }
    // The handle is kept so that MrManagerDeInit unbinds from the same handle even if the address
    // tables change later.
    mrRdmaHandle_ = rdma;
    mrManagerInit_ = true;
    return PELK_OK;
}

PelkResult PelkImplBase::MrManagerDeInit() {
    if (!mrManagerInit_) {
        return PELK_OK;
    }
    PELK_CHK_PTR(mrManager_);
    // The handle it was bound to, whatever the address tables say now.
    PELK_CHK(mrManager_->DeInit(mrRdmaHandle_));
    {
        std::lock_guard<std::mutex> lock(transportResMutex_);
        transportResourceInfo_.mrManager = nullptr;
    }
    mrManager_.reset();
    mrRdmaHandle_ = nullptr;
    mrManagerInit_ = false;
    return PELK_OK;
}

PelkResult PelkImplBase::RegisterMemory(void *addr, uint64_t size) {
    if (!isHeterogComm_) {
        PELK_ERROR("[RegisterMemory]RegisterMemory is not supported.");
        return PELK_E_UNSUPPORTED;
    }
    // Before the parameter-server RDMA handles exist, registration succeeds without registering
    // anything. The unsupported check above still comes first.
    if (!isPsRdmaHandleInit_) {
        return PELK_OK;
    }
    if (mrManager_ == nullptr || !mrManagerInit_) {
        PELK_ERROR("[RegisterMemory]memory-region manager is not bound.");
        return PELK_E_NOT_READY;
    }
    PELK_CHK(mrManager_->RegGlobalMr(addr, size));
    return PELK_OK;
}

PelkResult PelkImplBase::UnregisterMemory(void *addr) {
    if (!isHeterogComm_) {
        PELK_ERROR("[UnregisterMemory]UnregisterMemory is not supported.");
        return PELK_E_UNSUPPORTED;
    }
    // As in RegisterMemory, this is a quiet success before the RDMA handles are set up.
    if (!isPsRdmaHandleInit_) {
        return PELK_OK;
    }
    if (mrManager_ == nullptr || !mrManagerInit_) {
        PELK_ERROR("[UnregisterMemory]memory-region manager is not bound.");
        return PELK_E_NOT_READY;
    }
    PELK_CHK(mrManager_->DeRegGlobalMr(addr));
    return PELK_OK;
}

PelkResult PelkImplBase::InitHeterogRecvExecutor() const {
    const PelkIpAddress *devIp = nullptr;
    PELK_CHK(FirstNicAddress(devIpAddr_, "InitHeterogRecvExecutor", devIp));
    // There is one entry per rank of the communicator. A rank beyond rankInfoList_, or one without
    // a NIC address, keeps an all-zero remote address.
    std::vector<socket_wlist_info_t> entries(userRankSize_);
    for (size_t i = 0; i < entries.size(); ++i) {
        std::memset(&entries[i], 0, sizeof(entries[i]));
        if (i < rankInfoList_.size() && !rankInfoList_[i].nicIp.empty()) {
            // Copies 16 bytes from the binary form of the rank's first NIC address.
            std::memcpy(entries[i].remoteIp, &rankInfoList_[i].nicIp[0].GetBinaryAddress(), 16);
        }
        entries[i].connLimit = WLIST_CONN_LIMIT;
    }
    void *socket = nullptr;
    void *rdma = nullptr;
    PELK_CHK(RaHandles(deviceLogicId_, *devIp, socket, rdma));
    PELK_DEBUG("ip[%s] device[%d]", devIp->GetReadableAddress(), deviceLogicId_);
    PELK_CHK(
        orlaRaSocketWhiteListAdd(socket, entries.data(), static_cast<uint32_t>(entries.size())));
    return PELK_OK;
}

}  // namespace pelk
