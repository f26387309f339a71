#pragma once

/// @file
/// The matrix split by column blocks over the processes, its collective operations, the left
/// product multiply and the broadcast sync_matrix.

#include <functional>
#include <string>
#include <vector>

#include <mpi.h>

#include "abstractmatrix.h"
#include "matrix.h"

namespace distmatrix {

/// How multiplyTransposed adds the terms of each element of the result.
enum class SumOrder {
    /// Each process sums over its own columns, then the partial sums are added (default).
    Partials,
    /// Each element is summed over all columns in ascending order: the sequential product's bits.
    Ascending,
};

/// The columns of a distributed matrix that one process holds: the global columns offset to
/// offset + count - 1, by the partition rule (see DistributedMatrix).
struct ColumnBlock {
    /// The first global column of the block; for a process that holds no column, the column
    /// count of the matrix.
    int offset;
    /// The number of columns in the block, 0 for a process beyond the column count.
    int count;
};

/// A matrix of doubles split by column blocks over the processes of a communicator.
///
/// The column-block partition rule: with base = globalCols / numProcs and
/// rem = globalCols % numProcs, process p holds base + 1 columns when p < rem and base columns
/// otherwise, starting at global column p * base + min(p, rem). The blocks follow each other in
/// rank order and cover every column once; processes beyond the column count hold none. The
/// ranks are those of the matrix's communicator: MPI_COMM_WORLD for the constructor, the caller's
/// communicator for the factories fromWhole, fromLocalBlock, generate and scatterFrom.
///
/// Each process keeps only its own block, with all the rows, as a local Matrix. numRows and
/// numCols answer the shape of the whole matrix; get and set work on the columns this process
/// holds. Copying and destruction are local. The collective operations (multiplyTransposed,
/// gather, gatherTo, sum, and the factories fromLocalBlock and scatterFrom) run on the matrix's
/// communicator and must be called by every process of it, in the same order, on objects of one
/// logical matrix (the same globalRows, globalCols and numProcs everywhere).
///
/// The matrix stores the communicator handle the caller gave: the communicator must outlive the
/// matrix and every copy of it, and must not be freed while they live. The library's collectives
/// on it do not run on that handle but on a private duplicate (MPI_Comm_dup), made by the first
/// collective on the communicator, cached with it, and freed when it is freed or at MPI_Finalize,
/// so that the caller's own collectives on the same communicator never meet the library's (the
/// first collective, which makes the duplicate, takes its place in the caller's order of
/// collectives on the communicator, as any MPI_Comm_dup does). The
/// duplicate keeps the caller's error handler. Only intracommunicators are accepted: every
/// operation that takes a communicator refuses MPI_COMM_NULL and an intercommunicator with
/// std::invalid_argument, before any communication.
///
/// Failures are the same on every process. Each collective first resolves, on every process,
/// everything that can fail there alone (the operands' shapes and communicators, the product's
/// kernel, every buffer and the result's storage, the shared window's size), then compares what
/// every process passed (the shapes of the operands, the process count, the root, the size of the
/// communicator) together with every process's failure so far, in one MPI_Allreduce of 22
/// integers. When any process failed or the arguments differ, every process throws before any
/// other communication: std::invalid_argument naming the operation, the first rank whose
/// arguments differ from rank 0's and both sets of values; or, for a failure of one process, the
/// same type as that process's exception with its message, as "operation: rank R: message"
/// (std::bad_alloc included, its what() carrying the message). What can still fail after that, a
/// failed MPI call (under an error handler that returns errors), is settled by one more
/// MPI_Allreduce of one int before the result is used, and thrown alike on every process, as
/// std::runtime_error with MPI's error string. The check's cost is measured in docs/failures.md. A
/// process that never calls the collective still leaves the others waiting in it, as with any MPI
/// collective.
///
/// Threads: the library calls MPI only from the thread that calls it. The collectives of one
/// communicator must be called from one thread at a time; different communicators may be used
/// from different threads at once. The MPI_Init_thread level that suffices is the one this use
/// needs: MPI_THREAD_SINGLE or MPI_THREAD_FUNNELED when one thread calls the library,
/// MPI_THREAD_SERIALIZED when several threads do but never at once, MPI_THREAD_MULTIPLE when they
/// call it at once on different communicators.
///
/// A global shape is any pair of non-negative ints: each process's block, and any whole Matrix an
/// operation returns (gather, gatherTo, multiplyTransposed), must fit an int's count of elements;
/// counts, offsets and sizes of the whole matrix are computed in 64 bits.
///
/// MPI must be initialised before the first object is constructed.
class DistributedMatrix : public AbstractMatrix {
public:
    /// This process's column block of whole, split over processCount processes of
    /// MPI_COMM_WORLD. Local: the only MPI call is the rank query. Every process passes an
    /// identical whole matrix and count. Throws std::invalid_argument when processCount < 1 or when
    /// this process's rank is not below it; errors of reading whole propagate.
    DistributedMatrix(const Matrix& whole, int processCount);

