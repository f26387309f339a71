// The transposed product on one node split by the rows of its result, and across nodes by the
// node sums. Relies on MPI's C interface, the agreement, the partition rule, the node's ranks, the
// shared window, the Gram triangle and the dense product.
#include "product/rowsplit.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <mpi.h>
#include <sched.h>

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
void multiplyOnNode(const NodeOperands& part, double* shared, node::Context& node,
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
    sharedwindow::synchronise(node.nodeComm, collective);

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
        sharedwindow::synchronise(node.nodeComm, collective);
    }
    if (node.acrossNodes) {
        if (node.leaderComm != MPI_COMM_NULL) {
            node::combineNodeSums(node, c, static_cast<std::size_t>(m) * n, collective);
        }
        sharedwindow::synchronise(node.nodeComm, collective);
    }
    if (part.gram) {
        const product::RowRange mine = product::mirrorRowsOf(n, node.nodeSize, node.nodeRank);
        product::mirrorUpper(c, n, mine.first, mine.last);
    }
    sharedwindow::synchronise(node.nodeComm, collective);

    // Everybody copies the whole result; nothing in the window is written again before every
    // copy is done.
    result.assign(c, c + static_cast<std::ptrdiff_t>(m) * n);
    collective.call(MPI_Barrier(node.nodeComm), "MPI_Barrier");
}

// The packed product's blocks of the inner index: as deep as whole numbers allow them to be
// equal (count blocks, the first depth % count one deeper), none deeper than the layout's KC. The
// same on every process of the node, whose layouts agree.
struct InnerBlocks {
    int count;
    int depth;
    int first(int block) const { return block * (depth / count) + std::min(block, depth % count); }
    int size(int block) const { return depth / count + (block < depth % count ? 1 : 0); }
};

InnerBlocks innerBlocksOf(int depth) {
    const int most = dense::packedLayout().blockDepth;
    return {depth == 0 ? 0 : (depth - 1) / most + 1, depth};
}

// A cache line of doubles: the counters' spacing and the alignment of every packed block.
constexpr std::size_t lineDoubles = 8;

std::size_t wholeLines(std::size_t doubles) {
    return (doubles + lineDoubles - 1) / lineDoubles * lineDoubles;
}

// The sub-blocks of all bands of a product of an m x n result (not a Gram product's) on nodeSize
// processes; defined with the bands below.
long long subBlocksOfNode(int m, int n, int nodeSize);

// Where the packed product's parts lie in the window, in doubles from its 64-byte aligned start:
// the counters (a line per process), two words per sub-block of the bands (not for a Gram
// product), the result, then the inner blocks' packings of a, then of b (a Gram product's a packed
// as b).
struct PackedPlacement {
    std::size_t states;
    std::size_t result;
    std::size_t packedA;
    std::size_t packedB;
    std::size_t end;
};

PackedPlacement placementOf(int rows, int otherRows, const InnerBlocks& blocks, bool gram,
                            int nodeSize) {
    PackedPlacement placement{};
    placement.states = static_cast<std::size_t>(nodeSize) * lineDoubles;
    placement.result =
        placement.states + (gram ? 0
                                 : wholeLines(2 * static_cast<std::size_t>(
                                                      subBlocksOfNode(rows, otherRows, nodeSize))));
    placement.packedA = placement.result + wholeLines(static_cast<std::size_t>(rows) * otherRows);
    placement.packedB = placement.packedA;
    for (int block = 0; block < blocks.count; ++block) {
        placement.packedB += dense::packedASize(rows, blocks.size(block));
    }
    placement.end = placement.packedB;
    for (int block = 0; block < blocks.count; ++block) {
        placement.end += dense::packedBSize(blocks.size(block), gram ? rows : otherRows);
    }
    return placement;
}

