// The distributed matrix's own operations: construction and the factories, scatter and gather,
// element access, the sum, the transposed product's checks, agreement, choice of a path and
// dispatch to it, the left product and sync_matrix. Relies on the partition rule, the argument
// agreement, the product's paths and the dense module.
#include "distributedmatrix.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <mpi.h>

#include "agreement.h"
#include "communicatorcontext.h"
#include "dense/product.h"
#include "matrix.h"
#include "matrixstorage.h"
#include "partition.h"
#include "product/allreduce.h"
#include "product/alone.h"
#include "product/distributedresult.h"
#include "product/node.h"
#include "product/operands.h"
#include "product/path.h"
#include "product/pipeline.h"
#include "product/rowsplit.h"
#include "product/windowsum.h"
#include "settings.h"

namespace distmatrix {

namespace {

using agreement::commRank;
using agreement::commSize;

// The element storage of a dense matrix, for the operations that write it in place.
std::vector<double>& storageOf(Matrix& matrix) { return detail::MatrixStorage::elements(matrix); }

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

// Nothing can be sent on the null communicator, so only the processes that pass it can know. An
// intercommunicator joins two groups, and a collective on it pairs each process with the other
// group: every process of it sees that it is one, and refuses it.
void requireCommunicator(MPI_Comm comm, const char* operation) {
    if (comm == MPI_COMM_NULL) {
        throw std::invalid_argument(std::string(operation) +
                                    ": the communicator is MPI_COMM_NULL.");
    }
    int inter = 0;
    agreement::checkMpi(MPI_Comm_test_inter(comm, &inter), "MPI_Comm_test_inter");
    if (inter != 0) {
        throw std::invalid_argument(std::string(operation) +
                                    ": the communicator is an intercommunicator; the matrices "
                                    "live on intracommunicators only.");
    }
}

// A global shape is any pair of non-negative dimensions: a matrix is bounded only by each
// process's block, which must fit an int's count of elements.
void requireGlobalShape(int rows, int cols, const char* operation) {
    if (rows < 0 || cols < 0) {
        throw std::invalid_argument(std::string(operation) + ": the shape " +
                                    shapeText(rows, cols) + " has a negative dimension.");
    }
}

void requireBlockFits(int rows, int cols, int numProcs, int rank, const char* operation) {
    const int blockCols = partition::blockCount(cols, numProcs, rank);
    if (static_cast<long long>(rows) * blockCols > INT_MAX) {
        throw std::length_error(std::string(operation) + ": the " + shapeText(rows, blockCols) +
                                " block of a " + shapeText(rows, cols) + " matrix over " +
                                std::to_string(numProcs) +
                                " processes has more elements than an int counts.");
    }
}

// The operations that return the whole matrix as one Matrix need it to fit one.
void requireWholeFits(int rows, int cols, const char* operation) {
    if (static_cast<long long>(rows) * cols > INT_MAX) {
        throw std::length_error(std::string(operation) + ": the whole " + shapeText(rows, cols) +
                                " matrix has more elements than an int counts, as one Matrix "
                                "must.");
    }
}

// Sets up the reduction of context at the first product or query on its communicator: the node's
// communicators and the path. Settled at once, so that every process has it or none does.
void setUpReduction(communicatorcontext::Context& context, bool wantsWindow,
                    agreement::Collective& collective) {
    node::setUp(context.node, context.privateComm, wantsWindow, collective);
    try {
        collective.settle();
    } catch (...) {
        communicatorcontext::releaseProduct(context);
        throw;
    }
    context.reductionReady = true;
}

// The first step of the first product or query on a communicator of size processes: the
// reduction's setting, and the room that setting the reduction up takes. Whether the shared
// window is wanted. Throws std::invalid_argument for a bad setting, std::bad_alloc.
bool prepareReduction(communicatorcontext::Context& context, int size) {
    const bool wanted = settings::reduction() == "shared";
    communicatorcontext::reserveProduct(context, size);
    return wanted;
}

// The argument check of a transposed product a * b^T, where every process must pass the same
// order too, then the operands' column counts. Whether every process passed b as a (gramHere).
bool checkProductArguments(agreement::Collective& collective, const char* operation, int rows,
                           int cols, int otherRows, int otherCols, int processes, SumOrder order,
                           bool gramHere) {
    const bool sameEverywhere = collective.checkAll({{"rows", rows},
                                                     {"columns", cols},
                                                     {"other's rows", otherRows},
                                                     {"other's columns", otherCols},
                                                     {"processes", processes},
                                                     {"sum order", static_cast<long long>(order)}},
                                                    gramHere);
    if (cols != otherCols) {
        throw std::invalid_argument(
            std::string(operation) + ": the operands are " + shapeText(rows, cols) + " and " +
            shapeText(otherRows, otherCols) + ", with different column counts.");
    }
    return sameEverywhere;
}

// The private communicator that carries the library's collectives on comm.
MPI_Comm privateOf(MPI_Comm comm, const char* operation) {
    return communicatorcontext::of(comm, operation).privateComm;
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
    const int rank = commRank(MPI_COMM_WORLD);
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

// This process's columns of each row of whole into the block of result, which has whole's shape.
void cutColumns(const Matrix& whole, int colOffset, int localCols, Matrix& block) {
    const int cols = whole.numCols();
    const std::vector<double>& from = whole.getData();
    std::vector<double>& to = storageOf(block);
    for (int i = 0; i < whole.numRows(); ++i) {
        const auto row = from.begin() + static_cast<std::ptrdiff_t>(i) * cols + colOffset;
        std::copy(row, row + localCols, to.begin() + static_cast<std::ptrdiff_t>(i) * localCols);
    }
}

}  // namespace

DistributedMatrix::DistributedMatrix(const Matrix& whole, int processCount)
    : DistributedMatrix(whole.numRows(), whole.numCols(), processCount,
                        rankInPartition(processCount), MPI_COMM_WORLD) {
    cutColumns(whole, colOffset, localCols, localData);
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
    cutColumns(whole, result.colOffset, result.localCols, result.localData);
    return result;
}

DistributedMatrix DistributedMatrix::fromLocalBlock(int globalRows, int globalCols,
                                                    const Matrix& block, MPI_Comm comm) {
    return fromLocalBlockOf(globalRows, globalCols, block, nullptr, comm);
}

DistributedMatrix DistributedMatrix::fromLocalBlock(int globalRows, int globalCols, Matrix&& block,
                                                    MPI_Comm comm) {
    return fromLocalBlockOf(globalRows, globalCols, block, &block, comm);
}

DistributedMatrix DistributedMatrix::fromLocalBlockOf(int globalRows, int globalCols,
                                                      const Matrix& block, Matrix* taken,
                                                      MPI_Comm comm) {
    const char* operation = "fromLocalBlock";
    requireCommunicator(comm, operation);
    const MPI_Comm privateComm = privateOf(comm, operation);
    const int size = commSize(comm);
    const int rank = commRank(comm);
    agreement::Collective collective(operation, privateComm);
    // This process's block must be its part of the partition. A global shape that no matrix can
    // have is refused after the check instead, once every process is known to have passed it. A
    // copy is made before the check, where it may fail; a block taken is moved once nothing can
    // fail any more, so that a refused one stays with the caller.
    DistributedMatrix result(0, std::max(globalCols, 0), size, rank, comm);
    collective.run([&] {
        if (globalRows >= 0 && globalCols >= 0) {
            const int expectedCols = partition::blockCount(globalCols, size, rank);
            if (block.numRows() != globalRows || block.numCols() != expectedCols) {
                collective.refuseArguments(
                    "passed a " + shapeText(block.numRows(), block.numCols()) +
                    " block, but its block of the " + shapeText(globalRows, globalCols) +
                    " matrix over " + std::to_string(size) + " processes is " +
                    shapeText(globalRows, expectedCols));
                return;
            }
            if (taken == nullptr) {
                result.localData = block;
            }
        }
    });
    collective.check({{"global rows", globalRows}, {"global columns", globalCols}});
    requireGlobalShape(globalRows, globalCols, operation);
    if (taken != nullptr) {
        result.localData = std::move(*taken);
    }
    result.globalRows = globalRows;
    return result;
}

DistributedMatrix DistributedMatrix::generate(int globalRows, int globalCols,
                                              const std::function<double(int, int)>& element,
                                              MPI_Comm comm) {
    const char* operation = "generate";
    requireCommunicator(comm, operation);
    requireGlobalShape(globalRows, globalCols, operation);
    const int size = commSize(comm);
    const int rank = commRank(comm);
    requireBlockFits(globalRows, globalCols, size, rank, operation);
    DistributedMatrix result(globalRows, globalCols, size, rank, comm);
    // Each process computes the elements of its own block, and only those.
    double* out = storageOf(result.localData).data();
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
    const MPI_Comm privateComm = privateOf(comm, operation);
    const int size = commSize(comm);
    const int rank = commRank(comm);
    agreement::Collective collective(operation, privateComm);
    collective.check({{"root", root}});
    requireRoot(root, comm, operation);

    // The root tells every process the shape; then each makes its block and root its band, and
    // all agree that they could before the elements travel.
    int shape[2] = {whole.numRows(), whole.numCols()};
    collective.call(MPI_Bcast(shape, 2, MPI_INT, root, privateComm), "MPI_Bcast");
    const int rows = shape[0];
    const int cols = shape[1];
    const int bandRows = rowsPerBand(rows, cols);
    DistributedMatrix result(0, 0, size, rank, comm);
    std::vector<int> counts;
    std::vector<int> displacements;
    std::vector<double> packed;
    collective.run([&] {
        result.localData = Matrix(rows, partition::blockCount(cols, size, rank));
        result.globalRows = rows;
        result.globalCols = cols;
        result.localCols = partition::blockCount(cols, size, rank);
        result.colOffset = partition::blockStart(cols, size, rank);
        counts.assign(size, 0);
        displacements.assign(size, 0);
        packed.resize(rank == root ? static_cast<std::size_t>(bandRows) * cols : 0);
    });
    collective.settle();

    // The rows go in bands, one MPI_Scatterv each. For each band the root packs the blocks one
    // after the other in rank order, each row-major with its own row length; every process
    // receives its part of the band straight into its storage, where those rows lie contiguous.
    for (int firstRow = 0; firstRow < rows; firstRow += bandRows) {
        const int band = std::min(bandRows, rows - firstRow);
        partition::blockLayout(band, cols, size, counts, displacements);
        if (rank == root) {
            for (int p = 0; p < size; ++p) {
                const int count = partition::blockCount(cols, size, p);
                const int start = partition::blockStart(cols, size, p);
                for (int i = 0; i < band; ++i) {
                    const auto from = whole.getData().begin() +
                                      static_cast<std::ptrdiff_t>(firstRow + i) * cols + start;
                    std::copy(
                        from, from + count,
                        packed.begin() + displacements[p] + static_cast<std::ptrdiff_t>(i) * count);
                }
            }
        }
        collective.call(MPI_Scatterv(packed.data(), counts.data(), displacements.data(), MPI_DOUBLE,
                                     storageOf(result.localData).data() +
                                         static_cast<std::ptrdiff_t>(firstRow) * result.localCols,
                                     band * result.localCols, MPI_DOUBLE, root, privateComm),
                        "MPI_Scatterv");
    }
    collective.settle();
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

void DistributedMatrix::checkProductOperands(const DistributedMatrix& other, const char* operation,
                                             bool wholeResult) const {
    requireCommSize(numProcs, comm, operation, "the matrix");
    int comparison = MPI_UNEQUAL;
    agreement::checkMpi(MPI_Comm_compare(comm, other.comm, &comparison), "MPI_Comm_compare");
    if (comparison != MPI_IDENT) {
        throw std::invalid_argument(std::string(operation) +
                                    ": the operands live on different communicators.");
    }
    requireCommSize(other.numProcs, other.comm, operation, "other");
    if (!wholeResult) {
        requireBlockFits(globalRows, other.globalRows, numProcs, rank, operation);
    } else if (static_cast<long long>(globalRows) * other.globalRows > INT_MAX) {
        throw std::length_error(
            "multiplyTransposed: the result has more elements than an int counts.");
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
    const char* operation = "gather";
    const MPI_Comm privateComm = privateOf(comm, operation);
    agreement::Collective collective(operation, privateComm);
    // The whole matrix (which must fit an int's count of elements, as any Matrix), the receive
    // buffer and the layout of the blocks, before the first message.
    Matrix whole(0, 0);
    std::vector<int> recvCounts;
    std::vector<int> displacements;
    std::vector<double> recvBuffer;
    collective.run([&] {
        requireCommSize(numProcs, comm, operation, "the matrix");
        requireWholeFits(globalRows, globalCols, operation);
        whole = Matrix(globalRows, globalCols);
        partition::blockLayout(globalRows, globalCols, numProcs, recvCounts, displacements);
        recvBuffer.resize(static_cast<std::size_t>(globalRows) * globalCols);
    });
    collective.check({{"rows", globalRows}, {"columns", globalCols}, {"processes", numProcs}});

    // Every block travels at its own size, in rank order, straight from the local storage, which
    // is row-major with the block's own row length.
    collective.call(MPI_Allgatherv(localData.getData().data(), localCols * globalRows, MPI_DOUBLE,
                                   recvBuffer.data(), recvCounts.data(), displacements.data(),
                                   MPI_DOUBLE, privateComm),
                    "MPI_Allgatherv");
    collective.settle();

    // Unpack: process p's block is row-major with its own row length, at global columns from
    // start(p) on.
    for (int p = 0; p < numProcs; ++p) {
        const int count = partition::blockCount(globalCols, numProcs, p);
        const int start = partition::blockStart(globalCols, numProcs, p);
        const double* block = recvBuffer.data() + displacements[p];
        for (int i = 0; i < globalRows; ++i) {
            std::copy(
                block + static_cast<std::size_t>(i) * count,
                block + static_cast<std::size_t>(i + 1) * count,
                storageOf(whole).begin() + static_cast<std::ptrdiff_t>(i) * globalCols + start);
        }
    }
    return whole;
}

Matrix DistributedMatrix::gatherTo(int root) const {
    const char* operation = "gatherTo";
    const MPI_Comm privateComm = privateOf(comm, operation);
    agreement::Collective collective(operation, privateComm);
    const bool isRoot = rank == root;
    const int bandRows = rowsPerBand(globalRows, globalCols);
    std::vector<int> counts;
    std::vector<int> displacements;
    std::vector<double> received;
    Matrix whole(0, 0);
    collective.run([&] {
        requireCommSize(numProcs, comm, operation, "the matrix");
        counts.assign(numProcs, 0);
        displacements.assign(numProcs, 0);
        if (isRoot) {
            requireWholeFits(globalRows, globalCols, operation);
            whole = Matrix(globalRows, globalCols);
            received.resize(static_cast<std::size_t>(bandRows) * globalCols);
        }
    });
    collective.check(
        {{"rows", globalRows}, {"columns", globalCols}, {"processes", numProcs}, {"root", root}});
    // The same root everywhere now, so every process refuses a bad one alike.
    requireRoot(root, comm, operation);

    // The rows come in bands, one MPI_Gatherv each: every process sends its part of the band
    // from its storage as it lies, and root unpacks each block's rows into the whole matrix.
    for (int firstRow = 0; firstRow < globalRows; firstRow += bandRows) {
        const int band = std::min(bandRows, globalRows - firstRow);
        partition::blockLayout(band, globalCols, numProcs, counts, displacements);
        collective.call(MPI_Gatherv(localData.getData().data() +
                                        static_cast<std::ptrdiff_t>(firstRow) * localCols,
                                    band * localCols, MPI_DOUBLE, received.data(), counts.data(),
                                    displacements.data(), MPI_DOUBLE, root, privateComm),
                        "MPI_Gatherv");
        if (isRoot) {
            for (int p = 0; p < numProcs; ++p) {
                const int count = partition::blockCount(globalCols, numProcs, p);
                const int start = partition::blockStart(globalCols, numProcs, p);
                for (int i = 0; i < band; ++i) {
                    const auto from = received.begin() + displacements[p] +
                                      static_cast<std::ptrdiff_t>(i) * count;
                    std::copy(from, from + count,
                              storageOf(whole).begin() +
                                  static_cast<std::ptrdiff_t>(firstRow + i) * globalCols + start);
                }
            }
        }
    }
    collective.settle();
    return whole;
}

double DistributedMatrix::sum() const {
    const char* operation = "sum";
    const MPI_Comm privateComm = privateOf(comm, operation);
    agreement::Collective collective(operation, privateComm);
    collective.run([&] { requireCommSize(numProcs, comm, operation, "the matrix"); });
    collective.check({{"rows", globalRows}, {"columns", globalCols}, {"processes", numProcs}});
    double partial = 0.0;
    for (int i = 0; i < globalRows; ++i) {
        for (int localCol = 0; localCol < localCols; ++localCol) {
            partial += localData.get(i, localCol);
        }
    }
    double total = 0.0;
    collective.call(MPI_Allreduce(&partial, &total, 1, MPI_DOUBLE, MPI_SUM, privateComm),
                    "MPI_Allreduce");
    collective.settle();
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
    // Element (i, j) of both local blocks is the same element of both matrices only when they are
    // distributed alike. A second matrix with fewer rows, or as many and fewer columns, is out of
    // range, as its block's read would be; any other difference is no valid pair of operands.
    if (first.globalRows != second.globalRows || first.globalCols != second.globalCols ||
        first.numProcs != second.numProcs || first.rank != second.rank) {
        const std::string message = "applyBinary: the operands are " +
                                    shapeText(first.globalRows, first.globalCols) + " over " +
                                    std::to_string(first.numProcs) + " processes and " +
                                    shapeText(second.globalRows, second.globalCols) + " over " +
                                    std::to_string(second.numProcs) + ", not distributed alike.";
        if (second.globalRows < first.globalRows ||
            (second.globalRows == first.globalRows && second.globalCols < first.globalCols)) {
            throw std::out_of_range(message);
        }
        throw std::invalid_argument(message);
    }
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

double* DistributedMatrix::localElements() { return storageOf(localData).data(); }

const double* DistributedMatrix::localElements() const { return localData.getData().data(); }

DistributedMatrix& DistributedMatrix::transform(
    const std::function<double(int row, int globalCol, double value)>& f) {
    double* element = storageOf(localData).data();
    for (int i = 0; i < globalRows; ++i) {
        for (int localCol = 0; localCol < localCols; ++localCol) {
            *element = f(i, colOffset + localCol, *element);
            ++element;
        }
    }
    return *this;
}

std::vector<double> DistributedMatrix::rowSums() const {
    const char* operation = "rowSums";
    const MPI_Comm privateComm = privateOf(comm, operation);
    agreement::Collective collective(operation, privateComm);
    std::vector<double> sums;
    collective.run([&] {
        requireCommSize(numProcs, comm, operation, "the matrix");
        sums.assign(static_cast<std::size_t>(globalRows), 0.0);
    });
    collective.check({{"rows", globalRows}, {"columns", globalCols}, {"processes", numProcs}});
    // Each row's running sum from the previous process, which holds the columns before this one's,
    // goes on over this process's columns in ascending order to the next: the sequential sum, at
    // every process count. The last process then holds the sums and gives them to all.
    constexpr int sumsTag = 23;
    if (rank > 0) {
        collective.call(MPI_Recv(sums.data(), globalRows, MPI_DOUBLE, rank - 1, sumsTag,
                                 privateComm, MPI_STATUS_IGNORE),
                        "MPI_Recv");
    }
    const double* element = localData.getData().data();
    for (int i = 0; i < globalRows; ++i) {
        double sum = sums[static_cast<std::size_t>(i)];
        for (int localCol = 0; localCol < localCols; ++localCol) {
            sum += *element++;
        }
        sums[static_cast<std::size_t>(i)] = sum;
    }
    if (rank + 1 < numProcs) {
        collective.call(
            MPI_Send(sums.data(), globalRows, MPI_DOUBLE, rank + 1, sumsTag, privateComm),
            "MPI_Send");
    }
    collective.call(MPI_Bcast(sums.data(), globalRows, MPI_DOUBLE, numProcs - 1, privateComm),
                    "MPI_Bcast");
    collective.settle();
    return sums;
}

DistributedMatrix DistributedMatrix::columnSums() const {
    DistributedMatrix result(1, globalCols, numProcs, rank, comm);
    // Each column's sum over the rows in ascending order, from the +0.0 the block starts with.
    double* const sums = storageOf(result.localData).data();
    const double* element = localData.getData().data();
    for (int i = 0; i < globalRows; ++i) {
        for (int localCol = 0; localCol < localCols; ++localCol) {
            sums[localCol] += *element++;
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
    // Each element sums over a's columns against b's rows: they must be as many. More columns in
    // a would read rows that b lacks, and is out of range as that read would be.
    if (depth != b.globalRows) {
        const std::string message =
            "multiply: a " + shapeText(r, depth) + " matrix cannot multiply a " +
            shapeText(b.globalRows, b.globalCols) + " one: " + std::to_string(depth) +
            " columns against " + std::to_string(b.globalRows) + " rows.";
        if (depth > b.globalRows) {
            throw std::out_of_range(message);
        }
        throw std::invalid_argument(message);
    }
    requireBlockFits(r, b.globalCols, b.numProcs, b.rank, "multiply");
    // The result takes b's partition and communicator.
    DistributedMatrix result(r, b.numCols(), b.numProcs, b.rank, b.comm);
    if (r == 0 || b.localCols == 0) {
        return result;
    }
    dense::multiply(r, b.localCols, depth, a.getData().data(), depth, b.localData.getData().data(),
                    b.localCols, 1, storageOf(result.localData).data(), b.localCols,
                    dense::Start::Zero);
    return result;
}

void sync_matrix(Matrix* matrix, int /*unused*/, int root, MPI_Comm comm) {
    const char* operation = "sync_matrix";
    requireCommunicator(comm, operation);
    const MPI_Comm privateComm = privateOf(comm, operation);
    agreement::Collective collective(operation, privateComm);
    const int rows = matrix != nullptr ? matrix->numRows() : 0;
    const int cols = matrix != nullptr ? matrix->numCols() : 0;
    collective.run([&] {
        if (matrix == nullptr) {
            collective.refuseArguments("passed a null matrix");
        }
    });
    collective.check({{"root", root}, {"rows", rows}, {"columns", cols}});
    requireRoot(root, comm, operation);
    std::vector<double>& elements = storageOf(*matrix);
    collective.call(MPI_Bcast(elements.data(), rows * cols, MPI_DOUBLE, root, privateComm),
                    "MPI_Bcast");
    collective.settle();
}

void sync_matrix(Matrix* matrix, int unused, int root) {
    sync_matrix(matrix, unused, root, MPI_COMM_WORLD);
}

// The products with a chosen order of the sums.

Matrix DistributedMatrix::multiplyTransposed(const DistributedMatrix& other, SumOrder order) const {
    Matrix result(0, 0);
    multiplyTransposed(other, result, order);
    return result;
}

void DistributedMatrix::multiplyTransposed(const DistributedMatrix& other, Matrix& result,
                                           SumOrder order) const {
    const char* operation = "multiplyTransposed";
    communicatorcontext::Context& context = communicatorcontext::of(comm, operation);
    const MPI_Comm privateComm = context.privateComm;
    agreement::Collective collective(operation, privateComm);
    const bool ascending = order == SumOrder::Ascending;
    const std::size_t elements = static_cast<std::size_t>(globalRows) * other.globalRows;
    product::Operands operands = {globalRows,
                                  other.globalRows,
                                  globalCols,
                                  localCols,
                                  colOffset,
                                  rank,
                                  numProcs,
                                  localData.getData().data(),
                                  other.localData.getData().data(),
                                  false};

    // Everything that can fail on this process, before the first message: the operands, the
    // kernel, the plan of the ascending order's pipeline, the reduction's setting, the result's
    // storage (reserved: its shape and elements stay as they were until the check has passed).
    std::unique_ptr<pipeline::Plan> plan;
    bool wantsWindow = false;
    collective.run([&] {
        checkProductOperands(other, operation, true);
        // The kernel and its buffer for the largest local product of any path.
        dense::prepare(globalRows, other.globalRows, globalCols);
        if (numProcs != 1) {
            if (!context.reductionReady) {
                wantsWindow = prepareReduction(context, numProcs);
            }
            // The pipeline, for wherever the rows split does not take the product.
            if (ascending) {
                plan = pipeline::makePlan(operands);
            }
        }
        detail::MatrixStorage::reserve(result, elements);
    });
    // Then the argument check; it also tells whether every process passed this matrix as other.
    const bool sameEverywhere =
        checkProductArguments(collective, operation, globalRows, globalCols, other.globalRows,
                              other.globalCols, numProcs, order, &other == this);

    // The first product on the communicator sets up its reduction, and all agree that all did.
    const bool alone = numProcs == 1;
    if (!alone && !context.reductionReady) {
        setUpReduction(context, wantsWindow, collective);
    }

    // The paths that write every element in place take the result in the product's shape; the
    // rows split copies it in by itself, in one pass.
    std::vector<double>& storage = storageOf(result);
    const auto giveShape = [&] {
        storage.resize(elements);
        detail::MatrixStorage::setShape(result, globalRows, other.globalRows);
    };
    if (alone) {
        // One process holds both operands whole: their dense product, in either order.
        operands.gram = &other == this;
        giveShape();
        alone::multiply(operands, storage.data());
        collective.settle();
        return;
    }
    // A Gram product only where every process passed this matrix as other: one path for all.
    operands.gram = sameEverywhere;
    const product::Path path = product::choosePath(context.node, globalRows, other.globalRows,
                                                   globalCols, ascending, operands.gram);
    // Where the window of the rows cannot be had, the path of the other split.
    if (path == product::Path::Rows && rowsplit::multiply(operands, storage, context.node,
                                                          context.rows, privateComm, collective)) {
        detail::MatrixStorage::setShape(result, globalRows, other.globalRows);
        collective.settle();
        return;
    }
    giveShape();
    if (ascending) {
        pipeline::multiply(operands, *plan, storage.data(), privateComm, collective);
    } else if (path == product::Path::Allreduce ||
               !windowsum::multiply(operands, storage.data(), context.node, context.sums,
                                    privateComm, collective)) {
        allreduce::multiply(operands, storage.data(), privateComm, collective);
    }
    collective.settle();
}

DistributedMatrix DistributedMatrix::multiplyTransposedDistributed(const DistributedMatrix& other,
                                                                   SumOrder order) const {
    const char* operation = "multiplyTransposedDistributed";
    communicatorcontext::Context& context = communicatorcontext::of(comm, operation);
    const MPI_Comm privateComm = context.privateComm;
    agreement::Collective collective(operation, privateComm);
    const bool ascending = order == SumOrder::Ascending;
    product::Operands operands = {globalRows,
                                  other.globalRows,
                                  globalCols,
                                  localCols,
                                  colOffset,
                                  rank,
                                  numProcs,
                                  localData.getData().data(),
                                  other.localData.getData().data(),
                                  false};

    // Everything that can fail on this process, before the first message: the operands, the
    // reduction's setting (which decides the order of the sums), the chain's plan with the
    // kernel and its buffers, and the result's block.
    std::unique_ptr<distributedresult::Plan> plan;
    std::unique_ptr<DistributedMatrix> result;
    bool wantsWindow = false;
    collective.run([&] {
        checkProductOperands(other, operation, false);
        if (numProcs != 1 && !context.reductionReady) {
            wantsWindow = prepareReduction(context, numProcs);
        }
        plan = distributedresult::makePlan(operands);
        DistributedMatrix made(globalRows, other.globalRows, numProcs, rank, comm);
        result = std::make_unique<DistributedMatrix>(std::move(made));
    });
    // Then the argument check; it also tells whether every process passed this matrix as other.
    const bool sameEverywhere =
        checkProductArguments(collective, operation, globalRows, globalCols, other.globalRows,
                              other.globalCols, numProcs, order, &other == this);
    if (numProcs != 1 && !context.reductionReady) {
        setUpReduction(context, wantsWindow, collective);
    }

    // The order of the sums that multiplyTransposed(other, order) takes on this communicator:
    // one sum over all columns in ascending order (Ascending, one process, the rows split of one
    // node), each node's so and then the node sums (the rows split across nodes), or the partial
    // products added in rank order, by node across nodes (the window; also in place of the MPI
    // library's order, which no chain reproduces).
    operands.gram = sameEverywhere;
    distributedresult::Fold fold = distributedresult::Fold::Continue;
    const std::vector<int>* groups = nullptr;
    if (numProcs != 1 && !ascending) {
        const product::Path path = product::choosePath(context.node, globalRows, other.globalRows,
                                                       globalCols, false, operands.gram);
        if (path != product::Path::Rows) {
            fold = distributedresult::Fold::AddPartials;
        }
        if (path != product::Path::Allreduce && context.node.acrossNodes) {
            groups = &context.node.nodeLeaderOf;
        }
    }
    distributedresult::multiply(operands, *plan, fold, groups, storageOf(result->localData).data(),
                                privateComm, collective);
    collective.settle();
    return std::move(*result);
}

namespace {

const char* reductionName(node::Reduction reduction) {
    return reduction == node::Reduction::SharedWindow ? "shared" : "allreduce";
}

// The node's view of comm's context as the first product or query sets it up.
const node::Context& readyReduction(MPI_Comm comm, const char* operation) {
    requireCommunicator(comm, operation);
    communicatorcontext::Context& context = communicatorcontext::of(comm, operation);
    if (!context.reductionReady) {
        agreement::Collective collective(operation, context.privateComm);
        bool wantsWindow = false;
        collective.run([&] { wantsWindow = prepareReduction(context, commSize(comm)); });
        collective.check({});
        setUpReduction(context, wantsWindow, collective);
    }
    return context.node;
}

}  // namespace

const char* reductionPath(MPI_Comm comm) {
    return reductionName(readyReduction(comm, "reductionPath").reduction);
}

std::string reductionPathReason(MPI_Comm comm) {
    return readyReduction(comm, "reductionPathReason").fallbackReason;
}

const char* productPath(const DistributedMatrix& a, const DistributedMatrix& b, SumOrder order) {
    const MPI_Comm comm = a.communicator();
    if (commSize(comm) == 1) {
        return "rows";
    }
    return product::pathName(product::choosePath(readyReduction(comm, "productPath"), a.numRows(),
                                                 b.numRows(), a.numCols(),
                                                 order == SumOrder::Ascending, &a == &b));
}

}  // namespace distmatrix
