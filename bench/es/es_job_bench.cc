// The embedding-service job end to end through the exported functions (support/es_job.h):
// 1 and 2 parameter-server processes on one simulated server, 4 worker processes on the
// other, each worker looking up batches of 64k and 1M keys (a quarter repeated) of rows
// of 16 and 128 float32, every row checked.  Lookup rows per second are all workers'
// rows over the slowest worker's lookup time.  Beside them, in the same run: memcpy and
// one loopback TCP stream of one batch's row bytes.  Updates are not measured: on these
// host-rank workers' TCP links the update's road does not run.
//
// Usage: es_job_bench [--small] [--steps N]   (--small: 64k keys only; steps per worker,
// default 6 for 64k keys and 2 for 1M)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "es_job.h"
#include "fabric_limits.h"

int main(int argc, char **argv) {
    bool small = false;
    int steps = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--small") == 0) {
            small = true;
        } else if (std::strcmp(argv[i], "--steps") == 0 && i + 1 < argc) {
            steps = std::atoi(argv[++i]);
        } else {
            fprintf(stderr, "usage: es_job_bench [--small] [--steps N]\n");
            return 2;
        }
    }
    printf(
        "| servers | workers | keys | dim | lookup Mrows/s | rows GB/s | memcpy GB/s | "
        "loopback TCP GB/s | rows / TCP |\n");
    printf("|---|---|---|---|---|---|---|---|---|\n");
    fflush(stdout);
    int failed = 0;
    for (const uint64_t keys : {uint64_t{65536}, uint64_t{1} << 20}) {
        if (small && keys > 65536) {
            continue;
        }
        for (const uint32_t dim : {16U, 128U}) {
            for (const int servers : {1, 2}) {
                es_job::Config c;
                c.servers = servers;
                c.workers = 4;
                c.keys = keys;
                c.dim = dim;
                c.steps = steps > 0 ? steps : (keys > 65536 ? 2 : 6);
                c.timeoutSeconds = 120;
                const es_job::Result r = es_job::RunJob(c);
                const size_t bytes = keys * dim * sizeof(float);
                const double memcpyGBs = pelk_bench::MemcpyBandwidth(bytes, 3) / 1e9;
                const double tcpGBs = pelk_bench::RawTcpBandwidth(bytes, 1 << 20, 2) / 1e9;
                if (!r.ok || r.seconds <= 0) {
                    printf("| %d | 4 | %llu | %u | failed: %s | | %.2f | %.2f | |\n", servers,
                           static_cast<unsigned long long>(keys), dim, r.failure.c_str(), memcpyGBs,
                           tcpGBs);
                    ++failed;
                    continue;
                }
                const double rowsPerSecond = static_cast<double>(r.timedRows) / r.seconds;
                const double rowsGBs = rowsPerSecond * dim * sizeof(float) / 1e9;
                printf("| %d | 4 | %llu | %u | %.3f | %.3f | %.2f | %.2f | %.2f |\n", servers,
                       static_cast<unsigned long long>(keys), dim, rowsPerSecond / 1e6, rowsGBs,
                       memcpyGBs, tcpGBs, tcpGBs > 0 ? rowsGBs / tcpGBs : 0.0);
                fflush(stdout);
            }
        }
    }
    return failed == 0 ? 0 : 1;
}
