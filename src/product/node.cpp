// The node's view of a communicator: its communicators, the choice of the reduction, and the sum
// of the node sums across nodes. Relies on MPI's C interface and the agreement.
#include "product/node.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <mpi.h>

#include "agreement.h"

namespace distmatrix {

namespace node {

// Everything is sized for the worst case, since a node or the set of leaders can hold at most size
// processes. setUp then only shrinks these vectors or writes into them; nodeLeaderOf alone keeps
// its full length, one entry per rank.
void reserveSetUp(Context& context, int size) {
    const auto room = static_cast<std::size_t>(size);
    context.nodeMembers.assign(room, 0);
    context.nodeLeaderOf.assign(room, 0);
    context.leaderCounts.assign(room, 0);
    context.leaderOffsets.assign(room, 0);
    context.receiveCounts.assign(room, 0);
    context.receiveOffsets.assign(room, 0);
    context.leaderTerms.reserve(room);
    context.fallbackReason.reserve(256);
}

void setUp(Context& context, MPI_Comm comm, bool wanted, agreement::Collective& collective) {
    int rank = 0;
    int size = 0;
    collective.call(MPI_Comm_rank(comm, &rank), "MPI_Comm_rank");
    collective.call(MPI_Comm_size(comm, &size), "MPI_Comm_size");
    // The processes of this node, in the communicator's rank order.
    collective.call(
        MPI_Comm_split_type(comm, MPI_COMM_TYPE_SHARED, rank, MPI_INFO_NULL, &context.nodeComm),
        "MPI_Comm_split_type");
    collective.call(MPI_Comm_rank(context.nodeComm, &context.nodeRank), "MPI_Comm_rank");
    collective.call(MPI_Comm_size(context.nodeComm, &context.nodeSize), "MPI_Comm_size");
    // Every process gets the same answer: a node that holds the whole communicator holds all its
    // processes. The collective split of the leaders below depends on this agreement.
    context.acrossNodes = context.nodeSize < size;
    // Which processes share each node, for the rows split across nodes: the same tables on every
    // process, in the room that reserveSetUp made (a node holds at most the communicator).
    context.nodeMembers.resize(static_cast<std::size_t>(context.nodeSize));
    collective.call(
        MPI_Allgather(&rank, 1, MPI_INT, context.nodeMembers.data(), 1, MPI_INT, context.nodeComm),
        "MPI_Allgather");
    // The node's communicator is ordered by rank, so its first member is the lowest. With ranks 0
    // and 2 on one node and 1 and 3 on another, the gathered table is {0, 1, 0, 1}.
    const int leader = context.nodeMembers.empty() ? rank : context.nodeMembers[0];
    collective.call(
        MPI_Allgather(&leader, 1, MPI_INT, context.nodeLeaderOf.data(), 1, MPI_INT, comm),
        "MPI_Allgather");
    // Counts how many ranks name each leader. For nodeLeaderOf {0, 0, 0, 3, 3}, perNode is {3, 0,
    // 0, 2, 0} and the smallest node has 2 processes; the zeros belong to ranks that lead no node
    // and must be skipped, or the minimum would be 0.
    collective.run([&] {
        std::vector<int> perNode(static_cast<std::size_t>(size), 0);
        for (const int lowest : context.nodeLeaderOf) {
            ++perNode[static_cast<std::size_t>(lowest)];
        }
        context.smallestNode = size;
        for (const int count : perNode) {
            if (count > 0) {
                context.smallestNode = std::min(context.smallestNode, count);
            }
        }
    });
    // Every process has to make this call, as the split is collective on comm. Those passing
    // MPI_UNDEFINED get MPI_COMM_NULL back, which later marks them as non-leaders.
    if (context.acrossNodes) {
        collective.call(MPI_Comm_split(comm, context.nodeRank == 0 ? 0 : MPI_UNDEFINED, rank,
                                       &context.leaderComm),
                        "MPI_Comm_split");
    }
    // Stays 0 on a process without a leader communicator, so its four tables shrink to empty.
    int leaders = 0;
    if (context.leaderComm != MPI_COMM_NULL) {
        collective.call(MPI_Comm_size(context.leaderComm, &leaders), "MPI_Comm_size");
    }
    // The leaders' tables, in the room reserved for as many leaders as processes.
    const auto leaderRoom = static_cast<std::size_t>(std::min(leaders, size));
    // From here on the length of leaderCounts is the number of leaders, which reserveExchange and
    // combineNodeSums read back. Taking the smaller of the two sizes means the resize can't grow
    // the table.
    context.leaderCounts.resize(std::min(leaderRoom, context.leaderCounts.size()));
    context.leaderOffsets.resize(context.leaderCounts.size());
    context.receiveCounts.resize(context.leaderCounts.size());
    context.receiveOffsets.resize(context.leaderCounts.size());
    // The window only when every process asks for it: one path for all.
    const int first = firstRankWithout(wanted, comm, collective);
    if (first < 0) {
        context.reduction = Reduction::SharedWindow;
        context.fallbackReason.clear();
    } else {
        // first is the same on every process, so all name the same broadcast root. Only that
        // root's reason survives, and the root is a process with wanted false, so the empty text
        // of the others is overwritten.
        fallBack(context, first, wanted ? "" : "DISTMATRIX_REDUCTION=allreduce", comm, collective);
    }
}

// MPI_Comm_free resets the handle to MPI_COMM_NULL, so a second call does nothing.
void release(Context& context) {
    if (context.leaderComm != MPI_COMM_NULL) {
        MPI_Comm_free(&context.leaderComm);
    }
    if (context.nodeComm != MPI_COMM_NULL) {
        MPI_Comm_free(&context.nodeComm);
    }
}

int firstRankWithout(bool flag, MPI_Comm comm, agreement::Collective& collective) {
    int rank = 0;
    int size = 0;
    collective.call(MPI_Comm_rank(comm, &rank), "MPI_Comm_rank");
    collective.call(MPI_Comm_size(comm, &size), "MPI_Comm_size");
    // A set flag contributes size, which is above every rank and so can't win the minimum. With 4
    // processes and flags missing on ranks 1 and 3, the values are 4, 1, 4, 3 and the result is 1;
    // with none missing the minimum is 4, returned as -1.
    const int mine = flag ? size : rank;
    int first = size;
    collective.call(MPI_Allreduce(&mine, &first, 1, MPI_INT, MPI_MIN, comm), "MPI_Allreduce");
    return first < size ? first : -1;
}

void fallBack(Context& context, int knower, const char* reason, MPI_Comm comm,
              agreement::Collective& collective) {
    context.reduction = Reduction::Allreduce;
    char text[256] = {};
    std::strncpy(text, reason, sizeof text - 1);
    // The whole buffer is sent whatever the length of the reason, so the count matches on every
    // process.
    collective.call(MPI_Bcast(text, sizeof text, MPI_CHAR, knower, comm), "MPI_Bcast");
    text[sizeof text - 1] = '\0';
    collective.run([&] {
        context.fallbackReason.assign("rank ");
        context.fallbackReason.append(std::to_string(knower));
        context.fallbackReason.append(": ");
        context.fallbackReason.append(text);
    });
}

// A leader receives its own share once from each leader, hence share times leaders. Taking the
// largest share gives all leaders the same room: 20 elements over 2 leaders split into 8 and 12,
// so both reserve 24. Non-leaders need nothing and report success.
bool reserveExchange(Context& context, std::size_t results) noexcept {
    if (context.leaderComm == MPI_COMM_NULL) {
        return true;
    }
    try {
        const int leaders = static_cast<int>(context.leaderCounts.size());
        std::size_t largest = 0;
        for (int q = 0; q < leaders; ++q) {
            const auto [first, last] = share(results, q, leaders);
            largest = std::max(largest, last - first);
        }
        context.exchange.reserve(largest * static_cast<std::size_t>(leaders));
    } catch (...) {
        return false;
    }
    return true;
}

std::pair<std::size_t, std::size_t> share(std::size_t n, int part, int count) {
    const std::size_t line = 8;
    const std::size_t lines = (n + line - 1) / line;
    // Evaluated left to right, so the division rounds down to whole lines before the
    // multiplication by 8. For n = 20 and count = 2 there are 3 lines, giving [0, 8) and [8, 20),
    // the last bound cut from 24. Each part ends where the next begins; with fewer lines than
    // parts, some parts are empty.
    const std::size_t first = std::min(n, lines * part / count * line);
    const std::size_t last = std::min(n, lines * (part + 1) / count * line);
    return {first, last};
}

// Blocks of the elements keep the running sums in the first-level cache.
void addInOrder(double* sum, const std::vector<const double*>& terms, std::size_t first,
                std::size_t last) {
    const std::size_t block = 1024;
    for (std::size_t start = first; start < last; start += block) {
        const std::size_t end = std::min(last, start + block);
        // Terms are the outer loop within a block, so each element still receives them in their
        // given order and the block size has no effect on the rounding.
        for (const double* term : terms) {
            for (std::size_t e = start; e < end; ++e) {
                sum[e] += term[e];
            }
        }
    }
}

// Must be called by leaders only, as the others have no leader communicator. Shares are exchanged,
// summed and gathered back, with sums serving as both input and output.
void combineNodeSums(Context& context, double* sums, std::size_t n,
                     agreement::Collective& collective) {
    int leader = 0;
    collective.call(MPI_Comm_rank(context.leaderComm, &leader), "MPI_Comm_rank");
    const int leaders = static_cast<int>(context.leaderCounts.size());
    std::vector<int>& counts = context.leaderCounts;
    std::vector<int>& offsets = context.leaderOffsets;
    for (int q = 0; q < leaders; ++q) {
        const auto [first, last] = share(n, q, leaders);
        offsets[q] = static_cast<int>(first);
        counts[q] = static_cast<int>(last - first);
    }
    // Every leader's sums over this leader's share, one after another in leader order, into the
    // buffer reserved with the window.
    const int mine = counts[leader];
    // Each leader sends its part of this same share, so all incoming pieces have equal length and
    // piece q starts at q * mine.
    for (int q = 0; q < leaders; ++q) {
        context.receiveCounts[q] = mine;
        context.receiveOffsets[q] = q * mine;
    }
    context.exchange.resize(static_cast<std::size_t>(mine) * leaders);
    collective.call(MPI_Alltoallv(sums, counts.data(), offsets.data(), MPI_DOUBLE,
                                  context.exchange.data(), context.receiveCounts.data(),
                                  context.receiveOffsets.data(), MPI_DOUBLE, context.leaderComm),
                    "MPI_Alltoallv");
    // Add them in leader order, from the first leader's sum.
    double* total = sums + offsets[leader];
    // This leader's own sums have already been sent and also sit in exchange, so its share can be
    // overwritten. Starting from leader 0's piece rather than its own keeps the order of addition
    // the same for every share.
    std::copy(context.exchange.begin(), context.exchange.begin() + mine, total);
    context.leaderTerms.clear();
    for (int q = 1; q < leaders; ++q) {
        context.leaderTerms.push_back(context.exchange.data() + static_cast<std::size_t>(q) * mine);
    }
    addInOrder(total, context.leaderTerms, 0, static_cast<std::size_t>(mine));
    // With MPI_IN_PLACE each leader's contribution is read from its own offset in sums, where
    // total has just been written.
    collective.call(MPI_Allgatherv(MPI_IN_PLACE, 0, MPI_DATATYPE_NULL, sums, counts.data(),
                                   offsets.data(), MPI_DOUBLE, context.leaderComm),
                    "MPI_Allgatherv");
}

}  // namespace node

}  // namespace distmatrix
