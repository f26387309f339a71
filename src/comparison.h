#pragma once

/// @file
/// Comparison of numbers and dense matrices within an absolute tolerance, for checking a computed
/// matrix against an expected one.

#include "matrix.h"

namespace distmatrix {

/// Whether |a - b| < tolerance. Strict: a difference equal to the tolerance gives false, and so
/// does a not-a-number in a, b, a - b or the tolerance. Two equal infinities give false too, as
/// their difference is not a number. The tolerance is absolute, so near zero it is as wide as
/// anywhere else, and a tolerance of 0 or less makes every pair unequal. Pure: no MPI call, does
/// not throw.
bool approxEqual(double a, double b, double tolerance);

/// Whether first and second have the same number of rows, then of columns, and every element pair
/// in row-major order is approxEqual with tolerance. Stops at the first difference: the remaining
/// elements are not read. Sizes and elements are read through the AbstractMatrix interface. Two
/// empty matrices of one shape are equal for any tolerance. Pure: no MPI call, allocates nothing,
/// does not throw; at most one read of each element of both matrices.
bool matricesEqual(const Matrix& first, const Matrix& second, double tolerance);

}  // namespace distmatrix

// The names without their namespace, for existing code; defining DISTMATRIX_NO_GLOBAL_NAMES
// before the first include of the library leaves them out.
#ifndef DISTMATRIX_NO_GLOBAL_NAMES
using distmatrix::approxEqual;
using distmatrix::matricesEqual;
#endif
