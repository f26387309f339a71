#pragma once

// Windows of memory that the processes of a node share, as the product's paths make them: judged
// to fit before any process allocates, allocated, and agreed on after, so that every process has
// the window or none uses it. The memory is the library's own rather than MPI_Win_allocate_shared's
// one file for the node: each process makes a file of its own in /dev/shm for an equal piece of it,
// and every process maps the pieces side by side, so the window is contiguous in each while its
// pages are allocated and faulted in on all files at once. (Page faults on one shared file take
// turns: on a 15-core machine 14 processes faulted in 24 MiB of one file in 7-9 ms, and of one
// file each in 1.5-2.5 ms.) Internal: not installed. Relies on MPI's C interface and on POSIX
// shared memory.
#include <cstddef>
#include <cstdint>
#include <string>

#include <mpi.h>

namespace distmatrix {

namespace agreement {
class Collective;
}

namespace sharedwindow {

/// A window, kept between products: this process's mapping of the node's memory, its length in
/// bytes, each process's piece of it, this process's node rank (whose piece is its own file) and
/// that file, kept open so that the window can grow in place; and the doubles that its user asked
/// for.
struct Window {
    double* memory = nullptr;
    std::size_t bytes = 0;
    std::size_t piece = 0;
    int rank = -1;
    int file = -1;
    std::size_t capacity = 0;
    /// Whether the window grows in place; false, the same on every process, once some process
    /// could not move its views, and kept when the window is released.
    bool inPlace = true;
};

/// a * b + c, or the largest std::uint64_t where that does not fit: a size past any machine's
/// memory then compares as too large instead of wrapping round.
std::uint64_t saturated(std::uint64_t a, std::uint64_t b, std::uint64_t c) noexcept;

/// Whether a window of bytes in all on this node can be had here, judged before allocating: no
/// more than this process can address (PTRDIFF_MAX), the free space of the filesystem that backs it
/// (/dev/shm, statvfs) against what the window adds to the held bytes of the one it grows, the
/// address-space limit (RLIMIT_AS) against what this process already maps, and the file-size limit
/// (RLIMIT_FSIZE). When not, reason says why. Local; does not throw.
bool fits(std::uint64_t bytes, std::string& reason, std::uint64_t held = 0) noexcept;

/// The stores of this process to the window reach the other processes of nodeComm, and theirs
/// reach it, once all have arrived: a full memory fence, MPI_Barrier, a full memory fence.
void synchronise(MPI_Comm nodeComm, agreement::Collective& collective);

/// Unmaps this process's view of the window: the other pieces first, its own last, so that each
/// process usually frees its own file's pages. Local, and cannot fail; another process's view
/// stays valid until it releases its own.
void release(Window& window) noexcept;

/// Who refused a window, and why: the first rank of the communicator that doubted it would fit or
/// failed to get it, and, on that process, the reason.
struct Refusal {
    int rank = -1;
    const char* reason = "";
};

/// The node's memory in the making: the length of each piece, this process's file, and its view
/// of them all.
struct Making {
    std::size_t piece = 0;
    int rank = -1;
    int file = -1;
    double* memory = nullptr;
    std::size_t bytes = 0;
    bool inPlace = true;
};

/// The first step of allocate: the agreement on fitsHere; where every process found that the
/// window fits, each process's new file, the node's processes telling each other whether all made
/// theirs, the mapping of every piece where they did, a barrier of the node and the names
/// removed; or, where window holds memory, each process's file lengthened, the agreement that all
/// did, and the views of the old pieces moved. false where some process doubted or could not
/// lengthen its file, with refusal set and window released; else true, with window's memory
/// handed over to made, made's memory set where this process has mapped every piece, and failure
/// set where this process failed (a process whose neighbour lacks its file maps nothing and
/// leaves the failure to it).
bool allocateWhereAllFit(MPI_Comm comm, MPI_Comm nodeComm, bool fitsHere, const char* reason,
                         std::size_t bytes, Window& window, Making& made, const char*& failure,
                         Refusal& refusal, agreement::Collective& collective);

/// The last step of allocate: the agreement that every process has the window (failure null
/// here); then window takes the memory where all have it, or refusal is set and the memory
/// unmapped where some process failed.
bool agreeAllHave(MPI_Comm comm, const char* failure, Making& made, Window& window,
                  Refusal& refusal, agreement::Collective& collective);

/// Makes window hold bytes on nodeComm, the same length on every process of the node, once every
/// process of comm has judged that it fits (fitsHere, with reason where not, which must outlive
/// refusal): one MPI_Allreduce on the judgement; one MPI_Bcast of the files' common name, the
/// files, one MPI_Allreduce and one MPI_Barrier of the node around the mappings; then
/// bookkeeping(memory) on this process (what it needs of the new window, without communicating:
/// nullptr when that went well, else the text of what failed), and one MPI_Allreduce on whether
/// every process has it. Returns true on every process, with window set, when all have it;
/// otherwise false on every process, with the first process that doubted or failed in refusal,
/// and window released. The names of the files exist only while the node's processes open them,
/// before anything waits on another node: no file is left in /dev/shm, and on failure nothing is
/// left mapped. A window that holds memory grows in place instead: each process lengthens its
/// file (one MPI_Allreduce on that), and every process moves its views of the pieces, lengthened,
/// into a new range side by side, so that the pages it had stay (their contents are not kept
/// where they were). New memory starts as zeros, on a page boundary; its pages are allocated
/// here, so that a full /dev/shm fails here instead of in a later store. MPI failures go into
/// collective; nothing here allocates on the heap.
template <typename Bookkeeping>
bool allocate(MPI_Comm comm, MPI_Comm nodeComm, bool fitsHere, const char* reason,
              std::size_t bytes, Bookkeeping&& bookkeeping, Window& window, Refusal& refusal,
              agreement::Collective& collective) {
    Making made;
    const char* failure = nullptr;
    if (!allocateWhereAllFit(comm, nodeComm, fitsHere, reason, bytes, window, made, failure,
                             refusal, collective)) {
        return false;
    }
    // Where another process of the node lacks its file, this one has mapped nothing: that
    // process fails the agreement.
    if (failure == nullptr && made.memory != nullptr) {
        failure = bookkeeping(made.memory);
    }
    return agreeAllHave(comm, failure, made, window, refusal, collective);
}

}  // namespace sharedwindow

}  // namespace distmatrix
