// The column-block partition rule: block sizes, starts, owners and the layout of all blocks in
// rank order. Relies on nothing but the standard library.
#include "partition.h"

#include <algorithm>
#include <climits>
#include <stdexcept>
#include <string>

namespace distmatrix {

namespace partition {

int blockCount(int globalCols, int numProcs, int p) {
    return globalCols / numProcs + (p < globalCols % numProcs ? 1 : 0);
}

int blockStart(int globalCols, int numProcs, int p) {
    return p * (globalCols / numProcs) + std::min(p, globalCols % numProcs);
}

int ownerOf(int globalCols, int numProcs, int globalCol) {
    if (globalCol < 0 || globalCol >= globalCols) {
        return 0;
    }
    // The first rem blocks hold base + 1 columns each, the others base; a column past the wide
    // blocks exists only when base > 0.
    const int base = globalCols / numProcs;
    const int rem = globalCols % numProcs;
    const int wideColumns = rem * (base + 1);
    if (globalCol < wideColumns) {
        return globalCol / (base + 1);
    }
    return rem + (globalCol - wideColumns) / base;
}

long long blockElements(int rows, int cols, int numProcs, int p) {
    return static_cast<long long>(rows) * blockCount(cols, numProcs, p);
}

long long blockOffset(int rows, int cols, int numProcs, int p) {
    return static_cast<long long>(rows) * blockStart(cols, numProcs, p);
}

void blockLayout(int rows, int cols, int numProcs, std::vector<int>& counts,
                 std::vector<int>& displacements) {
    // The last block ends at the whole matrix's element count, the largest of them all.
    if (blockOffset(rows, cols, numProcs, numProcs - 1) +
            blockElements(rows, cols, numProcs, numProcs - 1) >
        INT_MAX) {
        throw std::length_error("the blocks of a " + std::to_string(rows) + "x" +
                                std::to_string(cols) +
                                " matrix lie past the int range that MPI's counts take");
    }
    counts.assign(numProcs, 0);
    displacements.assign(numProcs, 0);
    for (int p = 0; p < numProcs; ++p) {
        counts[p] = static_cast<int>(blockElements(rows, cols, numProcs, p));
        displacements[p] = static_cast<int>(blockOffset(rows, cols, numProcs, p));
    }
}

}  // namespace partition

}  // namespace distmatrix
