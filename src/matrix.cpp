// The shape checks are assertions that stay on in every build type, Release included.
#undef NDEBUG

#include "matrix.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#define DISTMATRIX_HAVE_AVX2_KERNEL 1
#endif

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

// The blocked product. c = a * b is computed the way BLIS does it: column panels of b (NC wide),
// within them blocks of the inner index in ascending order (KC deep) with the block of b packed,
// within those row blocks of a (MC tall) with the block of a packed, and an MR x NR register tile
// of c per micro-kernel call. Every element of c keeps its own sum: it starts at +0.0, takes the
// rounded products of the first inner block in ascending k, is stored, and the next inner block
// reloads it and goes on adding. Storing and reloading a double changes nothing, so each element
// is the same as that of the plain loop, bit for bit. The inner index is never padded (a padded
// 0 * inf would turn a sum into NaN); tiles at the right and bottom edges run on a local MR x NR
// tile whose extra rows and columns are computed from zeros and discarded.
constexpr int kernelRows = 6;    // MR: rows of the register tile
constexpr int kernelCols = 8;    // NR: columns of the register tile, two vectors of four
constexpr int blockDepth = 256;  // KC: a packed KC x NR sliver of b (16 KiB) stays in L1
constexpr int blockRows = 48;    // MC: the packed MC x KC block of a (384 KiB) stays in L2
constexpr int blockCols = 4080;  // NC: the packed KC x NC block of b stays in L3
// The packed block of a holds each value four times over, a whole vector of it, so that the
// micro-kernel loads it instead of broadcasting it (broadcasts limited the kernel here).
constexpr int aCopies = 4;

// Accumulates into the MR x NR tile c (row length ldc) the products of the packed sliver a (KC
// steps of MR values) and the packed sliver b (KC steps of NR values). With accumulate false the
// tile starts at +0.0 instead of being read.
using MicroKernel = void (*)(int depth, const double* a, const double* b, double* c, int ldc,
                             bool accumulate);

void microKernelPortable(int depth, const double* a, const double* b, double* c, int ldc,
                         bool accumulate) {
    double tile[kernelRows][kernelCols];
    for (int i = 0; i < kernelRows; ++i) {
        for (int j = 0; j < kernelCols; ++j) {
            tile[i][j] = accumulate ? c[i * ldc + j] : 0.0;
        }
    }
    for (int k = 0; k < depth; ++k) {
        for (int i = 0; i < kernelRows; ++i) {
            for (int j = 0; j < kernelCols; ++j) {
                const double term = a[i * aCopies] * b[j];
                tile[i][j] = tile[i][j] + term;
            }
        }
        a += kernelRows * aCopies;
        b += kernelCols;
    }
    for (int i = 0; i < kernelRows; ++i) {
        for (int j = 0; j < kernelCols; ++j) {
            c[i * ldc + j] = tile[i][j];
        }
    }
}

#ifdef DISTMATRIX_HAVE_AVX2_KERNEL
// The same tile in twelve AVX2 registers, each lane one element of c. Multiply and add stay two
// instructions: the target excludes FMA, so the compiler cannot fuse them.
__attribute__((target("avx2,no-fma"))) void microKernelAvx2(int depth, const double* a,
                                                            const double* b, double* c, int ldc,
                                                            bool accumulate) {
    __m256d tile[kernelRows][2];
    for (int i = 0; i < kernelRows; ++i) {
        tile[i][0] = accumulate ? _mm256_loadu_pd(c + i * ldc) : _mm256_setzero_pd();
        tile[i][1] = accumulate ? _mm256_loadu_pd(c + i * ldc + 4) : _mm256_setzero_pd();
    }
    for (int k = 0; k < depth; ++k) {
        const __m256d b0 = _mm256_load_pd(b);
        const __m256d b1 = _mm256_load_pd(b + 4);
        for (int i = 0; i < kernelRows; ++i) {
            __m256d ai = _mm256_load_pd(a + i * aCopies);
            // Keeps the value of a in a register: loading it once beats folding it into both
            // multiplications here.
            asm("" : "+x"(ai));
            tile[i][0] = _mm256_add_pd(tile[i][0], _mm256_mul_pd(ai, b0));
            tile[i][1] = _mm256_add_pd(tile[i][1], _mm256_mul_pd(ai, b1));
        }
        a += kernelRows * aCopies;
        b += kernelCols;
    }
    for (int i = 0; i < kernelRows; ++i) {
        _mm256_storeu_pd(c + i * ldc, tile[i][0]);
        _mm256_storeu_pd(c + i * ldc + 4, tile[i][1]);
    }
}
#endif

