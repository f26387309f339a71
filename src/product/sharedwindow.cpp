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
#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#endif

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

bool fits(std::uint64_t bytes, std::string& reason, std::uint64_t held) noexcept {
#ifdef __linux__
    const auto text = [](std::uint64_t value) { return std::to_string(value); };
    try {
        if (bytes > static_cast<std::uint64_t>(PTRDIFF_MAX)) {
            reason = "the window's " + text(bytes) + " bytes are more than a process can address";
            return false;
        }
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
            const std::uint64_t added = bytes > held ? bytes - held : 0;
            if (available < added) {
                reason = "/dev/shm has " + text(available) + " bytes free, the window needs " +
                         text(added);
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
    if (window.file >= 0) {
        close(window.file);
    }
    const bool inPlace = window.inPlace;
    window = Window{};
    window.inPlace = inPlace;
}

namespace {

// A range of bytes of this process's addresses, reserved for the pieces to be mapped into; or
// MAP_FAILED.
void* reserveRange(std::size_t bytes) {
    return mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
}

// The pieces of window moved, lengthened to made's piece, side by side into a new range of this
// process's addresses: made's memory, or nullptr with nothing left mapped.
double* movePieces(const Window& window, const Making& made, int nodeSize) {
    void* const range = reserveRange(made.bytes);
    if (range == MAP_FAILED) {
        unmapPieces(window.memory, window.bytes, window.piece, window.rank);
        return nullptr;
    }
    char* const from = reinterpret_cast<char*>(window.memory);
    int moved = 0;
    while (moved < nodeSize) {
        char* const to = static_cast<char*>(range) + static_cast<std::size_t>(moved) * made.piece;
        if (mremap(from + static_cast<std::size_t>(moved) * window.piece, window.piece, made.piece,
                   MREMAP_MAYMOVE | MREMAP_FIXED, to) != to) {
            break;
        }
        ++moved;
    }
    if (moved == nodeSize) {
        // Memcheck does not follow a shared file mapping that mremap lengthens: it is told that
        // the whole range is there, as the kernel has made it.
#if __has_include(<valgrind/memcheck.h>)
        VALGRIND_MAKE_MEM_DEFINED(range, made.bytes);
#endif
        return static_cast<double*>(range);
    }
    // The pieces moved lie in the new range; the others are still where they were.
    munmap(range, made.bytes);
    for (int p = moved; p < nodeSize; ++p) {
        munmap(from + static_cast<std::size_t>(p) * window.piece, window.piece);
    }
    return nullptr;
}

// Every process's piece, its own from file, side by side in a new range of this process's
// addresses: made's memory, or nullptr with nothing left mapped.
double* mapPieces(const Making& made, int nodeSize, int nodeRank, const CommonName& common) {
    void* const range = reserveRange(made.bytes);
    bool mapped = range != MAP_FAILED;
    for (int p = 0; mapped && p < nodeSize; ++p) {
        char* const address = static_cast<char*>(range) + static_cast<std::size_t>(p) * made.piece;
        if (p == nodeRank) {
            mapped = mmap(address, made.piece, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED,
                          made.file, 0) == address;
        } else {
            char name[64];
            nameOf(common, p, name);
            mapped = mapPiece(name, made.piece, address);
        }
    }
    if (range != MAP_FAILED && !mapped) {
        munmap(range, made.bytes);
    }
    return mapped ? static_cast<double*>(range) : nullptr;
}

}  // namespace

bool allocateWhereAllFit(MPI_Comm comm, MPI_Comm nodeComm, bool fitsHere, const char* reason,
                         std::size_t bytes, Window& window, Making& made, const char*& failure,
                         Refusal& refusal, agreement::Collective& collective) {
    // The processes agree that the window fits everywhere before any of them makes or lengthens a
    // file.
    const int doubting = node::firstRankWithout(fitsHere, comm, collective);
    if (doubting >= 0) {
        release(window);
        refusal.rank = doubting;
        refusal.reason = reason;
        return false;
    }
    int nodeRank = 0;
    int nodeSize = 1;
    collective.call(MPI_Comm_rank(nodeComm, &nodeRank), "MPI_Comm_rank");
    collective.call(MPI_Comm_size(nodeComm, &nodeSize), "MPI_Comm_size");
    // Equal pieces of whole pages, one per process of the node; a window grows, never shrinks.
    const long pageSize = sysconf(_SC_PAGESIZE);
    const std::size_t page = pageSize > 0 ? static_cast<std::size_t>(pageSize) : 4096;
    const std::size_t perProcess = (bytes + nodeSize - 1) / static_cast<std::size_t>(nodeSize);
    const std::size_t needed = std::max<std::size_t>(1, (perProcess + page - 1) / page) * page;
    made.rank = nodeRank;
    made.inPlace = window.inPlace;
    if (window.memory != nullptr && window.inPlace) {
        // This process's own file lengthened, its new pages allocated.
        made.piece = std::max(needed, window.piece);
        made.bytes = made.piece * static_cast<std::size_t>(nodeSize);
        const bool lengthened =
            !collective.failed() &&
            (made.piece == window.piece ||
             (ftruncate(window.file, static_cast<off_t>(made.piece)) == 0 &&
              posix_fallocate(window.file, static_cast<off_t>(window.piece),
                              static_cast<off_t>(made.piece - window.piece)) == 0));
        const int lacking = node::firstRankWithout(lengthened, comm, collective);
        if (lacking >= 0) {
            release(window);
            refusal.rank = lacking;
            refusal.reason = "no shared memory for the window in /dev/shm";
            return false;
        }
        // The views of every piece, moved and lengthened side by side into one new range of this
        // process's addresses.
        made.memory =
            made.piece == window.piece ? window.memory : movePieces(window, made, nodeSize);
        const int unmoved = node::firstRankWithout(made.memory != nullptr, comm, collective);
        if (unmoved < 0) {
            made.file = window.file;
            window = Window{};
            failure = nullptr;
            return true;
        }
        // Some process could not move its views (an MPI transport may replace the C library's
        // mremap with one that refuses MREMAP_FIXED): this window, and every later one of this
        // user, is made afresh instead.
        if (made.memory != nullptr) {
            unmapPieces(made.memory, made.bytes, made.piece, made.rank);
            made.memory = nullptr;
        }
        window.memory = nullptr;
        made.inPlace = false;
    }
    release(window);
    made.piece = needed;
    made.bytes = made.piece * static_cast<std::size_t>(nodeSize);
    // A new file of this process's own, named for the others of the node to open.
    CommonName common{0, 0};
    if (nodeRank == 0) {
        common = {static_cast<std::uint64_t>(getpid()), freshToken()};
    }
    collective.call(MPI_Bcast(&common, 2, MPI_UINT64_T, 0, nodeComm), "MPI_Bcast");
    char name[64];
    nameOf(common, nodeRank, name);
    made.file = collective.failed() ? -1 : makeFile(name, made.piece);
    // The node's processes learn whether all made theirs, and where all did, map every piece.
    // Once all of them are past opening the files the names go, before anybody waits on another
    // node: a job that ends meanwhile leaves nothing in /dev/shm.
    const int mine = made.file >= 0 ? 1 : 0;
    int everyFile = 0;
    collective.call(MPI_Allreduce(&mine, &everyFile, 1, MPI_INT, MPI_MIN, nodeComm),
                    "MPI_Allreduce");
    const bool mapping = everyFile == 1 && !collective.failed();
    if (mapping) {
        made.memory = mapPieces(made, nodeSize, nodeRank, common);
    }
    collective.call(MPI_Barrier(nodeComm), "MPI_Barrier");
    if (made.file >= 0) {
        shm_unlink(name);
    }
    // Each process answers for its own part: a file that another process lacks is that process's
    // failure.
    failure = made.file < 0                       ? "no shared memory for the window in /dev/shm"
              : mapping && made.memory == nullptr ? "the node's shared memory could not be mapped"
                                                  : nullptr;
    return true;
}

bool agreeAllHave(MPI_Comm comm, const char* failure, Making& made, Window& window,
                  Refusal& refusal, agreement::Collective& collective) {
    const int failing = node::firstRankWithout(failure == nullptr, comm, collective);
    window.memory = made.memory;
    window.bytes = made.bytes;
    window.piece = made.piece;
    window.rank = made.rank;
    window.file = made.file;
    window.inPlace = made.inPlace;
    if (failing >= 0) {
        release(window);
        refusal.rank = failing;
        refusal.reason = failure != nullptr ? failure : "";
        return false;
    }
    return true;
}

}  // namespace sharedwindow

}  // namespace distmatrix
