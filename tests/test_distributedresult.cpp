// The transposed product left distributed, under mpiexec at several process counts: its gathered
// result against the whole form's bits, in both orders and for Gram products, and its refusals.
// Before a collective only EXPECT_* is used, so that no rank leaves a test early.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <mpi.h>

#include <gtest/gtest.h>

#include "defined_product.h"
#include "distributedmatrix.h"
#include "matrix.h"
#include "mpi_support.h"
#include "test_support.h"

namespace {

// A quiet NaN with the given payload, so that a mirror that takes the wrong element shows.
double nanWithPayload(std::uint64_t payload) {
    const std::uint64_t bits = 0x7ff8000000000000ULL | payload;
    double value = 0.0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Random values with NaNs of two payloads in one column (where a Gram product's (i, j) and (j, i)
// take different payloads), infinities, -0.0 (whose sums with +0.0 show an order that starts
// elsewhere) and terms that cancel (1, 1e16, -1e16: their order decides between 0 and 1).
Matrix withSpecials(int rows, int cols, std::mt19937& gen) {
    Matrix m = randomMatrix(rows, cols, gen);
    if (rows < 3 || cols < 3) {
        return m;
    }
    m.set(0, 1, nanWithPayload(5));
    m.set(rows - 1, 1, nanWithPayload(9));
    m.set(1, 2, std::numeric_limits<double>::infinity());
    m.set(rows / 2, cols - 1, -0.0);
    for (int j = 0; j < cols; ++j) {
        m.set(rows - 2, j, -0.0);
    }
    const double cancelling[] = {1.0, 1e16, -1e16};
    for (int k = 0; k < 3; ++k) {
        m.set(rows - 1, k, cancelling[k]);
    }
    return m;
}

// a * b^T as the partial products of the processes over their own column blocks, each from +0.0
// in ascending k, added in rank order, p0 + p1 + ...: the distributed form's order on the
// "allreduce" path. A Gram product's upper triangle mirrors the lower.
Matrix rankOrderProduct(const Matrix& a, const Matrix& b, int processes, bool gram) {
    Matrix total(a.numRows(), b.numRows());
    const DistributedMatrix split(Matrix(0, a.numCols()), processes);
    for (int p = 0; p < processes; ++p) {
        Matrix blockA(a.numRows(), 0);
        Matrix blockB(b.numRows(), 0);
        int first = a.numCols();
        int count = 0;
        for (int globalCol = 0; globalCol < a.numCols(); ++globalCol) {
            if (split.ownerProcess(globalCol) == p) {
                first = std::min(first, globalCol);
                ++count;
            }
        }
        blockA = Matrix(a.numRows(), count);
        blockB = Matrix(b.numRows(), count);
        for (int k = 0; k < count; ++k) {
            for (int i = 0; i < a.numRows(); ++i) {
                blockA.set(i, k, a.get(i, first + k));
            }
            for (int j = 0; j < b.numRows(); ++j) {
                blockB.set(j, k, b.get(j, first + k));
            }
        }
        const Matrix partial = referenceProduct(blockA, blockB.transpose());
        for (int i = 0; i < total.numRows(); ++i) {
            for (int j = 0; j < total.numCols(); ++j) {
                total.set(i, j, p == 0 ? partial.get(i, j) : total.get(i, j) + partial.get(i, j));
            }
        }
    }
    if (gram) {
        for (int i = 0; i < total.numRows(); ++i) {
            for (int j = i + 1; j < total.numCols(); ++j) {
                total.set(i, j, total.get(j, i));
            }
        }
    }
    return total;
}

// Every process's block has its partition's shape.
void expectPartitionedLike(const DistributedMatrix& result, int rows, int cols) {
    EXPECT_EQ(result.numRows(), rows);
    EXPECT_EQ(result.numCols(), cols);
    const ColumnBlock mine = DistributedMatrix::columnBlock(cols, result.communicator());
    EXPECT_EQ(result.getLocalData().numRows(), rows);
    EXPECT_EQ(result.getLocalData().numCols(), mine.count);
    EXPECT_EQ(result.globalColIndex(0), mine.offset);
}

// rows of a, rows of b, columns of both. Square, wide and tall results; more processes than
// columns and than result columns (at 3 to 5 processes); no elements; no columns; and results
// that take several tiles per block (300 x 300 from 2 processes on, 200 x 530 beside them).
struct Shape {
    int rowsA, rowsB, cols;
};
const Shape shapes[] = {{1, 1, 1},    {3, 2, 1},      {37, 37, 29},  {5, 40, 61},
                        {140, 7, 33}, {0, 0, 4},      {4, 3, 0},     {0, 6, 3},
                        {6, 6, 2},    {300, 300, 40}, {200, 530, 17}};

TEST(DistributedResult, HasTheBitsOfTheWholeFormInBothOrdersAndForGramProducts) {
    const int size = worldSize();
    const bool libraryOrder = std::strcmp(reductionPath(), "allreduce") == 0;
    std::mt19937 gen(4096);
    for (const Shape& shape : shapes) {
        const Matrix a = withSpecials(shape.rowsA, shape.cols, gen);
        const Matrix b = withSpecials(shape.rowsB, shape.cols, gen);
        const DistributedMatrix distA = DistributedMatrix::fromWhole(a);
        const DistributedMatrix distB = DistributedMatrix::fromWhole(b);
        for (const SumOrder order : {SumOrder::Partials, SumOrder::Ascending}) {
            for (const bool gram : {false, true}) {
                if (gram && shape.rowsA != shape.rowsB) {
                    continue;
                }
                const DistributedMatrix& other = gram ? distA : distB;
                SCOPED_TRACE(std::to_string(shape.rowsA) + "x" + std::to_string(shape.cols) +
                             " times (" + std::to_string(shape.rowsB) + "x" +
                             std::to_string(shape.cols) + ")^T" + (gram ? ", Gram" : "") +
                             (order == SumOrder::Ascending ? ", Ascending" : ", Partials") +
                             " on " + productPath(distA, other, order));
                const DistributedMatrix result = distA.multiplyTransposedDistributed(other, order);
                expectPartitionedLike(result, shape.rowsA, shape.rowsB);
                const Matrix gathered = result.gather();
                if (libraryOrder && order == SumOrder::Partials && size > 1) {
                    // The whole form adds in the MPI library's order here; this form in rank
                    // order, which the values with NaNs and cancelling terms pin down.
                    expectBitIdentical(gathered, rankOrderProduct(a, gram ? a : b, size, gram));
                } else {
                    expectBitIdentical(gathered, distA.multiplyTransposed(other, order));
                }
            }
        }
    }
}

// The default order is Partials.
TEST(DistributedResult, DefaultsToPartials) {
    std::mt19937 gen(77);
    const DistributedMatrix a = DistributedMatrix::fromWhole(withSpecials(9, 13, gen));
    const DistributedMatrix b = DistributedMatrix::fromWhole(withSpecials(7, 13, gen));
    expectBitIdentical(a.multiplyTransposedDistributed(b).gather(),
                       a.multiplyTransposedDistributed(b, SumOrder::Partials).gather());
}

TEST(DistributedResult, RefusesWhatTheWholeFormRefusesNamingItself) {
    const int size = worldSize();
    const int rank = worldRank();
    const DistributedMatrix a = DistributedMatrix::fromWhole(positional(6, 4));
    const DistributedMatrix fewerColumns = DistributedMatrix::fromWhole(positional(6, 3));
    EXPECT_EQ(
        messageOf<std::invalid_argument>([&] { a.multiplyTransposedDistributed(fewerColumns); }),
        "multiplyTransposedDistributed: the operands are 6x4 and 6x3, with different "
        "column counts.");
    // Another communicator, with the same processes.
    MPI_Comm duplicate = MPI_COMM_NULL;
    MPI_Comm_dup(MPI_COMM_WORLD, &duplicate);
    {
        const DistributedMatrix onDuplicate =
            DistributedMatrix::fromWhole(positional(6, 4), duplicate);
        EXPECT_EQ(
            messageOf<std::invalid_argument>([&] { a.multiplyTransposedDistributed(onDuplicate); }),
            "multiplyTransposedDistributed: rank 0: the operands live on different "
            "communicators.");
    }
    MPI_Comm_free(&duplicate);
    // Operands without columns whose result block would exceed an int's count of elements; the
    // whole result of smaller ones may, where the blocks fit (not run: it needs gigabytes).
    const DistributedMatrix tall = DistributedMatrix::fromWhole(Matrix(250000, 0));
    EXPECT_EQ(messageOf<std::length_error>([&] { tall.multiplyTransposedDistributed(tall); }),
              "multiplyTransposedDistributed: rank 0: the 250000x" +
                  std::to_string(250000 / size + (size > 1 && 250000 % size > 0 ? 1 : 0)) +
                  " block of a 250000x250000 matrix over " + std::to_string(size) +
                  " processes has more elements than an int counts.");
    if (size > 1) {
        // Shapes and orders that differ between processes.
        const DistributedMatrix rowsDiffer =
            DistributedMatrix::fromWhole(positional(rank == 0 ? 6 : 7, 4));
        EXPECT_EQ(
            messageOf<std::invalid_argument>([&] { a.multiplyTransposedDistributed(rowsDiffer); }),
            "multiplyTransposedDistributed: rank 1 passed other's rows = 7, where rank 0 "
            "passed other's rows = 6.");
        const SumOrder order = rank == size - 1 ? SumOrder::Ascending : SumOrder::Partials;
        EXPECT_EQ(
            messageOf<std::invalid_argument>([&] { a.multiplyTransposedDistributed(a, order); }),
            "multiplyTransposedDistributed: rank " + std::to_string(size - 1) +
                " passed sum order = 1, where rank 0 passed sum order = 0.");
    }
    // Still in step.
    expectBitIdentical(a.multiplyTransposedDistributed(a, SumOrder::Ascending).gather(),
                       referenceProduct(positional(6, 4), positional(6, 4).transpose()));
}

}  // namespace
