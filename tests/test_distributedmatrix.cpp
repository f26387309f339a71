// The distributed matrix under mpiexec at several process counts. Every rank checks its own
// block; failures are tagged with the rank by the shared MPI test main. Before a collective only
// EXPECT_* is used, so that no rank leaves a test early and strands the others.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <mpi.h>

#include <gtest/gtest.h>

#include "defined_product.h"
#include "distributedmatrix.h"
#include "matrix.h"
#include "mpi_support.h"
#include "product/rowsplit.h"
#include "product/windowsum.h"
#include "settings.h"
#include "test_support.h"

namespace {

// Values with many significant bits, so that every rounding shows in the result.
Matrix irregular(int rows, int cols, double seed) {
    Matrix m(rows, cols);
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < cols; ++j) {
            m.set(i, j, std::sin(seed + i * cols + j) * 3.7);
        }
    }
    return m;
}

struct Shape {
    int rows, cols;
};

std::string describe(const Shape& shape) {
    return std::to_string(shape.rows) + "x" + std::to_string(shape.cols);
}

// Uneven splits at most process counts, more processes than columns, no rows, no columns, one
// row, one column, square, tall and wide.
const Shape distributedShapes[] = {{4, 7}, {3, 2}, {2, 1}, {0, 5}, {0, 0}, {3, 0},
                                   {1, 6}, {6, 1}, {5, 5}, {9, 3}, {3, 13}};

// The column count of each rank's block, written out for 1 to 5 processes, the counts the tests
// run at: the first cols % procs ranks hold one column more than the others, and the blocks follow
// each other in rank order. Column counts below, at and above the process count, and ones it does
// not divide.
const struct PartitionRow {
    int cols;
    std::vector<std::vector<int>> counts;  // counts[procs - 1][p]: the block of rank p
} partitionTable[] = {
    {0, {{0}, {0, 0}, {0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0, 0}}},
    {1, {{1}, {1, 0}, {1, 0, 0}, {1, 0, 0, 0}, {1, 0, 0, 0, 0}}},
    {2, {{2}, {1, 1}, {1, 1, 0}, {1, 1, 0, 0}, {1, 1, 0, 0, 0}}},
    {3, {{3}, {2, 1}, {1, 1, 1}, {1, 1, 1, 0}, {1, 1, 1, 0, 0}}},
    {7, {{7}, {4, 3}, {3, 2, 2}, {2, 2, 2, 1}, {2, 2, 1, 1, 1}}},
    {10, {{10}, {5, 5}, {4, 3, 3}, {3, 3, 2, 2}, {2, 2, 2, 2, 2}}},
    {13, {{13}, {7, 6}, {5, 4, 4}, {4, 3, 3, 3}, {3, 3, 3, 2, 2}}},
    {256, {{256}, {128, 128}, {86, 85, 85}, {64, 64, 64, 64}, {52, 51, 51, 51, 51}}},
};

// The block counts of cols columns over procs processes, from the table.
std::vector<int> blockCounts(int cols, int procs) {
    for (const PartitionRow& row : partitionTable) {
        if (row.cols == cols && procs >= 1 && procs <= static_cast<int>(row.counts.size())) {
            return row.counts[procs - 1];
        }
    }
    ADD_FAILURE() << cols << " columns over " << procs << " processes are not in the table";
    return std::vector<int>(static_cast<std::size_t>(procs), 0);
}

TEST(Partition, BlocksOfTheTable) {
    // A partition may be computed for any process count on a rank inside it, so each rank checks
    // every entry that includes it, not only those of the job's own size.
    const int rank = worldRank();
    for (const PartitionRow& row : partitionTable) {
        for (int procs = rank + 1; procs <= static_cast<int>(row.counts.size()); ++procs) {
            SCOPED_TRACE(std::to_string(row.cols) + " columns over " + std::to_string(procs));
            const std::vector<int>& counts = row.counts[procs - 1];
            ASSERT_EQ(static_cast<int>(counts.size()), procs);
            int offset = 0;
            for (int p = 0; p < rank; ++p) {
                offset += counts[p];
            }
            const int count = counts[rank];
            const DistributedMatrix d(positional(3, row.cols), procs);
            EXPECT_EQ(d.numRows(), 3);
            EXPECT_EQ(d.numCols(), row.cols);
            EXPECT_EQ(d.getLocalData().numRows(), 3);
            EXPECT_EQ(d.getLocalData().numCols(), count);
            EXPECT_EQ(d.globalColIndex(0), offset);
            for (int i = 0; i < 3; ++i) {
                for (int localCol = 0; localCol < count; ++localCol) {
                    EXPECT_EQ(d.getLocalData().get(i, localCol), 1000.0 * i + offset + localCol);
                }
            }
        }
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
        EXPECT_EQ(messageOf<std::out_of_range>([&] { d.get(0, col); }), "Out of range.")
            << "column " << col;
        EXPECT_EQ(messageOf<std::out_of_range>([&] { d.set(0, col, 1.0); }), "Out of range.");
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

TEST(MultiplyTransposed, MismatchesVisibleInOwnDataThrowTheSameOnEveryRank) {
    const int size = worldSize();
    const int rank = worldRank();
    const DistributedMatrix a = DistributedMatrix::fromWhole(positional(2, 6));
    // Split over more processes than the job has: the rank check passes, the product refuses.
    const DistributedMatrix wider(positional(3, 6), size + 1);
    const std::string wrongCount = " is split over " + std::to_string(size + 1) +
                                   " processes, but MPI_COMM_WORLD has " + std::to_string(size) +
                                   ".";
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { wider.multiplyTransposed(a); }),
              "multiplyTransposed: rank 0: the matrix" + wrongCount);
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { a.multiplyTransposed(wider); }),
              "multiplyTransposed: rank 0: other" + wrongCount);
    if (size > 1) {
        // A smaller count on one rank alone, which the count still contains; the others pass a
        // good matrix, and every rank throws that rank's refusal.
        const int faulty = size > 2 ? 1 : 0;
        const DistributedMatrix narrower(positional(2, 6), rank == faulty ? faulty + 1 : size);
        EXPECT_EQ(messageOf<std::invalid_argument>([&] { narrower.multiplyTransposed(narrower); }),
                  "multiplyTransposed: rank " + std::to_string(faulty) +
                      ": the matrix is split over " + std::to_string(faulty + 1) +
                      " processes, but MPI_COMM_WORLD has " + std::to_string(size) + ".");
    }
    // Another column count: the same on every process, so every process throws, naming both
    // shapes, even where the local blocks have equal column counts.
    const DistributedMatrix otherColumns = DistributedMatrix::fromWhole(positional(3, 7));
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { a.multiplyTransposed(otherColumns); }),
              "multiplyTransposed: the operands are 2x6 and 3x7, with different column counts.");
    // A result of 50000 x 50000 elements exceeds the int range; the operands hold no columns, so
    // they are cheap to build.
    const DistributedMatrix tall(Matrix(50000, 0), size);
    EXPECT_EQ(messageOf<std::length_error>([&] { tall.multiplyTransposed(tall); }),
              "multiplyTransposed: rank 0: the result has more elements than an int counts.");

    // Every rank is still in step: a collective afterwards completes.
    expectBitIdentical(a.multiplyTransposed(a), positional(2, 6) * positional(2, 6).transpose());
}

TEST(Gather, RoundTripsEveryShape) {
    const int size = worldSize();
    for (const Shape& shape : distributedShapes) {
        SCOPED_TRACE(describe(shape));
        Matrix whole = positional(shape.rows, shape.cols);
        if (shape.rows * shape.cols > 1) {
            // A signed zero must arrive as it was sent.
            whole.set(shape.rows - 1, shape.cols - 1, -0.0);
        }
        const DistributedMatrix d(whole, size);
        expectBitIdentical(d.gather(), whole);
        // gather leaves the object as it was.
        EXPECT_EQ(d.getLocalData().numRows(), shape.rows);
    }
}

TEST(Gather, SeesValuesWrittenByTheOwners) {
    const int size = worldSize();
    DistributedMatrix d(positional(3, 10), size);
    Matrix expected = positional(3, 10);
    for (int globalCol = 0; globalCol < 10; ++globalCol) {
        expected.set(globalCol % 3, globalCol, -1.0 - globalCol);
        if (d.localColIndex(globalCol) >= 0) {
            d.set(globalCol % 3, globalCol, -1.0 - globalCol);
        }
    }
    expectBitIdentical(d.gather(), expected);
}

TEST(Sum, TotalsOfEveryShape) {
    const int size = worldSize();
    for (const Shape& shape : distributedShapes) {
        SCOPED_TRACE(describe(shape));
        // Whole numbers: exact in any order of addition, so the total is known.
        const Matrix whole = positional(shape.rows, shape.cols);
        double expected = 0.0;
        for (double x : whole.getData()) {
            expected += x;
        }
        const double total = DistributedMatrix(whole, size).sum();
        EXPECT_TRUE(sameBits(total, expected)) << total << " instead of " << expected;

        // All -0.0: every partial sum starts at +0.0, so the total is +0.0, also where a process
        // holds no column and when there are no elements.
        Matrix negativeZeros(shape.rows, shape.cols);
        negativeZeros.fill(-0.0);
        EXPECT_TRUE(sameBits(DistributedMatrix(negativeZeros, size).sum(), 0.0));
    }
}

TEST(Sum, EachProcessAddsItsBlockInRowMajorOrder) {
    // Every process holds the block [[1e16, 1], [-1e16, 1]]: row-major from +0.0 it sums to 1
    // (1e16 + 1 rounds to 1e16), column-major to 2. The partial sums are whole numbers, so the
    // order in which MPI combines them does not matter.
    const int size = worldSize();
    Matrix whole(2, 2 * size);
    for (int p = 0; p < size; ++p) {
        whole.set(0, 2 * p, 1e16);
        whole.set(0, 2 * p + 1, 1.0);
        whole.set(1, 2 * p, -1e16);
        whole.set(1, 2 * p + 1, 1.0);
    }
    EXPECT_EQ(DistributedMatrix(whole, size).sum(), 1.0 * size);
}

TEST(GatherAndSum, RefusalsOfOneRankThrowOnEveryRank) {
    const int size = worldSize();
    const int rank = worldRank();
    const std::string wrongCount = " the matrix is split over " + std::to_string(size + 1) +
                                   " processes, but MPI_COMM_WORLD has " + std::to_string(size) +
                                   ".";
    const DistributedMatrix wider(positional(2, 6), size + 1);
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { wider.gather(); }),
              "gather: rank 0:" + wrongCount);
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { wider.sum(); }), "sum: rank 0:" + wrongCount);
    if (size > 1) {
        // A smaller count on rank 0 alone, which it still contains: every rank throws its refusal.
        const DistributedMatrix narrower(positional(2, 6), rank == 0 ? 1 : size);
        const std::string narrowCount =
            ": rank 0: the matrix is split over 1 processes, but "
            "MPI_COMM_WORLD has " +
            std::to_string(size) + ".";
        EXPECT_EQ(messageOf<std::invalid_argument>([&] { narrower.gather(); }),
                  "gather" + narrowCount);
        EXPECT_EQ(messageOf<std::invalid_argument>([&] { narrower.sum(); }), "sum" + narrowCount);
    }

    // Every process is still in step: collectives afterwards complete.
    const DistributedMatrix ok(positional(2, 6), size);
    expectBitIdentical(ok.gather(), positional(2, 6));
    EXPECT_EQ(ok.sum(), 6030.0);
}

TEST(SyncMatrix, EveryProcessReceivesTheRootsElements) {
    const int size = worldSize();
    const int rank = worldRank();
    const Shape shapes[] = {{2, 3}, {1, 5}, {5, 1}, {0, 0}, {0, 4}, {4, 0}};
    for (int root : {0, size - 1}) {
        for (const Shape& shape : shapes) {
            SCOPED_TRACE("root " + std::to_string(root) + ", " + describe(shape));
            Matrix expected = irregular(shape.rows, shape.cols, 1.0);
            if (shape.rows * shape.cols > 0) {
                expected.set(0, 0, -0.0);
            }
            Matrix m(shape.rows, shape.cols);
            if (rank == root) {
                m = expected;
            } else {
                m.fill(-1.0 - rank);
            }
            // The second argument is not consulted: every process passes a different one.
            sync_matrix(&m, 17 * rank - 3, root);
            expectBitIdentical(m, expected);
        }
    }
}

