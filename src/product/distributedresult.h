#pragma once

// The transposed product left distributed by the result's column blocks: each destination's block
// is summed by a chain over the processes in rank order, tile by tile, the running sums passed
// along, and the final sums sent to the destination, so that no process holds more than its own
// block of the result and a few tiles. Internal: not installed. Relies on MPI's C interface.
#include <memory>
#include <vector>

#include <mpi.h>

#include "product/operands.h"

namespace distmatrix {

namespace agreement {
class Collective;
}

namespace distributedresult {

/// How a process adds its columns to the running sums that it receives.
enum class Fold {
    /// It goes on with each sum over its own columns in ascending order, as one sum over all the
    /// columns of its group: the first process of a group starts from +0.0.
    Continue,
    /// It computes its partial product over its own columns from +0.0 and adds it to the running
    /// sum, sum + partial: the first process of a group passes its partial itself.
    AddPartials,
};

/// Everything the chain works out and makes before the product's first message.
struct Plan {
    int m = 0;
    int n = 0;
    int depth = 0;
    /// The result's column block of each process by the partition rule.
    int blockCols = 0;
    /// The cuts of the result's rows and columns into bands: band b is [cuts[b], cuts[b + 1]).
    /// The column cuts include every block's bounds, so that each band has one owner; a square
    /// result has the same cuts for its rows, so that a Gram tile's mirror has one owner too.
    std::vector<int> rowCuts;
    std::vector<int> colCuts;
    /// The owner of each column band, and of each row band of a square result.
    std::vector<int> colOwner;
    std::vector<int> rowOwner;
    /// The tile buffers: the running sums, the sums of the previous group, this process's
    /// partials and the final sums mirrored for their sending, slots of each in turn.
    std::vector<std::vector<double>> running;
    std::vector<std::vector<double>> previousTotals;
    std::vector<double> partial;
    std::vector<std::vector<double>> mirrored;
    /// Requests: per slot, the receive and send of running sums, the receive of the previous
    /// group's sums, the sends of final sums; per tile of this block, the final sums' receives.
    std::vector<MPI_Request> receives;
    std::vector<MPI_Request> sends;
    std::vector<MPI_Request> totalReceives;
    std::vector<MPI_Request> finalSends;
    std::vector<MPI_Request> finalReceives;
    /// A piece of this block by its rows and columns, laid in place in the block.
    struct PieceType {
        int rows;
        int cols;
        MPI_Datatype type;
    };
    std::vector<PieceType> pieceTypes;

    Plan() = default;
    Plan(const Plan&) = delete;
    Plan& operator=(const Plan&) = delete;
    ~Plan();
};

/// The plan of the product of operands, whose gram flag it does not read: the bands, the
/// buffers, the requests, the datatypes of this block's pieces, and the dense product's buffer
/// for a tile. Local, made in the first step of the product, before its first message; throws
/// std::bad_alloc, and std::runtime_error when MPI cannot make a datatype.
std::unique_ptr<Plan> makePlan(const product::Operands& operands);

/// block, rows x (this process's columns of the otherRows result columns by the partition rule),
/// row-major, becomes this process's block of a * b^T. Each element's sum is built by a chain
/// over the groups of processes: leaderOf gives each rank's group as its lowest rank (nullptr:
/// one group of every process). Inside a group the processes in rank order fold their columns
/// in as fold says; the groups' sums are then added in the order of their lowest ranks,
/// ((g0 + g1) + g2) ...; the last process of the last group sends the final sums to the block's
/// owner. A Gram product computes its lower triangle's tiles only and sends each also mirrored
/// to the owner of its rows' columns; each diagonal tile's upper triangle is its lower one's
/// mirror. Collective on comm, with plan made for the same operands; MPI failures go into
/// collective, and every request is completed before it returns.
void multiply(const product::Operands& operands, Plan& plan, Fold fold,
              const std::vector<int>* leaderOf, double* block, MPI_Comm comm,
              agreement::Collective& collective);

}  // namespace distributedresult

}  // namespace distmatrix