// The first row of process p's band of the packed product: whole strips of tileRows rows, as
// equal in number as whole strips allow, or for a Gram product holding about equal areas of the
// lower triangle (triangle.h's shares, moved down to the start of their strip). The same on every
// process.
int bandStart(int rows, int nodeSize, int p, bool gram, int tileRows) {
    if (p >= nodeSize) {
        return rows;
    }
    if (gram) {
        return product::rowsOf(rows, nodeSize, p, true).first / tileRows * tileRows;
    }
    const long long strips = (static_cast<long long>(rows) + tileRows - 1) / tileRows;
    return static_cast<int>(std::min<long long>(rows, strips * p / nodeSize * tileRows));
}

// The columns of the result that one sub-block of a band spans: a few of the layout's panels of
// b, so that the sub-block's rows of the result stay in this core's caches over all inner blocks.
constexpr int panelsPerSubBlock = 4;

// The columns of a band's sub-blocks of the result: a few of the layout's panels of b.
int subBlockCols() { return panelsPerSubBlock * dense::blocking().blockCols; }

// Step k of the sub-block of rows [i0, i0 + height) and columns [s0, s1) of the m x n result
// from the packed operands: its products over inner block k, added to what the steps before it
// left (step 0 starts from +0.0); for a Gram product only the register tiles that touch the lower
// triangle. Without inner blocks the one step writes the sums over no terms.
void computeStep(int i0, int height, int s0, int s1, int m, int n, const InnerBlocks& blocks, int k,
                 const double* packedA, const double* packedB, double* c, bool gram) {
    if (blocks.count == 0) {
        for (int i = i0; i < i0 + height; ++i) {
            std::fill(c + static_cast<std::ptrdiff_t>(i) * n + s0,
                      c + static_cast<std::ptrdiff_t>(i) * n + s1, 0.0);
        }
        return;
    }
    const dense::Blocking blocking = dense::blocking();
    const int aCopies = dense::packedLayout().aCopies;
    const double* blockA = packedA;
    const double* blockB = packedB;
    for (int block = 0; block < k; ++block) {
        blockA += dense::packedASize(m, blocks.size(block));
        blockB += dense::packedBSize(blocks.size(block), n);
    }
    const int kc = blocks.size(k);
    const dense::Start start = k == 0 ? dense::Start::Zero : dense::Start::Accumulate;
    for (int j0 = s0; j0 < s1; j0 += blocking.blockCols) {
        const int width = std::min(blocking.blockCols, s1 - j0);
        dense::computeTiles(kc, height, width,
                            blockA + static_cast<std::ptrdiff_t>(i0) * kc * aCopies,
                            blockB + static_cast<std::ptrdiff_t>(j0) * kc,
                            c + static_cast<std::ptrdiff_t>(i0) * n + j0, n, start, 0,
                            dense::tileCount(height, width), gram ? i0 - j0 : dense::everyTile);
    }
}

// The steps of a sub-block: one per inner block, at least one.
int stepsOf(const InnerBlocks& blocks) { return std::max(1, blocks.count); }

// The sub-block's steps [from, steps) in ascending order: with from 0, the sub-block whole, each
// element from +0.0 over every inner block in ascending order.
void computeSubBlock(int i0, int height, int s0, int s1, int m, int n, const InnerBlocks& blocks,
                     int from, const double* packedA, const double* packedB, double* c, bool gram) {
    for (int k = from; k < stepsOf(blocks); ++k) {
        computeStep(i0, height, s0, s1, m, n, blocks, k, packedA, packedB, c, gram);
    }
}

// Rows [first, last) of a Gram product's m x m result, the register tiles that touch the lower
// triangle: sub-blocks of MC rows, each over its columns up to the diagonal, on whole slivers
// (each sliver was packed as wide as the whole panel makes it).
void computeGramBand(int first, int last, int m, const InnerBlocks& blocks, const double* packedA,
                     const double* packedB, double* c) {
    const int blockRows = dense::blocking().blockRows;
    const int tileCols = dense::packedLayout().tileCols;
    for (int i0 = first; i0 < last; i0 += blockRows) {
        const int height = std::min(blockRows, last - i0);
        const int lastCol = std::min(m, (i0 + height + tileCols - 1) / tileCols * tileCols);
        for (int s0 = 0; s0 < lastCol; s0 += subBlockCols()) {
            computeSubBlock(i0, height, s0, std::min(lastCol, s0 + subBlockCols()), m, m, blocks, 0,
                            packedA, packedB, c, true);
        }
    }
}

