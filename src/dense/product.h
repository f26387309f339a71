#pragma once

// The one entry to the dense product for the library's own code: the matrices' products and the
// distributed product's paths, on raw blocks with strides. Also its steps, for a caller that packs
// panels once and computes their tiles itself. Internal: not installed.
//
// Every element of c is its start (+0.0, or its present value) plus the rounded products
// a(i, k) * b(k, j) added one by one in ascending k, never fused: the same bits on every kernel,
// blocking and compile flag, and the same when a sum over [0, depth) is cut into a product over
// [0, k1) followed by an accumulating one over [k1, depth).
#include <climits>
#include <cstddef>

namespace distmatrix {

namespace dense {

/// Where each element's sum starts.
enum class Start {
    Zero,        ///< From +0.0: c = a * b.
    Accumulate,  ///< From c's present value: c += a * b, going on as from one inner block to the
                 ///< next.
};

/// A lower-triangle offset that keeps every register tile.
constexpr long long everyTile = LLONG_MAX / 4;

/// The register tile and cache blocks of the dense product, in elements: what
/// dense::Blocking reports, field for field.
struct Blocking {
    int tileRows;    ///< Rows of the register tile.
    int tileCols;    ///< Columns of the register tile.
    int blockRows;   ///< Rows of the left operand per packed block, a multiple of tileRows.
    int blockDepth;  ///< Inner indices per block.
    int blockCols;   ///< Columns of the right operand per packed panel, a multiple of tileCols.
};

/// The name of the kernel that this process's products run on ("portable", "avx2" or "avx512")
/// and its blocking, chosen at the first call: thrown like prepare.
const char* kernelName();
Blocking blocking();

/// Makes ahead what a product of an m x depth by a depth x n matrix on this thread chooses and
/// allocates: the kernel (throwing as Matrix::operator* does when DISTMATRIX_KERNEL cannot be
/// honoured) and this thread's buffer for the packed blocks. A multiply of that shape, or a smaller
/// one, on this thread then allocates nothing and does not throw.
void prepare(int m, int n, int depth);

/// Inner indices per block of this process's blocking (Matrix::productBlocking().blockDepth): a
/// long sum cut into products over whole blocks of it packs no more than one product would.
/// Chosen and thrown like prepare.
int blockDepth();

/// c = a * b (start Zero) or c += a * b (start Accumulate) on this process's kernel and blocking:
/// a is m x depth, row-major with row length lda; b(k, j) lies at b[k * bRowStep + j * bColStep];
/// c is m x n, row-major with row length ldc, and overlaps neither. Only the register tiles that
/// hold some element (i, j) with j <= i + lowerOffset are computed (the lower triangle of a Gram
/// product at about half the work); the other elements of c are left as they were. With depth 0
/// every computed sum stays at its start. Throws as prepare when the kernel cannot be chosen.
void multiply(int m, int n, int depth, const double* a, int lda, const double* b, int bRowStep,
              int bColStep, double* c, int ldc, Start start, long long lowerOffset = everyTile);

/// Rows [first, last) of the lower triangle of the Gram product x * x^T, x being at least last
/// rows x depth with row length ldx: every element (i, j) with j <= i, into c, whose row 0 is row
/// first of the product and whose rows are ldc apart, each with the bits of
/// multiply(last - first, last, depth, x + first * ldx, ldx, x, 1, ldx, c, ldc, Start::Zero,
/// first). Of the register tiles across the diagonal, some elements above it may be computed as
/// well (from +0.0); every other element of c is left as it was. The operand is packed once where
/// the kernel can read both sides from one packing, and there the tiles across the diagonal run
/// on the kernel's narrow forms up to the diagonal's last column. Throws as multiply does.
void gramRows(int first, int last, int depth, const double* x, int ldx, double* c, int ldc);

/// The order in which the steps below number the register tiles of a block of c: the order in
/// which this process's kernel walks them, strip by strip or sliver by sliver.
enum class TileOrder {
    /// Each MR-row strip of a along every NR-column sliver of b: tile t covers rows
    /// (t / across) * MR and columns (t % across) * NR, across being ceil(cols / NR).
    StripByStrip,
    /// Each sliver of b down every strip of a: tile t covers rows (t % down) * MR and columns
    /// (t / down) * NR, down being ceil(rows / MR).
    SliverBySliver,
};

/// The register tile of this process's kernel, which the steps below work in, and the order in
/// which they number the tiles. Throws as prepare when the kernel cannot be chosen; so do the
/// steps below.
struct Tile {
    int rows;         ///< MR
    int cols;         ///< NR
    TileOrder order;  ///< How computeTiles numbers the tiles.
};
Tile tile();

/// Doubles that a packed block of rows x depth of a, and a packed panel of depth x cols of b,
/// take at most: whole cache lines (multiples of 8), so that packed blocks placed one after
/// another in 64-byte aligned storage are each 64-byte aligned, as the steps below require.
std::size_t packedASize(int rows, int depth);
std::size_t packedBSize(int depth, int cols);

/// Packs rows [0, rows) x inner indices [0, depth) of a (row length lda) into packed, which holds
/// packedASize(rows, depth) doubles, 64-byte aligned.
void packA(int rows, int depth, const double* a, int lda, double* packed);

/// Packs inner indices [0, depth) x columns [0, cols) of b (b(k, j) at
/// b[k * bRowStep + j * bColStep]) into packed, which holds packedBSize(depth, cols) doubles,
/// 64-byte aligned.
void packB(int depth, int cols, const double* b, int bRowStep, int bColStep, double* packed);

/// How this process's steps lay packed blocks out: a block that one process packs can be read
/// by another only where both report the same layout (the same fields).
struct PackedLayout {
    int tileRows;    ///< MR
    int tileCols;    ///< NR
    int aCopies;     ///< Copies of each value of a side by side.
    int narrowStep;  ///< Columns by which a narrower rightmost sliver of b shrinks; 0: none.
    int blockDepth;  ///< KC
};
PackedLayout packedLayout();

/// Packs rows [0, rows) x inner indices [first, first + count) of a block of rows x depth into
/// their place in that block's packing (packA of rows x depth at packed, 64-byte aligned): a
/// points at the part's first element a(0, first), rows lda apart. Parts that cover [0, depth),
/// packed by any processes in any order, make exactly what packA makes of the whole block.
void packAPart(int rows, int depth, int first, int count, const double* a, int lda, double* packed);

/// Packs inner indices [first, first + count) x columns [0, cols) of a panel of depth x cols into
/// their place in that panel's packing (packB of depth x cols at packed, 64-byte aligned): b
/// points at the part's first element, b(first + k, j) lying at b[k * bRowStep + j * bColStep].
/// Parts that cover [0, depth) make exactly what packB makes of the whole panel.
void packBPart(int depth, int first, int count, int cols, const double* b, int bRowStep,
               int bColStep, double* packed);

/// The register tiles of a rows x cols block of c: ceil(rows / MR) * ceil(cols / NR), numbered
/// as tile().order says.
int tileCount(int rows, int cols);

/// Computes tiles [firstTile, lastTile) (0 <= firstTile <= lastTile <= tileCount(rows, cols)) of
/// the rows x cols block of c at c (row length ldc) from a packed block of a (packA of
/// rows x depth) and a packed panel of b (packB of depth x cols), each element from its start as
/// multiply does; of those tiles only the ones that hold some element (i, j) with
/// j <= i + lowerOffset, in the block's own indices. The driver of multiply runs these same
/// steps, so a caller that cuts a product into blocks, inner ranges and tile ranges gets its bits.
void computeTiles(int depth, int rows, int cols, const double* packedA, const double* packedB,
                  double* c, int ldc, Start start, int firstTile, int lastTile,
                  long long lowerOffset = everyTile);

}  // namespace dense

}  // namespace distmatrix
