#pragma once

// What the library keeps for each communicator that a caller hands it: the private duplicate that
// carries every collective of the library, and what the transposed product's paths keep between
// calls (the node's communicators and the windows). Internal: not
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

#include "product/node.h"
#include "product/rowsplit.h"
#include "product/windowsum.h"

namespace distmatrix {

namespace communicatorcontext {

/// What the library keeps for one caller's communicator.
struct Context {
    /// The private duplicate of the caller's communicator: every collective of the library on the
    /// caller's communicator runs on it.
    MPI_Comm privateComm = MPI_COMM_NULL;
    /// Whether the node's view below has been set up (node::setUp), at the first product.
    bool reductionReady = false;
    /// The node's communicators (made from privateComm) and the reduction they take.
    node::Context node;
    /// The window of the partial products' segments, and the rows split's.
    windowsum::Window sums;
    rowsplit::Window rows;
};

/// The room that setting up the product takes for a communicator of size processes, made in the
/// first step of its first product or query. Throws std::bad_alloc.
void reserveProduct(Context& context, int size);

/// Unmaps the windows and frees the node's communicators (collectively on the node); errors are
/// ignored.
/// The context can be set up again afterwards.
void releaseProduct(Context& context);

/// comm's context. The first call on comm makes it, collectively on comm: MPI_Comm_dup, then one
/// MPI_Allreduce of one int on the duplicate, so that when a process cannot allocate its context
/// every process throws, as operation's failure (see agreement.h), and none keeps a context; a
/// failed MPI_Comm_dup throws std::runtime_error where it fails. Later calls only look it up. Every
/// process of comm makes the same calls in the same order, so the first call on comm is the same
/// operation everywhere.
Context& of(MPI_Comm comm, const char* operation);

}  // namespace communicatorcontext

}  // namespace distmatrix
