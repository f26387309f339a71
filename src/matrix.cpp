// The Matrix value type: construction, element access, transpose and the element-wise
// arithmetic. The product goes through the dense product's entry (dense/product.h).

// The shape checks are assertions that stay on in every build type, Release included.
#undef NDEBUG

#include "matrix.h"

#include <atomic>
#include <cassert>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#ifdef __linux__
#include <sys/mman.h>
#endif

#include "dense/product.h"
#include "settings.h"

namespace distmatrix {

namespace {

// rows * cols as a vector size; refuses what the int element count cannot represent.
std::size_t checkedElementCount(int rows, int cols) {
    const long long count = static_cast<long long>(rows) * cols;
    if (rows < 0 || cols < 0 || count > INT_MAX) {
        throw std::length_error("Matrix dimensions out of range.");
    }
    return static_cast<std::size_t>(count);
}

// The flat index i * cols + j, checked against the element count: one outside the vector, negative
// or beyond the int range, throws the one message of every bad index.
std::size_t flatIndex(int i, int j, int cols, std::size_t count) {
    const long long f = static_cast<long long>(i) * cols + j;
    if (f < 0 || static_cast<unsigned long long>(f) >= count) {
        throw std::out_of_range("Matrix element index out of range.");
    }
    return static_cast<std::size_t>(f);
}

// Asks for the allocated but untouched storage of v to be backed by transparent huge pages (on
// Linux, where they are enabled for advised memory): a fresh 32 MiB result then takes about 530
// page faults instead of 8200. Only products' results take the advice, and only where the process
// has had a result as large before (reusesResultMemory): an advised first touch of memory that the
// process has not held yet can stall (docs/memory.md), while a matrix that is built once gains
// nothing in the product from it.
// std::vector's storage cannot be aligned, so the advice covers the 2 MiB pages that lie wholly
// inside it; below 2 MiB there are none. Advice only: when the kernel refuses it nothing changes.
//
// Storage reserved with hugePageCapacity is the exception: where the allocator mapped it on its
// own, starting a little (its block header) past a 2 MiB boundary, the advice covers that whole
// mapping, so that the first and last elements lie on huge pages too.
void adviseHugePages(std::vector<double>& v) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::size_t hugePage = std::size_t{2} << 20;
    constexpr std::size_t blockHeader = 64;
    char* start = reinterpret_cast<char*>(v.data());
    std::size_t bytes = v.capacity() * sizeof(double);
    const std::size_t past = reinterpret_cast<std::uintptr_t>(start) % hugePage;
    const std::size_t shortOfBoundary = (hugePage - (bytes + past) % hugePage) % hugePage;
    if (bytes >= hugePage && past <= blockHeader && shortOfBoundary <= blockHeader) {
        start -= past;
        bytes += past + shortOfBoundary;
    }
    const std::size_t head =
        (hugePage - reinterpret_cast<std::uintptr_t>(start) % hugePage) % hugePage;
    const std::size_t length = bytes > head ? (bytes - head) / hugePage * hugePage : 0;
    if (length > 0) {
        madvise(start + head, length, MADV_HUGEPAGE);
        if (start != reinterpret_cast<char*>(v.data())) {
            // The allocator wrote its header on the first page, which so holds a small page
            // already: that huge page is made at once (MADV_COLLAPSE, Linux 6.1, which glibc's
            // header does not name) instead of through 511 small faults later.
            constexpr int collapse = 25;
            madvise(start, hugePage, collapse);
        }
    }
#else
    (void)v;
#endif
}

// A capacity of at least count elements which, from 2 MiB on, makes the allocator's block whole
// 2 MiB pages: glibc maps such a block on its own, 16 bytes of header before the elements, and
// Linux places an anonymous mapping of whole huge pages on a huge-page boundary. Then every
// element can lie on huge pages (adviseHugePages). The rounding adds less than 2 MiB.
std::size_t hugePageCapacity(std::size_t count) {
    constexpr std::size_t hugePage = std::size_t{2} << 20;
    constexpr std::size_t header = 32;
    if (count > (SIZE_MAX - hugePage) / sizeof(double) || count * sizeof(double) < hugePage) {
        return count;
    }
    const std::size_t pages = (count * sizeof(double) + header + hugePage - 1) / hugePage;
    return (pages * hugePage - header) / sizeof(double);
}

// count zeros.
std::vector<double> zeros(std::size_t count) { return std::vector<double>(count); }

// A copy of source.
std::vector<double> copyOf(const std::vector<double>& source) { return source; }

}  // namespace