TEST(DistributedApply, CallsTheFunctionOncePerLocalElementInRowMajorOrder) {
    const int size = worldSize();
    for (const Shape& shape : distributedShapes) {
        SCOPED_TRACE(describe(shape));
        const DistributedMatrix d(positional(shape.rows, shape.cols), size);
        const int first = d.globalColIndex(0);
        const int count = d.getLocalData().numCols();

        std::vector<double> seen;
        const DistributedMatrix mapped = d.apply([&seen](double x) {
            seen.push_back(x);
            return 2.0 * x + 1.0;
        });
        std::vector<double> expectedSeen;
        for (int i = 0; i < shape.rows; ++i) {
            for (int localCol = 0; localCol < count; ++localCol) {
                expectedSeen.push_back(1000.0 * i + first + localCol);
            }
        }
        EXPECT_EQ(seen, expectedSeen);

        // Distributed like the source, which is unchanged.
        EXPECT_EQ(mapped.numRows(), shape.rows);
        EXPECT_EQ(mapped.numCols(), shape.cols);
        EXPECT_EQ(mapped.globalColIndex(0), first);
        expectBitIdentical(mapped.getLocalData(),
                           d.getLocalData().apply([](double x) { return 2.0 * x + 1.0; }));
        expectBitIdentical(
            d.getLocalData(),
            DistributedMatrix(positional(shape.rows, shape.cols), size).getLocalData());

        // An empty function fails at the first element; a block without elements never calls it.
        const std::function<double(double)> empty;
        if (shape.rows * count > 0) {
            EXPECT_THROW(d.apply(empty), std::bad_function_call);
        } else {
            EXPECT_NO_THROW(d.apply(empty));
        }
    }
}

TEST(DistributedApply, AnExceptionOfTheFunctionPassesOut) {
    const DistributedMatrix d(positional(3, 10), worldSize());
    if (d.getLocalData().numCols() == 0) {
        return;
    }
    int calls = 0;
    const auto failOnSecond = [&calls](double x) {
        if (++calls == 2) {
            throw std::runtime_error("second element");
        }
        return x;
    };
    EXPECT_THROW(d.apply(failOnSecond), std::runtime_error);
    EXPECT_EQ(calls, 2);
    calls = 0;
    EXPECT_THROW(DistributedMatrix::applyBinary(
                     d, d, [&failOnSecond](double x, double) { return failOnSecond(x); }),
                 std::runtime_error);
    expectBitIdentical(d.getLocalData(),
                       DistributedMatrix(positional(3, 10), worldSize()).getLocalData());
}

TEST(DistributedApplyBinary, CombinesFirstWithSecondElementByElement) {
    const int size = worldSize();
    for (const Shape& shape : distributedShapes) {
        SCOPED_TRACE(describe(shape));
        Matrix other(shape.rows, shape.cols);
        for (int i = 0; i < shape.rows; ++i) {
            for (int j = 0; j < shape.cols; ++j) {
                other.set(i, j, 7.0 * i - j);
            }
        }
        const DistributedMatrix x(positional(shape.rows, shape.cols), size);
        const DistributedMatrix y(other, size);

        std::vector<std::pair<double, double>> seen;
        const DistributedMatrix difference =
            DistributedMatrix::applyBinary(x, y, [&seen](double a, double b) {
                seen.emplace_back(a, b);
                return a - b;
            });
        // Row-major over the local block, the first operand's element as the first argument.
        std::vector<std::pair<double, double>> expectedSeen;
        const Matrix& xBlock = x.getLocalData();
        const Matrix& yBlock = y.getLocalData();
        for (int i = 0; i < xBlock.numRows(); ++i) {
            for (int j = 0; j < xBlock.numCols(); ++j) {
                expectedSeen.emplace_back(xBlock.get(i, j), yBlock.get(i, j));
            }
        }
        EXPECT_EQ(seen, expectedSeen);
        EXPECT_EQ(difference.globalColIndex(0), x.globalColIndex(0));
        expectBitIdentical(difference.gather(), positional(shape.rows, shape.cols) - other);

        // The same object on both sides: all +0.0.
        const DistributedMatrix zero =
            DistributedMatrix::applyBinary(x, x, [](double a, double b) { return a - b; });
        expectBitIdentical(zero.getLocalData(), Matrix(shape.rows, xBlock.numCols()));
    }
}

TEST(DistributedApplyBinary, OperandsDistributedUnalikeAreRefused) {
    const int size = worldSize();
    // Every process holds two columns of the first operand.
    const DistributedMatrix first(positional(3, 2 * size), size);
    const auto second = [](double, double b) { return b; };
    const std::string firstShape =
        "3x" + std::to_string(2 * size) + " over " + std::to_string(size) + " processes and ";
    // Fewer rows, or as many rows and fewer columns, is out of range, as the read of the second
    // block would be; more rows or columns, or another process count, pairs elements that are
    // not the same element of the two matrices. Each is refused on every process, also where the
    // local blocks happen to have the same shape.
    const struct {
        int rows;
        int cols;
        int processes;
        bool outOfRange;
    } cases[] = {
        {2, 2 * size, size, true},  {3, 2 * size - 1, size, true},
        {4, 2 * size, size, false}, {3, 2 * size + 1, size, false},
        {4, 3 * size, size, false}, {3, 2 * size, size + 1, false},
    };
    for (const auto& c : cases) {
        const DistributedMatrix other(positional(c.rows, c.cols), c.processes);
        const std::string message = "applyBinary: the operands are " + firstShape +
                                    std::to_string(c.rows) + "x" + std::to_string(c.cols) +
                                    " over " + std::to_string(c.processes) +
                                    ", not distributed alike.";
        SCOPED_TRACE(message);
        const auto call = [&] { DistributedMatrix::applyBinary(first, other, second); };
        if (c.outOfRange) {
            EXPECT_EQ(messageOf<std::out_of_range>(call), message);
        } else {
            EXPECT_EQ(messageOf<std::invalid_argument>(call), message);
        }
    }
}

TEST(Multiply, SmallExample) {
    const int size = worldSize();
    Matrix a(2, 3);
    Matrix b(3, 2);
    for (int k = 0; k < 3; ++k) {
        a.set(0, k, 1.0 + k);
        a.set(1, k, 4.0 + k);
        b.set(k, 0, 7.0 + 2 * k);
        b.set(k, 1, 8.0 + 2 * k);
    }
    const DistributedMatrix distB(b, size);
    const DistributedMatrix product = multiply(a, distB);
    const double expected[2][2] = {{58, 64}, {139, 154}};
    // Each process holds its own columns of the product, as it does of b.
    const Matrix& block = product.getLocalData();
    EXPECT_EQ(block.numRows(), 2);
    EXPECT_EQ(block.numCols(), distB.getLocalData().numCols());
    for (int localCol = 0; localCol < block.numCols(); ++localCol) {
        const int globalCol = product.globalColIndex(localCol);
        EXPECT_EQ(block.get(0, localCol), expected[0][globalCol]);
        EXPECT_EQ(block.get(1, localCol), expected[1][globalCol]);
    }
    Matrix whole(2, 2);
    for (int i = 0; i < 2; ++i) {
        for (int j = 0; j < 2; ++j) {
            whole.set(i, j, expected[i][j]);
        }
    }
    expectBitIdentical(product.gather(), whole);
}

TEST(ColumnIndexMaps, OwnershipTables) {
    const int rank = worldRank();
    const struct {
        int cols, procs;
        std::vector<int> owners;
    } cases[] = {{10, 4, {0, 0, 0, 1, 1, 1, 2, 2, 3, 3}},
                 {3, 5, {0, 1, 2}},
                 {7, 3, {0, 0, 0, 1, 1, 2, 2}},
                 {8, 4, {0, 0, 1, 1, 2, 2, 3, 3}},
                 {1, 1, {0}},
                 {2, 3, {0, 1}},
                 {0, 2, {}}};
    for (const auto& c : cases) {
        // A partition may be built for any process count on the ranks inside it.
        if (rank >= c.procs) {
            continue;
        }
        SCOPED_TRACE(std::to_string(c.cols) + " columns over " + std::to_string(c.procs));
        const DistributedMatrix d(Matrix(2, c.cols), c.procs);
        for (int globalCol = 0; globalCol < c.cols; ++globalCol) {
            EXPECT_EQ(d.ownerProcess(globalCol), c.owners[globalCol]) << "column " << globalCol;
        }
        for (int outside : {-1, c.cols, INT_MIN, INT_MAX}) {
            EXPECT_EQ(d.ownerProcess(outside), 0) << "column " << outside;
            EXPECT_EQ(d.localColIndex(outside), -1) << "column " << outside;
        }

        // This process's columns are exactly those the table gives it, numbered from 0.
        int localCol = 0;
        for (int globalCol = 0; globalCol < c.cols; ++globalCol) {
            if (c.owners[globalCol] == rank) {
                EXPECT_EQ(d.localColIndex(globalCol), localCol);
                EXPECT_EQ(d.globalColIndex(localCol), globalCol);
                ++localCol;
            } else {
                EXPECT_EQ(d.localColIndex(globalCol), -1) << "column " << globalCol;
            }
        }
        EXPECT_EQ(localCol, d.getLocalData().numCols());
    }

    if (rank == 1) {
        // 10 columns over 4, process 1 (columns 3 to 5): local and global columns both ways, and
        // globalColIndex maps past the block without checking.
        const DistributedMatrix d(Matrix(2, 10), 4);
        const struct { int globalCol, localCol; } local[] = {{3, 0}, {5, 2}, {2, -1}, {6, -1}};
        for (const auto& m : local) {
            EXPECT_EQ(d.localColIndex(m.globalCol), m.localCol) << "column " << m.globalCol;
        }
        EXPECT_EQ(d.globalColIndex(0), 3);
        EXPECT_EQ(d.globalColIndex(2), 5);
        EXPECT_EQ(d.globalColIndex(3), 6);
    }
}

TEST(ColumnIndexMaps, RoundTripsOnTheJobsOwnPartition) {
    const int rank = worldRank();
    for (const Shape& shape : distributedShapes) {
        SCOPED_TRACE(describe(shape));
        const DistributedMatrix d(positional(shape.rows, shape.cols), worldSize());
        for (int localCol = 0; localCol < d.getLocalData().numCols(); ++localCol) {
            const int globalCol = d.globalColIndex(localCol);
            EXPECT_EQ(d.localColIndex(globalCol), localCol);
            EXPECT_EQ(d.ownerProcess(globalCol), rank);
        }
        // A column is held here exactly when ownerProcess names this process.
        for (int globalCol = 0; globalCol < shape.cols; ++globalCol) {
            EXPECT_EQ(d.localColIndex(globalCol) >= 0, d.ownerProcess(globalCol) == rank)
                << "column " << globalCol;
        }
    }
}

// The distributed products on the blocked kernel. Every rank builds the same operands from one
// fixed seed.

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

// The transposed product of the shape, "rowsA x cols times (rowsB x cols)^T".
std::string describeTransposed(const DistributedShape& shape) {
    return std::to_string(shape.rowsA) + "x" + std::to_string(shape.cols) + " times (" +
           std::to_string(shape.rowsB) + "x" + std::to_string(shape.cols) + ")^T";
}

// No rows in either operand, no columns, column counts below and above the process count, ones it
// does not divide (10 over 4, 13 over 5), square, and sizes above the kernels' register tiles
// (6 x 8 and 8 x 24) and inner blocks (168 to 256 on common caches). As the inner length of
// multiply, rowsB is 0, 1 and odd: an odd inner length catches a contracted (fused) sum. A
// result large against its operands (40 x 30 from 12 columns) takes the rows split on nodes of 2
// processes and more; wide operands (6 x 600) keep the partials.
const DistributedShape productShapes[] = {{0, 3, 7},   {3, 0, 7},     {4, 5, 0},   {1, 1, 1},
                                          {1, 9, 2},   {9, 1, 3},     {3, 5, 10},  {6, 6, 6},
                                          {7, 13, 5},  {5, 7, 13},    {13, 7, 31}, {37, 41, 53},
                                          {6, 8, 600}, {50, 17, 259}, {40, 30, 12}};

TEST(DistributedProduct, MultiplyTransposedEqualsTheDenseProduct) {
    const int size = worldSize();
    std::mt19937 gen(4242);
    for (const DistributedShape& shape : productShapes) {
        SCOPED_TRACE(describeTransposed(shape));
        // Whole numbers over all columns: the reduction adds exact partial products, so its
        // order cannot show.
        {
            const Matrix denseA = wholeNumberMatrix(shape.rowsA, shape.cols, gen);
            const Matrix denseB = wholeNumberMatrix(shape.rowsB, shape.cols, gen);
            const DistributedMatrix a(denseA, size);
            const DistributedMatrix b(denseB, size);
            expectBitIdentical(a.multiplyTransposed(b), denseA * denseB.transpose());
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
            expectBitIdentical(a.multiplyTransposed(b), denseA * denseB.transpose());
        }
    }
}

