// Fused multiply-adds on purpose, in 256-bit and in 512-bit registers: the object on which the
// check for fused instructions must fail.
#include <immintrin.h>

__attribute__((target("avx2,fma"))) __m256d fusedSample(__m256d a, __m256d b, __m256d c) {
    return _mm256_fmadd_pd(a, b, c);
}

__attribute__((target("avx512f,fma"))) __m512d fusedSample512(__m512d a, __m512d b, __m512d c) {
    return _mm512_fmadd_pd(a, b, c);
}
