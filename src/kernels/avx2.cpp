// The AVX2 kernel of the dense product: a 6 x 8 register tile, over a packed one value per row and
// k and broadcast from memory, or in vectors of four copies on cores with half-width vector
// units; built for its own target whatever the compile flags. Relies on the compiler's x86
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

// The value at p in every lane, loaded by one broadcast from memory: on the cores measured (Zen 3)
// it takes a load slot, none of the arithmetic ones.
__attribute__((target("avx2"), always_inline)) inline __m256d broadcast(const double* p) {
    __m256d v;
    asm("vbroadcastsd %1, %0" : "=x"(v) : "m"(*p));
    return v;
}

// A 6 x 8 tile in twelve AVX2 registers, each lane one element of c. With one copy each value of
// a is broadcast from the packed block; with four, a holds it as a vector of copies, one load.
template <int copies>
__attribute__((target("avx2"))) void microKernelAvx2(int depth, const double* a, const double* b,
                                                     double* c, int ldc, bool accumulate) {
    constexpr int tileRows = 6;
    // Every loop over the rows is unrolled, so that the tile stays in registers.
    __m256d tile[tileRows][2];
#pragma GCC unroll 6
    for (int i = 0; i < tileRows; ++i) {
        tile[i][0] = accumulate ? _mm256_loadu_pd(c + i * ldc) : _mm256_setzero_pd();
        tile[i][1] = accumulate ? _mm256_loadu_pd(c + i * ldc + 4) : _mm256_setzero_pd();
    }
    for (int k = 0; k < depth; ++k) {
        const __m256d b0 = _mm256_load_pd(b);
        const __m256d b1 = _mm256_load_pd(b + 4);
#pragma GCC unroll 6
        for (int i = 0; i < tileRows; ++i) {
            __m256d ai;
            if constexpr (copies == 1) {
                ai = broadcast(a + i);
            } else {
                ai = _mm256_load_pd(a + i * 4);
                // Keeps the value of a in a register: loading it once beats folding it into both
                // multiplications.
                asm("" : "+x"(ai));
            }
            tile[i][0] = sumOf(tile[i][0], productOf(ai, b0));
            tile[i][1] = sumOf(tile[i][1], productOf(ai, b1));
        }
        a += tileRows * copies;
        b += 8;
    }
#pragma GCC unroll 6
    for (int i = 0; i < tileRows; ++i) {
        _mm256_storeu_pd(c + i * ldc, tile[i][0]);
        _mm256_storeu_pd(c + i * ldc + 4, tile[i][1]);
    }
}

// The packing of a for this kernel, built for its target.
template <int copies>
__attribute__((target("avx2"))) void packAAvx2(int rowCount, int depth, const double* a, int lda,
                                               int tileRows, double* packed) {
    packA<copies>(rowCount, depth, a, lda, tileRows, packed);
}
#endif

}  // namespace

#ifdef DISTMATRIX_HAVE_AVX2_KERNEL
// __builtin_cpu_supports also checks that the operating system saves the wider registers.
bool haveAvx2() { return __builtin_cpu_supports("avx2"); }
// Zen 1 and Zen+ split each 256-bit operation in two, a broadcast from memory included.
bool halfWidthVectors() { return __builtin_cpu_is("znver1"); }
const MicroKernel avx2MicroKernelBroadcast = microKernelAvx2<1>;
const PackA avx2PackACompact = packAAvx2<1>;
const MicroKernel avx2MicroKernelCopies = microKernelAvx2<4>;
const PackA avx2PackACopies = packAAvx2<4>;
#else
bool haveAvx2() { return false; }
bool halfWidthVectors() { return false; }
const MicroKernel avx2MicroKernelBroadcast = nullptr;
const PackA avx2PackACompact = nullptr;
const MicroKernel avx2MicroKernelCopies = nullptr;
const PackA avx2PackACopies = nullptr;
#endif

}  // namespace productkernels

}  // namespace distmatrix
