#pragma once

#include "matrix.h"

/// Times the distributed product A * B^T against the sequential one for N = 256, 512 and 1024,
/// three trials each, and reports the averages and the speed-up on rank 0's standard output and in
/// results.csv in the working directory. Collective on MPI_COMM_WORLD: every process calls it once.
/// On rank 0 each distributed product is compared with the sequential one, outside the timed
/// regions. A size's row reaches results.csv before any process starts the next size, so a job
/// that fails keeps the rows of every size finished before the failure. Throws std::runtime_error
/// when they differ or when results.csv cannot be opened or written; any exception of the matrix
/// operations passes to the caller.
void testMultiplyTransposed();

/// Throws std::runtime_error naming the size n and the first differing element (in row-major
/// order) unless distributed and sequential have the same shape and bit-identical elements.
void checkDistributedProduct(const Matrix& distributed, const Matrix& sequential, int n);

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
