// A tour of the programming interface: build two whole matrices, split them by column blocks over
// the processes, multiply, gather, sum, map and multiply from the left, and print on rank 0.
//
//   mpiexec -n 2 build/release/examples/distributed_product
#include <mpi.h>

#include <exception>
#include <iostream>

#include "distributedmatrix.h"
#include "matrix.h"

namespace {

void print(const char* title, const Matrix& m) {
    std::cout << title << " (" << m.numRows() << "x" << m.numCols() << "):\n";
    for (int i = 0; i < m.numRows(); ++i) {
        for (int j = 0; j < m.numCols(); ++j) {
            std::cout << (j == 0 ? "  " : " ") << m.get(i, j);
        }
        std::cout << "\n";
    }
}

void run(int rank, int size) {
    // Every process builds the same whole matrices: A is 3x5, B is 2x5.
    Matrix a(3, 5);
    Matrix b(2, 5);
    for (int j = 0; j < 5; ++j) {
        for (int i = 0; i < 3; ++i) {
            a.set(i, j, i + j);
        }
        for (int i = 0; i < 2; ++i) {
            b.set(i, j, i == j ? 1.0 : 0.0);
        }
    }

    // Each process keeps only its own columns; the first 5 % size processes hold one extra.
    const DistributedMatrix distA(a, size);
    const DistributedMatrix distB(b, size);

    // Collective operations: every process calls them, in the same order.
    const Matrix abT = distA.multiplyTransposed(distB);  // A * B^T, whole on every process
    const Matrix gathered = distA.gather();              // A again, whole on every process
    const double total = distA.sum();                    // the sum of A's elements

    // Local operations: each process works on its own columns without communicating.
    const DistributedMatrix doubled = distA.apply([](double x) { return 2.0 * x; });
    Matrix c(2, 3);
    c.fill(1.0);
    const DistributedMatrix cA = multiply(c, doubled);  // (2x3) * (3x5), split like A

    // Gathering is collective again, so every process takes part before rank 0 prints.
    const Matrix cAWhole = cA.gather();
    const bool sameAsDense = cAWhole.getData() == (c * (a * 2.0)).getData();
    if (rank == 0) {
        std::cout << "processes: " << size << "\n";
        std::cout << "rank 0 holds columns " << distA.globalColIndex(0) << " to "
                  << distA.globalColIndex(distA.getLocalData().numCols() - 1) << " of A\n";
        print("A * B^T", abT);
        print("gathered A", gathered);
        std::cout << "sum of A: " << total << "\n";
        print("C * 2A", cAWhole);
        std::cout << "C * 2A equals the dense product: " << (sameAsDense ? "yes" : "no")
                  << std::endl;
    }
}

}  // namespace

int main(int argc, char** argv) {
    MPI_Init(&argc, &argv);
    int rank = 0;
    int size = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    try {
        run(rank, size);
    } catch (const std::exception& e) {
        // An exception on one process would leave the others waiting in a collective.
        std::cerr << "rank " << rank << ": " << e.what() << std::endl;
        MPI_Abort(MPI_COMM_WORLD, 1);
    }
    MPI_Finalize();
    return 0;
}
