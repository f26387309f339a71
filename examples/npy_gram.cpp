// The Gram matrix of a data matrix that numpy wrote: load X from a .npy file with each process
// reading only its own columns, compute X * X^T with every element summed in ascending column order
// (the same bits at any process count), and save it as a .npy file that numpy reads.
//
//   mpiexec -n 4 build/release/examples/npy_gram X.npy GRAM.npy
//
// Every error (a missing or damaged file, an unwritable directory, a full disk) is the same
// exception on every process: rank 0 prints it and every process exits with status 1.
#include <exception>
#include <iostream>
#include <string>

#include <mpi.h>

#include "distributedmatrix.h"
#include "matrix.h"

int main(int argc, char** argv) {
    MPI_Init(&argc, &argv);
    int rank = 0;
    int size = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    if (argc != 3) {
        if (rank == 0) {
            std::cerr << "usage: npy_gram INPUT.npy OUTPUT.npy\n";
        }
        MPI_Finalize();
        return 2;
    }
    int status = 0;
    try {
        // Each process reads its own column block of X.
        const DistributedMatrix x = DistributedMatrix::loadNpy(argv[1]);
        // X * X^T, whole on every process, each element in ascending column order.
        const Matrix gram = x.multiplyTransposed(x, SumOrder::Ascending);
        // Each process writes its own column block of the result.
        DistributedMatrix::fromWhole(gram).saveNpy(argv[2]);
        if (rank == 0) {
            std::cout << "X: " << x.numRows() << " x " << x.numCols() << " over " << size
                      << " processes\n"
                      << "X * X^T: " << gram.numRows() << " x " << gram.numCols() << ", saved to "
                      << argv[2] << "\n";
        }
    } catch (const std::exception& e) {
        if (rank == 0) {
            std::cerr << "npy_gram: " << e.what() << "\n";
        }
        status = 1;
    }
    MPI_Finalize();
    return status;
}
