// The shape checks are assertions that stay on in every build type, Release included.
#undef NDEBUG

#include "matrix.h"

#include <cassert>
#include <climits>
#include <cstddef>
#include <stdexcept>

namespace {

// rows * cols as a vector size; refuses what the int element count cannot represent.
std::size_t checkedElementCount(int rows, int cols) {
    const long long count = static_cast<long long>(rows) * cols;
    if (rows < 0 || cols < 0 || count > INT_MAX) {
        throw std::length_error("Matrix dimensions out of range.");
    }
    return static_cast<std::size_t>(count);
}

// The flat index i * cols + j as an unsigned size for the checked access of the element vector.
// A negative flat index becomes a huge size that the checked access rejects; one outside the int
// range is rejected here instead of wrapping.
std::size_t flatIndex(int i, int j, int cols) {
    const long long f = static_cast<long long>(i) * cols + j;
    if (f < INT_MIN || f > INT_MAX) {
        throw std::out_of_range("Matrix element index out of range.");
    }
    return static_cast<std::size_t>(static_cast<int>(f));
}

}  // namespace

Matrix::Matrix(int rowCount, int colCount)
    : rows(rowCount), cols(colCount), data(checkedElementCount(rowCount, colCount), 0.0) {}

Matrix::Matrix(const Matrix& other) : rows(other.rows), cols(other.cols), data(other.data) {}

Matrix::~Matrix() {}

int Matrix::numRows() const { return rows; }

int Matrix::numCols() const { return cols; }

double Matrix::get(int i, int j) const { return data.at(flatIndex(i, j, cols)); }

void Matrix::set(int i, int j, double value) { data.at(flatIndex(i, j, cols)) = value; }

void Matrix::fill(double value) { data.assign(data.size(), value); }

Matrix Matrix::transpose() const {
    Matrix result(cols, rows);
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < cols; ++j) {
            result.data[j * rows + i] = data[i * cols + j];
        }
    }
    return result;
}

Matrix Matrix::operator*(const Matrix& other) const {
    assert(cols == other.rows);
    // With the right operand transposed, the inner loop walks two contiguous rows.
    const Matrix t = other.transpose();
    Matrix result(rows, other.cols);
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < other.cols; ++j) {
            double s = 0.0;
            for (int k = 0; k < cols; ++k) {
                s = s + data[i * cols + k] * t.data[j * t.cols + k];
            }
            result.data[i * other.cols + j] = s;
        }
    }
    return result;
}

Matrix Matrix::operator+(const Matrix& other) const {
    assert(rows == other.rows && cols == other.cols);
    Matrix result(rows, cols);
    for (std::size_t f = 0; f < data.size(); ++f) {
        result.data[f] = data[f] + other.data[f];
    }
    return result;
}

Matrix Matrix::operator-(const Matrix& other) const {
    assert(rows == other.rows && cols == other.cols);
    Matrix result(rows, cols);
    for (std::size_t f = 0; f < data.size(); ++f) {
        result.data[f] = data[f] - other.data[f];
    }
    return result;
}

Matrix Matrix::operator*(double s) const {
    Matrix result(rows, cols);
    for (std::size_t f = 0; f < data.size(); ++f) {
        result.data[f] = data[f] * s;
    }
    return result;
}

Matrix Matrix::apply(const std::function<double(double)>& g) const {
    Matrix result(rows, cols);
    const AbstractMatrix& source = *this;
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < cols; ++j) {
            result.set(i, j, g(source.get(i, j)));
        }
    }
    return result;
}

void Matrix::sub_mul(double s, const Matrix& b) {
    const Matrix scaled = b * s;
    const Matrix difference = *this - scaled;
    *this = difference;
}
