#pragma once

// The transposed product on the processes of one node split by the result, not by the sum: the
// node keeps one shared copy of both operands, whole, and each process computes the blocks of the
// result that it takes, each over every column, so that no partial sums exist. Also the lower
// triangle of a Gram product, which both splits compute alone and mirror. Internal: not installed.
// Relies on MPI's C interface.
#include <cstddef>
#include <vector>

#include <mpi.h>

namespace distmatrix {

namespace agreement {
class Collective;
}

namespace rowsplit {

/// Whether the row split moves fewer bytes than the split over the columns (each process's
/// partial product of the whole result, then their sum) for a rows x depth times
/// depth x otherRows product on nodeSize processes. The row split copies both operands into shared
/// memory (a read and a write of each element, the write costing twice, as it first reads its
/// cache line: 3 (rows + otherRows) depth doubles) and every process reads the whole second
/// operand (nodeSize * otherRows * depth); the column split writes nodeSize partials of the
/// whole result and reads them again to add them (3 nodeSize rows otherRows). A Gram product
/// copies one operand and each process reads about half of it.
bool pays(long long rows, long long otherRows, long long depth, int nodeSize, bool gram);

/// Doubles of shared memory the row split needs on the node: a cache line for the counter of its
/// work, the operands' copies, their rows padded, and the result.
std::size_t sharedDoubles(int rows, int otherRows, int depth, bool gram);

/// Rows [first, last) of a product's result.
struct RowRange {
    int first;
    int last;
};

/// The rows of the result that process p of nodeSize owns in a static share: contiguous ranges in
/// rank order. For a Gram product the ranges hold about equal areas of the lower triangle.
RowRange rowsOf(int rows, int nodeSize, int p, bool gram);

/// The rows of an n x n Gram result whose upper triangle process p of nodeSize mirrors: about
/// equal areas of the upper triangle.
RowRange mirrorRowsOf(int n, int nodeSize, int p);

/// The row of block t of a lower triangle taken row by row: row r holds blocks r (r + 1) / 2 to
/// r (r + 1) / 2 + r, so block t is block t - r (r + 1) / 2 of its row.
long long triangleRow(long long t);

/// The node's work on a rows x cols result, cut into items of bandRows x panelCols elements (the
/// last band and panel smaller): each process takes the next item as soon as it is done with its
/// last, so that the slower cores of a node compute fewer. Items are about square, which packs the
/// fewest operand elements per multiplication, and about four per process. A Gram product's items
/// cover its lower triangle only: band b holds panels 0 to b.
struct Items {
    int bandRows;
    int panelCols;
    int bands;
    int panels;
    bool gram;
    long long count() const;
    /// Item t's rows and columns.
    void bounds(long long t, int rows, int cols, RowRange& band, RowRange& panel) const;
};
Items itemsOf(int rows, int cols, int nodeSize, bool gram);

/// Rows [first, last) of the lower triangle of a * a^T (the elements (i, j) with j <= i, and
/// some above the diagonal), a being rows x depth with row length lda, into c, whose rows are
/// ldc apart; each element as the dense product sums it. About half the multiplications of the full
/// rows.
void lowerTriangle(int first, int last, int depth, const double* a, int lda, double* c, int ldc);

/// Elements (i, j) with j > i of rows [first, last) of the n x n matrix c become (j, i).
void mirrorUpper(double* c, int n, int first, int last);

/// One process's part of a product: its column blocks of both operands, within the columns that
/// the processes of its node hold together (all of them on one node).
struct Operands {
    int rows;                  ///< Rows of the first operand.
    int otherRows;             ///< Rows of the second.
    int depth;                 ///< Columns that the node's processes hold.
    int localCols;             ///< Columns of this process's blocks.
    int colOffset;             ///< Their first column among the node's.
    const double* block;       ///< rows x localCols, row-major.
    const double* otherBlock;  ///< otherRows x localCols, row-major; unused for a Gram product.
    bool gram;                 ///< The second operand is the first.
};

/// The node's part of the product on the processes of nodeComm, which all call it with the same
/// shape: each copies its blocks into the node's operands in shared (sharedDoubles doubles of the
/// window, contiguous), computes items of the node's sum there as it takes them, and copies the
/// whole result into result (rows x otherRows elements, in one pass over storage that result has
/// reserved, so that a fresh result is not first filled with zeros). Every element of the node's
/// sum is +0.0 plus its products in ascending column order. acrossNodes, when not null, is called
/// on every process of the node with the node's sum in shared memory once all items are done, and
/// leaves the total there (its own synchronisation included). Three or four barriers of the node
/// and no message but those of acrossNodes; their failures go into collective. A Gram product's
/// triangle goes through lowerKernel.
void multiply(const Operands& operands, double* shared, MPI_Win window, MPI_Comm nodeComm,
              int nodeRank, int nodeSize,
              void (*acrossNodes)(void*, double*, agreement::Collective&), void* across,
              std::vector<double>& result, agreement::Collective& collective);

}  // namespace rowsplit

}  // namespace distmatrix
