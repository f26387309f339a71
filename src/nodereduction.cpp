// The two reductions of the transposed product (the shared window, in a fixed order, and
// MPI_Allreduce) and the per-communicator context that the window needs. Relies on MPI's C
// interface and on the dense product for the local partial products.
#include "nodereduction.h"

#ifdef __linux__
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <mpi.h>

#include "agreement.h"
#include "dense/product.h"
#include "distributedmatrix.h"
#include "matrix.h"
#include "rowsplit.h"

namespace distmatrix {

namespace nodereduction {

namespace {

void freeWindow(ReductionContext& context, agreement::Collective* collective) {
    if (context.window != MPI_WIN_NULL) {
        const int unlocked = MPI_Win_unlock_all(context.window);
        const int freed = MPI_Win_free(&context.window);
        if (collective != nullptr) {
            collective->call(unlocked, "MPI_Win_unlock_all");
            collective->call(freed, "MPI_Win_free");
        }
        context.window = MPI_WIN_NULL;
    }
    context.segments.clear();
    context.capacity = 0;
}

void freeWholeWindow(ReductionContext& context, agreement::Collective* collective) {
    if (context.wholeWindow != MPI_WIN_NULL) {
        const int unlocked = MPI_Win_unlock_all(context.wholeWindow);
        const int freed = MPI_Win_free(&context.wholeWindow);
        if (collective != nullptr) {
            collective->call(unlocked, "MPI_Win_unlock_all");
            collective->call(freed, "MPI_Win_free");
        }
        context.wholeWindow = MPI_WIN_NULL;
    }
    context.whole = nullptr;
    context.wholeCapacity = 0;
}

// a * b + c, or the largest std::uint64_t where that does not fit: a size past any machine's
// memory then compares as too large instead of wrapping round.
std::uint64_t saturated(std::uint64_t a, std::uint64_t b, std::uint64_t c) noexcept {
    std::uint64_t product = 0;
    std::uint64_t sum = 0;
    if (__builtin_mul_overflow(a, b, &product) || __builtin_add_overflow(product, c, &sum)) {
        return UINT64_MAX;
    }
    return sum;
}

// The bytes of a window of count doubles per process on a node of nodeSize: each segment starts
// on its own page.
std::uint64_t windowBytes(std::size_t count, int nodeSize) {
    return saturated(static_cast<std::uint64_t>(nodeSize), saturated(count, sizeof(double), 8192),
                     0);
}

// MPI_Win_allocate_shared on the node, with the node's handler returning errors meanwhile, so
// that a failed allocation comes back here; the handler it had is restored at once.
int allocateShared(ReductionContext& context, std::size_t bytes, MPI_Info info, double** base,
                   MPI_Win* window, agreement::Collective& collective) {
    MPI_Errhandler handler = MPI_ERRHANDLER_NULL;
    collective.call(MPI_Comm_get_errhandler(context.nodeComm, &handler), "MPI_Comm_get_errhandler");
    collective.call(MPI_Comm_set_errhandler(context.nodeComm, MPI_ERRORS_RETURN),
                    "MPI_Comm_set_errhandler");
    const int status =
        MPI_Win_allocate_shared(static_cast<MPI_Aint>(bytes), static_cast<int>(sizeof(double)),
                                info, context.nodeComm, base, window);
    if (handler != MPI_ERRHANDLER_NULL) {
        collective.call(MPI_Comm_set_errhandler(context.nodeComm, handler),
                        "MPI_Comm_set_errhandler");
        MPI_Errhandler_free(&handler);
    }
    return status;
}

// After an allocation that failed somewhere: a window that some process of the node lacks cannot
// be freed, freeing being collective over the node, so it is left to MPI_Finalize; where every
// process of the node has it, they free it.
void dropPartialWindow(ReductionContext& context, bool hadIt, MPI_Win* window,
                       agreement::Collective& collective) {
    int nodeHasIt = 0;
    const int mine = hadIt ? 1 : 0;
    collective.call(MPI_Allreduce(&mine, &nodeHasIt, 1, MPI_INT, MPI_MIN, context.nodeComm),
                    "MPI_Allreduce");
    if (nodeHasIt != 0) {
        collective.call(MPI_Win_free(window), "MPI_Win_free");
    }
}

// The lowest rank of comm whose flag is 0, or the size of comm when every flag is 1.
int firstRankWithout(int flag, MPI_Comm comm, agreement::Collective& collective) {
    int rank = 0;
    int size = 0;
    collective.call(MPI_Comm_rank(comm, &rank), "MPI_Comm_rank");
    collective.call(MPI_Comm_size(comm, &size), "MPI_Comm_size");
    const int mine = flag != 0 ? size : rank;
    int first = size;
    collective.call(MPI_Allreduce(&mine, &first, 1, MPI_INT, MPI_MIN, comm), "MPI_Allreduce");
    return first < size ? first : -1;
}

// The reduction falls back to MPI_Allreduce on every process, with the reason of the process that
// knows it, which tells the others (at most 255 characters of it).
void fallBack(ReductionContext& context, int knower, const char* reason, MPI_Comm comm,
              agreement::Collective& collective) {
    context.reduction = Reduction::Allreduce;
    char text[256] = {};
    std::strncpy(text, reason, sizeof text - 1);
    collective.call(MPI_Bcast(text, sizeof text, MPI_CHAR, knower, comm), "MPI_Bcast");
    text[sizeof text - 1] = '\0';
    collective.run([&] {
        context.fallbackReason.assign("rank ");
        context.fallbackReason.append(std::to_string(knower));
        context.fallbackReason.append(": ");
        context.fallbackReason.append(text);
    });
}

}  // namespace

void reserveSetUp(ReductionContext& context, int size) {
    const auto room = static_cast<std::size_t>(size);
    context.nodeMembers.assign(room, 0);
    context.nodeLeaderOf.assign(room, 0);
    context.nodeColumns.assign(room, 0);
    context.segments.reserve(room);
    context.terms.reserve(room);
    context.leaderCounts.assign(room, 0);
    context.leaderOffsets.assign(room, 0);
    context.receiveCounts.assign(room, 0);
    context.receiveOffsets.assign(room, 0);
    context.leaderTerms.reserve(room);
    context.fallbackReason.reserve(256);
}

void setUp(ReductionContext& context, MPI_Comm comm, bool wanted,
           agreement::Collective& collective) {
    int rank = 0;
    int size = 0;
    collective.call(MPI_Comm_rank(comm, &rank), "MPI_Comm_rank");
    collective.call(MPI_Comm_size(comm, &size), "MPI_Comm_size");
    // The processes of this node, in the communicator's rank order.
    collective.call(
        MPI_Comm_split_type(comm, MPI_COMM_TYPE_SHARED, rank, MPI_INFO_NULL, &context.nodeComm),
        "MPI_Comm_split_type");
    collective.call(MPI_Comm_rank(context.nodeComm, &context.nodeRank), "MPI_Comm_rank");
    collective.call(MPI_Comm_size(context.nodeComm, &context.nodeSize), "MPI_Comm_size");
    context.acrossNodes = context.nodeSize < size;
    // Which processes share each node, for the rows split across nodes: the same tables on every
    // process, in the room that reserveSetUp made (a node holds at most the communicator).
    context.nodeMembers.resize(static_cast<std::size_t>(context.nodeSize));
    collective.call(
        MPI_Allgather(&rank, 1, MPI_INT, context.nodeMembers.data(), 1, MPI_INT, context.nodeComm),
        "MPI_Allgather");
    const int leader = context.nodeMembers.empty() ? rank : context.nodeMembers[0];
    collective.call(
        MPI_Allgather(&leader, 1, MPI_INT, context.nodeLeaderOf.data(), 1, MPI_INT, comm),
        "MPI_Allgather");
    collective.run([&] {
        std::vector<int> perNode(static_cast<std::size_t>(size), 0);
        for (const int lowest : context.nodeLeaderOf) {
            ++perNode[static_cast<std::size_t>(lowest)];
        }
        context.smallestNode = size;
        for (const int count : perNode) {
            if (count > 0) {
                context.smallestNode = std::min(context.smallestNode, count);
            }
        }
    });
    if (context.acrossNodes) {
        collective.call(MPI_Comm_split(comm, context.nodeRank == 0 ? 0 : MPI_UNDEFINED, rank,
                                       &context.leaderComm),
                        "MPI_Comm_split");
    }
    int leaders = 0;
    if (context.leaderComm != MPI_COMM_NULL) {
        collective.call(MPI_Comm_size(context.leaderComm, &leaders), "MPI_Comm_size");
    }
    // The leaders' tables, in the room reserved for as many leaders as processes.
    const auto leaderRoom = static_cast<std::size_t>(std::min(leaders, size));
    context.leaderCounts.resize(std::min(leaderRoom, context.leaderCounts.size()));
    context.leaderOffsets.resize(context.leaderCounts.size());
    context.receiveCounts.resize(context.leaderCounts.size());
    context.receiveOffsets.resize(context.leaderCounts.size());
    // The window only when every process asks for it: one path for all.
    const int first = firstRankWithout(wanted ? 1 : 0, comm, collective);
    if (first < 0) {
        context.reduction = Reduction::SharedWindow;
        context.fallbackReason.clear();
    } else {
        fallBack(context, first, wanted ? "" : "DISTMATRIX_REDUCTION=allreduce", comm, collective);
    }
}

void release(ReductionContext& context) {
    freeWindow(context, nullptr);
    freeWholeWindow(context, nullptr);
    if (context.leaderComm != MPI_COMM_NULL) {
        MPI_Comm_free(&context.leaderComm);
    }
    if (context.nodeComm != MPI_COMM_NULL) {
        MPI_Comm_free(&context.nodeComm);
    }
}

bool windowFits(std::uint64_t bytes, std::string& reason) noexcept {
#ifdef __linux__
    const auto text = [](std::uint64_t value) { return std::to_string(value); };
    try {
        // The window lives in a file that the node's first process makes: past the file-size
        // limit the MPI library fails on one process and leaves the others waiting.
        rlimit limit{};
        if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
            limit.rlim_cur < bytes) {
            reason = "the file-size limit (RLIMIT_FSIZE) of " + text(limit.rlim_cur) +
                     " bytes is below the window's " + text(bytes);
            return false;
        }
        // The file lies in /dev/shm, where both MPI libraries put it: on a full one, one process
        // fails (or, where the file is sparse, dies of SIGBUS when it first writes).
        struct statvfs filesystem {};
        if (statvfs("/dev/shm", &filesystem) == 0) {
            const std::uint64_t available = saturated(filesystem.f_bavail, filesystem.f_frsize, 0);
            if (available < bytes) {
                reason = "/dev/shm has " + text(available) + " bytes free, the window needs " +
                         text(bytes);
                return false;
            }
        }
        // Every process maps the whole window: under an address-space limit it needs that room
        // beside what it maps already, and some to spare for the MPI library.
        if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
            constexpr std::uint64_t spare = 64 * 1024 * 1024;
            std::uint64_t mapped = 0;
            if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
                unsigned long long pages = 0;
                if (std::fscanf(statm, "%llu", &pages) == 1) {
                    const long pageSize = sysconf(_SC_PAGESIZE);
                    mapped = saturated(pages,
                                       pageSize > 0 ? static_cast<std::uint64_t>(pageSize) : 0, 0);
                }
                std::fclose(statm);
            }
            if (limit.rlim_cur < saturated(1, saturated(1, mapped, bytes), spare)) {
                reason = "the address-space limit (RLIMIT_AS) of " + text(limit.rlim_cur) +
                         " bytes leaves no room for the window's " + text(bytes) + " beside the " +
                         text(mapped) + " mapped";
                return false;
            }
        }
    } catch (...) {
        // Out of memory for the reason: that is reason enough.
        reason.clear();
        return false;
    }
