#include "distributedmatrix.h"

#include <mpi.h>

#include <algorithm>
#include <climits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Columns held by process p under the partition rule: the first rem processes hold one extra.
int blockCount(int globalCols, int numProcs, int p) {
    return globalCols / numProcs + (p < globalCols % numProcs ? 1 : 0);
}

// First global column of process p's block.
int blockStart(int globalCols, int numProcs, int p) {
    return p * (globalCols / numProcs) + std::min(p, globalCols % numProcs);
}

int worldRank() {
    int rank = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    return rank;
}

// A collective on a matrix split over another number of processes would pair the wrong blocks or
// leave some processes waiting. numProcs is the same on every process, so every process throws.
void requireWorldSize(int numProcs, const char* operation) {
    int worldSize = 0;
    MPI_Comm_size(MPI_COMM_WORLD, &worldSize);
    if (numProcs != worldSize) {
        throw std::invalid_argument(
            std::string(operation) + ": the matrix is split over " + std::to_string(numProcs) +
            " processes, but MPI_COMM_WORLD has " + std::to_string(worldSize) + ".");
    }
}

int validatedProcessCount(int numProcs) {
    if (numProcs < 1) {
        throw std::invalid_argument(
            "DistributedMatrix: the process count must be at least 1, not " +
            std::to_string(numProcs) + ".");
    }
    return numProcs;
}

int rankInPartition(int numProcs) {
    const int rank = worldRank();
    if (rank >= numProcs) {
        throw std::invalid_argument("DistributedMatrix: rank " + std::to_string(rank) +
                                    " lies outside a partition over " + std::to_string(numProcs) +
                                    " processes.");
    }
    return rank;
}

}  // namespace

DistributedMatrix::DistributedMatrix(const Matrix& whole, int processCount)
    : globalRows(whole.numRows()),
      globalCols(whole.numCols()),
      localCols(0),
      colOffset(0),
      numProcs(validatedProcessCount(processCount)),
      rank(rankInPartition(processCount)),
      localData(0, 0) {
    const AbstractMatrix& source = whole;
    colOffset = blockStart(globalCols, numProcs, rank);
    localCols = blockCount(globalCols, numProcs, rank);
    localData = Matrix(globalRows, localCols);
    // Cut this process's columns out of the whole matrix.
    for (int i = 0; i < globalRows; ++i) {
        for (int localCol = 0; localCol < localCols; ++localCol) {
            localData.set(i, localCol, source.get(i, colOffset + localCol));
        }
    }
}

DistributedMatrix::DistributedMatrix(const DistributedMatrix& other)
    : globalRows(other.globalRows),
      globalCols(other.globalCols),
      localCols(other.localCols),
      colOffset(other.colOffset),
      numProcs(other.numProcs),
      rank(other.rank),
      localData(other.localData) {}

DistributedMatrix::~DistributedMatrix() {}

int DistributedMatrix::numRows() const { return globalRows; }

int DistributedMatrix::numCols() const { return globalCols; }

double DistributedMatrix::get(int row, int col) const {
    if (col < colOffset || col >= colOffset + localCols) {
        throw std::out_of_range("Out of range.");
    }
    return localData.get(row, col - colOffset);
}

void DistributedMatrix::set(int row, int col, double value) {
    if (col < colOffset || col >= colOffset + localCols) {
        throw std::out_of_range("Out of range.");
    }
    localData.set(row, col - colOffset, value);
}

const Matrix& DistributedMatrix::getLocalData() const { return localData; }

