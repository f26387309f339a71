#pragma once

// Windows of memory that the processes of a node share (MPI_Win_allocate_shared), as the product's
// paths make them: judged to fit before any process allocates, allocated, and agreed on after, so
// that every process has the window or none uses it. Internal: not installed. Relies on MPI's C
// interface.
#include <cstddef>
#include <cstdint>
#include <string>

#include <mpi.h>

namespace distmatrix {

namespace agreement {
class Collective;
}

namespace sharedwindow {

/// A window and its length in doubles, kept between products; its passive epoch is open for its
/// whole life.
struct Window {
    MPI_Win handle = MPI_WIN_NULL;
    std::size_t capacity = 0;
};

/// a * b + c, or the largest std::uint64_t where that does not fit: a size past any machine's
/// memory then compares as too large instead of wrapping round.
std::uint64_t saturated(std::uint64_t a, std::uint64_t b, std::uint64_t c) noexcept;

/// Whether a window of bytes in all on this node can be had here, judged before allocating: the
/// free space of the filesystem that backs it (/dev/shm, statvfs), the address-space limit
/// (RLIMIT_AS) against what this process already maps, and the file-size limit (RLIMIT_FSIZE).
/// When not, reason says why. Local; does not throw.
bool fits(std::uint64_t bytes, std::string& reason) noexcept;

/// The stores of this process to the window reach the other processes of nodeComm, and theirs
/// reach it, once all have arrived: MPI_Win_sync, MPI_Barrier, MPI_Win_sync.
void synchronise(MPI_Win window, MPI_Comm nodeComm, agreement::Collective& collective);

/// Ends the window's epoch and frees it, collectively on its node; with collective null, errors
/// are ignored (nothing is left to tell them to).
void release(Window& window, agreement::Collective* collective);

/// Who refused a window, and why: the first rank of the communicator that doubted it would fit or
/// failed to get it, and, on that process, the reason.
struct Refusal {
    int rank = -1;
    const char* reason = "";
};

/// The first step of allocate: the agreement on fitsHere, then, where every process found that
/// the window fits, the allocation. false where some process doubted, with refusal set; else the
/// allocation's status and, where it succeeded, the window in made.
bool allocateWhereAllFit(MPI_Comm comm, MPI_Comm nodeComm, bool fitsHere, const char* reason,
                         std::size_t localBytes, bool noncontiguous, MPI_Win& made, int& status,
                         Refusal& refusal, agreement::Collective& collective);

/// The last step of allocate: the agreement that every process has the window (failure null
/// here), then window set and its passive epoch open; or, where some process failed, refusal
/// set and made freed where every process of the node got it.
bool agreeAllHave(MPI_Comm comm, MPI_Comm nodeComm, int status, const char* failure, MPI_Win& made,
                  MPI_Win& window, Refusal& refusal, agreement::Collective& collective);

/// Makes a window on nodeComm in which this process holds localBytes (each process on pages of
/// its own with noncontiguous), once every process of comm has judged that it fits (fitsHere,
/// with reason where not, which must outlive refusal): one MPI_Allreduce on the judgement, the
/// allocation, then bookkeeping(window) on this process (what it needs of the new window, without
/// communicating: nullptr when that went well, else the text of what failed), and one
/// MPI_Allreduce on whether every process has it. Returns true on every process, with window set
/// and its passive epoch open, when all have it. Otherwise returns false on every process, with
/// the first process that doubted or failed in refusal, and the window freed where every process
/// of the node got it (else left to MPI_Finalize: freeing is collective over the node). MPI
/// failures go into collective; nothing here allocates.
template <typename Bookkeeping>
bool allocate(MPI_Comm comm, MPI_Comm nodeComm, bool fitsHere, const char* reason,
              std::size_t localBytes, bool noncontiguous, Bookkeeping&& bookkeeping,
              MPI_Win& window, Refusal& refusal, agreement::Collective& collective) {
    MPI_Win made = MPI_WIN_NULL;
    int status = MPI_SUCCESS;
    if (!allocateWhereAllFit(comm, nodeComm, fitsHere, reason, localBytes, noncontiguous, made,
                             status, refusal, collective)) {
        return false;
    }
    const char* failure =
        status == MPI_SUCCESS ? bookkeeping(made) : "MPI_Win_allocate_shared failed";
    return agreeAllHave(comm, nodeComm, status, failure, made, window, refusal, collective);
}

}  // namespace sharedwindow

}  // namespace distmatrix
