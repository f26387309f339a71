// The transposed product left distributed by the result's column blocks: running sums passed
// along a chain of the processes, tile by tile, and each tile's final sums sent to the owner of
// its columns. Relies on MPI's C interface, the agreement, the partition rule and the dense
// product.
#include "product/distributedresult.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <vector>

#include <mpi.h>

#include "agreement.h"
#include "dense/product.h"
#include "partition.h"
#include "product/tiles.h"
#include "product/triangle.h"

namespace distmatrix {

namespace distributedresult {

namespace {

// The tiles' side is the pipeline's (product/tiles.h).
using tiles::leastTileSide;
using tiles::mostBands;

// Tiles whose running sums are asked for ahead of the one computed, and slots of each kind of
// tile buffer: those, the one computed, and the one before it still being sent. A sender waits
// for its send only two tiles later, by when its receiver has long posted the receive.
constexpr int lookahead = 2;
constexpr int slots = lookahead + 2;
// The message tags: running sums along a group, the sums of a group to the next group's last
// process, final sums to the owner of the tile's columns, and mirrored to that of its rows.
constexpr int runningTag = 31;
constexpr int totalTag = 32;
constexpr int finalTag = 33;
constexpr int mirroredTag = 34;

// Pieces of extent for tiles of about side, at least one and at most extent / leastTileSide.
int piecesOf(int extent, double side) {
    const int most = std::max(1, extent / leastTileSide);
    const long long rounded = std::llround(extent / side);
    return static_cast<int>(std::clamp<long long>(rounded, 1, most));
}

// The cuts of [first, first + extent) into pieces by the partition rule, after cuts' last.
void appendCuts(std::vector<int>& cuts, int first, int extent, int pieces) {
    for (int q = 1; q <= pieces; ++q) {
        cuts.push_back(first + partition::blockStart(extent, pieces, q - 1) +
                       partition::blockCount(extent, pieces, q - 1));
    }
}

int largestBand(const std::vector<int>& cuts) {
    int largest = 0;
    for (std::size_t b = 1; b < cuts.size(); ++b) {
        largest = std::max(largest, cuts[b] - cuts[b - 1]);
    }
    return largest;
}

// Where this process stands in the chain of its product.
struct Roles {
    int previousMember = -1;     // the process before it in its group, which sends it the sums
    int nextMember = -1;         // the one after it, to which it sends them
    int previousGroupLast = -1;  // for a group's last process: the previous group's last
    int nextGroupLast = -1;      // and the next group's last
    bool finisher = false;       // the last process of the last group
    int finisherRank = -1;       // which process that is
};

Roles rolesOf(int rank, int processes, const std::vector<int>* leaderOf) {
    Roles roles;
    if (leaderOf == nullptr) {
        roles.previousMember = rank - 1;
        roles.nextMember = rank + 1 < processes ? rank + 1 : -1;
        roles.finisher = roles.nextMember < 0;
        roles.finisherRank = processes - 1;
        return roles;
    }
    const std::vector<int>& leader = *leaderOf;
    const int mine = leader[rank];
    // The last process of the group of the highest lowest rank finishes every sum.
    int lastLeader = 0;
    for (int p = 0; p < processes; ++p) {
        lastLeader = std::max(lastLeader, leader[p]);
    }
    for (int p = 0; p < processes; ++p) {
        if (leader[p] == lastLeader) {
            roles.finisherRank = p;
        }
    }
    for (int p = 0; p < processes; ++p) {
        if (leader[p] == mine && p < rank) {
            roles.previousMember = p;
        }
        if (leader[p] == mine && p > rank && roles.nextMember < 0) {
            roles.nextMember = p;
        }
    }
    if (roles.nextMember >= 0) {
        return roles;
    }
    // The neighbouring groups by their lowest ranks, and their last processes.
    int previousLeader = -1;
    int nextLeader = -1;
    for (int p = 0; p < processes; ++p) {
        if (leader[p] < mine) {
            previousLeader = std::max(previousLeader, leader[p]);
        }
        if (leader[p] > mine && (nextLeader < 0 || leader[p] < nextLeader)) {
            nextLeader = leader[p];
        }
    }
    for (int p = 0; p < processes; ++p) {
        if (previousLeader >= 0 && leader[p] == previousLeader) {
            roles.previousGroupLast = p;
        }
        if (nextLeader >= 0 && leader[p] == nextLeader) {
            roles.nextGroupLast = p;
        }
    }
    roles.finisher = rank == roles.finisherRank;
    return roles;
}

}  // namespace

Plan::~Plan() {
    for (PieceType& piece : pieceTypes) {
        if (piece.type != MPI_DATATYPE_NULL) {
            MPI_Type_free(&piece.type);
        }
    }
}

std::unique_ptr<Plan> makePlan(const product::Operands& operands) {
    auto plan = std::make_unique<Plan>();
    const int m = operands.rows;
    const int n = operands.otherRows;
    const int processes = operands.processes;
    const int rank = operands.rank;
    plan->m = m;
    plan->n = n;
    plan->depth = operands.cols;
    plan->blockCols = partition::blockCount(n, processes, rank);
    // The kernel, chosen (or refused) whatever the shape, as by every product.
    dense::blockDepth();
    if (static_cast<long long>(m) * n == 0 || operands.cols == 0) {
        return plan;
    }

    // Tiles of about side, no more than mostBands across either dimension.
    const double chainLength = std::max(1, processes - 1);
    const double side =
        std::max({tiles::modelSide(m, n, chainLength), static_cast<double>(leastTileSide),
                  n / double{mostBands}, m / double{mostBands}});
    // The columns by the blocks, each block in pieces; a square result's rows alike.
    plan->colCuts.push_back(0);
    for (int p = 0; p < processes; ++p) {
        const int count = partition::blockCount(n, processes, p);
        if (count > 0) {
            const int pieces = piecesOf(count, side);
            appendCuts(plan->colCuts, partition::blockStart(n, processes, p), count, pieces);
            plan->colOwner.insert(plan->colOwner.end(), static_cast<std::size_t>(pieces), p);
        }
    }
    if (m == n) {
        plan->rowCuts = plan->colCuts;
        plan->rowOwner = plan->colOwner;
    } else {
        plan->rowCuts.push_back(0);
        appendCuts(plan->rowCuts, 0, m, piecesOf(m, side));
    }

    // The tile buffers and the requests.
    const int tileRows = largestBand(plan->rowCuts);
    const int tileCols = largestBand(plan->colCuts);
    const std::size_t tileElements = static_cast<std::size_t>(tileRows) * tileCols;
    plan->running.assign(slots, std::vector<double>(tileElements));
    plan->previousTotals.assign(slots, std::vector<double>(tileElements));
    plan->partial.assign(tileElements, 0.0);
    plan->mirrored.assign(slots, std::vector<double>(tileElements));
    plan->receives.assign(slots, MPI_REQUEST_NULL);
    plan->sends.assign(slots, MPI_REQUEST_NULL);
    plan->totalReceives.assign(slots, MPI_REQUEST_NULL);
    plan->finalSends.assign(2 * slots, MPI_REQUEST_NULL);

    // The pieces of this block: every tile of its column bands, and of a square result the mirror
    // of every tile of its row bands, each laid in the block by a datatype of its shape.
    const int rowBands = static_cast<int>(plan->rowCuts.size()) - 1;
    const int colBands = static_cast<int>(plan->colCuts.size()) - 1;
    std::size_t pieces = 0;
    const auto needType = [&](int rows, int cols) {
        for (const Plan::PieceType& piece : plan->pieceTypes) {
            if (piece.rows == rows && piece.cols == cols) {
                return;
            }
        }
        plan->pieceTypes.push_back({rows, cols, MPI_DATATYPE_NULL});
        MPI_Datatype& type = plan->pieceTypes.back().type;
        agreement::checkMpi(MPI_Type_vector(rows, cols, plan->blockCols, MPI_DOUBLE, &type),
                            "MPI_Type_vector");
        agreement::checkMpi(MPI_Type_commit(&type), "MPI_Type_commit");
    };
    for (int cb = 0; cb < colBands; ++cb) {
        if (plan->colOwner[cb] != rank) {
            continue;
        }
        const int cols = plan->colCuts[cb + 1] - plan->colCuts[cb];
        for (int rb = 0; rb < rowBands; ++rb) {
            needType(plan->rowCuts[rb + 1] - plan->rowCuts[rb], cols);
            ++pieces;
            if (m == n) {
                // The mirror of tile (cb, rb): rb's columns as rows, this band's as columns.
                needType(plan->colCuts[rb + 1] - plan->colCuts[rb], cols);
                ++pieces;
            }
        }
    }
    plan->finalReceives.assign(pieces, MPI_REQUEST_NULL);
    dense::prepare(tileRows, tileCols, operands.localCols);
    return plan;
}

namespace {

MPI_Datatype typeOf(const Plan& plan, int rows, int cols) {
    for (const Plan::PieceType& piece : plan.pieceTypes) {
        if (piece.rows == rows && piece.cols == cols) {
            return piece.type;
        }
    }
    return MPI_DATATYPE_NULL;
}

}  // namespace

void multiply(const product::Operands& operands, Plan& plan, Fold fold,
              const std::vector<int>* leaderOf, double* block, MPI_Comm comm,
              agreement::Collective& collective) {
    const int m = plan.m;
    const int n = plan.n;
    const int rank = operands.rank;
    const int localCols = operands.localCols;
    const int blockCols = plan.blockCols;
    const int blockStart = partition::blockStart(n, operands.processes, rank);
    // A result without elements needs no communication; without columns every element is +0.0.
    if (static_cast<long long>(m) * n == 0 || plan.depth == 0) {
        std::fill(block, block + static_cast<std::ptrdiff_t>(m) * blockCols, 0.0);
        return;
    }
    const bool gram = operands.gram;
    const Roles roles = rolesOf(rank, operands.processes, leaderOf);
    const int rowBands = static_cast<int>(plan.rowCuts.size()) - 1;
    const int colBands = static_cast<int>(plan.colCuts.size()) - 1;

    // The tiles in the order every process takes them, row band by row band; of a Gram product
    // only those on and below the diagonal.
    struct Tile {
        int rowBand, colBand, firstRow, rows, firstCol, cols;
    };
    const auto tileOf = [&](int rowBand, int colBand) {
        return Tile{rowBand,
                    colBand,
                    plan.rowCuts[rowBand],
                    plan.rowCuts[rowBand + 1] - plan.rowCuts[rowBand],
                    plan.colCuts[colBand],
                    plan.colCuts[colBand + 1] - plan.colCuts[colBand]};
    };
    const auto bandsOfRow = [&](int rowBand) { return gram ? rowBand + 1 : colBands; };
    const auto inBlock = [&](int row, int globalCol) {
        return block + static_cast<std::ptrdiff_t>(row) * blockCols + (globalCol - blockStart);
    };

    // Every final sum this process owns, straight into its place in the block, in the order the
    // finisher sends them; the finisher places its own.
    std::size_t posted = 0;
    if (!roles.finisher) {
        for (int rb = 0; rb < rowBands; ++rb) {
            for (int cb = 0; cb < bandsOfRow(rb); ++cb) {
                const Tile tile = tileOf(rb, cb);
                if (plan.colOwner[cb] == rank) {
                    collective.call(
                        MPI_Irecv(inBlock(tile.firstRow, tile.firstCol), 1,
                                  typeOf(plan, tile.rows, tile.cols), roles.finisherRank, finalTag,
                                  comm, &plan.finalReceives[posted]),
                        "MPI_Irecv");
                    ++posted;
                }
                if (gram && rb != cb && plan.rowOwner[rb] == rank) {
                    collective.call(
                        MPI_Irecv(inBlock(tile.firstCol, tile.firstRow), 1,
                                  typeOf(plan, tile.cols, tile.rows), roles.finisherRank,
                                  mirroredTag, comm, &plan.finalReceives[posted]),
                        "MPI_Irecv");
                    ++posted;
                }
            }
        }
    }

    // The running sums of a tile from the previous process of the group, and for a group's last
    // process the previous group's sums, into the tile's slot once its last sends are done.
    const auto receiveInto = [&](const Tile& tile, int slot) {
        const int count = tile.rows * tile.cols;
        collective.call(MPI_Wait(&plan.sends[slot], MPI_STATUS_IGNORE), "MPI_Wait");
        collective.call(MPI_Wait(&plan.finalSends[2 * slot], MPI_STATUS_IGNORE), "MPI_Wait");
        if (roles.previousMember >= 0) {
            collective.call(MPI_Irecv(plan.running[slot].data(), count, MPI_DOUBLE,
                                      roles.previousMember, runningTag, comm, &plan.receives[slot]),
                            "MPI_Irecv");
        }
        if (roles.previousGroupLast >= 0) {
            collective.call(
                MPI_Irecv(plan.previousTotals[slot].data(), count, MPI_DOUBLE,
                          roles.previousGroupLast, totalTag, comm, &plan.totalReceives[slot]),
                "MPI_Irecv");
        }
    };

    // Lets MPI move the messages in flight, which it does only within a call into it.
    const auto progress = [&] {
        int done = 0;
        collective.call(MPI_Testall(slots, plan.sends.data(), &done, MPI_STATUSES_IGNORE),
                        "MPI_Testall");
        collective.call(MPI_Testall(2 * slots, plan.finalSends.data(), &done, MPI_STATUSES_IGNORE),
                        "MPI_Testall");
    };

    // This process's columns of the tile, from +0.0 (start Zero) or onto the sums in c (start
    // Accumulate); of a Gram product's diagonal tile only the register tiles that reach its lower
    // triangle: the others are mirrored at the end. The columns go in chunks of whole inner blocks
    // of the kernel, which adds them as one call would, with MPI's progress between them.
    const double* const a = operands.block;
    const double* const b = operands.otherBlock;
    const auto compute = [&](const Tile& tile, double* c, dense::Start start) {
        if (localCols == 0) {
            if (start == dense::Start::Zero) {
                std::fill(c, c + static_cast<std::ptrdiff_t>(tile.rows) * tile.cols, 0.0);
            }
            return;
        }
        const int chunk = tiles::progressChunk(tile.rows, tile.cols, localCols);
        const long long lowerOffset = gram && tile.rowBand == tile.colBand ? 0 : dense::everyTile;
        for (int k0 = 0; k0 < localCols; k0 += chunk) {
            const int kc = std::min(chunk, localCols - k0);
            const double* const aRows =
                a + static_cast<std::ptrdiff_t>(tile.firstRow) * localCols + k0;
            const double* const bRows =
                b + static_cast<std::ptrdiff_t>(tile.firstCol) * localCols + k0;
            dense::multiply(tile.rows, tile.cols, kc, aRows, localCols, bRows, 1, localCols, c,
                            tile.cols, k0 == 0 ? start : dense::Start::Accumulate, lowerOffset);
            progress();
        }
    };

    // The finisher's final sums of a tile: to the owner of its columns, and of a Gram product's
    // tile below the diagonal mirrored to the owner of its rows; its own into its block.
    const auto deliver = [&](const Tile& tile, int slot) {
        const double* const sums = plan.running[slot].data();
        const int owner = plan.colOwner[tile.colBand];
        if (owner == rank) {
            for (int i = 0; i < tile.rows; ++i) {
                std::copy(sums + static_cast<std::ptrdiff_t>(i) * tile.cols,
                          sums + static_cast<std::ptrdiff_t>(i + 1) * tile.cols,
                          inBlock(tile.firstRow + i, tile.firstCol));
            }
        } else {
            collective.call(MPI_Isend(sums, tile.rows * tile.cols, MPI_DOUBLE, owner, finalTag,
                                      comm, &plan.finalSends[2 * slot]),
                            "MPI_Isend");
        }
        if (!gram || tile.rowBand == tile.colBand) {
            return;
        }
        const int mirrorOwner = plan.rowOwner[tile.rowBand];
        collective.call(MPI_Wait(&plan.finalSends[2 * slot + 1], MPI_STATUS_IGNORE), "MPI_Wait");
        double* const mirrored =
            mirrorOwner == rank ? nullptr : plan.mirrored[static_cast<std::size_t>(slot)].data();
        for (int j = 0; j < tile.cols; ++j) {
            double* const to = mirrored != nullptr
                                   ? mirrored + static_cast<std::ptrdiff_t>(j) * tile.rows
                                   : inBlock(tile.firstCol + j, tile.firstRow);
            for (int i = 0; i < tile.rows; ++i) {
                to[i] = sums[static_cast<std::ptrdiff_t>(i) * tile.cols + j];
            }
        }
        if (mirrored != nullptr) {
            collective.call(MPI_Isend(mirrored, tile.rows * tile.cols, MPI_DOUBLE, mirrorOwner,
                                      mirroredTag, comm, &plan.finalSends[2 * slot + 1]),
                            "MPI_Isend");
        }
    };

    // Each tile in turn: the group's sums so far, or none on its first process, with this
    // process's columns folded in; on a group's last process the previous groups' sums before
    // them; then on to the next process of the group, to the next group's last process, or from
    // the finisher to the owners.
    const int tileCount = gram ? rowBands * (rowBands + 1) / 2 : rowBands * colBands;
    const auto tileAt = [&](int index) {
        if (!gram) {
            return tileOf(index / colBands, index % colBands);
        }
        const auto rowBand = static_cast<int>(product::triangleRow(index));
        return tileOf(rowBand, index - rowBand * (rowBand + 1) / 2);
    };
    for (int index = 0; index < std::min(lookahead, tileCount); ++index) {
        receiveInto(tileAt(index), index % slots);
    }
    for (int index = 0; index < tileCount; ++index) {
        const Tile tile = tileAt(index);
        const int slot = index % slots;
        if (index + lookahead < tileCount) {
            receiveInto(tileAt(index + lookahead), (index + lookahead) % slots);
        }
        double* const sums = plan.running[slot].data();
        const std::size_t count = static_cast<std::size_t>(tile.rows) * tile.cols;
        if (roles.previousMember < 0) {
            compute(tile, sums, dense::Start::Zero);
        } else if (fold == Fold::Continue) {
            collective.call(MPI_Wait(&plan.receives[slot], MPI_STATUS_IGNORE), "MPI_Wait");
            compute(tile, sums, dense::Start::Accumulate);
        } else {
            // The partial first, while the running sums may still be on their way.
            double* const partial = plan.partial.data();
            compute(tile, partial, dense::Start::Zero);
            collective.call(MPI_Wait(&plan.receives[slot], MPI_STATUS_IGNORE), "MPI_Wait");
            for (std::size_t e = 0; e < count; ++e) {
                sums[e] += partial[e];
            }
        }
        if (roles.previousGroupLast >= 0) {
            collective.call(MPI_Wait(&plan.totalReceives[slot], MPI_STATUS_IGNORE), "MPI_Wait");
            const double* const before = plan.previousTotals[slot].data();
            for (std::size_t e = 0; e < count; ++e) {
                sums[e] = before[e] + sums[e];
            }
        }
        if (roles.nextMember >= 0 || roles.nextGroupLast >= 0) {
            const bool inGroup = roles.nextMember >= 0;
            collective.call(MPI_Isend(sums, static_cast<int>(count), MPI_DOUBLE,
                                      inGroup ? roles.nextMember : roles.nextGroupLast,
                                      inGroup ? runningTag : totalTag, comm, &plan.sends[slot]),
                            "MPI_Isend");
        } else {
            deliver(tile, slot);
        }
    }

    // Every send done and every final sum here.
    collective.call(MPI_Waitall(slots, plan.sends.data(), MPI_STATUSES_IGNORE), "MPI_Waitall");
    collective.call(MPI_Waitall(2 * slots, plan.finalSends.data(), MPI_STATUSES_IGNORE),
                    "MPI_Waitall");
    collective.call(
        MPI_Waitall(static_cast<int>(posted), plan.finalReceives.data(), MPI_STATUSES_IGNORE),
        "MPI_Waitall");

    // A Gram product's diagonal tiles in this block: their upper triangles mirror the lower.
    if (gram) {
        for (int cb = 0; cb < colBands; ++cb) {
            if (plan.colOwner[cb] != rank) {
                continue;
            }
            for (int i = plan.colCuts[cb]; i < plan.colCuts[cb + 1]; ++i) {
                for (int j = i + 1; j < plan.colCuts[cb + 1]; ++j) {
                    *inBlock(i, j) = *inBlock(j, i);
                }
            }
        }
    }
}

}  // namespace distributedresult

}  // namespace distmatrix
