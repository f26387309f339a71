#pragma once

// What the library keeps for each communicator that a caller hands it: the private duplicate that
// carries every collective of the library, and the transposed product's reduction. Internal: not
// installed. Relies on MPI's C interface.
//
// The caller's communicator itself carries nothing of the library but the MPI_Comm_dup of the
// first call on it, so that a collective of the caller's own on the same communicator can never
// pair with one of the library's (that first call must come in the caller's order of collectives
// on it, as any MPI_Comm_dup must). The context is cached on the caller's
// communicator as an attribute (created once per process with std::call_once) and released, its
// duplicate, the reduction's communicators and window freed, when that communicator is freed, or
// at the start of MPI_Finalize for the communicators still alive. Lookups and the list of contexts
// are safe from several threads; the collectives of one communicator are one thread's at a time.
#include <mpi.h>

#include "nodereduction.h"

namespace distmatrix {

namespace communicatorcontext {

/// What the library keeps for one caller's communicator.
struct Context {
    /// The private duplicate of the caller's communicator: every collective of the library on the
    /// caller's communicator runs on it.
    MPI_Comm privateComm = MPI_COMM_NULL;
    /// Whether the reduction below has been set up (nodereduction::setUp), at the first product.
    bool reductionReady = false;
    /// The transposed product's reduction: the node's communicators (made from privateComm) and
    /// the window.
    nodereduction::ReductionContext reduction;
};

/// comm's context. The first call on comm makes it, collectively on comm: MPI_Comm_dup, then one
/// MPI_Allreduce of one int on the duplicate, so that when a process cannot allocate its context
/// every process throws, as operation's failure (see agreement.h), and none keeps a context; a
/// failed MPI_Comm_dup throws std::runtime_error where it fails. Later calls only look it up. Every
/// process of comm makes the same calls in the same order, so the first call on comm is the same
/// operation everywhere.
Context& of(MPI_Comm comm, const char* operation);

}  // namespace communicatorcontext

}  // namespace distmatrix
