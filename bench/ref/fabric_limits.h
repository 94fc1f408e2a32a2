// The host fabric's own limits, measured in the same run as the library's figures so
// that ratios compare like with like: raw loopback TCP and memcpy.
#ifndef PELK_BENCH_REF_FABRIC_LIMITS_H
#define PELK_BENCH_REF_FABRIC_LIMITS_H

#include <cstddef>
#include <cstdint>

namespace pelk_bench {

// Bytes per second of one loopback TCP stream moving `bytes` in writes of at most
// `chunk` bytes, best of `repeats` runs.  0 on a socket failure.
double RawTcpBandwidth(size_t bytes, size_t chunk = 1 << 20, int repeats = 3);

// Seconds of one round trip of a `bytes` message over loopback TCP (ping-pong), mean
// over `iterations` after a warm-up.  Negative on a socket failure.
double RawTcpRoundTrip(size_t bytes, int iterations = 1000);

// Bytes per second of memcpy between two pre-faulted buffers of `bytes`, best of
// `repeats` runs.
double MemcpyBandwidth(size_t bytes, int repeats = 5);

}  // namespace pelk_bench

#endif
