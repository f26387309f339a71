// The distributed matrix under mpiexec at several process counts. Every rank checks its own
// block; failures are tagged with the rank by the shared MPI test main. Before a collective only
// EXPECT_* is used, so that no rank leaves a test early and strands the others.
#include "distributedmatrix.h"

#include <mpi.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>

#include "matrix.h"

namespace {

int worldRank() {
    int rank = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    return rank;
}

int worldSize() {
    int size = 0;
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    return size;
}

// Element (i, j) is 1000 i + j, so each rank can check its block without gathering.
Matrix positional(int rows, int cols) {
    Matrix m(rows, cols);
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < cols; ++j) {
            m.set(i, j, 1000.0 * i + j);
        }
    }
    return m;
}

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Reports the first few differing positions with both values.
void expectBitIdentical(const Matrix& got, const Matrix& expected) {
    EXPECT_EQ(got.numRows(), expected.numRows());
    EXPECT_EQ(got.numCols(), expected.numCols());
    if (got.numRows() != expected.numRows() || got.numCols() != expected.numCols()) {
        return;
    }
    int reported = 0;
    for (int i = 0; i < got.numRows() && reported < 5; ++i) {
        for (int j = 0; j < got.numCols() && reported < 5; ++j) {
            if (!sameBits(got.get(i, j), expected.get(i, j))) {
                ADD_FAILURE() << "element (" << i << ", " << j << "): " << got.get(i, j)
                              << " instead of " << expected.get(i, j);
                ++reported;
            }
        }
    }
}

std::string exceptionMessage(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::out_of_range& e) {
        return e.what();
    }
    return "(no std::out_of_range)";
}

