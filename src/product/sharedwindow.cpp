// Shared windows of a node: whether one fits, its allocation agreed on by every process, its
// synchronisation and its release. Relies on MPI's C interface, the agreement and the node's
// ranks.
#include "product/sharedwindow.h"

#ifdef __linux__
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>
#endif

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include <mpi.h>

#include "agreement.h"
#include "product/node.h"

namespace distmatrix {

namespace sharedwindow {

namespace {

// MPI_Win_allocate_shared on the node, with the node's handler returning errors meanwhile, so
// that a failed allocation comes back here; the handler it had is restored at once.
int allocateShared(MPI_Comm nodeComm, std::size_t bytes, MPI_Info info, double** base,
                   MPI_Win* window, agreement::Collective& collective) {
    MPI_Errhandler handler = MPI_ERRHANDLER_NULL;
    collective.call(MPI_Comm_get_errhandler(nodeComm, &handler), "MPI_Comm_get_errhandler");
    collective.call(MPI_Comm_set_errhandler(nodeComm, MPI_ERRORS_RETURN),
                    "MPI_Comm_set_errhandler");
    const int status =
        MPI_Win_allocate_shared(static_cast<MPI_Aint>(bytes), static_cast<int>(sizeof(double)),
                                info, nodeComm, base, window);
    if (handler != MPI_ERRHANDLER_NULL) {
        collective.call(MPI_Comm_set_errhandler(nodeComm, handler), "MPI_Comm_set_errhandler");
        MPI_Errhandler_free(&handler);
    }
    return status;
}

// After an allocation that failed somewhere: a window that some process of the node lacks cannot
// be freed, freeing being collective over the node, so it is left to MPI_Finalize; where every
// process of the node has it, they free it.
void dropPartialWindow(MPI_Comm nodeComm, bool hadIt, MPI_Win* window,
                       agreement::Collective& collective) {
    int nodeHasIt = 0;
    const int mine = hadIt ? 1 : 0;
    collective.call(MPI_Allreduce(&mine, &nodeHasIt, 1, MPI_INT, MPI_MIN, nodeComm),
                    "MPI_Allreduce");
    if (nodeHasIt != 0) {
        collective.call(MPI_Win_free(window), "MPI_Win_free");
    }
}

}  // namespace

std::uint64_t saturated(std::uint64_t a, std::uint64_t b, std::uint64_t c) noexcept {
    std::uint64_t product = 0;
    std::uint64_t sum = 0;
    if (__builtin_mul_overflow(a, b, &product) || __builtin_add_overflow(product, c, &sum)) {
        return UINT64_MAX;
    }
    return sum;
}

bool fits(std::uint64_t bytes, std::string& reason) noexcept {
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

void synchronise(MPI_Win window, MPI_Comm nodeComm, agreement::Collective& collective) {
    collective.call(MPI_Win_sync(window), "MPI_Win_sync");
    collective.call(MPI_Barrier(nodeComm), "MPI_Barrier");
    collective.call(MPI_Win_sync(window), "MPI_Win_sync");
}

void release(Window& window, agreement::Collective* collective) {
    if (window.handle != MPI_WIN_NULL) {
        const int unlocked = MPI_Win_unlock_all(window.handle);
        const int freed = MPI_Win_free(&window.handle);
        if (collective != nullptr) {
            collective->call(unlocked, "MPI_Win_unlock_all");
            collective->call(freed, "MPI_Win_free");
        }
        window.handle = MPI_WIN_NULL;
    }
    window.capacity = 0;
}

bool allocateWhereAllFit(MPI_Comm comm, MPI_Comm nodeComm, bool fitsHere, const char* reason,
                         std::size_t localBytes, bool noncontiguous, MPI_Win& made, int& status,
                         Refusal& refusal, agreement::Collective& collective) {
    // The processes agree that the window fits everywhere before any of them allocates it.
    const int doubting = node::firstRankWithout(fitsHere, comm, collective);
    if (doubting >= 0) {
        refusal.rank = doubting;
        refusal.reason = reason;
        return false;
    }
    MPI_Info info = MPI_INFO_NULL;
    if (noncontiguous && MPI_Info_create(&info) == MPI_SUCCESS) {
        MPI_Info_set(info, "alloc_shared_noncontig", "true");
    }
    double* base = nullptr;
    status = allocateShared(nodeComm, localBytes, info, &base, &made, collective);
    if (info != MPI_INFO_NULL) {
        MPI_Info_free(&info);
    }
    return true;
}

bool agreeAllHave(MPI_Comm comm, MPI_Comm nodeComm, int status, const char* failure, MPI_Win& made,
                  MPI_Win& window, Refusal& refusal, agreement::Collective& collective) {
    const int failing = node::firstRankWithout(failure == nullptr, comm, collective);
    if (failing >= 0) {
        dropPartialWindow(nodeComm, status == MPI_SUCCESS, &made, collective);
        refusal.rank = failing;
        refusal.reason = failure != nullptr ? failure : "";
        return false;
    }
    window = made;
    // One passive epoch for the window's lifetime: the barriers order the accesses, and
    // MPI_Win_sync makes each process's stores visible to the others.
    collective.call(MPI_Win_lock_all(MPI_MODE_NOCHECK, window), "MPI_Win_lock_all");
    return true;
}

}  // namespace sharedwindow

}  // namespace distmatrix
