#include "distributedmatrix.h"

#include <mpi.h>

#ifdef __linux__
#include <sys/mman.h>
#include <sys/resource.h>
#endif

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Columns held by process p under the partition rule: the first rem processes hold one extra.
int blockCount(int globalCols, int numProcs, int p) {
    return globalCols / numProcs + (p < globalCols % numProcs ? 1 : 0);
}

// First global column of process p's block.
int blockStart(int globalCols, int numProcs, int p) {
    return p * (globalCols / numProcs) + std::min(p, globalCols % numProcs);
}

int worldRank() {
    int rank = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    return rank;
}

int commSize(MPI_Comm comm) {
    int size = 0;
    MPI_Comm_size(comm, &size);
    return size;
}

int commRank(MPI_Comm comm) {
    int rank = 0;
    MPI_Comm_rank(comm, &rank);
    return rank;
}

std::string shapeText(long long rows, long long cols) {
    return std::to_string(rows) + "x" + std::to_string(cols);
}

// A collective on a matrix split over another number of processes would pair the wrong blocks or
// leave some processes waiting. numProcs is the same on every process, so every process throws.
void requireCommSize(int numProcs, MPI_Comm comm, const char* operation, const char* which) {
    const int size = commSize(comm);
    if (numProcs != size) {
        const std::string name = comm == MPI_COMM_WORLD ? "MPI_COMM_WORLD" : "its communicator";
        throw std::invalid_argument(std::string(operation) + ": " + which + " is split over " +
                                    std::to_string(numProcs) + " processes, but " + name + " has " +
                                    std::to_string(size) + ".");
    }
}

// Nothing can be sent on the null communicator, so only the processes that pass it can know.
void requireCommunicator(MPI_Comm comm, const char* operation) {
    if (comm == MPI_COMM_NULL) {
        throw std::invalid_argument(std::string(operation) +
                                    ": the communicator is MPI_COMM_NULL.");
    }
}

void requireGlobalShape(int rows, int cols, const char* operation) {
    if (rows < 0 || cols < 0) {
        throw std::invalid_argument(std::string(operation) + ": the shape " +
                                    shapeText(rows, cols) + " has a negative dimension.");
    }
    if (static_cast<long long>(rows) * cols > INT_MAX) {
        throw std::length_error(std::string(operation) + ": a " + shapeText(rows, cols) +
                                " matrix has more elements than an int counts.");
    }
}

void requireRoot(int root, MPI_Comm comm, const char* operation) {
    const int size = commSize(comm);
    if (root < 0 || root >= size) {
        throw std::invalid_argument(std::string(operation) + ": root " + std::to_string(root) +
                                    " is not a rank of a communicator of " + std::to_string(size) +
                                    " processes.");
    }
}

// One argument of a collective, named for the error message.
struct Argument {
    const char* name;
    long long value;
};

// The values every process sends to the argument check: the operation, the communicator's size
// and up to maxArguments arguments, unused slots 0. The count is the same for every operation, so
// two processes that call different collectives still meet in one reduction of equal length.
constexpr int maxArguments = 8;
constexpr int checkedSlots = 2 + maxArguments;

long long operationCode(const char* operation) {
    // FNV-1a over the name: the same on every process, different for the operations here.
    unsigned long long hash = 1469598103934665603ULL;
    for (const char* c = operation; *c != '\0'; ++c) {
        hash = (hash ^ static_cast<unsigned char>(*c)) * 1099511628211ULL;
    }
    return static_cast<long long>(hash >> 2);
}

std::string argumentList(const std::vector<Argument>& arguments, const long long* values,
                         const long long* reference) {
    std::string text;
    for (std::size_t a = 0; a < arguments.size(); ++a) {
        if (values[2 + a] != reference[2 + a]) {
            text += (text.empty() ? "" : ", ") + std::string(arguments[a].name) + " = " +
                    std::to_string(values[2 + a]);
        }
    }
    return text;
}

// The argument check of every collective. Every process of comm calls it with the same operation
// and argument names; localFault, when not empty, says what is wrong with this process's own
// arguments ("passed a ..."). When the arguments are the same on every process and no process
// found a fault, it costs one MPI_Allreduce of 2 * checkedSlots + 1 integers. Otherwise every
// process throws std::invalid_argument naming the first rank whose arguments have a fault or
// differ from rank 0's, after one MPI_Allgather of the values (and a broadcast of that rank's
// fault), so that all processes give the same message.
void requireSameArguments(const char* operation, MPI_Comm comm,
                          const std::vector<Argument>& arguments,
                          const std::string& localFault = std::string()) {
    if (arguments.size() > static_cast<std::size_t>(maxArguments)) {
        throw std::logic_error(std::string(operation) + ": too many arguments to check.");
    }
    const int size = commSize(comm);
    long long values[checkedSlots] = {operationCode(operation), size};
    for (std::size_t a = 0; a < arguments.size(); ++a) {
        values[2 + a] = arguments[a].value;
    }

    // The minimum of each value and of its negation: all agree when the two meet. The last slot
    // is the largest fault flag.
    long long local[2 * checkedSlots + 1];
    long long reduced[2 * checkedSlots + 1];
    for (int k = 0; k < checkedSlots; ++k) {
        local[k] = values[k];
        local[checkedSlots + k] = -values[k];
    }
    local[2 * checkedSlots] = localFault.empty() ? 0 : -1;
    MPI_Allreduce(local, reduced, 2 * checkedSlots + 1, MPI_LONG_LONG, MPI_MIN, comm);
    bool agreed = reduced[2 * checkedSlots] == 0;
    for (int k = 0; k < checkedSlots; ++k) {
        agreed = agreed && reduced[k] == -reduced[checkedSlots + k];
    }
    if (agreed) {
        return;
    }

    // Rare: collect every process's values to find the first one that differs.
    constexpr int rowLength = checkedSlots + 1;
    long long mine[rowLength];
    std::copy(values, values + checkedSlots, mine);
    mine[checkedSlots] = localFault.empty() ? 0 : 1;
    std::vector<long long> table(static_cast<std::size_t>(size) * rowLength);
    MPI_Allgather(mine, rowLength, MPI_LONG_LONG, table.data(), rowLength, MPI_LONG_LONG, comm);
    const long long* first = table.data();
    int offender = 0;
    for (int p = 0; p < size; ++p) {
        const long long* row = first + static_cast<std::size_t>(p) * rowLength;
        if (row[checkedSlots] != 0 || !std::equal(row, row + checkedSlots, first)) {
            offender = p;
            break;
        }
    }
    const long long* row = first + static_cast<std::size_t>(offender) * rowLength;
    const std::string prefix = std::string(operation) + ": rank " + std::to_string(offender);
    if (row[checkedSlots] != 0) {
        // The offender says what is wrong with its arguments.
        std::string fault = localFault;
        int length = static_cast<int>(fault.size());
        MPI_Bcast(&length, 1, MPI_INT, offender, comm);
        fault.resize(length);
        MPI_Bcast(&fault[0], length, MPI_CHAR, offender, comm);
        throw std::invalid_argument(prefix + " " + fault + ".");
    }
    if (row[0] != first[0]) {
        throw std::invalid_argument(prefix + " called another collective operation than rank 0.");
    }
    if (row[1] != first[1]) {
        throw std::invalid_argument(prefix + " has a communicator of " + std::to_string(row[1]) +
                                    " processes, rank 0 one of " + std::to_string(first[1]) + ".");
    }
    throw std::invalid_argument(prefix + " passed " + argumentList(arguments, row, first) +
                                ", where rank 0 passed " + argumentList(arguments, first, row) +
                                ".");
}