TEST(Partition, BlocksFollowTheRuleForEveryProcessCount) {
    // Column counts below, at and above the process count, and ones it does not divide.
    const int columnCounts[] = {0, 1, 2, 3, 7, 10, 256};
    const int rank = worldRank();
    const int size = worldSize();
    for (int cols : columnCounts) {
        const DistributedMatrix d(positional(3, cols), size);
        const int base = cols / size;
        const int rem = cols % size;
        const int expectedCount = base + (rank < rem ? 1 : 0);
        const int expectedStart = rank * base + (rank < rem ? rank : rem);
        EXPECT_EQ(d.numRows(), 3);
        EXPECT_EQ(d.numCols(), cols);
        EXPECT_EQ(d.getLocalData().numRows(), 3);
        EXPECT_EQ(d.getLocalData().numCols(), expectedCount) << cols << " columns";
        for (int i = 0; i < 3; ++i) {
            for (int localCol = 0; localCol < expectedCount; ++localCol) {
                EXPECT_EQ(d.getLocalData().get(i, localCol), 1000.0 * i + expectedStart + localCol);
            }
        }

        // The blocks of all ranks cover every column exactly once.
        int total = 0;
        const int mine = d.getLocalData().numCols();
        MPI_Allreduce(&mine, &total, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
        EXPECT_EQ(total, cols);
    }
}

TEST(Partition, WorkedExamples) {
    // A partition may be computed for any process count on a rank inside it, so rank 0 can check
    // the published examples alone.
    if (worldRank() != 0) {
        return;
    }
    const struct {
        int cols, procs, count, offset;
    } cases[] = {{10, 4, 3, 0}, {256, 3, 86, 0}, {3, 5, 1, 0}, {0, 2, 0, 0}};
    for (const auto& c : cases) {
        const DistributedMatrix d(Matrix(2, c.cols), c.procs);
        EXPECT_EQ(d.getLocalData().numCols(), c.count);
        EXPECT_EQ(d.globalColIndex(0), c.offset);
    }
}

TEST(Partition, RejectsProcessCountsThatLeaveThisRankOut) {
    const int rank = worldRank();
    const Matrix m = positional(2, 4);
    EXPECT_THROW(DistributedMatrix(m, 0), std::invalid_argument);
    EXPECT_THROW(DistributedMatrix(m, -3), std::invalid_argument);
    if (rank > 0) {
        EXPECT_THROW(DistributedMatrix(m, rank), std::invalid_argument);
    }
    EXPECT_NO_THROW(DistributedMatrix(m, rank + 1));
}

TEST(ElementAccess, OwnedColumnsOnlyWithTheFixedMessage) {
    const int size = worldSize();
    DistributedMatrix d(positional(3, 10), size);
    const Matrix& local = d.getLocalData();
    const int first = d.globalColIndex(0);
    const int count = local.numCols();

    if (count > 0) {
        const int last = first + count - 1;
        EXPECT_EQ(d.get(2, first), 2000.0 + first);
        EXPECT_EQ(d.get(0, last), 0.0 + last);
        d.set(1, last, -5.0);
        EXPECT_EQ(d.get(1, last), -5.0);
        EXPECT_EQ(local.get(1, count - 1), -5.0);
        // A row outside the matrix is caught by the local block's index check.
        EXPECT_THROW(d.get(3, last), std::out_of_range);
    }
    for (int col : {first - 1, first + count, -1, 10}) {
        if (col >= first && col < first + count) {
            continue;
        }
        EXPECT_EQ(exceptionMessage([&] { d.get(0, col); }), "Out of range.") << "column " << col;
        EXPECT_EQ(exceptionMessage([&] { d.set(0, col, 1.0); }), "Out of range.");
    }

    // A copy is independent and describes the same block.
    DistributedMatrix copy(d);
    EXPECT_EQ(copy.globalColIndex(0), first);
    EXPECT_EQ(copy.getLocalData().numCols(), count);
    if (count > 0) {
        copy.set(0, first, 42.0);
        EXPECT_EQ(d.get(0, first), 1000.0 * 0 + first);
    }
}

TEST(MultiplyTransposed, EqualsTheSequentialProduct) {
    const int size = worldSize();
    // Shapes: a wide pair, square, no rows in the first operand, no columns at all, fewer columns
    // than processes, and column counts the process count does not divide. Whole numbers keep every
    // sum exact, so the order in which MPI adds the partial products does not matter.
    const struct {
        int rowsA, rowsB, cols;
    } cases[] = {{3, 5, 10}, {6, 6, 6}, {0, 4, 5}, {4, 3, 0}, {2, 2, 1}, {7, 5, 13}, {1, 1, 3}};
    for (const auto& c : cases) {
        const Matrix a = positional(c.rowsA, c.cols);
        Matrix b(c.rowsB, c.cols);
        for (int i = 0; i < c.rowsB; ++i) {
            for (int j = 0; j < c.cols; ++j) {
                b.set(i, j, 3.0 * i - j + 1);
            }
        }
        const DistributedMatrix distA(a, size);
        const DistributedMatrix distB(b, size);
        const Matrix result = distA.multiplyTransposed(distB);
        SCOPED_TRACE(std::to_string(c.rowsA) + "x" + std::to_string(c.cols) + " times (" +
                     std::to_string(c.rowsB) + "x" + std::to_string(c.cols) + ")^T");
        expectBitIdentical(result, a * b.transpose());
    }
}

TEST(MultiplyTransposed, ThrowsOnEveryRankBeforeCommunicating) {
    const int size = worldSize();
    const int rank = worldRank();
    // Split over more processes than the job has: the rank check passes, the collective refuses.
    const DistributedMatrix wider(positional(2, 6), size + 1);
    EXPECT_THROW(wider.multiplyTransposed(wider), std::invalid_argument);
    if (size > 1 && rank == 0) {
        // A smaller count that still contains rank 0; the other ranks have no such object.
        const DistributedMatrix narrower(positional(2, 6), 1);
        EXPECT_THROW(narrower.multiplyTransposed(narrower), std::invalid_argument);
    }

    // A result of 50000 x 50000 elements exceeds the int range; the operands hold no columns, so
    // they are cheap to build.
    const DistributedMatrix tall(Matrix(50000, 0), size);
    EXPECT_THROW(tall.multiplyTransposed(tall), std::length_error);

    // Every rank is still in step: a collective afterwards completes.
    const DistributedMatrix ok(positional(2, 3), size);
    expectBitIdentical(ok.multiplyTransposed(ok), positional(2, 3) * positional(2, 3).transpose());
}

// The distributed products on the blocked kernel. Every rank builds the same operands from one
// fixed seed.

// Doubles with random signs, exponents and all fraction bits in use: sums of them depend on the
// order of the additions.
Matrix randomMatrix(int rows, int cols, std::mt19937& gen) {
    std::uniform_real_distribution<double> fraction(1.0, 2.0);
    std::uniform_int_distribution<int> exponent(-20, 20);
    std::bernoulli_distribution negative(0.5);
    Matrix m(rows, cols);
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < cols; ++j) {
            const double x = std::ldexp(fraction(gen), exponent(gen));
            m.set(i, j, negative(gen) ? -x : x);
        }
    }
    return m;
}

