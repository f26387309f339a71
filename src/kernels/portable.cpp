// The portable kernel of the dense product: a register tile in plain C++ and the packing of a that
// it reads. Relies on nothing but the standard library.
#include <algorithm>
#include <cstddef>

#include "kernel.h"

namespace productkernels {

namespace {

template <int tileRows, int tileCols>
void microKernelPortable(int depth, const double* a, const double* b, double* c, int ldc,
                         bool accumulate) {
    double tile[tileRows][tileCols];
    for (int i = 0; i < tileRows; ++i) {
        for (int j = 0; j < tileCols; ++j) {
            tile[i][j] = accumulate ? c[i * ldc + j] : 0.0;
        }
    }
    for (int k = 0; k < depth; ++k) {
        for (int i = 0; i < tileRows; ++i) {
            for (int j = 0; j < tileCols; ++j) {
                const double term = a[i] * b[j];
                tile[i][j] = tile[i][j] + term;
            }
        }
        a += tileRows;
        b += tileCols;
    }
    for (int i = 0; i < tileRows; ++i) {
        for (int j = 0; j < tileCols; ++j) {
            c[i * ldc + j] = tile[i][j];
        }
    }
}

// Packs rows [0, rowCount) x inner indices [0, depth) of a (row length lda) as slivers of MR rows:
// for each k the MR values a(i, k) side by side, each copies times. Rows past rowCount are zeros;
// their results are discarded.
template <int copies>
void packA(int rowCount, int depth, const double* a, int lda, int tileRows, double* packed) {
    for (int i0 = 0; i0 < rowCount; i0 += tileRows) {
        const int height = std::min(tileRows, rowCount - i0);
        for (int k = 0; k < depth; ++k) {
            for (int i = 0; i < tileRows; ++i) {
                const double value =
                    i < height ? a[static_cast<std::ptrdiff_t>(i0 + i) * lda + k] : 0.0;
                for (int copy = 0; copy < copies; ++copy) {
                    packed[copy] = value;
                }
                packed += copies;
            }
        }
    }
}

bool always() { return true; }

}  // namespace

const Kernel portableKernel = {"portable", "", always, 6, 8, 1, 50, microKernelPortable<6, 8>,
                               packA<1>};

}  // namespace productkernels
