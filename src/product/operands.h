#pragma once

// What every path of the transposed product works on: one process's column blocks of both
// operands and the shapes around them. Internal: not installed.

namespace distmatrix {

namespace product {

/// One process's part of the product a * b^T of two matrices split by the same column blocks:
/// a is rows x cols and b otherRows x cols, and this process holds columns
/// [colOffset, colOffset + localCols) of both, as row-major blocks.
struct Operands {
    int rows;                  ///< Rows of a: the result's rows.
    int otherRows;             ///< Rows of b: the result's columns.
    int cols;                  ///< Columns of both operands.
    int localCols;             ///< Columns of this process's blocks.
    int colOffset;             ///< Their first column.
    int rank;                  ///< This process's rank among the operands' processes.
    int processes;             ///< The operands' processes.
    const double* block;       ///< a's block: rows x localCols.
    const double* otherBlock;  ///< b's block: otherRows x localCols; a's own for a Gram product.
    /// A Gram product, b being a on every process: only the result's lower triangle is computed
    /// and the upper one mirrored from it, so the result is exactly symmetric.
    bool gram;
};

}  // namespace product

}  // namespace distmatrix
