#pragma once

/// @file
/// The dense matrix of doubles held whole by one process.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "abstractmatrix.h"

namespace distmatrix {

namespace detail {
struct MatrixStorage;
}

/// A dense matrix of doubles held whole by one process, row-major: element (i, j) lies at the
/// flat index i * cols + j of its element vector.
///
/// Value semantics: copying copies every element, operations return new matrices by value and
/// no two matrices share elements. A new matrix starts all zeros; the empty matrix is
/// Matrix(0, 0). Nothing here communicates or writes to a console or a file. On Linux, the storage
/// of a product's result (operator*, and the distributed transposed product's) of 2 MiB or more is
/// advised for transparent huge pages before it is first written where the process has had a
/// result as large before, which spares a fresh large result most of its page faults; the first
/// result of each new largest size, and other storage (constructed, copied, loaded), is not, since
/// an advised first touch of memory new to the process can stall and a matrix that is built once
/// gains nothing from it in the product (docs/memory.md). DISTMATRIX_HUGE_PAGES=off, read at the
/// first product, turns the advice off; a value other than on or off makes every product with
/// elements throw std::invalid_argument there.
///
/// Errors: operand shapes that do not fit stop the process through an assertion that is active
/// in every build type; a flat index outside the element vector throws std::out_of_range;
/// exhausted memory throws std::bad_alloc.
class Matrix : public AbstractMatrix {
public:
    /// A rowCount x colCount matrix of zeros.
    /// Throws std::length_error when a dimension is negative or the element count exceeds the int
    /// range (nothing is allocated then).
    Matrix(int rowCount, int colCount);
    /// A rowCount x colCount matrix of the given elements in row-major order: element (i, j) is
    /// elements[i * colCount + j]. Takes the vector's storage without copying an element. Throws
    /// std::length_error as Matrix(rowCount, colCount) does, and std::invalid_argument, naming
    /// both counts, when elements does not hold exactly rowCount * colCount values.
    Matrix(int rowCount, int colCount, std::vector<double> elements);
    /// A copy of every element of other.
    Matrix(const Matrix& other);
    /// Takes the shape and every element of other, whatever this matrix's former shape.
    /// Assigning a matrix to itself changes nothing.
    Matrix& operator=(const Matrix& other);
    /// Takes the shape and the element storage of other without copying an element; other is left
    /// the empty 0 x 0 matrix. Does not throw.
    Matrix(Matrix&& other) noexcept;
    /// Releases this matrix's elements and takes the shape and the element storage of other; other
    /// is left the empty 0 x 0 matrix. Moving a matrix into itself changes nothing. Does not throw.
    Matrix& operator=(Matrix&& other) noexcept;
    ~Matrix() override;

    int numRows() const override;
    int numCols() const override;

    /// Element at the flat index f = i * cols + j. Row and column are not checked one by one: any
    /// (i, j) whose f lies inside the element vector addresses that element (on a 2 x 3 matrix,
    /// get(0, 3) is element (1, 0)). Throws std::out_of_range("Matrix element index out of
    /// range.") when f lies outside it, whether negative, past the last element or beyond the int
    /// range.
    double get(int i, int j) const override;
    /// Stores value at the flat index i * cols + j, with the index rule and errors of get; no other
    /// element changes, and nothing changes when it throws.
    void set(int i, int j, double value) override;

    /// The 2-D array of the .npy file at path as a matrix (a 1-D array of length n is n x 1).
    /// Reads format versions 1.0, 2.0 and 3.0, C or Fortran order, and the element types f8 (bit
    /// for bit, NaN payloads and -0.0 kept), f4, f2, i1, i2, i4, i8, u1, u2, u4, u8 and b1 in
    /// either byte order, each as numpy's astype(float64) gives it (exactly; a b1 byte other than
    /// 0 as 1.0); trailing bytes after the data are ignored, as numpy ignores them. Plain file I/O,
    /// no MPI; path is only opened, never interpreted. Throws std::runtime_error, with a message
    /// naming the path and the fault, when the file cannot be opened or read, is not a .npy file,
    /// has an unsupported version, element type or number of dimensions, a malformed header, is
    /// shorter than its header says, or holds an integer (i8 or u8) beyond 2^53 in magnitude,
    /// which a double may not hold exactly (the message names the element); std::length_error when
    /// the array has more elements than a Matrix holds. Holds the result and, for a Fortran-order
    /// file, a buffer of 1 MiB.
    static Matrix loadNpy(const std::string& path);
    /// Writes this matrix to path as a .npy file that numpy.load reads: format version 1.0, '<f8',
    /// C order, the header padded as numpy pads it, so that a file numpy.save wrote from a 2-D
    /// C-order float64 array comes back byte for byte. The file is written under a temporary
    /// name in the same directory (path + ".tmp." + six random characters), its whole size
    /// reserved first, flushed to storage and renamed onto path only when complete, so a failed
    /// save leaves any earlier file at path as it was, and removes the temporary file. Throws
    /// std::runtime_error naming the path and the system's reason when the directory is not
    /// writable, the disk is full or the rename fails.
    void saveNpy(const std::string& path) const;

    /// Every element becomes value; the shape stays.
    void fill(double value);

    /// The row-major element vector itself (rows * cols doubles, contiguous). Valid while the
    /// matrix lives; the storage may move when an assignment changes the element count.
    const std::vector<double>& getData() const { return data; }

    /// A new cols x rows matrix whose element (j, i) is this matrix's element (i, j).
    Matrix transpose() const;