TEST(DistributedProduct, MultiplyEqualsTheDenseProductColumnByColumn) {
    const int size = worldSize();
    std::mt19937 gen(977);
    const double inf = std::numeric_limits<double>::infinity();
    for (const DistributedShape& shape : productShapes) {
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

        // The identity gives back the blocks of a finite b without -0.0 (0 * inf is NaN, and
        // +0.0 + -0.0 is +0.0).
        Matrix identity(shape.rowsB, shape.rowsB);
        for (int i = 0; i < shape.rowsB; ++i) {
            identity.set(i, i, 1.0);
        }
        const DistributedMatrix finite(randomMatrix(shape.rowsB, shape.cols, gen), size);
        expectBitIdentical(multiply(identity, finite).getLocalData(), finite.getLocalData());
    }
}

TEST(DistributedProduct, MultiplyWithMismatchedShapesIsRefusedOnEveryProcess) {
    const int size = worldSize();
    std::mt19937 gen(31);
    // Three columns in b: with 4 or 5 processes some hold none of them, and refuse all the same.
    const DistributedMatrix b(randomMatrix(4, 3, gen), size);
    // More columns in a than rows in b is out of range, as the read of row 4 of b would be; fewer
    // would sum over a's columns only. With or without rows in a.
    const struct {
        int rows;
        int cols;
        bool outOfRange;
    } cases[] = {{3, 5, true}, {0, 5, true}, {3, 2, false}, {0, 2, false}, {3, 0, false}};
    for (const auto& c : cases) {
        const std::string message = "multiply: a " + std::to_string(c.rows) + "x" +
                                    std::to_string(c.cols) +
                                    " matrix cannot multiply a 4x3 one: " + std::to_string(c.cols) +
                                    " columns against 4 rows.";
        SCOPED_TRACE(message);
        const Matrix a = randomMatrix(c.rows, c.cols, gen);
        const auto call = [&] { multiply(a, b); };
        if (c.outOfRange) {
            EXPECT_EQ(messageOf<std::out_of_range>(call), message);
        } else {
            EXPECT_EQ(messageOf<std::invalid_argument>(call), message);
        }
    }

    // No columns against no rows: every element is +0.0.
    expectBitIdentical(multiply(Matrix(3, 0), DistributedMatrix(Matrix(0, 3), size)).gather(),
                       Matrix(3, 3));
}

// Matrices on the caller's communicator.

// A communicator made by MPI_Comm_split, freed when the test ends. Declare it before the matrices
// that live on it, so that they go first.
class SplitCommunicator {
public:
    SplitCommunicator(MPI_Comm parent, int color, int key) {
        MPI_Comm_split(parent, color, key, &comm);
    }
    ~SplitCommunicator() { MPI_Comm_free(&comm); }
    SplitCommunicator(const SplitCommunicator&) = delete;
    SplitCommunicator& operator=(const SplitCommunicator&) = delete;
    MPI_Comm get() const { return comm; }

private:
    MPI_Comm comm = MPI_COMM_NULL;
};

// The first half of the world's ranks and the rest; with one process the second half is empty.
// The halves are ordered by world rank, so world rank r is rank r or r - size / 2 of its half.
struct Halves {
    Halves() : lower(worldRank() < worldSize() / 2), half(MPI_COMM_WORLD, lower ? 0 : 1, 0) {}
    bool lower;
    SplitCommunicator half;
};

TEST(Communicator, HalvesMultiplyDifferentMatricesAtTheSameTime) {
    const Halves halves;
    const MPI_Comm half = halves.half.get();
    const int halfSize = commSize(half);
    // Different shapes in the two halves, each split over its own half's processes; 7 and 13
    // columns split unevenly over most halves, and over more processes than columns at 5.
    const int rowsA = halves.lower ? 3 : 6;
    const int rowsB = halves.lower ? 5 : 2;
    const int cols = halves.lower ? 7 : 13;
    const double seed = halves.lower ? 1.0 : 2.0;
    const Matrix a = irregular(rowsA, cols, seed);
    const Matrix b = irregular(rowsB, cols, seed + 0.5);
    const DistributedMatrix distA = DistributedMatrix::fromWhole(a, half);
    const DistributedMatrix distB = DistributedMatrix::fromWhole(b, half);
    EXPECT_EQ(distA.communicator(), half);
    EXPECT_EQ(distA.getLocalData().numCols(), blockCounts(cols, halfSize)[commRank(half)]);

    // Values with all their bits in use come back whole; with one process in the half the product
    // is the dense one bit for bit (with more, the reduction's order may show in the last bits).
    const Matrix product = distA.multiplyTransposed(distB);
    const Matrix wholeA = distA.gather();
    const Matrix wholeB = distB.gather();
    expectBitIdentical(wholeA, a);
    expectBitIdentical(wholeB, b);
    if (halfSize == 1) {
        expectBitIdentical(product, a * b.transpose());
    }

    // Whole numbers make every sum exact in any order, at every half size.
    const DistributedMatrix exactA = DistributedMatrix::fromWhole(positional(rowsA, cols), half);
    const DistributedMatrix exactB = DistributedMatrix::fromWhole(positional(rowsB, cols), half);
    expectBitIdentical(exactA.multiplyTransposed(exactB),
                       positional(rowsA, cols) * positional(rowsB, cols).transpose());
    double expectedSum = 0.0;
    const Matrix wholeExactA = positional(rowsA, cols);
    for (double x : wholeExactA.getData()) {
        expectedSum += x;
    }
    EXPECT_EQ(exactA.sum(), expectedSum);

    // The left product lives on its right operand's communicator, and so do copies and maps.
    const DistributedMatrix left = multiply(Matrix(2, rowsA), exactA);
    EXPECT_EQ(left.communicator(), half);
    EXPECT_EQ(DistributedMatrix(exactA).communicator(), half);
    EXPECT_EQ(exactA.apply([](double x) { return x; }).communicator(), half);
    expectBitIdentical(left.gather(), Matrix(2, cols));

    EXPECT_EQ(
        messageOf<std::invalid_argument>([&] { DistributedMatrix::fromWhole(a, MPI_COMM_NULL); }),
        "fromWhole: the communicator is MPI_COMM_NULL.");

    // The constructor and the factories' default live on MPI_COMM_WORLD.
    EXPECT_EQ(DistributedMatrix(a, worldSize()).communicator(), MPI_COMM_WORLD);
    EXPECT_EQ(DistributedMatrix::fromWhole(a).communicator(), MPI_COMM_WORLD);
}

// The library's collectives run on a private duplicate of the caller's communicator: a collective
// of the caller's own on the same communicator, begun on rank 0 before a product and on the others
// after it, meets only its own kind, and both results are right. On the caller's handle itself the
// product's first reduction would have met the caller's. The first collective on the communicator
// makes the duplicate, an MPI_Comm_dup in the caller's order of collectives, so it comes first.
TEST(Communicator, TheCallersOwnCollectivesNeverMeetTheLibrarys) {
    const int size = worldSize();
    const int rank = worldRank();
    const Matrix whole = positional(3, 8);
    const DistributedMatrix d = DistributedMatrix::fromWhole(whole);
    reductionPath();
    for (const SumOrder order : {SumOrder::Partials, SumOrder::Ascending}) {
        const long long mine[3] = {rank + 1LL, 7, -1};
        long long total[3] = {};
        MPI_Request request = MPI_REQUEST_NULL;
        const auto begin = [&] {
            MPI_Iallreduce(mine, total, 3, MPI_LONG_LONG, MPI_SUM, MPI_COMM_WORLD, &request);
        };
        if (rank == 0) {
            begin();
        }
        const Matrix product = d.multiplyTransposed(d, order);
        const double sum = d.sum();
        if (rank != 0) {
            begin();
        }
        MPI_Wait(&request, MPI_STATUS_IGNORE);
        expectBitIdentical(product, whole * whole.transpose());
        EXPECT_EQ(sum, 24084.0);
        EXPECT_EQ(total[0], static_cast<long long>(size) * (size + 1) / 2);
        EXPECT_EQ(total[1], 7LL * size);
        EXPECT_EQ(total[2], -1LL * size);
    }
    // communicator() is still the caller's handle.
    int comparison = MPI_UNEQUAL;
    MPI_Comm_compare(d.communicator(), MPI_COMM_WORLD, &comparison);
    EXPECT_EQ(comparison, MPI_IDENT);
}

// An intercommunicator joins two groups, and a collective on it pairs each process with the other
// group: the even ranks' one of the odd ranks is refused by every operation that takes a
// communicator, before any communication, as MPI_COMM_NULL is.
TEST(Communicator, IntercommunicatorsAndTheNullCommunicatorAreRefused) {
    const int size = worldSize();
    const int rank = worldRank();
    const std::string inter =
        ": the communicator is an intercommunicator; the matrices live on "
        "intracommunicators only.";
    const std::string null = ": the communicator is MPI_COMM_NULL.";
    const auto refusals = [](MPI_Comm comm) {
        Matrix m = positional(2, 4);
        const std::vector<std::pair<std::string, std::function<void()>>> calls = {
            {"fromWhole", [&] { DistributedMatrix::fromWhole(m, comm); }},
            {"fromLocalBlock", [&] { DistributedMatrix::fromLocalBlock(2, 4, m, comm); }},
            {"generate",
             [&] {
                 DistributedMatrix::generate(
                     2, 4, [](int, int) { return 0.0; }, comm);
             }},
            {"scatterFrom", [&] { DistributedMatrix::scatterFrom(m, 0, comm); }},
            {"sync_matrix", [&] { sync_matrix(&m, 0, 0, comm); }},
            {"reductionPath", [&] { reductionPath(comm); }},
            {"reductionPathReason", [&] { reductionPathReason(comm); }},
            {"DistributedMatrix::loadNpy", [&] { DistributedMatrix::loadNpy("none.npy", comm); }},
        };
        std::vector<std::pair<std::string, std::string>> messages;
        messages.reserve(calls.size());
        for (const auto& call : calls) {
            messages.emplace_back(call.first, messageOf<std::invalid_argument>(call.second));
        }
        return messages;
    };
    for (const auto& [operation, message] : refusals(MPI_COMM_NULL)) {
        EXPECT_EQ(message, operation + null);
    }
    if (size > 1) {
        MPI_Comm half = MPI_COMM_NULL;
        MPI_Comm_split(MPI_COMM_WORLD, rank % 2, rank, &half);
        // The other group's leader, as a rank of MPI_COMM_WORLD: 1 for the evens, 0 for the odds.
        MPI_Comm bridge = MPI_COMM_NULL;
        MPI_Intercomm_create(half, 0, MPI_COMM_WORLD, rank % 2 == 0 ? 1 : 0, 7, &bridge);
        for (const auto& [operation, message] : refusals(bridge)) {
            EXPECT_EQ(message, operation + inter);
        }
        MPI_Comm_free(&bridge);
        MPI_Comm_free(&half);
    }
    // Every rank is still in step.
    EXPECT_EQ(DistributedMatrix::fromWhole(positional(2, 4)).sum(), 4012.0);
}

TEST(Communicator, OperandsOnDifferentCommunicatorsAreRefusedEverywhere) {
    MPI_Comm duplicate = MPI_COMM_NULL;
    MPI_Comm_dup(MPI_COMM_WORLD, &duplicate);
    {
        // A duplicate has the same processes in the same order (MPI_CONGRUENT), but collectives
        // on it never meet those on the original: it is another communicator.
        const DistributedMatrix onWorld = DistributedMatrix::fromWhole(positional(2, 5));
        const DistributedMatrix onDuplicate =
            DistributedMatrix::fromWhole(positional(2, 5), duplicate);
        const std::string refused =
            "multiplyTransposed: rank 0: the operands live on different communicators.";
        EXPECT_EQ(
            messageOf<std::invalid_argument>([&] { onWorld.multiplyTransposed(onDuplicate); }),
            refused);
        EXPECT_EQ(
            messageOf<std::invalid_argument>([&] { onDuplicate.multiplyTransposed(onWorld); }),
            refused);

        // A half against the world.
        const Halves halves;
        const DistributedMatrix onHalf =
            DistributedMatrix::fromWhole(positional(2, 5), halves.half.get());
        EXPECT_EQ(messageOf<std::invalid_argument>([&] { onHalf.multiplyTransposed(onWorld); }),
                  refused);

        // Still in step: the same handle on both sides works, also for a duplicate.
        expectBitIdentical(onDuplicate.multiplyTransposed(onDuplicate),
                           positional(2, 5) * positional(2, 5).transpose());
    }
    MPI_Comm_free(&duplicate);
}