// The sub-blocks of a band of rows [first, last) of an m x n result, numbered row block by row
// block: MC rows by a column range of whole slivers, the ranges as equal as whole slivers allow,
// at least four across (where the slivers allow), so that other processes can take some when one
// process is slow, and none much wider than subBlockCols.
struct BandBlocks {
    int first;
    int last;
    int slivers;  // slivers of the result's columns
    int across;   // sub-blocks per row block
    long long count() const {
        const int blockRows = dense::blocking().blockRows;
        return last <= first
                   ? 0
                   : static_cast<long long>((last - first + blockRows - 1) / blockRows) * across;
    }
    // Columns [s0, s1) of sub-block column of each row block, of n columns.
    std::pair<int, int> columns(long long column, int n, int tileCols) const {
        const auto edge = [&](long long c) {
            return static_cast<int>(std::min<long long>(n, c * slivers / across * tileCols));
        };
        return {edge(column), edge(column + 1)};
    }
};

BandBlocks bandBlocksOf(int m, int n, int nodeSize, int p, int tileRows, int tileCols) {
    constexpr int fewestAcross = 4;
    const int slivers = (n + tileCols - 1) / tileCols;
    const int widest = (n + subBlockCols() - 1) / subBlockCols();
    return {bandStart(m, nodeSize, p, false, tileRows),
            bandStart(m, nodeSize, p + 1, false, tileRows), slivers,
            std::min(slivers, std::max(fewestAcross, widest))};
}

long long subBlocksOfNode(int m, int n, int nodeSize) {
    const dense::PackedLayout layout = dense::packedLayout();
    long long count = 0;
    for (int p = 0; p < nodeSize; ++p) {
        count += bandBlocksOf(m, n, nodeSize, p, layout.tileRows, layout.tileCols).count();
    }
    return count;
}

// The counters of the packed product, in each process's cache line at the start of the window:
// how many sub-blocks of its band are done, as the product's number in the upper 32 bits and the
// count in the lower ones. Then two words per sub-block of every band (band by band): its state,
// the product's number in the upper 32 bits, in the lower ones the next step to take and a bit
// for a sub-block whose remaining steps another process has taken; and the steps done, the
// product's number above the count. Only ever touched by atomic operations, as long longs in
// storage that nothing else uses.
constexpr int doneWord = 0;
constexpr int countBits = 32;
constexpr long long takenBit = 1LL << 30;
constexpr long long countMask = (1LL << countBits) - 1;

// The owner of a sub-block whose state is at state takes its step k, for the product numbered
// call: false when another process has taken the sub-block's remaining steps.
bool takeStep(long long* state, long long call, long long k) {
    long long seen = __atomic_load_n(state, __ATOMIC_ACQUIRE);
    while (seen == ((call << countBits) | k)) {
        if (__atomic_compare_exchange_n(state, &seen, seen + 1, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE)) {
            return true;
        }
    }
    return false;
}

// Another process takes the steps of a sub-block that its owner has not yet taken, for the
// product numbered call: the first of them, or -1 when none is left, when the sub-block is another
// process's already, or when its owner is computing a step of it (whose end the taker would have
// to wait for, a whole time slice where the owner shares its core).
long long takeRest(long long* state, long long call, long long steps) {
    long long seen = __atomic_load_n(state, __ATOMIC_ACQUIRE);
    while ((seen >> countBits) == call && (seen & takenBit) == 0 && (seen & countMask) < steps &&
           __atomic_load_n(state + 1, __ATOMIC_ACQUIRE) == seen) {
        if (__atomic_compare_exchange_n(state, &seen, seen | takenBit, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE)) {
            return seen & countMask;
        }
    }
    return -1;
}

