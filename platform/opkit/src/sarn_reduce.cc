/*
 * Device-operator kit for gather, segment sum and range zeroing. Each Run checks its arguments at
 * the call and packs them into a small operation struct. Queue moves that struct to the heap and
 * hands it to orlaStreamLaunchStep. When the stream reaches the step, the kernel runs only if the
 * stream has no error, and the struct is deleted in either case. Init does nothing and answers 0.
 */
#include "opkit/sarn_reduce.h"

#include <new>
#include <utility>

#include "kernels/row_loops.h"
#include "log/plat_log.h"
#include "runtime/orla_runtime.h"

namespace pelk {
namespace SarnReduce {
namespace {

// Queues `op` (moved to the heap) on the stream; its Run() answers the operation's result.
template <typename Op>
PelkResult Queue(const char *name, Op &&op, void *stream) {
    // A nothrow allocation turns memory exhaustion into result 15 instead of an exception, and
    // nothing is queued then.
    auto *queued = new (std::nothrow) Op(std::forward<Op>(op));
    if (queued == nullptr) {
        return PELK_E_DEVICE_RUNTIME;
    }
    // Ownership of queued passes to the step here: the runtime runs the step exactly once, even
    // when queueing fails, so the step deletes it and this function never does.
    PelkResult ret = orlaStreamLaunchStep(
        [](void *arg, PelkResult streamError) {
            auto *o = static_cast<Op *>(arg);
            // A stream already in error, or a queueing failure passed in as streamError, skips the
            // kernel and answers 0, so the stream keeps the code of its first failure.
            PelkResult r = streamError == PELK_OK ? o->Run() : PELK_OK;
            delete o;
            return r;
        },
        queued, stream);
    if (ret != PELK_OK) {
        PLAT_ERROR("[Opkit]%s on stream[%p] answered %d", name, stream, ret);
    }
    return ret;
}

struct Gather {
    const void *table;
    const void *indices;
    uint64_t indexNum;
    uint64_t rowNum;
    // Row size in bytes, at 4 bytes per element; for example, a rowWidth of 3 gives 12.
    uint64_t rowBytes;
    uint32_t indexType;
    void *output;

    PelkResult Run() const {
        return pelk_kernels::GatherRows(table, rowNum, rowBytes, indices, indexType, indexNum,
                                        output);
    }
};

struct SegmentSum {
    const float *rows;
    const int32_t *ids;
    uint64_t rowNum;
    uint64_t segmentNum;
    uint32_t width;
    float *output;

    PelkResult Run() const {
        return pelk_kernels::SegmentSumRows(rows, ids, rowNum, segmentNum, width, output);
    }
};

struct Clear {
    // The vectors are held by value, so the caller's lists may be destroyed once Run returns,
    // before the stream reaches the step.
    std::vector<void *> addrs;
    std::vector<uint64_t> sizes;

    PelkResult Run() const {
        // Stops at the first range that fails: earlier ranges stay zeroed and later ones are left
        // untouched.
        for (size_t i = 0; i < addrs.size(); ++i) {
            PelkResult r = pelk_kernels::ClearRange(addrs[i], sizes[i]);
            if (r != PELK_OK) {
                return r;
            }
        }
        return PELK_OK;
    }
};

constexpr uint32_t kSegmentIdInt32 = 2;

}  // namespace

PelkResult SarnGatherV2::Init() {
    return PELK_OK;
}

PelkResult SarnGatherV2::Run(const void *table, const void *indices, uint64_t indexNum,
                             uint64_t rowNum, uint32_t rowWidth, uint32_t indexType, void *stream,
                             void *output) {
    if (indexType != pelk_kernels::kIndexInt32 && indexType != pelk_kernels::kIndexInt64) {
        PLAT_ERROR("[Opkit]SarnGatherV2 index type[%u] is not 2 or 5", indexType);
        return PELK_E_BAD_PARAM;
    }
    // Pointers are required only when there is data to move, so a call with no indices or a zero
    // width passes this check even with null buffers. Index range is checked later, when the
    // stream runs the step.
    if (indexNum != 0 && rowWidth != 0 &&
        (table == nullptr || indices == nullptr || output == nullptr)) {
        return PELK_E_PTR;
    }
    // rowWidth is widened to 64 bits before multiplying, so a width near 2^32 cannot overflow 32
    // bits.
    return Queue(
        "SarnGatherV2",
        Gather{table, indices, indexNum, rowNum, uint64_t{rowWidth} * 4, indexType, output},
        stream);
}

PelkResult SarnUnsortedSegmentSum::Init() {
    return PELK_OK;
}

PelkResult SarnUnsortedSegmentSum::Run(const void *rows, const void *segmentIds, uint64_t rowNum,
                                       uint64_t segmentNum, uint32_t rowWidth, uint32_t idType,
                                       void *stream, void *output) {
    if (idType != kSegmentIdInt32) {
        PLAT_ERROR("[Opkit]SarnUnsortedSegmentSum segment-id type[%u] is not 2", idType);
        return PELK_E_BAD_PARAM;
    }
    // Inputs are required only when there are rows, and the output only when there are segments; a
    // zero width requires neither.
    if (rowWidth != 0 && ((rowNum != 0 && (rows == nullptr || segmentIds == nullptr)) ||
                          (segmentNum != 0 && output == nullptr))) {
        return PELK_E_PTR;
    }
    return Queue(
        "SarnUnsortedSegmentSum",
        SegmentSum{static_cast<const float *>(rows), static_cast<const int32_t *>(segmentIds),
                   rowNum, segmentNum, rowWidth, static_cast<float *>(output)},
        stream);
}

PelkResult SarnCrackCleard::Init() {
    return PELK_OK;
}

PelkResult SarnCrackCleard::Run(const std::vector<void *> &addrs,
                                const std::vector<uint64_t> &sizes, void *stream) {
    // Sizes must pair one-for-one with addresses, because Clear::Run indexes both lists with the
    // same i.
    if (addrs.size() != sizes.size()) {
        PLAT_ERROR("[Opkit]SarnCrackCleard %zu addresses and %zu sizes", addrs.size(),
                   sizes.size());
        return PELK_E_BAD_PARAM;
    }
    for (size_t i = 0; i < addrs.size(); ++i) {
        // A null address is accepted with size 0, since nothing would be written there.
        if (addrs[i] == nullptr && sizes[i] != 0) {
            return PELK_E_PTR;
        }
    }
    return Queue("SarnCrackCleard", Clear{addrs, sizes}, stream);
}

}  // namespace SarnReduce
}  // namespace pelk
