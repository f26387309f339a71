#pragma once

// The transposed product's partial products added in rank order through a window of memory that
// the processes of a node share: each process writes its partial product into its own segment,
// then adds its share of the elements over all segments. Internal: not installed. Relies on MPI's
// C interface.
#include <cstddef>
#include <vector>

#include <mpi.h>

#include "product/node.h"
#include "product/operands.h"
#include "product/sharedwindow.h"

namespace distmatrix {

namespace agreement {
class Collective;
}

namespace windowsum {

/// The window of the segments, kept per communicator between products.
struct Window {
    sharedwindow::Window shared;
    /// The segment of each process of the node, in node rank order.
    std::vector<double*> segments;
    /// The segments after the first, as the terms of the node's sum (room for nodeSize - 1).
    std::vector<const double*> terms;
};

/// The room that the window's lists take for a communicator of size processes, made in the first
/// step of the first product on it. Throws std::bad_alloc.
void reserveSetUp(Window& window, int size);

/// Unmaps the window on this process; local, and cannot fail.
void release(Window& window);

/// The row after the chunk of the sum that starts at row first of an m x n result, the same on
/// every process: a multiple of 512 rows on from first (or m), as many as keep the chunk within
/// 8 MiB per process (at least 512). A Gram product's chunk of rows [first, last) holds columns
/// [0, last) only, so its chunks grow longer towards the top.
int chunkEnd(int first, int m, int n, bool gram);

/// Makes every chunk rows long (the last one shorter) from now on, for tests of results of many
/// chunks; 0 or less restores the rule. Every process must ask the same.
void chunkRowsForTests(int rows);

/// c, rows x otherRows and contiguous, becomes the sum of the partial products of the processes
/// of comm: element (i, j) is p0 + p1 + ... in rank order, each + rounded before the next, across
/// nodes each node's sum in rank order and then the node sums in the order of the nodes' lowest
/// ranks. A Gram product adds the lower triangles and mirrors the sum. The sum goes chunk by chunk
/// of rows (chunkEnd), so that each segment holds one chunk's partial product. Collective on comm:
/// the window grows to a chunk's size where it is smaller (two MPI_Allreduce of one int, see
/// sharedwindow::allocate), then per chunk three barriers of the node (four for a Gram product
/// in one chunk) and, across nodes, one more and the leaders' exchange. Returns false on every
/// process, c untouched, when the window cannot be had: node then falls back to MPI_Allreduce for
/// good, with the reason. MPI failures go into collective.
bool multiply(const product::Operands& operands, double* c, node::Context& node, Window& window,
              MPI_Comm comm, agreement::Collective& collective);

}  // namespace windowsum

}  // namespace distmatrix
