// Elapsed time of the entry and success lines of the exported functions.
#ifndef PELK_COMMON_PELK_ELAPSED_H
#define PELK_COMMON_PELK_ELAPSED_H

#include <chrono>

namespace pelk {

// Microseconds of the monotonic clock since `start`, truncated toward zero.
inline long long ElapsedUs(std::chrono::steady_clock::time_point start) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                      std::chrono::steady_clock::now() - start)
                                      .count());
}

}  // namespace pelk

#endif
