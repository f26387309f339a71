// The peak memory of each process during one transposed product. Reports figures only. Run it
// under mpiexec, once per product (the peak of a process only grows):
//
//   mpiexec -n 4 bench_product_memory WAY ROWS COLS
//
// WAY is one of
//   partials   A.multiplyTransposed(B), A and B ROWS x COLS
//   ascending  A.multiplyTransposed(B, SumOrder::Ascending)
//   gram       A.multiplyTransposed(A)
//   gramasc    A.multiplyTransposed(A, SumOrder::Ascending)
//   distributed      A.multiplyTransposedDistributed(B): the result left distributed
//   distributedasc   A.multiplyTransposedDistributed(B, SumOrder::Ascending)
//   distributedgram  A.multiplyTransposedDistributed(A)
// ROWS x COLS operands give a ROWS x ROWS result.
// The operands' blocks are generated on each process, so no process holds a whole operand. Rank 0
// prints the path and, per rank, the peak resident size (VmHWM of /proc/self/status) after the
// blocks are built and after the product, and the shared memory resident at the end (RssShmem: the
// pages of the node's windows that the process touched, the same pages for every process of the
// node), in MiB.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <mpi.h>

#include "distributedmatrix.h"
#include "matrix.h"
#include "peak_memory.h"

int main(int argc, char** argv) {
    MPI_Init(&argc, &argv);
    int rank = 0;
    int size = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    const std::string way = argc > 1 ? argv[1] : "";
    const int rows = argc > 2 ? std::atoi(argv[2]) : 0;
    const int cols = argc > 3 ? std::atoi(argv[3]) : 0;
    const bool distributed =
        way == "distributed" || way == "distributedasc" || way == "distributedgram";
    const bool gram = way == "gram" || way == "gramasc" || way == "distributedgram";
    if ((way != "partials" && way != "ascending" && !gram && !distributed) || rows < 1 ||
        cols < 1) {
        if (rank == 0) {
            std::fprintf(stderr,
                         "usage: bench_product_memory partials|ascending|gram|gramasc|distributed|"
                         "distributedasc|distributedgram ROWS COLS\n");
        }
        MPI_Finalize();
        return 2;
    }
    const SumOrder order = way == "ascending" || way == "gramasc" || way == "distributedasc"
                               ? SumOrder::Ascending
                               : SumOrder::Partials;
    const DistributedMatrix a =
        DistributedMatrix::generate(rows, cols, [](int i, int j) { return 5.0 * i + j + 1; });
    const DistributedMatrix b = DistributedMatrix::generate(
        gram ? 0 : rows, cols, [](int i, int j) { return 5.0 * i + j + 2; });
    const long built = statusKiB("VmHWM");
    const char* path = gram ? productPath(a, a, order) : productPath(a, b, order);
    if (distributed) {
        const DistributedMatrix c = a.multiplyTransposedDistributed(gram ? a : b, order);
        const std::vector<double>& block = c.getLocalData().getData();
        volatile double last = block.empty() ? 0.0 : block.back();
        (void)last;
    } else {
        const Matrix c = gram ? a.multiplyTransposed(a, order) : a.multiplyTransposed(b, order);
        volatile double last = c.getData().empty() ? 0.0 : c.getData().back();
        (void)last;
    }
    const long after = statusKiB("VmHWM");
    const long shared = statusKiB("RssShmem");

    std::vector<long> peaks(3 * static_cast<std::size_t>(size));
    const long mine[3] = {built, after, shared};
    MPI_Gather(mine, 3, MPI_LONG, peaks.data(), 3, MPI_LONG, 0, MPI_COMM_WORLD);
    if (rank == 0) {
        std::printf("%s, %d x %d operands (%.0f MiB each) over %d processes, path %s\n",
                    way.c_str(), rows, cols, 8.0 * rows * cols / (1024.0 * 1024.0), size, path);
        for (int p = 0; p < size; ++p) {
            std::printf(
                "rank %d: peak %.1f MiB with the blocks built, %.1f MiB after the product, "
                "%.1f MiB of it shared\n",
                p, peaks[3 * p] / 1024.0, peaks[3 * p + 1] / 1024.0, peaks[3 * p + 2] / 1024.0);
        }
    }
    MPI_Finalize();
    return 0;
}
