#pragma once

// The column-block partition rule of the distributed matrices: which columns each process holds.
// Internal: not installed. Plain arithmetic, with no MPI.
#include <vector>

namespace distmatrix {

namespace partition {

/// Columns held by process p under the partition rule: the first rem processes hold one extra.
int blockCount(int globalCols, int numProcs, int p);

/// First global column of process p's block.
int blockStart(int globalCols, int numProcs, int p);

/// The process whose block holds globalCol, in constant time; 0 when no process holds it (a
/// column outside 0 .. globalCols - 1). numProcs is at least 1.
int ownerOf(int globalCols, int numProcs, int globalCol);

/// The receive counts and displacements of the blocks of a rows x cols matrix over numProcs
/// processes, in rank order: process p's block, row-major with its own row length, starts at
/// rows * start(p).
void blockLayout(int rows, int cols, int numProcs, std::vector<int>& counts,
                 std::vector<int>& displacements);

}  // namespace partition

}  // namespace distmatrix