int validatedProcessCount(int numProcs) {
    if (numProcs < 1) {
        throw std::invalid_argument(
            "DistributedMatrix: the process count must be at least 1, not " +
            std::to_string(numProcs) + ".");
    }
    return numProcs;
}

// This process's rank, checked to lie in a partition over a valid process count.
int rankInPartition(int numProcs) {
    validatedProcessCount(numProcs);
    const int rank = worldRank();
    if (rank >= numProcs) {
        throw std::invalid_argument("DistributedMatrix: rank " + std::to_string(rank) +
                                    " lies outside a partition over " + std::to_string(numProcs) +
                                    " processes.");
    }
    return rank;
}

// The receive counts and displacements of the blocks of a rows x cols matrix over numProcs
// processes, in rank order: process p's block, row-major with its own row length, starts at
// rows * start(p).
void blockLayout(int rows, int cols, int numProcs, std::vector<int>& counts,
                 std::vector<int>& displacements) {
    counts.assign(numProcs, 0);
    displacements.assign(numProcs, 0);
    for (int p = 0; p < numProcs; ++p) {
        counts[p] = rows * blockCount(cols, numProcs, p);
        displacements[p] = rows * blockStart(cols, numProcs, p);
    }
}

// Rows per band of scatterFrom and gatherTo: a band of the whole matrix holds at most bandElements
// elements (4 MiB), and at least one row. The same on every process for the same shape.
constexpr int bandElements = 1 << 19;

int rowsPerBand(int rows, int cols) {
    const int fit = cols > 0 ? std::max(1, bandElements / cols) : rows;
    return std::max(1, std::min(rows, fit));
}

// ---- The reduction of the transposed product, and what it keeps between calls ----

enum class Reduction { SharedWindow, Allreduce };

// What the reduction keeps for one communicator: its processes on this node, one process per node
// when it spans several, and the window whose segments hold the partial products.
struct ReductionContext {
    Reduction reduction = Reduction::Allreduce;
    MPI_Comm nodeComm = MPI_COMM_NULL;
    // The processes of node rank 0, one per node, ordered by rank; MPI_COMM_NULL on the other
    // processes and when the communicator lies on one node.
    MPI_Comm leaderComm = MPI_COMM_NULL;
    bool acrossNodes = false;
    int nodeRank = 0;
    int nodeSize = 1;
    MPI_Win window = MPI_WIN_NULL;
    // The segment of each process of the node, in node rank order, and its length in doubles.
    std::vector<double*> segments;
    std::size_t capacity = 0;
    // The leaders' receive buffer: every node's part of this leader's share of the elements.
    std::vector<double> exchange;
};

// The attribute that holds a communicator's context, and the one on MPI_COMM_SELF whose deletion at
// the start of MPI_Finalize releases every context still held, while MPI still works.
int contextKeyval = MPI_KEYVAL_INVALID;
int finalizeKeyval = MPI_KEYVAL_INVALID;
// The communicators that hold a context, in the order they got it (the same on every process).
std::vector<MPI_Comm> cachedCommunicators;

void freeWindow(ReductionContext& context) {
    if (context.window != MPI_WIN_NULL) {
        MPI_Win_unlock_all(context.window);
        MPI_Win_free(&context.window);
    }
    context.segments.clear();
    context.capacity = 0;
}

// Delete callback of a communicator's context: runs in MPI_Comm_free, which every process of the
// communicator calls, so the collective frees inside it pair up.
int releaseContext(MPI_Comm comm, int /*keyval*/, void* value, void* /*extra*/) {
    auto* context = static_cast<ReductionContext*>(value);
    freeWindow(*context);
    if (context->leaderComm != MPI_COMM_NULL) {
        MPI_Comm_free(&context->leaderComm);
    }
    if (context->nodeComm != MPI_COMM_NULL) {
        MPI_Comm_free(&context->nodeComm);
    }
    delete context;
    cachedCommunicators.erase(
        std::remove(cachedCommunicators.begin(), cachedCommunicators.end(), comm),
        cachedCommunicators.end());
    return MPI_SUCCESS;
}

// Delete callback of MPI_COMM_SELF's attribute, at the start of MPI_Finalize: the contexts of the
// communicators that are still alive (MPI_COMM_WORLD among them) go first, in the same order on
// every process.
int releaseAllContexts(MPI_Comm /*comm*/, int /*keyval*/, void* /*value*/, void* /*extra*/) {
    const std::vector<MPI_Comm> remaining = cachedCommunicators;
    for (MPI_Comm comm : remaining) {
        // MPI_COMM_SELF's own context goes in this same pass over its attributes.
        if (comm != MPI_COMM_SELF) {
            MPI_Comm_delete_attr(comm, contextKeyval);
        }
    }
    MPI_Comm_free_keyval(&contextKeyval);
    return MPI_SUCCESS;
}

