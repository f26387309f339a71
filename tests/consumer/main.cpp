// Uses each module of the library from outside: a distributed product checked against the
// sequential one, a gather round trip and the node registry. Prints "consumer ok at N processes"
// on rank 0 and exits 0 on every rank when all agree, 1 otherwise.
#include <iostream>

#include <mpi.h>

#include "distributedmatrix.h"
#include "globals.h"
#include "matrix.h"

int main(int argc, char** argv) {
    MPI_Init(&argc, &argv);
    int rank = 0;
    int processCount = 1;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &processCount);

    // Whole numbers keep every sum exact, whatever the order of the partial products.
    const int rows = 6;
    const int cols = 7;
    Matrix a(rows, cols);
    Matrix b(rows, cols);
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < cols; ++j) {
            a.set(i, j, 10.0 * i + j);
            b.set(i, j, 3.0 * i - j);
        }
    }
    const DistributedMatrix da(a, processCount);
    const DistributedMatrix db(b, processCount);

    int failures = 0;
    if (da.multiplyTransposed(db).getData() != (a * b.transpose()).getData()) {
        std::cerr << "rank " << rank << ": distributed product differs from the sequential one\n";
        ++failures;
    }
    if (da.gather().getData() != a.getData()) {
        std::cerr << "rank " << rank << ": gather does not give back the whole matrix\n";
        ++failures;
    }
    Node* node = new Node;
    node->firstMatrix = new Matrix(a);
    push_node(node);
    clear_nodes();
    if (!all_nodes.empty()) {
        std::cerr << "rank " << rank << ": clear_nodes left nodes behind\n";
        ++failures;
    }

    int allFailures = 0;
    MPI_Allreduce(&failures, &allFailures, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
    if (rank == 0 && allFailures == 0) {
        std::cout << "consumer ok at " << processCount << " processes" << std::endl;
    }
    MPI_Finalize();
    return allFailures == 0 ? 0 : 1;
}
