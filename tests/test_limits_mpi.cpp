// The size guard of the transposed product under mpiexec, in a binary of its own: it defines the
// communicating MPI calls that a product may make, recording each call before passing it on to the
// profiling interface, to show that a refused product communicates nothing but its argument check;
// and its operator new keeps the largest allocation, to show what a job on the blocks holds.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <mpi.h>

#include <gtest/gtest.h>

#include "dense/product.h"
#include "distributedmatrix.h"
#include "failing_allocation.h"
#include "matrix.h"
#include "mpi_support.h"
#include "partition.h"
#include "product/rowsplit.h"
#include "product/sharedwindow.h"
#include "product/windowsum.h"
#include "test_support.h"

namespace {

// The communicating calls made, by name.
std::vector<std::string> communication;

}  // namespace

int MPI_Allreduce(const void* sendbuf, void* recvbuf, int count, MPI_Datatype datatype, MPI_Op op,
                  MPI_Comm comm) {
    communication.emplace_back("MPI_Allreduce");
    return PMPI_Allreduce(sendbuf, recvbuf, count, datatype, op, comm);
}

int MPI_Iallreduce(const void* sendbuf, void* recvbuf, int count, MPI_Datatype datatype, MPI_Op op,
                   MPI_Comm comm, MPI_Request* request) {
    communication.emplace_back("MPI_Iallreduce");
    return PMPI_Iallreduce(sendbuf, recvbuf, count, datatype, op, comm, request);
}

int MPI_Reduce(const void* sendbuf, void* recvbuf, int count, MPI_Datatype datatype, MPI_Op op,
               int root, MPI_Comm comm) {
    communication.emplace_back("MPI_Reduce");
    return PMPI_Reduce(sendbuf, recvbuf, count, datatype, op, root, comm);
}

int MPI_Reduce_scatter(const void* sendbuf, void* recvbuf, const int recvcounts[],
                       MPI_Datatype datatype, MPI_Op op, MPI_Comm comm) {
    communication.emplace_back("MPI_Reduce_scatter");
    return PMPI_Reduce_scatter(sendbuf, recvbuf, recvcounts, datatype, op, comm);
}

int MPI_Reduce_scatter_block(const void* sendbuf, void* recvbuf, int recvcount,
                             MPI_Datatype datatype, MPI_Op op, MPI_Comm comm) {
    communication.emplace_back("MPI_Reduce_scatter_block");
    return PMPI_Reduce_scatter_block(sendbuf, recvbuf, recvcount, datatype, op, comm);
}

int MPI_Allgather(const void* sendbuf, int sendcount, MPI_Datatype sendtype, void* recvbuf,
                  int recvcount, MPI_Datatype recvtype, MPI_Comm comm) {
    communication.emplace_back("MPI_Allgather");
    return PMPI_Allgather(sendbuf, sendcount, sendtype, recvbuf, recvcount, recvtype, comm);
}

int MPI_Allgatherv(const void* sendbuf, int sendcount, MPI_Datatype sendtype, void* recvbuf,
                   const int recvcounts[], const int displs[], MPI_Datatype recvtype,
                   MPI_Comm comm) {
    communication.emplace_back("MPI_Allgatherv");
    return PMPI_Allgatherv(sendbuf, sendcount, sendtype, recvbuf, recvcounts, displs, recvtype,
                           comm);
}

int MPI_Alltoallv(const void* sendbuf, const int sendcounts[], const int sdispls[],
                  MPI_Datatype sendtype, void* recvbuf, const int recvcounts[], const int rdispls[],
                  MPI_Datatype recvtype, MPI_Comm comm) {
    communication.emplace_back("MPI_Alltoallv");
    return PMPI_Alltoallv(sendbuf, sendcounts, sdispls, sendtype, recvbuf, recvcounts, rdispls,
                          recvtype, comm);
}

