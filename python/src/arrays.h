#pragma once

// numpy arrays over the library's element storage, without copying: a result handed to Python
// keeps its storage alive in the array, and a view of a block keeps its matrix alive.

#include <vector>

#include <distmatrix/matrix.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace distmatrix::python {

/// The rows x cols array of matrix's elements, which it takes: the array owns them, no element is
/// copied. Needs the GIL.
pybind11::array_t<double> arrayOf(Matrix&& matrix);

/// The 1-D array of values, which it takes without copying. Needs the GIL.
pybind11::array_t<double> arrayOf(std::vector<double>&& values);

/// A writable rows x cols view of the row-major elements, which must stay valid while owner lives:
/// the array keeps a reference to owner. Needs the GIL.
pybind11::array_t<double> viewOf(double* elements, int rows, int cols, pybind11::handle owner);

}  // namespace distmatrix::python
