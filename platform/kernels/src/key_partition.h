// The key step of the embedding service's kernels (see the head of es_kernels.h): the
// de-duplication, the partition by server and the row indices of a lookup (or one chunk
// of it) or an update, and the partition the later steps of the tag read.
#ifndef PELK_PLATFORM_KERNELS_SRC_KEY_PARTITION_H
#define PELK_PLATFORM_KERNELS_SRC_KEY_PARTITION_H

#include <cstdint>
#include <vector>

#include "pelk/pelk_es_records.h"
#include "pelk/pelk_result.h"

namespace pelk_kernels {

constexpr uint64_t MAX_ROW = 0x7FFFFFFFULL;  // rows are int32 indices

template <typename T>
T *At(uint64_t addr) {
    return reinterpret_cast<T *>(static_cast<uintptr_t>(addr));
}

// The partition of one lookup (or one chunk of a split lookup) or update of a tag, made by
// its key step.
struct Partition {
    pelk::KytoEmbeddingServiceParam block;
    uint64_t entryBytes = sizeof(uint64_t);
    uint64_t uniques = 0;
    uint64_t first = 0;            // the chunk's first key in the request (0 unsplit)
    uint64_t rows = 0;             // the chunk's keys (all of them unsplit)
    uint64_t keyBase = 0;          // the chunk's keys in the key transfer buffer
    uint64_t indexBase = 0;        // the chunk's int32 row indices, behind the room of the keys
    uint64_t valueBase = 0;        // the chunk's rows in the value transfer buffer
    std::vector<uint64_t> offset;  // server id -> first key of its slice
    std::vector<uint64_t> count;   // server id -> keys of its slice
};

// The keys of the block's chunk: [first, first + n) of the request's keyMaxNum keys; all of
// them when the lookup is not split.
PelkResult ChunkRange(const char *who, const pelk::KytoEmbeddingServiceParam &b, uint64_t &first,
                      uint64_t &n);

// The key step: writes the unique keys grouped by server into the key transfer buffer and,
// unpaired, the int32 row of each key behind the room of the keys, and describes it in p.
// dedupe: the keys are de-duplicated (not for a paired request).  A batch of many keys is
// worked on by a few threads of this call, joined before it returns.
PelkResult PartitionKeys(const char *who, const pelk::KytoEmbeddingServiceParam &b, bool dedupe,
                         Partition &p);

}  // namespace pelk_kernels

#endif  // PELK_PLATFORM_KERNELS_SRC_KEY_PARTITION_H