int MPI_Alltoallw(const void* sendbuf, const int sendcounts[], const int sdispls[],
                  const MPI_Datatype sendtypes[], void* recvbuf, const int recvcounts[],
                  const int rdispls[], const MPI_Datatype recvtypes[], MPI_Comm comm) {
    communication.emplace_back("MPI_Alltoallw");
    return PMPI_Alltoallw(sendbuf, sendcounts, sdispls, sendtypes, recvbuf, recvcounts, rdispls,
                          recvtypes, comm);
}

int MPI_Bcast(void* buffer, int count, MPI_Datatype datatype, int root, MPI_Comm comm) {
    communication.emplace_back("MPI_Bcast");
    return PMPI_Bcast(buffer, count, datatype, root, comm);
}

int MPI_Barrier(MPI_Comm comm) {
    communication.emplace_back("MPI_Barrier");
    return PMPI_Barrier(comm);
}

int MPI_Send(const void* buf, int count, MPI_Datatype datatype, int dest, int tag, MPI_Comm comm) {
    communication.emplace_back("MPI_Send");
    return PMPI_Send(buf, count, datatype, dest, tag, comm);
}

int MPI_Recv(void* buf, int count, MPI_Datatype datatype, int source, int tag, MPI_Comm comm,
             MPI_Status* status) {
    communication.emplace_back("MPI_Recv");
    return PMPI_Recv(buf, count, datatype, source, tag, comm, status);
}

int MPI_Isend(const void* buf, int count, MPI_Datatype datatype, int dest, int tag, MPI_Comm comm,
              MPI_Request* request) {
    communication.emplace_back("MPI_Isend");
    return PMPI_Isend(buf, count, datatype, dest, tag, comm, request);
}

int MPI_Irecv(void* buf, int count, MPI_Datatype datatype, int source, int tag, MPI_Comm comm,
              MPI_Request* request) {
    communication.emplace_back("MPI_Irecv");
    return PMPI_Irecv(buf, count, datatype, source, tag, comm, request);
}

int MPI_Sendrecv(const void* sendbuf, int sendcount, MPI_Datatype sendtype, int dest, int sendtag,
                 void* recvbuf, int recvcount, MPI_Datatype recvtype, int source, int recvtag,
                 MPI_Comm comm, MPI_Status* status) {
    communication.emplace_back("MPI_Sendrecv");
    return PMPI_Sendrecv(sendbuf, sendcount, sendtype, dest, sendtag, recvbuf, recvcount, recvtype,
                         source, recvtag, comm, status);
}

