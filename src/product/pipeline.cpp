// The transposed product with SumOrder::Ascending where the rows split of one node does not take
// it: running sums passed along in rank order. The result is cut into tiles; process 0 starts
// each tile from +0.0 with its own columns, every next process continues it with its own, and the
// last process that holds columns holds each element's sum over all columns in ascending order,
// which it then gives to all. Relies on MPI's C interface, the partition rule, the Gram
// triangle's mirror and the dense product.
#include "product/pipeline.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include <mpi.h>

#include "agreement.h"
#include "dense/product.h"
#include "partition.h"
#include "product/tiles.h"
#include "product/triangle.h"

namespace distmatrix {

namespace pipeline {

namespace {

using tiles::leastTileSide;
using tiles::mostBands;

// Bands of a dimension of extent rows or columns, for tiles of about side.
int bandsOf(int extent, double side) {
    const int most = std::max(1, std::min(mostBands, extent / leastTileSide));
    const long long rounded = std::llround(extent / std::max<double>(side, leastTileSide));
    return static_cast<int>(std::clamp<long long>(rounded, 1, most));
}

// The message tags of the tiles' running sums and final sums; the tiles between two processes
// arrive in the order sent.
constexpr int tileTag = 21;
constexpr int finalTag = 22;

}  // namespace

std::unique_ptr<Plan> makePlan(const product::Operands& operands) {
    auto plan = std::make_unique<Plan>();
    const int m = operands.rows;
    const int n = operands.otherRows;
    const int depth = operands.cols;
    plan->m = m;
    plan->n = n;
    plan->depth = depth;
    if (static_cast<long long>(m) * n == 0 || depth == 0) {
        return plan;
    }
    plan->chain = std::min(operands.processes, depth);

    // Square tiles, the same cuts both ways for a square result.
    const double side = plan->chain > 1 ? tiles::modelSide(m, n, plan->chain - 1)
                                        : static_cast<double>(std::max(m, n));
    plan->rowBands = bandsOf(m, side);
    plan->colBands = m == n ? plan->rowBands : bandsOf(n, side);

    // The tiles' datatypes: h rows of w elements, n apart, for each height and width of a band.
    const int rowBase = m / plan->rowBands;
    const int colBase = n / plan->colBands;
    for (int taller = 0; taller < 2; ++taller) {
        for (int wider = 0; wider < 2; ++wider) {
            const int h = rowBase + taller;
            const int w = colBase + wider;
            if (h == 0 || w == 0 || h > m || w > n) {
                continue;
            }
            MPI_Datatype& type = plan->tileTypes[taller][wider];
            agreement::checkMpi(MPI_Type_vector(h, w, n, MPI_DOUBLE, &type), "MPI_Type_vector");
            agreement::checkMpi(MPI_Type_commit(&type), "MPI_Type_commit");
        }
    }
    const std::size_t tiles = static_cast<std::size_t>(plan->rowBands) * plan->colBands;
    plan->receives.assign(tiles, MPI_REQUEST_NULL);
    plan->sends.assign(tiles, MPI_REQUEST_NULL);
    plan->finalReceives.assign(tiles, MPI_REQUEST_NULL);
    plan->finalSends.assign(tiles, MPI_REQUEST_NULL);
    dense::prepare(std::min(m, rowBase + 1), std::min(n, colBase + 1), operands.localCols);
    return plan;
}

namespace {

// Completes whatever request is still pending when the pipeline is left early: the receives are
// cancelled, the sends finish into the receives that the next process posted ahead.
class PendingRequests {
public:
    PendingRequests(std::vector<MPI_Request>& receiving, std::vector<MPI_Request>& sending,
                    std::vector<MPI_Request>& finalReceiving,
                    std::vector<MPI_Request>& finalSending)
        : receives{&receiving, &finalReceiving}, sends{&sending, &finalSending} {}
    PendingRequests(const PendingRequests&) = delete;
    PendingRequests& operator=(const PendingRequests&) = delete;
    ~PendingRequests() {
        for (std::vector<MPI_Request>* requests : receives) {
            for (MPI_Request& request : *requests) {
                if (request != MPI_REQUEST_NULL) {
                    MPI_Cancel(&request);
                    MPI_Wait(&request, MPI_STATUS_IGNORE);
                }
            }
        }
        for (std::vector<MPI_Request>* requests : sends) {
            for (MPI_Request& request : *requests) {
                if (request != MPI_REQUEST_NULL) {
                    MPI_Wait(&request, MPI_STATUS_IGNORE);
                }
            }
        }
    }

private:
    std::vector<MPI_Request>* receives[2];
    std::vector<MPI_Request>* sends[2];
};

}  // namespace

void multiply(const product::Operands& operands, Plan& plan, double* c, MPI_Comm comm,
              agreement::Collective& collective) {
    const int m = plan.m;
    const int n = plan.n;
    // A result without elements needs no communication; without columns every element is +0.0.
    if (plan.chain == 0) {
        std::fill(c, c + static_cast<std::ptrdiff_t>(m) * n, 0.0);
        return;
    }
    const int rank = operands.rank;
    const int numProcs = operands.processes;
    const int localCols = operands.localCols;
    const bool gram = operands.gram;
    const int last = plan.chain - 1;
    const bool inChain = rank < plan.chain;

    // The tiles in the order every process takes them, row band by row band; of a Gram product
    // only those on and below the diagonal.
    struct Tile {
        int firstRow, rows, firstCol, cols;
        MPI_Datatype type;
    };
    const int rowBase = m / plan.rowBands;
    const int colBase = n / plan.colBands;
    const auto tileAt = [&](int rowBand, int colBand) {
        const int rows = partition::blockCount(m, plan.rowBands, rowBand);
        const int cols = partition::blockCount(n, plan.colBands, colBand);
        return Tile{partition::blockStart(m, plan.rowBands, rowBand), rows,
                    partition::blockStart(n, plan.colBands, colBand), cols,
                    plan.tileTypes[rows - rowBase][cols - colBase]};
    };
    const auto at = [&](const Tile& tile) {
        return c + static_cast<std::ptrdiff_t>(tile.firstRow) * n + tile.firstCol;
    };

    // Tile t of the order above.
    const auto tileOf = [&](int t) {
        if (!gram) {
            return tileAt(t / plan.colBands, t % plan.colBands);
        }
        const auto r = static_cast<int>(product::triangleRow(t));
        return tileAt(r, t - r * (r + 1) / 2);
    };
    const int tileCount =
        gram ? plan.rowBands * (plan.rowBands + 1) / 2 : plan.rowBands * plan.colBands;

    // The final sums of each tile go on from the last process around the ring of all processes,
    // last + 1, ..., P - 1, 0, ..., last - 1, each process passing them to the next, so that the
    // result spreads while the chain still computes and every link carries it once. A process of
    // the chain receives a tile's final sums in the place of its running sums, once it has sent
    // those on.
    const int previous = (rank + numProcs - 1) % numProcs;
    const int next = (rank + 1) % numProcs;
    const bool passesOn = rank != last && next != last;
    PendingRequests pending(plan.receives, plan.sends, plan.finalReceives, plan.finalSends);
    int sent = 0;          // tiles whose running sums went to the next process
    int sendsDone = 0;     // the sends of running sums before it are done
    int finalsPosted = 0;  // tiles whose final sums this process asked for
    int finalsDone = 0;    // the final sums before it are here, and passed on where they go on
    int finalsSent = 0;    // tiles whose final sums went to the next process
    int receivesDone = 0;  // the receives of running sums before it are done
    const auto postFinal = [&] {
        const Tile tile = tileOf(finalsPosted);
        collective.call(MPI_Irecv(at(tile), 1, tile.type, previous, finalTag, comm,
                                  &plan.finalReceives[finalsPosted]),
                        "MPI_Irecv");
        ++finalsPosted;
    };
    const auto sendFinal = [&](int index) {
        const Tile tile = tileOf(index);
        collective.call(
            MPI_Isend(at(tile), 1, tile.type, next, finalTag, comm, &plan.finalSends[index]),
            "MPI_Isend");
        finalsSent = index + 1;
    };
    // Where a request is done, what follows from it: a tile sent on makes room for its final
    // sums, final sums that arrived go on round the ring. A test of a request not yet done drives
    // MPI's progress, which moves every message in flight (without a call into MPI a tile neither
    // leaves nor arrives); a test of one that is done returns at once, so each test starts at the
    // first request not known to be done. With wait, blocks on that first request instead.
    const auto progress = [&](bool wait) {
        const auto settle = [&](MPI_Request& request) {
            int done = 0;
            if (wait) {
                collective.call(MPI_Wait(&request, MPI_STATUS_IGNORE), "MPI_Wait");
                done = 1;
            } else {
                collective.call(MPI_Test(&request, &done, MPI_STATUS_IGNORE), "MPI_Test");
            }
            return done != 0;
        };
        if (sendsDone < sent && settle(plan.sends[sendsDone])) {
            ++sendsDone;
            postFinal();
            return true;
        }
        if (finalsDone < finalsPosted && settle(plan.finalReceives[finalsDone])) {
            if (passesOn) {
                sendFinal(finalsDone);
            }
            ++finalsDone;
            return true;
        }
        if (rank > 0 && inChain && receivesDone < tileCount &&
            settle(plan.receives[receivesDone])) {
            ++receivesDone;
            return true;
        }
        // Nothing to follow from the sends of final sums: the newest one stands for MPI's
        // progress, and at the end for all of them.
        if (finalsSent > 0) {
            settle(plan.finalSends[finalsSent - 1]);
        }
        return false;
    };
    const auto moveTiles = [&] {
        while (progress(false)) {
        }
    };

    // A process outside the chain holds no columns: it only passes the final sums on.
    if (!inChain) {
        while (finalsPosted < tileCount) {
            postFinal();
        }
    }
    if (inChain) {
        // Every tile's running sum from the previous process, straight into its place.
        if (rank > 0) {
            for (int index = 0; index < tileCount; ++index) {
                const Tile tile = tileOf(index);
                collective.call(MPI_Irecv(at(tile), 1, tile.type, rank - 1, tileTag, comm,
                                          &plan.receives[index]),
                                "MPI_Irecv");
            }
        }
        // Each tile in turn: its sum so far, or +0.0 on the first process, continued over this
        // process's columns in ascending order, then handed on. The columns go in chunks of whole
        // inner blocks of the kernel, which adds them as one call would; after every chunk and
        // every send the tiles in flight move on.
        const double* const a = operands.block;
        const double* const b = operands.otherBlock;
        for (int index = 0; index < tileCount; ++index) {
            const Tile tile = tileOf(index);
            double* const cTile = at(tile);
            if (rank == 0) {
                for (int i = 0; i < tile.rows; ++i) {
                    std::fill(cTile + static_cast<std::ptrdiff_t>(i) * n,
                              cTile + static_cast<std::ptrdiff_t>(i) * n + tile.cols, 0.0);
                }
            } else {
                collective.call(MPI_Wait(&plan.receives[index], MPI_STATUS_IGNORE), "MPI_Wait");
                receivesDone = std::max(receivesDone, index + 1);
            }
            const int chunk = tiles::progressChunk(tile.rows, tile.cols, localCols);
            for (int k0 = 0; k0 < localCols; k0 += chunk) {
                const int kc = std::min(chunk, localCols - k0);
                const double* const aRows =
                    a + static_cast<std::ptrdiff_t>(tile.firstRow) * localCols + k0;
                const double* const bRows =
                    b + static_cast<std::ptrdiff_t>(tile.firstCol) * localCols + k0;
                if (gram && tile.firstRow == tile.firstCol) {
                    // Of a diagonal tile only the register tiles that reach its lower triangle:
                    // the others are mirrored at the end.
                    dense::multiply(tile.rows, tile.cols, kc, aRows, localCols, bRows, 1, localCols,
                                    cTile, n, dense::Start::Accumulate, 0);
                } else {
                    dense::multiply(tile.rows, tile.cols, kc, aRows, localCols, bRows, 1, localCols,
                                    cTile, n, dense::Start::Accumulate);
                }
                if (k0 + kc < localCols) {
                    moveTiles();
                }
            }
            if (rank < last) {
                collective.call(
                    MPI_Isend(cTile, 1, tile.type, rank + 1, tileTag, comm, &plan.sends[index]),
                    "MPI_Isend");
                sent = index + 1;
            } else {
                sendFinal(index);
            }
            moveTiles();
        }
    }
    // Then every tile's final sums, here and passed on: each wait is on a request whose
    // counterpart is posted or will be.
    while (progress(true)) {
    }
    collective.call(MPI_Waitall(tileCount, plan.finalSends.data(), MPI_STATUSES_IGNORE),
                    "MPI_Waitall");
    // A Gram product's upper triangle is the mirror of its lower one.
    if (gram) {
        product::mirrorUpper(c, n, 0, n);
    }
}

}  // namespace pipeline

}  // namespace distmatrix
