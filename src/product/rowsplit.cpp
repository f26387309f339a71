// The transposed product on one node split by the rows of its result, and across nodes by the
// node sums. Relies on MPI's C interface, the agreement, the partition rule, the node's ranks, the
// shared window, the Gram triangle and the dense product.
#include "product/rowsplit.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <mpi.h>

#include "agreement.h"
#include "dense/product.h"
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

// One process's part of the node's product: its column blocks of both operands, within the
// columns that the processes of its node hold together (all of them on one node).
struct NodeOperands {
    int rows;                  // rows of the first operand
    int otherRows;             // rows of the second
    int depth;                 // columns that the node's processes hold
    int localCols;             // columns of this process's blocks
    int colOffset;             // their first column among the node's
    const double* block;       // rows x localCols, row-major
    const double* otherBlock;  // otherRows x localCols, row-major; unused for a Gram product
    bool gram;                 // the second operand is the first
};

// The node's part of the product on the processes of the node, which all call it with the same
// shape: each copies its blocks into the node's operands in shared (sharedDoubles doubles of the
// window, contiguous), computes items of the node's sum there as it takes them, adds the node
// sums across nodes, and copies the whole result into result. Three or four barriers of the node.
void multiplyOnNode(const NodeOperands& part, double* shared, MPI_Win window, node::Context& node,
                    std::vector<double>& result, agreement::Collective& collective) {
    const int m = part.rows;
    const int n = part.otherRows;
    const int lda = static_cast<int>(sharedStride(part.depth));
    // The counter is only ever touched by atomic operations, as a long long in storage that
    // nothing else uses.
    auto* const taken = reinterpret_cast<long long*>(shared);
    double* const a = shared + counterDoubles;
    double* const b = part.gram ? a : a + static_cast<std::ptrdiff_t>(m) * lda;
    double* const c = (part.gram ? a : b) + static_cast<std::ptrdiff_t>(part.gram ? m : n) * lda;

    // Each process's columns into the whole operands; the first process starts the count of the
    // items taken, which every process has done with since the last product's final barrier.
    const auto copyIn = [&](const double* block, int rows, double* whole) {
        if (part.localCols == 0) {
            return;  // a process with no columns has nothing to give, and no block to read
        }
        for (int i = 0; i < rows; ++i) {
            std::memcpy(whole + static_cast<std::ptrdiff_t>(i) * lda + part.colOffset,
                        block + static_cast<std::ptrdiff_t>(i) * part.localCols,
                        part.localCols * sizeof(double));
        }
    };
    copyIn(part.block, m, a);
    if (!part.gram) {
        copyIn(part.otherBlock, n, b);
    }
    if (node.nodeRank == 0) {
        __atomic_store_n(taken, 0LL, __ATOMIC_RELAXED);
    }
    sharedwindow::synchronise(window, node.nodeComm, collective);

    // The items of the result as this process takes them, each over every column of the operands
    // in ascending order: which process computes an element does not change its bits.
    const Items items = itemsOf(m, n, node.nodeSize, part.gram);
    const long long count = items.count();
    for (long long t = __atomic_fetch_add(taken, 1LL, __ATOMIC_RELAXED); t < count;
         t = __atomic_fetch_add(taken, 1LL, __ATOMIC_RELAXED)) {
        product::RowRange band{};
        product::RowRange panel{};
        items.bounds(t, m, n, band, panel);
        const double* const aBand = a + static_cast<std::ptrdiff_t>(band.first) * lda;
        const double* const bPanel = b + static_cast<std::ptrdiff_t>(panel.first) * lda;
        double* const cItem = c + static_cast<std::ptrdiff_t>(band.first) * n + panel.first;
        if (part.gram) {
            dense::multiply(band.last - band.first, panel.last - panel.first, part.depth, aBand,
                            lda, bPanel, 1, lda, cItem, n, dense::Start::Zero,
                            band.first - panel.first);
        } else {
            dense::multiply(band.last - band.first, panel.last - panel.first, part.depth, aBand,
                            lda, bPanel, 1, lda, cItem, n, dense::Start::Zero);
        }
    }
    // The node sums into the total across nodes: the leaders add them in the order of the
    // nodes' lowest ranks, and the node's processes wait for their leader. Then a Gram product's
    // upper triangle from its lower.
    if (node.acrossNodes || part.gram) {
        sharedwindow::synchronise(window, node.nodeComm, collective);
    }
    if (node.acrossNodes) {
        if (node.leaderComm != MPI_COMM_NULL) {
            node::combineNodeSums(node, c, static_cast<std::size_t>(m) * n, collective);
        }
        sharedwindow::synchronise(window, node.nodeComm, collective);
    }
    if (part.gram) {
        const product::RowRange mine = product::mirrorRowsOf(n, node.nodeSize, node.nodeRank);
        product::mirrorUpper(c, n, mine.first, mine.last);
    }
    sharedwindow::synchronise(window, node.nodeComm, collective);

    // Everybody copies the whole result; nothing in the window is written again before every
    // copy is done.
    result.assign(c, c + static_cast<std::ptrdiff_t>(m) * n);
    collective.call(MPI_Barrier(node.nodeComm), "MPI_Barrier");
}

