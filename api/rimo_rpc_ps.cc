// A parameter server's per-tag resources: binding a tag to its workers (which builds the
// tag's links) and releasing them, stopping a tag's waiting receive, cancelling a request,
// and the process-wide registration of global memory regions.
#include <chrono>
#include <cstdint>

#include "comm/pelk_comm_base.h"
#include "common/pelk_boundary.h"
#include "common/pelk_elapsed.h"
#include "common/pelk_log.h"
#include "es/es_utils.h"
#include "es/pelk_comm_rpc.h"
#include "infra/net/mr_manager.h"
#include "pelk/pelk_es_api.h"

using namespace pelk;

// Binds a tag to its worker ranks through the communicator, which builds the tag's links. The
// elapsed time is logged in microseconds.
PelkResult PelkPsAssociateWorkers(PelkCommBase *comm, int32_t tag, const uint32_t *workerRanks,
                                  uint64_t clientNum) try {
    PELK_CHK_PTR(comm);
    // A null rank list is accepted only when clientNum is 0: (nullptr, 0) passes, while (nullptr,
    // 3) returns PELK_E_PTR.
    if (workerRanks == nullptr && clientNum > 0) {
        PELK_NULL_LINE_IN(__func__, "workerRanks");
        return PELK_E_PTR;
    }
    const auto start = std::chrono::steady_clock::now();
    PELK_RUN_INFO("Entry-%s: tag[%d], clientNum[%llu]", __func__, tag,
                  static_cast<unsigned long long>(clientNum));
    PELK_CHK(comm->PsAssociateWorkers(tag, workerRanks, clientNum));
    PELK_RUN_INFO("PelkPsAssociateWorkers success,take time[%lld]us", ElapsedUs(start));
    return PELK_OK;
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}

// Releases one tag's resources through the communicator's DestoryResource and logs the elapsed
// time.
PelkResult PelkDestroyResouce(PelkCommBase *comm, int32_t tag) try {
    PELK_CHK_PTR(comm);
    const auto start = std::chrono::steady_clock::now();
    PELK_RUN_INFO("Entry-PelkDestroyResouce started. tag[%d]", tag);
    PELK_CHK(comm->DestoryResource(tag));
    PELK_RUN_INFO("PelkDestroyResouce success,take time[%lld]us", ElapsedUs(start));
    return PELK_OK;
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}

// handle is an EsOperator whose request parameters hold the communicator. The same handle is
// passed on, so the communicator receives the whole operation to cancel.
PelkResult TavsServiceCancel(void *handle) try {
    PELK_CHK_PTR(handle);
    EsOperator *opPtr = static_cast<EsOperator *>(handle);
    // Checked before anything is logged or called, so a handle without a communicator fails with
    // no side effects.
    PELK_CHK_PTR(opPtr->param_.getRequestParam.commHandle);
    PELK_RUN_INFO("Entry-TavsServiceCancel tag[%d]", opPtr->param_.tag);
    // A failed cancel is passed up: the workers would otherwise keep waiting unanswered.
    PELK_CHK(opPtr->param_.getRequestParam.commHandle->ServiceCancel(handle));
    PELK_RUN_INFO("TavsServiceCancel success");
    return PELK_OK;
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}

// Stops one tag's waiting receive on an RPC communicator.
PelkResult PelkAbortSelf(PelkCommRpc *comm, int32_t tag) try {
    PELK_CHK_PTR(comm);
    PelkCommRpc *rpc = dynamic_cast<PelkCommRpc *>(reinterpret_cast<PelkCommBase *>(comm));
    // Any communicator that is not a PelkCommRpc is refused with PELK_E_UNSUPPORTED before
    // AbortSelf is reached.
    if (rpc == nullptr) {
        PELK_ERROR("[%s]errNo[0x%016llx] comm is not an embedding-service communicator", __func__,
                   PelkLibErrNo(PELK_E_UNSUPPORTED));
        return PELK_E_UNSUPPORTED;
    }
    PELK_RUN_INFO("Entry-PelkAbortSelf tag[%d]", tag);
    PELK_CHK(rpc->AbortSelf(tag));
    PELK_RUN_INFO("PelkAbortSelf success");
    return PELK_OK;
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}

// Registers a memory region with the process-wide MrManager. The address is logged as an unsigned
// integer, and a failure code from MrManager is returned unchanged after an error line.
PelkResult PelkRpcRegisterGlobalMemory(void *addr, uint64_t size) try {
    PELK_CHK_PTR(addr);
    const auto start = std::chrono::steady_clock::now();
    PELK_RUN_INFO("PelkRpcRegister Global addr[%llu] size[%llu]",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(addr)),
                  static_cast<unsigned long long>(size));
    const PelkResult ret = MrManager::GetInstance().RegGlobalMr(addr, size);
    if (ret != PELK_OK) {
        PELK_ERROR(
            "[PelkRegisterGlobalMemory]errNo[0x%016llx] Pelk Register Global Memory failed, "
            "size[%llu].",
            PelkLibErrNo(ret), static_cast<unsigned long long>(size));
        return ret;
    }
    PELK_RUN_INFO("PelkRpcRegister Global success, take time [%lld]us.", ElapsedUs(start));
    return PELK_OK;
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}

// The region is identified by its start address alone; MrManager's failure code is passed back
// unchanged.
PelkResult PelkRpcUnregisterGlobalMemory(void *addr) try {
    PELK_CHK_PTR(addr);
    const auto start = std::chrono::steady_clock::now();
    PELK_RUN_INFO("PelkRpcUnregister Global addr[%llu]",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(addr)));
    const PelkResult ret = MrManager::GetInstance().DeRegGlobalMr(addr);
    if (ret != PELK_OK) {
        PELK_ERROR(
            "[PelkUnregisterGlobalMemory]errNo[0x%016llx] Pelk Unregister Global Memory "
            "failed.",
            PelkLibErrNo(ret));
        return ret;
    }
    PELK_RUN_INFO("PelkRpcUnregister Global success, take time [%lld]us.", ElapsedUs(start));
    return PELK_OK;
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}

// Hands transport parameters for linkNum links to an RPC communicator. linkNum itself is not
// checked here but passed straight through.
PelkResult RegTransportLinks(int32_t linkNum, void *transportPara, void *comm) try {
    PELK_CHK_PTR(transportPara);
    PELK_CHK_PTR(comm);
    // comm arrives untyped and is treated as a base communicator; dynamic_cast rejects any other
    // kind with PELK_E_UNSUPPORTED.
    PelkCommRpc *rpc = dynamic_cast<PelkCommRpc *>(static_cast<PelkCommBase *>(comm));
    if (rpc == nullptr) {
        PELK_ERROR("[%s]errNo[0x%016llx] comm is not an embedding-service communicator", __func__,
                   PelkLibErrNo(PELK_E_UNSUPPORTED));
        return PELK_E_UNSUPPORTED;
    }
    PELK_RUN_INFO("Entry-RegTransportLinks");
    PELK_CHK(rpc->RegTransportLinks(linkNum, transportPara));
    PELK_RUN_INFO("RegTransportLinks success");
    return PELK_OK;
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}