    /// This process's column block of whole, split over all processes of comm; the matrix lives
    /// on comm. Local: the only MPI calls are the rank and size queries of comm. Every process of
    /// comm passes an identical whole matrix, so each holds the whole matrix while it runs (see
    /// scatterFrom, fromLocalBlock and generate for ways that do not). Throws
    /// std::invalid_argument when comm is MPI_COMM_NULL. Costs a copy of this process's block.
    static DistributedMatrix fromWhole(const Matrix& whole, MPI_Comm comm = MPI_COMM_WORLD);

    /// A globalRows x globalCols matrix on comm whose block on this process is block, which must
    /// have globalRows rows and the column count that the partition rule gives this process's rank
    /// in comm. Collective on comm: one MPI_Allreduce of a few integers checks that every process
    /// passed the same global shape and a block of its own partition's shape. Throws, on every
    /// process: std::invalid_argument when the global shapes differ between processes or a block
    /// has the wrong shape (naming the first such rank and the shapes), or when a global dimension
    /// is negative; a failure to copy the block on one process, as its type (see the class).
    /// MPI_COMM_NULL or an intercommunicator throws std::invalid_argument before any
    /// communication, on the processes that pass it. Costs a copy of block and no other memory.
    static DistributedMatrix fromLocalBlock(int globalRows, int globalCols, const Matrix& block,
                                            MPI_Comm comm = MPI_COMM_WORLD);

    /// fromLocalBlock(globalRows, globalCols, block, comm) taking block's storage: no element is
    /// copied, and block is left the 0 x 0 matrix. Collective and checked as that form, with the
    /// same errors; when it throws, block is left as it was. Costs no memory.
    static DistributedMatrix fromLocalBlock(int globalRows, int globalCols, Matrix&& block,
                                            MPI_Comm comm = MPI_COMM_WORLD);

    /// A globalRows x globalCols matrix on comm whose element (i, j), in global indices, is
    /// element(i, j). Each process calls element once for every element of its own block, in
    /// row-major order of the block, and for no other: no element is computed twice and no process
    /// holds more than its block. Local: no communication (the rank and size queries of comm only).
    /// Throws std::invalid_argument for MPI_COMM_NULL, an intercommunicator or a negative
    /// dimension and std::length_error when this process's block would hold more elements than
    /// an int counts (the whole matrix may), before calling element; an exception of element
    /// (std::bad_function_call for an empty one on a non-empty block) passes out unchanged. Every
    /// process should pass the same shape: nothing compares them, since nothing is communicated;
    /// the collectives of the result do.
    static DistributedMatrix generate(int globalRows, int globalCols,
                                      const std::function<double(int, int)>& element,
                                      MPI_Comm comm = MPI_COMM_WORLD);

