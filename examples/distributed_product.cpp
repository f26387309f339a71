// A tour of the programming interface: build two distributed matrices without holding them whole
// on every process (one computed where it lives, one scattered from rank 0), multiply, gather,
// sum, map and multiply from the left, work on half of the processes, and print on rank 0.
//
//   mpiexec -n 2 build/release/examples/distributed_product
#include <exception>
#include <iostream>

#include <mpi.h>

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

void run(int rank) {
    // A (3x5) is computed where it lives: each process fills only its own columns; the first
    // 5 % size processes hold one extra.
    const DistributedMatrix distA =
        DistributedMatrix::generate(3, 5, [](int i, int j) { return i + j; });

    // B (2x5) is read on rank 0 only, as from a file, and each process receives its columns.
    Matrix b(0, 0);
    if (rank == 0) {
        b = Matrix(2, 5);
        b.set(0, 0, 1.0);
        b.set(1, 1, 1.0);
    }
    const DistributedMatrix distB = DistributedMatrix::scatterFrom(b, 0);

    // Collective operations: every process calls them, in the same order.
    const Matrix abT = distA.multiplyTransposed(distB);  // A * B^T, whole on every process
    const Matrix gathered = distA.gatherTo(0);           // A whole on rank 0, empty elsewhere
    const double total = distA.sum();                    // the sum of A's elements

    // Local operations: each process works on its own columns without communicating.
    const DistributedMatrix doubled = distA.apply([](double x) { return 2.0 * x; });
    Matrix c(2, 3);
    c.fill(1.0);
    const DistributedMatrix cA = multiply(c, doubled);  // (2x3) * (3x5), split like A
    const Matrix cAWhole = cA.gatherTo(0);

    // The same A on each half of the processes, each half on its own communicator; the matrix
    // must not outlive it.
    int worldSize = 0;
    MPI_Comm_size(MPI_COMM_WORLD, &worldSize);
    MPI_Comm half = MPI_COMM_NULL;
    MPI_Comm_split(MPI_COMM_WORLD, rank < worldSize / 2 ? 0 : 1, rank, &half);
    double halfTotal = 0.0;
    {
        const DistributedMatrix onHalf = DistributedMatrix::generate(
            3, 5, [](int i, int j) { return i + j; }, half);
        halfTotal = onHalf.sum();
    }
    MPI_Comm_free(&half);

    if (rank == 0) {
        Matrix wholeA(3, 5);
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 5; ++j) {
                wholeA.set(i, j, i + j);
            }
        }
        const bool sameAsDense = cAWhole.getData() == (c * (wholeA * 2.0)).getData();
        std::cout << "processes: " << worldSize << "\n";
        std::cout << "rank 0 holds columns " << distA.globalColIndex(0) << " to "
                  << distA.globalColIndex(distA.getLocalData().numCols() - 1) << " of A\n";
        print("A * B^T", abT);
        print("gathered A", gathered);
        std::cout << "sum of A: " << total << "\n";
        print("C * 2A", cAWhole);
        std::cout << "C * 2A equals the dense product: " << (sameAsDense ? "yes" : "no") << "\n";
        std::cout << "sum of A on rank 0's half of the processes: " << halfTotal << std::endl;
    }
}

}  // namespace

int main(int argc, char** argv) {
    MPI_Init(&argc, &argv);
    int rank = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    try {
        run(rank);
    } catch (const std::exception& e) {
        // An exception on one process would leave the others waiting in a collective.
        std::cerr << "rank " << rank << ": " << e.what() << std::endl;
        MPI_Abort(MPI_COMM_WORLD, 1);
    }
    MPI_Finalize();
    return 0;
}
