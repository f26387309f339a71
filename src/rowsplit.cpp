// The transposed product on one node split by the rows of its result, the lower triangle of a Gram
// product, and the product on one process. Relies on MPI's C interface, the partition rule, the
// node's shared window and the dense product.
#include "rowsplit.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

#include <mpi.h>

#include "agreement.h"
#include "distributedmatrix.h"
#include "matrix.h"
#include "nodereduction.h"
#include "partition.h"

namespace distmatrix {

namespace rowsplit {

namespace {

// Row length of the operands' shared copies: whole cache lines, and one line more, so that the
// kernel's reads down a column of the second operand do not all fall into the same cache sets
// when the column count is a power of two.
std::size_t sharedStride(int depth) { return (static_cast<std::size_t>(depth) + 7) / 8 * 8 + 8; }

// The stores of this process reach the others, and theirs reach it, once all have arrived.
void synchronise(MPI_Win window, MPI_Comm nodeComm, agreement::Collective& collective) {
    collective.call(MPI_Win_sync(window), "MPI_Win_sync");
    collective.call(MPI_Barrier(nodeComm), "MPI_Barrier");
    collective.call(MPI_Win_sync(window), "MPI_Win_sync");
}

}  // namespace

bool pays(long long rows, long long otherRows, long long depth, int nodeSize, bool gram) {
    // The kernel's row length must stay an int.
    if (depth > INT_MAX - 16) {
        return false;
    }
    // In exact integers, so that every build makes the same choice; doubled, to keep the Gram
    // product's half a whole number. Each factor is below 2^32, so no product of four overflows.
#ifdef __SIZEOF_INT128__
    __extension__ typedef __int128 Wide;
#else
    using Wide = long double;
#endif
    const Wide m = rows;
    const Wide n = otherRows;
    const Wide k = depth;
    const Wide p = nodeSize;
    const Wide rowSplit = gram ? 6 * m * k + p * m * k : 6 * (m + n) * k + 2 * p * n * k;
    const Wide columnSplit = 6 * p * m * n;
    return rowSplit <= columnSplit;
}

std::size_t sharedDoubles(int rows, int otherRows, int depth, bool gram) {
    const std::size_t operandRows =
        static_cast<std::size_t>(rows) + (gram ? 0 : static_cast<std::size_t>(otherRows));
    return operandRows * sharedStride(depth) + static_cast<std::size_t>(rows) * otherRows;
}

RowRange rowsOf(int rows, int nodeSize, int p, bool gram) {
    if (!gram) {
        const int first = partition::blockStart(rows, nodeSize, p);
        return {first, first + partition::blockCount(rows, nodeSize, p)};
    }
    // Row r such that rows [0, r) hold p / nodeSize of the triangle: the least r with
    // r^2 * nodeSize >= p * rows^2, in integers, so that every process finds the same.
    const auto boundary = [&](int q) {
        const long long target = static_cast<long long>(q) * rows * rows;
        auto r = static_cast<long long>(std::sqrt(static_cast<double>(target) / nodeSize));
        while (r > 0 && (r - 1) * (r - 1) * nodeSize >= target) {
            --r;
        }
        while (r * r * nodeSize < target) {
            ++r;
        }
        return static_cast<int>(std::min<long long>(r, rows));
    };
    return {boundary(p), boundary(p + 1)};
}

void lowerTriangle(LowerKernel kernel, int first, int last, int depth, const double* a, int lda,
                   double* c, int ldc) {
    const int count = last - first;
    if (count <= 0) {
        return;
    }
    // Rows [first, last) over columns [0, last), the tiles wholly above the diagonal left out,
    // straight into the rows of c, then moved apart to their row length from the last row down.
    double* const strip = c + static_cast<std::ptrdiff_t>(first) * ldc;
    kernel(count, last, depth, a + static_cast<std::ptrdiff_t>(first) * lda, lda, a, 1, lda, strip,
           first);
    if (last == ldc) {
        return;
    }
    for (int r = count - 1; r > 0; --r) {
        std::memmove(strip + static_cast<std::ptrdiff_t>(r) * ldc,
                     strip + static_cast<std::ptrdiff_t>(r) * last, last * sizeof(double));
    }
}

void mirrorUpper(double* c, int n, int first, int last) {
    // In tiles, so that the column read of each tile stays in the cache.
    constexpr int tile = 32;
    for (int i0 = first; i0 < last; i0 += tile) {
        const int i1 = std::min(last, i0 + tile);
        for (int j0 = i0; j0 < n; j0 += tile) {
            const int j1 = std::min(n, j0 + tile);
            for (int i = i0; i < i1; ++i) {
                for (int j = std::max(j0, i + 1); j < j1; ++j) {
                    c[static_cast<std::ptrdiff_t>(i) * n + j] =
                        c[static_cast<std::ptrdiff_t>(j) * n + i];
                }
            }
        }
    }
}

void multiply(Kernel kernel, LowerKernel lowerKernel, const Operands& operands, double* shared,
              MPI_Win window, MPI_Comm nodeComm, int nodeRank, int nodeSize,
              void (*acrossNodes)(void*, double*, agreement::Collective&), void* across,
              double* result, agreement::Collective& collective) {
    const int m = operands.rows;
    const int n = operands.otherRows;
    const int lda = static_cast<int>(sharedStride(operands.depth));
    double* const a = shared;
    double* const b = operands.gram ? a : a + static_cast<std::ptrdiff_t>(m) * lda;
    double* const c =
        (operands.gram ? a : b) + static_cast<std::ptrdiff_t>(operands.gram ? m : n) * lda;

    // Each process's columns into the whole operands.
    const auto copyIn = [&](const double* block, int rows, double* whole) {
        if (operands.localCols == 0) {
            return;  // a process with no columns has nothing to give, and no block to read
        }
        for (int i = 0; i < rows; ++i) {
            std::memcpy(whole + static_cast<std::ptrdiff_t>(i) * lda + operands.colOffset,
                        block + static_cast<std::ptrdiff_t>(i) * operands.localCols,
                        operands.localCols * sizeof(double));
        }
    };
    copyIn(operands.block, m, a);
    if (!operands.gram) {
        copyIn(operands.otherBlock, n, b);
    }
    synchronise(window, nodeComm, collective);

    // This process's rows of the result over every column, in ascending order.
    const RowRange mine = rowsOf(m, nodeSize, nodeRank, operands.gram);
    if (operands.gram) {
        lowerTriangle(lowerKernel, mine.first, mine.last, operands.depth, a, lda, c, n);
    } else if (mine.last > mine.first) {
        kernel(mine.last - mine.first, n, operands.depth,
               a + static_cast<std::ptrdiff_t>(mine.first) * lda, lda, b, 1, lda,
               c + static_cast<std::ptrdiff_t>(mine.first) * n);
    }
    // The node sums into the total across nodes; a Gram product's upper triangle from its lower.
    if (acrossNodes != nullptr || operands.gram) {
        synchronise(window, nodeComm, collective);
    }
    if (acrossNodes != nullptr) {
        acrossNodes(across, c, collective);
    }
    if (operands.gram) {
        mirrorUpper(c, n, mine.first, mine.last);
    }
    synchronise(window, nodeComm, collective);

    // Everybody copies the whole result; nothing in the window is written again before every
    // copy is done.
    std::memcpy(result, c, static_cast<std::size_t>(m) * n * sizeof(double));
    collective.call(MPI_Barrier(nodeComm), "MPI_Barrier");
}

}  // namespace rowsplit

namespace {

// The node sums of a product across nodes, and the element count of each.
struct NodeSums {
    nodereduction::ReductionContext* context;
    std::size_t count;
};

// Across nodes, the leaders add the node sums in the order of the nodes' lowest ranks; then the
// node's processes wait for their leader.
void combineNodeSums(void* across, double* sums, agreement::Collective& collective) {
    const NodeSums& nodeSums = *static_cast<NodeSums*>(across);
    nodereduction::ReductionContext& context = *nodeSums.context;
    if (context.leaderComm != MPI_COMM_NULL) {
        nodereduction::combineNodeSums(context, sums, nodeSums.count, collective);
    }
    collective.call(MPI_Win_sync(context.wholeWindow), "MPI_Win_sync");
    collective.call(MPI_Barrier(context.nodeComm), "MPI_Barrier");
    collective.call(MPI_Win_sync(context.wholeWindow), "MPI_Win_sync");
}

}  // namespace

bool DistributedMatrix::multiplyTransposedByRows(const DistributedMatrix& other, Matrix& result,
                                                 bool gram, MPI_Comm privateComm,
                                                 nodereduction::ReductionContext& context,
                                                 agreement::Collective& collective) const {
    // The node's columns: its processes' blocks, which follow each other in rank order. The window
    // is sized for the node with the most columns, the same count on every process.
    std::vector<int>& columnsOfNode = context.nodeColumns;
    std::fill(columnsOfNode.begin(), columnsOfNode.end(), 0);
    for (int p = 0; p < numProcs; ++p) {
        columnsOfNode[context.nodeLeaderOf[p]] += partition::blockCount(globalCols, numProcs, p);
    }
    int nodeOffset = 0;
    for (int q = 0; q < context.nodeRank; ++q) {
        nodeOffset += partition::blockCount(globalCols, numProcs, context.nodeMembers[q]);
    }
    const int nodeDepth = columnsOfNode[context.nodeMembers[0]];
    const int widestNode = *std::max_element(columnsOfNode.begin(), columnsOfNode.end());
    double* const shared = nodereduction::reserveWhole(
        context, rowsplit::sharedDoubles(globalRows, other.globalRows, widestNode, gram),
        result.data.size(), privateComm, collective);
    if (shared == nullptr) {
        return false;
    }
    const rowsplit::Operands operands = {globalRows,
                                         other.globalRows,
                                         nodeDepth,
                                         localCols,
                                         nodeOffset,
                                         localData.data.data(),
                                         other.localData.data.data(),
                                         gram};
    NodeSums across = {&context, result.data.size()};
    rowsplit::multiply(&Matrix::multiplyInto, &Matrix::multiplyLowerInto, operands, shared,
                       context.wholeWindow, context.nodeComm, context.nodeRank, context.nodeSize,
                       context.acrossNodes ? &combineNodeSums : nullptr, &across,
                       result.data.data(), collective);
    return true;
}

void DistributedMatrix::multiplyTransposedAlone(const DistributedMatrix& other,
                                                Matrix& result) const {
    double* const c = result.data.data();
    if (&other != this) {
        Matrix::multiplyInto(globalRows, other.globalRows, localCols, localData.data.data(),
                             localCols, other.localData.data.data(), 1, other.localCols, c);
        return;
    }
    rowsplit::lowerTriangle(&Matrix::multiplyLowerInto, 0, globalRows, localCols,
                            localData.data.data(), localCols, c, globalRows);
    rowsplit::mirrorUpper(c, globalRows, 0, globalRows);
}

}  // namespace distmatrix
