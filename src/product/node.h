#pragma once

// The processes of a communicator by node: the node's communicator, one process per node across
// nodes, which reduction the product takes, and the sum of the node sums across nodes. Kept per
// communicator between products. Internal: not installed. Relies on MPI's C interface.
//
// Everything here runs after the argument check of a product (see agreement.h): each MPI call's
// failure is recorded in the product's Collective rather than thrown, and every process takes the
// same branches. What is allocated here is allocated in the first step of the first product
// (reserveSetUp) or where the processes then agree on it.
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <mpi.h>

namespace distmatrix {

namespace agreement {
class Collective;
}

namespace node {

/// How the partial products of a communicator are added.
enum class Reduction { SharedWindow, Allreduce };

/// The node's view of one communicator.
struct Context {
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
    /// The fewest processes on one node, the same on every process.
    int smallestNode = 1;
    /// The leaders' counts and offsets of their shares, and of what each receives (room for the
    /// number of leaders), and the terms of their sum.
    std::vector<int> leaderCounts;
    std::vector<int> leaderOffsets;
    std::vector<int> receiveCounts;
    std::vector<int> receiveOffsets;
    std::vector<const double*> leaderTerms;
    /// The leaders' receive buffer: every node's part of this leader's share of the elements,
    /// sized with the windows (reserveExchange).
    std::vector<double> exchange;
};

/// The room that setUp fills, for a communicator of size processes, made in the first step of the
/// first product or query on it, before its first message. Throws std::bad_alloc.
void reserveSetUp(Context& context, int size);

/// Sets up context on comm, the private communicator of the product: the node's communicators
/// (MPI_Comm_split_type, and MPI_Comm_split of the leaders across nodes) and one path for all,
/// the window only when every process wanted it (one MPI_Allreduce of one int). Collective on
/// comm; failures go into collective, which the caller settles before the context is used.
/// Allocates nothing beyond reserveSetUp's room.
void setUp(Context& context, MPI_Comm comm, bool wanted, agreement::Collective& collective);

/// Frees the node's communicators: collective on the node, as when the caller's communicator is
/// freed. Errors are ignored: nothing is left to tell them to.
void release(Context& context);

/// The lowest rank of comm whose flag is 0, or -1 when every flag is 1: one MPI_Allreduce.
int firstRankWithout(bool flag, MPI_Comm comm, agreement::Collective& collective);

/// The reduction falls back to MPI_Allreduce for good on every process of comm, with the reason
/// of process knower, which tells the others (at most 255 characters of it): one MPI_Bcast.
void fallBack(Context& context, int knower, const char* reason, MPI_Comm comm,
              agreement::Collective& collective);

/// Makes the leaders' buffer hold their share of the node sums of results elements, across nodes.
/// Local; false when memory runs out.
bool reserveExchange(Context& context, std::size_t results) noexcept;

/// The elements [first, last) of part of n elements split into count nearly equal parts, on
/// multiples of 8 doubles (a cache line), so that no two processes write into one line.
std::pair<std::size_t, std::size_t> share(std::size_t n, int part, int count);

/// sum[e] becomes sum[e] + terms[0][e] + terms[1][e] + ..., added left to right, for e in
/// [first, last).
void addInOrder(double* sum, const std::vector<const double*>& terms, std::size_t first,
                std::size_t last);

/// The node sums in sums, one per node leader, become their total, on every leader: each leader
/// adds, for its share of the elements, the node sums in leader order, then all leaders gather the
/// totals. Collective on the context's leader communicator; allocates nothing beyond
/// reserveExchange's room for n.
void combineNodeSums(Context& context, double* sums, std::size_t n,
                     agreement::Collective& collective);

}  // namespace node

}  // namespace distmatrix
