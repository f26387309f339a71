// The partial products' sum in rank order through the node's window of segments. Relies on MPI's
// C interface, the agreement, the node's ranks, the shared window, the Gram triangle and the dense
// product.
#include "product/windowsum.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <mpi.h>

#include "agreement.h"
#include "dense/product.h"
#include "product/triangle.h"

namespace distmatrix {

namespace windowsum {

namespace {

// The bytes of a window of count doubles per process on a node of nodeSize: each segment starts
// on its own page.
std::uint64_t windowBytes(std::size_t count, int nodeSize) {
    return sharedwindow::saturated(static_cast<std::uint64_t>(nodeSize),
                                   sharedwindow::saturated(count, sizeof(double), 8192), 0);
}

// Makes every segment hold at least count doubles, reallocating the window when it is smaller.
// false, on every process, when a window could not be had: node has then fallen back to
// MPI_Allreduce for good, with the first refusing process's reason.
bool reserve(Window& window, std::size_t count, node::Context& node, MPI_Comm comm,
             agreement::Collective& collective) {
    if (count <= window.shared.capacity) {
        return true;
    }
    sharedwindow::release(window.shared, &collective);
    window.segments.clear();
    std::string reason;
    const bool fits = sharedwindow::fits(windowBytes(count, node.nodeSize), reason);
    // Where the segments lie, and the leaders' buffer; out of memory for them is as a window not
    // had.
    const auto bookkeeping = [&](MPI_Win made) -> const char* {
        try {
            window.segments.assign(static_cast<std::size_t>(node.nodeSize), nullptr);
        } catch (...) {
            return "no memory for the window's bookkeeping";
        }
        for (int p = 0; p < node.nodeSize; ++p) {
            MPI_Aint bytes = 0;
            int unit = 0;
            void* segment = nullptr;
            if (MPI_Win_shared_query(made, p, &bytes, &unit, &segment) != MPI_SUCCESS) {
                return "MPI_Win_allocate_shared failed";
            }
            window.segments[p] = static_cast<double*>(segment);
        }
        return node::reserveExchange(node, count) ? nullptr
                                                  : "no memory for the window's bookkeeping";
    };
    sharedwindow::Refusal refusal;
    if (!sharedwindow::allocate(comm, node.nodeComm, fits, reason.c_str(), count * sizeof(double),
                                true, bookkeeping, window.shared.handle, refusal, collective)) {
        window.segments.clear();
        node::fallBack(node, refusal.rank, refusal.reason, comm, collective);
        return false;
    }
    window.shared.capacity = count;
    return true;
}

}  // namespace

void reserveSetUp(Window& window, int size) {
    window.segments.reserve(static_cast<std::size_t>(size));
    window.terms.reserve(static_cast<std::size_t>(size));
}

void release(Window& window) {
    sharedwindow::release(window.shared, nullptr);
    window.segments.clear();
}

bool multiply(const product::Operands& operands, double* c, node::Context& node, Window& window,
              MPI_Comm comm, agreement::Collective& collective) {
    const int m = operands.rows;
    const int n = operands.otherRows;
    const int k = operands.localCols;
    const std::size_t elements = static_cast<std::size_t>(m) * n;
    if (elements == 0) {
        return true;
    }
    if (!reserve(window, elements, node, comm, collective)) {
        return false;
    }
    const std::vector<double*>& segments = window.segments;
    const auto synchronise = [&] {
        sharedwindow::synchronise(window.shared.handle, node.nodeComm, collective);
    };

    // This process's partial product straight into its segment; of a Gram product its lower
    // triangle only.
    double* const partial = segments[node.nodeRank];
    if (operands.gram) {
        product::lowerTriangle(0, m, k, operands.block, k, partial, m);
    } else {
        dense::multiply(m, n, k, operands.block, k, operands.otherBlock, 1, k, partial, n,
                        dense::Start::Zero);
    }
    synchronise();

    // Add this process's share of the elements over all segments in node rank order, into the
    // first segment, whose share no other process reads or writes meanwhile.
    const auto [first, last] = node::share(elements, node.nodeRank, node.nodeSize);
    window.terms.assign(segments.begin() + 1, segments.end());
    node::addInOrder(segments[0], window.terms, first, last);
    synchronise();

    // Across nodes, the leaders turn their node sums into the total.
    if (node.acrossNodes) {
        if (node.leaderComm != MPI_COMM_NULL) {
            node::combineNodeSums(node, segments[0], elements, collective);
        }
        synchronise();
    }

    // A Gram product's upper triangle is its lower one mirrored, by each process for its share of
    // the rows.
    if (operands.gram) {
        const product::RowRange rows = product::mirrorRowsOf(m, node.nodeSize, node.nodeRank);
        product::mirrorUpper(segments[0], m, rows.first, rows.last);
        synchronise();
    }

    // Everybody copies the sum out; no segment is written again before every copy is done.
    std::memcpy(c, segments[0], elements * sizeof(double));
    collective.call(MPI_Barrier(node.nodeComm), "MPI_Barrier");
    return true;
}

}  // namespace windowsum

}  // namespace distmatrix