TEST(FromLocalBlock, BlocksOfThePartitionMakeTheWholeMatrix) {
    const int size = worldSize();
    for (const Shape& shape : distributedShapes) {
        SCOPED_TRACE(describe(shape));
        const Matrix whole = positional(shape.rows, shape.cols);
        // Each process builds only its own block: the elements (i, start + localCol).
        const DistributedMatrix split(whole, size);
        const int start = split.globalColIndex(0);
        const int count = split.getLocalData().numCols();
        Matrix block(shape.rows, count);
        for (int i = 0; i < shape.rows; ++i) {
            for (int localCol = 0; localCol < count; ++localCol) {
                block.set(i, localCol, 1000.0 * i + start + localCol);
            }
        }
        const DistributedMatrix d =
            DistributedMatrix::fromLocalBlock(shape.rows, shape.cols, block);
        EXPECT_EQ(d.numRows(), shape.rows);
        EXPECT_EQ(d.numCols(), shape.cols);
        EXPECT_EQ(d.globalColIndex(0), start);
        expectBitIdentical(d.getLocalData(), block);
        expectBitIdentical(d.gather(), whole);
    }
}

TEST(FromLocalBlock, AWrongBlockOrShapeOnOneRankThrowsEverywhere) {
    const int size = worldSize();
    const int rank = worldRank();
    const int last = size - 1;
    // The blocks of 3 x 7 over this job's processes.
    const std::vector<int> counts = blockCounts(7, size);
    const Matrix good(3, counts[rank]);

    // One column too many on the last rank only.
    const Matrix wide(3, counts[rank] + 1);
    EXPECT_EQ(messageOf<std::invalid_argument>(
                  [&] { DistributedMatrix::fromLocalBlock(3, 7, rank == last ? wide : good); }),
              "fromLocalBlock: rank " + std::to_string(last) + " passed a 3x" +
                  std::to_string(counts[last] + 1) +
                  " block, but its block of the 3x7 matrix over " + std::to_string(size) +
                  " processes is 3x" + std::to_string(counts[last]) + ".");
    // A row missing on rank 0 only.
    EXPECT_EQ(messageOf<std::invalid_argument>([&] {
                  DistributedMatrix::fromLocalBlock(3, 7, rank == 0 ? Matrix(2, counts[0]) : good);
              }),
              "fromLocalBlock: rank 0 passed a 2x" + std::to_string(counts[0]) +
                  " block, but its block of the 3x7 matrix over " + std::to_string(size) +
                  " processes is 3x" + std::to_string(counts[0]) + ".");

    if (size > 1) {
        // The last rank names another global shape, with a block that fits it: the shapes differ.
        const int lastCols = 10;
        const Matrix lastBlock(3, blockCounts(lastCols, size)[last]);
        EXPECT_EQ(messageOf<std::invalid_argument>([&] {
                      if (rank == last) {
                          DistributedMatrix::fromLocalBlock(3, lastCols, lastBlock);
                      } else {
                          DistributedMatrix::fromLocalBlock(3, 7, good);
                      }
                  }),
                  "fromLocalBlock: rank " + std::to_string(last) + " passed global columns = " +
                      std::to_string(lastCols) + ", where rank 0 passed global columns = 7.");
    }

    // A shape that is wrong everywhere, after the check, on every process.
    EXPECT_EQ(messageOf<std::invalid_argument>(
                  [&] { DistributedMatrix::fromLocalBlock(-1, 7, Matrix(0, 0)); }),
              "fromLocalBlock: the shape -1x7 has a negative dimension.");
    EXPECT_EQ(messageOf<std::invalid_argument>(
                  [&] { DistributedMatrix::fromLocalBlock(3, 7, good, MPI_COMM_NULL); }),
              "fromLocalBlock: the communicator is MPI_COMM_NULL.");

    // Every process is still in step.
    EXPECT_EQ(DistributedMatrix::fromLocalBlock(3, 7, good).sum(), 0.0);
}

// A block handed over by value is taken as it lies, its storage not copied; a refused one stays
// with the caller, as it was.
TEST(FromLocalBlock, ATakenBlockKeepsItsStorageAndARefusedOneStaysWithTheCaller) {
    const int size = worldSize();
    const int rank = worldRank();
    const std::vector<int> counts = blockCounts(7, size);
    Matrix block = positional(3, counts[rank]);
    const Matrix copy = block;
    const double* const storage = block.getData().data();
    Matrix wrong(2, counts[rank]);
    EXPECT_THROW(
        {
            if (rank == 0) {
                DistributedMatrix::fromLocalBlock(3, 7, std::move(wrong));
            } else {
                DistributedMatrix::fromLocalBlock(3, 7, Matrix(block));
            }
        },
        std::invalid_argument);
    // A refused block stays with the caller, and a taken one leaves it empty: what a moved-from
    // block holds is the behaviour under test.
    EXPECT_EQ(wrong.numRows(), 2);  // NOLINT(bugprone-use-after-move)
    const DistributedMatrix d = DistributedMatrix::fromLocalBlock(3, 7, std::move(block));
    EXPECT_EQ(d.localElements(), counts[rank] > 0 ? storage : d.localElements());
    EXPECT_EQ(block.numRows(), 0);  // NOLINT(bugprone-use-after-move)
    expectBitIdentical(d.getLocalData(), copy);
}

// The block's elements in place: written through localElements and transform, read by every
// operation; a row's sum over all columns has the sequential bits at every process count, a
// column's over its rows is local.
TEST(BlocksInPlace, ElementsTransformAndSums) {
    const int size = worldSize();
    std::mt19937 gen(33);
    for (const Shape& shape : distributedShapes) {
        SCOPED_TRACE(describe(shape));
        // Terms that cancel differently in other orders: the sums' bits tell the order.
        Matrix whole = randomMatrix(shape.rows, shape.cols, gen);
        for (int i = 0; i < shape.rows && shape.cols > 2; ++i) {
            whole.set(i, 0, 1e16);
            whole.set(i, shape.cols - 1, -1e16);
        }
        DistributedMatrix d(whole, size);
        const int localCols = d.getLocalData().numCols();
        // Written through the pointer: element (i, j) of the block at i * localCols + j.
        double* const elements = d.localElements();
        for (int i = 0; i < shape.rows; ++i) {
            for (int j = 0; j < localCols; ++j) {
                elements[i * localCols + j] = 2.0 * elements[i * localCols + j];
            }
        }
        // Then in place by global index, in row-major order of the block.
        std::vector<std::pair<int, int>> calls;
        DistributedMatrix& same = d.transform([&](int i, int globalCol, double value) {
            calls.emplace_back(i, globalCol);
            return value + whole.get(i, globalCol);
        });
        EXPECT_EQ(&same, &d);
        ASSERT_EQ(calls.size(), static_cast<std::size_t>(shape.rows) * localCols);
        for (std::size_t c = 0; c < calls.size(); ++c) {
            EXPECT_EQ(calls[c].first, static_cast<int>(c) / std::max(localCols, 1));
            EXPECT_EQ(calls[c].second,
                      d.globalColIndex(static_cast<int>(c) % std::max(localCols, 1)));
        }
        Matrix expected(shape.rows, shape.cols);
        for (int i = 0; i < shape.rows; ++i) {
            for (int j = 0; j < shape.cols; ++j) {
                expected.set(i, j, 2.0 * whole.get(i, j) + whole.get(i, j));
            }
        }
        expectBitIdentical(d.gather(), expected);

        const std::vector<double> rows = d.rowSums();
        ASSERT_EQ(rows.size(), static_cast<std::size_t>(shape.rows));
        for (int i = 0; i < shape.rows; ++i) {
            double sum = 0.0;
            for (int j = 0; j < shape.cols; ++j) {
                sum += expected.get(i, j);
            }
            EXPECT_TRUE(sameBits(rows[i], sum)) << "row " << i;
        }
        const DistributedMatrix columns = d.columnSums();
        EXPECT_EQ(columns.numRows(), 1);
        EXPECT_EQ(columns.numCols(), shape.cols);
        Matrix columnTotals(1, shape.cols);
        for (int j = 0; j < shape.cols; ++j) {
            double sum = 0.0;
            for (int i = 0; i < shape.rows; ++i) {
                sum += expected.get(i, j);
            }
            columnTotals.set(0, j, sum);
        }
        expectBitIdentical(columns.gather(), columnTotals);
    }
}

TEST(BlocksInPlace, RowSumsRefuseWhatTheOtherCollectivesRefuse) {
    const int size = worldSize();
    const int rank = worldRank();
    if (size > 1) {
        // Shapes that differ between ranks.
        const DistributedMatrix d = DistributedMatrix::fromWhole(positional(rank == 0 ? 2 : 3, 5));
        EXPECT_THROW(d.rowSums(), std::invalid_argument);
    }
    // Split over more processes than the communicator has.
    const DistributedMatrix tooMany(positional(2, 5), size + 1);
    EXPECT_THROW(tooMany.rowSums(), std::invalid_argument);
    // Every process is still in step.
    EXPECT_EQ(DistributedMatrix::fromWhole(positional(2, 5)).rowSums().size(), 2U);
}

TEST(ColumnBlock, ThisProcessesColumnsByThePartitionRule) {
    // On the world and on each half of it, for every column count of the table: the counts of the
    // table, each block starting where the blocks of the lower ranks end.
    const Halves halves;
    for (const MPI_Comm comm : {MPI_COMM_WORLD, halves.half.get()}) {
        const int size = commSize(comm);
        const int rank = commRank(comm);
        for (const PartitionRow& row : partitionTable) {
            SCOPED_TRACE(std::to_string(row.cols) + " columns over " + std::to_string(size));
            const std::vector<int> counts = blockCounts(row.cols, size);
            int offset = 0;
            for (int p = 0; p < rank; ++p) {
                offset += counts[p];
            }
            const ColumnBlock block = DistributedMatrix::columnBlock(row.cols, comm);
            EXPECT_EQ(block.offset, offset);
            EXPECT_EQ(block.count, counts[rank]);
        }
    }
    EXPECT_EQ(DistributedMatrix::columnBlock(0).count, 0);
    EXPECT_EQ(messageOf<std::invalid_argument>([] { DistributedMatrix::columnBlock(-1); }),
              "columnBlock: the column count -1 is negative.");
    EXPECT_EQ(
        messageOf<std::invalid_argument>([] { DistributedMatrix::columnBlock(4, MPI_COMM_NULL); }),
        "columnBlock: the communicator is MPI_COMM_NULL.");
}

TEST(ColumnBlock, GivesTheBlockThatFromLocalBlockTakes) {
    // Each process learns its columns first, then fills its block from a vector of its own.
    for (const Shape& shape : distributedShapes) {
        SCOPED_TRACE(describe(shape));
        const ColumnBlock columns = DistributedMatrix::columnBlock(shape.cols);
        std::vector<double> elements;
        for (int i = 0; i < shape.rows; ++i) {
            for (int localCol = 0; localCol < columns.count; ++localCol) {
                elements.push_back(1000.0 * i + columns.offset + localCol);
            }
        }
        const Matrix block(shape.rows, columns.count, std::move(elements));
        const DistributedMatrix d =
            DistributedMatrix::fromLocalBlock(shape.rows, shape.cols, block);
        expectBitIdentical(d.gather(), positional(shape.rows, shape.cols));
    }
}

TEST(DistributedMove, TakesTheBlockWithoutCopyingAndLeavesTheEmptyMatrix) {
    static_assert(std::is_nothrow_move_constructible_v<DistributedMatrix>);
    static_assert(std::is_nothrow_move_assignable_v<DistributedMatrix>);
    // Two columns on every process, so that every block has storage to follow.
    const int cols = 2 * worldSize();
    const Halves halves;
    const MPI_Comm half = halves.half.get();
    DistributedMatrix source = DistributedMatrix::fromWhole(positional(3, cols), half);
    const Matrix expected = source.getLocalData();
    const double* storage = source.getLocalData().getData().data();

    DistributedMatrix constructed(std::move(source));
    EXPECT_EQ(constructed.getLocalData().getData().data(), storage);
    expectBitIdentical(constructed.getLocalData(), expected);
    EXPECT_EQ(constructed.communicator(), half);
    // The moved-from matrix is the 0 x 0 matrix on the same communicator, its block empty.
    EXPECT_EQ(source.numRows(), 0);  // NOLINT(bugprone-use-after-move): the moved-from state
    EXPECT_EQ(source.numCols(), 0);
    EXPECT_EQ(source.getLocalData().numRows(), 0);
    EXPECT_EQ(source.getLocalData().numCols(), 0);
    EXPECT_EQ(source.communicator(), half);

    DistributedMatrix assigned = DistributedMatrix::fromWhole(positional(1, 1), MPI_COMM_WORLD);
    assigned = std::move(constructed);
    EXPECT_EQ(assigned.getLocalData().getData().data(), storage);
    EXPECT_EQ(assigned.communicator(), half);
    EXPECT_EQ(assigned.numCols(), cols);
    EXPECT_EQ(constructed.numCols(), 0);  // NOLINT(bugprone-use-after-move)
    DistributedMatrix& alias = assigned;
    assigned = std::move(alias);
    expectBitIdentical(assigned.gather(), positional(3, cols));
    // A moved-from matrix takes part in collectives as the empty matrix it is.
    EXPECT_EQ(source.sum(), 0.0);
    expectBitIdentical(source.gather(), Matrix(0, 0));
}

