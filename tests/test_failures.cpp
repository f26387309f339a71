// A failure on one process inside a collective, in a binary of its own: its global operator new
// (failing_allocation.cpp) can make a chosen allocation fail, and it defines the communicating MPI
// calls of the operations with a wrapper that can make a chosen call report an error after it has
// run, on one rank. Every operation is run with a failure at each of its allocations, then at
// each of its calls, on the first and on the last rank: every rank must then throw the same
// exception, naming the failing rank, or every rank must return the right result, and every rank
// must still be in step for the next collective. (Under valgrind, whose allocator takes the place
// of these operators, the allocations would not fail.)
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <dirent.h>
#include <dlfcn.h>
#include <mpi.h>

#include <gtest/gtest.h>

#include "distributedmatrix.h"
#include "failing_allocation.h"
#include "matrix.h"
#include "mpi_support.h"
#include "npy_support.h"
#include "product/windowsum.h"
#include "test_support.h"

namespace {

using failingallocation::strikes;

// As the allocations' countdown (failing_allocation.h), for the communicating calls that carry
// elements.
long callCountdown = 0;

// Runs the call, then reports an error where the countdown strikes: the call has happened on every
// process, so no other process waits for this one, but this one is told that it failed.
int failing(int code) {
    return code == MPI_SUCCESS && strikes(callCountdown) ? MPI_ERR_OTHER : code;
}

}  // namespace

// The calls that move the operations' elements, and the barriers of the shared paths (their
// window's synchronisation is a barrier between memory fences). The agreement's own reductions of
// integers are left alone: they are what the others rely on to hear of a failure.
int MPI_Allreduce(const void* sendbuf, void* recvbuf, int count, MPI_Datatype datatype, MPI_Op op,
                  MPI_Comm comm) {
    const int code = PMPI_Allreduce(sendbuf, recvbuf, count, datatype, op, comm);
    return datatype == MPI_DOUBLE ? failing(code) : code;
}

int MPI_Allgatherv(const void* sendbuf, int sendcount, MPI_Datatype sendtype, void* recvbuf,
                   const int recvcounts[], const int displs[], MPI_Datatype recvtype,
                   MPI_Comm comm) {
    return failing(
        PMPI_Allgatherv(sendbuf, sendcount, sendtype, recvbuf, recvcounts, displs, recvtype, comm));
}

int MPI_Alltoallv(const void* sendbuf, const int sendcounts[], const int sdispls[],
                  MPI_Datatype sendtype, void* recvbuf, const int recvcounts[], const int rdispls[],
                  MPI_Datatype recvtype, MPI_Comm comm) {
    return failing(PMPI_Alltoallv(sendbuf, sendcounts, sdispls, sendtype, recvbuf, recvcounts,
                                  rdispls, recvtype, comm));
}

int MPI_Gatherv(const void* sendbuf, int sendcount, MPI_Datatype sendtype, void* recvbuf,
                const int recvcounts[], const int displs[], MPI_Datatype recvtype, int root,
                MPI_Comm comm) {
    return failing(PMPI_Gatherv(sendbuf, sendcount, sendtype, recvbuf, recvcounts, displs, recvtype,
                                root, comm));
}

int MPI_Scatterv(const void* sendbuf, const int sendcounts[], const int displs[],
                 MPI_Datatype sendtype, void* recvbuf, int recvcount, MPI_Datatype recvtype,
                 int root, MPI_Comm comm) {
    return failing(PMPI_Scatterv(sendbuf, sendcounts, displs, sendtype, recvbuf, recvcount,
                                 recvtype, root, comm));
}

int MPI_Bcast(void* buffer, int count, MPI_Datatype datatype, int root, MPI_Comm comm) {
    const int code = PMPI_Bcast(buffer, count, datatype, root, comm);
    return datatype == MPI_DOUBLE ? failing(code) : code;
}

int MPI_Barrier(MPI_Comm comm) { return failing(PMPI_Barrier(comm)); }

// The point-to-point calls of Ascending's pipeline: a request that is said to have failed is still
// pending, and must still be completed.
int MPI_Isend(const void* buf, int count, MPI_Datatype datatype, int dest, int tag, MPI_Comm comm,
              MPI_Request* request) {
    return failing(PMPI_Isend(buf, count, datatype, dest, tag, comm, request));
}

