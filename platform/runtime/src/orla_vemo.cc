/*
 * Supplies a monotonic nanosecond clock read from steady_clock, and a 64-bit hash of a byte range
 * that folds in each byte by xor then multiply; a null text hashes to 0.
 */
#include "runtime/orla_vemo.h"

#include <chrono>

uint64_t orlaVemoSysCycleTime() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

uint64_t orlaVemoGetHashId(const char *text, uint32_t len) {
    if (text == nullptr) {
        return 0;
    }
    uint64_t h = 1469598103934665603ULL;
    for (uint32_t i = 0; i < len; ++i) {
        h = (h ^ static_cast<unsigned char>(text[i])) * 1099511628211ULL;
    }
    return h;
}
