// The AVX-512 kernels of the dense product: an 8 x 24 register tile, with 8 x 8 and 8 x 16 forms
// for the right edge, over a packed one value per row and k and broadcast from memory, or in
// vectors of eight copies on cores where that broadcast costs an arithmetic slot; and their
// packing of a and b. Built for its own target whatever the compile flags. Relies on the
// compiler's x86 intrinsics and inline assembly, and on the shared packing of a.
#include <algorithm>
#include <cstddef>

#include "kernel.h"
#include "packing.h"

#ifdef DISTMATRIX_HAVE_AVX2_KERNEL
#include <immintrin.h>

#include <cpuid.h>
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

// The value at p in every lane, by one broadcast from memory into a register. The multiply then
// takes it as its first operand; a broadcast folded into the multiply could only be its second,
// which would let b's NaN win over a's.
__attribute__((target("avx512f"), always_inline)) inline __m512d broadcast(const double* p) {
    __m512d v;
    asm("vbroadcastsd %1, %0" : "=v"(v) : "m"(*p));
    return v;
}

// An 8 x 8V tile in AVX-512 registers (8 * V accumulators of the 32), each lane one element of c.
// With one copy each value of a is broadcast from the packed block; with eight, a holds it as a
// vector of copies, one load.
// With strips, b is vectors strips of a Gram product's packed a side by side, each eight values
// per k over depth steps: vector v of step k at b + v * 8 * depth + 8 * k.
template <int vectors, int copies, bool strips = false>
__attribute__((target("avx512f"))) void microKernelAvx512(int depth, const double* a,
                                                          const double* b, double* c, int ldc,
                                                          bool accumulate) {
    constexpr int tileRows = 8;
    constexpr int tileCols = 8 * vectors;
    const std::ptrdiff_t vectorStep = strips ? static_cast<std::ptrdiff_t>(8) * depth : 8;
    constexpr int bStep = strips ? 8 : tileCols;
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
            bk[v] = _mm512_load_pd(b + v * vectorStep);
        }
#pragma GCC unroll 8
        for (int i = 0; i < tileRows; ++i) {
            __m512d ai;
            if constexpr (copies == 1) {
                ai = broadcast(a + i);
            } else {
                ai = _mm512_load_pd(a + i * 8);
                // Keeps the copies in a register: loading them once beats folding them into every
                // multiplication.
                asm("" : "+v"(ai));
            }
#pragma GCC unroll 3
            for (int v = 0; v < vectors; ++v) {
                tile[i][v] = sumOf(tile[i][v], productOf(ai, bk[v]));
            }
        }
        a += tileRows * copies;
        b += bStep;
    }
#pragma GCC unroll 8
    for (int i = 0; i < tileRows; ++i) {
#pragma GCC unroll 3
        for (int v = 0; v < vectors; ++v) {
            _mm512_storeu_pd(c + i * ldc + 8 * v, tile[i][v]);
        }
    }
}

