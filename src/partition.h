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

/// Elements of process p's block of a rows x cols matrix, rows * count(p), in 64 bits: the whole
/// matrix may hold more elements than an int counts.
long long blockElements(int rows, int cols, int numProcs, int p);

/// Where process p's block begins when the blocks of a rows x cols matrix lie one after another in
/// rank order, each row-major with its own row length: rows * start(p) elements, in 64 bits.
long long blockOffset(int rows, int cols, int numProcs, int p);

/// The receive counts and displacements of the blocks of a rows x cols matrix over numProcs
/// processes, in rank order, as MPI takes them: blockElements and blockOffset of each process.
/// Throws std::length_error when one of them exceeds the int range (the whole matrix then holds
/// more elements than an int counts); counts and displacements are left as they were.
void blockLayout(int rows, int cols, int numProcs, std::vector<int>& counts,
                 std::vector<int>& displacements);

}  // namespace partition

}  // namespace distmatrix