// DISTMATRIX_REDUCTION=allreduce asks for MPI_Allreduce; anything else, or nothing, for the window.
bool wantsSharedWindow() {
    const char* choice = std::getenv("DISTMATRIX_REDUCTION");
    return choice == nullptr || std::strcmp(choice, "allreduce") != 0;
}

// The context of comm, set up by the first call on comm: collective on comm then.
ReductionContext& reductionContext(MPI_Comm comm) {
    if (contextKeyval == MPI_KEYVAL_INVALID) {
        MPI_Comm_create_keyval(MPI_COMM_NULL_COPY_FN, releaseContext, &contextKeyval, nullptr);
        MPI_Comm_create_keyval(MPI_COMM_NULL_COPY_FN, releaseAllContexts, &finalizeKeyval, nullptr);
        MPI_Comm_set_attr(MPI_COMM_SELF, finalizeKeyval, nullptr);
    }
    void* value = nullptr;
    int found = 0;
    MPI_Comm_get_attr(comm, contextKeyval, &value, &found);
    if (found) {
        return *static_cast<ReductionContext*>(value);
    }

    auto context = std::make_unique<ReductionContext>();
    int rank = 0;
    int size = 0;
    MPI_Comm_rank(comm, &rank);
    MPI_Comm_size(comm, &size);
    // The processes of this node, in the communicator's rank order.
    MPI_Comm_split_type(comm, MPI_COMM_TYPE_SHARED, rank, MPI_INFO_NULL, &context->nodeComm);
    MPI_Comm_rank(context->nodeComm, &context->nodeRank);
    MPI_Comm_size(context->nodeComm, &context->nodeSize);
    // A failed window allocation must come back here, to fall back to MPI_Allreduce.
    MPI_Comm_set_errhandler(context->nodeComm, MPI_ERRORS_RETURN);
    context->acrossNodes = context->nodeSize < size;
    if (context->acrossNodes) {
        MPI_Comm_split(comm, context->nodeRank == 0 ? 0 : MPI_UNDEFINED, rank,
                       &context->leaderComm);
    }
    // The window only when every process asks for it: one path for all.
    const int wanted = wantsSharedWindow() ? 1 : 0;
    int everywhere = 0;
    MPI_Allreduce(&wanted, &everywhere, 1, MPI_INT, MPI_MIN, comm);
    context->reduction = everywhere ? Reduction::SharedWindow : Reduction::Allreduce;

    MPI_Comm_set_attr(comm, contextKeyval, context.get());
    cachedCommunicators.push_back(comm);
    return *context.release();
}

// Makes every segment hold at least count doubles, reallocating the window when it is smaller.
// Collective on comm, whose processes all pass the same count. Returns false, on every process,
// when a window could not be had; the context has then fallen back to MPI_Allreduce for good.
bool reserveSegments(ReductionContext& context, std::size_t count, MPI_Comm comm) {
    if (count <= context.capacity) {
        return true;
    }
    freeWindow(context);
    // The window lives in a file that the node's first process makes; under a file-size limit
    // that it exceeds, the MPI library fails on one process and leaves the others waiting, so the
    // limit is checked on every process first.
    int fits = 1;
#ifdef __linux__
    rlimit limit{};
    const double windowBytes =
        static_cast<double>(context.nodeSize) * (count * sizeof(double) + 8192.0);
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        static_cast<double>(limit.rlim_cur) < windowBytes) {
        fits = 0;
    }
#endif
    int fitsEverywhere = 0;
    MPI_Allreduce(&fits, &fitsEverywhere, 1, MPI_INT, MPI_MIN, comm);
    if (!fitsEverywhere) {
        context.reduction = Reduction::Allreduce;
        return false;
    }
    // Each segment on its own pages, first touched by its own process.
    MPI_Info info = MPI_INFO_NULL;
    MPI_Info_create(&info);
    MPI_Info_set(info, "alloc_shared_noncontig", "true");
    double* base = nullptr;
    MPI_Win window = MPI_WIN_NULL;
    const int status = MPI_Win_allocate_shared(static_cast<MPI_Aint>(count * sizeof(double)),
                                               static_cast<int>(sizeof(double)), info,
                                               context.nodeComm, &base, &window);
    MPI_Info_free(&info);
    const int allocated = status == MPI_SUCCESS ? 1 : 0;
    int everywhere = 0;
    MPI_Allreduce(&allocated, &everywhere, 1, MPI_INT, MPI_MIN, comm);
    if (!everywhere) {
        if (allocated) {
            MPI_Win_free(&window);
        }
        context.reduction = Reduction::Allreduce;
        return false;
    }
    context.window = window;
    context.segments.assign(context.nodeSize, nullptr);
    for (int p = 0; p < context.nodeSize; ++p) {
        MPI_Aint bytes = 0;
        int unit = 0;
        void* segment = nullptr;
        MPI_Win_shared_query(window, p, &bytes, &unit, &segment);
        context.segments[p] = static_cast<double*>(segment);
    }
    context.capacity = count;
    // One passive epoch for the window's lifetime: the barriers order the accesses, and
    // MPI_Win_sync makes each process's stores visible to the others.
    MPI_Win_lock_all(MPI_MODE_NOCHECK, window);
    return true;
}

// The elements [first, last) of part of n elements split into count nearly equal parts, on
// multiples of 8 doubles (a cache line), so that no two processes write into one line.
std::pair<std::size_t, std::size_t> share(std::size_t n, int part, int count) {
    const std::size_t line = 8;
    const std::size_t lines = (n + line - 1) / line;
    const std::size_t first = std::min(n, lines * part / count * line);
    const std::size_t last = std::min(n, lines * (part + 1) / count * line);
    return {first, last};
}

// sum[e] becomes sum[e] + terms[0][e] + terms[1][e] + ..., added left to right, for e in
// [first, last). Blocks of the elements keep the running sums in the first-level cache.
void addInOrder(double* sum, const std::vector<const double*>& terms, std::size_t first,
                std::size_t last) {
    const std::size_t block = 1024;
    for (std::size_t start = first; start < last; start += block) {
        const std::size_t end = std::min(last, start + block);
        for (const double* term : terms) {
            for (std::size_t e = start; e < end; ++e) {
                sum[e] += term[e];
            }
        }
    }
}

