// The AVX2 kernel of the dense product: a 6 x 8 register tile and the packing of a into vectors of
// four copies, each function built for its own target. Relies on the compiler's x86 intrinsics.
#include "kernel.h"

#ifdef DISTMATRIX_HAVE_AVX2_KERNEL
#include <algorithm>
#include <cstddef>

#include <immintrin.h>
#endif

namespace productkernels {

namespace {

#ifdef DISTMATRIX_HAVE_AVX2_KERNEL
// A 6 x 8 tile in twelve AVX2 registers, each lane one element of c; a holds four copies of each
// value, one vector. Multiply and add stay two instructions: the target excludes FMA, so the
// compiler cannot fuse them.
__attribute__((target("avx2,no-fma"))) void microKernelAvx2(int depth, const double* a,
                                                            const double* b, double* c, int ldc,
                                                            bool accumulate) {
    constexpr int tileRows = 6;
    __m256d tile[tileRows][2];
    for (int i = 0; i < tileRows; ++i) {
        tile[i][0] = accumulate ? _mm256_loadu_pd(c + i * ldc) : _mm256_setzero_pd();
        tile[i][1] = accumulate ? _mm256_loadu_pd(c + i * ldc + 4) : _mm256_setzero_pd();
    }
    for (int k = 0; k < depth; ++k) {
        const __m256d b0 = _mm256_load_pd(b);
        const __m256d b1 = _mm256_load_pd(b + 4);
        for (int i = 0; i < tileRows; ++i) {
            __m256d ai = _mm256_load_pd(a + i * 4);
            // Keeps the value of a in a register: loading it once beats folding it into both
            // multiplications.
            asm("" : "+x"(ai));
            tile[i][0] = _mm256_add_pd(tile[i][0], _mm256_mul_pd(ai, b0));
            tile[i][1] = _mm256_add_pd(tile[i][1], _mm256_mul_pd(ai, b1));
        }
        a += tileRows * 4;
        b += 8;
    }
    for (int i = 0; i < tileRows; ++i) {
        _mm256_storeu_pd(c + i * ldc, tile[i][0]);
        _mm256_storeu_pd(c + i * ldc + 4, tile[i][1]);
    }
}

// The packing of a with four copies of each value, each written as one vector store (the packed
// block is aligned to 64 bytes).
__attribute__((target("avx2"))) void packAVector4(int rowCount, int depth, const double* a, int lda,
                                                  int tileRows, double* packed) {
    for (int i0 = 0; i0 < rowCount; i0 += tileRows) {
        const int height = std::min(tileRows, rowCount - i0);
        for (int k = 0; k < depth; ++k) {
            for (int i = 0; i < tileRows; ++i) {
                const double value =
                    i < height ? a[static_cast<std::ptrdiff_t>(i0 + i) * lda + k] : 0.0;
                _mm256_store_pd(packed, _mm256_set1_pd(value));
                packed += 4;
            }
        }
    }
}

// __builtin_cpu_supports also checks that the operating system saves the wider registers.
bool haveAvx2() { return __builtin_cpu_supports("avx2"); }
#else
bool never() { return false; }
#endif

}  // namespace

#ifdef DISTMATRIX_HAVE_AVX2_KERNEL
const Kernel avx2Kernel = {"avx2", "avx2", haveAvx2, 6, 8, 4, 50, microKernelAvx2, packAVector4};
#else
const Kernel avx2Kernel = {"avx2", "avx2", never, 6, 8, 4, 50, nullptr, nullptr};
#endif

}  // namespace productkernels