    /// whole, read on root only, split over all processes of comm; the matrix lives on comm. The
    /// other processes may pass any matrix, Matrix(0, 0) for one, and it is not read. Collective
    /// on comm: the argument check (one MPI_Allreduce of a few integers), an MPI_Bcast of the
    /// shape from root, then the rows in bands of at most 4 MiB, one MPI_Scatterv each, in which
    /// each element travels once, to its owner. Memory: every process but root holds only its
    /// block (received in place); root holds whole, a packed band of at most 4 MiB and its own
    /// block. Two MPI_Allreduce of one int settle the outcome, once the blocks are allocated and
    /// once they are filled. Throws on every process: std::invalid_argument when the roots passed
    /// differ between processes or root is not a rank of comm; std::bad_alloc when some process
    /// cannot allocate its block. MPI_COMM_NULL or an intercommunicator throws
    /// std::invalid_argument before any communication, on the processes that pass it.
    static DistributedMatrix scatterFrom(const Matrix& whole, int root,
                                         MPI_Comm comm = MPI_COMM_WORLD);

    /// The 2-D array of the .npy file at path, split over the processes of comm by the partition
    /// rule, the matrix living on comm; a 1-D array of length n is n x 1. Reads what
    /// Matrix::loadNpy reads, every element type converted to the same doubles. Collective on comm,
    /// every process passing the same path: every process opens the file itself without waiting
    /// (only a regular file is read) and reads the header through its own descriptor; the processes
    /// agree that they hold one file (its identity and header bytes) before each reads only its own
    /// block through that same descriptor (pread), converting the elements in place, and checks
    /// after that the file did not change. No process holds more than its block and a buffer of 4
    /// MiB. A file replaced by rename during the load is either read whole as it was, or refused.
    ///
    /// Throws the same exception on every process, after the current step: std::runtime_error
    /// naming the path and the fault for every fault of Matrix::loadNpy, when some processes
    /// cannot open or read the file (naming the first such rank), when the processes do not see
    /// the same file (naming the first that differs), and when the file changed while it was
    /// read; std::invalid_argument when the processes passed different paths; std::length_error
    /// when a dimension exceeds an int, or a process's block (rows x its column count) would
    /// hold more elements than an int counts (the whole array may: the file may be of any size,
    /// every offset is 64-bit); std::bad_alloc when a block cannot be allocated. MPI_COMM_NULL
    /// throws std::invalid_argument before any communication, on the processes that pass it.
    static DistributedMatrix loadNpy(const std::string& path, MPI_Comm comm = MPI_COMM_WORLD);

    /// Writes the whole matrix to path as the .npy file that Matrix::saveNpy writes of gather().
    /// Collective on the matrix's communicator, every process passing the same path: every
    /// process checks that it may create a file in the path's directory; rank 0 creates a
    /// temporary file there (path + ".tmp." + six random characters), reserves the file's whole
    /// size on the filesystem (so that a full disk is found before any data moves) and writes the
    /// header; every process opens the temporary file by name and must find the file rank 0
    /// created; then every process writes only its own block with MPI_File_write_at_all through a
    /// view of its rows (an hvector with a 64-bit stride: the file may hold more elements than
    /// an int counts), straight from the block's storage; then rank 0 flushes the file to
    /// storage, checks its size and renames it onto path, only when every process wrote its
    /// block without error. On any failure the temporary file is removed and any earlier file at
    /// path is left as it was. Holds nothing beyond what MPI-IO's collective buffering holds (the
    /// hint cb_buffer_size bounds it to 4 MiB).
    ///
    /// Throws the same exception on every process: std::invalid_argument when numProcs differs
    /// from the size of the communicator, or the processes passed different paths or shapes;
    /// std::length_error, before anything is created, when the file's bytes would exceed 64 bits;
    /// std::runtime_error naming the path, the first failing rank where not every process failed
    /// alike, and the reason, when the directory is not writable, is not one that every process
    /// sees ("not on a filesystem that every process sees"), the disk is full, a process cannot
    /// write its block, or the rename fails.
    void saveNpy(const std::string& path) const;
    /// This process's block of the columns of a matrix with cols columns split over all processes
    /// of comm, by the partition rule: the block that fromLocalBlock expects from this process,
    /// known before any matrix exists. Local: the only MPI calls are the rank and size queries of
    /// comm. Throws std::invalid_argument when cols is negative or comm is MPI_COMM_NULL.
    static ColumnBlock columnBlock(int cols, MPI_Comm comm = MPI_COMM_WORLD);