// The node sums in sums, one per node leader, become their total, on every leader: each leader
// adds, for its share of the elements, the node sums in leader order, then all leaders gather the
// totals. Collective on the leader communicator.
void combineNodeSums(ReductionContext& context, double* sums, std::size_t n) {
    int leader = 0;
    int leaders = 0;
    MPI_Comm_rank(context.leaderComm, &leader);
    MPI_Comm_size(context.leaderComm, &leaders);
    std::vector<int> counts(leaders);
    std::vector<int> offsets(leaders);
    for (int q = 0; q < leaders; ++q) {
        const auto [first, last] = share(n, q, leaders);
        offsets[q] = static_cast<int>(first);
        counts[q] = static_cast<int>(last - first);
    }
    // Every leader's sums over this leader's share, one after another in leader order.
    const int mine = counts[leader];
    std::vector<int> receiveCounts(leaders, mine);
    std::vector<int> receiveOffsets(leaders);
    for (int q = 0; q < leaders; ++q) {
        receiveOffsets[q] = q * mine;
    }
    context.exchange.resize(static_cast<std::size_t>(mine) * leaders);
    MPI_Alltoallv(sums, counts.data(), offsets.data(), MPI_DOUBLE, context.exchange.data(),
                  receiveCounts.data(), receiveOffsets.data(), MPI_DOUBLE, context.leaderComm);
    // Add them in leader order, from the first leader's sum.
    double* total = sums + offsets[leader];
    std::copy(context.exchange.begin(), context.exchange.begin() + mine, total);
    std::vector<const double*> terms;
    for (int q = 1; q < leaders; ++q) {
        terms.push_back(context.exchange.data() + static_cast<std::size_t>(q) * mine);
    }
    addInOrder(total, terms, 0, static_cast<std::size_t>(mine));
    MPI_Allgatherv(MPI_IN_PLACE, 0, MPI_DATATYPE_NULL, sums, counts.data(), offsets.data(),
                   MPI_DOUBLE, context.leaderComm);
}

const char* pathName(Reduction reduction) {
    return reduction == Reduction::SharedWindow ? "shared" : "allreduce";
}

}  // namespace

DistributedMatrix::DistributedMatrix(const Matrix& whole, int processCount)
    : DistributedMatrix(whole.numRows(), whole.numCols(), processCount,
                        rankInPartition(processCount), MPI_COMM_WORLD) {
    // Cut this process's columns out of the whole matrix.
    const AbstractMatrix& source = whole;
    for (int i = 0; i < globalRows; ++i) {
        for (int localCol = 0; localCol < localCols; ++localCol) {
            localData.set(i, localCol, source.get(i, colOffset + localCol));
        }
    }
}

DistributedMatrix::DistributedMatrix(int rows, int cols, int processCount, int processRank,
                                     MPI_Comm communicator)
    : globalRows(rows),
      globalCols(cols),
      localCols(blockCount(cols, processCount, processRank)),
      colOffset(blockStart(cols, processCount, processRank)),
      numProcs(processCount),
      rank(processRank),
      localData(rows, blockCount(cols, processCount, processRank)),
      comm(communicator) {}

DistributedMatrix::DistributedMatrix(const DistributedMatrix& other)
    : globalRows(other.globalRows),
      globalCols(other.globalCols),
      localCols(other.localCols),
      colOffset(other.colOffset),
      numProcs(other.numProcs),
      rank(other.rank),
      localData(other.localData),
      comm(other.comm) {}

DistributedMatrix::~DistributedMatrix() {}

DistributedMatrix DistributedMatrix::fromWhole(const Matrix& whole, MPI_Comm comm) {
    requireCommunicator(comm, "fromWhole");
    DistributedMatrix result(whole.numRows(), whole.numCols(), commSize(comm), commRank(comm),
                             comm);
    // Cut this process's columns out of each row of the whole matrix.
    const int cols = whole.numCols();
    const int localCols = result.localCols;
    for (int i = 0; i < result.globalRows; ++i) {
        const auto from =
            whole.data.begin() + static_cast<std::ptrdiff_t>(i) * cols + result.colOffset;
        std::copy(from, from + localCols,
                  result.localData.data.begin() + static_cast<std::ptrdiff_t>(i) * localCols);
    }
    return result;
}

DistributedMatrix DistributedMatrix::fromLocalBlock(int globalRows, int globalCols,
                                                    const Matrix& block, MPI_Comm comm) {
    const char* operation = "fromLocalBlock";
    requireCommunicator(comm, operation);
    const int size = commSize(comm);
    const int rank = commRank(comm);
    // This process's block must be its part of the partition. A global shape that no matrix can
    // have is refused below instead, once every process is known to have passed it.
    std::string fault;
    if (globalRows >= 0 && globalCols >= 0 &&
        static_cast<long long>(globalRows) * globalCols <= INT_MAX) {
        const int expectedCols = blockCount(globalCols, size, rank);
        if (block.numRows() != globalRows || block.numCols() != expectedCols) {
            fault = "passed a " + shapeText(block.numRows(), block.numCols()) +
                    " block, but its block of the " + shapeText(globalRows, globalCols) +
                    " matrix over " + std::to_string(size) + " processes is " +
                    shapeText(globalRows, expectedCols);
        }
    }
    requireSameArguments(operation, comm,
                         {{"global rows", globalRows}, {"global columns", globalCols}}, fault);
    requireGlobalShape(globalRows, globalCols, operation);
    DistributedMatrix result(globalRows, globalCols, size, rank, comm);
    result.localData = block;
    return result;
}

DistributedMatrix DistributedMatrix::generate(int globalRows, int globalCols,
                                              const std::function<double(int, int)>& element,
                                              MPI_Comm comm) {
    const char* operation = "generate";
    requireCommunicator(comm, operation);
    requireGlobalShape(globalRows, globalCols, operation);
    DistributedMatrix result(globalRows, globalCols, commSize(comm), commRank(comm), comm);
    // Each process computes the elements of its own block, and only those.
    double* out = result.localData.data.data();
    for (int i = 0; i < globalRows; ++i) {
        for (int localCol = 0; localCol < result.localCols; ++localCol) {
            *out++ = element(i, result.colOffset + localCol);
        }
    }
    return result;
}

