#pragma once

#include <functional>

#include "abstractmatrix.h"
#include "matrix.h"

/// A matrix of doubles split by column blocks over the processes of MPI_COMM_WORLD.
///
/// The column-block partition rule: with base = globalCols / numProcs and
/// rem = globalCols % numProcs, process p holds base + 1 columns when p < rem and base columns
/// otherwise, starting at global column p * base + min(p, rem). The blocks follow each other in
/// rank order and cover every column once; processes beyond the column count hold none.
///
/// Each process keeps only its own block, with all the rows, as a local Matrix. numRows and
/// numCols answer the shape of the whole matrix; get and set work on the columns this process
/// holds. Copying and destruction are local. The collective operations (multiplyTransposed,
/// gather, sum, sync_matrix) must be called by every process, in the same order, on objects of one
/// logical matrix (the same globalRows, globalCols and numProcs everywhere).
///
/// MPI must be initialised before the first object is constructed.
class DistributedMatrix : public AbstractMatrix {
public:
    /// This process's column block of whole, split over processCount processes. Local: the only
    /// MPI call is the rank query. Every process passes an identical whole matrix and count.
    /// Throws std::invalid_argument when processCount < 1 or when this process's rank is not below
    /// it; errors of reading whole propagate.
    DistributedMatrix(const Matrix& whole, int processCount);
    /// An independent copy describing the same block of the same process. Local.
    DistributedMatrix(const DistributedMatrix& other);
    ~DistributedMatrix() override;

    /// Rows of the whole matrix.
    int numRows() const override;
    /// Columns of the whole matrix.
    int numCols() const override;
    /// Element (row, col) in global indices. Throws std::out_of_range("Out of range.") when col
    /// lies outside this process's block; a row outside the matrix throws std::out_of_range from
    /// the local block's index check.
    double get(int row, int col) const override;
    /// Stores value at (row, col) in global indices; errors as get, and nothing changes then.
    void set(int row, int col, double value) override;

    /// The local block: globalRows x localCols, its column j being global column colOffset + j.
    /// The reference stays valid while this object lives.
    const Matrix& getLocalData() const;

    /// This matrix times the transpose of other: globalRows x other.globalRows, the whole result
    /// on every process. Collective on MPI_COMM_WORLD: one MPI_Allreduce of
    /// globalRows * other.globalRows doubles, whatever the process count. Each element is the sum
    /// over the processes of their partial products; the order of that sum is the MPI library's.
    /// Throws std::invalid_argument when numProcs differs from the size of MPI_COMM_WORLD, and
    /// std::length_error when the result's element count exceeds the int range, on every process
    /// before any communication. Operands with different local column counts stop the process
    /// through the dense product's assertion ("cols == other.rows"). Holds, per process, the local
    /// product, the result (into which the reduction lands directly) and, while the local product
    /// runs, the dense product's temporary for its packed blocks.
    Matrix multiplyTransposed(const DistributedMatrix& other) const;

    /// The whole matrix, globalRows x globalCols, the same on every process: its element
    /// (i, start(p) + l) is element (i, l) of process p's block. Collective on MPI_COMM_WORLD: one
    /// MPI_Allgatherv in which every element travels once, each block at its own size. Holds about
    /// twice the whole matrix per process while it runs (the receive buffer and the result), plus
    /// a copy of the local block. Throws std::invalid_argument on every process, before
    /// communicating, when numProcs differs from the size of MPI_COMM_WORLD; std::bad_alloc when a
    /// buffer or the result cannot be allocated (this object is unchanged either way).
    Matrix gather() const;

    /// The sum of every element of the whole matrix, the same on every process. Each process adds
    /// its block in row-major order from +0.0; the partial sums are combined in the MPI library's
    /// order, so the last bits may depend on the process count. Collective on MPI_COMM_WORLD: one
    /// MPI_Allreduce of one double. Throws std::invalid_argument on every process, before
    /// communicating, when numProcs differs from the size of MPI_COMM_WORLD.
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
    /// Local: no MPI call. The operands should be distributed alike (the same globalRows,
    /// globalCols and numProcs); nothing compares them: only second's local block is read, at the
    /// same local positions, through the dense index check, so a second block with fewer rows (or
    /// as many rows and fewer columns) throws std::out_of_range and a larger one contributes its
    /// leading part. Exceptions of f pass out as in apply. Costs one copy of first's local block.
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
    /// 0 .. globalCols - 1. Local, does not throw; costs one step per process.
    int ownerProcess(int globalCol) const;

private:
    friend DistributedMatrix multiply(const Matrix& a, const DistributedMatrix& b);

    int globalRows;
    int globalCols;
    int localCols;
    int colOffset;
    int numProcs;
    int rank;
    Matrix localData;
};

/// The product a * b of a dense matrix that every process holds whole and a distributed matrix,
/// distributed like b: a.numRows() x b.numCols(), with b's column blocks. Local: no
/// communication, the only MPI call is the rank query of the result's constructor; each process
/// computes its own columns, each element summed in ascending k from +0.0, so the gathered result
/// equals the dense product of a with the gathered b bit for bit. The precondition
/// a.numCols() == b.numRows() is not tested: with more columns in a (and at least one row), a
/// process whose block of b is not empty throws std::out_of_range before writing any element;
/// with fewer, the sums run over a's columns only. Costs a.numRows() * localCols * a.numCols()
/// multiply-adds, and a zero matrix of the whole result's shape on every process for the whole
/// call besides the result's block (std::bad_alloc or std::length_error when it cannot be made).
DistributedMatrix multiply(const Matrix& a, const DistributedMatrix& b);

/// Overwrites, on every process but root, the elements of *matrix with those of root's matrix;
/// root's matrix is unchanged and no shape changes. Collective on MPI_COMM_WORLD: every process
/// calls it with the same root (a rank of MPI_COMM_WORLD) and a non-null matrix. One MPI_Bcast of
/// numRows() * numCols() doubles straight from the element storage, with no copy and no extra
/// memory; a matrix without elements still takes part, with a count of 0. The second argument is
/// not consulted. Throws nothing itself. Only elements travel, so the matrix must already have
/// root's shape on every process: shapes that differ between processes, or an invalid root, are
/// the caller's error and are not detected here. MPI's error handling, fatal by default, ends the
/// job where MPI notices (a matrix with fewer elements than root's); a matrix with more elements
/// may silently take root's elements into its front.
void sync_matrix(Matrix* matrix, int unused, int root);