    /// An independent copy describing the same block of the same process. Local.
    DistributedMatrix(const DistributedMatrix& other) = default;
    /// Makes this matrix an independent copy of other. Local.
    DistributedMatrix& operator=(const DistributedMatrix& other) = default;
    /// Takes other's shape, communicator and block storage without copying an element; other is
    /// left the 0 x 0 matrix on the same communicator, with an empty block. Local, does not throw.
    DistributedMatrix(DistributedMatrix&& other) noexcept;
    /// Releases this matrix's block and takes other's as the move constructor does; moving a
    /// matrix into itself changes nothing. Local, does not throw.
    DistributedMatrix& operator=(DistributedMatrix&& other) noexcept;

    /// Rows of the whole matrix.
    int numRows() const override;
    /// Columns of the whole matrix.
    int numCols() const override;
    /// Element (row, globalCol) in global indices. Throws std::out_of_range("Out of range.") when
    /// globalCol lies outside this process's block; a row outside the matrix throws
    /// std::out_of_range from the local block's index check.
    double get(int row, int globalCol) const override;
    /// Stores value at (row, globalCol) in global indices; errors as get, and nothing changes then.
    void set(int row, int globalCol, double value) override;

    /// The local block: globalRows x localCols, its column j being global column colOffset + j.
    /// The reference stays valid while this object lives.
    const Matrix& getLocalData() const;

    /// The local block's elements, numRows() x getLocalData().numCols() of them, row-major:
    /// element (i, j) of the block, global column globalColIndex(j), at index
    /// i * getLocalData().numCols() + j. They may be read and written in place; the block's shape
    /// cannot change through them. Valid while this object lives and is neither assigned nor
    /// moved from; may be null for a block without elements. Local, does not throw.
    double* localElements();
    const double* localElements() const;

    /// Replaces each element of the local block, in place, by f(row, global column, element), in
    /// row-major order of the block, and returns *this; f is not kept. Local: no MPI call. An
    /// exception of f (std::bad_function_call for an empty f on a non-empty block) passes out,
    /// the elements before it replaced and the others as they were.
    DistributedMatrix& transform(
        const std::function<double(int row, int globalCol, double value)>& f);

    /// Each row's sum over all columns of the whole matrix, numRows() values, the same vector on
    /// every process: +0.0 plus the row's elements added in ascending column order, so the same
    /// bits at every process count. Collective on the matrix's communicator: the argument check
    /// (one MPI_Allreduce of a few integers), the running sums passed from each process to the
    /// next in rank order (numRows() doubles per link), one MPI_Bcast of them from the last
    /// process, and one MPI_Allreduce of one int that settles the outcome. Throws on every
    /// process: std::invalid_argument when numProcs differs from the size of the communicator on
    /// some process or the shapes differ between processes; std::bad_alloc when the vector cannot
    /// be allocated on some process.
    std::vector<double> rowSums() const;

    /// A 1 x numCols() matrix distributed like this one whose element (0, j) is column j's sum
    /// over all rows: +0.0 plus the column's elements added in ascending row order. Local: no
    /// MPI call, each process sums its own columns. Costs one pass over the block and a block of
    /// one row.
    DistributedMatrix columnSums() const;

    /// The communicator the matrix lives on, the handle the caller gave (MPI_COMM_WORLD for the
    /// constructor). Local; copies and the results of apply, applyBinary and multiply keep it.
    MPI_Comm communicator() const;