TEST(Generate, EqualsTheWholeMatrixConstructorAndComputesEachElementOnce) {
    const int size = worldSize();
    for (const Shape& shape : distributedShapes) {
        SCOPED_TRACE(describe(shape));
        const Matrix whole = irregular(shape.rows, shape.cols, 3.0);
        std::vector<int> calls(static_cast<std::size_t>(shape.rows) * shape.cols, 0);
        const DistributedMatrix generated =
            DistributedMatrix::generate(shape.rows, shape.cols, [&](int i, int j) {
                ++calls[static_cast<std::size_t>(i) * shape.cols + j];
                return whole.get(i, j);
            });
        const DistributedMatrix constructed(whole, size);
        EXPECT_EQ(generated.globalColIndex(0), constructed.globalColIndex(0));
        expectBitIdentical(generated.getLocalData(), constructed.getLocalData());
        // Called once for each element of this process's block, and for no other.
        for (int i = 0; i < shape.rows; ++i) {
            for (int j = 0; j < shape.cols; ++j) {
                EXPECT_EQ(calls[static_cast<std::size_t>(i) * shape.cols + j],
                          constructed.localColIndex(j) >= 0 ? 1 : 0)
                    << "(" << i << ", " << j << ")";
            }
        }
    }
}

TEST(Generate, BadArgumentsThrowBeforeCallingTheFunction) {
    int calls = 0;
    const auto count = [&calls](int, int) { return ++calls; };
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { DistributedMatrix::generate(2, -1, count); }),
              "generate: the shape 2x-1 has a negative dimension.");
    // A block of 65536 x 32768 elements, one past the int range, on every process; the whole
    // matrix may exceed it.
    const int size = worldSize();
    EXPECT_EQ(messageOf<std::length_error>(
                  [&] { DistributedMatrix::generate(65536, 32768 * size, count); }),
              "generate: the 65536x32768 block of a 65536x" + std::to_string(32768 * size) +
                  " matrix over " + std::to_string(size) +
                  " processes has more elements than an int counts.");
    EXPECT_EQ(messageOf<std::invalid_argument>(
                  [&] { DistributedMatrix::generate(2, 3, count, MPI_COMM_NULL); }),
              "generate: the communicator is MPI_COMM_NULL.");
    EXPECT_EQ(calls, 0);
    // An empty function fails on the processes that hold elements, and only there.
    const std::function<double(int, int)> empty;
    const bool holdsColumns =
        DistributedMatrix(Matrix(2, 3), worldSize()).getLocalData().numCols() > 0;
    if (holdsColumns) {
        EXPECT_THROW(DistributedMatrix::generate(2, 3, empty), std::bad_function_call);
    } else {
        EXPECT_NO_THROW(DistributedMatrix::generate(2, 3, empty));
    }
}

TEST(ScatterAndGatherTo, RoundTripFromTheFirstAndTheLastRank) {
    const int size = worldSize();
    const int rank = worldRank();
    for (int root : {0, size - 1}) {
        for (const Shape& shape : distributedShapes) {
            SCOPED_TRACE("root " + std::to_string(root) + ", " + describe(shape));
            Matrix whole = irregular(shape.rows, shape.cols, 4.0);
            if (shape.rows * shape.cols > 0) {
                whole.set(0, 0, -0.0);
            }
            // Only the root reads its argument; the others pass an empty matrix.
            const DistributedMatrix d =
                DistributedMatrix::scatterFrom(rank == root ? whole : Matrix(0, 0), root);
            EXPECT_EQ(d.numRows(), shape.rows);
            EXPECT_EQ(d.numCols(), shape.cols);
            expectBitIdentical(d.getLocalData(), DistributedMatrix(whole, size).getLocalData());

            const Matrix gathered = d.gatherTo(root);
            expectBitIdentical(gathered, rank == root ? whole : Matrix(0, 0));
            // The other root's view of the same matrix.
            expectBitIdentical(d.gatherTo(size - 1 - root),
                               rank == size - 1 - root ? whole : Matrix(0, 0));
        }
    }
}

TEST(ScatterAndGatherTo, RoundTripOfAMatrixThatTravelsInSeveralBands) {
    // The rows travel in bands of at most 2^19 elements: 200000 columns give bands of 2, 2 and 1
    // rows, over column counts that no process count here divides evenly.
    const int size = worldSize();
    const int rank = worldRank();
    const int rows = 5;
    const int cols = 200000;
    const auto element = [](int i, int j) { return 1e6 * i + j; };
    Matrix whole(rows, cols);
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < cols; ++j) {
            whole.set(i, j, element(i, j));
        }
    }
    const int root = size - 1;
    const DistributedMatrix d =
        DistributedMatrix::scatterFrom(rank == root ? whole : Matrix(0, 0), root);
    expectBitIdentical(d.getLocalData(),
                       DistributedMatrix::generate(rows, cols, element).getLocalData());
    expectBitIdentical(d.gatherTo(0), rank == 0 ? whole : Matrix(0, 0));
}

TEST(ScatterAndGatherTo, BadRootsThrowEverywhere) {
    const int size = worldSize();
    const int rank = worldRank();
    const DistributedMatrix d = DistributedMatrix::fromWhole(positional(2, 5));
    for (int root : {-1, size}) {
        const std::string outside = " root " + std::to_string(root) +
                                    " is not a rank of a communicator of " + std::to_string(size) +
                                    " processes.";
        EXPECT_EQ(messageOf<std::invalid_argument>([&] { d.gatherTo(root); }),
                  "gatherTo:" + outside);
        EXPECT_EQ(messageOf<std::invalid_argument>(
                      [&] { DistributedMatrix::scatterFrom(positional(2, 5), root); }),
                  "scatterFrom:" + outside);
    }
    EXPECT_EQ(messageOf<std::invalid_argument>(
                  [&] { DistributedMatrix::scatterFrom(positional(2, 5), 0, MPI_COMM_NULL); }),
              "scatterFrom: the communicator is MPI_COMM_NULL.");
    if (size > 1) {
        // Every process names itself as the root.
        EXPECT_EQ(messageOf<std::invalid_argument>(
                      [&] { DistributedMatrix::scatterFrom(positional(2, 5), rank); }),
                  "scatterFrom: rank 1 passed root = 1, where rank 0 passed root = 0.");
        EXPECT_EQ(messageOf<std::invalid_argument>([&] { d.gatherTo(rank); }),
                  "gatherTo: rank 1 passed root = 1, where rank 0 passed root = 0.");
    }
    expectBitIdentical(d.gatherTo(0), rank == 0 ? positional(2, 5) : Matrix(0, 0));
}

TEST(SyncMatrix, WorksOnASubCommunicator) {
    const Halves halves;
    const MPI_Comm half = halves.half.get();
    const int halfRank = commRank(half);
    const int root = commSize(half) - 1;
    // Each half broadcasts its own matrix from its last rank.
    const Matrix expected = irregular(2, 3, halves.lower ? 5.0 : 6.0);
    Matrix m(2, 3);
    if (halfRank == root) {
        m = expected;
    }
    sync_matrix(&m, 0, root, half);
    expectBitIdentical(m, expected);

    EXPECT_EQ(messageOf<std::invalid_argument>([&] { sync_matrix(&m, 0, commSize(half), half); }),
              "sync_matrix: root " + std::to_string(commSize(half)) +
                  " is not a rank of a communicator of " + std::to_string(commSize(half)) +
                  " processes.");
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { sync_matrix(&m, 0, 0, MPI_COMM_NULL); }),
              "sync_matrix: the communicator is MPI_COMM_NULL.");
}

// Arguments that differ between processes: every process throws the same message, and every
// process is in step afterwards. These cases need two processes at least.

TEST(ArgumentCheck, ProductOperandsThatDifferBetweenRanks) {
    const int size = worldSize();
    const int rank = worldRank();
    if (size < 2) {
        return;
    }
    const DistributedMatrix a = DistributedMatrix::fromWhole(positional(64, 4));
    // Other with 64 rows on rank 0 and 65 elsewhere: the result shapes and the reduction's
    // counts would differ.
    const DistributedMatrix rowsDiffer =
        DistributedMatrix::fromWhole(positional(rank == 0 ? 64 : 65, 4));
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { a.multiplyTransposed(rowsDiffer); }),
              "multiplyTransposed: rank 1 passed other's rows = 65, where rank 0 passed other's "
              "rows = 64.");
    // Other with 5 columns on rank 0 only: the blocks would pair the wrong columns.
    const DistributedMatrix colsDiffer =
        DistributedMatrix::fromWhole(positional(3, rank == 0 ? 5 : 4));
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { a.multiplyTransposed(colsDiffer); }),
              "multiplyTransposed: rank 1 passed other's columns = 4, where rank 0 passed other's "
              "columns = 5.");
    // The matrix itself differs on the last rank only.
    const DistributedMatrix last =
        DistributedMatrix::fromWhole(positional(64, rank == size - 1 ? 3 : 4));
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { last.multiplyTransposed(a); }),
              "multiplyTransposed: rank " + std::to_string(size - 1) +
                  " passed columns = 3, where rank 0 passed columns = 4.");
    expectBitIdentical(a.multiplyTransposed(a), positional(64, 4) * positional(64, 4).transpose());
}

TEST(ArgumentCheck, GatherSumAndBroadcastArgumentsThatDifferBetweenRanks) {
    const int size = worldSize();
    const int rank = worldRank();
    if (size < 2) {
        return;
    }
    const DistributedMatrix d = DistributedMatrix::fromWhole(positional(rank == 0 ? 2 : 3, 5));
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { d.gather(); }),
              "gather: rank 1 passed rows = 3, where rank 0 passed rows = 2.");
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { d.sum(); }),
              "sum: rank 1 passed rows = 3, where rank 0 passed rows = 2.");
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { d.gatherTo(0); }),
              "gatherTo: rank 1 passed rows = 3, where rank 0 passed rows = 2.");

    // Every process naming itself as the root of a broadcast.
    Matrix m = positional(2, 3);
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { sync_matrix(&m, 0, rank); }),
              "sync_matrix: rank 1 passed root = 1, where rank 0 passed root = 0.");
    // A shape, or a null matrix, on the last rank only.
    Matrix other(rank == size - 1 ? 3 : 2, 3);
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { sync_matrix(&other, 0, 0); }),
              "sync_matrix: rank " + std::to_string(size - 1) +
                  " passed rows = 3, where rank 0 passed rows = 2.");
    EXPECT_EQ(messageOf<std::invalid_argument>(
                  [&] { sync_matrix(rank == size - 1 ? nullptr : &m, 0, 0); }),
              "sync_matrix: rank " + std::to_string(size - 1) + " passed a null matrix.");

    // Different collectives at the same point: rank 0 gathers while the others sum.
    const DistributedMatrix same = DistributedMatrix::fromWhole(positional(2, 5));
    const std::string message = messageOf<std::invalid_argument>([&] {
        if (rank == 0) {
            same.gather();
        } else {
            same.sum();
        }
    });
    EXPECT_EQ(message, std::string(rank == 0 ? "gather" : "sum") +
                           ": rank 1 called another collective operation than rank 0.");

    // Every process is in step.
    sync_matrix(&m, 0, size - 1);
    expectBitIdentical(m, positional(2, 3));
    EXPECT_EQ(same.sum(), 10.0 * 2 + 1000.0 * 5);
}

// The transposed product with ascending sums: the dense product's bits at every process count.

// Random values with the special ones at fixed places: NaN, both infinities, -0.0, subnormals,
// products that overflow, and terms that cancel (1, 1e16, -1e16 in a row: the order of their sum
// decides between 0 and 1). Where a shape is too small for a value, it is left out.
Matrix withSpecialValues(int rows, int cols, std::mt19937& gen, bool right) {
    Matrix m = randomMatrix(rows, cols, gen);
    const double inf = std::numeric_limits<double>::infinity();
    const double specials[] = {std::numeric_limits<double>::quiet_NaN(),
                               inf,
                               -inf,
                               -0.0,
                               std::numeric_limits<double>::denorm_min(),
                               -3.0 * std::numeric_limits<double>::denorm_min(),
                               right ? 1e300 : -1e300,
                               1e-310};
    int f = 0;
    for (const double value : specials) {
        // Spread over the rows and columns; the right operand takes them at other places.
        const int i = (right ? 2 * f + 1 : 3 * f) % std::max(rows, 1);
        const int j = (right ? f + 2 : 2 * f) % std::max(cols, 1);
        if (rows > 0 && cols > 0) {
            m.set(i, j, value);
        }
        ++f;
    }
    if (rows > 1 && cols >= 3) {
        const double cancelling[] = {1.0, 1e16, -1e16};
        for (int k = 0; k < 3; ++k) {
            m.set(rows - 1, k, right ? 1.0 : cancelling[k]);
        }
    }
    return m;
}

