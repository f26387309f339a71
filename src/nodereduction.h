#pragma once

// The reduction of the transposed product's partial sums through a window of memory that the
// processes of a node share, and what it keeps per communicator between calls: the node's
// communicators, the leaders', the window and the leaders' buffer. Internal: not installed.
// Relies on MPI's C interface.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include <mpi.h>

namespace distmatrix {

namespace nodereduction {

/// How the partial products of a communicator are added.
enum class Reduction { SharedWindow, Allreduce };

/// What the reduction keeps for one communicator: its processes on this node, one process per node
/// when it spans several, and the window whose segments hold the partial products.
struct ReductionContext {
    Reduction reduction = Reduction::Allreduce;
    MPI_Comm nodeComm = MPI_COMM_NULL;
    /// The processes of node rank 0, one per node, ordered by rank; MPI_COMM_NULL on the other
    /// processes and when the communicator lies on one node.
    MPI_Comm leaderComm = MPI_COMM_NULL;
    bool acrossNodes = false;
    int nodeRank = 0;
    int nodeSize = 1;
    /// The communicator's rank of each process of the node, in node rank order (ascending).
    std::vector<int> nodeMembers;
    /// For each rank of the communicator, the lowest rank on its node: the same on every process.
    std::vector<int> nodeLeaderOf;
    /// The fewest processes on one node, the same on every process.
    int smallestNode = 1;
    MPI_Win window = MPI_WIN_NULL;
    /// The segment of each process of the node, in node rank order, and its length in doubles.
    std::vector<double*> segments;
    std::size_t capacity = 0;
    /// The leaders' receive buffer: every node's part of this leader's share of the elements.
    std::vector<double> exchange;
    /// The window of the product split by rows: one block of memory, contiguous, that node rank 0
    /// allocates and every process of the node reads and writes; its length in doubles; and the
    /// smallest length that could not be had (none yet: SIZE_MAX).
    MPI_Win wholeWindow = MPI_WIN_NULL;
    double* whole = nullptr;
    std::size_t wholeCapacity = 0;
    std::size_t wholeRefused = SIZE_MAX;
};

/// The context of comm, set up by the first call on comm: collective on comm then. It stays cached
/// on comm and is released when comm is freed, or at the start of MPI_Finalize.
ReductionContext& reductionContext(MPI_Comm comm);

/// Makes every segment hold at least count doubles, reallocating the window when it is smaller.
/// Collective on comm, whose processes all pass the same count. Returns false, on every process,
/// when a window could not be had; the context has then fallen back to MPI_Allreduce for good.
bool reserveSegments(ReductionContext& context, std::size_t count, MPI_Comm comm);

/// Makes the context's contiguous window hold at least count doubles, reallocating it when it is
/// smaller. Collective on comm, whose processes all pass the same count. Returns the window's
/// memory, or nullptr on every process when it could not be had; a later call asks again only for
/// less than was refused. The segments of reserveSegments are not touched.
double* reserveWhole(ReductionContext& context, std::size_t count, MPI_Comm comm);

/// The elements [first, last) of part of n elements split into count nearly equal parts, on
/// multiples of 8 doubles (a cache line), so that no two processes write into one line.
std::pair<std::size_t, std::size_t> share(std::size_t n, int part, int count);

/// sum[e] becomes sum[e] + terms[0][e] + terms[1][e] + ..., added left to right, for e in
/// [first, last).
void addInOrder(double* sum, const std::vector<const double*>& terms, std::size_t first,
                std::size_t last);

/// The node sums in sums, one per node leader, become their total, on every leader: each leader
/// adds, for its share of the elements, the node sums in leader order, then all leaders gather the
/// totals. Collective on the context's leader communicator.
void combineNodeSums(ReductionContext& context, double* sums, std::size_t n);

}  // namespace nodereduction

}  // namespace distmatrix