// Makes the window hold at least count doubles, reallocating it when it is smaller, with the
// leaders' buffer for the node sums of results elements: the window's memory, or nullptr on
// every process when it could not be had.
double* reserve(Window& window, std::size_t count, std::size_t results, node::Context& node,
                MPI_Comm comm, agreement::Collective& collective) {
    if (count <= window.shared.capacity && results <= window.results) {
        return window.memory;
    }
    if (count >= window.refused) {
        return nullptr;
    }
    sharedwindow::release(window.shared, &collective);
    window.memory = nullptr;
    // Node rank 0 holds it all.
    const std::uint64_t bytes = sharedwindow::saturated(count, sizeof(double), 8192);
    std::string reason;
    const bool fits =
        bytes <= static_cast<std::uint64_t>(PTRDIFF_MAX) && sharedwindow::fits(bytes, reason);
    void* memory = nullptr;
    const auto bookkeeping = [&](MPI_Win made) -> const char* {
        MPI_Aint size = 0;
        int unit = 0;
        if (MPI_Win_shared_query(made, 0, &size, &unit, &memory) != MPI_SUCCESS) {
            return "MPI_Win_shared_query failed";
        }
        // Across nodes, the leaders' buffer for their share of results elements; out of memory
        // for it is as a window not had.
        return node::reserveExchange(node, results) ? nullptr : "no memory for the leaders' buffer";
    };
    sharedwindow::Refusal refusal;
    if (!sharedwindow::allocate(comm, node.nodeComm, fits, reason.c_str(),
                                node.nodeRank == 0 ? count * sizeof(double) : 0, false, bookkeeping,
                                window.shared.handle, refusal, collective)) {
        window.refused = count;
        return nullptr;
    }
    window.memory = static_cast<double*>(memory);
    window.shared.capacity = count;
    window.results = results;
    // Each process faults in its own part of the pages: the products write every page from
    // several processes at once, which would fault each page in under contention.
    const auto [first, last] = node::share(count, node.nodeRank, node.nodeSize);
    std::memset(window.memory + first, 0, (last - first) * sizeof(double));
    sharedwindow::synchronise(window.shared.handle, node.nodeComm, collective);
    return window.memory;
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

long long Items::count() const {
    return gram ? static_cast<long long>(bands) * (bands + 1) / 2
                : static_cast<long long>(bands) * panels;
}

void Items::bounds(long long t, int rows, int cols, product::RowRange& band,
                   product::RowRange& panel) const {
    long long b = 0;
    long long q = 0;
    if (gram) {
        b = product::triangleRow(t);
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

void reserveSetUp(Window& window, int size) {
    window.nodeColumns.assign(static_cast<std::size_t>(size), 0);
}

void release(Window& window) {
    sharedwindow::release(window.shared, nullptr);
    window.memory = nullptr;
}

bool multiply(const product::Operands& operands, std::vector<double>& result, node::Context& node,
              Window& window, MPI_Comm comm, agreement::Collective& collective) {
    const int processes = operands.processes;
    const int cols = operands.cols;
    // The node's columns: its processes' blocks, which follow each other in rank order. The window
    // is sized for the node with the most columns, the same count on every process.
    std::vector<int>& columnsOfNode = window.nodeColumns;
    std::fill(columnsOfNode.begin(), columnsOfNode.end(), 0);
    for (int p = 0; p < processes; ++p) {
        columnsOfNode[node.nodeLeaderOf[p]] += partition::blockCount(cols, processes, p);
    }
    int nodeOffset = 0;
    for (int q = 0; q < node.nodeRank; ++q) {
        nodeOffset += partition::blockCount(cols, processes, node.nodeMembers[q]);
    }
    const int nodeDepth = columnsOfNode[node.nodeMembers[0]];
    const int widestNode = *std::max_element(columnsOfNode.begin(), columnsOfNode.end());
    const std::size_t elements = static_cast<std::size_t>(operands.rows) * operands.otherRows;
    double* const shared =
        reserve(window, sharedDoubles(operands.rows, operands.otherRows, widestNode, operands.gram),
                elements, node, comm, collective);
    if (shared == nullptr) {
        return false;
    }
    const NodeOperands part = {operands.rows,       operands.otherRows, nodeDepth,
                               operands.localCols,  nodeOffset,         operands.block,
                               operands.otherBlock, operands.gram};
    multiplyOnNode(part, shared, window.shared.handle, node, result, collective);
    return true;
}

}  // namespace rowsplit

}  // namespace distmatrix