    /// This matrix times the transpose of other: globalRows x other.globalRows, the whole result
    /// on every process, the same bits on every process. Collective on the matrix's communicator.
    /// Each element is summed in the order of the path that productPath() names: on "rows" over
    /// all columns in ascending order from +0.0, never fused, the bits of
    /// gather() * other.gather().transpose() (across nodes, each node's sum so, then the node
    /// sums in the order of their lowest ranks); on "shared" each process's partial product over
    /// its own columns, the partials added in rank order, p0 + p1 + ... (across nodes, each node's
    /// sum so, then the node sums as above); on "allreduce" (DISTMATRIX_REDUCTION=allreduce, or no
    /// shared window could be had) in the MPI library's order. A Gram product, other being this
    /// very object on every process, computes the lower triangle and mirrors it, on every path:
    /// it is exactly symmetric, its elements on and below the diagonal have the bits of the full
    /// product in its path's order, and each element above the diagonal is its mirror's, NaN
    /// payload included (where two NaNs meet in a term, the full product's (i, j) would take row
    /// i's payload).
    ///
    /// Throws on every process, from the argument check, before the product communicates (see the
    /// class): std::invalid_argument when this matrix or other is split over another number of
    /// processes than its communicator has on some process, or when the two live on different
    /// communicators (MPI_Comm_compare not MPI_IDENT); std::length_error when the result's
    /// element count exceeds the int range; the kernel's refusal (DISTMATRIX_KERNEL) and
    /// std::bad_alloc for a buffer or the result on some process, as that process's; and
    /// std::invalid_argument when the shapes of the operands differ between processes, and when
    /// the operands' column counts differ (the message names both shapes). A failed MPI call
    /// later throws std::runtime_error on every process.
    ///
    /// Cost: the argument check, the local products, then a few node barriers through a window of
    /// shared memory kept on the communicator (and across nodes one exchange of the node sums), or
    /// one MPI_Allreduce of the result; the paths, when each is taken, their communication and
    /// memory: docs/product.md.
    Matrix multiplyTransposed(const DistributedMatrix& other) const;

    /// This matrix times the transpose of other, its elements added in the given order:
    /// globalRows x other.globalRows, the whole result on every process. Collective on the
    /// matrix's communicator. SumOrder::Partials is multiplyTransposed(other). With
    /// SumOrder::Ascending each element is +0.0 plus the rounded products of its terms added in
    /// ascending column order, never fused, so the result equals gather() *
    /// other.gather().transpose() bit for bit (NaN, infinities and signed zeros included), the
    /// same at every process count and on every process. A Gram product is exactly symmetric: on
    /// and below the diagonal it has those bits, and above it each element is its mirror's, NaN
    /// payload included (see multiplyTransposed(other)).
    ///
    /// Throws as multiplyTransposed(other), with the same checks in the same order, before any
    /// communication of the product; processes that pass different orders throw
    /// std::invalid_argument from the argument check. std::bad_alloc when a buffer cannot be
    /// allocated.
    ///
    /// Cost: on one node the "rows" path of multiplyTransposed(other), with one shared copy of
    /// the operands for the node; elsewhere ("pipeline") running sums passed along in rank order,
    /// no copy of any operand: docs/product.md.
    Matrix multiplyTransposed(const DistributedMatrix& other, SumOrder order) const;

    /// multiplyTransposed(other, order) into result, which takes the result's shape in its own
    /// storage as in multiplyTransposed(other, result): reused when the shape matches, resized
    /// otherwise (keeping its capacity when it shrinks). Collective and throwing as that call;
    /// result keeps its shape and elements when the argument check throws (its storage may have
    /// grown), and its elements are unspecified when a later MPI call fails.
    void multiplyTransposed(const DistributedMatrix& other, Matrix& result, SumOrder order) const;

    /// The same product as multiplyTransposed(other), written into result: its storage is reused
    /// when it already has the shape globalRows x other.globalRows, and resized otherwise (keeping
    /// its capacity when it shrinks), so a loop of products of one shape allocates nothing on the
    /// shared path. The same collective, order, errors and cost; when the argument check throws,
    /// result keeps its shape and elements (its storage may have grown).
    void multiplyTransposed(const DistributedMatrix& other, Matrix& result) const;

