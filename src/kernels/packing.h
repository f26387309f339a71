#pragma once

// The packing of a for every kernel: one template, instantiated with the copies its kernel reads.
// Internal: not installed. Relies on nothing but the standard library.
#include <algorithm>
#include <cstddef>

// Inlined into the vector kernels' own packing functions, whose target lets the compiler write
// the copies of each value as one vector store.
#ifdef __GNUC__
#define DISTMATRIX_PACKING_INLINE __attribute__((always_inline)) inline
#else
#define DISTMATRIX_PACKING_INLINE inline
#endif

namespace distmatrix {

namespace productkernels {

/// Packs rows [0, rowCount) x inner indices [0, depth) of a (row length lda) as slivers of
/// tileRows rows: for each k the tileRows values a(i, k) side by side, each copies times. Rows
/// past rowCount are zeros; their results are discarded.
template <int copies>
DISTMATRIX_PACKING_INLINE void packA(int rowCount, int depth, const double* a, int lda,
                                     int tileRows, double* packed) {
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

}  // namespace productkernels

}  // namespace distmatrix