Matrix DistributedMatrix::multiplyTransposed(const DistributedMatrix& other) const {
    requireWorldSize(numProcs, "multiplyTransposed");
    if (static_cast<long long>(globalRows) * other.globalRows > INT_MAX) {
        throw std::length_error(
            "multiplyTransposed: the result has more elements than an int counts.");
    }
    // Multiply the two local blocks: this process's share of every element of the result.
    const Matrix partial = localData.multiplyByTransposeOf(other.localData);

    // Add the partial products of all processes straight into the result's storage.
    const int n = globalRows * other.globalRows;
    Matrix result(globalRows, other.globalRows);
    MPI_Allreduce(partial.data.data(), result.data.data(), n, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
    return result;
}

Matrix DistributedMatrix::gather() const {
    requireWorldSize(numProcs, "gather");
    // Pack the local block row-major.
    std::vector<double> sendBuffer(static_cast<std::size_t>(globalRows) * localCols, 0.0);
    for (int i = 0; i < globalRows; ++i) {
        for (int localCol = 0; localCol < localCols; ++localCol) {
            sendBuffer[i * localCols + localCol] = localData.get(i, localCol);
        }
    }

    // Every block travels at its own size, in rank order.
    std::vector<int> recvCounts(numProcs, 0);
    std::vector<int> displacements(numProcs, 0);
    for (int p = 0; p < numProcs; ++p) {
        recvCounts[p] = globalRows * blockCount(globalCols, numProcs, p);
        displacements[p] = p == 0 ? 0 : displacements[p - 1] + recvCounts[p - 1];
    }
    std::vector<double> recvBuffer(static_cast<std::size_t>(globalRows) * globalCols, 0.0);
    MPI_Allgatherv(sendBuffer.data(), localCols * globalRows, MPI_DOUBLE, recvBuffer.data(),
                   recvCounts.data(), displacements.data(), MPI_DOUBLE, MPI_COMM_WORLD);

    // Unpack: process p's block is row-major with its own row length, at global columns from
    // start(p) on.
    Matrix whole(globalRows, globalCols);
    int globalCol = 0;
    for (int p = 0; p < numProcs; ++p) {
        const int count = blockCount(globalCols, numProcs, p);
        for (int localCol = 0; localCol < count; ++localCol) {
            for (int i = 0; i < globalRows; ++i) {
                whole.set(i, globalCol, recvBuffer[displacements[p] + localCol + i * count]);
            }
            ++globalCol;
        }
    }
    return whole;
}

double DistributedMatrix::sum() const {
    requireWorldSize(numProcs, "sum");
    double partial = 0.0;
    for (int i = 0; i < globalRows; ++i) {
        for (int localCol = 0; localCol < localCols; ++localCol) {
            partial += localData.get(i, localCol);
        }
    }
    double total = 0.0;
    MPI_Allreduce(&partial, &total, 1, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
    return total;
}

DistributedMatrix DistributedMatrix::apply(const std::function<double(double)>& f) const {
    DistributedMatrix result(*this);
    for (int i = 0; i < localData.numRows(); ++i) {
        for (int j = 0; j < localData.numCols(); ++j) {
            result.localData.set(i, j, f(localData.get(i, j)));
        }
    }
    return result;
}

DistributedMatrix DistributedMatrix::applyBinary(const DistributedMatrix& first,
                                                 const DistributedMatrix& second,
                                                 const std::function<double(double, double)>& f) {
    DistributedMatrix result(first);
    for (int i = 0; i < first.localData.numRows(); ++i) {
        for (int j = 0; j < first.localData.numCols(); ++j) {
            const double x = first.localData.get(i, j);
            const double y = second.localData.get(i, j);
            result.localData.set(i, j, f(x, y));
        }
    }
    return result;
}

int DistributedMatrix::globalColIndex(int localCol) const { return colOffset + localCol; }

int DistributedMatrix::localColIndex(int globalCol) const {
    if (globalCol >= colOffset && globalCol < colOffset + localCols) {
        return globalCol - colOffset;
    }
    return -1;
}

int DistributedMatrix::ownerProcess(int globalCol) const {
    for (int p = 0; p < numProcs; ++p) {
        const int start = blockStart(globalCols, numProcs, p);
        if (globalCol >= start && globalCol < start + blockCount(globalCols, numProcs, p)) {
            return p;
        }
    }
    return 0;
}

DistributedMatrix multiply(const Matrix& a, const DistributedMatrix& b) {
    const int r = a.numRows();
    const int depth = a.numCols();
    // The zero matrix of the result's shape gives it b's distribution.
    const Matrix zeros(r, b.numCols());
    DistributedMatrix result(zeros, b.numProcs);
    Matrix& block = result.localData;
    if (r == 0 || b.localCols == 0) {
        return result;
    }
    if (depth > b.globalRows) {
        // The first sum would read row globalRows of b's block, which it does not have: the
        // element check of that block raises std::out_of_range, before any result is written.
        b.localData.get(b.globalRows, 0);
    }
    // Each element sums over a's columns only: the first depth rows of b's block.
    Matrix::multiplyInto(r, b.localCols, depth, a.data.data(), depth, b.localData.data.data(),
                         b.localCols, 1, block.data.data());
    return result;
}

void sync_matrix(Matrix* matrix, int /*unused*/, int root) {
    MPI_Bcast(matrix->data.data(), matrix->numRows() * matrix->numCols(), MPI_DOUBLE, root,
              MPI_COMM_WORLD);
}
