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
#include "dense/product.h"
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

// The counter of the items taken fills the window's first cache line; the operands follow.
constexpr std::size_t counterDoubles = 8;

// The side of the items: a multiple of every kernel's register tile, so that only the last band
// and panel have edge tiles, and the same on every process whatever its kernel.
constexpr int itemMultiple = 24;

// Items per process: enough that a core at half speed leaves little to wait for, few enough that
// the operands are not packed many times over.
constexpr int itemsPerProcess = 4;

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
    return counterDoubles + operandRows * sharedStride(depth) +
           static_cast<std::size_t>(rows) * otherRows;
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

RowRange mirrorRowsOf(int n, int nodeSize, int p) {
    // The upper triangle of rows [first, last) is as large as the lower one of rows
    // [n - last, n - first): the Gram shares of the processes in reverse order.
    const RowRange lower = rowsOf(n, nodeSize, nodeSize - 1 - p, true);
    return {n - lower.last, n - lower.first};
}

long long triangleRow(long long t) {
    // The estimate from the integer 8 t + 1, so that no multiply-add of doubles stands in the
    // product's code for a compiler to fuse; then corrected in integers.
    auto r = static_cast<long long>((std::sqrt(static_cast<double>(8 * t + 1)) - 1.0) / 2.0);
    while (r > 0 && r * (r + 1) / 2 > t) {
        --r;
    }
    while ((r + 1) * (r + 2) / 2 <= t) {
        ++r;
    }
    return r;
}

long long Items::count() const {
    return gram ? static_cast<long long>(bands) * (bands + 1) / 2
                : static_cast<long long>(bands) * panels;
}

void Items::bounds(long long t, int rows, int cols, RowRange& band, RowRange& panel) const {
    long long b = 0;
    long long q = 0;
    if (gram) {
        b = triangleRow(t);
        q = t - b * (b + 1) / 2;
    } else {
        b = t / panels;
        q = t % panels;
    }
    const long long firstRow = b * bandRows;
    const long long firstCol = q * panelCols;
    band = {static_cast<int>(firstRow),
            static_cast<int>(std::min<long long>(rows, firstRow + bandRows))};
    panel = {static_cast<int>(firstCol),
             static_cast<int>(std::min<long long>(cols, firstCol + panelCols))};
}

Items itemsOf(int rows, int cols, int nodeSize, bool gram) {
    // Square items of about the area each process should take several of: a Gram product's
    // triangle holds half the elements.
    const double area = static_cast<double>(rows) * cols / (gram ? 2.0 : 1.0) /
                        (static_cast<double>(itemsPerProcess) * std::max(1, nodeSize));
    const auto side = [](double length, int most) {
        const long long rounded = (static_cast<long long>(std::ceil(length)) + itemMultiple - 1) /
                                  itemMultiple * itemMultiple;
        return static_cast<int>(std::max<long long>(1, std::min<long long>(most, rounded)));
    };
    Items items{};
    items.gram = gram;
    if (gram) {
        // Bands and panels of the same side, so that each band's last item holds the diagonal.
        items.bandRows = side(std::sqrt(area), rows);
        items.panelCols = items.bandRows;
    } else {
        items.bandRows = side(std::sqrt(area), rows);
        items.panelCols = side(area / items.bandRows, cols);
    }
    items.bands = rows == 0 ? 0 : (rows - 1) / items.bandRows + 1;
    items.panels = cols == 0 ? 0 : (cols - 1) / items.panelCols + 1;
    return items;
}