int MPI_Irecv(void* buf, int count, MPI_Datatype datatype, int source, int tag, MPI_Comm comm,
              MPI_Request* request) {
    return failing(PMPI_Irecv(buf, count, datatype, source, tag, comm, request));
}

int MPI_Wait(MPI_Request* request, MPI_Status* status) {
    return failing(PMPI_Wait(request, status));
}

int MPI_Waitall(int count, MPI_Request requests[], MPI_Status statuses[]) {
    return failing(PMPI_Waitall(count, requests, statuses));
}

// The files of the node's shared memory: shm_open fails on this process where asked, for the file
// it makes (O_CREAT) or for the others' that it maps, and posix_fallocate, which allocates a file's
// pages when it is made or lengthened.
namespace {
bool failToMakeTheFile = false;
bool failToOpenTheOthers = false;
bool failToAllocatePages = false;
}  // namespace

extern "C" int posix_fallocate(int fd, off_t offset, off_t len) {
    if (failToAllocatePages) {
        return ENOSPC;
    }
    using Allocate = int (*)(int, off_t, off_t);
    static const auto real = reinterpret_cast<Allocate>(dlsym(RTLD_NEXT, "posix_fallocate"));
    return real(fd, offset, len);
}

extern "C" int shm_open(const char* name, int oflag, mode_t mode) {
    if ((oflag & O_CREAT) != 0 ? failToMakeTheFile : failToOpenTheOthers) {
        errno = EACCES;
        return -1;
    }
    using Open = int (*)(const char*, int, mode_t);
    static const auto real = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "shm_open"));
    return real(name, oflag, mode);
}

// The MPI-IO calls of a save: a file said not to have opened is still open, and must be closed.
int MPI_File_open(MPI_Comm comm, const char* filename, int amode, MPI_Info info, MPI_File* fh) {
    return failing(PMPI_File_open(comm, filename, amode, info, fh));
}

int MPI_File_set_view(MPI_File fh, MPI_Offset disp, MPI_Datatype etype, MPI_Datatype filetype,
                      const char* datarep, MPI_Info info) {
    return failing(PMPI_File_set_view(fh, disp, etype, filetype, datarep, info));
}

int MPI_File_write_at_all(MPI_File fh, MPI_Offset offset, const void* buf, int count,
                          MPI_Datatype datatype, MPI_Status* status) {
    return failing(PMPI_File_write_at_all(fh, offset, buf, count, datatype, status));
}

int MPI_File_close(MPI_File* fh) { return failing(PMPI_File_close(fh)); }

namespace {

// What one run of an operation gave on this process: "" when it returned, or its exception's kind
// and message.
struct Outcome {
    std::string kind;
    std::string message;
};

Outcome run(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const std::bad_alloc& e) {
        return {"std::bad_alloc", e.what()};
    } catch (const std::runtime_error& e) {
        return {"std::runtime_error", e.what()};
    } catch (const std::exception& e) {
        return {"another std::exception", e.what()};
    }
    return {};
}

// Whether every rank holds the same text: one MPI_Allreduce of its length and hash, which also
// shows that every rank is in step.
bool sameEverywhere(const std::string& text) {
    unsigned long long hash = 1469598103934665603ULL;
    for (const char c : text) {
        hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    }
    const long long mine[2] = {static_cast<long long>(hash >> 1),
                               static_cast<long long>(text.size())};
    long long low[2] = {};
    long long high[2] = {};
    PMPI_Allreduce(mine, low, 2, MPI_LONG_LONG, MPI_MIN, MPI_COMM_WORLD);
    PMPI_Allreduce(mine, high, 2, MPI_LONG_LONG, MPI_MAX, MPI_COMM_WORLD);
    return low[0] == high[0] && low[1] == high[1];
}

