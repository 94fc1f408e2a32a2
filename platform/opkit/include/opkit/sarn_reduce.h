// Compute-core operators of the device-operator kit.
//
// Each operator is constructed once, initialised (Init) before every use and then run
// on a stream.  The kit on this host does not run compute-core work yet: Init answers
// 0 and Run answers PELK_E_UNSUPPORTED (5) without touching any buffer.
#ifndef PELK_PLATFORM_OPKIT_SARN_REDUCE_H
#define PELK_PLATFORM_OPKIT_SARN_REDUCE_H

#include <cstdint>
#include <vector>

#include "pelk/pelk_result.h"

namespace pelk {
namespace SarnReduce {

// Gather of table rows: output row j = table row indices[j].
class SarnGatherV2 {
public:
    SarnGatherV2() = default;
    PelkResult Init();
    // (table, indices, index count, row count, row width in 4-byte elements, index data
    // type (2 int32, 5 int64), stream, output)
    PelkResult Run(const void *table, const void *indices, uint64_t indexNum, uint64_t rowNum,
                   uint32_t rowWidth, uint32_t indexType, void *stream, void *output);
};

// Sum of rows by segment id: output row s = sum of the rows whose id is s.
class SarnUnsortedSegmentSum {
public:
    SarnUnsortedSegmentSum() = default;
    PelkResult Init();
    // (rows, segment ids, row count, segment count, row width in elements, segment-id
    // data type (2 int32), stream, output)
    PelkResult Run(const void *rows, const void *segmentIds, uint64_t rowNum, uint64_t segmentNum,
                   uint32_t rowWidth, uint32_t idType, void *stream, void *output);
};

// Zeroing of address ranges.
class SarnCrackCleard {
public:
    SarnCrackCleard() = default;
    PelkResult Init();
    // (range addresses, range sizes in bytes, stream)
    PelkResult Run(const std::vector<void *> &addrs, const std::vector<uint64_t> &sizes,
                   void *stream);
};

}  // namespace SarnReduce
}  // namespace pelk

#endif