// Small whole numbers: every sum of their products is exact, so in any order.
Matrix wholeNumberMatrix(int rows, int cols, std::mt19937& gen) {
    std::uniform_int_distribution<int> value(-50, 50);
    Matrix m(rows, cols);
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < cols; ++j) {
            m.set(i, j, value(gen));
        }
    }
    return m;
}

// m with every column outside [first, first + count) set to zero.
Matrix keepColumns(Matrix m, int first, int count) {
    for (int i = 0; i < m.numRows(); ++i) {
        for (int j = 0; j < m.numCols(); ++j) {
            if (j < first || j >= first + count) {
                m.set(i, j, 0.0);
            }
        }
    }
    return m;
}

struct DistributedShape {
    int rowsA, rowsB, cols;
};

// Column counts below and above the process count, ones it does not divide, and sizes above the
// kernel's register tile (6 x 8) and inner block (256).
const DistributedShape distributedShapes[] = {{0, 3, 7},    {3, 0, 7},   {4, 5, 0},    {1, 1, 1},
                                              {1, 9, 2},    {9, 1, 3},   {7, 13, 5},   {13, 7, 31},
                                              {37, 41, 53}, {6, 8, 600}, {50, 17, 259}};

TEST(DistributedProduct, MultiplyTransposedEqualsTheDenseProductOfTheGatheredOperands) {
    const int size = worldSize();
    std::mt19937 gen(4242);
    for (const DistributedShape& shape : distributedShapes) {
        SCOPED_TRACE(std::to_string(shape.rowsA) + "x" + std::to_string(shape.cols) + " times (" +
                     std::to_string(shape.rowsB) + "x" + std::to_string(shape.cols) + ")^T");
        // Whole numbers over all columns: the reduction adds exact partial products, so its
        // order, which is the MPI library's, cannot show.
        {
            const DistributedMatrix a(wholeNumberMatrix(shape.rowsA, shape.cols, gen), size);
            const DistributedMatrix b(wholeNumberMatrix(shape.rowsB, shape.cols, gen), size);
            const Matrix product = a.multiplyTransposed(b);
            const Matrix wholeA = a.gather();
            const Matrix wholeB = b.gather();
            expectBitIdentical(product, wholeA * wholeB.transpose());
        }
        // Values whose sums depend on the order, held in the columns of one rank only and zero
        // elsewhere. The other ranks' partial products are then +0.0 exactly, adding +0.0 changes
        // no sum (none is -0.0: each starts at +0.0), and the dense product adds the zero
        // columns' +-0.0 products without effect: the result must match bit for bit, at any
        // process count and whatever the order of the reduction. Each rank takes its turn.
        for (int owner = 0; owner < size; ++owner) {
            const DistributedMatrix probe(Matrix(0, shape.cols), size);
            int first = 0;
            int count = 0;
            if (worldRank() == owner) {
                first = probe.globalColIndex(0);
                count = probe.getLocalData().numCols();
            }
            MPI_Bcast(&first, 1, MPI_INT, owner, MPI_COMM_WORLD);
            MPI_Bcast(&count, 1, MPI_INT, owner, MPI_COMM_WORLD);
            const Matrix denseA =
                keepColumns(randomMatrix(shape.rowsA, shape.cols, gen), first, count);
            const Matrix denseB =
                keepColumns(randomMatrix(shape.rowsB, shape.cols, gen), first, count);
            const DistributedMatrix a(denseA, size);
            const DistributedMatrix b(denseB, size);
            const Matrix product = a.multiplyTransposed(b);
            expectBitIdentical(product, a.gather() * b.gather().transpose());
        }
    }
}

