// The Gram product's lower triangle, its mirror and the shares of its rows. Relies on the
// partition rule and the dense product.
#include "product/triangle.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "dense/product.h"
#include "partition.h"

namespace distmatrix {

namespace product {

RowRange rowsOf(int rows, int nodeSize, int p, bool gram) {
    if (!gram) {
        const int first = partition::blockStart(rows, nodeSize, p);
        return {first, first + partition::blockCount(rows, nodeSize, p)};
    }
    // Row r such that rows [0, r) hold p / nodeSize of the triangle: the least r with
    // r^2 * nodeSize >= p * rows^2, in integers, so that every process finds the same.
    const auto boundary = [&](int q) {
        const long long target = static_cast<long long>(q) * rows * rows;
        auto r = static_cast<long long>(std::sqrt(static_cast<double>(target) / nodeSize));
        while (r > 0 && (r - 1) * (r - 1) * nodeSize >= target) {
            --r;
        }
        while (r * r * nodeSize < target) {
            ++r;
        }
        return static_cast<int>(std::min<long long>(r, rows));
    };
    return {boundary(p), boundary(p + 1)};
}

RowRange mirrorRowsOf(int n, int nodeSize, int p) {
    // The upper triangle of rows [first, last) is as large as the lower one of rows
    // [n - last, n - first): the Gram shares of the processes in reverse order.
    const RowRange lower = rowsOf(n, nodeSize, nodeSize - 1 - p, true);
    return {n - lower.last, n - lower.first};
}

long long triangleRow(long long t) {
    // The estimate from the integer 8 t + 1, so that no multiply-add of doubles stands in the
    // product's code for a compiler to fuse; then corrected in integers.
    auto r = static_cast<long long>((std::sqrt(static_cast<double>(8 * t + 1)) - 1.0) / 2.0);
    while (r > 0 && r * (r + 1) / 2 > t) {
        --r;
    }
    while ((r + 1) * (r + 2) / 2 <= t) {
        ++r;
    }
    return r;
}

void lowerTriangle(int first, int last, int depth, const double* a, int lda, double* c, int ldc) {
    const int count = last - first;
    if (count <= 0) {
        return;
    }
    // Rows [first, last) over columns [0, last), the tiles wholly above the diagonal left out.
    dense::gramRows(first, last, depth, a, lda, c + static_cast<std::ptrdiff_t>(first) * ldc, ldc);
}

void mirrorUpper(double* c, int n, int first, int last) {
    // In tiles, so that the column read of each tile stays in the cache.
    constexpr int tile = 32;
    for (int i0 = first; i0 < last; i0 += tile) {
        const int i1 = std::min(last, i0 + tile);
        for (int j0 = i0; j0 < n; j0 += tile) {
            const int j1 = std::min(n, j0 + tile);
            for (int i = i0; i < i1; ++i) {
                for (int j = std::max(j0, i + 1); j < j1; ++j) {
                    c[static_cast<std::ptrdiff_t>(i) * n + j] =
                        c[static_cast<std::ptrdiff_t>(j) * n + i];
                }
            }
        }
    }
}

}  // namespace product

}  // namespace distmatrix