DistributedMatrix DistributedMatrix::scatterFrom(const Matrix& whole, int root, MPI_Comm comm) {
    const char* operation = "scatterFrom";
    requireCommunicator(comm, operation);
    requireSameArguments(operation, comm, {{"root", root}});
    requireRoot(root, comm, operation);
    const int size = commSize(comm);
    const int rank = commRank(comm);

    // The root tells every process the shape.
    int shape[2] = {whole.numRows(), whole.numCols()};
    MPI_Bcast(shape, 2, MPI_INT, root, comm);
    const int rows = shape[0];
    const int cols = shape[1];
    DistributedMatrix result(rows, cols, size, rank, comm);

    // The rows go in bands, one MPI_Scatterv each. For each band the root packs the blocks one
    // after the other in rank order, each row-major with its own row length; every process
    // receives its part of the band straight into its storage, where those rows lie contiguous.
    const int bandRows = rowsPerBand(rows, cols);
    std::vector<int> counts(size, 0);
    std::vector<int> displacements(size, 0);
    std::vector<double> packed(rank == root ? static_cast<std::size_t>(bandRows) * cols : 0);
    for (int firstRow = 0; firstRow < rows; firstRow += bandRows) {
        const int band = std::min(bandRows, rows - firstRow);
        blockLayout(band, cols, size, counts, displacements);
        if (rank == root) {
            for (int p = 0; p < size; ++p) {
                const int count = blockCount(cols, size, p);
                const int start = blockStart(cols, size, p);
                for (int i = 0; i < band; ++i) {
                    const auto from = whole.data.begin() +
                                      static_cast<std::ptrdiff_t>(firstRow + i) * cols + start;
                    std::copy(
                        from, from + count,
                        packed.begin() + displacements[p] + static_cast<std::ptrdiff_t>(i) * count);
                }
            }
        }
        MPI_Scatterv(
            packed.data(), counts.data(), displacements.data(), MPI_DOUBLE,
            result.localData.data.data() + static_cast<std::ptrdiff_t>(firstRow) * result.localCols,
            band * result.localCols, MPI_DOUBLE, root, comm);
    }
    return result;
}

int DistributedMatrix::numRows() const { return globalRows; }

int DistributedMatrix::numCols() const { return globalCols; }

double DistributedMatrix::get(int row, int globalCol) const {
    if (globalCol < colOffset || globalCol >= colOffset + localCols) {
        throw std::out_of_range("Out of range.");
    }
    return localData.get(row, globalCol - colOffset);
}

void DistributedMatrix::set(int row, int globalCol, double value) {
    if (globalCol < colOffset || globalCol >= colOffset + localCols) {
        throw std::out_of_range("Out of range.");
    }
    localData.set(row, globalCol - colOffset, value);
}

const Matrix& DistributedMatrix::getLocalData() const { return localData; }

MPI_Comm DistributedMatrix::communicator() const { return comm; }

std::vector<double>& DistributedMatrix::elementsOf(Matrix& matrix) { return matrix.data; }

void DistributedMatrix::checkProductOperands(const DistributedMatrix& other, SumOrder order) const {
    const char* operation = "multiplyTransposed";
    // What each process can tell from its own operands, before any communication.
    requireCommSize(numProcs, comm, operation, "the matrix");
    int comparison = MPI_UNEQUAL;
    MPI_Comm_compare(comm, other.comm, &comparison);
    if (comparison != MPI_IDENT) {
        throw std::invalid_argument(
            "multiplyTransposed: the operands live on different communicators.");
    }
    requireCommSize(other.numProcs, other.comm, operation, "other");
    if (static_cast<long long>(globalRows) * other.globalRows > INT_MAX) {
        throw std::length_error(
            "multiplyTransposed: the result has more elements than an int counts.");
    }
    // Then the argument check, where every process must pass the same order too.
    requireSameArguments(operation, comm,
                         {{"rows", globalRows},
                          {"columns", globalCols},
                          {"other's rows", other.globalRows},
                          {"other's columns", other.globalCols},
                          {"processes", numProcs},
                          {"sum order", static_cast<long long>(order)}});
    if (globalCols != other.globalCols) {
        throw std::invalid_argument(
            "multiplyTransposed: the operands are " + shapeText(globalRows, globalCols) + " and " +
            shapeText(other.globalRows, other.globalCols) + ", with different column counts.");
    }
}

Matrix DistributedMatrix::multiplyTransposed(const DistributedMatrix& other) const {
    Matrix result(0, 0);
    multiplyTransposed(other, result);
    return result;
}

void DistributedMatrix::multiplyTransposed(const DistributedMatrix& other, Matrix& result) const {
    multiplyTransposed(other, result, SumOrder::Partials);
}

void DistributedMatrix::multiplyTransposedAllreduce(const DistributedMatrix& other,
                                                    Matrix& result) const {
    // Multiply the two local blocks: this process's share of every element of the result.
    const Matrix partial = localData.multiplyByTransposeOf(other.localData);
    // Add the partial products of all processes straight into the result's storage.
    MPI_Allreduce(partial.data.data(), result.data.data(), static_cast<int>(result.data.size()),
                  MPI_DOUBLE, MPI_SUM, comm);
}

void DistributedMatrix::multiplyTransposedShared(const DistributedMatrix& other,
                                                 Matrix& result) const {
    const std::size_t n = result.data.size();
    if (n == 0) {
        return;
    }
    // The local product of both blocks into memory of this process's choosing.
    const auto localProduct = [&](double* target) {
        Matrix::multiplyInto(globalRows, other.globalRows, localCols, localData.data.data(),
                             localCols, other.localData.data.data(), 1, other.localCols, target);
    };
    int size = 0;
    MPI_Comm_size(comm, &size);
    if (size == 1) {
        // One process: its partial is the result.
        localProduct(result.data.data());
        return;
    }
    ReductionContext& context = reductionContext(comm);
    if (!reserveSegments(context, n, comm)) {
        multiplyTransposedAllreduce(other, result);
        return;
    }
    const std::vector<double*>& segments = context.segments;

    // This process's partial product straight into its segment.
    localProduct(segments[context.nodeRank]);
    MPI_Win_sync(context.window);
    MPI_Barrier(context.nodeComm);
    MPI_Win_sync(context.window);

    // Add this process's share of the elements over all segments in node rank order, into the
    // first segment, whose share no other process reads or writes meanwhile.
    const auto [first, last] = share(n, context.nodeRank, context.nodeSize);
    const std::vector<const double*> terms(segments.begin() + 1, segments.end());
    addInOrder(segments[0], terms, first, last);
    MPI_Win_sync(context.window);
    MPI_Barrier(context.nodeComm);
    MPI_Win_sync(context.window);

    // Across nodes, the leaders turn their node sums into the total.
    if (context.acrossNodes) {
        if (context.leaderComm != MPI_COMM_NULL) {
            combineNodeSums(context, segments[0], n);
        }
        MPI_Win_sync(context.window);
        MPI_Barrier(context.nodeComm);
        MPI_Win_sync(context.window);
    }

    // Everybody copies the sum out; no segment is written again before every copy is done.
    std::memcpy(result.data.data(), segments[0], n * sizeof(double));
    MPI_Barrier(context.nodeComm);
}

