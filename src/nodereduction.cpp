// The two reductions of the transposed product (the shared window, in a fixed order, and
// MPI_Allreduce) and the per-communicator context that the window needs. Relies on MPI's C
// interface and on the dense product for the local partial products.
#include "nodereduction.h"

#ifdef __linux__
#include <sys/resource.h>
#endif

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include <mpi.h>

#include "distributedmatrix.h"
#include "matrix.h"
#include "rowsplit.h"

namespace distmatrix {

namespace nodereduction {

namespace {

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

void freeWholeWindow(ReductionContext& context) {
    if (context.wholeWindow != MPI_WIN_NULL) {
        MPI_Win_unlock_all(context.wholeWindow);
        MPI_Win_free(&context.wholeWindow);
    }
    context.whole = nullptr;
    context.wholeCapacity = 0;
}

// Whether a window of bytes in all, which lives in a file that the node's first process makes,
// stays below the file-size limit on every process (see reserveSegments). Collective on comm.
bool fitsBelowLimit(double bytes, MPI_Comm comm) {
    int fits = 1;
#ifdef __linux__
    rlimit limit{};
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        static_cast<double>(limit.rlim_cur) < bytes) {
        fits = 0;
    }
#endif
    int everywhere = 0;
    MPI_Allreduce(&fits, &everywhere, 1, MPI_INT, MPI_MIN, comm);
    return everywhere != 0;
}

// Delete callback of a communicator's context: runs in MPI_Comm_free, which every process of the
// communicator calls, so the collective frees inside it pair up.
int releaseContext(MPI_Comm comm, int /*keyval*/, void* value, void* /*extra*/) {
    auto* context = static_cast<ReductionContext*>(value);
    freeWindow(*context);
    freeWholeWindow(*context);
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

}  // namespace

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
    context->nodeMembers.assign(context->nodeSize, 0);
    MPI_Allgather(&rank, 1, MPI_INT, context->nodeMembers.data(), 1, MPI_INT, context->nodeComm);
    context->nodeLeaderOf.assign(size, 0);
    MPI_Allgather(&context->nodeMembers[0], 1, MPI_INT, context->nodeLeaderOf.data(), 1, MPI_INT,
                  comm);
    std::vector<int> perNode(size, 0);
    for (const int leader : context->nodeLeaderOf) {
        ++perNode[leader];
    }
    context->smallestNode = size;
    for (const int count : perNode) {
        if (count > 0) {
            context->smallestNode = std::min(context->smallestNode, count);
        }
    }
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

double* reserveWhole(ReductionContext& context, std::size_t count, MPI_Comm comm) {
    if (count <= context.wholeCapacity) {
        return context.whole;
    }
    if (count >= context.wholeRefused) {
        return nullptr;
    }
    freeWholeWindow(context);
    const double bytes = static_cast<double>(count) * sizeof(double) + 8192.0;
    int allocated = 0;
    MPI_Win window = MPI_WIN_NULL;
    double* base = nullptr;
    if (fitsBelowLimit(bytes, comm) &&
        static_cast<double>(count) * sizeof(double) <= static_cast<double>(PTRDIFF_MAX)) {
        const MPI_Aint mine =
            context.nodeRank == 0 ? static_cast<MPI_Aint>(count * sizeof(double)) : 0;
        const int status = MPI_Win_allocate_shared(mine, static_cast<int>(sizeof(double)),
                                                   MPI_INFO_NULL, context.nodeComm, &base, &window);
        allocated = status == MPI_SUCCESS ? 1 : 0;
        int everywhere = 0;
        MPI_Allreduce(&allocated, &everywhere, 1, MPI_INT, MPI_MIN, comm);
        if (!everywhere && allocated) {
            MPI_Win_free(&window);
        }
        allocated = everywhere;
    }
    if (!allocated) {
        context.wholeRefused = count;
        return nullptr;
    }
    MPI_Aint size = 0;
    int unit = 0;
    void* memory = nullptr;
    MPI_Win_shared_query(window, 0, &size, &unit, &memory);
    context.wholeWindow = window;
    context.whole = static_cast<double*>(memory);
    context.wholeCapacity = count;
    MPI_Win_lock_all(MPI_MODE_NOCHECK, window);
    // Each process faults in its own part of the pages: the products write every page from
    // several processes at once, which would fault each page in under contention.
    const auto [first, last] = share(count, context.nodeRank, context.nodeSize);
    std::memset(context.whole + first, 0, (last - first) * sizeof(double));
    MPI_Win_sync(window);
    MPI_Barrier(context.nodeComm);
    MPI_Win_sync(window);
    return context.whole;
}

std::pair<std::size_t, std::size_t> share(std::size_t n, int part, int count) {
    const std::size_t line = 8;
    const std::size_t lines = (n + line - 1) / line;
    const std::size_t first = std::min(n, lines * part / count * line);
    const std::size_t last = std::min(n, lines * (part + 1) / count * line);
    return {first, last};
}

// Blocks of the elements keep the running sums in the first-level cache.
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

}  // namespace nodereduction

namespace {

const char* pathName(nodereduction::Reduction reduction) {
    return reduction == nodereduction::Reduction::SharedWindow ? "shared" : "allreduce";
}

}  // namespace

void DistributedMatrix::multiplyTransposedAllreduce(const DistributedMatrix& other,
                                                    Matrix& result) const {
    // Multiply the two local blocks: this process's share of every element of the result.
    const Matrix partial = localData.multiplyByTransposeOf(other.localData);
    // Add the partial products of all processes straight into the result's storage.
    MPI_Allreduce(partial.data.data(), result.data.data(), static_cast<int>(result.data.size()),
                  MPI_DOUBLE, MPI_SUM, comm);
}

void DistributedMatrix::multiplyTransposedShared(const DistributedMatrix& other, Matrix& result,
                                                 bool gram) const {
    const std::size_t n = result.data.size();
    if (n == 0) {
        return;
    }
    nodereduction::ReductionContext& context = nodereduction::reductionContext(comm);
    if (!nodereduction::reserveSegments(context, n, comm)) {
        multiplyTransposedAllreduce(other, result);
        return;
    }
    const std::vector<double*>& segments = context.segments;

    // This process's partial product straight into its segment; of a Gram product its lower
    // triangle only, with the result's storage, written last, as scratch.
    double* const partial = segments[context.nodeRank];
    if (gram) {
        rowsplit::lowerTriangle(&Matrix::multiplyInto, 0, globalRows, localCols,
                                localData.data.data(), localCols, partial, globalRows,
                                result.data.data());
    } else {
        Matrix::multiplyInto(globalRows, other.globalRows, localCols, localData.data.data(),
                             localCols, other.localData.data.data(), 1, other.localCols, partial);
    }
    MPI_Win_sync(context.window);
    MPI_Barrier(context.nodeComm);
    MPI_Win_sync(context.window);

    // Add this process's share of the elements over all segments in node rank order, into the
    // first segment, whose share no other process reads or writes meanwhile.
    const auto [first, last] = nodereduction::share(n, context.nodeRank, context.nodeSize);
    const std::vector<const double*> terms(segments.begin() + 1, segments.end());
    nodereduction::addInOrder(segments[0], terms, first, last);
    MPI_Win_sync(context.window);
    MPI_Barrier(context.nodeComm);
    MPI_Win_sync(context.window);

    // Across nodes, the leaders turn their node sums into the total.
    if (context.acrossNodes) {
        if (context.leaderComm != MPI_COMM_NULL) {
            nodereduction::combineNodeSums(context, segments[0], n);
        }
        MPI_Win_sync(context.window);
        MPI_Barrier(context.nodeComm);
        MPI_Win_sync(context.window);
    }

    // A Gram product's upper triangle is its lower one mirrored, by each process for its share of
    // the rows.
    if (gram) {
        const rowsplit::RowRange rows =
            rowsplit::rowsOf(globalRows, context.nodeSize, context.nodeRank, false);
        rowsplit::mirrorUpper(segments[0], globalRows, rows.first, rows.last);
        MPI_Win_sync(context.window);
        MPI_Barrier(context.nodeComm);
        MPI_Win_sync(context.window);
    }

    // Everybody copies the sum out; no segment is written again before every copy is done.
    std::memcpy(result.data.data(), segments[0], n * sizeof(double));
    MPI_Barrier(context.nodeComm);
}

const char* reductionPath(MPI_Comm comm) {
    return pathName(nodereduction::reductionContext(comm).reduction);
}

}  // namespace distmatrix
