// A program with names of its own that the library also has (Node, Matrix, multiply), beside the
// library's, which it reaches through their namespace alone: DISTMATRIX_NO_GLOBAL_NAMES keeps the
// library's names out of the global namespace. The headers come in the documented form,
// <distmatrix/...>. Prints "consumer ok at N processes" on rank 0 and exits 0 on every rank when
// all agree, 1 otherwise.
#define DISTMATRIX_NO_GLOBAL_NAMES
#include <iostream>
#include <vector>

#include <mpi.h>

#include <distmatrix/distributedmatrix.h>
#include <distmatrix/globals.h>
#include <distmatrix/matrix.h>

// The program's own types and function, with the library's names.
struct Node {
    int id;
};

class Matrix {
public:
    explicit Matrix(int size) : cells(static_cast<std::size_t>(size), 1) {}
    int count() const { return static_cast<int>(cells.size()); }

private:
    std::vector<int> cells;
};

int multiply(int a, int b) { return a * b; }

int main(int argc, char** argv) {
    MPI_Init(&argc, &argv);
    int rank = 0;
    int processCount = 1;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &processCount);

    const Node own{7};
    const Matrix ownMatrix(3);
    int failures = own.id == 7 && ownMatrix.count() == 3 && multiply(2, 3) == 6 ? 0 : 1;

    // Whole numbers keep every sum exact, whatever the order of the partial products.
    distmatrix::Matrix a(4, 5);
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 5; ++j) {
            a.set(i, j, 10.0 * i + j);
        }
    }
    const distmatrix::DistributedMatrix da = distmatrix::DistributedMatrix::fromWhole(a);
    if (da.multiplyTransposed(da).getData() != (a * a.transpose()).getData()) {
        std::cerr << "rank " << rank << ": distributed product differs from the sequential one\n";
        ++failures;
    }
    const distmatrix::Matrix b = a * a.transpose();
    if (distmatrix::multiply(b, da).gather().getData() != (b * a).getData()) {
        std::cerr << "rank " << rank << ": the left product differs from the dense one\n";
        ++failures;
    }
    auto* node = new distmatrix::Node;
    node->firstMatrix = new distmatrix::Matrix(a);
    distmatrix::push_node(node);
    distmatrix::clear_nodes();
    if (!distmatrix::all_nodes.empty()) {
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
