// Row loops of the device-operator kit on host memory: gather, segment sum and range
// clear.  They run wherever the caller is (an operator queues them on a stream).
//
// Every loop checks its whole input before it writes: on failure the output is left
// untouched.  The inner loops run over contiguous rows and vectorise.
#ifndef PELK_PLATFORM_KERNELS_ROW_LOOPS_H
#define PELK_PLATFORM_KERNELS_ROW_LOOPS_H

#include <cstdint>

#include "pelk/pelk_result.h"

namespace pelk_kernels {

// Index data types of a gather: int32 and int64 (the PelkDataType numbers).
constexpr uint32_t kIndexInt32 = 2;
constexpr uint32_t kIndexInt64 = 5;

// out row j = table row indices[j] for j < indexNum; a row is rowBytes bytes; the table
// holds rowNum rows.  0; 1 for an index outside [0, rowNum) or an index type other than
// 2 or 5; 2 for a null pointer with work to do.
PelkResult GatherRows(const void *table, uint64_t rowNum, uint64_t rowBytes, const void *indices,
                      uint32_t indexType, uint64_t indexNum, void *out);

// out row s = the sum of the float rows whose segment id is s, for s < segmentNum (a
// segment no row names is zero); rows have `width` float elements.  0; 1 for a segment
// id outside [0, segmentNum); 2 for a null pointer with work to do.
PelkResult SegmentSumRows(const float *rows, const int32_t *segmentIds, uint64_t rowNum,
                          uint64_t segmentNum, uint32_t width, float *out);

// Zeroes `size` bytes at `addr`.  0; 2 for a null address with a non-zero size.
PelkResult ClearRange(void *addr, uint64_t size);

}  // namespace pelk_kernels

#endif
