// Demonstration job of the embedding service.
//
// Run without arguments, it writes a rank table and a role table for two parameter
// servers (127.0.0.2) and four workers (127.0.0.3), starts one process per rank and
// waits for them.  The servers answer lookups from their table (key k's row is f(k));
// each worker looks up 20 batches of 4096 keys of 16 float32 elements, keys repeated
// within a batch and across workers, and checks every row against f.  It prints the
// tables, the rows checked, and the rows per second of the lookups after each worker's
// first (which builds the links), over the slowest worker's time.  Exit
// code 0 when every rank succeeded, 1 otherwise; an unknown argument, a missing value or
// a value out of range print the usage and end it with exit code 2.
//   --servers N (1..8)  --workers N (1..16)  --keys N (1..1048576)  --dim N (1..1024)
//   --steps N (1..100000)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "es_job.h"

namespace {

void Usage() {
    fprintf(stderr,
            "usage: pelk_demo_es [--servers 1..8] [--workers 1..16] [--keys 1..1048576] "
            "[--dim 1..1024] [--steps 1..100000]\n");
}

bool ParseValue(const char *text, long long low, long long high, long long &value) {
    char *end = nullptr;
    errno = 0;
    value = std::strtoll(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && value >= low && value <= high;
}

}  // namespace

int main(int argc, char **argv) {
    es_job::Config c;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            Usage();
            return 0;
        }
        long long value = 0;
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
        if (found == nullptr || i + 1 >= argc ||
            !ParseValue(argv[i + 1], found->low, found->high, value)) {
            Usage();
            return 2;
        }
        ++i;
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
    const es_job::Result r = es_job::RunJob(c);
    printf("rank table: %s\n", r.rankTable.c_str());
    printf("role table: %s\n", r.roleTable.c_str());
    printf("%d parameter servers, %d workers, %d lookups of %llu keys x %u float32 per worker\n",
           c.servers, c.workers, c.steps, static_cast<unsigned long long>(c.keys), c.dim);
    if (!r.ok) {
        printf("FAILED: %s\n", r.failure.c_str());
        return 1;
    }
    const double rowsPerSecond = r.seconds > 0 ? static_cast<double>(r.timedRows) / r.seconds : 0.0;
    printf("rows looked up and checked: %llu, every row equals the reference\n",
           static_cast<unsigned long long>(r.rows));
    printf("slowest worker, lookups after its first: %.3f s; %.0f rows/s, %.1f MB/s of rows\n",
           r.seconds, rowsPerSecond, rowsPerSecond * c.dim * sizeof(float) / 1e6);
    return 0;
}
