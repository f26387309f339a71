#pragma once

// Which path the transposed product takes on a communicator, from its node context and the shape:
// the same choice on every process. Internal: not installed.
#include "product/node.h"

namespace distmatrix {

namespace product {

/// The ways of the transposed product on more than one process.
enum class Path { Rows, Shared, Allreduce, Pipeline };

/// The way a rows x depth times depth x otherRows product goes on node's communicator: on one
/// node, the rows split when the order asks for whole sums (ascending) or the shape makes it pay;
/// else the ascending order's pipeline, or the partial products' reduction.
Path choosePath(const node::Context& node, int rows, int otherRows, int depth, bool ascending,
                bool gram);

/// The path's name as productPath gives it: "rows", "shared", "allreduce" or "pipeline".
const char* pathName(Path path);

}  // namespace product

}  // namespace distmatrix