// The rows of the result that process p's done counter announces: its band, or for a Gram product
// its share of the mirror. In rank order they cover the result once, each after the last.
product::RowRange partOf(int m, int nodeSize, int p, bool gram, int tileRows) {
    if (gram) {
        return product::mirrorRowsOf(m, nodeSize, p);
    }
    return {bandStart(m, nodeSize, p, false, tileRows),
            bandStart(m, nodeSize, p + 1, false, tileRows)};
}

// Where the packed products add their phases' times, when a benchmark asks.
PhaseTimes* phaseTimes = nullptr;

// The node rank that pauses after each step of its own band, and for how long (pauseAfterOwnSteps).
std::atomic<int> pausingRank{-1};
std::atomic<int> pauseMicroseconds{0};

// Waits until the counter at word reaches target. A process that shares its core with others
// (more processes than cores) gives the core up while it waits.
void awaitCount(const long long* word, long long target) {
    constexpr int spinsBeforeYielding = 1000;
    for (int spins = 0; __atomic_load_n(word, __ATOMIC_ACQUIRE) < target; ++spins) {
        if (spins >= spinsBeforeYielding) {
            sched_yield();
        }
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
}

// Whether the packed product's window takes no more than the copies' of a product of two
// operands of these shapes, but for the counters and the rounding of the last strip and sliver: not
// where the layout packs several copies of each value of a.
bool packedFits(int rows, int otherRows, int depth, bool gram, int nodeSize) {
    const dense::PackedLayout layout = dense::packedLayout();
    const std::size_t states =
        gram ? 0
             : wholeLines(2 * static_cast<std::size_t>(subBlocksOfNode(rows, otherRows, nodeSize)));
    const std::size_t rounding =
        static_cast<std::size_t>(layout.tileRows + layout.tileCols) * depth +
        static_cast<std::size_t>(nodeSize + 2) * lineDoubles + states;
    return packedDoubles(rows, otherRows, depth, gram, nodeSize) <=
           sharedDoubles(rows, otherRows, depth, false) + rounding;
}

// The packed product of operands on the processes of one node, as multiply describes it: shared
// is the window's 64-byte aligned memory (packedDoubles), call the product's number on this
// window (from 1, below 2^31).
void multiplyPacked(const product::Operands& operands, double* shared, const node::Context& node,
                    long long call, std::vector<double>& result,
                    agreement::Collective& collective) {
    const int m = operands.rows;
    const int n = operands.otherRows;
    const bool gram = operands.gram;
    PhaseTimes* const times = phaseTimes;
    double clock = times != nullptr ? MPI_Wtime() : 0.0;
    const auto lap = [&](double PhaseTimes::*phase) {
        if (times != nullptr) {
            const double now = MPI_Wtime();
            times->*phase += now - clock;
            clock = now;
        }
    };
    const InnerBlocks blocks = innerBlocksOf(operands.cols);
    const PackedPlacement placement = placementOf(m, n, blocks, gram, node.nodeSize);
    auto* const counters = reinterpret_cast<long long*>(shared);
    const auto counter = [&](int p, int word) {
        return counters + static_cast<std::ptrdiff_t>(p) * lineDoubles + word;
    };
    double* const c = shared + placement.result;
    double* const packedA = shared + placement.packedA;
    double* const packedB = shared + placement.packedB;
    const int tileRows = dense::packedLayout().tileRows;
    const int tileCols = dense::packedLayout().tileCols;
    // The state and steps-done words of band p's sub-blocks.
    auto* const states = reinterpret_cast<long long*>(shared + placement.states);
    const auto statesOf = [&](int p) {
        long long before = 0;
        for (int q = 0; q < p; ++q) {
            before += bandBlocksOf(m, n, node.nodeSize, q, tileRows, tileCols).count();
        }
        return states + 2 * before;
    };
    // This product's counters start before the barrier, and so before anybody reads them. A
    // process still copying the last product's result out reads a count past its wait.
    const long long started = call << countBits;
    __atomic_store_n(counter(node.nodeRank, doneWord), started, __ATOMIC_RELAXED);
    const long long ownBlocks =
        gram ? 0 : bandBlocksOf(m, n, node.nodeSize, node.nodeRank, tileRows, tileCols).count();
    long long* const ownStates = gram ? nullptr : statesOf(node.nodeRank);
    for (long long t = 0; t < 2 * ownBlocks; ++t) {
        __atomic_store_n(ownStates + t, started, __ATOMIC_RELAXED);
    }

    // Each process packs its own columns of both operands, straight from its blocks, into every
    // inner block that they meet: together the processes pack each block once.
    const int firstCol = operands.colOffset;
    const int lastCol = firstCol + operands.localCols;
    const double* const other = gram ? operands.block : operands.otherBlock;
    double* blockA = packedA;
    double* blockB = packedB;
    for (int block = 0; block < blocks.count; ++block) {
        const int k0 = blocks.first(block);
        const int kc = blocks.size(block);
        const int from = std::max(firstCol, k0);
        const int to = std::min(lastCol, k0 + kc);
        if (from < to) {
            const int localCol = from - firstCol;
            dense::packAPart(m, kc, from - k0, to - from, operands.block + localCol,
                             operands.localCols, blockA);
            dense::packBPart(kc, from - k0, to - from, n, other + localCol, 1, operands.localCols,
                             blockB);
        }
        blockA += dense::packedASize(m, kc);
        blockB += dense::packedBSize(kc, n);
    }
    lap(&PhaseTimes::pack);
    sharedwindow::synchronise(node.nodeComm, collective);
    lap(&PhaseTimes::packWait);

    // This process's band, row block by row block, each a step (an inner block) at a time over
    // all its column ranges, so that the step's block of a serves every panel of b in turn; then
    // the steps of the other bands' sub-blocks that their owners have not yet taken, in rank order
    // after its own. Each sub-block is counted done by whoever computes its last step. A Gram
    // product's lower triangle of this process's band, then, once every band is done, this
    // process's share of its mirror.
    const auto partDone = [&](int p) {
        return gram ? started + 1
                    : started + bandBlocksOf(m, n, node.nodeSize, p, tileRows, tileCols).count();
    };
    if (gram) {
        computeGramBand(bandStart(m, node.nodeSize, node.nodeRank, true, tileRows),
                        bandStart(m, node.nodeSize, node.nodeRank + 1, true, tileRows), m, blocks,
                        packedA, packedB, c);
        sharedwindow::synchronise(node.nodeComm, collective);
        const product::RowRange mine = product::mirrorRowsOf(n, node.nodeSize, node.nodeRank);
        product::mirrorUpper(c, n, mine.first, mine.last);
        __atomic_store_n(counter(node.nodeRank, doneWord), started + 1, __ATOMIC_RELEASE);
    } else {
        const int blockRows = dense::blocking().blockRows;
        const int steps = stepsOf(blocks);
        const BandBlocks own = bandBlocksOf(m, n, node.nodeSize, node.nodeRank, tileRows, tileCols);
        for (long long first = 0; first < own.count(); first += own.across) {
            const int i0 = own.first + static_cast<int>(first / own.across) * blockRows;
            const int height = std::min(blockRows, own.last - i0);
            for (int k = 0; k < steps; ++k) {
                for (int range = 0; range < own.across; ++range) {
                    long long* const state = ownStates + 2 * (first + range);
                    if (!takeStep(state, call, k)) {
                        continue;  // another process has the rest of it
                    }
                    if (pausingRank.load(std::memory_order_relaxed) == node.nodeRank) {
                        std::this_thread::sleep_for(std::chrono::microseconds(
                            pauseMicroseconds.load(std::memory_order_relaxed)));
                    }
                    const auto [s0, s1] = own.columns(range, n, tileCols);
                    computeStep(i0, height, s0, s1, m, n, blocks, k, packedA, packedB, c, false);
                    __atomic_store_n(state + 1, started + k + 1, __ATOMIC_RELEASE);
                    if (k + 1 == steps) {
                        __atomic_fetch_add(counter(node.nodeRank, doneWord), 1LL, __ATOMIC_RELEASE);
                    }
                }
            }
        }
        for (int q = 1; q < node.nodeSize; ++q) {
            const int p = (node.nodeRank + q) % node.nodeSize;
            const BandBlocks band = bandBlocksOf(m, n, node.nodeSize, p, tileRows, tileCols);
            long long* const bandStates = statesOf(p);
            // From the band's last sub-block back, which its owner reaches last.
            for (long long t = band.count() - 1; t >= 0; --t) {
                long long* const state = bandStates + 2 * t;
                const long long from = takeRest(state, call, steps);
                if (from < 0) {
                    continue;
                }
                // Every step before is done (takeRest saw it so before the sub-block was taken);
                // their sums come first.
                awaitCount(state + 1, started + from);
                const int i0 = band.first + static_cast<int>(t / band.across) * blockRows;
                const auto [s0, s1] = band.columns(t % band.across, n, tileCols);
                computeSubBlock(i0, std::min(blockRows, band.last - i0), s0, s1, m, n, blocks,
                                static_cast<int>(from), packedA, packedB, c, false);
                __atomic_fetch_add(counter(p, doneWord), 1LL, __ATOMIC_RELEASE);
            }
        }
    }
    lap(&PhaseTimes::compute);

    // The parts of the result in order, each as soon as it is done, into the storage that result
    // has reserved.
    result.clear();
    for (int p = 0; p < node.nodeSize; ++p) {
        const product::RowRange part = partOf(m, node.nodeSize, p, gram, tileRows);
        awaitCount(counter(p, doneWord), partDone(p));
        lap(&PhaseTimes::flagWait);
        result.insert(result.end(), c + static_cast<std::ptrdiff_t>(part.first) * n,
                      c + static_cast<std::ptrdiff_t>(part.last) * n);
        lap(&PhaseTimes::copyOut);
    }
    if (times != nullptr) {
        ++times->products;
    }
}

// Whether every process of the node packs in this process's layout and cuts the bands alike:
// asked once per communicator, one MPI_Allreduce of the fields and their negatives.
bool sameLayoutOnNode(Window& window, const node::Context& node,
                      agreement::Collective& collective) {
    if (window.sameLayout < 0) {
        // The packings' layout, and the blocking's MC and NC, which number the sub-blocks that
        // the processes take from each other's bands.
        const dense::PackedLayout layout = dense::packedLayout();
        const dense::Blocking blocking = dense::blocking();
        constexpr int fields = 7;
        const int mine[fields] = {layout.tileRows,   layout.tileCols,   layout.aCopies,
                                  layout.narrowStep, layout.blockDepth, blocking.blockRows,
                                  blocking.blockCols};
        int both[2 * fields] = {};
        for (int f = 0; f < fields; ++f) {
            both[f] = mine[f];
            both[fields + f] = -mine[f];
        }
        int most[2 * fields] = {};
        collective.call(MPI_Allreduce(both, most, 2 * fields, MPI_INT, MPI_MAX, node.nodeComm),
                        "MPI_Allreduce");
        bool same = !collective.failed();
        for (int f = 0; f < fields; ++f) {
            same = same && most[f] == -most[fields + f];
        }
        window.sameLayout = same ? 1 : 0;
    }
    return window.sameLayout == 1;
}

// Makes the window hold at least count doubles, reallocating it when it is smaller, with the
// leaders' buffer for the node sums of results elements: the window's memory, or nullptr on
// every process when it could not be had. With faultIn, a new window's pages are faulted in.
double* reserve(Window& window, std::size_t count, std::size_t results, bool faultIn,
                node::Context& node, MPI_Comm comm, agreement::Collective& collective) {
    if (count <= window.shared.capacity && results <= window.results) {
        return window.memory;
    }
    if (count >= window.refused) {
        return nullptr;
    }
    // The window grows in place where it holds memory (or is released, where it cannot).
    window.memory = nullptr;
    window.lastUse[0] = 0;
    const std::uint64_t bytes = sharedwindow::saturated(count, sizeof(double), 8192);
    std::string reason;
    const bool fits = sharedwindow::fits(bytes, reason, window.shared.bytes);
    const auto bookkeeping = [&](double* /*memory*/) -> const char* {
        // Across nodes, the leaders' buffer for their share of results elements; out of memory
        // for it is as a window not had.
        return node::reserveExchange(node, results) ? nullptr : "no memory for the leaders' buffer";
    };
    sharedwindow::Refusal refusal;
    if (!sharedwindow::allocate(comm, node.nodeComm, fits, reason.c_str(), count * sizeof(double),
                                bookkeeping, window.shared, refusal, collective)) {
        window.refused = count;
        return nullptr;
    }
    window.memory = window.shared.memory;
    window.shared.capacity = count;
    window.results = results;
    // For the copies, each process faults in its own part of the pages: they write every page
    // from several processes at once, which would fault each page in under contention. The packed
    // product's processes write parts of their own, and fault those in as they first write them.
    if (faultIn) {
        const auto [first, last] = node::share(count, node.nodeRank, node.nodeSize);
        std::memset(window.memory + first, 0, (last - first) * sizeof(double));
    }
    sharedwindow::synchronise(node.nodeComm, collective);
    // What the window held before is no counter of the packed product.
    window.lastUse[0] = 0;
    return window.memory;
}

}  // namespace

