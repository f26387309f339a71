// The distributed matrix's own operations: construction and the factories, scatter and gather,
// element access, the sum, the checks of the transposed product and its dispatch, the left product
// and sync_matrix. Relies on the partition rule, the argument agreement, the node reduction and
// the dense module.
#include "distributedmatrix.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <mpi.h>

#include "agreement.h"
#include "matrix.h"
#include "nodereduction.h"
#include "partition.h"
#include "rowsplit.h"

namespace distmatrix {

namespace {

int worldRank() {
    int rank = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    return rank;
}

int commSize(MPI_Comm comm) {
    int size = 0;
    MPI_Comm_size(comm, &size);
    return size;
}

int commRank(MPI_Comm comm) {
    int rank = 0;
    MPI_Comm_rank(comm, &rank);
    return rank;
}

std::string shapeText(long long rows, long long cols) {
    return std::to_string(rows) + "x" + std::to_string(cols);
}

// A collective on a matrix split over another number of processes would pair the wrong blocks or
// leave some processes waiting. numProcs is the same on every process, so every process throws.
void requireCommSize(int numProcs, MPI_Comm comm, const char* operation, const char* which) {
    const int size = commSize(comm);
    if (numProcs != size) {
        const std::string name = comm == MPI_COMM_WORLD ? "MPI_COMM_WORLD" : "its communicator";
        throw std::invalid_argument(std::string(operation) + ": " + which + " is split over " +
                                    std::to_string(numProcs) + " processes, but " + name + " has " +
                                    std::to_string(size) + ".");
    }
}

// Nothing can be sent on the null communicator, so only the processes that pass it can know.
void requireCommunicator(MPI_Comm comm, const char* operation) {
    if (comm == MPI_COMM_NULL) {
        throw std::invalid_argument(std::string(operation) +
                                    ": the communicator is MPI_COMM_NULL.");
    }
}

void requireGlobalShape(int rows, int cols, const char* operation) {
    if (rows < 0 || cols < 0) {
        throw std::invalid_argument(std::string(operation) + ": the shape " +
                                    shapeText(rows, cols) + " has a negative dimension.");
    }
    if (static_cast<long long>(rows) * cols > INT_MAX) {
        throw std::length_error(std::string(operation) + ": a " + shapeText(rows, cols) +
                                " matrix has more elements than an int counts.");
    }
}

void requireRoot(int root, MPI_Comm comm, const char* operation) {
    const int size = commSize(comm);
    if (root < 0 || root >= size) {
        throw std::invalid_argument(std::string(operation) + ": root " + std::to_string(root) +
                                    " is not a rank of a communicator of " + std::to_string(size) +
                                    " processes.");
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

// This process's rank, checked to lie in a partition over a valid process count.
int rankInPartition(int numProcs) {
    validatedProcessCount(numProcs);
    const int rank = worldRank();
    if (rank >= numProcs) {
        throw std::invalid_argument("DistributedMatrix: rank " + std::to_string(rank) +
                                    " lies outside a partition over " + std::to_string(numProcs) +
                                    " processes.");
    }
    return rank;
}

// Rows per band of scatterFrom and gatherTo: a band of the whole matrix holds at most bandElements
// elements (4 MiB), and at least one row. The same on every process for the same shape.
constexpr int bandElements = 1 << 19;

int rowsPerBand(int rows, int cols) {
    const int fit = cols > 0 ? std::max(1, bandElements / cols) : rows;
    return std::max(1, std::min(rows, fit));
}

// The ways of the transposed product on more than one process.
enum class ProductPath { Rows, Shared, Allreduce, Exchange };

// The way a rows x depth times depth x otherRows product goes on the context's communicator: on
// one node, the rows split when the order asks for whole sums or the shape makes it pay; else
// SumOrder::Ascending's exchanges, or the partial products' reduction.
ProductPath pathOf(const nodereduction::ReductionContext& context, int rows, int otherRows,
                   int depth, SumOrder order, bool gram) {
    const bool ascending = order == SumOrder::Ascending;
    if (context.reduction != nodereduction::Reduction::SharedWindow) {
        return ascending ? ProductPath::Exchange : ProductPath::Allreduce;
    }
    // The shared copies' row length, a little over depth, must stay an int. Across nodes the rows
    // split makes each node's sum, in ascending column order, which only Partials allows.
    if (static_cast<long long>(rows) * otherRows > 0 && depth <= INT_MAX - 16 &&
        (ascending ? !context.acrossNodes
                   : rowsplit::pays(rows, otherRows, depth, context.smallestNode, gram))) {
        return ProductPath::Rows;
    }
    return ascending ? ProductPath::Exchange : ProductPath::Shared;
}

}  // namespace

DistributedMatrix::DistributedMatrix(const Matrix& whole, int processCount)
    : DistributedMatrix(whole.numRows(), whole.numCols(), processCount,
                        rankInPartition(processCount), MPI_COMM_WORLD) {
    // Cut this process's columns out of the whole matrix.
    const AbstractMatrix& source = whole;
    for (int i = 0; i < globalRows; ++i) {
        for (int localCol = 0; localCol < localCols; ++localCol) {
            localData.set(i, localCol, source.get(i, colOffset + localCol));
        }
    }
}

DistributedMatrix::DistributedMatrix(int rows, int cols, int processCount, int processRank,
                                     MPI_Comm communicator)
    : globalRows(rows),
      globalCols(cols),
      localCols(partition::blockCount(cols, processCount, processRank)),
      colOffset(partition::blockStart(cols, processCount, processRank)),
      numProcs(processCount),
      rank(processRank),
      localData(rows, partition::blockCount(cols, processCount, processRank)),
      comm(communicator) {}

// The moved-from matrix is the 0 x 0 matrix on the same processes, consistent with its block.
DistributedMatrix::DistributedMatrix(DistributedMatrix&& other) noexcept
    : globalRows(std::exchange(other.globalRows, 0)),
      globalCols(std::exchange(other.globalCols, 0)),
      localCols(std::exchange(other.localCols, 0)),
      colOffset(std::exchange(other.colOffset, 0)),
      numProcs(other.numProcs),
      rank(other.rank),
      localData(std::move(other.localData)),
      comm(other.comm) {}

DistributedMatrix& DistributedMatrix::operator=(DistributedMatrix&& other) noexcept {
    if (this != &other) {
        globalRows = std::exchange(other.globalRows, 0);
        globalCols = std::exchange(other.globalCols, 0);
        localCols = std::exchange(other.localCols, 0);
        colOffset = std::exchange(other.colOffset, 0);
        numProcs = other.numProcs;
        rank = other.rank;
        localData = std::move(other.localData);
        comm = other.comm;
    }
    return *this;
}

ColumnBlock DistributedMatrix::columnBlock(int cols, MPI_Comm comm) {
    requireCommunicator(comm, "columnBlock");
    if (cols < 0) {
        throw std::invalid_argument("columnBlock: the column count " + std::to_string(cols) +
                                    " is negative.");
    }
    const int size = commSize(comm);
    const int rank = commRank(comm);
    return {partition::blockStart(cols, size, rank), partition::blockCount(cols, size, rank)};
}

DistributedMatrix DistributedMatrix::fromWhole(const Matrix& whole, MPI_Comm comm) {
    requireCommunicator(comm, "fromWhole");
    DistributedMatrix result(whole.numRows(), whole.numCols(), commSize(comm), commRank(comm),
                             comm);
    // Cut this process's columns out of each row of the whole matrix.
    const int cols = whole.numCols();
    const int localCols = result.localCols;
    for (int i = 0; i < result.globalRows; ++i) {
        const auto from =
            whole.data.begin() + static_cast<std::ptrdiff_t>(i) * cols + result.colOffset;
        std::copy(from, from + localCols,
                  result.localData.data.begin() + static_cast<std::ptrdiff_t>(i) * localCols);
    }
    return result;
}

DistributedMatrix DistributedMatrix::fromLocalBlock(int globalRows, int globalCols,
                                                    const Matrix& block, MPI_Comm comm) {
    const char* operation = "fromLocalBlock";
    requireCommunicator(comm, operation);
    const int size = commSize(comm);
    const int rank = commRank(comm);
    // This process's block must be its part of the partition. A global shape that no matrix can
    // have is refused below instead, once every process is known to have passed it.
    std::string fault;
    if (globalRows >= 0 && globalCols >= 0 &&
        static_cast<long long>(globalRows) * globalCols <= INT_MAX) {
        const int expectedCols = partition::blockCount(globalCols, size, rank);
        if (block.numRows() != globalRows || block.numCols() != expectedCols) {
            fault = "passed a " + shapeText(block.numRows(), block.numCols()) +
                    " block, but its block of the " + shapeText(globalRows, globalCols) +
                    " matrix over " + std::to_string(size) + " processes is " +
                    shapeText(globalRows, expectedCols);
        }
    }
    agreement::requireSameArguments(
        operation, comm, {{"global rows", globalRows}, {"global columns", globalCols}}, fault);
    requireGlobalShape(globalRows, globalCols, operation);
    DistributedMatrix result(globalRows, globalCols, size, rank, comm);
    result.localData = block;
    return result;
}

DistributedMatrix DistributedMatrix::generate(int globalRows, int globalCols,
                                              const std::function<double(int, int)>& element,
                                              MPI_Comm comm) {
    const char* operation = "generate";
    requireCommunicator(comm, operation);
    requireGlobalShape(globalRows, globalCols, operation);
    DistributedMatrix result(globalRows, globalCols, commSize(comm), commRank(comm), comm);
    // Each process computes the elements of its own block, and only those.
    double* out = result.localData.data.data();
    for (int i = 0; i < globalRows; ++i) {
        for (int localCol = 0; localCol < result.localCols; ++localCol) {
            *out++ = element(i, result.colOffset + localCol);
        }
    }
    return result;
}

DistributedMatrix DistributedMatrix::scatterFrom(const Matrix& whole, int root, MPI_Comm comm) {
    const char* operation = "scatterFrom";
    requireCommunicator(comm, operation);
    agreement::requireSameArguments(operation, comm, {{"root", root}});
    requireRoot(root, comm, operation);
    const int size = commSize(comm);
    const int rank = commRank(comm);

    // The root tells every process the shape.
    int shape[2] = {whole.numRows(), whole.numCols()};
    MPI_Bcast(shape, 2, MPI_INT, root, comm);
    const int rows = shape[0];
    const int cols = shape[1];
    DistributedMatrix result(rows, cols, size, rank, comm);

    // The rows go in bands, one MPI_Scatterv each. For each band the root packs the blocks one
    // after the other in rank order, each row-major with its own row length; every process
    // receives its part of the band straight into its storage, where those rows lie contiguous.
    const int bandRows = rowsPerBand(rows, cols);
    std::vector<int> counts(size, 0);
    std::vector<int> displacements(size, 0);
    std::vector<double> packed(rank == root ? static_cast<std::size_t>(bandRows) * cols : 0);
    for (int firstRow = 0; firstRow < rows; firstRow += bandRows) {
        const int band = std::min(bandRows, rows - firstRow);
        partition::blockLayout(band, cols, size, counts, displacements);
        if (rank == root) {
            for (int p = 0; p < size; ++p) {
                const int count = partition::blockCount(cols, size, p);
                const int start = partition::blockStart(cols, size, p);
                for (int i = 0; i < band; ++i) {
                    const auto from = whole.data.begin() +
                                      static_cast<std::ptrdiff_t>(firstRow + i) * cols + start;
                    std::copy(
                        from, from + count,
                        packed.begin() + displacements[p] + static_cast<std::ptrdiff_t>(i) * count);
                }
            }
        }
        MPI_Scatterv(
            packed.data(), counts.data(), displacements.data(), MPI_DOUBLE,
            result.localData.data.data() + static_cast<std::ptrdiff_t>(firstRow) * result.localCols,
            band * result.localCols, MPI_DOUBLE, root, comm);
    }
    return result;
}

int DistributedMatrix::numRows() const { return globalRows; }

int DistributedMatrix::numCols() const { return globalCols; }

double DistributedMatrix::get(int row, int globalCol) const {
    if (globalCol < colOffset || globalCol >= colOffset + localCols) {
        throw std::out_of_range("Out of range.");
    }
    return localData.get(row, globalCol - colOffset);
}

void DistributedMatrix::set(int row, int globalCol, double value) {
    if (globalCol < colOffset || globalCol >= colOffset + localCols) {
        throw std::out_of_range("Out of range.");
    }
    localData.set(row, globalCol - colOffset, value);
}

const Matrix& DistributedMatrix::getLocalData() const { return localData; }

MPI_Comm DistributedMatrix::communicator() const { return comm; }

std::vector<double>& DistributedMatrix::elementsOf(Matrix& matrix) { return matrix.data; }

void DistributedMatrix::checkProductOperands(const DistributedMatrix& other, SumOrder order) const {
    const char* operation = "multiplyTransposed";
    // What each process can tell from its own operands, before any communication.
    requireCommSize(numProcs, comm, operation, "the matrix");
    int comparison = MPI_UNEQUAL;
    MPI_Comm_compare(comm, other.comm, &comparison);
    if (comparison != MPI_IDENT) {
        throw std::invalid_argument(
            "multiplyTransposed: the operands live on different communicators.");
    }
    requireCommSize(other.numProcs, other.comm, operation, "other");
    if (static_cast<long long>(globalRows) * other.globalRows > INT_MAX) {
        throw std::length_error(
            "multiplyTransposed: the result has more elements than an int counts.");
    }
    // Then the argument check, where every process must pass the same order too.
    agreement::requireSameArguments(operation, comm,
                                    {{"rows", globalRows},
                                     {"columns", globalCols},
                                     {"other's rows", other.globalRows},
                                     {"other's columns", other.globalCols},
                                     {"processes", numProcs},
                                     {"sum order", static_cast<long long>(order)}});
    if (globalCols != other.globalCols) {
        throw std::invalid_argument(
            "multiplyTransposed: the operands are " + shapeText(globalRows, globalCols) + " and " +
            shapeText(other.globalRows, other.globalCols) + ", with different column counts.");
    }
}

Matrix DistributedMatrix::multiplyTransposed(const DistributedMatrix& other) const {
    Matrix result(0, 0);
    multiplyTransposed(other, result);
    return result;
}

void DistributedMatrix::multiplyTransposed(const DistributedMatrix& other, Matrix& result) const {
    multiplyTransposed(other, result, SumOrder::Partials);
}

Matrix DistributedMatrix::gather() const {
    requireCommSize(numProcs, comm, "gather", "the matrix");
    agreement::requireSameArguments(
        "gather", comm, {{"rows", globalRows}, {"columns", globalCols}, {"processes", numProcs}});
    // Pack the local block row-major.
    std::vector<double> sendBuffer(static_cast<std::size_t>(globalRows) * localCols, 0.0);
    for (int i = 0; i < globalRows; ++i) {
        for (int localCol = 0; localCol < localCols; ++localCol) {
            sendBuffer[i * localCols + localCol] = localData.get(i, localCol);
        }
    }

    // Every block travels at its own size, in rank order.
    std::vector<int> recvCounts;
    std::vector<int> displacements;
    partition::blockLayout(globalRows, globalCols, numProcs, recvCounts, displacements);
    std::vector<double> recvBuffer(static_cast<std::size_t>(globalRows) * globalCols, 0.0);
    MPI_Allgatherv(sendBuffer.data(), localCols * globalRows, MPI_DOUBLE, recvBuffer.data(),
                   recvCounts.data(), displacements.data(), MPI_DOUBLE, comm);

    // Unpack: process p's block is row-major with its own row length, at global columns from
    // start(p) on.
    Matrix whole(globalRows, globalCols);
    int globalCol = 0;
    for (int p = 0; p < numProcs; ++p) {
        const int count = partition::blockCount(globalCols, numProcs, p);
        for (int localCol = 0; localCol < count; ++localCol) {
            for (int i = 0; i < globalRows; ++i) {
                whole.set(i, globalCol, recvBuffer[displacements[p] + localCol + i * count]);
            }
            ++globalCol;
        }
    }
    return whole;
}

Matrix DistributedMatrix::gatherTo(int root) const {
    const char* operation = "gatherTo";
    requireCommSize(numProcs, comm, operation, "the matrix");
    agreement::requireSameArguments(
        operation, comm,
        {{"rows", globalRows}, {"columns", globalCols}, {"processes", numProcs}, {"root", root}});
    requireRoot(root, comm, operation);

    // The rows come in bands, one MPI_Gatherv each: every process sends its part of the band
    // from its storage as it lies, and root unpacks each block's rows into the whole matrix.
    const bool isRoot = rank == root;
    const int bandRows = rowsPerBand(globalRows, globalCols);
    std::vector<int> counts(numProcs, 0);
    std::vector<int> displacements(numProcs, 0);
    std::vector<double> received(isRoot ? static_cast<std::size_t>(bandRows) * globalCols : 0);
    Matrix whole(isRoot ? globalRows : 0, isRoot ? globalCols : 0);
    for (int firstRow = 0; firstRow < globalRows; firstRow += bandRows) {
        const int band = std::min(bandRows, globalRows - firstRow);
        partition::blockLayout(band, globalCols, numProcs, counts, displacements);
        MPI_Gatherv(localData.data.data() + static_cast<std::ptrdiff_t>(firstRow) * localCols,
                    band * localCols, MPI_DOUBLE, received.data(), counts.data(),
                    displacements.data(), MPI_DOUBLE, root, comm);
        if (isRoot) {
            for (int p = 0; p < numProcs; ++p) {
                const int count = partition::blockCount(globalCols, numProcs, p);
                const int start = partition::blockStart(globalCols, numProcs, p);
                for (int i = 0; i < band; ++i) {
                    const auto from = received.begin() + displacements[p] +
                                      static_cast<std::ptrdiff_t>(i) * count;
                    std::copy(from, from + count,
                              whole.data.begin() +
                                  static_cast<std::ptrdiff_t>(firstRow + i) * globalCols + start);
                }
            }
        }
    }
    return whole;
}

double DistributedMatrix::sum() const {
    requireCommSize(numProcs, comm, "sum", "the matrix");
    agreement::requireSameArguments(
        "sum", comm, {{"rows", globalRows}, {"columns", globalCols}, {"processes", numProcs}});
    double partial = 0.0;
    for (int i = 0; i < globalRows; ++i) {
        for (int localCol = 0; localCol < localCols; ++localCol) {
            partial += localData.get(i, localCol);
        }
    }
    double total = 0.0;
    MPI_Allreduce(&partial, &total, 1, MPI_DOUBLE, MPI_SUM, comm);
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
    return partition::ownerOf(globalCols, numProcs, globalCol);
}

DistributedMatrix multiply(const Matrix& a, const DistributedMatrix& b) {
    const int r = a.numRows();
    const int depth = a.numCols();
    if (static_cast<long long>(r) * b.numCols() > INT_MAX) {
        throw std::length_error("multiply: the result has more elements than an int counts.");
    }
    // The result takes b's partition and communicator.
    DistributedMatrix result(r, b.numCols(), b.numProcs, b.rank, b.comm);
    Matrix& block = result.localData;
    if (r == 0 || b.localCols == 0) {
        return result;
    }
    if (depth > b.globalRows) {
        // The first sum would read row globalRows of b's block, which it does not have: refuse it
        // as that element's read would, before any result is written.
        throw std::out_of_range("Matrix element index out of range.");
    }
    // Each element sums over a's columns only: the first depth rows of b's block.
    Matrix::multiplyInto(r, b.localCols, depth, a.data.data(), depth, b.localData.data.data(),
                         b.localCols, 1, block.data.data());
    return result;
}

void sync_matrix(Matrix* matrix, int /*unused*/, int root, MPI_Comm comm) {
    const char* operation = "sync_matrix";
    requireCommunicator(comm, operation);
    const int rows = matrix != nullptr ? matrix->numRows() : 0;
    const int cols = matrix != nullptr ? matrix->numCols() : 0;
    agreement::requireSameArguments(
        operation, comm, {{"root", root}, {"rows", rows}, {"columns", cols}},
        matrix != nullptr ? std::string() : std::string("passed a null matrix"));
    requireRoot(root, comm, operation);
    std::vector<double>& elements = DistributedMatrix::elementsOf(*matrix);
    MPI_Bcast(elements.data(), rows * cols, MPI_DOUBLE, root, comm);
}

void sync_matrix(Matrix* matrix, int unused, int root) {
    sync_matrix(matrix, unused, root, MPI_COMM_WORLD);
}

// The products with a chosen order of the sums.

Matrix DistributedMatrix::multiplyTransposed(const DistributedMatrix& other, SumOrder order) const {
    if (order == SumOrder::Partials) {
        return multiplyTransposed(other);
    }
    Matrix result(0, 0);
    multiplyTransposed(other, result, order);
    return result;
}

void DistributedMatrix::multiplyTransposed(const DistributedMatrix& other, Matrix& result,
                                           SumOrder order) const {
    checkProductOperands(other, order);
    // Give the result the product's shape, in its own storage when it has it; every path below
    // writes every element.
    if (result.rows != globalRows || result.cols != other.globalRows) {
        result.data.resize(static_cast<std::size_t>(globalRows) * other.globalRows);
        result.rows = globalRows;
        result.cols = other.globalRows;
    }
    if (commSize(comm) == 1) {
        // One process holds both operands whole: their dense product, in either order.
        multiplyTransposedAlone(other, result);
        return;
    }
    nodereduction::ReductionContext& context = nodereduction::reductionContext(comm);
    // A Gram product only where every process passed this matrix as other: one path for all.
    bool gram = false;
    if (context.reduction == nodereduction::Reduction::SharedWindow) {
        const int sameHere = &other == this ? 1 : 0;
        int sameEverywhere = 0;
        MPI_Allreduce(&sameHere, &sameEverywhere, 1, MPI_INT, MPI_MIN, comm);
        gram = sameEverywhere != 0;
    }
    const ProductPath path = pathOf(context, globalRows, other.globalRows, globalCols, order, gram);
    // Where the window of the rows cannot be had, the path of the other split.
    if (path == ProductPath::Rows && multiplyTransposedByRows(other, result, gram)) {
        return;
    }
    if (order == SumOrder::Ascending) {
        multiplyTransposedAscending(other, result);
    } else if (path == ProductPath::Allreduce) {
        multiplyTransposedAllreduce(other, result);
    } else {
        multiplyTransposedShared(other, result, gram);
    }
}

const char* productPath(const DistributedMatrix& a, const DistributedMatrix& b, SumOrder order) {
    const MPI_Comm comm = a.communicator();
    if (commSize(comm) == 1) {
        return "rows";
    }
    const ProductPath path = pathOf(nodereduction::reductionContext(comm), a.numRows(), b.numRows(),
                                    a.numCols(), order, &a == &b);
    switch (path) {
        case ProductPath::Rows:
            return "rows";
        case ProductPath::Shared:
            return "shared";
        case ProductPath::Allreduce:
            return "allreduce";
        case ProductPath::Exchange:
            break;
    }
    return "exchange";
}

}  // namespace distmatrix
