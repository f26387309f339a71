// The AVX-512 kernel of the dense product: an 8 x 24 register tile and the packing of a into
// vectors of eight copies, each function built for its own target. Relies on the compiler's x86
// intrinsics.
#include "kernel.h"

#ifdef DISTMATRIX_HAVE_AVX2_KERNEL
#include <algorithm>
#include <cstddef>

#include <immintrin.h>

// The AVX-512 kernel's target. GCC keeps AVX-512F on without FMA. In clang AVX-512F implies FMA
// and turning FMA off turns AVX-512F off with it; there -ffp-contract=off alone keeps each
// multiply and add apart (the objdump check of the tests looks at every build).
#ifdef __clang__
#define DISTMATRIX_AVX512_TARGET "avx512f"
#else
#define DISTMATRIX_AVX512_TARGET "avx512f,no-fma"
#endif
#endif

namespace productkernels {

namespace {

#ifdef DISTMATRIX_HAVE_AVX2_KERNEL
// An MR x 8V tile in AVX-512 registers (MR * V accumulators of the 32), each lane one element of
// c; a holds eight copies of each value, one vector, so no broadcast is needed. FMA is excluded
// as in the AVX2 kernel.
template <int tileRows, int vectors>
__attribute__((target(DISTMATRIX_AVX512_TARGET))) void microKernelAvx512(int depth, const double* a,
                                                                         const double* b, double* c,
                                                                         int ldc, bool accumulate) {
    constexpr int tileCols = 8 * vectors;
    __m512d tile[tileRows][vectors];
    for (int i = 0; i < tileRows; ++i) {
        for (int v = 0; v < vectors; ++v) {
            tile[i][v] = accumulate ? _mm512_loadu_pd(c + i * ldc + 8 * v) : _mm512_setzero_pd();
        }
    }
    for (int k = 0; k < depth; ++k) {
        __m512d bk[vectors];
        for (int v = 0; v < vectors; ++v) {
            bk[v] = _mm512_load_pd(b + 8 * v);
        }
        for (int i = 0; i < tileRows; ++i) {
            __m512d ai = _mm512_load_pd(a + i * 8);
            asm("" : "+v"(ai));
            for (int v = 0; v < vectors; ++v) {
                tile[i][v] = _mm512_add_pd(tile[i][v], _mm512_mul_pd(ai, bk[v]));
            }
        }
        a += tileRows * 8;
        b += tileCols;
    }
    for (int i = 0; i < tileRows; ++i) {
        for (int v = 0; v < vectors; ++v) {
            _mm512_storeu_pd(c + i * ldc + 8 * v, tile[i][v]);
        }
    }
}

// The packing of a with eight copies of each value, each written as one vector store (the packed
// block is aligned to 64 bytes).
__attribute__((target("avx512f"))) void packAVector8(int rowCount, int depth, const double* a,
                                                     int lda, int tileRows, double* packed) {
    for (int i0 = 0; i0 < rowCount; i0 += tileRows) {
        const int height = std::min(tileRows, rowCount - i0);
        for (int k = 0; k < depth; ++k) {
            for (int i = 0; i < tileRows; ++i) {
                const double value =
                    i < height ? a[static_cast<std::ptrdiff_t>(i0 + i) * lda + k] : 0.0;
                _mm512_store_pd(packed, _mm512_set1_pd(value));
                packed += 8;
            }
        }
    }
}

// __builtin_cpu_supports also checks that the operating system saves the wider registers.
bool haveAvx512() { return __builtin_cpu_supports("avx512f"); }
#else
bool never() { return false; }
#endif

}  // namespace

#ifdef DISTMATRIX_HAVE_AVX2_KERNEL
const Kernel avx512Kernel = {
    "avx512", "avx512f", haveAvx512, 8, 24, 8, 100, microKernelAvx512<8, 3>, packAVector8};
#else
const Kernel avx512Kernel = {"avx512", "avx512f", never, 8, 24, 8, 100, nullptr, nullptr};
#endif

}  // namespace productkernels
