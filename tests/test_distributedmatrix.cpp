// The distributed matrix under mpiexec at several process counts. Every rank checks its own
// block; failures are tagged with the rank by the shared MPI test main. Before a collective only
// EXPECT_* is used, so that no rank leaves a test early and strands the others.
#include "distributedmatrix.h"

#include <mpi.h>

#include <gtest/gtest.h>

#include <cstring>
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

}  // namespace
