// A parameter server's per-tag resources: binding a tag to its workers (which builds the
// tag's links) and releasing them.
#include <chrono>
#include <cstdint>

#include "comm/pelk_comm_base.h"
#include "common/pelk_boundary.h"
#include "common/pelk_elapsed.h"
#include "common/pelk_log.h"
#include "es/es_utils.h"
#include "es/pelk_comm_rpc.h"
#include "pelk/pelk_es_api.h"

using namespace pelk;

PelkResult PelkPsAssociateWorkers(PelkCommBase *comm, int32_t tag, const uint32_t *workerRanks,
                                  uint64_t clientNum) try {
    PELK_CHK_PTR(comm);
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

PelkResult TavsServiceCancel(void *handle) try {
    PELK_CHK_PTR(handle);
    EsOperator *opPtr = static_cast<EsOperator *>(handle);
    PELK_CHK_PTR(opPtr->param_.getRequestParam.commHandle);
    PELK_RUN_INFO("Entry-TavsServiceCancel tag[%d]", opPtr->param_.tag);
    // A failed cancel is passed up: the workers would otherwise keep waiting unanswered.
    PELK_CHK(opPtr->param_.getRequestParam.commHandle->ServiceCancel(handle));
    PELK_RUN_INFO("TavsServiceCancel success");
    return PELK_OK;
} catch (...) {
    return PelkCaughtAtBoundary(__func__);
}
