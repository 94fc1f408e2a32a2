/*
 * Cuts a large byte copy, or any indexed job, into parts that run at once. PartsFor picks the part
 * count from the amount of work, the core count and a cap. RunParts runs part 0 on the caller and
 * the other parts on new threads. PartedCopy slices the range into page-aligned consecutive pieces
 * and copies each one with orlaDrvMemCpy. Small, refused or overlapping copies instead go to a
 * single orlaDrvMemCpy call.
 */
#include "es/parted_copy.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

#include "runtime/orla_runtime.h"

namespace pelk {

namespace {

constexpr uint64_t PART_ALIGN = 4096;  // parts meet at page edges: no line is shared

// The ranges [d, d+count) and [s, s+count) meet exactly when each one starts before the other
// ends.
bool Overlap(const void *dst, const void *src, uint64_t count) {
    const auto d = reinterpret_cast<uintptr_t>(dst);
    const auto s = reinterpret_cast<uintptr_t>(src);
    return d < s + count && s < d + count;
}

}  // namespace

uint32_t PartsFor(uint64_t units, uint64_t perPart, uint32_t maxParts) {
    if (perPart == 0) {
        return 1;
    }
    // hardware_concurrency may report 0, so the core count is at least 1. Example: 64 MiB of work
    // with 16 MiB per part gives 4; with 8 cores and a cap of 4, the answer is 4 parts.
    const uint64_t cores = std::max(1U, std::thread::hardware_concurrency());
    return static_cast<uint32_t>(
        std::min<uint64_t>({std::max<uint64_t>(1, units / perPart), cores, maxParts}));
}

void RunParts(uint32_t parts, const std::function<void(uint32_t)> &step) {
    std::vector<std::thread> helpers;
    std::vector<uint32_t> leftOver;
    // Part 0 is kept for the calling thread. A part whose thread cannot start is queued and run by
    // the caller after part 0, so each k below `parts` runs exactly once.
    for (uint32_t k = 1; k < parts; ++k) {
        try {
            helpers.emplace_back(step, k);
        } catch (const std::system_error &) {
            leftOver.push_back(k);
        }
    }
    step(0);
    for (const uint32_t k : leftOver) {
        step(k);
    }
    for (std::thread &t : helpers) {
        t.join();
    }
}

PelkResult PartedCopy(void *dst, uint64_t destMax, const void *src, uint64_t count,
                      uint64_t partBytes) {
    const uint32_t parts = PartsFor(count, partBytes, PARTED_COPY_MAX_PARTS);
    // Any of these cases goes to one runtime copy, which gives the runtime's own checks and
    // answer.
    if (parts < 2 || count > destMax || dst == nullptr || src == nullptr ||
        Overlap(dst, src, count)) {
        return orlaDrvMemCpy(dst, destMax, src, count);
    }
    auto *to = static_cast<uint8_t *>(dst);
    const auto *from = static_cast<const uint8_t *>(src);
    // The per-part share is rounded up to a multiple of 4096. Example: for 33,554,433 bytes in 2
    // parts, step is 16,777,216 and the last part takes the remaining 16,777,217.
    const uint64_t step = (count / parts + PART_ALIGN - 1) / PART_ALIGN * PART_ALIGN;
    std::atomic<PelkResult> failure{PELK_OK};
    RunParts(parts, [&](uint32_t k) {
        // The start is clamped to count, so a part that lies past the end copies zero bytes. The
        // last part always runs to count.
        const uint64_t begin = std::min<uint64_t>(count, k * step);
        const uint64_t end = k + 1 == parts ? count : std::min<uint64_t>(count, begin + step);
        const PelkResult ret = orlaDrvMemCpy(to + begin, end - begin, from + begin, end - begin);
        if (ret != PELK_OK) {
            // The compare-exchange stores only the first failure; later failures leave it
            // unchanged.
            PelkResult none = PELK_OK;
            (void)failure.compare_exchange_strong(none, ret);
        }
    });
    return failure.load();
}

}  // namespace pelk