// Every rank holds the bits of rank 0's matrix.
void expectSameOnEveryRank(const Matrix& local) {
    Matrix fromRoot(local);
    sync_matrix(&fromRoot, 0, 0);
    expectBitIdentical(local, fromRoot);
}

// Shapes with more processes than rows or than elements of the result (at 3 to 5 processes), a
// result of one row, and the kernel's tile and inner block edges; productShapes add the rest. The
// last two test the pipeline (with DISTMATRIX_REDUCTION=allreduce, and across nodes): 141 x 139 in
// tiles of two heights and two widths, 130 x 70 with a process's columns in several chunks on 2
// processes.
const DistributedShape ascendingShapes[] = {{1, 1, 5}, {2, 1, 4},       {1, 3, 9},      {2, 2, 3},
                                            {3, 1, 1}, {5, 4, 2},       {0, 0, 4},      {4, 3, 0},
                                            {1, 9, 2}, {141, 139, 420}, {130, 70, 2300}};

TEST(AscendingProduct, EqualsTheDenseProductBitForBitOnEveryRank) {
    const int size = worldSize();
    std::mt19937 gen(1212);
    std::vector<DistributedShape> shapes(std::begin(productShapes), std::end(productShapes));
    shapes.insert(shapes.end(), std::begin(ascendingShapes), std::end(ascendingShapes));
    for (const DistributedShape& shape : shapes) {
        SCOPED_TRACE(describeTransposed(shape));
        const Matrix denseA = withSpecialValues(shape.rowsA, shape.cols, gen, false);
        const Matrix denseB = withSpecialValues(shape.rowsB, shape.cols, gen, true);
        const DistributedMatrix a(denseA, size);
        const DistributedMatrix b(denseB, size);
        const Matrix expected = denseA * denseB.transpose();

        const Matrix product = a.multiplyTransposed(b, SumOrder::Ascending);
        expectBitIdentical(product, expected);
        expectSameOnEveryRank(product);

        // In place, into a matrix of another shape and then into the same one again.
        Matrix reused(3, 2);
        reused.fill(7.0);
        a.multiplyTransposed(b, reused, SumOrder::Ascending);
        expectBitIdentical(reused, expected);
        a.multiplyTransposed(b, reused, SumOrder::Ascending);
        expectBitIdentical(reused, expected);
    }
}

TEST(AscendingProduct, PartialsDependOnTheProcessCountWhereAscendingDoesNot) {
    const int size = worldSize();
    // Two columns per process; 1e16 in rank 0's first column, 1 in both of rank 1's columns. In
    // ascending order each 1 is lost against 1e16 (its half ulp, a tie that rounds to the even
    // 1e16); rank 1's partial sum is 2, which 1e16 keeps whatever the order of the reduction.
    const int cols = 2 * size;
    Matrix denseA(1, cols);
    denseA.set(0, 0, 1e16);
    if (size > 1) {
        denseA.set(0, 2, 1.0);
        denseA.set(0, 3, 1.0);
    } else {
        denseA.set(0, 1, 1.0);
    }
    Matrix denseB(1, cols);
    denseB.fill(1.0);
    const DistributedMatrix a(denseA, size);
    const DistributedMatrix b(denseB, size);
    const Matrix expected = denseA * denseB.transpose();
    ASSERT_EQ(expected.get(0, 0), 1e16);

    expectBitIdentical(a.multiplyTransposed(b, SumOrder::Ascending), expected);
    const Matrix partials = a.multiplyTransposed(b, SumOrder::Partials);
    expectBitIdentical(partials, a.multiplyTransposed(b));
    EXPECT_EQ(partials.get(0, 0), size > 1 ? 1e16 + 2 : 1e16);
}

// What an operation throws, as "type: message".
std::string failureOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::invalid_argument& e) {
        return std::string("invalid_argument: ") + e.what();
    } catch (const std::length_error& e) {
        return std::string("length_error: ") + e.what();
    }
    return "(no exception)";
}

TEST(AscendingProduct, RefusesWhatPartialsRefusesWithTheSameMessage) {
    const int size = worldSize();
    const int rank = worldRank();
    MPI_Comm duplicate = MPI_COMM_NULL;
    MPI_Comm_dup(MPI_COMM_WORLD, &duplicate);
    {
        const DistributedMatrix a = DistributedMatrix::fromWhole(positional(2, 6));
        const DistributedMatrix wider(positional(3, 6), size + 1);
        const DistributedMatrix onDuplicate =
            DistributedMatrix::fromWhole(positional(2, 6), duplicate);
        const DistributedMatrix otherColumns = DistributedMatrix::fromWhole(positional(3, 7));
        const DistributedMatrix tall = DistributedMatrix::fromWhole(Matrix(50000, 0));
        // 64 rows on rank 0 and 65 elsewhere: the processes disagree about the result's shape.
        const DistributedMatrix rowsDiffer =
            DistributedMatrix::fromWhole(positional(rank == 0 ? 64 : 65, 6));
        struct Case {
            const char* what;
            const DistributedMatrix& left;
            const DistributedMatrix& right;
        };
        std::vector<Case> cases = {
            {"this split over more processes", wider, a},
            {"other split over more processes", a, wider},
            {"another communicator", a, onDuplicate},
            {"other column counts", a, otherColumns},
            {"a result past the int range", tall, tall},
        };
        if (size > 1) {
            cases.push_back({"shapes that differ between ranks", a, rowsDiffer});
        }
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            const std::string partials = failureOf([&] { c.left.multiplyTransposed(c.right); });
            EXPECT_NE(partials, "(no exception)");
            EXPECT_EQ(failureOf([&] { c.left.multiplyTransposed(c.right, SumOrder::Ascending); }),
                      partials);
            // In place too, and the result is left as it was.
            Matrix result(1, 1);
            result.set(0, 0, 5.0);
            EXPECT_EQ(
                failureOf([&] { c.left.multiplyTransposed(c.right, result, SumOrder::Ascending); }),
                partials);
            EXPECT_EQ(result.numRows(), 1);
            EXPECT_EQ(result.getData(), std::vector<double>{5.0});
        }
        // Every rank is still in step.
        expectBitIdentical(a.multiplyTransposed(a, SumOrder::Ascending),
                           positional(2, 6) * positional(2, 6).transpose());
    }
    MPI_Comm_free(&duplicate);
}

TEST(AscendingProduct, ProcessesThatPassDifferentOrdersAllThrow) {
    if (worldSize() < 2) {
        return;
    }
    const DistributedMatrix a = DistributedMatrix::fromWhole(positional(3, 5));
    // The last rank asks for the other order: the exchanges would not match the reduction.
    const SumOrder order =
        worldRank() == worldSize() - 1 ? SumOrder::Partials : SumOrder::Ascending;
    // Every process gives the same message, naming both orders.
    const int last = worldSize() - 1;
    EXPECT_EQ(failureOf([&] { a.multiplyTransposed(a, order); }),
              "invalid_argument: multiplyTransposed: rank " + std::to_string(last) +
                  " passed sum order = 0, where rank 0 passed sum order = 1.");
    expectBitIdentical(a.multiplyTransposed(a, SumOrder::Ascending),
                       positional(3, 5) * positional(3, 5).transpose());
}

TEST(AscendingProduct, HalvesGetTheDenseProductAtTheirOwnSize) {
    const Halves halves;
    const MPI_Comm half = halves.half.get();
    std::mt19937 gen(halves.lower ? 3 : 4);
    // Shapes that differ between the halves; values whose sums depend on their order.
    const int rowsA = halves.lower ? 4 : 7;
    const int rowsB = halves.lower ? 3 : 2;
    const int cols = halves.lower ? 9 : 14;
    const Matrix a = withSpecialValues(rowsA, cols, gen, false);
    const Matrix b = withSpecialValues(rowsB, cols, gen, true);
    const DistributedMatrix distA = DistributedMatrix::fromWhole(a, half);
    const DistributedMatrix distB = DistributedMatrix::fromWhole(b, half);
    expectBitIdentical(distA.multiplyTransposed(distB, SumOrder::Ascending), a * b.transpose());
}

TEST(InPlaceProduct, WithoutAnOrderIsThePartialsProduct) {
    const int size = worldSize();
    std::mt19937 gen(77);
    const DistributedMatrix a(randomMatrix(5, 9, gen), size);
    const DistributedMatrix b(randomMatrix(3, 9, gen), size);
    const Matrix expected = a.multiplyTransposed(b);
    Matrix result(2, 2);
    a.multiplyTransposed(b, result);
    expectBitIdentical(result, expected);
    Matrix withOrder(0, 0);
    a.multiplyTransposed(b, withOrder, SumOrder::Partials);
    expectBitIdentical(withOrder, expected);
    expectBitIdentical(a.multiplyTransposed(b, SumOrder::Partials), expected);
}

// The reduction of the transposed product: its order, its sameness on every process, the
// in-place form and the window kept between calls.

// For each rank of the job, the lowest rank on its node.
std::vector<int> nodeLeaders() {
    MPI_Comm node = MPI_COMM_NULL;
    MPI_Comm_split_type(MPI_COMM_WORLD, MPI_COMM_TYPE_SHARED, worldRank(), MPI_INFO_NULL, &node);
    int leader = 0;
    const int rank = worldRank();
    MPI_Allreduce(&rank, &leader, 1, MPI_INT, MPI_MIN, node);
    MPI_Comm_free(&node);
    std::vector<int> leaders(worldSize());
    MPI_Allgather(&leader, 1, MPI_INT, leaders.data(), 1, MPI_INT, MPI_COMM_WORLD);
    return leaders;
}

// Rank 0's matrix on every process (each passes a matrix of the same shape).
Matrix rankZeros(Matrix m) {
    sync_matrix(&m, 0, 0);
    return m;
}

// columns [first, first + count) of m.
Matrix columns(const Matrix& m, int first, int count) {
    Matrix part(m.numRows(), count);
    for (int i = 0; i < m.numRows(); ++i) {
        for (int j = 0; j < count; ++j) {
            part.set(i, j, m.get(i, first + j));
        }
    }
    return part;
}

// The columns of left, then those of right.
Matrix sideBySide(const Matrix& left, const Matrix& right) {
    Matrix both(left.numRows(), left.numCols() + right.numCols());
    for (int i = 0; i < both.numRows(); ++i) {
        for (int j = 0; j < both.numCols(); ++j) {
            both.set(i, j, j < left.numCols() ? left.get(i, j) : right.get(i, j - left.numCols()));
        }
    }
    return both;
}

// Adds m into sum element by element, or copies it when first.
void accumulate(Matrix& sum, const Matrix& m, bool first) {
    for (int i = 0; i < sum.numRows(); ++i) {
        for (int j = 0; j < sum.numCols(); ++j) {
            sum.set(i, j, first ? m.get(i, j) : sum.get(i, j) + m.get(i, j));
        }
    }
}

// a * b^T in the fixed order: each process's partial over its own columns, summed in ascending
// k from +0.0; the partials of each node added in rank order, p0 + p1 + ...; then the node sums
// in the order of their lowest ranks. leaders[p] is the lowest rank on p's node. With
// wholeNodeSums, as the rows split makes them, each node's sum is one sum in ascending k over
// all the columns that the node's processes hold.
Matrix fixedOrderProduct(const Matrix& a, const Matrix& b, const std::vector<int>& leaders,
                         bool wholeNodeSums = false) {
    const int processes = static_cast<int>(leaders.size());
    // Process p's columns, as the library's ownership map gives them (checked by its own table).
    const DistributedMatrix split(Matrix(0, a.numCols()), processes);
    std::vector<int> first(processes, a.numCols());
    std::vector<int> count(processes, 0);
    for (int globalCol = a.numCols() - 1; globalCol >= 0; --globalCol) {
        const int owner = split.ownerProcess(globalCol);
        first[owner] = globalCol;
        ++count[owner];
    }
    Matrix total(a.numRows(), b.numRows());
    for (int node = 0; node < processes; ++node) {
        if (leaders[node] != node) {
            continue;
        }
        Matrix nodeSum(a.numRows(), b.numRows());
        // The node's columns, its processes' blocks side by side in rank order.
        Matrix nodeA(a.numRows(), 0);
        Matrix nodeB(b.numRows(), 0);
        bool firstOnNode = true;
        for (int p = node; p < processes; ++p) {
            if (leaders[p] != node) {
                continue;
            }
            const Matrix blockA = columns(a, first[p], count[p]);
            const Matrix blockB = columns(b, first[p], count[p]);
            if (wholeNodeSums) {
                nodeA = sideBySide(nodeA, blockA);
                nodeB = sideBySide(nodeB, blockB);
            } else {
                accumulate(nodeSum, referenceProduct(blockA, blockB.transpose()), firstOnNode);
            }
            firstOnNode = false;
        }
        if (wholeNodeSums) {
            nodeSum = referenceProduct(nodeA, nodeB.transpose());
        }
        accumulate(total, nodeSum, node == 0);
    }
    return total;
}

