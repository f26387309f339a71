#pragma once

// The transposed product on the processes of one node split by the result, not by the sum: the
// node keeps one shared copy of both operands, whole, and each process computes the blocks of the
// result that it takes, each over every column, so that no partial sums exist. Across nodes, each
// node's sum over its processes' columns, then the node sums added in the order of the nodes'
// lowest ranks. Internal: not installed. Relies on MPI's C interface.
#include <cstddef>
#include <cstdint>
#include <vector>

#include <mpi.h>

#include "product/node.h"
#include "product/operands.h"
#include "product/sharedwindow.h"
#include "product/triangle.h"

namespace distmatrix {

namespace agreement {
class Collective;
}

namespace rowsplit {

/// Whether the row split moves fewer bytes than the split over the columns (each process's
/// partial product of the whole result, then their sum) for a rows x depth times
/// depth x otherRows product on nodeSize processes. The row split copies both operands into shared
/// memory (a read and a write of each element, the write costing twice, as it first reads its
/// cache line: 3 (rows + otherRows) depth doubles) and every process reads the whole second
/// operand (nodeSize * otherRows * depth); the column split writes nodeSize partials of the
/// whole result and reads them again to add them (3 nodeSize rows otherRows). A Gram product
/// copies one operand and each process reads about half of it.
bool pays(long long rows, long long otherRows, long long depth, int nodeSize, bool gram);

/// Doubles of shared memory the row split needs on the node: a cache line for the counter of its
/// work, the operands' copies, their rows padded, and the result.
std::size_t sharedDoubles(int rows, int otherRows, int depth, bool gram);

/// Doubles of shared memory the packed product on one node needs (see multiply): a cache line per
/// process for its band's counter, two words per sub-block of the bands (not for a Gram product),
/// the result, and both operands packed in this process's layout
/// (a Gram product's one operand packed as either side), each on whole cache lines, and a line to
/// align them. Chosen and thrown like dense::prepare.
std::size_t packedDoubles(int rows, int otherRows, int depth, bool gram, int nodeSize);

/// Seconds that this process spent in each phase of its packed products (see multiply), summed
/// over them: for the benchmarks, which read clocks only where they ask for it.
struct PhaseTimes {
    double reserve = 0;   ///< Making the window large enough, where it was not.
    double pack = 0;      ///< Packing its columns of both operands into the window.
    double packWait = 0;  ///< The barrier after the packing.
    double compute = 0;   ///< Its band (and a Gram product's second barrier and mirror).
    double flagWait = 0;  ///< Waiting for other bands to be done during the copy-out.
    double copyOut = 0;   ///< Copying the parts into the result, waits excluded.
    long long products = 0;
};

/// The packed products of this process add their phases' times to into from now on; nullptr
/// (the default) stops it. Not for concurrent products on several threads of one process.
void timePhases(PhaseTimes* into);

/// For the tests: from now on, the process of node rank nodeRank pauses for microseconds between
/// taking each step of its own band's sub-blocks and computing it (0, the default: no pause), so
/// that the other processes take the remaining steps of its sub-blocks while it still computes
/// one. Set the same on every process.
void pauseAfterOwnSteps(int nodeRank, int microseconds);

/// The node's work on a rows x cols result, cut into items of bandRows x panelCols elements (the
/// last band and panel smaller): each process takes the next item as soon as it is done with its
/// last, so that the slower cores of a node compute fewer. Items are about square, which packs the
/// fewest operand elements per multiplication, and about four per process. A Gram product's items
/// cover its lower triangle only: band b holds panels 0 to b.
struct Items {
    int bandRows;
    int panelCols;
    int bands;
    int panels;
    bool gram;
    long long count() const;
    /// Item t's rows and columns.
    void bounds(long long t, int rows, int cols, product::RowRange& band,
                product::RowRange& panel) const;
};
Items itemsOf(int rows, int cols, int nodeSize, bool gram);

/// The window of the rows split, kept per communicator between products: one block of memory,
/// contiguous, that node rank 0 allocates and every process of the node reads and writes.
struct Window {
    sharedwindow::Window shared;
    double* memory = nullptr;
    /// The smallest length that could not be had (none yet: SIZE_MAX).
    std::size_t refused = SIZE_MAX;
    /// The most result elements whose node sums the leaders' buffer holds.
    std::size_t results = 0;
    /// The columns of each node's processes, indexed by the node's lowest rank.
    std::vector<int> nodeColumns;
    /// Whether every process of the node packs blocks in the same layout (dense::packedLayout)
    /// and cuts the bands into the same sub-blocks (the blocking's MC and NC): -1 before the
    /// first product asks, then 0 or 1, the same on every process.
    int sameLayout = -1;
    /// Packed products so far: the number that tags the counters of the next one.
    long long calls = 0;
    /// How the last product used the window (its way, shape and operands), the same on every
    /// process: a product that lays it out otherwise first waits until no process still reads it.
    long long lastUse[5] = {0, 0, 0, 0, 0};
};

/// The room that the window's table takes for a communicator of size processes, made in the
/// first step of the first product on it. Throws std::bad_alloc.
void reserveSetUp(Window& window, int size);

/// Unmaps the window on this process; local, and cannot fail.
void release(Window& window);

/// The product a * b^T of operands on the processes of comm, into result (rows x otherRows
/// elements, written in one pass over storage that result has reserved, so that a fresh result
/// is not first filled with zeros). Every element is +0.0 plus its products in ascending column
/// order, one running sum, so which process computes it, or which processes compute its inner
/// blocks one after another, does not change its bits.
///
/// On one node, where every process packs in the same layout (agreed by one MPI_Allreduce at the
/// first product) and the packed operands take no more room than the copies below would, the
/// packed product: the window grows to packedDoubles; each process packs its own columns of both
/// operands straight from its blocks into the window, in the kernel's layout, so that every panel
/// is packed once; one barrier; each process computes its band of whole register-tile strips of
/// the result, an inner block at a time across all its sub-blocks, then takes the inner blocks of
/// other bands' sub-blocks that their processes have not yet begun (a state word per sub-block in
/// the window), and copies the bands into result as each is done. A Gram product packs its operand
/// once as both sides, computes the lower triangle of its band, and after a second barrier each
/// process mirrors its share of the upper triangle before it counts its part done. No barrier ends
/// the product: the next one's barrier comes before anything writes the result's part of the window
/// again, and a product that lays the window out otherwise waits first.
///
/// Across nodes, or else: the window grows to sharedDoubles for the node with the most columns;
/// each process copies its blocks into the node's operands, computes items of the node's sum as
/// it takes them, and copies the whole result out: three or four barriers of the node, and across
/// nodes the leaders' exchange of the node sums (node::combineNodeSums).
///
/// Either way the window grows where it is smaller: the processes agree that it fits before
/// allocating and that all got it after (two MPI_Allreduce of one int each), and a later call asks
/// again only for less than was refused. Returns false on every process, result untouched, when
/// the window cannot be had. MPI failures go into collective.
bool multiply(const product::Operands& operands, std::vector<double>& result, node::Context& node,
              Window& window, MPI_Comm comm, agreement::Collective& collective);

}  // namespace rowsplit

}  // namespace distmatrix