// Whether any rank's flag is set.
bool anywhere(bool flag) {
    const int mine = flag ? 1 : 0;
    int any = 0;
    PMPI_Allreduce(&mine, &any, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
    return any != 0;
}

// A collective operation of the library. reset readies its inputs and output, call runs the
// operation alone (allocating nothing of its own, so that every allocation and call counted is the
// library's), and result reads what it gave.
struct Operation {
    std::string name;
    std::function<void()> reset;
    std::function<void()> call;
    std::function<Matrix()> result;
};

// The files of the .npy operations, in the working directory, named by rank 0's process id so
// that concurrent runs keep apart: the file that loadNpy reads and the one that saveNpy replaces.
std::string npyPath(const char* which) {
    static const std::string stem = [] {
        int id = worldRank() == 0 ? static_cast<int>(getpid()) : 0;
        PMPI_Bcast(&id, 1, MPI_INT, 0, MPI_COMM_WORLD);
        return "test_failures_" + std::to_string(id);
    }();
    return stem + "_" + which + ".npy";
}

// The operations, each on small operands that make every path of the product run: a result that
// the rows split takes on one node and one that the partials take, a Gram product, each order.
std::vector<Operation> operations(MPI_Comm comm) {
    const int size = worldSize();
    const Matrix wide = positional(4, 40);
    auto a = std::make_shared<DistributedMatrix>(DistributedMatrix::fromWhole(wide, comm));
    auto b =
        std::make_shared<DistributedMatrix>(DistributedMatrix::fromWhole(positional(5, 40), comm));
    auto t =
        std::make_shared<DistributedMatrix>(DistributedMatrix::fromWhole(positional(24, 3), comm));
    auto out = std::make_shared<Matrix>(0, 0);
    auto made = std::make_shared<DistributedMatrix>(*a);
    const auto none = [] {};
    const auto result = [out] { return *out; };
    std::vector<Operation> list;
    for (const SumOrder order : {SumOrder::Partials, SumOrder::Ascending}) {
        const std::string suffix = order == SumOrder::Partials ? " (Partials)" : " (Ascending)";
        list.push_back({"product" + suffix, none,
                        [a, b, out, order] { *out = a->multiplyTransposed(*b, order); }, result});
        list.push_back({"Gram product" + suffix, none,
                        [t, out, order] { *out = t->multiplyTransposed(*t, order); }, result});
        list.push_back({"in-place product" + suffix, [out] { *out = Matrix(1, 1); },
                        [a, b, out, order] { a->multiplyTransposed(*b, *out, order); }, result});
        list.push_back(
            {"distributed product" + suffix, none,
             [a, b, made, order] { *made = a->multiplyTransposedDistributed(*b, order); },
             [made] { return made->gather(); }});
        list.push_back({"distributed Gram product" + suffix, none,
                        [t, made, order] { *made = t->multiplyTransposedDistributed(*t, order); },
                        [made] { return made->gather(); }});
    }
    // The window's sum of a wide product, and of its Gram product, in chunks of two rows.
    const auto inChunks = [](const std::function<void()>& call) {
        return [call] {
            struct RestoreTheChunks {
                ~RestoreTheChunks() { distmatrix::windowsum::chunkRowsForTests(0); }
            } restore;
            distmatrix::windowsum::chunkRowsForTests(2);
            call();
        };
    };
    list.push_back({"product in chunks", none,
                    inChunks([a, b, out] { *out = a->multiplyTransposed(*b); }), result});
    list.push_back({"Gram product in chunks", none,
                    inChunks([a, out] { *out = a->multiplyTransposed(*a); }), result});
    list.push_back({"gather", none, [a, out] { *out = a->gather(); }, result});
    list.push_back({"gatherTo", none, [a, out, size] { *out = a->gatherTo(size - 1); }, result});
    list.push_back(
        {"sum", [out] { *out = Matrix(1, 1); }, [a, out] { out->set(0, 0, a->sum()); }, result});
    list.push_back({"sync_matrix",
                    [out, wide, size] { *out = worldRank() == size - 1 ? wide : Matrix(4, 40); },
                    [out, size, comm] { sync_matrix(out.get(), 0, size - 1, comm); }, result});
    list.push_back({"scatterFrom", none,
                    [made, wide, comm] { *made = DistributedMatrix::scatterFrom(wide, 0, comm); },
                    [made] { return made->gather(); }});
    const std::string loaded = npyPath("load");
    const std::string saved = npyPath("save");
    list.push_back({"loadNpy", none,
                    [made, loaded, comm] { *made = DistributedMatrix::loadNpy(loaded, comm); },
                    [made] { return made->gather(); }});
    list.push_back({"saveNpy", none, [a, saved] { a->saveNpy(saved); },
                    [saved] { return Matrix::loadNpy(saved); }});
    list.push_back({"fromLocalBlock", none,
                    [a, made, comm] {
                        *made = DistributedMatrix::fromLocalBlock(4, 40, a->getLocalData(), comm);
                    },
                    [made] { return made->gather(); }});
    return list;
}

// Runs each operation with the countdown armed at 1, 2, ... on the failing rank, until it runs
// without the countdown striking there. Each run must fail alike everywhere, naming the failing
// rank, with the expected kind, or succeed with the right result on every rank. Each operation
// runs on MPI_COMM_WORLD, whose context its earlier calls made, and on a fresh duplicate, where
// the failure may also strike while the context, the node's communicators and the window are made.
void failEachPoint(long& countdown, const char* expectedKind) {
    const int size = worldSize();
    const int rank = worldRank();
    // Named on every process first: the name's first use is collective.
    const std::string loadPath = npyPath("load");
    if (rank == 0) {
        positional(6, 40).saveNpy(loadPath);
    }
    PMPI_Barrier(MPI_COMM_WORLD);
    const std::size_t count = operations(MPI_COMM_WORLD).size();
    for (const bool fresh : {false, true}) {
        for (const int failing : {0, size - 1}) {
            for (std::size_t index = 0; index < count; ++index) {
                const Operation reference = operations(MPI_COMM_WORLD)[index];
                reference.reset();
                reference.call();
                const Matrix expected = reference.result();
                bool struck = true;
                for (long point = 1; struck && point < 400; ++point) {
                    SCOPED_TRACE(reference.name + (fresh ? " on a fresh communicator" : "") +
                                 ", failure " + std::to_string(point) + " on rank " +
                                 std::to_string(failing));
                    MPI_Comm comm = MPI_COMM_WORLD;
                    if (fresh) {
                        MPI_Comm_dup(MPI_COMM_WORLD, &comm);
                    }
                    {
                        const Operation operation = operations(comm)[index];
                        operation.reset();
                        countdown = rank == failing ? point : 0;
                        const Outcome outcome = run(operation.call);
                        struck = anywhere(countdown == -1);
                        countdown = 0;
                        EXPECT_TRUE(sameEverywhere(outcome.kind + ": " + outcome.message))
                            << outcome.kind << ": " << outcome.message;
                        if (outcome.kind.empty()) {
                            expectBitIdentical(operation.result(), expected);
                        } else {
                            EXPECT_EQ(outcome.kind, expectedKind) << outcome.message;
                            EXPECT_NE(
                                outcome.message.find("rank " + std::to_string(failing) + ": "),
                                std::string::npos)
                                << outcome.message;
                        }
                    }
                    if (fresh) {
                        MPI_Comm_free(&comm);
                    }
                }
                EXPECT_FALSE(struck) << reference.name << " still fails after 400 points";
            }
        }
    }
    // No save left a temporary file behind, whatever failed.
    if (rank == 0) {
        EXPECT_EQ(entriesStartingWith(".", npyPath("save") + ".tmp."), std::vector<std::string>());
        unlink(npyPath("load").c_str());
        unlink(npyPath("save").c_str());
    }
    // Still in step: a product afterwards completes everywhere.
    const Matrix whole = positional(3, 7);
    const DistributedMatrix d = DistributedMatrix::fromWhole(whole);
    expectBitIdentical(d.multiplyTransposed(d, SumOrder::Ascending), whole * whole.transpose());
}

TEST(FailureOnOneRank, AnAllocationThatFailsAnywhereThrowsTheSameEverywhere) {
    failEachPoint(failingallocation::countdown, "std::bad_alloc");
}

TEST(FailureOnOneRank, AnMpiCallThatFailsAnywhereThrowsTheSameEverywhere) {
    failEachPoint(callCountdown, "std::runtime_error");
}

// Run under mpiexec with another DISTMATRIX_KERNEL on some ranks (ctest's
// test_failures_kernel_mismatch): every product refuses, on every rank, with the refusal of the
// first rank whose kernel cannot run; the other operations are unaffected.
TEST(FailureOnOneRank, AKernelThatOneRankCannotRunStopsEveryProduct) {
    std::string refusal;
    try {
        Matrix::productKernel();
    } catch (const std::exception& e) {
        refusal = e.what();
    }
    // The first rank with a refusal tells the others.
    const int size = worldSize();
    const int mine = refusal.empty() ? size : worldRank();
    int first = size;
    PMPI_Allreduce(&mine, &first, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
    if (first == size) {
        GTEST_SKIP() << "every rank runs its kernel";
    }
    int length = static_cast<int>(refusal.size());
    PMPI_Bcast(&length, 1, MPI_INT, first, MPI_COMM_WORLD);
    refusal.resize(static_cast<std::size_t>(length));
    PMPI_Bcast(&refusal[0], length, MPI_CHAR, first, MPI_COMM_WORLD);

    const Matrix whole = positional(6, 9);
    const DistributedMatrix d = DistributedMatrix::fromWhole(whole);
    for (const SumOrder order : {SumOrder::Partials, SumOrder::Ascending}) {
        const Outcome outcome = run([&] { d.multiplyTransposed(d, order); });
        EXPECT_EQ(outcome.message,
                  "multiplyTransposed: rank " + std::to_string(first) + ": " + refusal);
        const Outcome distributed = run([&] { d.multiplyTransposedDistributed(d, order); });
        EXPECT_EQ(distributed.message,
                  "multiplyTransposedDistributed: rank " + std::to_string(first) + ": " + refusal);
    }
    // Also where the result has no elements.
    const DistributedMatrix empty = DistributedMatrix::fromWhole(Matrix(0, 9));
    EXPECT_EQ(run([&] { empty.multiplyTransposedDistributed(empty); }).message,
              "multiplyTransposedDistributed: rank " + std::to_string(first) + ": " + refusal);
    expectBitIdentical(d.gather(), whole);
}

// The products of a 512 x 512 matrix, as the window's tests of check_shared_memory.sh run them
// where the window cannot be had (a full /dev/shm, an address-space limit on one rank): every rank
// gets the right result, whatever path it took, and rank 0 says which path and why. The elements
// are small integers, so that every order of the sums gives the same bits.
TEST(SharedMemory, ProductsAreRightWhereverTheWindowCannotBeHad) {
    // check_shared_memory.sh names a rank whose address space this test limits to 64 MiB more
    // than it maps: room for the products' buffers and the MPI library's own, none for the window
    // beside the 64 MiB that it leaves the MPI library. (With 32 MiB, MPICH's UCX transport
    // sometimes ran out within its progress and spun in MPI_Finalize for good, on 2 cores.)
    const char* limited = std::getenv("TEST_ADDRESS_SPACE_RANK");
    rlimit before{};
    getrlimit(RLIMIT_AS, &before);
    if (limited != nullptr && std::atoi(limited) == worldRank()) {
        unsigned long long pages = 0;
        if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(statm, "%llu", &pages) != 1) {
                pages = 0;
            }
            std::fclose(statm);
        }
        rlimit limit = before;
        limit.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) +
                         (rlim_t{64} << 20);
        ASSERT_GT(pages, 0u);
        setrlimit(RLIMIT_AS, &limit);
    }
    Matrix whole(512, 512);
    for (int i = 0; i < 512; ++i) {
        for (int j = 0; j < 512; ++j) {
            whole.set(i, j, (7 * i + 3 * j) % 11 - 5.0);
        }
    }
    const Matrix expected = whole * whole.transpose();
    const DistributedMatrix a = DistributedMatrix::fromWhole(whole);
    const DistributedMatrix copy = a;
    for (const SumOrder order : {SumOrder::Partials, SumOrder::Ascending}) {
        expectBitIdentical(a.multiplyTransposed(a, order), expected);
        expectBitIdentical(a.multiplyTransposed(copy, order), expected);
        expectBitIdentical(a.multiplyTransposedDistributed(a, order).gather(), expected);
        expectBitIdentical(a.multiplyTransposedDistributed(copy, order).gather(), expected);
    }
    if (worldRank() == 0) {
        std::cout << "reduction path: " << reductionPath()
                  << "; product path: " << productPath(a, copy)
                  << "; reason: " << reductionPathReason() << std::endl;
    }
    EXPECT_TRUE(sameEverywhere(std::string(reductionPath()) + reductionPathReason()));
    setrlimit(RLIMIT_AS, &before);
}

