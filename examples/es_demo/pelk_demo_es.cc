// Demonstration job of the embedding service.
//
// Run without arguments, it writes a rank table and a role table for two parameter
// servers (127.0.0.2) and four workers (127.0.0.3), starts one process per rank and
// waits for them.  The servers keep a table whose rows start as f(key).  In each of 20
// steps every worker pushes an update of 4096 keys of 16 float32 elements and then looks
// up 4096 keys, keys repeated within a batch and across workers, over the workers'
// device NICs (emulated RoCE); each server adds the summed updates of all workers to its
// table and answers the lookups from it, and every worker checks every looked-up row
// against its own copy of the table.  It prints the tables, the rows checked, and the
// rows per second of the updates and of the lookups after each worker's first (which
// builds the links), over the slowest worker's time.  `--road host` runs host-rank
// workers over TCP instead, which look up rows only (the update road does not run over
// TCP links).  Exit code 0 when every rank succeeded, 1 otherwise; an unknown argument, a
// missing value or a value out of range print the usage and end it with exit code 2.
//   --road device|host  --servers N (1..8)  --workers N (1..16)  --keys N (1..1048576)
//   --dim N (1..1024)  --steps N (1..100000)
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "es_job.h"

namespace {

void Usage() {
    fprintf(stderr,
            "usage: pelk_demo_es [--road device|host] [--servers 1..8] [--workers 1..16] "
            "[--keys 1..1048576] [--dim 1..1024] [--steps 1..100000]\n"
            "  device (default): workers update and look up rows over RoCE; host: workers\n"
            "  look up rows over TCP.  On the device road keys >= servers and\n"
            "  workers x keys x dim < 2^31.\n");
}

bool ParseValue(const char *text, long long low, long long high, long long &value) {
    char *end = nullptr;
    errno = 0;
    value = std::strtoll(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && value >= low && value <= high;
}

// Parses the arguments into c: 0 to run, 1 for help, 2 for a wrong argument.
int Parse(int argc, char **argv, es_job::Config &c) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            return 1;
        }
        if (i + 1 >= argc) {
            return 2;
        }
        const std::string text = argv[++i];
        if (arg == "--road") {
            if (text != "device" && text != "host") {
                return 2;
            }
            c.road = text == "host" ? es_job::Road::HOST : es_job::Road::DEVICE;
            continue;
        }
        struct Option {
            const char *name;
            long long low, high;
        };
        const Option options[] = {{"--servers", 1, 8},
                                  {"--workers", 1, 16},
                                  {"--keys", 1, 1 << 20},
                                  {"--dim", 1, 1024},
                                  {"--steps", 1, 100000}};
        const Option *found = nullptr;
        for (const Option &o : options) {
            found = arg == o.name ? &o : found;
        }
        long long value = 0;
        if (found == nullptr || !ParseValue(text.c_str(), found->low, found->high, value)) {
            return 2;
        }
        if (arg == "--servers") {
            c.servers = static_cast<int>(value);
        } else if (arg == "--workers") {
            c.workers = static_cast<int>(value);
        } else if (arg == "--keys") {
            c.keys = static_cast<uint64_t>(value);
        } else if (arg == "--dim") {
            c.dim = static_cast<uint32_t>(value);
        } else {
            c.steps = static_cast<int>(value);
        }
    }
    return es_job::CheckConfig(c).empty() ? 0 : 2;
}

void PrintRate(const char *what, const es_job::Rate &r, uint32_t dim) {
    const double rowsPerSecond = r.RowsPerSecond();
    printf("%s after each worker's first, slowest worker: %.3f s; %.0f rows/s, %.1f MB/s of rows\n",
           what, r.seconds, rowsPerSecond, rowsPerSecond * dim * sizeof(float) / 1e6);
}

}  // namespace

int main(int argc, char **argv) {
    es_job::Config c;
    const int parsed = Parse(argc, argv, c);
    if (parsed != 0) {
        Usage();
        return parsed == 1 ? 0 : 2;
    }
    const bool device = c.road == es_job::Road::DEVICE;
    const es_job::Result r = es_job::RunJob(c);
    printf("rank table: %s\n", r.rankTable.c_str());
    printf("role table: %s\n", r.roleTable.c_str());
    if (device) {
        printf(
            "%d parameter servers, %d device-rank workers over RoCE, %d steps of an update "
            "and a lookup of %llu keys x %u float32 per worker\n",
            c.servers, c.workers, c.steps, static_cast<unsigned long long>(c.keys), c.dim);
    } else {
        printf(
            "%d parameter servers, %d host-rank workers over TCP, %d lookups of %llu keys x %u "
            "float32 per worker\n",
            c.servers, c.workers, c.steps, static_cast<unsigned long long>(c.keys), c.dim);
    }
    if (!r.ok) {
        printf("FAILED: %s\n", r.failure.c_str());
        return 1;
    }
    if (device) {
        printf("rows updated: %llu\n", static_cast<unsigned long long>(r.updates.rows));
    }
    printf("rows looked up and checked: %llu, every row equals the reference\n",
           static_cast<unsigned long long>(r.lookups.rows));
    if (device) {
        PrintRate("updates", r.updates, c.dim);
    }
    PrintRate("lookups", r.lookups, c.dim);
    return 0;
}