namespace {

TEST(Limits, OversizedTransposedProductThrowsEverywhereAfterTheArgumentCheckAlone) {
    const int size = worldSize();
    // The communicator's context is made by its first collective; this test looks at later ones.
    reductionPath();
    // The argument check, which finds the refusal on every process, and its message from rank 0.
    const std::vector<std::string> check = {"MPI_Allreduce", "MPI_Allgather", "MPI_Bcast",
                                            "MPI_Bcast"};
    // Operands without columns are cheap to build, whatever their row counts; 50000 x 42950 is the
    // smallest round pair past the int range (2147483647), 46341 x 46341 the square one.
    const struct { int rowsA, rowsB; } cases[] = {{50000, 50000}, {50000, 42950}, {46341, 46341}};
    // Each order, returned and in place; the in-place result keeps its shape when refused.
    const struct {
        const char* name;
        void (*call)(const DistributedMatrix&, const DistributedMatrix&, Matrix&);
    } calls[] = {
        {"plain", [](const DistributedMatrix& a, const DistributedMatrix& b,
                     Matrix&) { (void)a.multiplyTransposed(b); }},
        {"Partials", [](const DistributedMatrix& a, const DistributedMatrix& b,
                        Matrix&) { (void)a.multiplyTransposed(b, SumOrder::Partials); }},
        {"Ascending", [](const DistributedMatrix& a, const DistributedMatrix& b,
                         Matrix&) { (void)a.multiplyTransposed(b, SumOrder::Ascending); }},
        {"Ascending in place",
         [](const DistributedMatrix& a, const DistributedMatrix& b, Matrix& result) {
             a.multiplyTransposed(b, result, SumOrder::Ascending);
         }},
    };
    for (const auto& c : cases) {
        for (const auto& call : calls) {
            SCOPED_TRACE(std::string(call.name) + ": " + std::to_string(c.rowsA) + " x " +
                         std::to_string(c.rowsB));
            const DistributedMatrix a(Matrix(c.rowsA, 0), size);
            const DistributedMatrix b(Matrix(c.rowsB, 0), size);
            Matrix result(2, 5);
            communication.clear();
            EXPECT_EQ(messageOf<std::length_error>([&] { call.call(a, b, result); }),
                      "multiplyTransposed: rank 0: the result has more elements than an int "
                      "counts.");
            EXPECT_EQ(communication, check);
            EXPECT_EQ(result.numRows(), 2);
            EXPECT_EQ(result.numCols(), 5);
        }
    }

    // A product in range communicates (so the count above sees the calls): beside the argument
    // check's one MPI_Allreduce and settle's, calls of its own. Every rank is still in step.
    Matrix whole(2, 3);
    whole.fill(1.5);
    const DistributedMatrix ok(whole, size);
    for (const SumOrder order : {SumOrder::Partials, SumOrder::Ascending}) {
        communication.clear();
        const Matrix product = ok.multiplyTransposed(ok, order);
        EXPECT_GT(communication.size(), size > 1 ? 2U : 1U);
        EXPECT_EQ(product.getData(), std::vector<double>(4, 3 * 1.5 * 1.5));
    }
}

// The size arithmetic of matrices whose whole holds more elements than an int counts, while each
// process's block fits: counts, offsets and MPI displacements of the blocks, and the byte sizes of
// the shared windows, all in 64 bits and without allocating any of it.
TEST(Limits, LayoutsPastTheIntRangeAreCountedIn64Bits) {
    namespace partition = distmatrix::partition;
    const struct {
        int rows, cols, processes;
        long long firstCount, lastCount, lastOffset;
        bool mpiCounts;  // whether every count and displacement fits MPI's int
    } cases[] = {
        // 2.5 GB per process over 8, 2.46e9 elements in all.
        {4096, 600000, 8, 307200000, 307200000, 2150400000, false},
        // The whole matrix ends exactly at the int range, and does not pass it.
        {1, 2147483647, 2, 1073741824, 1073741823, 1073741824, true},
        {2, 2147483647, 2, 2147483648, 2147483646, 2147483648, false},
        {46341, 46341, 4, 46341LL * 11586, 46341LL * 11585, 46341LL * 34756, false},
        {3, 10, 4, 9, 6, 24, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rows) + "x" + std::to_string(c.cols) + " over " +
                     std::to_string(c.processes));
        EXPECT_EQ(partition::blockElements(c.rows, c.cols, c.processes, 0), c.firstCount);
        EXPECT_EQ(partition::blockElements(c.rows, c.cols, c.processes, c.processes - 1),
                  c.lastCount);
        EXPECT_EQ(partition::blockOffset(c.rows, c.cols, c.processes, c.processes - 1),
                  c.lastOffset);
        std::vector<int> counts(1, -1);
        std::vector<int> displacements(1, -1);
        if (c.mpiCounts) {
            partition::blockLayout(c.rows, c.cols, c.processes, counts, displacements);
            ASSERT_EQ(counts.size(), static_cast<std::size_t>(c.processes));
            EXPECT_EQ(counts.front(), c.firstCount);
            EXPECT_EQ(counts.back(), c.lastCount);
            EXPECT_EQ(displacements.back(), c.lastOffset);
        } else {
            EXPECT_THROW(partition::blockLayout(c.rows, c.cols, c.processes, counts, displacements),
                         std::length_error);
            EXPECT_EQ(counts, std::vector<int>(1, -1));
        }
    }