void lowerTriangle(int first, int last, int depth, const double* a, int lda, double* c, int ldc) {
    const int count = last - first;
    if (count <= 0) {
        return;
    }
    // Rows [first, last) over columns [0, last), the tiles wholly above the diagonal left out.
    dense::multiply(count, last, depth, a + static_cast<std::ptrdiff_t>(first) * lda, lda, a, 1,
                    lda, c + static_cast<std::ptrdiff_t>(first) * ldc, ldc, dense::Start::Zero,
                    first);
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

void multiply(const Operands& operands, double* shared, MPI_Win window, MPI_Comm nodeComm,
              int nodeRank, int nodeSize,
              void (*acrossNodes)(void*, double*, agreement::Collective&), void* across,
              std::vector<double>& result, agreement::Collective& collective) {
    const int m = operands.rows;
    const int n = operands.otherRows;
    const int lda = static_cast<int>(sharedStride(operands.depth));
    // The counter is only ever touched by atomic operations, as a long long in storage that
    // nothing else uses.
    auto* const taken = reinterpret_cast<long long*>(shared);
    double* const a = shared + counterDoubles;
    double* const b = operands.gram ? a : a + static_cast<std::ptrdiff_t>(m) * lda;
    double* const c =
        (operands.gram ? a : b) + static_cast<std::ptrdiff_t>(operands.gram ? m : n) * lda;

    // Each process's columns into the whole operands; the first process starts the count of the
    // items taken, which every process has done with since the last product's final barrier.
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
    if (nodeRank == 0) {
        __atomic_store_n(taken, 0LL, __ATOMIC_RELAXED);
    }
    synchronise(window, nodeComm, collective);

    // The items of the result as this process takes them, each over every column of the operands
    // in ascending order: which process computes an element does not change its bits.
    const Items items = itemsOf(m, n, nodeSize, operands.gram);
    const long long count = items.count();
    for (long long t = __atomic_fetch_add(taken, 1LL, __ATOMIC_RELAXED); t < count;
         t = __atomic_fetch_add(taken, 1LL, __ATOMIC_RELAXED)) {
        RowRange band{};
        RowRange panel{};
        items.bounds(t, m, n, band, panel);
        const double* const aBand = a + static_cast<std::ptrdiff_t>(band.first) * lda;
        const double* const bPanel = b + static_cast<std::ptrdiff_t>(panel.first) * lda;
        double* const cItem = c + static_cast<std::ptrdiff_t>(band.first) * n + panel.first;
        if (operands.gram) {
            dense::multiply(band.last - band.first, panel.last - panel.first, operands.depth, aBand,
                            lda, bPanel, 1, lda, cItem, n, dense::Start::Zero,
                            band.first - panel.first);
        } else {
            dense::multiply(band.last - band.first, panel.last - panel.first, operands.depth, aBand,
                            lda, bPanel, 1, lda, cItem, n, dense::Start::Zero);
        }
    }
    // The node sums into the total across nodes; a Gram product's upper triangle from its lower.
    if (acrossNodes != nullptr || operands.gram) {
        synchronise(window, nodeComm, collective);
    }
    if (acrossNodes != nullptr) {
        acrossNodes(across, c, collective);
    }
    if (operands.gram) {
        const RowRange mine = mirrorRowsOf(n, nodeSize, nodeRank);
        mirrorUpper(c, n, mine.first, mine.last);
    }
    synchronise(window, nodeComm, collective);

    // Everybody copies the whole result; nothing in the window is written again before every
    // copy is done.
    result.assign(c, c + static_cast<std::ptrdiff_t>(m) * n);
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
    const std::size_t elements = static_cast<std::size_t>(globalRows) * other.globalRows;
    double* const shared = nodereduction::reserveWhole(
        context, rowsplit::sharedDoubles(globalRows, other.globalRows, widestNode, gram), elements,
        privateComm, collective);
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
    NodeSums across = {&context, elements};
    rowsplit::multiply(operands, shared, context.wholeWindow, context.nodeComm, context.nodeRank,
                       context.nodeSize, context.acrossNodes ? &combineNodeSums : nullptr, &across,
                       result.data, collective);
    result.rows = globalRows;
    result.cols = other.globalRows;
    return true;
}

void DistributedMatrix::multiplyTransposedAlone(const DistributedMatrix& other,
                                                Matrix& result) const {
    double* const c = result.data.data();
    if (&other != this) {
        dense::multiply(globalRows, other.globalRows, localCols, localData.data.data(), localCols,
                        other.localData.data.data(), 1, other.localCols, c, other.globalRows,
                        dense::Start::Zero);
        return;
    }
    rowsplit::lowerTriangle(0, globalRows, localCols, localData.data.data(), localCols, c,
                            globalRows);
    rowsplit::mirrorUpper(c, globalRows, 0, globalRows);
}

}  // namespace distmatrix