#else
    (void)bytes;
    (void)reason;
#endif
    return true;
}

bool reserveSegments(ReductionContext& context, std::size_t count, MPI_Comm comm,
                     agreement::Collective& collective) {
    if (count <= context.capacity) {
        return true;
    }
    freeWindow(context, &collective);
    // The processes agree that the window fits everywhere before any of them allocates it.
    std::string reason;
    const bool fits = windowFits(windowBytes(count, context.nodeSize), reason);
    const int doubting = firstRankWithout(fits ? 1 : 0, comm, collective);
    if (doubting >= 0) {
        fallBack(context, doubting, reason.c_str(), comm, collective);
        return false;
    }

    // Each segment on its own pages, first touched by its own process.
    MPI_Info info = MPI_INFO_NULL;
    if (MPI_Info_create(&info) == MPI_SUCCESS) {
        MPI_Info_set(info, "alloc_shared_noncontig", "true");
    }
    double* base = nullptr;
    MPI_Win window = MPI_WIN_NULL;
    const int status =
        allocateShared(context, count * sizeof(double), info, &base, &window, collective);
    if (info != MPI_INFO_NULL) {
        MPI_Info_free(&info);
    }
    bool allocated = status == MPI_SUCCESS;
    const char* failure = "MPI_Win_allocate_shared failed";
    if (allocated) {
        // Where the segments lie, and the leaders' buffer; out of memory for them is as a window
        // not had.
        try {
            context.segments.assign(static_cast<std::size_t>(context.nodeSize), nullptr);
            for (int p = 0; p < context.nodeSize && allocated; ++p) {
                MPI_Aint bytes = 0;
                int unit = 0;
                void* segment = nullptr;
                allocated = MPI_Win_shared_query(window, p, &bytes, &unit, &segment) == MPI_SUCCESS;
                context.segments[p] = static_cast<double*>(segment);
            }
            if (context.leaderComm != MPI_COMM_NULL) {
                const int leaders = static_cast<int>(context.leaderCounts.size());
                std::size_t largest = 0;
                for (int q = 0; q < leaders; ++q) {
                    const auto [first, last] = share(count, q, leaders);
                    largest = std::max(largest, last - first);
                }
                context.exchange.reserve(largest * static_cast<std::size_t>(leaders));
            }
        } catch (...) {
            allocated = false;
            failure = "no memory for the window's bookkeeping";
        }
    }
    const int failing = firstRankWithout(allocated ? 1 : 0, comm, collective);
    if (failing >= 0) {
        dropPartialWindow(context, status == MPI_SUCCESS, &window, collective);
        context.segments.clear();
        fallBack(context, failing, failure, comm, collective);
        return false;
    }
    context.window = window;
    context.capacity = count;
    // One passive epoch for the window's lifetime: the barriers order the accesses, and
    // MPI_Win_sync makes each process's stores visible to the others.
    collective.call(MPI_Win_lock_all(MPI_MODE_NOCHECK, window), "MPI_Win_lock_all");
    return true;
}