    // The counter's cache line, the shared copy of both 40000 x 60000 operands and their
    // 40000 x 40000 product, rows padded to whole cache lines and one more: 6.4e9 doubles.
    EXPECT_EQ(distmatrix::rowsplit::sharedDoubles(40000, 40000, 60000, false),
              8 + std::size_t{80000} * 60008 + std::size_t{40000} * 40000);
    // The packed product's window for the same product, where its layout packs one copy of each
    // value: the result and both operands packed, rows rounded to whole register tiles, in no more
    // room than the copies.
    if (distmatrix::dense::packedLayout().aCopies == 1) {
        const std::size_t packed =
            distmatrix::rowsplit::packedDoubles(40000, 40000, 60000, false, 64);
        EXPECT_GT(packed, std::size_t{40000} * 40000 + std::size_t{80000} * 60000);
        EXPECT_LE(packed, distmatrix::rowsplit::sharedDoubles(40000, 40000, 60000, false));
    }
    // A window of 10^12 bytes is refused before anything is allocated, and the reason gives its
    // size whole.
    std::string reason;
    EXPECT_FALSE(distmatrix::sharedwindow::fits(std::uint64_t{1000000000000}, reason));
    EXPECT_NE(reason.find("1000000000000"), std::string::npos) << reason;
}

// The window's sum holds one chunk of rows per process: whole multiples of 512 rows (or the rest),
// within 8 MiB unless 512 rows alone take more; a Gram product's chunk of rows [r0, r1) holds
// columns [0, r1) only. The cuts of each result, chunk by chunk.
TEST(Limits, TheWindowSumsChunksStayWithinTheirBytes) {
    const struct {
        int m, n;
        bool gram;
        std::vector<int> ends;
    } cases[] = {
        {2048, 2048, true, {1024, 1536, 2048}},
        {2000, 2000, true, {1024, 1536, 2000}},
        {2048, 2048, false, {512, 1024, 1536, 2048}},
        {1024, 1024, true, {1024}},
        {1000, 256, false, {1000}},
        {3000, 1000, false, {1024, 2048, 3000}},
        {1500, 100000, false, {512, 1024, 1500}},
        {5, 3, true, {5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.m) + " x " + std::to_string(c.n) + (c.gram ? " Gram" : ""));
        std::vector<int> ends;
        for (int r0 = 0; r0 < c.m; r0 = ends.back()) {
            ends.push_back(distmatrix::windowsum::chunkEnd(r0, c.m, c.n, c.gram));
            ASSERT_GT(ends.back(), r0);
        }
        EXPECT_EQ(ends, c.ends);
    }
}

// A data set centred in place and its Gram matrix: nothing larger than the result is allocated
// once the block is the matrix's, so no process ever holds a second copy of its block.
TEST(Limits, CentreAndGramHoldTheBlockTheResultAndSmallBuffers) {
    const int size = worldSize();
    const int rows = 40;
    const int cols = 3000 * size;
    const distmatrix::ColumnBlock columns = DistributedMatrix::columnBlock(cols);
    Matrix block(rows, columns.count);
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < columns.count; ++j) {
            block.set(i, j, 1.0 * i - 0.25 * (columns.offset + j));
        }
    }
    const std::size_t blockBytes = sizeof(double) * rows * columns.count;
    const std::size_t resultBytes = sizeof(double) * rows * rows;
    ASSERT_GT(blockBytes, 4 * resultBytes);
    // The first product on the communicator sets it up, beforehand.
    DistributedMatrix::fromWhole(Matrix(1, 1))
        .multiplyTransposed(DistributedMatrix::fromWhole(Matrix(1, 1)));

    failingallocation::largest = 0;
    DistributedMatrix x = DistributedMatrix::fromLocalBlock(rows, cols, std::move(block));
    // Subtract each column's mean over the rows, in place.
    const DistributedMatrix sums = x.columnSums();
    const double* const columnSum = sums.localElements();
    x.transform([&](int, int globalCol, double value) {
        return value - columnSum[globalCol - columns.offset] / rows;
    });
    const Matrix gram = x.multiplyTransposed(x);
    const std::vector<double> rowTotals = x.rowSums();
    EXPECT_EQ(gram.numRows(), rows);
    EXPECT_EQ(rowTotals.size(), static_cast<std::size_t>(rows));
    // The result, the dense product's packed blocks and the column sums are all below the block.
    EXPECT_LT(failingallocation::largest, blockBytes / 2);
    EXPECT_GE(failingallocation::largest, resultBytes);
}

}  // namespace
