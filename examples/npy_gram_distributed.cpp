// The Gram matrix of a data matrix that numpy wrote, left distributed: load X from a .npy file with
// each process reading only its own columns, compute X * X^T as a distributed matrix, each process
// holding only its own column block of it, and save it as a .npy file that numpy reads, each
// process writing its own block. No process ever holds the whole n x n result, so n may be as
// large as the processes' memory together allows.
//
//   mpiexec -n 4 build/release/examples/npy_gram_distributed [--partials] X.npy GRAM.npy
//
// By default every element is summed in ascending column order (the same bits at any process
// count, those of npy_gram); --partials adds the processes' partial sums instead, which is
// faster on some paths and depends on the process count in its last bits. Every error is the
// same exception on every process: rank 0 prints it and every process exits with status 1.
#include <exception>
#include <iostream>
#include <string>

#include <mpi.h>

#include "distributedmatrix.h"

int main(int argc, char** argv) {
    MPI_Init(&argc, &argv);
    int rank = 0;
    int size = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    const bool partials = argc == 4 && std::string(argv[1]) == "--partials";
    if (argc != 3 && !partials) {
        if (rank == 0) {
            std::cerr << "usage: npy_gram_distributed [--partials] INPUT.npy OUTPUT.npy\n";
        }
        MPI_Finalize();
        return 2;
    }
    const char* input = argv[argc - 2];
    const char* output = argv[argc - 1];
    int status = 0;
    try {
        // Each process reads its own column block of X.
        const DistributedMatrix x = DistributedMatrix::loadNpy(input);
        // X * X^T, each process computing and keeping its own column block of it.
        const DistributedMatrix gram =
            x.multiplyTransposedDistributed(x, partials ? SumOrder::Partials : SumOrder::Ascending);
        // Each process writes its own column block of the result.
        gram.saveNpy(output);
        if (rank == 0) {
            std::cout << "X: " << x.numRows() << " x " << x.numCols() << " over " << size
                      << " processes\n"
                      << "X * X^T: " << gram.numRows() << " x " << gram.numCols() << ", "
                      << gram.getLocalData().numCols() << " columns on rank 0, saved to " << output
                      << "\n";
        }
    } catch (const std::exception& e) {
        if (rank == 0) {
            std::cerr << "npy_gram_distributed: " << e.what() << "\n";
        }
        status = 1;
    }
    MPI_Finalize();
    return status;
}
