#pragma once

// The side of the tiles of a product whose running sums pass along a chain of processes (the
// ascending order's pipeline and the product left distributed), from a model of its two costs.
// The last of L processes that hold columns starts L - 1 tiles after the first, and so ends that
// much later: (L - 1) / T of the product for T tiles, (L - 1) s^2 / (m n) for tiles of side s.
// Against that, every tile reads its rows of both operands over all of a process's columns, from
// memory where the blocks exceed the caches: an m x n result in tiles of side s reads the blocks
// about n / s + m / s times instead of once, each further reading costing about rereadCost /
// (the other dimension) of the product, rereadCost (2 / s) in all. The sum is least at
// s = cbrt(rereadCost m n / (L - 1)). rereadCost is fitted to measured products of wide operands
// (docs/product.md). Internal: not installed.
#include <algorithm>
#include <cmath>

#include "dense/product.h"

namespace distmatrix {

namespace tiles {

constexpr double rereadCost = 6.0;
/// A tile has at least this many rows and columns where the result has them.
constexpr int leastTileSide = 64;
/// Bands of rows, and of columns, at most: the tiles and their requests stay below 65536 for a
/// few processes.
constexpr int mostBands = 256;

/// The model's side for an m x n result whose last process starts lagging tiles after the first.
inline double modelSide(int m, int n, double lagging) {
    return std::cbrt(rereadCost * m * n / lagging);
}

/// Multiply-adds between two calls that let MPI move the tiles in flight: a small fraction of a
/// millisecond of the kernel's time.
constexpr long long progressStep = 1LL << 22;

/// The columns of a rows x cols tile's product over localCols columns that go between two such
/// calls: whole inner blocks of the dense product, which adds them as one call would, about
/// progressStep multiply-adds, at least one inner block and at most localCols.
inline int progressChunk(int rows, int cols, int localCols) {
    const long long blockDepth = dense::blockDepth();
    const long long tileElements = static_cast<long long>(rows) * cols;
    return static_cast<int>(std::min<long long>(
        localCols,
        std::max<long long>(1, progressStep / (tileElements * blockDepth)) * blockDepth));
}

}  // namespace tiles

}  // namespace distmatrix