double* reserveWhole(ReductionContext& context, std::size_t count, std::size_t results,
                     MPI_Comm comm, agreement::Collective& collective) {
    if (count <= context.wholeCapacity && results <= context.wholeResults) {
        return context.whole;
    }
    if (count >= context.wholeRefused) {
        return nullptr;
    }
    freeWholeWindow(context, &collective);
    // Node rank 0 holds it all; the processes agree that it fits before allocating.
    const std::uint64_t bytes = saturated(count, sizeof(double), 8192);
    std::string reason;
    const bool fits = bytes <= static_cast<std::uint64_t>(PTRDIFF_MAX) && windowFits(bytes, reason);
    if (firstRankWithout(fits ? 1 : 0, comm, collective) >= 0) {
        context.wholeRefused = count;
        return nullptr;
    }
    MPI_Win window = MPI_WIN_NULL;
    double* base = nullptr;
    const int status = allocateShared(context, context.nodeRank == 0 ? count * sizeof(double) : 0,
                                      MPI_INFO_NULL, &base, &window, collective);
    void* memory = nullptr;
    bool allocated = status == MPI_SUCCESS;
    if (allocated) {
        MPI_Aint size = 0;
        int unit = 0;
        allocated = MPI_Win_shared_query(window, 0, &size, &unit, &memory) == MPI_SUCCESS;
    }
    // Across nodes, the leaders' buffer for their share of results elements; out of memory for it
    // is as a window not had.
    if (allocated && context.leaderComm != MPI_COMM_NULL) {
        try {
            const int leaders = static_cast<int>(context.leaderCounts.size());
            std::size_t largest = 0;
            for (int q = 0; q < leaders; ++q) {
                const auto [first, last] = share(results, q, leaders);
                largest = std::max(largest, last - first);
            }
            context.exchange.reserve(largest * static_cast<std::size_t>(leaders));
        } catch (...) {
            allocated = false;
        }
    }
    if (firstRankWithout(allocated ? 1 : 0, comm, collective) >= 0) {
        dropPartialWindow(context, status == MPI_SUCCESS, &window, collective);
        context.wholeRefused = count;
        return nullptr;
    }
    context.wholeWindow = window;
    context.whole = static_cast<double*>(memory);
    context.wholeCapacity = count;
    context.wholeResults = results;
    collective.call(MPI_Win_lock_all(MPI_MODE_NOCHECK, window), "MPI_Win_lock_all");
    // Each process faults in its own part of the pages: the products write every page from
    // several processes at once, which would fault each page in under contention.
    const auto [first, last] = share(count, context.nodeRank, context.nodeSize);
    std::memset(context.whole + first, 0, (last - first) * sizeof(double));
    collective.call(MPI_Win_sync(window), "MPI_Win_sync");
    collective.call(MPI_Barrier(context.nodeComm), "MPI_Barrier");
    collective.call(MPI_Win_sync(window), "MPI_Win_sync");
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

void combineNodeSums(ReductionContext& context, double* sums, std::size_t n,
                     agreement::Collective& collective) {
    int leader = 0;
    collective.call(MPI_Comm_rank(context.leaderComm, &leader), "MPI_Comm_rank");
    const int leaders = static_cast<int>(context.leaderCounts.size());
    std::vector<int>& counts = context.leaderCounts;
    std::vector<int>& offsets = context.leaderOffsets;
    for (int q = 0; q < leaders; ++q) {
        const auto [first, last] = share(n, q, leaders);
        offsets[q] = static_cast<int>(first);
        counts[q] = static_cast<int>(last - first);
    }
    // Every leader's sums over this leader's share, one after another in leader order, into the
    // buffer reserved with the window.
    const int mine = counts[leader];
    for (int q = 0; q < leaders; ++q) {
        context.receiveCounts[q] = mine;
        context.receiveOffsets[q] = q * mine;
    }
    context.exchange.resize(static_cast<std::size_t>(mine) * leaders);
    collective.call(MPI_Alltoallv(sums, counts.data(), offsets.data(), MPI_DOUBLE,
                                  context.exchange.data(), context.receiveCounts.data(),
                                  context.receiveOffsets.data(), MPI_DOUBLE, context.leaderComm),
                    "MPI_Alltoallv");
    // Add them in leader order, from the first leader's sum.
    double* total = sums + offsets[leader];
    std::copy(context.exchange.begin(), context.exchange.begin() + mine, total);
    context.leaderTerms.clear();
    for (int q = 1; q < leaders; ++q) {
        context.leaderTerms.push_back(context.exchange.data() + static_cast<std::size_t>(q) * mine);
    }
    addInOrder(total, context.leaderTerms, 0, static_cast<std::size_t>(mine));
    collective.call(MPI_Allgatherv(MPI_IN_PLACE, 0, MPI_DATATYPE_NULL, sums, counts.data(),
                                   offsets.data(), MPI_DOUBLE, context.leaderComm),
                    "MPI_Allgatherv");
}

}  // namespace nodereduction

