#pragma once

// The lower triangle of a Gram product and its mirror, and the shares of a triangle's rows, for
// every path that computes a Gram product by halves. Internal: not installed.

namespace distmatrix {

namespace product {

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

/// Rows [first, last) of the lower triangle of a * a^T (the elements (i, j) with j <= i, and
/// some above the diagonal), a being rows x depth with row length lda, into c, whose rows are
/// ldc apart; each element as the dense product sums it from +0.0. About half the
/// multiplications of the full rows.
void lowerTriangle(int first, int last, int depth, const double* a, int lda, double* c, int ldc);

/// Elements (i, j) with j > i of rows [first, last) of the n x n matrix c become (j, i).
void mirrorUpper(double* c, int n, int first, int last);

}  // namespace product

}  // namespace distmatrix
