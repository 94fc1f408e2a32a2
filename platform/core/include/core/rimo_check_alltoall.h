// Core library: the external-memory checks of the all-to-all operations and the hash of
// an all-to-all-vc send-count matrix.  Counts are unsigned 64-bit elements.
#ifndef PELK_PLATFORM_CORE_RIMO_CHECK_ALLTOALL_H
#define PELK_PLATFORM_CORE_RIMO_CHECK_ALLTOALL_H

#include <cstdint>
#include <string>

#include "pelk/pelk_result.h"

namespace pelk {

// Largest rank size the checks read arrays for.
constexpr uint32_t PELK_ALLTOALL_MAX_RANKS = 8192;

// The count arrays (rankSize entries each) are present (else 2) and the rank size is
// 1 to PELK_ALLTOALL_MAX_RANKS (else 1); a buffer that some count sends from or
// receives into is present (else 2).  0, or a code armed by a test.
PelkResult RimoCheckAlltoAllVExternalMem(const void *sendBuf, const void *sendCounts,
                                         const void *recvBuf, const void *recvCounts,
                                         uint32_t rankSize);
// The same for a rankSize x rankSize matrix (row i: what rank i sends), read for `rank`:
// its row for the send buffer, its column for the receive buffer.  A rank not below the
// rank size: 1, and the matrix is not read.
PelkResult RimoCheckAlltoAllVCExternalMem(const void *sendBuf, const void *sendCountMatrix,
                                          const void *recvBuf, uint32_t rankSize, uint32_t rank);
// FNV-1a over the rankSize x rankSize matrix (0 in `hash` for a null matrix or a rank
// size above PELK_ALLTOALL_MAX_RANKS, with 1).  Equal matrices give equal hashes.
PelkResult RimoGetHashFromSendCountMatrix(uint64_t &hash, const void *sendCountMatrix,
                                          uint64_t rankSize, const std::string &tag);

}  // namespace pelk

#endif