void DistributedMatrix::multiplyTransposedAllreduce(const DistributedMatrix& other, Matrix& result,
                                                    MPI_Comm privateComm,
                                                    agreement::Collective& collective) const {
    // This process's share of every element of the result, in the result's storage, then the sum
    // of all processes' shares in place.
    dense::multiply(globalRows, other.globalRows, localCols, localData.data.data(), localCols,
                    other.localData.data.data(), 1, other.localCols, result.data.data(),
                    other.globalRows, dense::Start::Zero);
    collective.call(
        MPI_Allreduce(MPI_IN_PLACE, result.data.data(), static_cast<int>(result.data.size()),
                      MPI_DOUBLE, MPI_SUM, privateComm),
        "MPI_Allreduce");
}

void DistributedMatrix::multiplyTransposedShared(const DistributedMatrix& other, Matrix& result,
                                                 bool gram, MPI_Comm privateComm,
                                                 nodereduction::ReductionContext& context,
                                                 agreement::Collective& collective) const {
    const std::size_t n = result.data.size();
    if (n == 0) {
        return;
    }
    if (!nodereduction::reserveSegments(context, n, privateComm, collective)) {
        multiplyTransposedAllreduce(other, result, privateComm, collective);
        return;
    }
    const std::vector<double*>& segments = context.segments;
    const auto barrier = [&] {
        collective.call(MPI_Win_sync(context.window), "MPI_Win_sync");
        collective.call(MPI_Barrier(context.nodeComm), "MPI_Barrier");
        collective.call(MPI_Win_sync(context.window), "MPI_Win_sync");
    };

    // This process's partial product straight into its segment; of a Gram product its lower
    // triangle only.
    double* const partial = segments[context.nodeRank];
    if (gram) {
        rowsplit::lowerTriangle(0, globalRows, localCols, localData.data.data(), localCols, partial,
                                globalRows);
    } else {
        dense::multiply(globalRows, other.globalRows, localCols, localData.data.data(), localCols,
                        other.localData.data.data(), 1, other.localCols, partial, other.globalRows,
                        dense::Start::Zero);
    }
    barrier();

    // Add this process's share of the elements over all segments in node rank order, into the
    // first segment, whose share no other process reads or writes meanwhile.
    const auto [first, last] = nodereduction::share(n, context.nodeRank, context.nodeSize);
    context.terms.assign(segments.begin() + 1, segments.end());
    nodereduction::addInOrder(segments[0], context.terms, first, last);
    barrier();

    // Across nodes, the leaders turn their node sums into the total.
    if (context.acrossNodes) {
        if (context.leaderComm != MPI_COMM_NULL) {
            nodereduction::combineNodeSums(context, segments[0], n, collective);
        }
        barrier();
    }

    // A Gram product's upper triangle is its lower one mirrored, by each process for its share of
    // the rows.
    if (gram) {
        const rowsplit::RowRange rows =
            rowsplit::mirrorRowsOf(globalRows, context.nodeSize, context.nodeRank);
        rowsplit::mirrorUpper(segments[0], globalRows, rows.first, rows.last);
        barrier();
    }

    // Everybody copies the sum out; no segment is written again before every copy is done.
    std::memcpy(result.data.data(), segments[0], n * sizeof(double));
    collective.call(MPI_Barrier(context.nodeComm), "MPI_Barrier");
}

}  // namespace distmatrix
