#pragma once

/// @file
/// The interface of every matrix of doubles: its shape and its elements.

/// Every name of the library. The public headers also make their names global for existing code,
/// unless DISTMATRIX_NO_GLOBAL_NAMES is defined before the first of them is included.
namespace distmatrix {

/// The interface every matrix of doubles answers: its shape and its elements by row and column.
///
/// Generic code (the distributed constructor, the left product, the broadcast, the comparison
/// helpers) reads matrices through it. Row and column indices start at 0. Deleting a matrix
/// through a pointer to this interface releases the concrete matrix and its storage.
class AbstractMatrix {
public:
    /// Number of rows.
    virtual int numRows() const = 0;
    /// Number of columns.
    virtual int numCols() const = 0;
    /// Element at row i, column j. What an index outside the matrix does is the concrete
    /// class's rule; both classes of the library throw std::out_of_range.
    virtual double get(int i, int j) const = 0;
    /// Stores value at row i, column j; the same index rule as get.
    virtual void set(int i, int j, double value) = 0;
    virtual ~AbstractMatrix() {}
};

}  // namespace distmatrix

// The names without their namespace, for existing code; defining DISTMATRIX_NO_GLOBAL_NAMES
// before the first include of the library leaves them out.
#ifndef DISTMATRIX_NO_GLOBAL_NAMES
using distmatrix::AbstractMatrix;
#endif
