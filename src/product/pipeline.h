#pragma once

// The transposed product with SumOrder::Ascending where the rows split of one node does not take
// it: running sums passed along in rank order, tile by tile, and the final sums round the ring of
// all processes. Internal: not installed. Relies on MPI's C interface.
#include <memory>
#include <vector>

#include <mpi.h>

#include "product/operands.h"

namespace distmatrix {

namespace agreement {
class Collective;
}

namespace pipeline {

/// Everything the pipeline works out and makes before the product's first message.
struct Plan {
    int m = 0;
    int n = 0;
    int depth = 0;
    // Processes 0 .. chain - 1 hold columns and pass the sums along; 0 for a result without
    // elements or operands without columns, where nothing is summed.
    int chain = 0;
    // The tiles: rowBands x colBands by the partition rule over the rows and over the columns,
    // the same cuts both ways for a square result (the Gram product's triangle needs them).
    int rowBands = 1;
    int colBands = 1;
    // A tile of the result in place, by its height and width being their band sizes' larger
    // (index 1) or smaller (index 0).
    MPI_Datatype tileTypes[2][2] = {{MPI_DATATYPE_NULL, MPI_DATATYPE_NULL},
                                    {MPI_DATATYPE_NULL, MPI_DATATYPE_NULL}};
    // Per tile: the running sums from the previous process and to the next one, and the final
    // sums around the ring of all processes.
    std::vector<MPI_Request> receives;
    std::vector<MPI_Request> sends;
    std::vector<MPI_Request> finalReceives;
    std::vector<MPI_Request> finalSends;

    Plan() = default;
    Plan(const Plan&) = delete;
    Plan& operator=(const Plan&) = delete;
    ~Plan() {
        for (auto& row : tileTypes) {
            for (MPI_Datatype& type : row) {
                if (type != MPI_DATATYPE_NULL) {
                    MPI_Type_free(&type);
                }
            }
        }
    }
};

/// The plan of the product of operands, whose gram flag it does not read: the tiles, their
/// datatypes and requests, and the dense product's buffer for a tile. Local, made in the first
/// step of the product, before its first message; throws std::bad_alloc, and std::runtime_error
/// when MPI cannot make a datatype.
std::unique_ptr<Plan> makePlan(const product::Operands& operands);

/// c, rows x otherRows and contiguous, becomes a * b^T with each element +0.0 plus its products
/// added in ascending column order: process 0 starts each tile over its own columns, each next
/// process that holds columns goes on over its own, and the last sends the final sums round the
/// ring of all processes. A Gram product passes the lower triangle's tiles only and mirrors them.
/// Collective on comm, with plan made for the same operands; MPI failures go into collective, and
/// the requests still pending are completed before it returns.
void multiply(const product::Operands& operands, Plan& plan, double* c, MPI_Comm comm,
              agreement::Collective& collective);

}  // namespace pipeline

}  // namespace distmatrix