// The 8 x 8 block in rows[0..7] transposed in place: lane q of rows[p] becomes lane p of rows[q].
// Three rounds of two-source permutes: lanes, then 128-bit lanes twice.
__attribute__((target("avx512f"), always_inline)) inline void transpose8x8(__m512d rows[8]) {
    const __m512i evenLanes = _mm512_set_epi64(14, 6, 12, 4, 10, 2, 8, 0);
    const __m512i oddLanes = _mm512_set_epi64(15, 7, 13, 5, 11, 3, 9, 1);
    // 128-bit lanes 0 and 2 of the first source, then of the second; or lanes 1 and 3.
    const __m512i evenPairs = _mm512_set_epi64(13, 12, 9, 8, 5, 4, 1, 0);
    const __m512i oddPairs = _mm512_set_epi64(15, 14, 11, 10, 7, 6, 3, 2);
    __m512d pairs[8];
#pragma GCC unroll 4
    for (int q = 0; q < 4; ++q) {
        pairs[2 * q] = _mm512_permutex2var_pd(rows[2 * q], evenLanes, rows[2 * q + 1]);
        pairs[2 * q + 1] = _mm512_permutex2var_pd(rows[2 * q], oddLanes, rows[2 * q + 1]);
    }
    __m512d quads[8];
#pragma GCC unroll 2
    for (int h = 0; h < 2; ++h) {
        quads[4 * h] = _mm512_permutex2var_pd(pairs[4 * h], evenPairs, pairs[4 * h + 2]);
        quads[4 * h + 1] = _mm512_permutex2var_pd(pairs[4 * h + 1], evenPairs, pairs[4 * h + 3]);
        quads[4 * h + 2] = _mm512_permutex2var_pd(pairs[4 * h], oddPairs, pairs[4 * h + 2]);
        quads[4 * h + 3] = _mm512_permutex2var_pd(pairs[4 * h + 1], oddPairs, pairs[4 * h + 3]);
    }
#pragma GCC unroll 4
    for (int q = 0; q < 4; ++q) {
        rows[q] = _mm512_permutex2var_pd(quads[q], evenPairs, quads[q + 4]);
        rows[q + 4] = _mm512_permutex2var_pd(quads[q], oddPairs, quads[q + 4]);
    }
}

// Writes width values per k from count sources laid along k (source r at src + r * step, its k
// contiguous): packed[k * width + r] = src[r * step + k] for k < depth, and zeros for r from count
// to width. Moves eight k by eight sources at a time through a transpose; width is a multiple of
// eight. Only copies, so every value keeps its bits.
__attribute__((target("avx512f"))) void packAlongK(int width, int count, int depth,
                                                   const double* src, std::ptrdiff_t step,
                                                   double* packed) {
    for (int r0 = 0; r0 < width; r0 += 8) {
        const int present = std::max(0, std::min(8, count - r0));
        int k = 0;
        for (; k + 8 <= depth; k += 8) {
            __m512d rows[8];
#pragma GCC unroll 8
            for (int q = 0; q < 8; ++q) {
                rows[q] =
                    q < present ? _mm512_loadu_pd(src + (r0 + q) * step + k) : _mm512_setzero_pd();
            }
            transpose8x8(rows);
#pragma GCC unroll 8
            for (int q = 0; q < 8; ++q) {
                _mm512_storeu_pd(packed + static_cast<std::ptrdiff_t>(k + q) * width + r0, rows[q]);
            }
        }
        for (; k < depth; ++k) {
            for (int q = 0; q < 8; ++q) {
                packed[static_cast<std::ptrdiff_t>(k) * width + r0 + q] =
                    q < present ? src[(r0 + q) * step + k] : 0.0;
            }
        }
    }
}

// The compact packing of a (one value per row and k), each strip of eight rows through
// packAlongK.
__attribute__((target("avx512f"))) void packACompact(int rowCount, int depth, const double* a,
                                                     int lda, int tileRows, double* packed) {
    for (int i0 = 0; i0 < rowCount; i0 += tileRows) {
        packAlongK(tileRows, rowCount - i0, depth, a + static_cast<std::ptrdiff_t>(i0) * lda, lda,
                   packed);
        packed += static_cast<std::ptrdiff_t>(tileRows) * depth;
    }
}

// The eight-copy packing of a, built for this target.
__attribute__((target("avx512f"))) void packACopies(int rowCount, int depth, const double* a,
                                                    int lda, int tileRows, double* packed) {
    packA<8>(rowCount, depth, a, lda, tileRows, packed);
}

