// The peak memory of each process while an n x n matrix is distributed, by each way of building a
// distributed matrix. Reports figures only. Run it under mpiexec, once per way (the peak of a
// process only grows):
//
//   mpiexec -n 4 bench_distribute_memory WAY [N]
//
// WAY is one of
//   whole     every process builds the whole matrix and keeps its block (the constructor)
//   scatter   rank 0 builds the whole matrix and scatters it (scatterFrom)
//   generate  every process computes its own block's elements (generate)
//   gather    generate, then the whole matrix back on every process (gather)
//   gatherto  generate, then the whole matrix back on rank 0 only (gatherTo)
// N defaults to 4096, a matrix of 128 MiB. Rank 0 prints, per rank, the peak resident size
// (VmHWM of /proc/self/status) after MPI_Init and after the matrix is built (and gathered), in
// MiB.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <mpi.h>

#include "distributedmatrix.h"
#include "matrix.h"
#include "peak_memory.h"

namespace {

double element(int i, int j) { return 5.0 * i + j + 1; }

Matrix wholeMatrix(int n) {
    Matrix m(n, n);
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            m.set(i, j, element(i, j));
        }
    }
    return m;
}

DistributedMatrix build(const std::string& way, int n, int rank, int size) {
    if (way == "whole") {
        return DistributedMatrix(wholeMatrix(n), size);
    }
    if (way == "scatter") {
        return DistributedMatrix::scatterFrom(rank == 0 ? wholeMatrix(n) : Matrix(0, 0), 0);
    }
    return DistributedMatrix::generate(n, n, element);
}

}  // namespace

int main(int argc, char** argv) {
    MPI_Init(&argc, &argv);
    int rank = 0;
    int size = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    const std::string way = argc > 1 ? argv[1] : "";
    const int n = argc > 2 ? std::atoi(argv[2]) : 4096;
    const bool gathers = way == "gather" || way == "gatherto";
    if ((way != "whole" && way != "scatter" && way != "generate" && !gathers) || n < 1) {
        if (rank == 0) {
            std::fprintf(stderr,
                         "usage: bench_distribute_memory whole|scatter|generate|gather|gatherto "
                         "[N]\n");
        }
        MPI_Finalize();
        return 2;
    }

    const long before = peakKiB();
    const DistributedMatrix d = build(way, n, rank, size);
    // The last element of the block, so that nothing is left unbuilt.
    const Matrix& block = d.getLocalData();
    volatile double last = block.getData().empty() ? 0.0 : block.getData().back();
    (void)last;
    if (gathers) {
        const Matrix whole = way == "gather" ? d.gather() : d.gatherTo(0);
        volatile double first = whole.getData().empty() ? 0.0 : whole.getData().front();
        (void)first;
    }
    const long after = peakKiB();

    std::vector<long> peaks(2 * static_cast<std::size_t>(size));
    const long mine[2] = {before, after};
    MPI_Gather(mine, 2, MPI_LONG, peaks.data(), 2, MPI_LONG, 0, MPI_COMM_WORLD);
    if (rank == 0) {
        std::printf("%s, %d x %d doubles (%.0f MiB) over %d processes\n", way.c_str(), n, n,
                    8.0 * n * n / (1024.0 * 1024.0), size);
        for (int p = 0; p < size; ++p) {
            std::printf("rank %d: peak %.1f MiB after MPI_Init, %.1f MiB at the end\n", p,
                        peaks[2 * p] / 1024.0, peaks[2 * p + 1] / 1024.0);
        }
    }
    MPI_Finalize();
    return 0;
}
