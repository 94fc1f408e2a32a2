// Network half: runtime contexts of the devices of this host.  The work runs on a
// short-lived thread that the call starts and joins, so the caller's current context
// and device stay as they were.
#include <memory>
#include <new>
#include <thread>

#include "comm/pelk_impl_base.h"
#include "common/pelk_log.h"
#include "runtime/orla_device_ctx.h"
#include "runtime/orla_runtime.h"

namespace pelk {

// SetDevice and ResetDevice do their work only when isEsWorker_ is 0; with any other value
// SetDevice skips straight to the exit log and returns PELK_OK. The worker thread writes the
// result it captured by reference. That reference stays valid only because the thread is joined
// before this frame returns.
PelkResult PelkImplBase::SetDevice(bool useNicMap) {
    if (isEsWorker_ == 0) {
        PELK_INFO("[SetDevice] entry");
        PelkResult result = PELK_OK;
        std::unique_ptr<std::thread> setDeviceThreadPtr;
        try {
            // The nothrow new yields null on an allocation failure, which is checked below. A
            // std::thread that cannot start throws instead, and the catch handles that.
            setDeviceThreadPtr.reset(new (std::nothrow) std::thread(
                [this, useNicMap, &result] { result = SetDeviceThread(useNicMap); }));
        } catch (const std::exception &e) {
            PELK_ERROR("[%s]Failed, exception caught:%s", __func__, e.what());
            return PELK_E_INNER;
        }
        if (setDeviceThreadPtr == nullptr) {
            PELK_ERROR("[SetDevice]setDeviceThreadPtr threads reset failed ");
            return PELK_E_INNER;
        }
        // Result is read only after the join. Reading it earlier would race with the thread's
        // write.
        if (setDeviceThreadPtr->joinable()) {
            setDeviceThreadPtr->join();
        }
        // The device-context thread's failure is the call's failure.
        PELK_CHK(result);
    }
    PELK_INFO("[SetDevice] exit");
    return PELK_OK;
}

PelkResult PelkImplBase::SetDeviceThread(bool useNicMap) {
    // Saved first because CreateCtxAndSetDev switches the device for each device it visits. When
    // no context was current (nullptr), nothing is restored and the last device set stays on this
    // thread.
    OrlaContext saved = nullptr;
    PELK_CHK(orlaCtxGetCurrent(&saved));
    PELK_INFO("[SetDeviceThread]ctx[%p]", saved);
    if (useNicMap) {
        // A missing entry is created empty and yields no device.
        for (const auto &dev : phyIdNicInfoMap_[hostIp_.GetReadableAddress()]) {
            // dev.first is the physical device id that keys the NIC map's entry.
            PELK_CHK(CreateCtxAndSetDev(dev.first));
        }
    } else {
        for (const TagRankInfo &rank : rankInfoList_) {
            // Only ranks on this host with a real device qualify. HOST_DEVICE_ID ranks have no
            // device to set.
            if (rank.hostIp == hostIp_ && rank.devicePhyId != HOST_DEVICE_ID) {
                PELK_CHK(CreateCtxAndSetDev(static_cast<uint32_t>(rank.devicePhyId)));
            }
        }
    }
    if (saved != nullptr) {
        PELK_CHK(orlaCtxSetCurrent(saved));
    }
    PELK_INFO("[SetDeviceThread] exit");
    return PELK_OK;
}

PelkResult PelkImplBase::CreateCtxAndSetDev(uint32_t devicePhyId) {
    int32_t logicId = -1;
    PELK_CHK(orlaGetDeviceIndexByPhyId(devicePhyId, logicId));
    PELK_INFO("SetDevice devPhyId[%d] devLogicId[%d].", static_cast<int32_t>(devicePhyId), logicId);
    OrlaContext ctx = nullptr;
    PELK_CHK(orlaCtxCreate(&ctx, 0, logicId));
    // Keyed by logical id, the key that BuildShmTransport and resetDeviceThread look up. The entry
    // is stored before orlaSetDevice, so a failing set still leaves the context recorded.
    logicIdCtxMap_[static_cast<uint32_t>(logicId)] = ctx;
    PELK_CHK(orlaSetDevice(logicId));
    return PELK_OK;
}

PelkResult PelkImplBase::ResetDevice() {
    if (isEsWorker_ != 0) {
        return PELK_OK;
    }
    PELK_INFO("[ResetDevice] entry");
    PelkResult result = PELK_OK;
    std::unique_ptr<std::thread> resetThread;
    try {
        resetThread.reset(new (std::nothrow)
                              std::thread([this, &result] { result = resetDeviceThread(); }));
    } catch (const std::exception &e) {
        PELK_ERROR("[%s]Failed, exception caught:%s", __func__, e.what());
        return PELK_E_INNER;
    }
    if (resetThread == nullptr) {
        PELK_ERROR("[ResetDevice]threads reset failed ");
        return PELK_E_INNER;
    }
    if (resetThread->joinable()) {
        resetThread->join();
    }
    PELK_INFO("[ResetDevice] exit");
    // Unlike SetDevice, the exit is logged before the thread's result is checked, so it appears on
    // failure too.
    PELK_CHK(result);
    return PELK_OK;
}

PelkResult PelkImplBase::resetDeviceThread() {
    PELK_INFO("[resetDeviceThread]");
    // Walks rankInfoList_ only, so contexts made from the NIC map are reset only for devices that
    // also appear as this host's ranks.
    for (const TagRankInfo &rank : rankInfoList_) {
        if (rank.hostIp != hostIp_ || rank.devicePhyId == HOST_DEVICE_ID) {
            continue;
        }
        int32_t logicId = -1;
        PELK_CHK(orlaGetDeviceIndexByPhyId(static_cast<uint32_t>(rank.devicePhyId), logicId));
        // A reference into the map, so clearing it below clears the stored entry. operator[]
        // inserts an empty entry when this logical id has none.
        void *&ctx = logicIdCtxMap_[static_cast<uint32_t>(logicId)];
        PELK_INFO("reset device phy id[%d] logic id[%u], ctx[%p]", rank.devicePhyId,
                  static_cast<uint32_t>(logicId), ctx);
        PELK_CHK(orlaResetDevice(logicId));
        PELK_CHK(orlaCtxDestroy(ctx));
        ctx = nullptr;
    }
    PELK_INFO("[resetDeviceThread] exit");
    return PELK_OK;
}

}  // namespace pelk