TEST(DistributedProduct, MultiplyEqualsTheDenseProductColumnByColumn) {
    const int size = worldSize();
    std::mt19937 gen(977);
    const double inf = std::numeric_limits<double>::infinity();
    for (const DistributedShape& shape : distributedShapes) {
        // a is rowsA x rowsB, b is rowsB x cols; a few infinities and signed zeros in b.
        const Matrix a = randomMatrix(shape.rowsA, shape.rowsB, gen);
        Matrix denseB = randomMatrix(shape.rowsB, shape.cols, gen);
        if (shape.rowsB > 1 && shape.cols > 2) {
            denseB.set(0, 1, inf);
            denseB.set(1, 2, -0.0);
        }
        const DistributedMatrix b(denseB, size);
        const DistributedMatrix product = multiply(a, b);
        const Matrix expected = a * denseB;
        SCOPED_TRACE(std::to_string(shape.rowsA) + "x" + std::to_string(shape.rowsB) + " times " +
                     std::to_string(shape.rowsB) + "x" + std::to_string(shape.cols));
        // Each rank checks its own columns; the gathered result must be the dense product too.
        const Matrix& block = product.getLocalData();
        EXPECT_EQ(block.numRows(), shape.rowsA);
        EXPECT_EQ(block.numCols(), b.getLocalData().numCols());
        EXPECT_EQ(product.globalColIndex(0), b.globalColIndex(0));
        for (int i = 0; i < block.numRows(); ++i) {
            for (int localCol = 0; localCol < block.numCols(); ++localCol) {
                const int globalCol = product.globalColIndex(localCol);
                EXPECT_TRUE(sameBits(block.get(i, localCol), expected.get(i, globalCol)))
                    << "(" << i << ", " << globalCol << "): " << block.get(i, localCol)
                    << " instead of " << expected.get(i, globalCol);
            }
        }
        expectBitIdentical(product.gather(), expected);
    }
}

TEST(DistributedProduct, MultiplyWithMismatchedShapes) {
    const int size = worldSize();
    std::mt19937 gen(31);
    const Matrix denseB = randomMatrix(4, 7, gen);
    const DistributedMatrix b(denseB, size);
    const bool holdsColumns = b.getLocalData().numCols() > 0;

    // More columns in a than rows in b: out of range wherever the block of b is not empty, and
    // only there; with no rows in a there is no sum to start.
    const Matrix wide = randomMatrix(3, 5, gen);
    if (holdsColumns) {
        EXPECT_THROW(multiply(wide, b), std::out_of_range);
    } else {
        EXPECT_NO_THROW(multiply(wide, b));
    }
    EXPECT_NO_THROW(multiply(Matrix(0, 5), b));

    // Fewer columns: the sums run over a's columns and the first rows of b only.
    const Matrix narrow = randomMatrix(3, 2, gen);
    Matrix firstRows(2, 7);
    for (int k = 0; k < 2; ++k) {
        for (int j = 0; j < 7; ++j) {
            firstRows.set(k, j, denseB.get(k, j));
        }
    }
    expectBitIdentical(multiply(narrow, b).gather(), narrow * firstRows);

    // No columns at all: every element is +0.0, even against infinities in b.
    Matrix infinite(4, 7);
    infinite.fill(std::numeric_limits<double>::infinity());
    expectBitIdentical(multiply(Matrix(3, 0), DistributedMatrix(infinite, size)).gather(),
                       Matrix(3, 7));
}

}  // namespace
