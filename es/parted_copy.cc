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

bool Overlap(const void *dst, const void *src, uint64_t count) {
    const auto d = reinterpret_cast<uintptr_t>(dst);
    const auto s = reinterpret_cast<uintptr_t>(src);
    return d < s + count && s < d + count;
}

}  // namespace

PelkResult PartedCopy(void *dst, uint64_t destMax, const void *src, uint64_t count,
                      uint64_t partBytes) {
    const uint64_t cores = std::max(1U, std::thread::hardware_concurrency());
    const uint64_t parts =
        partBytes == 0 ? 1 : std::min<uint64_t>({count / partBytes, cores, PARTED_COPY_MAX_PARTS});
    if (parts < 2 || count > destMax || dst == nullptr || src == nullptr ||
        Overlap(dst, src, count)) {
        return orlaDrvMemCpy(dst, destMax, src, count);
    }
    auto *to = static_cast<uint8_t *>(dst);
    const auto *from = static_cast<const uint8_t *>(src);
    const uint64_t step = (count / parts + PART_ALIGN - 1) / PART_ALIGN * PART_ALIGN;
    std::atomic<PelkResult> failure{PELK_OK};
    auto copyPart = [&](uint64_t k) {
        const uint64_t begin = std::min(count, k * step);
        const uint64_t end = k + 1 == parts ? count : std::min(count, begin + step);
        const PelkResult ret = orlaDrvMemCpy(to + begin, end - begin, from + begin, end - begin);
        if (ret != PELK_OK) {
            PelkResult none = PELK_OK;
            (void)failure.compare_exchange_strong(none, ret);
        }
    };
    // A thread that cannot be started leaves its part to this one.
    std::vector<std::thread> helpers;
    std::vector<uint64_t> leftOver;
    for (uint64_t k = 1; k < parts; ++k) {
        try {
            helpers.emplace_back(copyPart, k);
        } catch (const std::system_error &) {
            leftOver.push_back(k);
        }
    }
    copyPart(0);
    for (const uint64_t k : leftOver) {
        copyPart(k);
    }
    for (std::thread &t : helpers) {
        t.join();
    }
    return failure.load();
}

}  // namespace pelk
