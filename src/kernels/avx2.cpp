// The AVX2 kernel of the dense product: a 6 x 8 register tile over a packed in vectors of four
// copies, built for its own target whatever the compile flags. Relies on the compiler's x86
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
// add (see kernel.h).
__attribute__((target("avx2"), always_inline)) inline __m256d productOf(__m256d a, __m256d b) {
    __m256d p;
    asm("vmulpd %2, %1, %0" : "=x"(p) : "x"(a), "x"(b));
    return p;
}

__attribute__((target("avx2"), always_inline)) inline __m256d sumOf(__m256d s, __m256d p) {
    asm("vaddpd %2, %1, %0" : "=x"(s) : "x"(s), "x"(p));
    return s;
}

// A 6 x 8 tile in twelve AVX2 registers, each lane one element of c; a holds four copies of each
// value, one vector.
__attribute__((target("avx2"))) void microKernelAvx2(int depth, const double* a, const double* b,
                                                     double* c, int ldc, bool accumulate) {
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
            tile[i][0] = sumOf(tile[i][0], productOf(ai, b0));
            tile[i][1] = sumOf(tile[i][1], productOf(ai, b1));
        }
        a += tileRows * 4;
        b += 8;
    }
    for (int i = 0; i < tileRows; ++i) {
        _mm256_storeu_pd(c + i * ldc, tile[i][0]);
        _mm256_storeu_pd(c + i * ldc + 4, tile[i][1]);
    }
}

// The packing of a for this kernel, built for its target.
__attribute__((target("avx2"))) void packAAvx2(int rowCount, int depth, const double* a, int lda,
                                               int tileRows, double* packed) {
    packA<4>(rowCount, depth, a, lda, tileRows, packed);
}

// __builtin_cpu_supports also checks that the operating system saves the wider registers.
bool haveAvx2() { return __builtin_cpu_supports("avx2"); }
#else
bool never() { return false; }
#endif

}  // namespace

#ifdef DISTMATRIX_HAVE_AVX2_KERNEL
const Kernel avx2Kernel = {"avx2", "avx2", haveAvx2, 6, 8, 4, 50, microKernelAvx2, packAAvx2};
#else
const Kernel avx2Kernel = {"avx2", "avx2", never, 6, 8, 4, 50, nullptr, nullptr};
#endif

}  // namespace productkernels

}  // namespace distmatrix
