#pragma once

// The reduction of the transposed product's partial sums through a window of memory that the
// processes of a node share, and what it keeps per communicator between calls: the node's
// communicators, the leaders', the window and the leaders' buffers. Internal: not installed.
// Relies on MPI's C interface.
//
// Everything here runs after the argument check of a product (see agreement.h): each MPI call's
// failure is recorded in the product's Collective rather than thrown, and every process takes the
// same branches. What is allocated here is allocated where the processes then agree on it: in
// setUp, which the caller settles at once, and with the window, where a failure anywhere makes
// every process take MPI_Allreduce instead.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <mpi.h>

namespace distmatrix {

namespace agreement {
class Collective;
}

namespace nodereduction {

/// How the partial products of a communicator are added.
enum class Reduction { SharedWindow, Allreduce };

/// What the reduction keeps for one communicator: its processes on this node, one process per node
/// when it spans several, and the window whose segments hold the partial products.
struct ReductionContext {
    Reduction reduction = Reduction::Allreduce;
    /// Why the reduction is MPI_Allreduce, the same text on every process; empty for the window.
    std::string fallbackReason;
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
    /// The columns of each node's processes, indexed by the node's lowest rank: room for the rows
    /// split to add them up without allocating.
    std::vector<int> nodeColumns;
    /// The fewest processes on one node, the same on every process.
    int smallestNode = 1;
    MPI_Win window = MPI_WIN_NULL;
    /// The segment of each process of the node, in node rank order, and its length in doubles.
    std::vector<double*> segments;
    std::size_t capacity = 0;
    /// The segments after the first, as the terms of the node's sum (room for nodeSize - 1).
    std::vector<const double*> terms;
    /// The leaders' counts and offsets of their shares, and of what each receives (room for the
    /// number of leaders), and the terms of their sum.
    std::vector<int> leaderCounts;
    std::vector<int> leaderOffsets;
    std::vector<int> receiveCounts;
    std::vector<int> receiveOffsets;
    std::vector<const double*> leaderTerms;
    /// The leaders' receive buffer: every node's part of this leader's share of the elements,
    /// sized with the window.
    std::vector<double> exchange;
    /// The window of the product split by rows: one block of memory, contiguous, that node rank 0
    /// allocates and every process of the node reads and writes; its length in doubles; and the
    /// smallest length that could not be had (none yet: SIZE_MAX).
    MPI_Win wholeWindow = MPI_WIN_NULL;
    double* whole = nullptr;
    std::size_t wholeCapacity = 0;
    std::size_t wholeRefused = SIZE_MAX;
    /// The most result elements whose node sums the leaders' buffer holds for the rows split.
    std::size_t wholeResults = 0;
};

/// The room that setUp and the products fill, for a communicator of size processes, made in the
/// first step of the first product or query on it, before its first message: the node's tables,
/// the lists of segments and terms, the leaders' tables. Throws std::bad_alloc.
void reserveSetUp(ReductionContext& context, int size);

/// Sets up context on comm, the private communicator of the product: the node's communicators
/// (MPI_Comm_split_type, and MPI_Comm_split of the leaders across nodes) and one path for all,
/// the window only when every process wanted it (one MPI_Allreduce of one int). Collective on
/// comm; failures go into collective, which the caller settles before the context is used. The
/// first step of the operation has made the room with reserveSetUp for comm's size: setUp
/// allocates nothing of its own.
void setUp(ReductionContext& context, MPI_Comm comm, bool wanted,
           agreement::Collective& collective);

/// Frees the window and the node's communicators: collective on the node, as when the caller's
/// communicator is freed. Errors are ignored: nothing is left to tell them to.
void release(ReductionContext& context);

/// Whether a window of bytes in all on this node can be had here, judged before allocating: the
/// free space of the filesystem that backs it (/dev/shm, statvfs), the address-space limit
/// (RLIMIT_AS) against what this process already maps, and the file-size limit (RLIMIT_FSIZE).
/// When not, reason says why. Local; does not throw.
bool windowFits(std::uint64_t bytes, std::string& reason) noexcept;

/// Makes every segment hold at least count doubles, reallocating the window when it is smaller.
/// Collective on comm, whose processes all pass the same count: one MPI_Allreduce on whether the
/// window fits everywhere (windowFits), then, when it does, the allocation and one MPI_Allreduce on
/// whether every process got it. Returns false, on every process, when a window could not be had;
/// the context has then fallen back to MPI_Allreduce for good, with the first doubting process's
/// reason. MPI failures go into collective.
bool reserveSegments(ReductionContext& context, std::size_t count, MPI_Comm comm,
                     agreement::Collective& collective);

/// Makes the context's contiguous window hold at least count doubles, reallocating it when it is
/// smaller. Collective on comm, whose processes all pass the same count: as reserveSegments, the
/// processes agree that it fits (windowFits) before allocating and that all got it after. Returns
/// the window's memory, or nullptr on every process when it could not be had; a later call asks
/// again only for less than was refused. Across nodes the leaders' buffer also takes room for the
/// node sums of results elements. The segments of reserveSegments are not touched. MPI failures
/// go into collective.
double* reserveWhole(ReductionContext& context, std::size_t count, std::size_t results,
                     MPI_Comm comm, agreement::Collective& collective);

/// The elements [first, last) of part of n elements split into count nearly equal parts, on
/// multiples of 8 doubles (a cache line), so that no two processes write into one line.
std::pair<std::size_t, std::size_t> share(std::size_t n, int part, int count);

/// sum[e] becomes sum[e] + terms[0][e] + terms[1][e] + ..., added left to right, for e in
/// [first, last).
void addInOrder(double* sum, const std::vector<const double*>& terms, std::size_t first,
                std::size_t last);

/// The node sums in sums, one per node leader, become their total, on every leader: each leader
/// adds, for its share of the elements, the node sums in leader order, then all leaders gather the
/// totals. Collective on the context's leader communicator; allocates nothing.
void combineNodeSums(ReductionContext& context, double* sums, std::size_t n,
                     agreement::Collective& collective);

}  // namespace nodereduction

}  // namespace distmatrix
