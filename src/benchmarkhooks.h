#pragma once

/// @file
/// The points at which testMultiplyTransposed calls out. matrix_benchmark links
/// benchmarkhooks.cpp, whose hooks do nothing; a test build links its own definitions instead, so
/// that the program itself holds no test code.

namespace distmatrix {

/// Called once on every process, before rank 0 opens results.csv. An exception leaves the
/// benchmark like any of its own.
void benchmarkStarting(int rank);

/// Called on every process as size n begins, once the rows of the smaller sizes are written and
/// before the first barrier of size n. An exception leaves the benchmark like any of its own.
void benchmarkSizeStarting(int rank, int n);

}  // namespace distmatrix
