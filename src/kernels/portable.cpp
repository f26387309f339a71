// The portable kernel of the dense product: a register tile in C++, each multiply and add one
// instruction of inline assembly on x86-64 and AArch64. Relies on the shared packing of a.
#include "kernel.h"
#include "packing.h"

namespace distmatrix {

namespace productkernels {

namespace {

// a * b rounded, and s + p rounded, each one instruction that the compiler can neither fuse with
// the other nor reorder: a comes first in the multiply, the running sum s first in the add (see
// kernel.h). Elsewhere a volatile keeps the product apart from its add, and which of two NaNs
// comes out is left to the processor.
inline double productOf(double a, double b) {
    double p;
#if defined(__GNUC__) && defined(__x86_64__) && defined(__AVX__)
    asm("vmulsd %2, %1, %0" : "=x"(p) : "x"(a), "x"(b));
#elif defined(__GNUC__) && defined(__x86_64__)
    asm("mulsd %2, %0" : "=x"(p) : "0"(a), "x"(b));
#elif defined(__GNUC__) && defined(__aarch64__)
    asm("fmul %d0, %d1, %d2" : "=w"(p) : "w"(a), "w"(b));
#else
    volatile double rounded = a * b;
    p = rounded;
#endif
    return p;
}

inline double sumOf(double s, double p) {
#if defined(__GNUC__) && defined(__x86_64__) && defined(__AVX__)
    asm("vaddsd %2, %1, %0" : "=x"(s) : "x"(s), "x"(p));
#elif defined(__GNUC__) && defined(__x86_64__)
    asm("addsd %1, %0" : "+x"(s) : "x"(p));
#elif defined(__GNUC__) && defined(__aarch64__)
    asm("fadd %d0, %d1, %d2" : "=w"(s) : "w"(s), "w"(p));
#else
    s = s + p;
#endif
    return s;
}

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
                tile[i][j] = sumOf(tile[i][j], productOf(a[i], b[j]));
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

}  // namespace

const MicroKernel portableMicroKernel = microKernelPortable<6, 8>;
const PackA portablePackA = packA<1>;

}  // namespace productkernels

}  // namespace distmatrix
