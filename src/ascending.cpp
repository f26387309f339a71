// The transposed product with SumOrder::Ascending: each process sums its range of the result's
// elements over all columns in ascending order. Relies on MPI's C interface, the partition rule
// and the dense product.
#include "distributedmatrix.h"

#ifdef __linux__
#include <sys/mman.h>
#endif

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#include <mpi.h>

#include "agreement.h"
#include "matrix.h"
#include "partition.h"

namespace distmatrix {

namespace {

// A count or displacement of the exchanges; the operands are whole matrices somewhere, so their
// element counts fit an int, and this only guards that rule.
int exchangeCount(long long count) {
    if (count > INT_MAX) {
        throw std::length_error(
            "multiplyTransposed: a message has more elements than an int counts.");
    }
    return static_cast<int>(count);
}

// The rows of the result that a range of its elements, in row-major order, touches.
struct RowSpan {
    int first = 0;
    int count = 0;
};

// Uninitialised doubles for the exchanges, freed with the object. Buffers of 2 MiB and more start
// on a 2 MiB boundary and, on Linux, ask for transparent huge pages: a fresh buffer then takes one
// page fault per 2 MiB instead of one per 4 KiB (about 3 us each here, some 27 ms for 32 MiB).
class Workspace {
public:
    explicit Workspace(std::size_t count) {
        if (count == 0) {
            return;
        }
        if (count > SIZE_MAX / sizeof(double) - hugePage) {
            throw std::bad_alloc();
        }
        std::size_t bytes = count * sizeof(double);
        void* memory = nullptr;
        if (bytes >= hugePage) {
            bytes = (bytes + hugePage - 1) / hugePage * hugePage;
            memory = std::aligned_alloc(hugePage, bytes);
#ifdef __linux__
            if (memory != nullptr) {
                // Only advice: where huge pages are off, the buffer keeps small ones.
                madvise(memory, bytes, MADV_HUGEPAGE);
            }
#endif
        } else {
            memory = std::malloc(bytes);
        }
        if (memory == nullptr) {
            throw std::bad_alloc();
        }
        storage.reset(static_cast<double*>(memory));
    }

    double* data() { return storage.get(); }

