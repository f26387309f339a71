// The partial products' sum in rank order through the node's window of segments. Relies on MPI's
// C interface, the agreement, the node's ranks, the shared window, the Gram triangle and the dense
// product.
#include "product/windowsum.h"

#include <algorithm>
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

// The partial products of a chunk of rows take at most this many bytes per process, unless
// chunkRowMultiple rows take more: the window holds one chunk per process, not the whole result.
constexpr std::size_t chunkBytes = std::size_t{8} << 20;
// Chunks are whole multiples of this many rows: the row blocks of the AVX-512 kernel, so that no
// panel of the other operand is packed more often than in one product of all the rows. It depends
// on nothing else, so that every process of every node finds the same chunks.
constexpr std::size_t chunkRowMultiple = 512;

// The rows per chunk that a test asked for; 0 for the rule above.
int chunkRowsOverride = 0;

// The bytes of a segment of count doubles: each starts on its own page.
std::uint64_t segmentBytes(std::size_t count) {
    const std::uint64_t bytes = sharedwindow::saturated(count, sizeof(double), 0);
    constexpr std::uint64_t page = 4096;
    return bytes > UINT64_MAX - page ? UINT64_MAX : (bytes + page - 1) / page * page;
}

// Makes every segment hold at least count doubles, reallocating the window when it is smaller.
// false, on every process, when a window could not be had: node has then fallen back to
// MPI_Allreduce for good, with the first refusing process's reason.
bool reserve(Window& window, std::size_t count, node::Context& node, MPI_Comm comm,
             agreement::Collective& collective) {
    if (count <= window.shared.capacity) {
        return true;
    }
    // The window grows in place where it holds memory (or is released, where it cannot).
    window.segments.clear();
    const std::uint64_t segment = segmentBytes(count);
    const std::uint64_t bytes =
        sharedwindow::saturated(static_cast<std::uint64_t>(node.nodeSize), segment, 0);
    std::string reason;
    const bool fits = sharedwindow::fits(bytes, reason, window.shared.bytes);
    // Where the segments lie, and the leaders' buffer; out of memory for them is as a window not
    // had.
    const auto bookkeeping = [&](double* memory) -> const char* {
        try {
            window.segments.assign(static_cast<std::size_t>(node.nodeSize), nullptr);
        } catch (...) {
            return "no memory for the window's bookkeeping";
        }
        for (int p = 0; p < node.nodeSize; ++p) {
            window.segments[p] = memory + static_cast<std::size_t>(p) * segment / sizeof(double);
        }
        return node::reserveExchange(node, count) ? nullptr
                                                  : "no memory for the window's bookkeeping";
    };
    sharedwindow::Refusal refusal;
    if (!sharedwindow::allocate(comm, node.nodeComm, fits, reason.c_str(),
                                static_cast<std::size_t>(bytes), bookkeeping, window.shared,
                                refusal, collective)) {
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
    sharedwindow::release(window.shared);
    window.segments.clear();
}

void chunkRowsForTests(int rows) { chunkRowsOverride = rows; }

int chunkEnd(int first, int m, int n, bool gram) {
    if (chunkRowsOverride > 0) {
        return first + std::min(m - first, chunkRowsOverride);
    }
    const auto multiple = static_cast<int>(chunkRowMultiple);
    const std::size_t most = chunkBytes / sizeof(double);
    int last = first + std::min(m - first, multiple);
    while (last < m) {
        const int next = last + std::min(m - last, multiple);
        const std::size_t width = static_cast<std::size_t>(gram ? next : n);
        if (static_cast<std::size_t>(next - first) * width > most) {
            break;
        }
        last = next;
    }
    return last;
}

namespace {

// The elements of the largest chunk of an m x n result.
std::size_t largestChunk(int m, int n, bool gram) {
    std::size_t largest = 0;
    for (int r0 = 0; r0 < m;) {
        const int r1 = chunkEnd(r0, m, n, gram);
        largest = std::max(largest, static_cast<std::size_t>(r1 - r0) * (gram ? r1 : n));
        r0 = r1;
    }
    return largest;
}

}  // namespace

bool multiply(const product::Operands& operands, double* c, node::Context& node, Window& window,
              MPI_Comm comm, agreement::Collective& collective) {
    const int m = operands.rows;
    const int n = operands.otherRows;
    const int k = operands.localCols;
    if (static_cast<std::size_t>(m) * n == 0) {
        return true;
    }
    if (!reserve(window, largestChunk(m, n, operands.gram), node, comm, collective)) {
        return false;
    }
    const std::vector<double*>& segments = window.segments;
    const auto synchronise = [&] { sharedwindow::synchronise(node.nodeComm, collective); };
    window.terms.assign(segments.begin() + 1, segments.end());
    const bool whole = chunkEnd(0, m, n, operands.gram) == m;
    // A Gram product in several chunks takes this process's whole partial triangle at once, into
    // the result, and copies each chunk of it into the segment: every inner block of the operand
    // is then packed once, not once for each chunk whose rows reach it. The result's storage is
    // needed anyway, so this costs no memory.
    const bool partialsInResult = operands.gram && !whole;
    if (partialsInResult) {
        product::lowerTriangle(0, m, k, operands.block, k, c, n);
    }

    for (int r0 = 0, r1 = 0; r0 < m; r0 = r1) {
        r1 = chunkEnd(r0, m, n, operands.gram);
        const int rows = r1 - r0;
        // A Gram product's chunk holds the columns of its rows' lower triangle, [0, r1), side by
        // side; another product's the whole rows.
        const int width = operands.gram ? r1 : n;
        const std::size_t elements = static_cast<std::size_t>(rows) * width;

        // This process's partial product of the chunk's rows straight into its segment.
        double* const partial = segments[node.nodeRank];
        if (partialsInResult) {
            // Row i's lower triangle, columns [0, i]; the rest of its chunk row is never read.
            for (int i = r0; i < r1; ++i) {
                std::memcpy(partial + static_cast<std::ptrdiff_t>(i - r0) * width,
                            c + static_cast<std::ptrdiff_t>(i) * n,
                            static_cast<std::size_t>(i + 1) * sizeof(double));
            }
        } else if (operands.gram) {
            dense::gramRows(r0, r1, k, operands.block, k, partial, width);
        } else {
            dense::multiply(rows, n, k, operands.block + static_cast<std::ptrdiff_t>(r0) * k, k,
                            operands.otherBlock, 1, k, partial, n, dense::Start::Zero);
        }
        synchronise();

        // Add this process's share of the chunk's elements over all segments in node rank order,
        // into the first segment, whose share no other process reads or writes meanwhile.
        const auto [first, last] = node::share(elements, node.nodeRank, node.nodeSize);
        node::addInOrder(segments[0], window.terms, first, last);
        synchronise();

        // Across nodes, the leaders turn their node sums into the total.
        if (node.acrossNodes) {
            if (node.leaderComm != MPI_COMM_NULL) {
                node::combineNodeSums(node, segments[0], elements, collective);
            }
            synchronise();
        }

        if (whole) {
            // The whole result in one chunk: a Gram product's upper triangle is its lower one
            // mirrored, by each process for its share of the rows, and everybody copies the sum
            // out.
            if (operands.gram) {
                const product::RowRange mirrored =
                    product::mirrorRowsOf(m, node.nodeSize, node.nodeRank);
                product::mirrorUpper(segments[0], m, mirrored.first, mirrored.last);
                synchronise();
            }
            std::memcpy(c, segments[0], elements * sizeof(double));
        } else {
            // Everybody copies the chunk's sums into its rows of the result: a Gram product's
            // lower triangle, which the mirror completes at the end.
            for (int i = 0; i < rows; ++i) {
                const int copied = operands.gram ? r0 + i + 1 : width;
                std::memcpy(c + static_cast<std::ptrdiff_t>(r0 + i) * n,
                            segments[0] + static_cast<std::ptrdiff_t>(i) * width,
                            static_cast<std::size_t>(copied) * sizeof(double));
            }
        }
        // No segment is written again before every copy is done.
        collective.call(MPI_Barrier(node.nodeComm), "MPI_Barrier");
    }
    // Of a Gram product taken chunk by chunk, every process mirrors its own result.
    if (operands.gram && !whole) {
        product::mirrorUpper(c, m, 0, m);
    }
    return true;
}

}  // namespace windowsum

}  // namespace distmatrix