Matrix DistributedMatrix::gather() const {
    requireCommSize(numProcs, comm, "gather", "the matrix");
    requireSameArguments("gather", comm,
                         {{"rows", globalRows}, {"columns", globalCols}, {"processes", numProcs}});
    // Pack the local block row-major.
    std::vector<double> sendBuffer(static_cast<std::size_t>(globalRows) * localCols, 0.0);
    for (int i = 0; i < globalRows; ++i) {
        for (int localCol = 0; localCol < localCols; ++localCol) {
            sendBuffer[i * localCols + localCol] = localData.get(i, localCol);
        }
    }

    // Every block travels at its own size, in rank order.
    std::vector<int> recvCounts;
    std::vector<int> displacements;
    blockLayout(globalRows, globalCols, numProcs, recvCounts, displacements);
    std::vector<double> recvBuffer(static_cast<std::size_t>(globalRows) * globalCols, 0.0);
    MPI_Allgatherv(sendBuffer.data(), localCols * globalRows, MPI_DOUBLE, recvBuffer.data(),
                   recvCounts.data(), displacements.data(), MPI_DOUBLE, comm);

    // Unpack: process p's block is row-major with its own row length, at global columns from
    // start(p) on.
    Matrix whole(globalRows, globalCols);
    int globalCol = 0;
    for (int p = 0; p < numProcs; ++p) {
        const int count = blockCount(globalCols, numProcs, p);
        for (int localCol = 0; localCol < count; ++localCol) {
            for (int i = 0; i < globalRows; ++i) {
                whole.set(i, globalCol, recvBuffer[displacements[p] + localCol + i * count]);
            }
            ++globalCol;
        }
    }
    return whole;
}

Matrix DistributedMatrix::gatherTo(int root) const {
    const char* operation = "gatherTo";
    requireCommSize(numProcs, comm, operation, "the matrix");
    requireSameArguments(
        operation, comm,
        {{"rows", globalRows}, {"columns", globalCols}, {"processes", numProcs}, {"root", root}});
    requireRoot(root, comm, operation);

    // The rows come in bands, one MPI_Gatherv each: every process sends its part of the band
    // from its storage as it lies, and root unpacks each block's rows into the whole matrix.
    const bool isRoot = rank == root;
    const int bandRows = rowsPerBand(globalRows, globalCols);
    std::vector<int> counts(numProcs, 0);
    std::vector<int> displacements(numProcs, 0);
    std::vector<double> received(isRoot ? static_cast<std::size_t>(bandRows) * globalCols : 0);
    Matrix whole(isRoot ? globalRows : 0, isRoot ? globalCols : 0);
    for (int firstRow = 0; firstRow < globalRows; firstRow += bandRows) {
        const int band = std::min(bandRows, globalRows - firstRow);
        blockLayout(band, globalCols, numProcs, counts, displacements);
        MPI_Gatherv(localData.data.data() + static_cast<std::ptrdiff_t>(firstRow) * localCols,
                    band * localCols, MPI_DOUBLE, received.data(), counts.data(),
                    displacements.data(), MPI_DOUBLE, root, comm);
        if (isRoot) {
            for (int p = 0; p < numProcs; ++p) {
                const int count = blockCount(globalCols, numProcs, p);
                const int start = blockStart(globalCols, numProcs, p);
                for (int i = 0; i < band; ++i) {
                    const auto from = received.begin() + displacements[p] +
                                      static_cast<std::ptrdiff_t>(i) * count;
                    std::copy(from, from + count,
                              whole.data.begin() +
                                  static_cast<std::ptrdiff_t>(firstRow + i) * globalCols + start);
                }
            }
        }
    }
    return whole;
}

double DistributedMatrix::sum() const {
    requireCommSize(numProcs, comm, "sum", "the matrix");
    requireSameArguments("sum", comm,
                         {{"rows", globalRows}, {"columns", globalCols}, {"processes", numProcs}});
    double partial = 0.0;
    for (int i = 0; i < globalRows; ++i) {
        for (int localCol = 0; localCol < localCols; ++localCol) {
            partial += localData.get(i, localCol);
        }
    }
    double total = 0.0;
    MPI_Allreduce(&partial, &total, 1, MPI_DOUBLE, MPI_SUM, comm);
    return total;
}

DistributedMatrix DistributedMatrix::apply(const std::function<double(double)>& f) const {
    DistributedMatrix result(*this);
    for (int i = 0; i < localData.numRows(); ++i) {
        for (int j = 0; j < localData.numCols(); ++j) {
            result.localData.set(i, j, f(localData.get(i, j)));
        }
    }
    return result;
}

DistributedMatrix DistributedMatrix::applyBinary(const DistributedMatrix& first,
                                                 const DistributedMatrix& second,
                                                 const std::function<double(double, double)>& f) {
    DistributedMatrix result(first);
    for (int i = 0; i < first.localData.numRows(); ++i) {
        for (int j = 0; j < first.localData.numCols(); ++j) {
            const double x = first.localData.get(i, j);
            const double y = second.localData.get(i, j);
            result.localData.set(i, j, f(x, y));
        }
    }
    return result;
}

int DistributedMatrix::globalColIndex(int localCol) const { return colOffset + localCol; }

int DistributedMatrix::localColIndex(int globalCol) const {
    if (globalCol >= colOffset && globalCol < colOffset + localCols) {
        return globalCol - colOffset;
    }
    return -1;
}

int DistributedMatrix::ownerProcess(int globalCol) const {
    for (int p = 0; p < numProcs; ++p) {
        const int start = blockStart(globalCols, numProcs, p);
        if (globalCol >= start && globalCol < start + blockCount(globalCols, numProcs, p)) {
            return p;
        }
    }
    return 0;
}

