// The embedding-service job end to end through the exported functions (support/es_job.h):
// 1 and 2 parameter-server processes on one simulated server, 4 worker processes on the
// other, batches of 64k and 1M keys (a quarter repeated) of rows of 16 and 128 float32.
//   device road: device-rank workers over emulated RoCE push an update and then look up
//     a batch in every step (RimoCollRemoteUpdate, RimoCollRemoteLookup); every looked-up
//     row is checked against the updated reference.
//   host road: host-rank workers over TCP look up batches on the asynchronous road
//     (RimoRemoteLookup, PelkRemoteLookup); it has no updates.
// Rows per second are all workers' rows over the slowest worker's time of its operations
// after its first (which builds the links).  Beside them, in the same run: memcpy and one
// loopback TCP stream of one batch's row bytes.  A case whose processes would need more
// memory than the machine has free is skipped.
//
// Usage: es_job_bench [--small] [--steps N] [--road device|host]   (--small: 64k keys
// only; steps per worker, default 6 for 64k keys and 2 for 1M; both roads by default)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "es_job.h"
#include "fabric_limits.h"

namespace {

// Bytes the kernel reports as available.
uint64_t AvailableBytes() {
    std::ifstream meminfo("/proc/meminfo");
    std::string name;
    uint64_t kib = 0;
    std::string unit;
    while (meminfo >> name >> kib >> unit) {
        if (name == "MemAvailable:") {
            return kib * 1024;
        }
    }
    return 0;
}

// A rough upper bound of the job's memory: the workers' keys and rows (and the library's
// copies of them), the servers' request buffers (an update request holds every worker's
// keys of this server, in the caller's buffers and the library's transfer memory) and
// tables.
uint64_t JobBytes(const es_job::Config &c) {
    const uint64_t row = c.dim * sizeof(float);
    const uint64_t batch = c.keys * (row + sizeof(uint64_t));
    const uint64_t workers = static_cast<uint64_t>(c.workers) * (4 * batch + c.keys * 8);
    if (c.road == es_job::Road::HOST) {
        return workers + static_cast<uint64_t>(c.servers) * 2 * batch;
    }
    const uint64_t request = es_job::UpdateCapacity(c) * (row + sizeof(uint64_t));
    return workers + static_cast<uint64_t>(c.servers) * 2 * request + es_job::KeyBound(c) * row;
}

// The first line of /proc/loadavg: the machine's load while the figures were taken.
std::string LoadAverage() {
    std::ifstream loadavg("/proc/loadavg");
    std::string line;
    std::getline(loadavg, line);
    return line;
}

struct Row {
    bool ran = false;
    es_job::Result result;
};

Row Run(es_job::Config c) {
    Row row;
    const uint64_t need = JobBytes(c);
    const uint64_t available = AvailableBytes();
    if (need > available / 20 * 17) {
        row.result.failure = "skipped: needs about " + std::to_string(need >> 20) + " MiB, " +
                             std::to_string(available >> 20) + " MiB available";
        return row;
    }
    row.ran = true;
    row.result = es_job::RunJob(c);
    return row;
}

}  // namespace

int main(int argc, char **argv) {
    bool small = false;
    int steps = 0;
    bool device = true;
    bool host = true;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--small") == 0) {
            small = true;
        } else if (std::strcmp(argv[i], "--steps") == 0 && i + 1 < argc) {
            steps = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--road") == 0 && i + 1 < argc &&
                   (std::strcmp(argv[i + 1], "device") == 0 ||
                    std::strcmp(argv[i + 1], "host") == 0)) {
            device = std::strcmp(argv[++i], "device") == 0;
            host = !device;
        } else {
            fprintf(stderr, "usage: es_job_bench [--small] [--steps N] [--road device|host]\n");
            return 2;
        }
    }
    printf("load average at the start: %s\n\n", LoadAverage().c_str());
    printf(
        "| road | servers | workers | keys | dim | update Mrows/s | update GB/s | lookup Mrows/s | "
        "lookup GB/s | memcpy GB/s | loopback TCP GB/s | update / TCP | lookup / TCP |\n");
    printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    fflush(stdout);
    int failed = 0;
    for (const uint64_t keys : {uint64_t{65536}, uint64_t{1} << 20}) {
        if (small && keys > 65536) {
            continue;
        }
        for (const uint32_t dim : {16U, 128U}) {
            for (const int servers : {1, 2}) {
                const size_t bytes = keys * dim * sizeof(float);
                const double memcpyGBs = pelk_bench::MemcpyBandwidth(bytes, 3) / 1e9;
                const double tcpGBs = pelk_bench::RawTcpBandwidth(bytes, 1 << 20, 2) / 1e9;
                for (const es_job::Road road : {es_job::Road::DEVICE, es_job::Road::HOST}) {
                    const bool isDevice = road == es_job::Road::DEVICE;
                    if ((isDevice && !device) || (!isDevice && !host)) {
                        continue;
                    }
                    es_job::Config c;
                    c.road = road;
                    c.servers = servers;
                    c.workers = 4;
                    c.keys = keys;
                    c.dim = dim;
                    c.steps = steps > 0 ? steps : (keys > 65536 ? 2 : 6);
                    c.timeoutSeconds = 120;
                    const Row row = Run(c);
                    const es_job::Result &r = row.result;
                    const char *name = isDevice ? "device" : "host";
                    if (!r.ok || r.lookups.seconds <= 0) {
                        printf("| %s | %d | 4 | %llu | %u | %s: %s | | | | %.2f | %.2f | | |\n",
                               name, servers, static_cast<unsigned long long>(keys), dim,
                               row.ran ? "failed" : "not run", r.failure.c_str(), memcpyGBs,
                               tcpGBs);
                        failed += row.ran ? 1 : 0;
                        fflush(stdout);
                        continue;
                    }
                    const double rowBytes = dim * sizeof(float);
                    const double lookupGBs = r.lookups.RowsPerSecond() * rowBytes / 1e9;
                    const double updateGBs = r.updates.RowsPerSecond() * rowBytes / 1e9;
                    std::string update = "| - | - ";
                    std::string updateRatio = "- ";
                    if (isDevice) {
                        char text[64];
                        snprintf(text, sizeof(text), "| %.3f | %.3f ",
                                 r.updates.RowsPerSecond() / 1e6, updateGBs);
                        update = text;
                        snprintf(text, sizeof(text), "%.2f ", tcpGBs > 0 ? updateGBs / tcpGBs : 0);
                        updateRatio = text;
                    }
                    printf("| %s | %d | 4 | %llu | %u %s| %.3f | %.3f | %.2f | %.2f | %s| %.2f |\n",
                           name, servers, static_cast<unsigned long long>(keys), dim,
                           update.c_str(), r.lookups.RowsPerSecond() / 1e6, lookupGBs, memcpyGBs,
                           tcpGBs, updateRatio.c_str(), tcpGBs > 0 ? lookupGBs / tcpGBs : 0.0);
                    fflush(stdout);
                }
            }
        }
    }
    printf("\nload average at the end: %s\n", LoadAverage().c_str());
    return failed == 0 ? 0 : 1;
}
