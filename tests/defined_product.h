#pragma once

// The defining loop of the dense product, the oracle of the fast one, exact under any compile
// flags and with the NaN rule of the kernels. Needs nothing but the library's Matrix, so that the
// check of a build made outside CMake can use it too.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "matrix.h"

/// A quiet NaN with the given payload (below 2^51) and sign.
inline double payloadNaN(std::uint64_t payload, bool negative) {
    const std::uint64_t bits =
        (negative ? std::uint64_t{1} << 63 : 0) | std::uint64_t{0x7ff8000000000000} | payload;
    double x = 0.0;
    std::memcpy(&x, &bits, sizeof x);
    return x;
}

/// x with the quiet bit of a NaN set, as an arithmetic instruction returns a NaN operand.
inline double quieted(double x) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &x, sizeof x);
    bits |= std::uint64_t{1} << 51;
    std::memcpy(&x, &bits, sizeof x);
    return x;
}

/// a * b rounded on its own. When an operand is NaN the result is the first NaN operand, made
/// quiet, as on x86 and AArch64; the volatile keeps the product from being fused into the add
/// that follows.
inline double definedProduct(double a, double b) {
    if (std::isnan(a)) {
        return quieted(a);
    }
    if (std::isnan(b)) {
        return quieted(b);
    }
    const volatile double product = a * b;
    return product;
}

/// s + p rounded, with the same NaN rule: the running sum's NaN before the product's.
inline double definedSum(double s, double p) {
    if (std::isnan(s)) {
        return quieted(s);
    }
    if (std::isnan(p)) {
        return quieted(p);
    }
    return s + p;
}

/// The defining loop of the product: +0.0 plus the rounded products a(i, k) * b(k, j) added one
/// by one in ascending k.
inline Matrix referenceProduct(const Matrix& a, const Matrix& b) {
    Matrix c(a.numRows(), b.numCols());
    for (int i = 0; i < a.numRows(); ++i) {
        for (int j = 0; j < b.numCols(); ++j) {
            double s = 0.0;
            for (int k = 0; k < a.numCols(); ++k) {
                s = definedSum(s, definedProduct(a.get(i, k), b.get(k, j)));
            }
            c.set(i, j, s);
        }
    }
    return c;
}