    /// This matrix times the transpose of other, left distributed: a globalRows x
    /// other.globalRows matrix on this matrix's communicator, its columns split by the partition
    /// rule, so that no process holds more than its own block of the result. Collective on the
    /// matrix's communicator. Bits: each element has exactly the bits of the same element of
    /// multiplyTransposed(other, order) on the same communicator, in both orders, so that a
    /// program may switch between the two forms: under Ascending the sequential product's, on
    /// "rows" and "shared" the sums in that path's order (productPath). On "allreduce", where the
    /// whole form adds in the MPI library's order, this form adds the partial products in rank
    /// order as "shared" does on one node: the same bits as "shared", within rounding of the whole
    /// form's. Where the whole form's window cannot be had at the time of a call, it takes
    /// another path than productPath names (see multiplyTransposed): then too the two forms agree
    /// within rounding only. A Gram product, other being this very object on every process,
    /// computes the lower triangle only and sends its mirror to the owners of the upper one: it
    /// is exactly symmetric, each element above the diagonal its mirror's, NaN payload included.
    ///
    /// Memory: besides the result's block, each process holds a few tiles of the result (running
    /// sums, its partial product, mirrors in flight): never the whole result nor a whole partial
    /// of it. Cost: the argument check, then every process computes its partial products tile by
    /// tile and passes each tile's running sums to the next process in rank order; the last
    /// sends each tile's final sums to its owner. Every link carries about the whole result
    /// once, against the whole form's node barriers or MPI_Allreduce; see docs/product.md.
    ///
    /// Throws as multiplyTransposed(other, order), with the same checks in the same order, on
    /// every process, the messages naming multiplyTransposedDistributed, except that the whole
    /// result may exceed an int's count: only this process's block of it must fit one
    /// (std::length_error). A failed MPI call later throws std::runtime_error on every process.
    DistributedMatrix multiplyTransposedDistributed(const DistributedMatrix& other,
                                                    SumOrder order = SumOrder::Partials) const;

    /// The whole matrix, globalRows x globalCols, the same on every process: its element
    /// (i, start(p) + l) is element (i, l) of process p's block. Collective on the matrix's
    /// communicator: the argument check (one MPI_Allreduce of a few integers), then one
    /// MPI_Allgatherv in which every element travels once, each block at its own size, straight
    /// from the local storage, and one MPI_Allreduce of one int that settles the outcome. Holds
    /// about twice the whole matrix per process while it runs (the receive buffer and the result).
    /// Throws on every process, from the argument check: std::invalid_argument when numProcs
    /// differs from the size of the communicator on some process or the shapes differ between
    /// processes; std::length_error when the whole matrix has more elements than an int counts;
    /// std::bad_alloc when a buffer or the result cannot be allocated on some process (this object
    /// is unchanged either way).
    Matrix gather() const;

    /// The whole matrix on root, as gather gives it, and a 0 x 0 matrix on every other process.
    /// Collective on the matrix's communicator: the argument check (one MPI_Allreduce of a few
    /// integers), then the rows in bands of at most 4 MiB, one MPI_Gatherv each, in which every
    /// element travels once, to root. The blocks are sent from the local storage as they lie;
    /// root holds the result and a band of at most 4 MiB, the others nothing more; last, one
    /// MPI_Allreduce of one int settles the outcome. Throws on every process:
    /// std::invalid_argument when numProcs differs from the size of the communicator on some
    /// process, when the roots or shapes differ between processes or root is not a rank of the
    /// communicator; std::length_error when the whole matrix has more elements than an int counts;
    /// std::bad_alloc when root cannot allocate the result or its band.
    Matrix gatherTo(int root) const;

