// Work cut into parts that run at once: the parts but the first on threads of the call,
// which joins them before it returns.
#ifndef PELK_KERNELS_RUN_PARTS_H
#define PELK_KERNELS_RUN_PARTS_H

#include <algorithm>
#include <cstdint>
#include <functional>
#include <system_error>
#include <thread>
#include <vector>

namespace pelk_kernels {

// Parts for `units` of work: one per core, at most `maxParts`, each of `perPart` units at
// least (below that, starting a thread costs more than it saves).
inline uint32_t PartsFor(uint64_t units, uint64_t perPart, uint32_t maxParts) {
    const uint64_t cores = std::max(1U, std::thread::hardware_concurrency());
    return static_cast<uint32_t>(
        std::min<uint64_t>({std::max<uint64_t>(1, units / perPart), cores, maxParts}));
}

// The first item of part k of n items cut into `parts` (part `parts` starts at n).
inline uint64_t PartBegin(uint64_t n, uint32_t parts, uint32_t k) {
    return n / parts * k + n % parts * k / parts;
}

// Runs step(k) for every part k below `parts`; a thread that cannot be started leaves its
// part to the calling thread.
inline void ForEachPart(uint32_t parts, const std::function<void(uint32_t)> &step) {
    std::vector<std::thread> helpers;
    std::vector<uint32_t> leftOver;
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

}  // namespace pelk_kernels

#endif  // PELK_KERNELS_RUN_PARTS_H