    // Frees the buffer early.
    void release() { storage.reset(); }

private:
    static constexpr std::size_t hugePage = std::size_t{2} << 20;
    struct Free {
        void operator()(double* memory) const { std::free(memory); }
    };
    std::unique_ptr<double, Free> storage;
};

// Doubles added to each row of the gathered other^T: one cache line.
constexpr int stridePadding = 8;

RowSpan rowsOfRange(int start, int count, int rowLength) {
    if (count == 0) {
        return {start / rowLength, 0};
    }
    const int first = start / rowLength;
    const int last = (start + count - 1) / rowLength;
    return {first, last - first + 1};
}

}  // namespace

// Everything the Ascending product works out and allocates before its first message.
struct DistributedMatrix::AscendingPlan {
    int m = 0;
    int n = 0;
    int depth = 0;
    // Whether the processes exchange anything: not on one process, nor for a result without
    // elements or operands without columns.
    bool exchanges = false;
    std::vector<int> rangeStart;
    std::vector<int> rangeCount;
    RowSpan mine;
    std::vector<int> rowSendCounts;
    std::vector<int> rowSendDisplacements;
    std::vector<int> rowRecvCounts;
    std::vector<int> rowRecvDisplacements;
    int otherStride = 0;
    std::vector<int> otherCounts;
    std::vector<int> otherDisplacements;
    Workspace rowBlocks{0};
    Workspace rows{0};
    Workspace otherTransposed{0};
};

void DistributedMatrix::AscendingPlanDelete::operator()(AscendingPlan* plan) const { delete plan; }

std::unique_ptr<DistributedMatrix::AscendingPlan, DistributedMatrix::AscendingPlanDelete>
DistributedMatrix::planAscending(const DistributedMatrix& other) const {
    std::unique_ptr<AscendingPlan, AscendingPlanDelete> plan(new AscendingPlan);
    const int m = globalRows;
    const int n = other.globalRows;
    const int depth = globalCols;
    plan->m = m;
    plan->n = n;
    plan->depth = depth;
    const long long total = static_cast<long long>(m) * n;
    if (total == 0 || depth == 0) {
        return plan;
    }
    if (numProcs == 1) {
        Matrix::prepareProduct(m, n, depth);
        return plan;
    }
    plan->exchanges = true;

    // Split the result's elements in row-major order by the partition rule, and find the rows of
    // this matrix that each process's range touches.
    const int elements = exchangeCount(total);
    plan->rangeStart.resize(numProcs);
    plan->rangeCount.resize(numProcs);
    std::vector<RowSpan> spans(numProcs);
    for (int p = 0; p < numProcs; ++p) {
        plan->rangeStart[p] = partition::blockStart(elements, numProcs, p);
        plan->rangeCount[p] = partition::blockCount(elements, numProcs, p);
        spans[p] = rowsOfRange(plan->rangeStart[p], plan->rangeCount[p], n);
    }
    const RowSpan mine = spans[rank];
    plan->mine = mine;

    // Counts and displacements. Rows of this matrix: process p sends each process q the rows of
    // q's span in its own columns, straight from its block (the spans of neighbours may share a
    // row); q receives them block after block in rank order.
    plan->rowSendCounts.resize(numProcs);
    plan->rowSendDisplacements.resize(numProcs);
    plan->rowRecvCounts.resize(numProcs);
    plan->rowRecvDisplacements.resize(numProcs);
    // The whole of other, transposed: block p is other's columns of p, each as a row of n values
    // and some padding, so that the blocks in rank order form other^T row-major with a row
    // length of otherStride. Without the padding the kernel, which packs this operand down its
    // columns, reads doubles n apart: at n = 2048 or 4096 they fall into the same cache sets,
    // which made the product 1.14-1.3 times as slow as Partials on 2 processes here. Laying
    // other out row-major instead cost a second buffer and a copy, and placing its blocks with
    // derived datatypes in one MPI_Alltoallw was twice as slow as Partials on 8 processes.
    plan->otherStride =
        (static_cast<long long>(n) + stridePadding) * depth <= INT_MAX ? n + stridePadding : n;
    const int otherStride = plan->otherStride;
    plan->otherCounts.resize(numProcs);
    plan->otherDisplacements.resize(numProcs);
    for (int p = 0; p < numProcs; ++p) {
        const long long colsOfP = partition::blockCount(depth, numProcs, p);
        const long long startOfP = partition::blockStart(depth, numProcs, p);
        plan->rowSendCounts[p] = exchangeCount(static_cast<long long>(spans[p].count) * localCols);
        plan->rowSendDisplacements[p] =
            exchangeCount(static_cast<long long>(spans[p].first) * localCols);
        plan->rowRecvCounts[p] = exchangeCount(mine.count * colsOfP);
        plan->rowRecvDisplacements[p] = exchangeCount(mine.count * startOfP);
        plan->otherCounts[p] = exchangeCount(colsOfP * otherStride);
        plan->otherDisplacements[p] = exchangeCount(startOfP * otherStride);
    }

    // The buffers, and the kernel's for the largest of the products below.
    plan->rowBlocks = Workspace(static_cast<std::size_t>(mine.count) * depth);
    plan->rows = Workspace(static_cast<std::size_t>(mine.count) * depth);
    plan->otherTransposed = Workspace(static_cast<std::size_t>(depth) * otherStride);
    Matrix::prepareProduct(mine.count, n, depth);
    return plan;
}

void DistributedMatrix::multiplyTransposedAscending(const DistributedMatrix& other, Matrix& result,
                                                    AscendingPlan& plan, MPI_Comm privateComm,
                                                    agreement::Collective& collective) const {
    const int m = plan.m;
    const int n = plan.n;
    const int depth = plan.depth;

    // A result without elements needs no communication; without columns every element is +0.0.
    if (static_cast<long long>(m) * n == 0 || depth == 0) {
        std::fill(result.data.begin(), result.data.end(), 0.0);
        return;
    }

    // One process holds both operands whole: their dense product, with nothing to exchange.
    if (!plan.exchanges) {
        Matrix::multiplyInto(m, n, depth, localData.data.data(), depth, other.localData.data.data(),
                             1, depth, result.data.data());
        return;
    }
    const RowSpan mine = plan.mine;
    const int otherStride = plan.otherStride;

    // Bring this process the whole rows of its span.
    collective.call(MPI_Alltoallv(localData.data.data(), plan.rowSendCounts.data(),
                                  plan.rowSendDisplacements.data(), MPI_DOUBLE,
                                  plan.rowBlocks.data(), plan.rowRecvCounts.data(),
                                  plan.rowRecvDisplacements.data(), MPI_DOUBLE, privateComm),
                    "MPI_Alltoallv");

    // Bring every process the whole of other, transposed: each transposes its own block into its
    // place, and the gather fills in the others.
    const double* otherBlock = other.localData.data.data();
    double* const ownRows = plan.otherTransposed.data() + plan.otherDisplacements[rank];
    for (int localCol = 0; localCol < other.localCols; ++localCol) {
        for (int j = 0; j < n; ++j) {
            ownRows[static_cast<std::size_t>(localCol) * otherStride + j] =
                otherBlock[static_cast<std::size_t>(j) * other.localCols + localCol];
        }
        // The padding travels too; it is never read.
        std::fill(ownRows + static_cast<std::size_t>(localCol) * otherStride + n,
                  ownRows + static_cast<std::size_t>(localCol + 1) * otherStride, 0.0);
    }
    collective.call(MPI_Allgatherv(MPI_IN_PLACE, 0, MPI_DATATYPE_NULL, plan.otherTransposed.data(),
                                   plan.otherCounts.data(), plan.otherDisplacements.data(),
                                   MPI_DOUBLE, privateComm),
                    "MPI_Allgatherv");

    // Lay the received blocks out as whole rows: block p holds columns start(p) on.
    for (int p = 0; p < numProcs; ++p) {
        const int colsOfP = partition::blockCount(depth, numProcs, p);
        const int startOfP = partition::blockStart(depth, numProcs, p);
        const double* block = plan.rowBlocks.data() + plan.rowRecvDisplacements[p];
        for (int i = 0; i < mine.count; ++i) {
            std::copy(block + static_cast<std::size_t>(i) * colsOfP,
                      block + static_cast<std::size_t>(i + 1) * colsOfP,
                      plan.rows.data() + static_cast<std::size_t>(i) * depth + startOfP);
        }
    }
    plan.rowBlocks.release();

    // Sum every element of the range over all columns in ascending order, straight into the
    // result: a partial first row, the whole rows, a partial last row.
    const int start = plan.rangeStart[rank];
    const int end = start + plan.rangeCount[rank];
    double* const c = result.data.data();
    const double* const b = plan.otherTransposed.data();
    const double* const rows = plan.rows.data();
    auto computeRow = [&](int i, int firstCol, int width) {
        const double* a = rows + static_cast<std::size_t>(i - mine.first) * depth;
        Matrix::multiplyInto(1, width, depth, a, depth, b + firstCol, otherStride, 1,
                             c + static_cast<std::size_t>(i) * n + firstCol);
    };
    int next = start;
    if (next < end && next % n != 0) {
        const int i = next / n;
        const int width = std::min(end, (i + 1) * n) - next;
        computeRow(i, next % n, width);
        next += width;
    }
    const int wholeRows = (end - next) / n;
    if (wholeRows > 0) {
        const int i = next / n;
        Matrix::multiplyInto(wholeRows, n, depth,
                             rows + static_cast<std::size_t>(i - mine.first) * depth, depth, b,
                             otherStride, 1, c + static_cast<std::size_t>(i) * n);
        next += wholeRows * n;
    }
    if (next < end) {
        computeRow(next / n, 0, end - next);
    }

    // Every process gets every range, in place.
    collective.call(MPI_Allgatherv(MPI_IN_PLACE, 0, MPI_DATATYPE_NULL, c, plan.rangeCount.data(),
                                   plan.rangeStart.data(), MPI_DOUBLE, privateComm),
                    "MPI_Allgatherv");
}

}  // namespace distmatrix