// The library's files in /dev/shm that this job's windows made: their names hold the process ID
// of the node's rank 0, here world rank 0 (other tests may be making windows meanwhile).
int filesLeftInDevShm() {
    long long first = getpid();
    PMPI_Bcast(&first, 1, MPI_LONG_LONG, 0, MPI_COMM_WORLD);
    const std::string ours = "distmatrix." + std::to_string(first) + ".";
    int left = 0;
    if (DIR* dir = opendir("/dev/shm")) {
        while (const dirent* entry = readdir(dir)) {
            left += std::strncmp(entry->d_name, ours.c_str(), ours.size()) == 0 ? 1 : 0;
        }
        closedir(dir);
    }
    return left;
}

// Where one rank cannot make its file of the node's shared memory, or cannot open another's, or
// cannot lengthen its file when the window grows, every rank learns it before any uses the window:
// the products are right on every rank, the window's sum falls back to MPI_Allreduce with that
// rank's reason, and no file is left behind; on a fresh communicator the window is then had, and
// its files are gone once it is mapped.
TEST(SharedMemory, AFileThatOneRankCannotMakeOrOpenRefusesTheWindowEverywhere) {
    const int size = worldSize();
    if (size < 2 || std::getenv("DISTMATRIX_REDUCTION") != nullptr) {
        GTEST_SKIP() << "needs the window's sum on several processes";
    }
    const int last = size - 1;
    Matrix wide(6, 600);
    Matrix square(24, 24);
    for (int i = 0; i < 24; ++i) {
        for (int j = 0; j < 600; ++j) {
            const double value = (5 * i + 3 * j) % 13 - 6.0;
            if (i < 6) {
                wide.set(i, j, value);
            }
            if (j < 24) {
                square.set(i, j, value);
            }
        }
    }
    // A Gram product of 3 rows first makes the window's segments one page each, which one of 40
    // rows must grow.
    Matrix top(3, 600);
    Matrix tall(40, 600);
    for (int i = 0; i < 40; ++i) {
        for (int j = 0; j < 600; ++j) {
            const double value = (7 * i + 2 * j) % 11 - 5.0;
            tall.set(i, j, value);
            if (i < 3) {
                top.set(i, j, value);
            }
        }
    }
    enum Step { Make, Open, Lengthen };
    const struct {
        Step step;
        int rank;
        const char* reason;
    } cases[] = {{Make, last, "no shared memory for the window in /dev/shm"},
                 {Open, 0, "the node's shared memory could not be mapped"},
                 {Lengthen, last, "no shared memory for the window in /dev/shm"}};
    for (const auto& failure : cases) {
        const char* const steps[] = {"making", "opening", "lengthening"};
        SCOPED_TRACE(std::string(steps[failure.step]) + " fails on rank " +
                     std::to_string(failure.rank));
        MPI_Comm comm = MPI_COMM_NULL;
        MPI_Comm_dup(MPI_COMM_WORLD, &comm);
        const DistributedMatrix a = DistributedMatrix::fromWhole(wide, comm);
        const DistributedMatrix s = DistributedMatrix::fromWhole(square, comm);
        if (failure.step == Lengthen) {
            const DistributedMatrix t = DistributedMatrix::fromWhole(top, comm);
            expectBitIdentical(t.multiplyTransposed(t), top * top.transpose());
            EXPECT_STREQ(reductionPath(comm), "shared");
        }
        const bool mine = worldRank() == failure.rank;
        failToMakeTheFile = mine && failure.step == Make;
        failToOpenTheOthers = mine && failure.step == Open;
        failToAllocatePages = mine && failure.step == Lengthen;
        if (failure.step == Lengthen) {
            const DistributedMatrix t = DistributedMatrix::fromWhole(tall, comm);
            expectBitIdentical(t.multiplyTransposed(t), tall * tall.transpose());
        } else {
            expectBitIdentical(s.multiplyTransposed(s), square * square.transpose());
        }
        expectBitIdentical(a.multiplyTransposed(a), wide * wide.transpose());
        failToMakeTheFile = false;
        failToOpenTheOthers = false;
        failToAllocatePages = false;
        EXPECT_STREQ(reductionPath(comm), "allreduce");
        EXPECT_EQ(reductionPathReason(comm),
                  "rank " + std::to_string(failure.rank) + ": " + failure.reason);
        PMPI_Barrier(MPI_COMM_WORLD);
        EXPECT_EQ(filesLeftInDevShm(), 0);
        MPI_Comm_free(&comm);
    }
    MPI_Comm comm = MPI_COMM_NULL;
    MPI_Comm_dup(MPI_COMM_WORLD, &comm);
    const DistributedMatrix a = DistributedMatrix::fromWhole(wide, comm);
    expectBitIdentical(a.multiplyTransposed(a), wide * wide.transpose());
    EXPECT_STREQ(reductionPath(comm), "shared");
    PMPI_Barrier(MPI_COMM_WORLD);
    EXPECT_EQ(filesLeftInDevShm(), 0);
    MPI_Comm_free(&comm);
}

}  // namespace