// The micro-kernel of this processor, chosen once: AVX2 where the processor and the operating
// system support it, unless DISTMATRIX_KERNEL=portable asks for the plain C++ path.
MicroKernel selectMicroKernel() {
    const char* choice = std::getenv("DISTMATRIX_KERNEL");
    if (choice != nullptr && std::strcmp(choice, "portable") == 0) {
        return microKernelPortable;
    }
#ifdef DISTMATRIX_HAVE_AVX2_KERNEL
    if (__builtin_cpu_supports("avx2")) {
        return microKernelAvx2;
    }
#endif
    return microKernelPortable;
}

// Packs rows [0, rowCount) x inner indices [0, depth) of a (row length lda) as slivers of MR rows:
// for each k the MR values a(i, k) side by side, each aCopies times. Rows past rowCount are zeros;
// their results are discarded.
void packA(int rowCount, int depth, const double* a, int lda, double* packed) {
    for (int i0 = 0; i0 < rowCount; i0 += kernelRows) {
        const int height = std::min(kernelRows, rowCount - i0);
        for (int k = 0; k < depth; ++k) {
            for (int i = 0; i < kernelRows; ++i) {
                const double value =
                    i < height ? a[static_cast<std::ptrdiff_t>(i0 + i) * lda + k] : 0.0;
                for (int copy = 0; copy < aCopies; ++copy) {
                    packed[i * aCopies + copy] = value;
                }
            }
            packed += kernelRows * aCopies;
        }
    }
}

// Packs inner indices [0, depth) x columns [0, colCount) of b as slivers of NR columns: for each k
// the NR values b(k, j) side by side. Columns past colCount are zeros; their results are discarded.
void packB(int depth, int colCount, const double* b, int bRowStep, int bColStep, double* packed) {
    for (int j0 = 0; j0 < colCount; j0 += kernelCols) {
        const int width = std::min(kernelCols, colCount - j0);
        for (int k = 0; k < depth; ++k) {
            const double* row = b + static_cast<std::ptrdiff_t>(k) * bRowStep;
            for (int j = 0; j < width; ++j) {
                packed[j] = row[static_cast<std::ptrdiff_t>(j0 + j) * bColStep];
            }
            for (int j = width; j < kernelCols; ++j) {
                packed[j] = 0.0;
            }
            packed += kernelCols;
        }
    }
}

int roundUp(int value, int multiple) { return (value + multiple - 1) / multiple * multiple; }

}  // namespace

