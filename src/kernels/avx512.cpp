// The AVX-512 kernel of the dense product: an 8 x 24 register tile over a packed in vectors of
// eight copies, built for its own target whatever the compile flags. Relies on the compiler's x86
// intrinsics and inline assembly, and on the shared packing of a.
#include "kernel.h"
#include "packing.h"

#ifdef DISTMATRIX_HAVE_AVX2_KERNEL
#include <immintrin.h>
#endif

namespace distmatrix {

namespace productkernels {

namespace {

#ifdef DISTMATRIX_HAVE_AVX2_KERNEL
// a * b rounded, and s + p rounded, lane by lane, each one instruction that the compiler can
// neither fuse with the other nor reorder: a first in the multiply, the running sum s first in the
// add (see kernel.h). AVX-512F brings the fused forms with it, so only this keeps them out.
__attribute__((target("avx512f"), always_inline)) inline __m512d productOf(__m512d a, __m512d b) {
    __m512d p;
    asm("vmulpd %2, %1, %0" : "=v"(p) : "v"(a), "v"(b));
    return p;
}

__attribute__((target("avx512f"), always_inline)) inline __m512d sumOf(__m512d s, __m512d p) {
    asm("vaddpd %2, %1, %0" : "=v"(s) : "v"(s), "v"(p));
    return s;
}

// An MR x 8V tile in AVX-512 registers (MR * V accumulators of the 32), each lane one element of
// c; a holds eight copies of each value, one vector, so no broadcast is needed.
template <int tileRows, int vectors>
__attribute__((target("avx512f"))) void microKernelAvx512(int depth, const double* a,
                                                          const double* b, double* c, int ldc,
                                                          bool accumulate) {
    constexpr int tileCols = 8 * vectors;
    // Every loop over the tile is unrolled, at -O2 as at -O3, so that the tile stays in registers.
    __m512d tile[tileRows][vectors];
#pragma GCC unroll 8
    for (int i = 0; i < tileRows; ++i) {
#pragma GCC unroll 3
        for (int v = 0; v < vectors; ++v) {
            tile[i][v] = accumulate ? _mm512_loadu_pd(c + i * ldc + 8 * v) : _mm512_setzero_pd();
        }
    }
    for (int k = 0; k < depth; ++k) {
        __m512d bk[vectors];
#pragma GCC unroll 3
        for (int v = 0; v < vectors; ++v) {
            bk[v] = _mm512_load_pd(b + 8 * v);
        }
#pragma GCC unroll 8
        for (int i = 0; i < tileRows; ++i) {
            __m512d ai = _mm512_load_pd(a + i * 8);
            asm("" : "+v"(ai));
#pragma GCC unroll 3
            for (int v = 0; v < vectors; ++v) {
                tile[i][v] = sumOf(tile[i][v], productOf(ai, bk[v]));
            }
        }
        a += tileRows * 8;
        b += tileCols;
    }
#pragma GCC unroll 8
    for (int i = 0; i < tileRows; ++i) {
#pragma GCC unroll 3
        for (int v = 0; v < vectors; ++v) {
            _mm512_storeu_pd(c + i * ldc + 8 * v, tile[i][v]);
        }
    }
}

// The packing of a for this kernel, built for its target.
__attribute__((target("avx512f"))) void packAAvx512(int rowCount, int depth, const double* a,
                                                    int lda, int tileRows, double* packed) {
    packA<8>(rowCount, depth, a, lda, tileRows, packed);
}

// __builtin_cpu_supports also checks that the operating system saves the wider registers.
bool haveAvx512() { return __builtin_cpu_supports("avx512f"); }
#else
bool never() { return false; }
#endif

}  // namespace

#ifdef DISTMATRIX_HAVE_AVX2_KERNEL
const Kernel avx512Kernel = {
    "avx512", "avx512f", haveAvx512, 8, 24, 8, 100, false, microKernelAvx512<8, 3>, packAAvx512};
#else
const Kernel avx512Kernel = {"avx512", "avx512f", never, 8, 24, 8, 100, false, nullptr, nullptr};
#endif

}  // namespace productkernels

}  // namespace distmatrix
