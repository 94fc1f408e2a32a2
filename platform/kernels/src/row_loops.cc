/*
 * Row kernels on flat buffers: a gather of table rows by int32 or int64 indices, a sum of float
 * rows into segments, and a zeroing of a byte range. The gather and the segment sum check every
 * index against its limit before writing anything, so a bad index leaves the output untouched and
 * returns PELK_E_BAD_PARAM. The gather cuts large copies into parts with the run_parts helpers,
 * each part writing its own run of output rows; the segment sum runs on the calling thread alone.
 */
#include "kernels/row_loops.h"

#include <algorithm>
#include <cstring>

#include "log/plat_log.h"
#include "run_parts.h"

namespace pelk_kernels {
namespace {

// Scans the n indices and stops at the first that is negative or not below limit, giving its
// position in bad; an empty list passes.
template <typename Index>
bool IndicesInRange(const Index *indices, uint64_t n, uint64_t limit, uint64_t &bad) {
    for (uint64_t j = 0; j < n; ++j) {
        if (indices[j] < 0 || static_cast<uint64_t>(indices[j]) >= limit) {
            bad = j;
            return false;
        }
    }
    return true;
}

// Row j of out becomes table row indices[j]; the indices must already be checked, and rows may
// repeat.
template <typename Index>
void CopyRows(const unsigned char *table, uint64_t rowBytes, const Index *indices, uint64_t n,
              unsigned char *out) {
    for (uint64_t j = 0; j < n; ++j) {
        std::memcpy(out + j * rowBytes, table + static_cast<uint64_t>(indices[j]) * rowBytes,
                    rowBytes);
    }
}

// A gather of many bytes is split into parts of consecutive output rows, one per core:
// one thread alone does not fill the memory bandwidth.
constexpr uint64_t GATHER_PART_BYTES = 8ULL << 20;
constexpr uint32_t GATHER_MAX_PARTS = 4;

template <typename Index>
void CopyRowsInParts(const unsigned char *table, uint64_t rowBytes, const Index *indices,
                     uint64_t n, unsigned char *out) {
    // With 8 MiB per part, a 20 MiB gather on 8 cores gets min(2, 8, 4) = 2 parts.
    const uint32_t parts = PartsFor(n * rowBytes, GATHER_PART_BYTES, GATHER_MAX_PARTS);
    // Parts write disjoint runs of out, so they need no lock; e.g. 10 rows in 3 parts start at 0,
    // 3 and 6, sizes 3, 3 and 4.
    ForEachPart(parts, [&](uint32_t k) {
        const uint64_t from = PartBegin(n, parts, k);
        CopyRows(table, rowBytes, indices + from, PartBegin(n, parts, k + 1) - from,
                 out + from * rowBytes);
    });
}

}  // namespace

PelkResult GatherRows(const void *table, uint64_t rowNum, uint64_t rowBytes, const void *indices,
                      uint32_t indexType, uint64_t indexNum, void *out) {
    // The type is checked first, so an unknown type is refused even for an empty gather.
    if (indexType != kIndexInt32 && indexType != kIndexInt64) {
        PLAT_LOG(WLOG_ERROR, "[GatherRows]index type[%u] is not 2 or 5", indexType);
        return PELK_E_BAD_PARAM;
    }
    // Nothing to copy: the pointers are not looked at, so null buffers pass here.
    if (indexNum == 0 || rowBytes == 0) {
        return PELK_OK;
    }
    if (table == nullptr || indices == nullptr || out == nullptr) {
        return PELK_E_PTR;
    }
    // Every index is checked before any row is copied.
    uint64_t bad = 0;
    bool ok = indexType == kIndexInt32
                  ? IndicesInRange(static_cast<const int32_t *>(indices), indexNum, rowNum, bad)
                  : IndicesInRange(static_cast<const int64_t *>(indices), indexNum, rowNum, bad);
    if (!ok) {
        PLAT_LOG(WLOG_ERROR, "[GatherRows]index %llu outside the table of %llu rows",
                 static_cast<unsigned long long>(bad), static_cast<unsigned long long>(rowNum));
        return PELK_E_BAD_PARAM;
    }
    auto *dst = static_cast<unsigned char *>(out);
    auto *src = static_cast<const unsigned char *>(table);
    if (indexType == kIndexInt32) {
        CopyRowsInParts(src, rowBytes, static_cast<const int32_t *>(indices), indexNum, dst);
    } else {
        CopyRowsInParts(src, rowBytes, static_cast<const int64_t *>(indices), indexNum, dst);
    }
    return PELK_OK;
}

PelkResult SegmentSumRows(const float *rows, const int32_t *segmentIds, uint64_t rowNum,
                          uint64_t segmentNum, uint32_t width, float *out) {
    // Zero width, or no rows and no segments, does nothing. Rows with no segments fail the range
    // check below at row 0.
    if (width == 0 || (rowNum == 0 && segmentNum == 0)) {
        return PELK_OK;
    }
    if ((rowNum != 0 && (rows == nullptr || segmentIds == nullptr)) ||
        (segmentNum != 0 && out == nullptr)) {
        return PELK_E_PTR;
    }
    uint64_t bad = 0;
    if (!IndicesInRange(segmentIds, rowNum, segmentNum, bad)) {
        PLAT_LOG(WLOG_ERROR, "[SegmentSumRows]row %llu names a segment outside %llu",
                 static_cast<unsigned long long>(bad), static_cast<unsigned long long>(segmentNum));
        return PELK_E_BAD_PARAM;
    }
    // Segments that no row names stay zero; e.g. ids {0,0,2} with segmentNum 3 sum rows 0 and 1
    // into segment 0, leave segment 1 zero and copy row 2 into segment 2.
    std::memset(out, 0, segmentNum * width * sizeof(float));
    for (uint64_t i = 0; i < rowNum; ++i) {
        // __restrict tells the compiler the output row and input row do not overlap, so the inner
        // add can be vectorised.
        float *__restrict o = out + static_cast<uint64_t>(segmentIds[i]) * width;
        const float *__restrict r = rows + i * width;
        for (uint32_t k = 0; k < width; ++k) {
            o[k] += r[k];
        }
    }
    return PELK_OK;
}

// A size of zero succeeds even with a null address.
PelkResult ClearRange(void *addr, uint64_t size) {
    if (size == 0) {
        return PELK_OK;
    }
    if (addr == nullptr) {
        return PELK_E_PTR;
    }
    std::memset(addr, 0, size);
    return PELK_OK;
}

}  // namespace pelk_kernels