void timePhases(PhaseTimes* into) { phaseTimes = into; }

void pauseAfterOwnSteps(int nodeRank, int microseconds) {
    pauseMicroseconds.store(microseconds, std::memory_order_relaxed);
    pausingRank.store(microseconds > 0 ? nodeRank : -1, std::memory_order_relaxed);
}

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

std::size_t packedDoubles(int rows, int otherRows, int depth, bool gram, int nodeSize) {
    return placementOf(rows, otherRows, innerBlocksOf(depth), gram, nodeSize).end + lineDoubles;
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
    sharedwindow::release(window.shared);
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
    const std::size_t copiesDoubles =
        sharedDoubles(operands.rows, operands.otherRows, widestNode, operands.gram);
    // The packed product on one node, where the packings take no more room than the copies of
    // two operands of these shapes would, but for the counters and a last strip and sliver rounded
    // up to whole register tiles.
    const bool packed =
        !node.acrossNodes && sameLayoutOnNode(window, node, collective) &&
        packedFits(operands.rows, operands.otherRows, cols, operands.gram, node.nodeSize);
    const std::size_t count = packed ? packedDoubles(operands.rows, operands.otherRows, cols,
                                                     operands.gram, node.nodeSize)
                                     : copiesDoubles;
    // A product that lays the window out otherwise than the last packed one waits until every
    // process has copied that one's result out.
    const long long use[5] = {packed ? 1 : 2, operands.rows, operands.otherRows, cols,
                              operands.gram ? 1 : 0};
    const bool sameUse = std::equal(use, use + 5, window.lastUse);
    if (window.lastUse[0] == 1 && !sameUse && window.memory != nullptr) {
        sharedwindow::synchronise(node.nodeComm, collective);
    }
    const double reserveStart = phaseTimes != nullptr ? MPI_Wtime() : 0.0;
    double* const shared = reserve(window, count, elements, !packed, node, comm, collective);
    if (phaseTimes != nullptr) {
        phaseTimes->reserve += MPI_Wtime() - reserveStart;
    }
    if (shared == nullptr) {
        return false;
    }
    std::copy(use, use + 5, window.lastUse);
    if (packed) {
        // The window's memory aligned to a cache line, as the packed blocks need.
        const std::size_t misalignment =
            reinterpret_cast<std::uintptr_t>(shared) / sizeof(double) % lineDoubles;
        multiplyPacked(operands, shared + (lineDoubles - misalignment) % lineDoubles, node,
                       ++window.calls, result, collective);
        return true;
    }
    const NodeOperands part = {operands.rows,       operands.otherRows, nodeDepth,
                               operands.localCols,  nodeOffset,         operands.block,
                               operands.otherBlock, operands.gram};
    multiplyOnNode(part, shared, node, result, collective);
    return true;
}

}  // namespace rowsplit

}  // namespace distmatrix