DistributedMatrix multiply(const Matrix& a, const DistributedMatrix& b) {
    const int r = a.numRows();
    const int depth = a.numCols();
    if (static_cast<long long>(r) * b.numCols() > INT_MAX) {
        throw std::length_error("multiply: the result has more elements than an int counts.");
    }
    // The result takes b's partition and communicator.
    DistributedMatrix result(r, b.numCols(), b.numProcs, b.rank, b.comm);
    Matrix& block = result.localData;
    if (r == 0 || b.localCols == 0) {
        return result;
    }
    if (depth > b.globalRows) {
        // The first sum would read row globalRows of b's block, which it does not have: refuse it
        // as that element's read would, before any result is written.
        throw std::out_of_range("Matrix element index out of range.");
    }
    // Each element sums over a's columns only: the first depth rows of b's block.
    Matrix::multiplyInto(r, b.localCols, depth, a.data.data(), depth, b.localData.data.data(),
                         b.localCols, 1, block.data.data());
    return result;
}

void sync_matrix(Matrix* matrix, int /*unused*/, int root, MPI_Comm comm) {
    const char* operation = "sync_matrix";
    requireCommunicator(comm, operation);
    const int rows = matrix != nullptr ? matrix->numRows() : 0;
    const int cols = matrix != nullptr ? matrix->numCols() : 0;
    requireSameArguments(operation, comm, {{"root", root}, {"rows", rows}, {"columns", cols}},
                         matrix != nullptr ? std::string() : std::string("passed a null matrix"));
    requireRoot(root, comm, operation);
    std::vector<double>& elements = DistributedMatrix::elementsOf(*matrix);
    MPI_Bcast(elements.data(), rows * cols, MPI_DOUBLE, root, comm);
}

void sync_matrix(Matrix* matrix, int unused, int root) {
    sync_matrix(matrix, unused, root, MPI_COMM_WORLD);
}

// The products with a chosen order of the sums.

Matrix DistributedMatrix::multiplyTransposed(const DistributedMatrix& other, SumOrder order) const {
    if (order == SumOrder::Partials) {
        return multiplyTransposed(other);
    }
    Matrix result(0, 0);
    multiplyTransposed(other, result, order);
    return result;
}

void DistributedMatrix::multiplyTransposed(const DistributedMatrix& other, Matrix& result,
                                           SumOrder order) const {
    checkProductOperands(other, order);
    // Give the result the product's shape, in its own storage when it has it; every path below
    // writes every element.
    if (result.rows != globalRows || result.cols != other.globalRows) {
        result.data.resize(static_cast<std::size_t>(globalRows) * other.globalRows);
        result.rows = globalRows;
        result.cols = other.globalRows;
    }
    if (order == SumOrder::Ascending) {
        multiplyTransposedAscending(other, result);
    } else if (reductionContext(comm).reduction == Reduction::SharedWindow) {
        multiplyTransposedShared(other, result);
    } else {
        multiplyTransposedAllreduce(other, result);
    }
}

namespace {

// A count or displacement of the exchanges; the operands are whole matrices somewhere, so their
// element counts fit an int, and this only guards that rule.
int exchangeCount(long long count) {
    if (count > INT_MAX) {
        throw std::length_error(
            "multiplyTransposed: a message has more elements than an int counts.");
    }
    return static_cast<int>(count);
}

// The rows of the result that a range of its elements, in row-major order, touches.
struct RowSpan {
    int first = 0;
    int count = 0;
};

// Uninitialised doubles for the exchanges, freed with the object. Buffers of 2 MiB and more start
// on a 2 MiB boundary and, on Linux, ask for transparent huge pages: a fresh buffer then takes one
// page fault per 2 MiB instead of one per 4 KiB (about 3 us each here, some 27 ms for 32 MiB).
class Workspace {
public:
    explicit Workspace(std::size_t count) {
        if (count == 0) {
            return;
        }
        if (count > SIZE_MAX / sizeof(double) - hugePage) {
            throw std::bad_alloc();
        }
        std::size_t bytes = count * sizeof(double);
        void* memory = nullptr;
        if (bytes >= hugePage) {
            bytes = (bytes + hugePage - 1) / hugePage * hugePage;
            memory = std::aligned_alloc(hugePage, bytes);
#ifdef __linux__
            if (memory != nullptr) {
                // Only advice: where huge pages are off, the buffer keeps small ones.
                madvise(memory, bytes, MADV_HUGEPAGE);
            }
#endif
        } else {
            memory = std::malloc(bytes);
        }
        if (memory == nullptr) {
            throw std::bad_alloc();
        }
        storage.reset(static_cast<double*>(memory));
    }

    double* data() { return storage.get(); }

    // Frees the buffer early.
    void release() { storage.reset(); }

private:
    static constexpr std::size_t hugePage = std::size_t{2} << 20;
    struct Free {
        void operator()(double* memory) const { std::free(memory); }
    };
    std::unique_ptr<double, Free> storage;
};

// Doubles added to each row of the gathered other^T: one cache line.
constexpr int stridePadding = 8;

RowSpan rowsOfRange(int start, int count, int rowLength) {
    if (count == 0) {
        return {start / rowLength, 0};
    }
    const int first = start / rowLength;
    const int last = (start + count - 1) / rowLength;
    return {first, last - first + 1};
}

}  // namespace

