// Shared windows of a node: whether one fits, its files and mappings agreed on by every process,
// its synchronisation and its release. Relies on MPI's C interface, POSIX shared memory, the
// agreement and the node's ranks.
#include "product/sharedwindow.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <mpi.h>

#include "agreement.h"
#include "product/node.h"

namespace distmatrix {

namespace sharedwindow {

namespace {

// The name of process p's file of the node's window whose common part is common: "/" and the
// library's name, the process ID of the node's rank 0 (so that a job can tell its own files), a
// token, p.
struct CommonName {
    std::uint64_t process;
    std::uint64_t token;
};

void nameOf(const CommonName& common, int p, char (&name)[64]) {
    std::snprintf(name, sizeof name, "/distmatrix.%llu.%016llx.%d",
                  static_cast<unsigned long long>(common.process),
                  static_cast<unsigned long long>(common.token), p);
}

// A token that no other window of this node is likely to have: 64 random bits where the kernel
// gives them at once, else the time and this process; with a count, so that one process's
// windows differ even so.
std::uint64_t freshToken() {
    static std::atomic<std::uint64_t> made{0};
    std::uint64_t random = 0;
    if (getrandom(&random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        random = static_cast<std::uint64_t>(now.tv_nsec) * 0x9E3779B97F4A7C15ULL ^
                 static_cast<std::uint64_t>(now.tv_sec) << 20 ^
                 static_cast<std::uint64_t>(getpid());
    }
    return random + (made.fetch_add(1, std::memory_order_relaxed) << 1);
}

// This process's file of piece bytes under name, its pages allocated: the file's descriptor, or
// -1 with nothing left behind.
int makeFile(const char* name, std::size_t piece) {
    const int file = shm_open(name, O_RDWR | O_CREAT | O_EXCL, S_IRUSR | S_IWUSR);
    if (file < 0) {
        return -1;
    }
    if (ftruncate(file, static_cast<off_t>(piece)) != 0 ||
        posix_fallocate(file, 0, static_cast<off_t>(piece)) != 0) {
        close(file);
        shm_unlink(name);
        return -1;
    }
    return file;
}

// Maps piece bytes of the file at name at address, replacing what is there: only a file of this
// user's of exactly that length. false where it is not, or mapping fails.
bool mapPiece(const char* name, std::size_t piece, char* address) {
    const int file = shm_open(name, O_RDWR, 0);
    if (file < 0) {
        return false;
    }
    struct stat status {};
    const bool right = fstat(file, &status) == 0 && S_ISREG(status.st_mode) &&
                       status.st_uid == geteuid() &&
                       static_cast<std::uint64_t>(status.st_size) == piece;
    void* const mapped =
        right ? mmap(address, piece, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, file, 0)
              : MAP_FAILED;
    close(file);
    return mapped == address;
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
        // The window lives in files that the node's processes make: past the file-size limit
        // growing one would raise SIGXFSZ. The whole window's length is the bound, which no
        // piece exceeds.
        rlimit limit{};
        if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
            limit.rlim_cur < bytes) {
            reason = "the file-size limit (RLIMIT_FSIZE) of " + text(limit.rlim_cur) +
                     " bytes is below the window's " + text(bytes);
            return false;
        }
        // The files lie in /dev/shm: on a full one, allocating their pages fails.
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

void synchronise(MPI_Comm nodeComm, agreement::Collective& collective) {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    collective.call(MPI_Barrier(nodeComm), "MPI_Barrier");
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

namespace {

// Unmaps a view of pieces of piece bytes at memory, this process's own (mine) last.
void unmapPieces(double* memory, std::size_t bytes, std::size_t piece, int mine) {
    if (memory == nullptr) {
        return;
    }
    char* const start = reinterpret_cast<char*>(memory);
    const std::size_t own = static_cast<std::size_t>(mine) * piece;
    if (mine < 0 || piece == 0 || own >= bytes) {
        munmap(start, bytes);
        return;
    }
    if (own > 0) {
        munmap(start, own);
    }
    if (own + piece < bytes) {
        munmap(start + own + piece, bytes - own - piece);
    }
    munmap(start + own, piece);
}

}  // namespace

void release(Window& window) noexcept {
    if (window.memory != nullptr) {
        unmapPieces(window.memory, window.bytes, window.piece, window.rank);
    }
    window.memory = nullptr;
    window.bytes = 0;
    window.capacity = 0;
}

bool allocateWhereAllFit(MPI_Comm comm, MPI_Comm nodeComm, bool fitsHere, const char* reason,
                         std::size_t bytes, Making& made, const char*& failure, Refusal& refusal,
                         agreement::Collective& collective) {
    // The processes agree that the window fits everywhere before any of them makes a file.
    const int doubting = node::firstRankWithout(fitsHere, comm, collective);
    if (doubting >= 0) {
        refusal.rank = doubting;
        refusal.reason = reason;
        return false;
    }
    int nodeRank = 0;
    int nodeSize = 1;
    collective.call(MPI_Comm_rank(nodeComm, &nodeRank), "MPI_Comm_rank");
    collective.call(MPI_Comm_size(nodeComm, &nodeSize), "MPI_Comm_size");
    // Equal pieces of whole pages, one per process of the node.
    const long pageSize = sysconf(_SC_PAGESIZE);
    const std::size_t page = pageSize > 0 ? static_cast<std::size_t>(pageSize) : 4096;
    const std::size_t perProcess = (bytes + nodeSize - 1) / static_cast<std::size_t>(nodeSize);
    made.piece = std::max<std::size_t>(1, (perProcess + page - 1) / page) * page;
    made.bytes = made.piece * static_cast<std::size_t>(nodeSize);
    made.rank = nodeRank;
    CommonName common{0, 0};
    if (nodeRank == 0) {
        common = {static_cast<std::uint64_t>(getpid()), freshToken()};
    }
    collective.call(MPI_Bcast(&common, 2, MPI_UINT64_T, 0, nodeComm), "MPI_Bcast");
    nameOf(common, nodeRank, made.name);
    const int file = collective.failed() ? -1 : makeFile(made.name, made.piece);
    if (file < 0) {
        made.name[0] = '\0';
    }
    const int lacking = node::firstRankWithout(file >= 0, comm, collective);
    if (lacking >= 0) {
        if (file >= 0) {
            close(file);
            shm_unlink(made.name);
        }
        refusal.rank = lacking;
        refusal.reason = "no shared memory for the window in /dev/shm";
        return false;
    }
    // Every piece side by side in one range of this process's addresses, reserved first.
    void* const range =
        mmap(nullptr, made.bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    bool mapped = range != MAP_FAILED;
    for (int p = 0; mapped && p < nodeSize; ++p) {
        char* const address = static_cast<char*>(range) + static_cast<std::size_t>(p) * made.piece;
        if (p == nodeRank) {
            mapped = mmap(address, made.piece, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, file,
                          0) == address;
        } else {
            char name[64];
            nameOf(common, p, name);
            mapped = mapPiece(name, made.piece, address);
        }
    }
    close(file);
    if (range != MAP_FAILED && !mapped) {
        munmap(range, made.bytes);
    }
    made.memory = mapped ? static_cast<double*>(range) : nullptr;
    failure = mapped ? nullptr : "the node's shared memory could not be mapped";
    return true;
}

bool agreeAllHave(MPI_Comm comm, const char* failure, Making& made, Window& window,
                  Refusal& refusal, agreement::Collective& collective) {
    const int failing = node::firstRankWithout(failure == nullptr, comm, collective);
    // Every process has opened every file, or given up: the names can go.
    shm_unlink(made.name);
    if (failing >= 0) {
        unmapPieces(made.memory, made.bytes, made.piece, made.rank);
        refusal.rank = failing;
        refusal.reason = failure != nullptr ? failure : "";
        return false;
    }
    window.memory = made.memory;
    window.bytes = made.bytes;
    window.piece = made.piece;
    window.rank = made.rank;
    return true;
}

}  // namespace sharedwindow

}  // namespace distmatrix