// The packing of b for these kernels: slivers of tileCols columns, the rightmost one rounded up
// to a multiple of narrowStep (0: to tileCols); for each k the sliver's values b(k, j) side by
// side, zeros past colCount. Rows of b (bColStep 1) are copied eight values at a time, columns
// of b (bRowStep 1, b read transposed) through packAlongK.
__attribute__((target("avx512f"))) void packBAvx512(int depth, int colCount, const double* b,
                                                    int bRowStep, int bColStep, int tileCols,
                                                    int narrowStep, double* packed) {
    for (int j0 = 0; j0 < colCount; j0 += tileCols) {
        const int width = std::min(tileCols, colCount - j0);
        const int packedWidth = width < tileCols && narrowStep > 0
                                    ? (width + narrowStep - 1) / narrowStep * narrowStep
                                    : tileCols;
        const double* sliver = b + static_cast<std::ptrdiff_t>(j0) * bColStep;
        if (bRowStep == 1) {
            packAlongK(packedWidth, width, depth, sliver, bColStep, packed);
        } else if (bColStep == 1) {
            for (int k = 0; k < depth; ++k) {
                const double* row = sliver + static_cast<std::ptrdiff_t>(k) * bRowStep;
                double* out = packed + static_cast<std::ptrdiff_t>(k) * packedWidth;
                for (int j = 0; j < packedWidth; j += 8) {
                    const int present = std::max(0, std::min(8, width - j));
                    const auto mask = static_cast<__mmask8>((1U << present) - 1);
                    _mm512_storeu_pd(out + j, _mm512_maskz_loadu_pd(mask, row + j));
                }
            }
        } else {
            for (int k = 0; k < depth; ++k) {
                const double* row = sliver + static_cast<std::ptrdiff_t>(k) * bRowStep;
                double* out = packed + static_cast<std::ptrdiff_t>(k) * packedWidth;
                for (int j = 0; j < packedWidth; ++j) {
                    out[j] = j < width ? row[static_cast<std::ptrdiff_t>(j) * bColStep] : 0.0;
                }
            }
        }
        packed += static_cast<std::ptrdiff_t>(packedWidth) * depth;
    }
}

#endif

}  // namespace

#ifdef DISTMATRIX_HAVE_AVX2_KERNEL
// __builtin_cpu_supports also checks that the operating system saves the wider registers.
bool haveAvx512() { return __builtin_cpu_supports("avx512f"); }
// Zen 4 is family 25 with AVX-512F (Zen 3, also family 25, has none).
bool broadcastTakesArithmeticSlot() {
    unsigned eax = 0;
    unsigned ebx = 0;
    unsigned ecx = 0;
    unsigned edx = 0;
    if (!__builtin_cpu_is("amd") || !haveAvx512() || __get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) {
        return false;
    }
    const unsigned baseFamily = (eax >> 8) & 0xf;
    const unsigned family = baseFamily == 0xf ? baseFamily + ((eax >> 20) & 0xff) : baseFamily;
    return family == 25;
}
const MicroKernel avx512MicroKernelBroadcast = microKernelAvx512<3, 1>;
const MicroKernel avx512MicroKernelsNarrow[2] = {microKernelAvx512<1, 1>, microKernelAvx512<2, 1>};
const MicroKernel avx512MicroKernelStrips = microKernelAvx512<3, 1, true>;
const MicroKernel avx512MicroKernelsNarrowStrips[2] = {microKernelAvx512<1, 1, true>,
                                                       microKernelAvx512<2, 1, true>};
const PackA avx512PackACompact = packACompact;
const MicroKernel avx512MicroKernelCopies = microKernelAvx512<3, 8>;
const PackA avx512PackACopies = packACopies;
const PackB avx512PackB = packBAvx512;
#else
bool haveAvx512() { return false; }
bool broadcastTakesArithmeticSlot() { return false; }
const MicroKernel avx512MicroKernelBroadcast = nullptr;
const MicroKernel avx512MicroKernelsNarrow[2] = {nullptr, nullptr};
const MicroKernel avx512MicroKernelStrips = nullptr;
const MicroKernel avx512MicroKernelsNarrowStrips[2] = {nullptr, nullptr};
const PackA avx512PackACompact = nullptr;
const MicroKernel avx512MicroKernelCopies = nullptr;
const PackA avx512PackACopies = nullptr;
const PackB avx512PackB = nullptr;
#endif

}  // namespace productkernels

}  // namespace distmatrix