void DistributedMatrix::multiplyTransposedAscending(const DistributedMatrix& other,
                                                    Matrix& result) const {
    // Every exchange runs on the matrices' communicator.
    const MPI_Comm communicator = comm;
    const int m = globalRows;
    const int n = other.globalRows;
    const int depth = globalCols;
    const int total = m * n;

    // A result without elements needs no communication; without columns every element is +0.0.
    if (total == 0 || depth == 0) {
        std::fill(result.data.begin(), result.data.end(), 0.0);
        return;
    }

    // One process holds both operands whole: their dense product, with nothing to exchange.
    if (numProcs == 1) {
        Matrix::multiplyInto(m, n, depth, localData.data.data(), depth, other.localData.data.data(),
                             1, depth, result.data.data());
        return;
    }

    // Split the result's elements in row-major order by the partition rule, and find the rows of
    // this matrix that each process's range touches.
    std::vector<int> rangeStart(numProcs);
    std::vector<int> rangeCount(numProcs);
    std::vector<RowSpan> spans(numProcs);
    for (int p = 0; p < numProcs; ++p) {
        rangeStart[p] = blockStart(total, numProcs, p);
        rangeCount[p] = blockCount(total, numProcs, p);
        spans[p] = rowsOfRange(rangeStart[p], rangeCount[p], n);
    }
    const RowSpan mine = spans[rank];

    // Counts and displacements, all before the first message. Rows of this matrix: process p
    // sends each process q the rows of q's span in its own columns, straight from its block (the
    // spans of neighbours may share a row); q receives them block after block in rank order.
    std::vector<int> rowSendCounts(numProcs);
    std::vector<int> rowSendDisplacements(numProcs);
    std::vector<int> rowRecvCounts(numProcs);
    std::vector<int> rowRecvDisplacements(numProcs);
    // The whole of other, transposed: block p is other's columns of p, each as a row of n values
    // and some padding, so that the blocks in rank order form other^T row-major with a row
    // length of otherStride. Without the padding the kernel, which packs this operand down its
    // columns, reads doubles n apart: at n = 2048 or 4096 they fall into the same cache sets,
    // which made the product 1.14-1.3 times as slow as Partials on 2 processes here. Laying
    // other out row-major instead cost a second buffer and a copy, and placing its blocks with
    // derived datatypes in one MPI_Alltoallw was twice as slow as Partials on 8 processes.
    const int otherStride =
        static_cast<long long>(n + stridePadding) * depth <= INT_MAX ? n + stridePadding : n;
    std::vector<int> otherCounts(numProcs);
    std::vector<int> otherDisplacements(numProcs);
    for (int p = 0; p < numProcs; ++p) {
        const long long colsOfP = blockCount(depth, numProcs, p);
        const long long startOfP = blockStart(depth, numProcs, p);
        rowSendCounts[p] = exchangeCount(static_cast<long long>(spans[p].count) * localCols);
        rowSendDisplacements[p] = exchangeCount(static_cast<long long>(spans[p].first) * localCols);
        rowRecvCounts[p] = exchangeCount(mine.count * colsOfP);
        rowRecvDisplacements[p] = exchangeCount(mine.count * startOfP);
        otherCounts[p] = exchangeCount(colsOfP * otherStride);
        otherDisplacements[p] = exchangeCount(startOfP * otherStride);
    }

    // The buffers, before any communication.
    Workspace rowBlocks(static_cast<std::size_t>(mine.count) * depth);
    Workspace rows(static_cast<std::size_t>(mine.count) * depth);
    Workspace otherTransposed(static_cast<std::size_t>(depth) * otherStride);

    // Bring this process the whole rows of its span.
    MPI_Alltoallv(localData.data.data(), rowSendCounts.data(), rowSendDisplacements.data(),
                  MPI_DOUBLE, rowBlocks.data(), rowRecvCounts.data(), rowRecvDisplacements.data(),
                  MPI_DOUBLE, communicator);

    // Bring every process the whole of other, transposed: each transposes its own block into its
    // place, and the gather fills in the others.
    const double* otherBlock = other.localData.data.data();
    double* const ownRows = otherTransposed.data() + otherDisplacements[rank];
    for (int localCol = 0; localCol < other.localCols; ++localCol) {
        for (int j = 0; j < n; ++j) {
            ownRows[static_cast<std::size_t>(localCol) * otherStride + j] =
                otherBlock[static_cast<std::size_t>(j) * other.localCols + localCol];
        }
        // The padding travels too; it is never read.
        std::fill(ownRows + static_cast<std::size_t>(localCol) * otherStride + n,
                  ownRows + static_cast<std::size_t>(localCol + 1) * otherStride, 0.0);
    }
    MPI_Allgatherv(MPI_IN_PLACE, 0, MPI_DATATYPE_NULL, otherTransposed.data(), otherCounts.data(),
                   otherDisplacements.data(), MPI_DOUBLE, communicator);

    // Lay the received blocks out as whole rows: block p holds columns start(p) on.
    for (int p = 0; p < numProcs; ++p) {
        const int colsOfP = blockCount(depth, numProcs, p);
        const int startOfP = blockStart(depth, numProcs, p);
        const double* block = rowBlocks.data() + rowRecvDisplacements[p];
        for (int i = 0; i < mine.count; ++i) {
            std::copy(block + static_cast<std::size_t>(i) * colsOfP,
                      block + static_cast<std::size_t>(i + 1) * colsOfP,
                      rows.data() + static_cast<std::size_t>(i) * depth + startOfP);
        }
    }
    rowBlocks.release();

    // Sum every element of the range over all columns in ascending order, straight into the
    // result: a partial first row, the whole rows, a partial last row.
    const int start = rangeStart[rank];
    const int end = start + rangeCount[rank];
    double* const c = result.data.data();
    const double* const b = otherTransposed.data();
    auto computeRow = [&](int i, int firstCol, int width) {
        const double* a = rows.data() + static_cast<std::size_t>(i - mine.first) * depth;
        Matrix::multiplyInto(1, width, depth, a, depth, b + firstCol, otherStride, 1,
                             c + static_cast<std::size_t>(i) * n + firstCol);
    };
    int next = start;
    if (next < end && next % n != 0) {
        const int i = next / n;
        const int width = std::min(end, (i + 1) * n) - next;
        computeRow(i, next % n, width);
        next += width;
    }
    const int wholeRows = (end - next) / n;
    if (wholeRows > 0) {
        const int i = next / n;
        Matrix::multiplyInto(wholeRows, n, depth,
                             rows.data() + static_cast<std::size_t>(i - mine.first) * depth, depth,
                             b, otherStride, 1, c + static_cast<std::size_t>(i) * n);
        next += wholeRows * n;
    }
    if (next < end) {
        computeRow(next / n, 0, end - next);
    }

    // Every process gets every range, in place.
    MPI_Allgatherv(MPI_IN_PLACE, 0, MPI_DATATYPE_NULL, c, rangeCount.data(), rangeStart.data(),
                   MPI_DOUBLE, communicator);
}

const char* reductionPath(MPI_Comm comm) { return pathName(reductionContext(comm).reduction); }