Matrix absolute(const Matrix& m) {
    Matrix result(m.numRows(), m.numCols());
    for (int i = 0; i < m.numRows(); ++i) {
        for (int j = 0; j < m.numCols(); ++j) {
            result.set(i, j, std::fabs(m.get(i, j)));
        }
    }
    return result;
}

// A product whose partials were added in any order against the dense product: both add the same
// cols terms per element, each sum within (cols - 1) rounding errors of the exact one, so they
// differ by at most 2 cols eps sum_k |a(i, k) b(j, k)|.
void expectWithinRoundingOfTheDenseProduct(const Matrix& product, const Matrix& a,
                                           const Matrix& b) {
    const Matrix dense = referenceProduct(a, b.transpose());
    const Matrix bound = referenceProduct(absolute(a), absolute(b).transpose());
    const double eps = std::numeric_limits<double>::epsilon();
    for (int i = 0; i < product.numRows(); ++i) {
        for (int j = 0; j < product.numCols(); ++j) {
            EXPECT_LE(std::fabs(product.get(i, j) - dense.get(i, j)),
                      2.0 * a.numCols() * eps * bound.get(i, j))
                << "(" << i << ", " << j << ")";
        }
    }
}

// How many pairs (i, j), i < j, of the square matrix m differ in their bits from (j, i): 0 for an
// exactly symmetric one.
int asymmetricPairs(const Matrix& m) {
    int asymmetric = 0;
    for (int i = 0; i < m.numRows(); ++i) {
        for (int j = i + 1; j < m.numRows(); ++j) {
            asymmetric += sameBits(m.get(i, j), m.get(j, i)) ? 0 : 1;
        }
    }
    return asymmetric;
}

// The product on the path it reports, against its documented order: on "rows" each node's sum in
// ascending column order (on one node the dense product's bits), then the node sums in order; on
// "shared" the partials in the fixed order; on "allreduce" the MPI library's order, which only
// the bound below constrains.
void expectTheOrderOfItsPath(const Matrix& product, const Matrix& a, const Matrix& b,
                             const char* path, const std::vector<int>& leaders) {
    if (std::strcmp(path, "rows") == 0) {
        expectBitIdentical(product, fixedOrderProduct(a, b, leaders, true));
    } else if (std::strcmp(path, "shared") == 0) {
        expectBitIdentical(product, fixedOrderProduct(a, b, leaders));
    }
}

TEST(PartialsReduction, SameBitsOnEveryProcessAndCloseToTheDenseProduct) {
    const int size = worldSize();
    const std::vector<int> leaders = nodeLeaders();
    std::mt19937 gen(20261221);
    for (const DistributedShape& shape : productShapes) {
        SCOPED_TRACE(describeTransposed(shape));
        const Matrix a = randomMatrix(shape.rowsA, shape.cols, gen);
        const Matrix b = randomMatrix(shape.rowsB, shape.cols, gen);
        const DistributedMatrix distA(a, size);
        const DistributedMatrix distB(b, size);
        const Matrix product = distA.multiplyTransposed(distB);
        expectBitIdentical(product, rankZeros(product));
        expectTheOrderOfItsPath(product, a, b, productPath(distA, distB), leaders);
        expectWithinRoundingOfTheDenseProduct(product, a, b);
    }
}

// Of a Gram product only the lower triangle is computed; the upper one must be its mirror and the
// bits those of the full product in the path's order, in both orders and both forms.
TEST(PartialsReduction, GramMatrixIsExactlySymmetricInTheOrderOfItsPath) {
    const int size = worldSize();
    const std::vector<int> leaders = nodeLeaders();
    std::mt19937 gen(2016);
    // Small and past the kernel's register tiles and blocks; square ones take
    // the rows split from 2 or 3 processes on, the wide ones keep the partials.
    // 141 x 400 takes Ascending's pipeline (with DISTMATRIX_REDUCTION=allreduce, and across
    // nodes) in two uneven bands.
    const Shape shapes[] = {{1, 4}, {5, 3}, {23, 31}, {130, 7}, {64, 259}, {8, 300}, {141, 400}};
    for (const Shape& shape : shapes) {
        const Matrix x = withSpecialValues(shape.rows, shape.cols, gen, false);
        const DistributedMatrix distX(x, size);
        for (const SumOrder order : {SumOrder::Partials, SumOrder::Ascending}) {
            const char* path = productPath(distX, distX, order);
            SCOPED_TRACE(describe(shape) + (order == SumOrder::Ascending ? ", Ascending" : "") +
                         " on " + path);
            Matrix inPlace(2, 3);
            distX.multiplyTransposed(distX, inPlace, order);
            const Matrix gram = order == SumOrder::Ascending
                                    ? distX.multiplyTransposed(distX, SumOrder::Ascending)
                                    : distX.multiplyTransposed(distX);
            expectBitIdentical(inPlace, gram);
            expectBitIdentical(gram, rankZeros(gram));
            EXPECT_EQ(asymmetricPairs(gram), 0);
            if (order == SumOrder::Ascending) {
                expectBitIdentical(gram, referenceProduct(x, x.transpose()));
            } else if (std::strcmp(path, "allreduce") != 0) {
                // MPI_Allreduce adds in its own order: only the symmetry above is its promise.
                expectTheOrderOfItsPath(gram, x, x, path, leaders);
            }
        }
    }
}

// MPI_Allreduce adds different parts of its buffer in different orders: a Gram product on that
// path must still be exactly symmetric, in both forms, at the shapes where the full result's
// sums of (i, j) and (j, i) were seen to differ.
TEST(PartialsReduction, GramMatrixIsExactlySymmetricOnTheAllreducePath) {
    const int size = worldSize();
    std::mt19937 gen(43);
    const Shape shapes[] = {{128, 7}, {65, 7}, {100, 9}, {150, 5}};
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(describe(shape));
        const Matrix x = randomMatrix(shape.rows, shape.cols, gen);
        const DistributedMatrix distX(x, size);
        Matrix inPlace(3, 3);
        distX.multiplyTransposed(distX, inPlace);
        expectBitIdentical(inPlace, distX.multiplyTransposed(distX));
        EXPECT_EQ(asymmetricPairs(inPlace), 0);
    }
}

// Where two NaNs meet in a term of a Gram product, the full product's (i, j) takes row i's payload
// and (j, i) row j's. The Gram product is symmetric instead: above the diagonal each element is
// its mirror's, NaN payload included, on every path and in both orders.
TEST(PartialsReduction, GramNanPayloadsFollowTheLowerTriangle) {
    const int size = worldSize();
    const double below = payloadNaN(0x1234, false);
    const double above = payloadNaN(0x5678, true);
    for (const int cols : {5, 40}) {
        Matrix x = positional(6, cols);
        x.set(4, 2, below);
        x.set(1, 2, above);
        const DistributedMatrix distX(x, size);
        for (const SumOrder order : {SumOrder::Partials, SumOrder::Ascending}) {
            SCOPED_TRACE(std::to_string(cols) + " columns" +
                         (order == SumOrder::Ascending ? ", Ascending" : "") + " on " +
                         productPath(distX, distX, order));
            const Matrix gram = distX.multiplyTransposed(distX, order);
            EXPECT_TRUE(sameBits(gram.get(4, 1), below));
            EXPECT_TRUE(sameBits(gram.get(1, 4), below));
            // The full product with a copy takes each row's own payload.
            const Matrix full = distX.multiplyTransposed(DistributedMatrix(distX), order);
            EXPECT_TRUE(sameBits(full.get(4, 1), below));
            EXPECT_TRUE(sameBits(full.get(1, 4), above));
        }
    }
}

// The blocks that the processes of a node take on the rows split: every element of the result in
// exactly one, each of a Gram product's lower triangle in exactly one and no block wholly above the
// diagonal, and at least one block per process where the result holds that many register tiles.
TEST(RowSplit, ItsBlocksCoverTheResultOnce) {
    struct Case {
        int rows;
        int cols;
        int nodeSize;
    };
    const Case cases[] = {{1, 1, 1},        {1, 1, 8},    {5, 3, 4},    {40, 30, 4},
                          {141, 141, 3},    {97, 500, 5}, {500, 97, 5}, {2048, 2048, 8},
                          {1000, 1000, 15}, {24, 24, 2}};
    for (const Case& c : cases) {
        for (const bool gram : {false, true}) {
            const int cols = gram ? c.rows : c.cols;
            SCOPED_TRACE(std::to_string(c.rows) + " x " + std::to_string(cols) + " on " +
                         std::to_string(c.nodeSize) + (gram ? ", Gram" : ""));
            const distmatrix::rowsplit::Items items =
                distmatrix::rowsplit::itemsOf(c.rows, cols, c.nodeSize, gram);
            std::vector<int> covered(static_cast<std::size_t>(c.rows) * cols, 0);
            for (long long t = 0; t < items.count(); ++t) {
                distmatrix::product::RowRange band{};
                distmatrix::product::RowRange panel{};
                items.bounds(t, c.rows, cols, band, panel);
                ASSERT_LT(band.first, band.last);
                ASSERT_LT(panel.first, panel.last);
                ASSERT_GE(band.first, 0);
                ASSERT_LE(band.last, c.rows);
                ASSERT_GE(panel.first, 0);
                ASSERT_LE(panel.last, cols);
                if (gram) {
                    EXPECT_LE(panel.first, band.last - 1) << "block " << t;
                }
                for (int i = band.first; i < band.last; ++i) {
                    for (int j = panel.first; j < panel.last; ++j) {
                        ++covered[static_cast<std::size_t>(i) * cols + j];
                    }
                }
            }
            int wrong = 0;
            for (int i = 0; i < c.rows; ++i) {
                for (int j = 0; j < cols; ++j) {
                    // A Gram block on the diagonal also holds elements above it.
                    const int count = covered[static_cast<std::size_t>(i) * cols + j];
                    const bool right = gram && j > i ? count <= 1 : count == 1;
                    wrong += right ? 0 : 1;
                }
            }
            EXPECT_EQ(wrong, 0);
            if (static_cast<long long>(c.rows) * cols / (gram ? 2 : 1) >= 576LL * 4 * c.nodeSize) {
                EXPECT_GE(items.count(), c.nodeSize);
            }
        }
    }
}

bool isOneOf(const char* path, std::initializer_list<const char*> names) {
    return std::any_of(names.begin(), names.end(),
                       [&](const char* name) { return std::strcmp(path, name) == 0; });
}

// Whatever path a shape takes, its bits are those that path promises: Ascending the sequential
// product's everywhere; Partials those of the order of the path that productPath names, and that
// path one of the documented ones. Square, wide (4000 columns), tall (6 columns), the Gram product
// of each, and a shape that leaves ranks without columns from 3 processes on.
TEST(PartialsReduction, EveryPathGivesTheBitsOfItsOrder) {
    const int size = worldSize();
    const bool allreduce = distmatrix::settings::reduction() == "allreduce";
    const std::vector<int> leaders = nodeLeaders();
    std::mt19937 gen(4711);
    // 40 x 30 x 1500: inner blocks of the packed product that several ranks' columns share.
    const DistributedShape shapes[] = {
        {48, 48, 48}, {4, 6, 4000}, {120, 100, 6}, {9, 7, 2}, {40, 30, 1500}};
    for (const DistributedShape& shape : shapes) {
        const Matrix x = randomMatrix(shape.rowsA, shape.cols, gen);
        const Matrix y = randomMatrix(shape.rowsB, shape.cols, gen);
        const DistributedMatrix a(x, size);
        const DistributedMatrix b(y, size);
        for (const bool gram : {false, true}) {
            const DistributedMatrix& other = gram ? a : b;
            const Matrix& otherWhole = gram ? x : y;
            const char* partialsPath = productPath(a, other);
            const char* ascendingPath = productPath(a, other, SumOrder::Ascending);
            SCOPED_TRACE(describeTransposed(shape) + (gram ? ", Gram" : "") + " on " +
                         partialsPath + " and " + ascendingPath);
            EXPECT_TRUE(isOneOf(partialsPath, {"rows", "shared", "allreduce"}));
            EXPECT_TRUE(isOneOf(ascendingPath, {"rows", "pipeline"}));
            if (size == 1) {
                EXPECT_STREQ(partialsPath, "rows");
                EXPECT_STREQ(ascendingPath, "rows");
            } else if (allreduce) {
                EXPECT_STREQ(partialsPath, "allreduce");
                EXPECT_STREQ(ascendingPath, "pipeline");
            }

            expectBitIdentical(a.multiplyTransposed(other, SumOrder::Ascending),
                               a.gather() * other.gather().transpose());
            const Matrix partials = a.multiplyTransposed(other);
            if (std::strcmp(partialsPath, "allreduce") == 0) {
                expectWithinRoundingOfTheDenseProduct(partials, x, otherWhole);
            } else {
                expectTheOrderOfItsPath(partials, x, otherWhole, partialsPath, leaders);
            }
        }
    }
}