    /// The sum of every element of the whole matrix, the same on every process. Each process adds
    /// its block in row-major order from +0.0; the partial sums are combined in the MPI library's
    /// order, so the last bits may depend on the process count. Collective on the matrix's
    /// communicator: the argument check (one MPI_Allreduce of a few integers), then one
    /// MPI_Allreduce of one double, and one of one int that settles the outcome. Throws
    /// std::invalid_argument on every process when numProcs differs from the size of the
    /// communicator on some process, or when the shapes differ between processes.
    double sum() const;

    /// A new matrix distributed like this one whose local block is f applied to each element of
    /// this local block: f is called exactly once per element of this process's block, in
    /// row-major order, and not kept. Local: no MPI call, processes call it independently. An
    /// exception of f (std::bad_function_call for an empty f on a non-empty block) passes out
    /// unchanged and this object is untouched; a process whose block is empty never calls f. Costs
    /// one copy of the local block.
    DistributedMatrix apply(const std::function<double(double)>& f) const;

    /// A new matrix distributed like first whose local element (i, j) is f(first's (i, j),
    /// second's (i, j)), over the bounds of first's block, in row-major order; f is not kept.
    /// Local: no MPI call. The operands must be distributed alike (the same globalRows,
    /// globalCols and numProcs, and the same rank), so that the same local position is the same
    /// element of both matrices; otherwise, before f is called, a second matrix with fewer rows
    /// (or as many rows and fewer columns) throws std::out_of_range and any other difference
    /// std::invalid_argument, each naming both shapes and process counts, on every process.
    /// Exceptions of f pass out as in apply. Costs one copy of first's local block.
    static DistributedMatrix applyBinary(const DistributedMatrix& first,
                                         const DistributedMatrix& second,
                                         const std::function<double(double, double)>& f);

    /// The global column of local column localCol: colOffset + localCol. Not range-checked: a
    /// column outside the block maps to one that another process holds, or one outside the matrix.
    /// Local, does not throw, constant time.
    int globalColIndex(int localCol) const;
    /// The local column of global column globalCol, or -1 when this process does not hold it
    /// (always -1 on a process whose block is empty). Local, does not throw, constant time.
    int localColIndex(int globalCol) const;
    /// The rank whose block holds global column globalCol under the partition rule, the same answer
    /// on every process; 0 (not -1) when no process holds it, as for a column outside
    /// 0 .. globalCols - 1. Local, does not throw, constant time.
    int ownerProcess(int globalCol) const;

private:
    // The checks of the transposed product that each process can make from its own operands, in
    // the product's first step, for operation: throws as multiplyTransposed documents; the result
    // must fit one Matrix where it is whole, else this process's block of it an int.
    void checkProductOperands(const DistributedMatrix& other, const char* operation,
                              bool wholeResult) const;

    friend DistributedMatrix multiply(const Matrix& a, const DistributedMatrix& b);

    // fromLocalBlock's work: with taken null a copy of block, else *taken moved once checked.
    static DistributedMatrix fromLocalBlockOf(int globalRows, int globalCols, const Matrix& block,
                                              Matrix* taken, MPI_Comm comm);

    /// A zero block of this process's part of a rows x cols matrix split over processCount
    /// processes, this process being processRank of them, on comm.
    DistributedMatrix(int rows, int cols, int processCount, int processRank, MPI_Comm comm);

