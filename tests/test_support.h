#pragma once

// Fixtures shared by the test binaries: matrices filled by formulas, comparisons that report
// where two matrices differ, and the message of an expected exception.
#include <cmath>
#include <cstddef>
#include <cstring>
#include <functional>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "defined_product.h"
#include "matrix.h"

/// A rows x cols matrix whose element (i, j) is 1000 i + j, so that a misplaced value shows where
/// it came from, and each rank can check its own block without gathering.
inline Matrix positional(int rows, int cols) {
    Matrix m(rows, cols);
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < cols; ++j) {
            m.set(i, j, 1000.0 * i + j);
        }
    }
    return m;
}

/// Doubles with random signs, exponents over a wide range and all 52 fraction bits in use, so that
/// every rounding of a product and of a sum shows in the result.
inline Matrix randomMatrix(int rows, int cols, std::mt19937& gen) {
    std::uniform_real_distribution<double> fraction(1.0, 2.0);
    std::uniform_int_distribution<int> exponent(-20, 20);
    std::bernoulli_distribution negative(0.5);
    Matrix m(rows, cols);
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < cols; ++j) {
            const double x = std::ldexp(fraction(gen), exponent(gen));
            m.set(i, j, negative(gen) ? -x : x);
        }
    }
    return m;
}

/// Replaces each element of m, with probability chance, by one of the count values at specials,
/// drawn at random: the special values among random ones.
inline void sprinkle(Matrix& m, const double* specials, std::size_t count, double chance,
                     std::mt19937& gen) {
    std::bernoulli_distribution special(chance);
    std::uniform_int_distribution<std::size_t> pick(0, count - 1);
    for (int i = 0; i < m.numRows(); ++i) {
        for (int j = 0; j < m.numCols(); ++j) {
            if (special(gen)) {
                m.set(i, j, specials[pick(gen)]);
            }
        }
    }
}

/// Whether two doubles have the same bits: tells -0.0 from +0.0 and one NaN from another.
inline bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

/// Expects the same shape and bit-identical elements, and reports the first five differing
/// positions with both values. Uses EXPECT only, so a rank never leaves a test before a collective.
inline void expectBitIdentical(const Matrix& got, const Matrix& expected) {
    EXPECT_EQ(got.numRows(), expected.numRows());
    EXPECT_EQ(got.numCols(), expected.numCols());
    if (got.numRows() != expected.numRows() || got.numCols() != expected.numCols()) {
        return;
    }
    int reported = 0;
    for (int i = 0; i < got.numRows() && reported < 5; ++i) {
        for (int j = 0; j < got.numCols() && reported < 5; ++j) {
            if (!sameBits(got.get(i, j), expected.get(i, j))) {
                ADD_FAILURE() << "element (" << i << ", " << j << "): " << got.get(i, j)
                              << " instead of " << expected.get(i, j);
                ++reported;
            }
        }
    }
}

/// The message of the Exception that call throws, or "(no exception of the expected type)" when
/// it returns normally, so that a test checks the type and the text in one EXPECT_EQ. An exception
/// of another type passes out, and the test fails on it.
template <typename Exception>
std::string messageOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const Exception& e) {
        return e.what();
    }
    return "(no exception of the expected type)";
}
