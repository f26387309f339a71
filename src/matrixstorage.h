#pragma once

// The element storage of a Matrix, for the library's own code that writes elements in place: the
// collectives that send and receive straight from and into it, the distributed factories that
// fill a block, and the products that reduce into their result's storage. Internal: not
// installed; programs use Matrix's own interface.
#include <cstddef>
#include <vector>

#include "matrix.h"

namespace distmatrix {

namespace detail {

struct MatrixStorage {
    /// The row-major element vector of matrix itself. Changing its size leaves the shape as it
    /// was: give the shape with setShape once the elements are in.
    static std::vector<double>& elements(Matrix& matrix) { return matrix.data; }

    /// matrix becomes rows x cols over its present elements, which number rows * cols.
    static void setShape(Matrix& matrix, int rows, int cols) {
        matrix.rows = rows;
        matrix.cols = cols;
    }

    /// Makes room for count elements, keeping the shape and the elements, on huge pages where the
    /// storage is large (see Matrix). Throws std::bad_alloc.
    static void reserve(Matrix& matrix, std::size_t count) { matrix.reserveElements(count); }
};

}  // namespace detail

}  // namespace distmatrix
