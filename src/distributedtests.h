#pragma once

/// @file
/// The benchmark of matrix_benchmark and the check of its products; approxEqual and matricesEqual
/// come with it from comparison.h.

#include "comparison.h"
#include "distributedmatrix.h"
#include "matrix.h"

namespace distmatrix {

/// Times the distributed product A * B^T against the sequential one for N = 256, 512 and 1024,
/// three trials each, and reports the averages and the speed-up on rank 0's standard output and in
/// results.csv in the working directory. Collective on MPI_COMM_WORLD: every process calls it once.
/// On rank 0 each distributed product is compared with the sequential one, outside the timed
/// regions. A size's row reaches results.csv before any process starts the next size, so a job
/// that fails keeps the rows of every size finished before the failure, and a write that fails
/// leaves the header and the complete rows before it, never part of a row. Throws
/// std::runtime_error when they differ or when results.csv cannot be opened or written; any
/// exception of the matrix operations passes to the caller.
void testMultiplyTransposed();

/// testMultiplyTransposed with the distributed products summed in the given order; with
/// SumOrder::Partials it is testMultiplyTransposed(). Either order must agree with the sequential
/// product bit for bit on these whole-number operands.
void testMultiplyTransposed(SumOrder order);

/// The order of the distributed sums that matrix_benchmark's arguments ask for:
/// "--sum-order ORDER" or "--sum-order=ORDER" with ORDER ascending or partials, the last one given
/// counting; SumOrder::Partials without the option. Other arguments are ignored. Throws
/// std::invalid_argument, with a message that names the option, for a missing or unknown ORDER.
/// Local: no MPI call.
SumOrder sumOrderFromArguments(int argc, const char* const* argv);

/// Throws std::runtime_error naming the size n and the first differing element (in row-major
/// order) unless distributed and sequential have the same shape and bit-identical elements.
void checkDistributedProduct(const Matrix& distributed, const Matrix& sequential, int n);

}  // namespace distmatrix

// The names without their namespace, for existing code; defining DISTMATRIX_NO_GLOBAL_NAMES
// before the first include of the library leaves them out.
#ifndef DISTMATRIX_NO_GLOBAL_NAMES
using distmatrix::checkDistributedProduct;
using distmatrix::sumOrderFromArguments;
using distmatrix::testMultiplyTransposed;
#endif