    /// The product of this matrix (left) and other (right): rows x other.cols. Each element is
    /// +0.0 plus the rounded products this(i, k) * other(k, j) added one by one in ascending k,
    /// never fused into one rounding. Asserts "cols == other.rows". Both operands may be the same
    /// matrix. The work is blocked for the caches and runs on a kernel chosen once per process, at
    /// the first product, from what the processor has: "avx512" (AVX-512F), else "avx2", else
    /// "portable" (plain C++); every kernel gives the same bits, whatever the compile flags. On x86
    /// and AArch64 that includes NaN payloads: a NaN element is the first NaN met in the sum's
    /// order, the running sum's, else this(i, k)'s, else other(k, j)'s, else the processor's
    /// default NaN from 0 * inf or inf - inf; elsewhere which NaN comes out is the processor's
    /// choice. The environment variable
    /// DISTMATRIX_KERNEL=portable|avx2|avx512, set before the first product, picks one by name
    /// (empty means unset; avx2-half-width picks the AVX2 kernel in the form that Zen 1 and Zen+
    /// run, which productKernel() reports as "avx2", and avx512-copies the AVX-512 kernel in the
    /// form that Zen 4 runs, reported as "avx512"). A name that is no kernel makes every product
    /// throw std::invalid_argument, and a kernel whose instruction set this processor lacks makes
    /// every product throw std::runtime_error; both messages name the kernel, the second also the
    /// missing feature, and such a kernel never runs. Besides the result, each thread keeps one
    /// buffer for the packed blocks of the operands between its products (a few MiB at most, from
    /// the block sizes of productBlocking()); it is released when the thread ends.
    Matrix operator*(const Matrix& other) const;

    /// The register tile and cache blocks of the dense product, in elements. The product walks
    /// panels of blockCols columns of the right operand, within them blocks of blockDepth inner
    /// indices in ascending order, within those blocks of blockRows rows of the left operand, and
    /// computes tileRows x tileCols elements per kernel call. The "avx512" kernel, where it takes
    /// the form with one value per row and k, walks the inner blocks outermost instead (each as
    /// deep as the others, none deeper than blockDepth), within them the blocks of rows, within
    /// those the panels.
    struct ProductBlocking {
        int tileRows;    ///< Rows of the register tile.
        int tileCols;    ///< Columns of the register tile.
        int blockRows;   ///< Rows of the left operand per packed block, a multiple of tileRows.
        int blockDepth;  ///< Inner indices per block.
        int blockCols;   ///< Columns of the right operand per packed panel, a multiple of tileCols.
    };

    /// Name of the kernel that the products of this process run on: "portable", "avx2" or
    /// "avx512". Makes the choice if no product has yet, and throws as the product does when
    /// DISTMATRIX_KERNEL cannot be honoured.
    static std::string productKernel();
    /// The blocking of the products of this process: the kernel's register tile, and block sizes
    /// derived from the sizes of this machine's caches (the sliver of the right operand in L1, the
    /// block of the left one in L2, the panel of the right one in this processor's share of L3;
    /// for the inner blocks outermost, a strip of the left operand in L1 and the panel in L2),
    /// or from common sizes where the machine does not report them. Chosen and thrown like
    /// productKernel().
    static ProductBlocking productBlocking();

    /// Element-wise sum, same shape as both. Local. Asserts "rows == other.rows && cols ==
    /// other.cols" (equal element counts are not enough); throws std::bad_alloc when the result
    /// cannot be allocated. One pass over both element vectors and one allocation, the result.
    Matrix operator+(const Matrix& other) const;
    /// Element-wise difference, this minus other; the same check, errors and cost as operator+.
    Matrix operator-(const Matrix& other) const;
    /// Every element multiplied by s, in IEEE double arithmetic (s is not checked). Local. Throws
    /// std::bad_alloc when the result cannot be allocated; one pass and one allocation.
    Matrix operator*(double s) const;
    /// Every element mapped through g: g is called exactly once per element in row-major order,
    /// each element read through the AbstractMatrix interface just before its call, and g is not
    /// kept. Local. Throws std::bad_function_call for an empty g on a matrix with elements (one
    /// without elements returns an empty matrix of its shape); an exception of g passes out
    /// unchanged and this matrix is untouched. One virtual read and one checked write per element,
    /// and one allocation, the result.
    Matrix apply(const std::function<double(double)>& g) const;
    /// In place: this becomes this - s * b, each product rounded before the subtraction; the shape
    /// stays. b may be this matrix. Local. The only check is the difference operator's assertion,
    /// whose report names operator-. Makes two temporaries of the full size (s * b and the
    /// difference) and copies the difference into the existing storage without allocating, so when
    /// a temporary cannot be allocated std::bad_alloc passes out and this matrix is unchanged.
    void sub_mul(double s, const Matrix& b);

private:
    // The library's own code reaches the element storage through this one accessor: the
    // collectives and products that write elements in place (see matrixstorage.h).
    friend struct detail::MatrixStorage;

    /// The elements become a copy of source: in the present storage when it holds them, else in
    /// new storage made before the old is released (on huge pages where it is large).
    void copyElements(const std::vector<double>& source);

    /// Makes room for count elements, keeping the shape and the elements: storage made here is on
    /// huge pages where it is large, so that a fresh result is not faulted in 4 KiB at a time.
    void reserveElements(std::size_t count);

    int rows;
    int cols;
    std::vector<double> data;
};

inline Matrix& Matrix::operator=(const Matrix& other) {
    if (this != &other) {
        // Copy the elements first: when that throws, the shape still matches the old elements.
        copyElements(other.data);
        rows = other.rows;
        cols = other.cols;
    }
    return *this;
}

}  // namespace distmatrix

// The names without their namespace, for existing code; defining DISTMATRIX_NO_GLOBAL_NAMES
// before the first include of the library leaves them out.
#ifndef DISTMATRIX_NO_GLOBAL_NAMES
using distmatrix::Matrix;
#endif
