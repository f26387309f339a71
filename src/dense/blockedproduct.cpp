// The dense product's driver: the packing of a and b, the register tiles over a pair of packed
// blocks, the five loops around the micro-kernel, and the one entry (dense::multiply) with its
// steps, which the loops run themselves. Relies on the kernel table for the kernel and on the
// blocking for the block sizes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "dense/blocking.h"
#include "dense/kerneltable.h"
#include "dense/product.h"
#include "kernels/kernel.h"
#include "productkernels.h"

namespace distmatrix {

using productkernels::Kernel;
using productkernels::LoopOrder;
using productkernels::maxTileElements;

namespace {

// The blocked product. c = a * b is computed in one of the kernel's loop orders (see LoopOrder).
// The one BLIS uses: column panels of b (NC wide), within them blocks of the inner index in
// ascending order (KC deep) with the block of b packed, within those row blocks of a (MC tall)
// with the block of a packed. Or blocks of the inner index outermost, within them row blocks of a
// packed once, within those panels of b, each packed. Either way an MR x NR register tile of c
// per micro-kernel call, the tiles over a pair of packed blocks in the order the kernel asks for
// (strip by strip of a, or sliver by sliver of b). Every element of c keeps its own sum: it
// starts at +0.0, takes the rounded products of the first inner block in ascending k, is stored,
// and the next inner block reloads it and goes on adding. Storing and reloading a double changes
// nothing, so each element is the same as that of the plain loop, bit for bit, whatever the kernel
// and the block sizes. The inner index is never padded (a padded 0 * inf would turn a sum into
// NaN); tiles at the bottom edge, and at the right edge where the kernel has no narrow form that
// fits, run on a local tile whose extra rows and columns are computed from zeros and discarded.

// The kernel and blocking of this process.
struct ProductSetup {
    const Kernel* kernel;
    dense::Blocking blocking;
};

// Chosen at the first product: the kernel of the table's choice, with the blocking of this
// machine's caches. A failed choice throws, and the next product tries again (and throws again).
const ProductSetup& productSetup() {
    static const ProductSetup setup = [] {
        const Kernel& kernel = dense::chooseKernel();
        return ProductSetup{&kernel, dense::deriveBlocking(kernel, productkernels::cacheSizes())};
    }();
    return setup;
}

int roundUp(int value, int multiple) { return (value + multiple - 1) / multiple * multiple; }

// The inner blocks of a product of the given depth: as few as blocks of at most blockDepth allow,
// as deep as whole numbers let them be equal, the first depth % count one deeper.
int innerBlockCount(int depth, int blockDepth) { return (depth + blockDepth - 1) / blockDepth; }
int innerBlockDepth(int depth, int count, int block) {
    return depth / count + (block < depth % count ? 1 : 0);
}

// The width of the packed sliver of b whose first width columns lie inside b: the kernel's
// tileCols, or for a narrower rightmost sliver the width of the narrow kernel that runs it.
int sliverWidth(const Kernel& kernel, int width) {
    return width < kernel.tileCols && kernel.narrowStep > 0 ? roundUp(width, kernel.narrowStep)
                                                            : kernel.tileCols;
}

// Packs inner indices [0, depth) x columns [0, colCount) of b as slivers of NR columns: for each k
// the NR values b(k, j) side by side, the rightmost sliver as wide as sliverWidth says. Columns
// past colCount are zeros; their results are discarded.
void packPanelOfB(const Kernel& kernel, int depth, int colCount, const double* b, int bRowStep,
                  int bColStep, double* packed) {
    if (kernel.packB != nullptr) {
        kernel.packB(depth, colCount, b, bRowStep, bColStep, kernel.tileCols, kernel.narrowStep,
                     packed);
        return;
    }
    for (int j0 = 0; j0 < colCount; j0 += kernel.tileCols) {
        const int width = std::min(kernel.tileCols, colCount - j0);
        const int packedWidth = sliverWidth(kernel, width);
        for (int k = 0; k < depth; ++k) {
            const double* row = b + static_cast<std::ptrdiff_t>(k) * bRowStep;
            for (int j = 0; j < width; ++j) {
                packed[j] = row[static_cast<std::ptrdiff_t>(j0 + j) * bColStep];
            }
            for (int j = width; j < packedWidth; ++j) {
                packed[j] = 0.0;
            }
            packed += packedWidth;
        }
    }
}

// Packs rows [0, rowCount) x inner indices [0, depth) of a (row length lda) as the kernel reads
// them (see Kernel::packA).
void packBlockOfA(const Kernel& kernel, int rowCount, int depth, const double* a, int lda,
                  double* packed) {
    kernel.packA(rowCount, depth, a, lda, kernel.tileRows, packed);
}

std::size_t packedSizeOfA(const Kernel& kernel, int rowCount, int depth) {
    return static_cast<std::size_t>(roundUp(rowCount, kernel.tileRows)) * depth * kernel.aCopies;
}

std::size_t packedSizeOfB(const Kernel& kernel, int depth, int colCount) {
    return static_cast<std::size_t>(roundUp(colCount, kernel.tileCols)) * depth;
}

// The order of the register tiles over a pair of packed blocks: strip by strip of a, but in the
// panel order that walks each sliver of b down the strips.
dense::TileOrder tileOrderOf(const Kernel& kernel) {
    return kernel.loops == LoopOrder::PanelsThenSlivers ? dense::TileOrder::SliverBySliver
                                                        : dense::TileOrder::StripByStrip;
}

// Asks for the cache lines of rows [0, rowCount) x columns [0, colCount) of the tile at c (row
// length ldc) to be fetched for writing.
void prefetchTile(const double* c, int ldc, int rowCount, int colCount) {
    constexpr int lineDoubles = 8;
    for (int i = 0; i < rowCount; ++i) {
        const double* row = c + static_cast<std::ptrdiff_t>(i) * ldc;
        for (int j = 0; j < colCount; j += lineDoubles) {
            __builtin_prefetch(row + j, 1);
        }
        __builtin_prefetch(row + colCount - 1, 1);
    }
}

// 64-byte alignment: no vector load of a packed block straddles two cache lines.
constexpr int alignDoubles = 8;

// This thread's buffer for packed blocks, kept for the thread's next products: allocating it and
// faulting its pages in afresh costs as much as a small product. Its elements are left unwritten
// until a product packs into them, so that a product that takes another way (the packed product
// of the node, say) does not fault in pages it never uses.
struct PackingBuffer {
    std::unique_ptr<double[]> elements;
    std::size_t size = 0;
};

PackingBuffer& threadPackingBuffer() {
    thread_local PackingBuffer packed;
    return packed;
}

// The thread's buffer grown to hold size doubles; nullptr, the buffer unchanged, where growing it
// fails and mayThrow is false.
double* packingBufferOf(std::size_t size, bool mayThrow) {
    PackingBuffer& packed = threadPackingBuffer();
    if (packed.size < size) {
        // Its contents are scratch: the larger buffer need not hold the smaller one's.
        double* grown = mayThrow ? new double[size] : new (std::nothrow) double[size];
        if (grown == nullptr) {
            return nullptr;
        }
        packed.elements.reset(grown);
        packed.size = size;
    }
    return packed.elements.get();
}

// The first 64-byte aligned element of a buffer from packingBufferOf, which holds alignDoubles
// more than its packed blocks for this.
double* alignedStart(double* buffer) {
    const std::size_t misalignment =
        reinterpret_cast<std::uintptr_t>(buffer) / sizeof(double) % alignDoubles;
    return buffer + (alignDoubles - misalignment) % alignDoubles;
}

// The buffer for both packed blocks of an m x depth by depth x n product.
double* packingBuffer(const Kernel& kernel, const dense::Blocking& blocking, int m, int n,
                      int depth) {
    const int panelDepth = std::min(depth, blocking.blockDepth);
    return packingBufferOf(packedSizeOfB(kernel, panelDepth, std::min(n, blocking.blockCols)) +
                               packedSizeOfA(kernel, std::min(m, blocking.blockRows), panelDepth) +
                               alignDoubles,
                           true);
}

// A Gram product packs each inner block of its operand once, for all its rows, and reads both
// sides from it, where the kernel can and the block takes at most this many bytes.
constexpr std::size_t largestGramPacking = std::size_t{16} << 20;

// The doubles of a Gram product's packed inner block for rows [0, rows): 0 where the kernel has
// no form over strips or the block would be larger than largestGramPacking.
std::size_t gramPackedSize(const Kernel& kernel, const dense::Blocking& blocking, int rows,
                           int depth) {
    if (kernel.runOnStrips == nullptr || kernel.loops != LoopOrder::InnerBlocksFirst ||
        kernel.aCopies != 1 || kernel.tileCols % kernel.tileRows != 0 ||
        kernel.narrowStep != kernel.tileRows || rows <= 0 || depth <= 0) {
        return 0;
    }
    const std::size_t size =
        packedSizeOfA(kernel, rows, std::min(depth, blocking.blockDepth)) + alignDoubles;
    return size * sizeof(double) <= largestGramPacking ? size : 0;
}

// One kernel call on the tile of c at cTile (row length ldc), of which the first rowCount rows
// and colCount columns lie inside c: in place when that is the whole register tile, else through
// a local tile whose other elements are computed from zeros and discarded.
void runTile(const Kernel& kernel, int depth, const double* aSliver, const double* bSliver,
             double* cTile, int ldc, int rowCount, int colCount, bool accumulate) {
    const int tileRows = kernel.tileRows;
    const int tileCols = sliverWidth(kernel, colCount);
    const productkernels::MicroKernel run =
        tileCols == kernel.tileCols ? kernel.run : kernel.narrow[tileCols / kernel.narrowStep - 1];
    if (rowCount == tileRows && colCount == tileCols) {
        run(depth, aSliver, bSliver, cTile, ldc, accumulate);
        return;
    }
    double edgeTile[maxTileElements];
    for (int i = 0; i < tileRows; ++i) {
        for (int j = 0; j < tileCols; ++j) {
            edgeTile[i * tileCols + j] =
                accumulate && i < rowCount && j < colCount ? cTile[i * ldc + j] : 0.0;
        }
    }
    run(depth, aSliver, bSliver, edgeTile, tileCols, accumulate);
    for (int i = 0; i < rowCount; ++i) {
        for (int j = 0; j < colCount; ++j) {
            cTile[i * ldc + j] = edgeTile[i * tileCols + j];
        }
    }
}

// Register tiles [firstTile, lastTile) of the rows x cols block of c at c (row length ldc), in
// the kernel's tile order, from a packed block of a (rows x kc) and one of b (kc x cols), one
// kernel call each. Only the tiles that hold some element (i, j) with j <= i + lowerOffset, in
// the block's own indices; with trimDiagonal, of a tile across that diagonal only the columns up
// to its bottom row's last such j, on the kernel's narrow form where one fits (only where the
// slivers of b are strips of a, whose narrow forms read the same layout).
void computeTileRange(const Kernel& kernel, int kc, int rows, int cols, const double* packedA,
                      const double* packedB, double* c, int ldc, bool accumulate, int firstTile,
                      int lastTile, long long lowerOffset, bool trimDiagonal = false) {
    const int tileRows = kernel.tileRows;
    const int tileCols = kernel.tileCols;
    const int tilesDown = (rows + tileRows - 1) / tileRows;
    const int tilesAcross = (cols + tileCols - 1) / tileCols;
    const bool stripsOuter = tileOrderOf(kernel) == dense::TileOrder::StripByStrip;
    const auto tileAt = [&](int t) {
        return stripsOuter
                   ? std::pair<int, int>{t / tilesAcross * tileRows, t % tilesAcross * tileCols}
                   : std::pair<int, int>{t % tilesDown * tileRows, t / tilesDown * tileCols};
    };
    for (int t = firstTile; t < lastTile; ++t) {
        const auto [ir, jr] = tileAt(t);
        const int tileHeight = std::min(tileRows, rows - ir);
        if (jr > static_cast<long long>(ir + tileHeight - 1) + lowerOffset) {
            continue;  // wholly above the diagonal
        }
        // The kernel starts from the tile of c: fetch the next tile's rows while this one is
        // computed.
        if (t + 1 < lastTile) {
            const auto [nextRow, nextCol] = tileAt(t + 1);
            prefetchTile(c + static_cast<std::ptrdiff_t>(nextRow) * ldc + nextCol, ldc,
                         std::min(tileRows, rows - nextRow), std::min(tileCols, cols - nextCol));
        }
        int tileWidth = std::min(tileCols, cols - jr);
        if (trimDiagonal) {
            tileWidth = static_cast<int>(std::min<long long>(
                tileWidth, static_cast<long long>(ir + tileHeight) + lowerOffset - jr));
        }
        runTile(kernel, kc, packedA + static_cast<std::ptrdiff_t>(ir) * kc * kernel.aCopies,
                packedB + static_cast<std::ptrdiff_t>(jr) * kc,
                c + static_cast<std::ptrdiff_t>(ir) * ldc + jr, ldc, tileHeight, tileWidth,
                accumulate);
    }
}

int tileCountOf(const Kernel& kernel, int rows, int cols) {
    return (rows + kernel.tileRows - 1) / kernel.tileRows *
           ((cols + kernel.tileCols - 1) / kernel.tileCols);
}

// Every register tile of the rows x cols block of c at (i0, j0) of the product, c pointing at
// that element: computeTileRange over all of them, the lower-triangle offset moved into the
// block's own indices.
void computeBlock(const Kernel& kernel, int kc, int i0, int rows, int j0, int cols,
                  const double* packedA, const double* packedB, double* c, int ldc, bool accumulate,
                  long long lowerOffset, bool trimDiagonal = false) {
    computeTileRange(kernel, kc, rows, cols, packedA, packedB, c, ldc, accumulate, 0,
                     tileCountOf(kernel, rows, cols), lowerOffset + i0 - j0, trimDiagonal);
}

// c = a * b as dense::multiply describes it, on the given kernel and blocking, c's rows being ldc
// apart; with continuing, c += a * b: each element's sum goes on from its present value, as it
// goes on from one inner block to the next.
// Only the register tiles that hold some element (i, j) with j <= i + lowerOffset, the others
// left as they were.
void multiplyBlocked(const Kernel& kernel, const dense::Blocking& blocking, int m, int n, int depth,
                     const double* a, int lda, const double* b, int bRowStep, int bColStep,
                     double* c, int ldc, bool continuing,
                     long long lowerOffset = dense::everyTile) {
    if (m == 0 || n == 0) {
        return;
    }
    if (depth == 0) {
        // Every sum runs over no terms: it stays where it was, or is +0.0.
        if (!continuing) {
            for (int i = 0; i < m; ++i) {
                std::fill(c + static_cast<std::ptrdiff_t>(i) * ldc,
                          c + static_cast<std::ptrdiff_t>(i) * ldc + n, 0.0);
            }
        }
        return;
    }
    const int blockRows = blocking.blockRows;
    const int blockDepth = blocking.blockDepth;
    const int blockCols = blocking.blockCols;

    const int panelDepth = std::min(depth, blockDepth);
    double* const packed = packingBuffer(kernel, blocking, m, n, depth);
    double* const packedB = alignedStart(packed);
    double* const packedA = packedB + packedSizeOfB(kernel, panelDepth, std::min(n, blockCols));
    const auto aAt = [&](int i, int k) { return a + static_cast<std::ptrdiff_t>(i) * lda + k; };
    const auto cAt = [&](int i, int j) { return c + static_cast<std::ptrdiff_t>(i) * ldc + j; };
    const auto bAt = [&](int k, int j) {
        return b + static_cast<std::ptrdiff_t>(k) * bRowStep +
               static_cast<std::ptrdiff_t>(j) * bColStep;
    };

    if (kernel.loops == LoopOrder::InnerBlocksFirst) {
        // pc: inner blocks in ascending order, as deep as whole numbers allow them to be equal.
        const int blockCount = innerBlockCount(depth, blockDepth);
        int k0 = 0;
        for (int block = 0; block < blockCount; ++block) {
            const int kc = innerBlockDepth(depth, blockCount, block);
            const bool accumulate = continuing || k0 > 0;
            // ic: row blocks of a and c, packed once for every panel of b.
            for (int i0 = 0; i0 < m; i0 += blockRows) {
                const int height = std::min(blockRows, m - i0);
                const long long lastColumn = static_cast<long long>(i0 + height - 1) + lowerOffset;
                if (lastColumn < 0) {
                    continue;  // the whole block lies above the diagonal
                }
                packBlockOfA(kernel, height, kc, aAt(i0, k0), lda, packedA);
                // jc: panels of b, each packed and then walked strip by strip of a.
                for (int j0 = 0; j0 < n && j0 <= lastColumn; j0 += blockCols) {
                    const int width = std::min(blockCols, n - j0);
                    packPanelOfB(kernel, kc, width, bAt(k0, j0), bRowStep, bColStep, packedB);
                    computeBlock(kernel, kc, i0, height, j0, width, packedA, packedB, cAt(i0, j0),
                                 ldc, accumulate, lowerOffset);
                }
            }
            k0 += kc;
        }
        return;
    }

    // jc: column panels of b and c, NC (blockCols) wide.
    for (int j0 = 0; j0 < n; j0 += blockCols) {
        const int width = std::min(blockCols, n - j0);
        // pc: inner blocks of KC (blockDepth) in ascending order, each packing its KC x NC block
        // of b; each element's sum goes on where the last block left it.
        for (int k0 = 0; k0 < depth; k0 += blockDepth) {
            const int kc = std::min(blockDepth, depth - k0);
            const bool accumulate = continuing || k0 > 0;
            packPanelOfB(kernel, kc, width, bAt(k0, j0), bRowStep, bColStep, packedB);
            // ic: row blocks of a and c, MC (blockRows) tall, each packing its MC x KC block of a.
            for (int i0 = 0; i0 < m; i0 += blockRows) {
                const int height = std::min(blockRows, m - i0);
                if (j0 > static_cast<long long>(i0 + height - 1) + lowerOffset) {
                    continue;  // the whole block lies above the diagonal
                }
                packBlockOfA(kernel, height, kc, aAt(i0, k0), lda, packedA);
                computeBlock(kernel, kc, i0, height, j0, width, packedA, packedB, cAt(i0, j0), ldc,
                             accumulate, lowerOffset);
            }
        }
    }
}

// Rows [first, last) of the lower triangle of x * x^T (x is at least last rows x depth, row
// length ldx) over columns [0, last), the tiles wholly above the diagonal left out, into c, row
// first at c and rows ldc apart; each element from +0.0. Each inner block of x is packed once for
// rows [0, last) as strips of a, and the kernel's form over strips reads the slivers of b from
// the same strips, so nothing is packed twice; a tile across the diagonal stops at its bottom
// row's diagonal element, which saves about 1 % of the work. Where the kernel has no such form,
// first is not on a strip's first row, or the buffer cannot be had without throwing, the ordinary
// product with the lower-triangle offset instead: the same bits.
void gramRowsBlocked(const Kernel& kernel, const dense::Blocking& blocking, int first, int last,
                     int depth, const double* x, int ldx, double* c, int ldc) {
    const int rows = last - first;
    if (rows <= 0) {
        return;
    }
    const std::size_t size =
        first % kernel.tileRows == 0 ? gramPackedSize(kernel, blocking, last, depth) : 0;
    double* const buffer = size > 0 ? packingBufferOf(size, false) : nullptr;
    if (buffer == nullptr) {
        multiplyBlocked(kernel, blocking, rows, last, depth,
                        x + static_cast<std::ptrdiff_t>(first) * ldx, ldx, x, 1, ldx, c, ldc, false,
                        first);
        return;
    }
    double* const packed = alignedStart(buffer);
    Kernel onStrips = kernel;
    onStrips.run = kernel.runOnStrips;
    onStrips.narrow = kernel.narrowOnStrips;
    // Panels of 2/5 of the ordinary panel's columns (96 of 240 with 1 MiB of L2): the slivers
    // come from the one packed block, not from a panel just packed into L2, and a narrower panel
    // stays there beside the strips of a (docs/kernels.md has the figures).
    const int panelCols =
        std::max(kernel.tileCols, blocking.blockCols * 2 / 5 / kernel.tileCols * kernel.tileCols);
    // Row blocks of half the ordinary panel's columns (120 rows with 1 MiB of L2): their strips of
    // a stay in L2 beside the panel, about two thirds of it together, so that each strip comes
    // from L3 once per row block rather than once per panel. With four processes sharing L3 that
    // was 1-2 % faster than blocks of 512 rows (docs/kernels.md).
    const int blockRows =
        std::max(kernel.tileRows, blocking.blockCols / 2 / kernel.tileRows * kernel.tileRows);
    const int blockCount = innerBlockCount(depth, blocking.blockDepth);
    int k0 = 0;
    for (int block = 0; block < blockCount; ++block) {
        const int kc = innerBlockDepth(depth, blockCount, block);
        // Rows [0, last) of the inner block, strip by strip: strip s is a's strip of rows
        // s * MR.. and, read tileCols / MR strips at a time, b's sliver of the same columns.
        packBlockOfA(kernel, last, kc, x + k0, ldx, packed);
        for (int i0 = first; i0 < last; i0 += blockRows) {
            const int height = std::min(blockRows, last - i0);
            const int lastColumn = i0 + height - 1;
            for (int j0 = 0; j0 <= lastColumn; j0 += panelCols) {
                const int width = std::min(panelCols, last - j0);
                computeBlock(onStrips, kc, i0, height, j0, width,
                             packed + static_cast<std::ptrdiff_t>(i0) * kc,
                             packed + static_cast<std::ptrdiff_t>(j0) * kc,
                             c + static_cast<std::ptrdiff_t>(i0 - first) * ldc + j0, ldc, k0 > 0, 0,
                             true);
            }
        }
        k0 += kc;
    }
}

}  // namespace

namespace {

void requireFittingBlocking(const Kernel& chosen, const dense::Blocking& blocking,
                            const std::string& kernel) {
    if (blocking.tileRows != chosen.tileRows || blocking.tileCols != chosen.tileCols ||
        blocking.blockRows < 1 || blocking.blockRows % chosen.tileRows != 0 ||
        blocking.blockDepth < 1 || blocking.blockCols < 1 ||
        blocking.blockCols % chosen.tileCols != 0) {
        throw std::invalid_argument(
            "productkernels: the blocking does not fit the register tile of the " + kernel +
            " kernel");
    }
}

}  // namespace

void productkernels::multiply(const std::string& kernel, const dense::Blocking& blocking, int m,
                              int n, int depth, const double* a, int lda, const double* b,
                              int bRowStep, int bColStep, double* c) {
    const Kernel& chosen = dense::kernelNamed(kernel, "productkernels");
    requireFittingBlocking(chosen, blocking, kernel);
    multiplyBlocked(chosen, blocking, m, n, depth, a, lda, b, bRowStep, bColStep, c, n, false);
}

void productkernels::multiplyAdd(const std::string& kernel, const dense::Blocking& blocking, int m,
                                 int n, int depth, const double* a, int lda, const double* b,
                                 int bRowStep, int bColStep, double* c, int ldc) {
    const Kernel& chosen = dense::kernelNamed(kernel, "productkernels");
    requireFittingBlocking(chosen, blocking, kernel);
    multiplyBlocked(chosen, blocking, m, n, depth, a, lda, b, bRowStep, bColStep, c, ldc, true);
}

const char* dense::kernelName() { return productSetup().kernel->kernel; }

dense::Blocking dense::blocking() { return productSetup().blocking; }

void dense::prepare(int m, int n, int depth) {
    const ProductSetup& setup = productSetup();
    if (m > 0 && n > 0 && depth > 0) {
        packingBuffer(*setup.kernel, setup.blocking, m, n, depth);
        // A square product may be a Gram product, which packs its operand once for all rows:
        // its buffer where it can be had, else the Gram product takes the ordinary way.
        if (m == n) {
            const std::size_t gram = gramPackedSize(*setup.kernel, setup.blocking, m, depth);
            if (gram > 0) {
                packingBufferOf(gram, false);
            }
        }
    }
}

int dense::blockDepth() { return productSetup().blocking.blockDepth; }

void dense::multiply(int m, int n, int depth, const double* a, int lda, const double* b,
                     int bRowStep, int bColStep, double* c, int ldc, Start start,
                     long long lowerOffset) {
    const ProductSetup& setup = productSetup();
    multiplyBlocked(*setup.kernel, setup.blocking, m, n, depth, a, lda, b, bRowStep, bColStep, c,
                    ldc, start == Start::Accumulate, lowerOffset);
}

void dense::gramRows(int first, int last, int depth, const double* x, int ldx, double* c, int ldc) {
    const ProductSetup& setup = productSetup();
    gramRowsBlocked(*setup.kernel, setup.blocking, first, last, depth, x, ldx, c, ldc);
}

dense::Tile dense::tile() {
    const Kernel& kernel = *productSetup().kernel;
    return {kernel.tileRows, kernel.tileCols, tileOrderOf(kernel)};
}

namespace {

// Whole cache lines, so that packed blocks placed one after another stay 64-byte aligned.
std::size_t wholeLines(std::size_t doubles) {
    return (doubles + alignDoubles - 1) / alignDoubles * alignDoubles;
}

}  // namespace

std::size_t dense::packedASize(int rows, int depth) {
    return wholeLines(packedSizeOfA(*productSetup().kernel, rows, depth));
}

std::size_t dense::packedBSize(int depth, int cols) {
    return wholeLines(packedSizeOfB(*productSetup().kernel, depth, cols));
}

void dense::packA(int rows, int depth, const double* a, int lda, double* packed) {
    packBlockOfA(*productSetup().kernel, rows, depth, a, lda, packed);
}

void dense::packB(int depth, int cols, const double* b, int bRowStep, int bColStep,
                  double* packed) {
    packPanelOfB(*productSetup().kernel, depth, cols, b, bRowStep, bColStep, packed);
}

dense::PackedLayout dense::packedLayout() {
    const ProductSetup& setup = productSetup();
    const Kernel& kernel = *setup.kernel;
    return {kernel.tileRows, kernel.tileCols, kernel.aCopies, kernel.narrowStep,
            setup.blocking.blockDepth};
}

void dense::packAPart(int rows, int depth, int first, int count, const double* a, int lda,
                      double* packed) {
    // Each strip of the block holds, for each k, its tileRows values (aCopies times): the part's
    // steps are a contiguous stretch of every strip.
    const Kernel& kernel = *productSetup().kernel;
    const std::ptrdiff_t step = static_cast<std::ptrdiff_t>(kernel.tileRows) * kernel.aCopies;
    for (int i0 = 0; i0 < rows; i0 += kernel.tileRows) {
        double* const strip = packed + static_cast<std::ptrdiff_t>(i0) * depth * kernel.aCopies;
        packBlockOfA(kernel, std::min(kernel.tileRows, rows - i0), count,
                     a + static_cast<std::ptrdiff_t>(i0) * lda, lda, strip + first * step);
    }
}

void dense::packBPart(int depth, int first, int count, int cols, const double* b, int bRowStep,
                      int bColStep, double* packed) {
    // Each sliver of the panel holds, for each k, its packed width of values: the part's steps
    // are a contiguous stretch of every sliver.
    const Kernel& kernel = *productSetup().kernel;
    for (int j0 = 0; j0 < cols; j0 += kernel.tileCols) {
        const int width = std::min(kernel.tileCols, cols - j0);
        double* const sliver = packed + static_cast<std::ptrdiff_t>(j0) * depth;
        packPanelOfB(kernel, count, width, b + static_cast<std::ptrdiff_t>(j0) * bColStep, bRowStep,
                     bColStep,
                     sliver + static_cast<std::ptrdiff_t>(first) * sliverWidth(kernel, width));
    }
}

int dense::tileCount(int rows, int cols) { return tileCountOf(*productSetup().kernel, rows, cols); }

void dense::computeTiles(int depth, int rows, int cols, const double* packedA,
                         const double* packedB, double* c, int ldc, Start start, int firstTile,
                         int lastTile, long long lowerOffset) {
    computeTileRange(*productSetup().kernel, depth, rows, cols, packedA, packedB, c, ldc,
                     start == Start::Accumulate, firstTile, lastTile, lowerOffset);
}

}  // namespace distmatrix