Matrix::Matrix(int rowCount, int colCount)
    : rows(rowCount), cols(colCount), data(zeros(checkedElementCount(rowCount, colCount))) {}

Matrix::Matrix(int rowCount, int colCount, std::vector<double> elements)
    : rows(rowCount), cols(colCount), data(std::move(elements)) {
    const std::size_t count = checkedElementCount(rowCount, colCount);
    if (data.size() != count) {
        throw std::invalid_argument("Matrix: " + std::to_string(data.size()) +
                                    " elements given for a " + std::to_string(rowCount) + "x" +
                                    std::to_string(colCount) + " matrix, which has " +
                                    std::to_string(count) + ".");
    }
}

Matrix::Matrix(const Matrix& other)
    : rows(other.rows), cols(other.cols), data(copyOf(other.data)) {}

void Matrix::copyElements(const std::vector<double>& source) {
    if (data.capacity() >= source.size()) {
        data.assign(source.begin(), source.end());
    } else {
        data = copyOf(source);
    }
}

namespace {

// The largest storage that this process has reserved for a product's result so far, in bytes.
std::atomic<std::size_t> largestResult{0};

// Whether a result of this many bytes takes the huge-page advice: only where this process has
// reserved one at least as large before. The storage of a larger result than ever is mostly memory
// that the process has not held yet, which on a virtual machine whose host takes freed memory
// back costs about four times as much to touch first in huge pages as in small ones; storage that
// follows a freed result of the same size is memory just freed, which huge pages fault in at a
// fraction of the cost of small ones (docs/memory.md has the figures).
bool reusesResultMemory(std::size_t bytes) {
    std::size_t largest = largestResult.load(std::memory_order_relaxed);
    while (bytes > largest) {
        if (largestResult.compare_exchange_weak(largest, bytes, std::memory_order_relaxed)) {
            return false;
        }
    }
    return true;
}

}  // namespace

void Matrix::reserveElements(std::size_t count) {
    if (data.capacity() >= count) {
        return;
    }
    // Read first, so that an unknown setting refuses every product alike.
    const bool advice = settings::hugePages() == "on";
    std::vector<double> storage;
    storage.reserve(hugePageCapacity(count));
    if (advice && reusesResultMemory(storage.capacity() * sizeof(double))) {
        adviseHugePages(storage);
    }
    storage.assign(data.begin(), data.end());
    data.swap(storage);
}

Matrix::Matrix(Matrix&& other) noexcept
    : rows(other.rows), cols(other.cols), data(std::move(other.data)) {
    other.rows = 0;
    other.cols = 0;
    other.data.clear();
}

Matrix& Matrix::operator=(Matrix&& other) noexcept {
    if (this != &other) {
        data = std::move(other.data);
        rows = other.rows;
        cols = other.cols;
        // A moved-from vector is left valid but unspecified: make it the empty matrix's.
        std::vector<double>().swap(other.data);
        other.rows = 0;
        other.cols = 0;
    }
    return *this;
}

Matrix::~Matrix() {}

int Matrix::numRows() const { return rows; }

int Matrix::numCols() const { return cols; }

double Matrix::get(int i, int j) const { return data[flatIndex(i, j, cols, data.size())]; }

void Matrix::set(int i, int j, double value) { data[flatIndex(i, j, cols, data.size())] = value; }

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
    // The result's storage is a product's: on huge pages where it is large.
    Matrix result(0, 0);
    const std::size_t count = checkedElementCount(rows, other.cols);
    result.reserveElements(count);
    result.data.resize(count);
    result.rows = rows;
    result.cols = other.cols;
    dense::multiply(rows, other.cols, cols, data.data(), cols, other.data.data(), other.cols, 1,
                    result.data.data(), other.cols, dense::Start::Zero);
    return result;
}

std::string Matrix::productKernel() { return dense::kernelName(); }

Matrix::ProductBlocking Matrix::productBlocking() {
    const dense::Blocking blocking = dense::blocking();
    return {blocking.tileRows, blocking.tileCols, blocking.blockRows, blocking.blockDepth,
            blocking.blockCols};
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

}  // namespace distmatrix
