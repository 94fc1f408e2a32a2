// Compute-core operators of the device-operator kit.
//
// Each operator is constructed once, initialised (Init) before every use and then run
// on a stream.  Run checks its arguments at the call and queues the operation behind the
// work queued before (the null stream runs it at once and answers its result); the
// buffers are read and written when the stream reaches it, so they must stay valid until
// then.  An operation that finds bad data there (an index or segment id out of range)
// writes nothing and puts the stream in error, which pelkStreamSynchronize reports.
// Run answers 0 when queued; 1 for a bad argument; 2 for a null pointer with work to do;
// 15 when the runtime cannot queue it.  Init answers 0.  An operator object holds no
// state: one object may run on several streams.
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
    // type (2 int32, 5 int64), stream, output); output holds index-count rows.
    PelkResult Run(const void *table, const void *indices, uint64_t indexNum, uint64_t rowNum,
                   uint32_t rowWidth, uint32_t indexType, void *stream, void *output);
};

// Sum of rows by segment id: output row s = sum of the rows whose id is s.
class SarnUnsortedSegmentSum {
public:
    SarnUnsortedSegmentSum() = default;
    PelkResult Init();
    // (float rows, segment ids, row count, segment count, row width in elements,
    // segment-id data type (2 int32), stream, output); output holds segment-count rows,
    // a segment no row names is zero.
    PelkResult Run(const void *rows, const void *segmentIds, uint64_t rowNum, uint64_t segmentNum,
                   uint32_t rowWidth, uint32_t idType, void *stream, void *output);
};

// Zeroing of address ranges.
class SarnCrackCleard {
public:
    SarnCrackCleard() = default;
    PelkResult Init();
    // (range addresses, range sizes in bytes, stream); the two lists are as long.
    PelkResult Run(const std::vector<void *> &addrs, const std::vector<uint64_t> &sizes,
                   void *stream);
};

}  // namespace SarnReduce
}  // namespace pelk

#endif