    int globalRows;
    int globalCols;
    int localCols;
    int colOffset;
    int numProcs;
    int rank;
    Matrix localData;
    MPI_Comm comm;
};

/// The product a * b of a dense matrix that every process holds whole and a distributed matrix,
/// distributed like b and living on b's communicator: a.numRows() x b.numCols(), with b's column
/// blocks. Local: no communication; each process computes its own columns, each element summed in
/// ascending k from +0.0, so the gathered result equals the dense product of a with the gathered b
/// bit for bit. a.numCols() must equal b.numRows(): with more columns in a every process throws
/// std::out_of_range, with fewer std::invalid_argument, both naming both shapes, before anything
/// is written. Costs a.numRows() * localCols * a.numCols() multiply-adds and the result's block;
/// throws std::length_error when this process's block of the result would hold more elements
/// than an int counts.
DistributedMatrix multiply(const Matrix& a, const DistributedMatrix& b);

/// Overwrites, on every process but root, the elements of *matrix with those of root's matrix;
/// root's matrix is unchanged and no shape changes. Collective on comm: every process of comm calls
/// it with the same root (a rank of comm) and a matrix of root's shape. The argument check (one
/// MPI_Allreduce of a few integers), then one MPI_Bcast of numRows() * numCols() doubles straight
/// from the element storage, with no copy and no extra memory (a matrix without elements still
/// takes part, with a count of 0), and one MPI_Allreduce of one int that settles the outcome. The
/// second argument is not consulted. Throws std::invalid_argument on every process when the roots
/// or the shapes differ between processes, when root is not a rank of comm, or when matrix is null
/// on some process; on the processes that pass MPI_COMM_NULL or an intercommunicator, before any
/// communication.
void sync_matrix(Matrix* matrix, int unused, int root, MPI_Comm comm);

/// sync_matrix(matrix, unused, root, MPI_COMM_WORLD): the same checks, costs and errors, with root
/// a rank of MPI_COMM_WORLD.
void sync_matrix(Matrix* matrix, int unused, int root);

/// The reduction that multiplyTransposed uses on comm: "shared" (the partial products added in
/// rank order through a window of shared memory on each node) or "allreduce" (one MPI_Allreduce,
/// chosen by DISTMATRIX_REDUCTION=allreduce or taken when no shared window can be had). Collective
/// on comm the first time it, or a product, is called on comm: that call sets up the reduction
/// (the node's communicators; one MPI_Allreduce of one int, and one that settles the outcome) and
/// caches it on comm. The returned string is static. Throws std::invalid_argument for
/// MPI_COMM_NULL or an intercommunicator, before any communication, and on every process when
/// DISTMATRIX_REDUCTION holds a value other than shared or allreduce on some process.
const char* reductionPath(MPI_Comm comm = MPI_COMM_WORLD);

/// Why reductionPath(comm) is "allreduce": "DISTMATRIX_REDUCTION=allreduce", or the first process
/// that found no room for the shared window and what it found (a full /dev/shm, an address-space
/// or file-size limit, a failed allocation), as "rank R: reason"; the same text on every process.
/// Empty on the shared path. Collective on comm the first time, as reductionPath.
std::string reductionPathReason(MPI_Comm comm = MPI_COMM_WORLD);

/// The path that a.multiplyTransposed(b, order) takes on a's communicator, as multiplyTransposed
/// documents it: "rows" (one process, or the processes of a node compute blocks of the node's
/// sum, then across nodes), "shared" (the partial products added in rank order through the
/// node's window, then across nodes), "allreduce" (one MPI_Allreduce) or "pipeline"
/// (SumOrder::Ascending's running sums passed along in rank order: across nodes, or without the
/// window). b is a Gram operand when it is a itself. Where the
/// window of the rows cannot be had, the product itself takes "shared" ("pipeline" for Ascending)
/// instead.
/// Collective on the communicator the first time it, reductionPath or a product is called on it, as
/// reductionPath; afterwards local. The returned string is static.
const char* productPath(const DistributedMatrix& a, const DistributedMatrix& b,
                        SumOrder order = SumOrder::Partials);

}  // namespace distmatrix

// The names without their namespace, for existing code; defining DISTMATRIX_NO_GLOBAL_NAMES
// before the first include of the library leaves them out.
#ifndef DISTMATRIX_NO_GLOBAL_NAMES
using distmatrix::ColumnBlock;
using distmatrix::DistributedMatrix;
using distmatrix::multiply;
using distmatrix::productPath;
using distmatrix::reductionPath;
using distmatrix::reductionPathReason;
using distmatrix::SumOrder;
using distmatrix::sync_matrix;
#endif
