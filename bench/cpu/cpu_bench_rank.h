// What the CPU communicator benchmark and its forked ranks share: the commands the bench
// writes to each rank over the rank's socket pair, the rank's replies, and the rank's loop
// (cpu_bench_rank.cc).
#ifndef PELK_BENCH_CPU_CPU_BENCH_RANK_H
#define PELK_BENCH_CPU_CPU_BENCH_RANK_H

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace cpu_bench {

using Clock = std::chrono::steady_clock;

enum Op : int32_t { OP_BCAST = 1, OP_GATHER = 2, OP_PINGPONG = 3, OP_IDLE = 4, OP_QUIT = 9 };

struct Command {
    int32_t op = 0;
    uint32_t root = 0;
    uint64_t bytes = 0;
    uint64_t iters = 0;
};

struct Reply {
    int32_t ret = 0;
    double seconds = 0;
};

inline bool WriteFull(int fd, const void *p, size_t n) {
    const char *c = static_cast<const char *>(p);
    while (n > 0) {
        const ssize_t w = write(fd, c, n);
        if (w <= 0) {
            return false;
        }
        c += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

inline bool ReadFull(int fd, void *p, size_t n) {
    char *c = static_cast<char *>(p);
    while (n > 0) {
        const ssize_t r = read(fd, c, n);
        if (r <= 0) {
            return false;
        }
        c += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// The body of a forked rank: starts the rank's world from the rank table, replies on `fd`,
// then runs each command read from `fd` until OP_QUIT.  The process's exit code.
int WorkerMain(const std::string &table, uint32_t rank, uint32_t ranks, int fd);

}  // namespace cpu_bench

#endif
