/*
 * Checks caller buffers for all-to-all-v and all-to-all-vc: a null send or receive buffer is
 * allowed only when every count on that side is zero. Both checks first take an injected fault at
 * their own site in the profiler's shared fault table, which also counts their calls.
 * RimoGetHashFromSendCountMatrix folds the bytes of a rankSize-by-rankSize matrix of uint64_t into
 * one 64-bit value.
 */
#include "core/rimo_check_alltoall.h"

#include "log/plat_log.h"
#include "profiler_state.h"

namespace pelk {
namespace {

// Reads n values spaced stride apart: stride 1 walks a row, and stride rankSize walks a column of
// a rankSize-wide matrix.
bool AnyNonZero(const uint64_t *v, uint64_t n, uint64_t stride) {
    for (uint64_t i = 0; i < n; ++i) {
        if (v[i * stride] != 0) {
            return true;
        }
    }
    return false;
}

PelkResult CheckRankSize(const char *what, uint32_t rankSize) {
    // Runs before any count is read, so a zero or oversized rankSize never drives the reads.
    if (rankSize == 0 || rankSize > PELK_ALLTOALL_MAX_RANKS) {
        PLAT_ERROR("[%s]rank size[%u] outside [1, %u]", what, rankSize, PELK_ALLTOALL_MAX_RANKS);
        return PELK_E_BAD_PARAM;
    }
    return PELK_OK;
}

}  // namespace

PelkResult RimoCheckAlltoAllVExternalMem(const void *sendBuf, const void *sendCounts,
                                         const void *recvBuf, const void *recvCounts,
                                         uint32_t rankSize) {
    const PelkResult fault = prof_internal::TakeFault(prof_internal::CHECK_ALLTOALLV_MEM);
    if (fault != PELK_OK) {
        return fault;
    }
    // Each count array is read as rankSize uint64_t values.
    if (sendCounts == nullptr || recvCounts == nullptr) {
        PLAT_ERROR("[RimoCheckAlltoAllVExternalMem]count arrays sendCounts[%p] recvCounts[%p]",
                   sendCounts, recvCounts);
        return PELK_E_PTR;
    }
    const PelkResult ret = CheckRankSize("RimoCheckAlltoAllVExternalMem", rankSize);
    if (ret != PELK_OK) {
        return ret;
    }
    if ((sendBuf == nullptr &&
         AnyNonZero(static_cast<const uint64_t *>(sendCounts), rankSize, 1)) ||
        (recvBuf == nullptr &&
         AnyNonZero(static_cast<const uint64_t *>(recvCounts), rankSize, 1))) {
        PLAT_ERROR(
            "[RimoCheckAlltoAllVExternalMem]sendBuf[%p] or recvBuf[%p] is null under a "
            "non-zero count",
            sendBuf, recvBuf);
        return PELK_E_PTR;
    }
    return PELK_OK;
}

PelkResult RimoCheckAlltoAllVCExternalMem(const void *sendBuf, const void *sendCountMatrix,
                                          const void *recvBuf, uint32_t rankSize, uint32_t rank) {
    const PelkResult fault = prof_internal::TakeFault(prof_internal::CHECK_ALLTOALLVC_MEM);
    if (fault != PELK_OK) {
        return fault;
    }
    if (sendCountMatrix == nullptr) {
        PLAT_ERROR("[RimoCheckAlltoAllVCExternalMem]sendCountMatrix is null");
        return PELK_E_PTR;
    }
    const PelkResult ret = CheckRankSize("RimoCheckAlltoAllVCExternalMem", rankSize);
    if (ret != PELK_OK) {
        return ret;
    }
    if (rank >= rankSize) {
        PLAT_ERROR("[RimoCheckAlltoAllVCExternalMem]rank[%u] not below the rank size[%u]", rank,
                   rankSize);
        return PELK_E_BAD_PARAM;
    }
    // The matrix is row-major. Row `rank` is checked against sendBuf and column `rank` against
    // recvBuf. With rankSize 3 and rank 1, sends read m[3..5] and receives read m[1], m[4] and
    // m[7].
    const auto *m = static_cast<const uint64_t *>(sendCountMatrix);
    if ((sendBuf == nullptr &&
         AnyNonZero(m + static_cast<uint64_t>(rank) * rankSize, rankSize, 1)) ||
        (recvBuf == nullptr && AnyNonZero(m + rank, rankSize, rankSize))) {
        PLAT_ERROR(
            "[RimoCheckAlltoAllVCExternalMem]sendBuf[%p] or recvBuf[%p] is null under a "
            "non-zero count",
            sendBuf, recvBuf);
        return PELK_E_PTR;
    }
    return PELK_OK;
}

PelkResult RimoGetHashFromSendCountMatrix(uint64_t &hash, const void *sendCountMatrix,
                                          uint64_t rankSize, const std::string &tag) {
    // Zeroed first, so a rejected call leaves hash at 0.
    hash = 0;
    if (sendCountMatrix == nullptr || rankSize > PELK_ALLTOALL_MAX_RANKS) {
        PLAT_ERROR("[RimoGetHashFromSendCountMatrix]tag[%s] matrix[%p] rank size[%llu]",
                   tag.c_str(), sendCountMatrix, static_cast<unsigned long long>(rankSize));
        return PELK_E_BAD_PARAM;
    }
    const auto *bytes = static_cast<const unsigned char *>(sendCountMatrix);
    uint64_t h = 1469598103934665603ULL;
    // Each byte is XORed into h, which is then multiplied by a fixed constant. Byte order matters,
    // so the same counts in a different place hash differently. A rankSize of 0 hashes no bytes
    // and answers the starting value.
    for (uint64_t i = 0; i < rankSize * rankSize * sizeof(uint64_t); ++i) {
        h = (h ^ bytes[i]) * 1099511628211ULL;
    }
    hash = h;
    return PELK_OK;
}

}  // namespace pelk
