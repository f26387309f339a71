// numpy arrays over the library's element storage.

#include "arrays.h"

#include <cstddef>
#include <memory>
#include <utility>

namespace py = pybind11;

namespace distmatrix::python {

namespace {

constexpr py::ssize_t elementBytes = sizeof(double);

// A rows x cols row-major array over elements, kept alive by base; an empty one of its own where
// there are no elements, since numpy gives a null pointer storage of its own.
py::array_t<double> arrayOver(double* elements, py::ssize_t rows, py::ssize_t cols,
                              py::handle base) {
    if (elements == nullptr || rows == 0 || cols == 0) {
        return py::array_t<double>({rows, cols});
    }
    return py::array_t<double>({rows, cols}, {cols * elementBytes, elementBytes}, elements, base);
}

}  // namespace

py::array_t<double> arrayOf(Matrix&& matrix) {
    auto owned = std::make_unique<Matrix>(std::move(matrix));
    const py::capsule base(owned.get(), [](void* held) { delete static_cast<Matrix*>(held); });
    const Matrix& result = *owned.release();
    // The elements are the owned matrix's own, which nothing else reaches any more: the array may
    // write them.
    auto* elements = const_cast<double*>(result.getData().data());
    return arrayOver(elements, result.numRows(), result.numCols(), base);
}

py::array_t<double> arrayOf(std::vector<double>&& values) {
    if (values.empty()) {
        return py::array_t<double>(0);
    }
    auto owned = std::make_unique<std::vector<double>>(std::move(values));
    const py::capsule base(owned.get(),
                           [](void* held) { delete static_cast<std::vector<double>*>(held); });
    std::vector<double>& kept = *owned.release();
    return py::array_t<double>({static_cast<py::ssize_t>(kept.size())}, {elementBytes}, kept.data(),
                               base);
}

py::array_t<double> viewOf(double* elements, int rows, int cols, py::handle owner) {
    return arrayOver(elements, rows, cols, owner);
}

}  // namespace distmatrix::python
