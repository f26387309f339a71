// A data set's job: load a rows x cols .npy file split by columns, centre its columns in place and
// take the Gram product of the rows, on every process the whole result. Reports each phase's time
// (the slowest process's, from a barrier) and the largest peak resident size (VmHWM) over the
// processes against the largest block plus the result. Reports figures only. Run it under mpiexec:
//
//   mpiexec -n 4 --bind-to core bench_centre_gram FILE [ROUNDS]
//
// ROUNDS (default 3) runs of the whole job in one process, each loading the file afresh; a peak
// only grows, so the peak printed after each round is the largest so far. bench/peer_centre_gram.py
// is the same job in numpy + mpi4py; docs/memory.md has both side by side and how the file was
// made.
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <mpi.h>

#include "distributedmatrix.h"
#include "matrix.h"
#include "peak_memory.h"

namespace {

double slowest(double seconds) {
    double most = 0;
    MPI_Allreduce(&seconds, &most, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
    return most;
}

long largest(long value) {
    long most = 0;
    MPI_Allreduce(&value, &most, 1, MPI_LONG, MPI_MAX, MPI_COMM_WORLD);
    return most;
}

}  // namespace

int main(int argc, char** argv) {
    MPI_Init(&argc, &argv);
    int rank = 0;
    int size = 1;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    if (argc < 2) {
        if (rank == 0) {
            std::fprintf(stderr, "usage: bench_centre_gram FILE [ROUNDS]\n");
        }
        MPI_Finalize();
        return 2;
    }
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    for (int round = 0; round < rounds; ++round) {
        MPI_Barrier(MPI_COMM_WORLD);
        const double start = MPI_Wtime();
        DistributedMatrix x = DistributedMatrix::loadNpy(argv[1]);
        const double loaded = slowest(MPI_Wtime() - start);

        // Each column's mean over the rows, subtracted in place.
        MPI_Barrier(MPI_COMM_WORLD);
        const double centreStart = MPI_Wtime();
        const int rows = x.numRows();
        const int cols = x.getLocalData().numCols();
        const DistributedMatrix sums = x.columnSums();
        std::vector<double> means(sums.localElements(), sums.localElements() + cols);
        for (double& mean : means) {
            mean /= rows;
        }
        double* element = x.localElements();
        for (int i = 0; i < rows; ++i) {
            for (int j = 0; j < cols; ++j) {
                *element++ -= means[static_cast<std::size_t>(j)];
            }
        }
        const double centred = slowest(MPI_Wtime() - centreStart);

        MPI_Barrier(MPI_COMM_WORLD);
        const double gramStart = MPI_Wtime();
        const Matrix gram = x.multiplyTransposed(x);
        const double grammed = slowest(MPI_Wtime() - gramStart);

        const long peak = largest(peakKiB());
        const long blockKiB = largest(
            static_cast<long>(sizeof(double) * rows * static_cast<std::size_t>(cols) / 1024));
        const long resultKiB =
            static_cast<long>(sizeof(double) * rows * static_cast<std::size_t>(rows) / 1024);
        if (rank == 0) {
            std::printf(
                "distmatrix P=%d %dx%d round %d: load %.3f centre %.3f gram %.3f "
                "centre+gram %.3f total %.3f s; peak %.0f MiB, block + result %.1f MiB "
                "(%.3fx); g(0,0) %.17g\n",
                size, rows, x.numCols(), round, loaded, centred, grammed, centred + grammed,
                loaded + centred + grammed, peak / 1024.0, (blockKiB + resultKiB) / 1024.0,
                static_cast<double>(peak) / static_cast<double>(blockKiB + resultKiB),
                gram.get(0, 0));
        }
    }
    MPI_Finalize();
    return 0;
}