// On one node the packed product's ranks take the remaining inner blocks of a sub-block whose owner
// has fallen behind, and add them to the sums the owner left. Node rank 0 pauses before it computes
// each inner block of its own band, so that the others take the rest of its other sub-blocks while
// it is still at one; every rank still gets the sequential product's bits. Three inner blocks,
// several products in a row, and a Gram product.
TEST(PartialsReduction, InnerBlocksTakenFromASlowRankKeepTheBits) {
    const int size = worldSize();
    std::mt19937 gen(2718);
    const Matrix x = randomMatrix(96, 1000, gen);
    const Matrix y = randomMatrix(90, 1000, gen);
    const DistributedMatrix a(x, size);
    const DistributedMatrix b(y, size);
    const Matrix expected = x * y.transpose();
    distmatrix::rowsplit::pauseAfterOwnSteps(0, 2000);
    for (int repeat = 0; repeat < 3; ++repeat) {
        SCOPED_TRACE("product " + std::to_string(repeat));
        expectBitIdentical(a.multiplyTransposed(b, SumOrder::Ascending), expected);
    }
    expectBitIdentical(a.multiplyTransposed(a, SumOrder::Ascending), x * x.transpose());
    distmatrix::rowsplit::pauseAfterOwnSteps(0, 0);
}

// The window's sum goes chunk by chunk of rows, each chunk's partial products in the segments in
// turn. Chunks of 1, 3 and 8 rows, and one chunk for all, must give the same bits: every element
// the partials in the fixed order, a Gram product exactly symmetric, the same on every rank. Each
// shape ends in a short chunk; 9 x 0 and 0 x 5 results have no elements.
TEST(PartialsReduction, TheWindowSumChunkByChunkKeepsItsOrder) {
    const int size = worldSize();
    const std::vector<int> leaders = nodeLeaders();
    std::mt19937 gen(3141);
    struct RestoreTheChunks {
        ~RestoreTheChunks() { distmatrix::windowsum::chunkRowsForTests(0); }
    } restore;
    const DistributedShape shapes[] = {{17, 10, 500}, {23, 23, 300}, {9, 0, 400}, {0, 5, 60}};
    for (const DistributedShape& shape : shapes) {
        const Matrix x = withSpecialValues(shape.rowsA, shape.cols, gen, false);
        const Matrix y = randomMatrix(shape.rowsB, shape.cols, gen);
        const DistributedMatrix a(x, size);
        const DistributedMatrix b(y, size);
        for (const int chunk : {1, 3, 8, 0}) {
            distmatrix::windowsum::chunkRowsForTests(chunk);
            const char* path = productPath(a, b);
            SCOPED_TRACE(describeTransposed(shape) + " in chunks of " + std::to_string(chunk) +
                         " rows on " + path);
            const Matrix product = a.multiplyTransposed(b);
            expectBitIdentical(product, rankZeros(product));
            expectTheOrderOfItsPath(product, x, y, path, leaders);
            const Matrix gram = a.multiplyTransposed(a);
            expectBitIdentical(gram, rankZeros(gram));
            expectTheOrderOfItsPath(gram, x, x, productPath(a, a), leaders);
            EXPECT_EQ(asymmetricPairs(gram), 0);
        }
    }
}

// A Gram product is one only where every rank passed the matrix itself, which each rank learns in
// the argument check, while productPath guesses it from its own operands. Its guess must name the
// path the ranks take, the same on every rank: the product then has the bits of the full product
// with a copy of the matrix (another object) in that path's order, exactly symmetric. Where only
// rank 0 passes the copy, every rank takes the full product.
TEST(PartialsReduction, GramProductsTakeThePathEveryRankAgreedOn) {
    const int size = worldSize();
    const std::vector<int> leaders = nodeLeaders();
    const bool oneNode = std::all_of(leaders.begin(), leaders.end(), [](int l) { return l == 0; });
    const char* const paths[] = {"rows", "shared", "allreduce", "pipeline"};
    std::mt19937 gen(808);
    // 24 x 24 takes the rows split at 2 processes as a Gram product and the partials as a full
    // one; 6 x 600 keeps the partials; 5 x 2 leaves ranks without columns.
    const Shape shapes[] = {{24, 24}, {40, 12}, {6, 600}, {5, 2}};
    for (const Shape& shape : shapes) {
        const Matrix x = randomMatrix(shape.rows, shape.cols, gen);
        const DistributedMatrix a(x, size);
        const DistributedMatrix copy(a);
        for (const SumOrder order : {SumOrder::Partials, SumOrder::Ascending}) {
            const char* path = productPath(a, a, order);
            const char* fullPath = productPath(a, copy, order);
            SCOPED_TRACE(describe(shape) + (order == SumOrder::Ascending ? ", Ascending" : "") +
                         " on " + path + ", the full product on " + fullPath);
            const int index = static_cast<int>(
                std::find_if(std::begin(paths), std::end(paths),
                             [&](const char* name) { return std::strcmp(path, name) == 0; }) -
                std::begin(paths));
            EXPECT_LT(index, 4);
            int lowest = 0;
            int highest = 0;
            MPI_Allreduce(&index, &lowest, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
            MPI_Allreduce(&index, &highest, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
            EXPECT_EQ(lowest, highest);

            const Matrix gram = a.multiplyTransposed(a, order);
            const bool sequentialOrder =
                order == SumOrder::Ascending || (std::strcmp(path, "rows") == 0 && oneNode);
            if (sequentialOrder) {
                expectBitIdentical(gram, a.multiplyTransposed(copy, SumOrder::Ascending));
            } else if (std::strcmp(path, fullPath) == 0 && std::strcmp(path, "allreduce") != 0) {
                expectBitIdentical(gram, a.multiplyTransposed(copy, order));
            }
            if (std::strcmp(path, "allreduce") != 0) {
                EXPECT_EQ(asymmetricPairs(gram), 0);
            }

            // Rank 0 alone passes the copy: no rank may take the Gram product's path.
            const Matrix mixed = a.multiplyTransposed(worldRank() == 0 ? copy : a, order);
            if (std::strcmp(fullPath, "allreduce") != 0) {
                expectBitIdentical(mixed, a.multiplyTransposed(copy, order));
            } else {
                expectWithinRoundingOfTheDenseProduct(mixed, x, x);
            }
        }
    }
}

TEST(PartialsReduction, ProductsOfGrowingAndShrinkingSizes) {
    const int size = worldSize();
    std::mt19937 gen(77);
    // Each larger than any before grows the kept window; the smaller ones reuse it.
    const int sizes[] = {4, 40, 3, 0, 130, 1, 64, 257, 9};
    Matrix inPlace(0, 0);
    for (int n : sizes) {
        SCOPED_TRACE("n = " + std::to_string(n));
        const Matrix a = wholeNumberMatrix(n, n + 2, gen);
        const Matrix b = wholeNumberMatrix(n, n + 2, gen);
        const DistributedMatrix distA(a, size);
        const DistributedMatrix distB(b, size);
        const Matrix expected = a * b.transpose();
        const Matrix product = distA.multiplyTransposed(distB);
        expectBitIdentical(product, expected);
        distB.multiplyTransposed(distA, inPlace);
        expectBitIdentical(inPlace, expected.transpose());
        expectBitIdentical(inPlace, rankZeros(inPlace));
    }
}

TEST(InPlaceProduct, ReusesAMatchingResultAndReshapesAnyOther) {
    const int size = worldSize();
    std::mt19937 gen(5);
    const Matrix a = wholeNumberMatrix(3, 7, gen);
    const Matrix b = wholeNumberMatrix(4, 7, gen);
    const DistributedMatrix distA(a, size);
    const DistributedMatrix distB(b, size);
    const Matrix expected = a * b.transpose();
    const double nan = std::numeric_limits<double>::quiet_NaN();

    for (const SumOrder order : {SumOrder::Partials, SumOrder::Ascending}) {
        SCOPED_TRACE(order == SumOrder::Partials ? "Partials" : "Ascending");
        // The product's shape, full of NaN: the same storage, every element overwritten.
        Matrix matching(3, 4);
        matching.fill(nan);
        const double* storage = matching.getData().data();
        distA.multiplyTransposed(distB, matching, order);
        EXPECT_EQ(matching.getData().data(), storage);
        expectBitIdentical(matching, expected);

        // Other shapes take the product's, keeping the storage of any one at least as large (4 x 3
        // and 1 x 12: another shape, stale values).
        const Shape others[] = {{0, 0}, {4, 3}, {2, 9}, {30, 30}, {1, 12}};
        for (const Shape& shape : others) {
            SCOPED_TRACE(describe(shape));
            Matrix result(shape.rows, shape.cols);
            result.fill(nan);
            const double* before = result.getData().data();
            distA.multiplyTransposed(distB, result, order);
            expectBitIdentical(result, expected);
            const int count = shape.rows * shape.cols;
            if (count >= 12) {
                EXPECT_EQ(result.getData().data(), before);
            }
        }
    }

    // A refused product leaves the result as it was.
    Matrix untouched(2, 2);
    untouched.fill(-1.5);
    const DistributedMatrix wider(positional(2, 6), size + 1);
    EXPECT_THROW(wider.multiplyTransposed(wider, untouched), std::invalid_argument);
    Matrix minusOneHalf(2, 2);
    minusOneHalf.fill(-1.5);
    expectBitIdentical(untouched, minusOneHalf);
}

TEST(PartialsReduction, PathFollowsTheEnvironmentOnEveryCommunicator) {
    const bool allreduce = distmatrix::settings::reduction() == "allreduce";
    EXPECT_STREQ(reductionPath(), allreduce ? "allreduce" : "shared");
    EXPECT_EQ(reductionPathReason(), allreduce ? "rank 0: DISTMATRIX_REDUCTION=allreduce" : "");
    // A communicator of its own gets its own reduction and window, released when it is freed.
    MPI_Comm copy = MPI_COMM_NULL;
    MPI_Comm_dup(MPI_COMM_WORLD, &copy);
    {
        const Matrix whole = positional(4, 9);
        const DistributedMatrix d = DistributedMatrix::fromWhole(whole, copy);
        Matrix gram(0, 0);
        d.multiplyTransposed(d, gram);
        expectBitIdentical(gram, whole * whole.transpose());
        EXPECT_STREQ(reductionPath(copy), reductionPath());
    }
    MPI_Comm_free(&copy);
    // MPI_COMM_SELF's context is released among its own attributes at MPI_Finalize.
    const Matrix whole = positional(3, 4);
    expectBitIdentical(DistributedMatrix::fromWhole(whole, MPI_COMM_SELF)
                           .multiplyTransposed(DistributedMatrix::fromWhole(whole, MPI_COMM_SELF)),
                       whole * whole.transpose());
    EXPECT_STREQ(reductionPath(MPI_COMM_SELF), reductionPath());
}

// Run with an unknown DISTMATRIX_REDUCTION (ctest's test_distributedmatrix_bad_reduction): the
// first product and the query refuse it on every rank, naming the setting and its values.
TEST(Settings, AnUnknownReductionIsRefusedOnEveryRank) {
    std::string message;
    try {
        distmatrix::settings::reduction();
        GTEST_SKIP() << "DISTMATRIX_REDUCTION holds a known value";
    } catch (const std::invalid_argument& e) {
        message = e.what();
    }
    EXPECT_EQ(message.rfind("DISTMATRIX_REDUCTION=", 0), 0u) << message;
    EXPECT_NE(message.find("(the reductions are shared, allreduce)"), std::string::npos) << message;
    const DistributedMatrix a = DistributedMatrix::fromWhole(positional(2, 6));
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { a.multiplyTransposed(a); }),
              "multiplyTransposed: rank 0: " + message);
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { reductionPath(); }),
              "reductionPath: rank 0: " + message);
    // Every rank is still in step: a collective that needs no reduction completes.
    expectBitIdentical(a.gather(), positional(2, 6));
}

}  // namespace
