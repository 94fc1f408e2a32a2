/* The peers' side of the comparison: broadcast and gather (bytes per rank) from rank 0
 * and the send/receive round trip between ranks 0 and 1, timed as the CPU benchmark
 * times them: a batch of back-to-back operations closed by a barrier, timed at rank 0,
 * the best of three batches.  Buffers are allocated and touched once.  One line per
 * figure:  <op> <ranks> <bytes> <us per op> <bus GB/s>
 * Usage: mpirun -np N peers_bench [bytes...]   (default: 8 1048576 67108864) */
#include <mpi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static long Batch(long bytes) {
    long n = (64L << 20) / (bytes > 0 ? bytes : 1);
    return n < 2 ? 2 : (n > 200 ? 200 : n);
}

int main(int argc, char **argv) {
    MPI_Init(&argc, &argv);
    int rank = 0, size = 1;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    long sizes[16] = {8, 1L << 20, 64L << 20};
    int nsizes = 3;
    if (argc > 1) {
        nsizes = 0;
        for (int i = 1; i < argc && nsizes < 16; ++i) {
            sizes[nsizes++] = atol(argv[i]);
        }
    }
    for (int s = 0; s < nsizes; ++s) {
        const long bytes = sizes[s];
        char *buf = malloc((size_t)bytes);
        char *in = malloc((size_t)bytes);
        char *out = malloc((size_t)bytes * (size_t)(rank == 0 ? size : 1));
        memset(buf, rank, (size_t)bytes);
        memset(in, rank, (size_t)bytes);
        memset(out, 0, (size_t)bytes * (size_t)(rank == 0 ? size : 1));
        const long iters = Batch(bytes);
        for (int op = 0; op < 3; ++op) {
            double best = 1e30;
            if (op == 2 && (size < 2 || bytes > (1L << 20))) {
                continue;
            }
            for (int rep = 0; rep < 3; ++rep) {
                MPI_Barrier(MPI_COMM_WORLD);
                const double t0 = MPI_Wtime();
                for (long i = 0; i < iters; ++i) {
                    if (op == 0) {
                        MPI_Bcast(buf, (int)bytes, MPI_BYTE, 0, MPI_COMM_WORLD);
                    } else if (op == 1) {
                        MPI_Gather(in, (int)bytes, MPI_BYTE, out, (int)bytes, MPI_BYTE, 0,
                                   MPI_COMM_WORLD);
                    } else if (rank == 0) {
                        MPI_Send(buf, (int)bytes, MPI_BYTE, 1, 1, MPI_COMM_WORLD);
                        MPI_Recv(buf, (int)bytes, MPI_BYTE, 1, 2, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
                    } else if (rank == 1) {
                        MPI_Recv(buf, (int)bytes, MPI_BYTE, 0, 1, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
                        MPI_Send(buf, (int)bytes, MPI_BYTE, 0, 2, MPI_COMM_WORLD);
                    }
                }
                MPI_Barrier(MPI_COMM_WORLD);
                const double per = (MPI_Wtime() - t0) / (double)iters;
                if (per < best) {
                    best = per;
                }
            }
            if (rank == 0) {
                const double bus = op == 1 ? (double)bytes * (size - 1) : (double)bytes;
                const char *name = op == 0 ? "broadcast" : (op == 1 ? "gather" : "roundtrip");
                printf("%s %d %ld %.2f %.3f\n", name, size, bytes, best * 1e6,
                       op == 2 ? 2.0 * (double)bytes / best / 1e9 : bus / best / 1e9);
            }
        }
        free(buf);
        free(in);
        free(out);
    }
    MPI_Finalize();
    return 0;
}
