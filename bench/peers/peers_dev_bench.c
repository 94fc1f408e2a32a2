/* The peers' side of the device-collective comparison: all-reduce (float32 sum),
 * all-gather, reduce-scatter (float32 sum), all-to-all and broadcast (from rank 0), timed
 * as device_bench --peers times ours: a batch of back-to-back operations closed by a
 * barrier, timed at rank 0, the best of three batches.  Buffers are allocated and
 * touched once.  One line per figure:  <op> <ranks> <size> <us per op> <bus GB/s>
 *
 * <size> is the buffer of the operation: all-reduce and broadcast move <size> bytes per
 * rank; all-gather's output, reduce-scatter's input and all-to-all's send buffer hold
 * <size> bytes, one block of <size> / ranks per rank.  Below 8 bytes per block a size
 * means 8 bytes per block (the 8-byte row of all-gather is 8 bytes from every rank).
 * Bus bandwidth: all-reduce 2 (n - 1) / n of the buffer, the split operations
 * (n - 1) / n, broadcast the buffer.
 * Usage: mpirun -np N peers_dev_bench [size...]   (default: 8 1048576 67108864) */
#include <mpi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static long Batch(long bytes) {
    long n = (64L << 20) / (bytes > 0 ? bytes : 1);
    return n < 3 ? 3 : (n > 2000 ? 2000 : n);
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
    static const char *names[5] = {"all-reduce", "all-gather", "reduce-scatter", "all-to-all",
                                   "broadcast"};
    for (int s = 0; s < nsizes; ++s) {
        const long bytes = sizes[s];
        long block = bytes / size;
        if (block < 8) {
            block = 8;
        }
        const long whole = block * size > bytes ? block * size : bytes;
        char *in = malloc((size_t)whole);
        char *out = malloc((size_t)whole);
        memset(in, 0, (size_t)whole);
        memset(out, 0, (size_t)whole);
        const long iters = Batch(bytes);
        for (int op = 0; op < 5; ++op) {
            double best = 1e30;
            for (int rep = 0; rep < 3; ++rep) {
                MPI_Barrier(MPI_COMM_WORLD);
                const double t0 = MPI_Wtime();
                for (long i = 0; i < iters; ++i) {
                    if (op == 0) {
                        MPI_Allreduce(in, out, (int)(bytes / 4), MPI_FLOAT, MPI_SUM,
                                      MPI_COMM_WORLD);
                    } else if (op == 1) {
                        MPI_Allgather(in, (int)block, MPI_BYTE, out, (int)block, MPI_BYTE,
                                      MPI_COMM_WORLD);
                    } else if (op == 2) {
                        MPI_Reduce_scatter_block(in, out, (int)(block / 4), MPI_FLOAT, MPI_SUM,
                                                 MPI_COMM_WORLD);
                    } else if (op == 3) {
                        MPI_Alltoall(in, (int)block, MPI_BYTE, out, (int)block, MPI_BYTE,
                                     MPI_COMM_WORLD);
                    } else {
                        MPI_Bcast(in, (int)bytes, MPI_BYTE, 0, MPI_COMM_WORLD);
                    }
                }
                MPI_Barrier(MPI_COMM_WORLD);
                const double per = (MPI_Wtime() - t0) / (double)iters;
                if (per < best) {
                    best = per;
                }
            }
            if (rank == 0) {
                const double n = size;
                const double bus = op == 0   ? 2.0 * (n - 1) / n * (double)bytes
                                   : op == 4 ? (double)bytes
                                             : (n - 1) / n * (double)(block * size);
                printf("%s %d %ld %.2f %.3f\n", names[op], size, bytes, best * 1e6,
                       bus / best / 1e9);
            }
        }
        free(in);
        free(out);
    }
    MPI_Finalize();
    return 0;
}