void Matrix::multiplyInto(int m, int n, int depth, const double* a, int lda, const double* b,
                          int bRowStep, int bColStep, double* c) {
    if (m == 0 || n == 0) {
        return;
    }
    if (depth == 0) {
        // Every sum runs over no terms.
        std::fill(c, c + static_cast<std::ptrdiff_t>(m) * n, 0.0);
        return;
    }
    static const MicroKernel microKernel = selectMicroKernel();

    // One temporary holds both packed blocks.
    const int panelCols = roundUp(std::min(n, blockCols), kernelCols);
    const int panelRows = roundUp(std::min(m, blockRows), kernelRows);
    const int panelDepth = std::min(depth, blockDepth);
    // 64-byte alignment: no vector load of a packed block straddles two cache lines.
    constexpr int alignDoubles = 8;
    std::vector<double> packed(
        static_cast<std::size_t>(panelDepth) * (panelCols + panelRows * aCopies) + alignDoubles);
    const std::size_t misalignment =
        reinterpret_cast<std::uintptr_t>(packed.data()) / sizeof(double) % alignDoubles;
    double* const packedB = packed.data() + (alignDoubles - misalignment) % alignDoubles;
    double* const packedA = packedB + static_cast<std::size_t>(panelDepth) * panelCols;
    double edgeTile[kernelRows * kernelCols];

    for (int j0 = 0; j0 < n; j0 += blockCols) {
        const int width = std::min(blockCols, n - j0);
        // Inner blocks in ascending order: each element's sum goes on where the last block left it.
        for (int k0 = 0; k0 < depth; k0 += blockDepth) {
            const int kc = std::min(blockDepth, depth - k0);
            const bool accumulate = k0 > 0;
            packB(kc, width,
                  b + static_cast<std::ptrdiff_t>(k0) * bRowStep +
                      static_cast<std::ptrdiff_t>(j0) * bColStep,
                  bRowStep, bColStep, packedB);
            for (int i0 = 0; i0 < m; i0 += blockRows) {
                const int height = std::min(blockRows, m - i0);
                packA(height, kc, a + static_cast<std::ptrdiff_t>(i0) * lda + k0, lda, packedA);
                // Register tiles over the block: full ones in place, edge ones through edgeTile.
                for (int jr = 0; jr < width; jr += kernelCols) {
                    const int tileCols = std::min(kernelCols, width - jr);
                    const double* bSliver = packedB + static_cast<std::ptrdiff_t>(jr) * kc;
                    for (int ir = 0; ir < height; ir += kernelRows) {
                        const int tileRows = std::min(kernelRows, height - ir);
                        const double* aSliver =
                            packedA + static_cast<std::ptrdiff_t>(ir) * kc * aCopies;
                        double* cTile = c + static_cast<std::ptrdiff_t>(i0 + ir) * n + j0 + jr;
                        if (tileRows == kernelRows && tileCols == kernelCols) {
                            microKernel(kc, aSliver, bSliver, cTile, n, accumulate);
                            continue;
                        }
                        for (int i = 0; i < kernelRows; ++i) {
                            for (int j = 0; j < kernelCols; ++j) {
                                edgeTile[i * kernelCols + j] =
                                    accumulate && i < tileRows && j < tileCols ? cTile[i * n + j]
                                                                               : 0.0;
                            }
                        }
                        microKernel(kc, aSliver, bSliver, edgeTile, kernelCols, accumulate);
                        for (int i = 0; i < tileRows; ++i) {
                            for (int j = 0; j < tileCols; ++j) {
                                cTile[i * n + j] = edgeTile[i * kernelCols + j];
                            }
                        }
                    }
                }
            }
        }
    }
}

Matrix::Matrix(int rowCount, int colCount)
    : rows(rowCount), cols(colCount), data(checkedElementCount(rowCount, colCount), 0.0) {}

Matrix::Matrix(const Matrix& other) : rows(other.rows), cols(other.cols), data(other.data) {}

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
    Matrix result(rows, other.cols);
    multiplyInto(rows, other.cols, cols, data.data(), cols, other.data.data(), other.cols, 1,
                 result.data.data());
    return result;
}

Matrix Matrix::multiplyByTransposeOf(const Matrix& b) const {
    // The right operand is the transpose of b: b.cols rows, b.rows columns.
    const struct {
        int rows;
        int cols;
    } other = {b.cols, b.rows};
    assert(cols == other.rows);
    Matrix result(rows, other.cols);
    multiplyInto(rows, other.cols, cols, data.data(), cols, b.data.data(), 1, b.cols,
                 result.data.data());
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
