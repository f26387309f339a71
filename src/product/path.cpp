// The choice of the transposed product's path. Relies on the rows split's cost model.
#include "product/path.h"

#include <climits>

#include "product/rowsplit.h"

namespace distmatrix {

namespace product {

Path choosePath(const node::Context& node, int rows, int otherRows, int depth, bool ascending,
                bool gram) {
    if (node.reduction != node::Reduction::SharedWindow) {
        return ascending ? Path::Pipeline : Path::Allreduce;
    }
    // The shared copies' row length, a little over depth, must stay an int. On one node the
    // ascending order always takes the rows split, which sums in its order with one copy of the
    // operands for the node (docs/product.md has the measurements against the pipeline). Across
    // nodes the rows split makes each node's sum, in ascending column order, which only the
    // partial sums' order allows.
    if (static_cast<long long>(rows) * otherRows > 0 && depth <= INT_MAX - 16 &&
        (ascending ? !node.acrossNodes
                   : rowsplit::pays(rows, otherRows, depth, node.smallestNode, gram))) {
        return Path::Rows;
    }
    return ascending ? Path::Pipeline : Path::Shared;
}

const char* pathName(Path path) {
    switch (path) {
        case Path::Rows:
            return "rows";
        case Path::Shared:
            return "shared";
        case Path::Allreduce:
            return "allreduce";
        case Path::Pipeline:
            break;
    }
    return "pipeline";
}

}  // namespace product

}  // namespace distmatrix
