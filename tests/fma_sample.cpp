// A fused multiply-add on purpose: the object on which the check for fused instructions must fail.
#include <immintrin.h>

__attribute__((target("avx2,fma"))) __m256d fusedSample(__m256d a, __m256d b, __m256d c) {
    return _mm256_fmadd_pd(a, b, c);
}
