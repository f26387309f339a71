// The per-communicator context: the private duplicate of the caller's communicator and the
// product's state, cached on the caller's communicator as an attribute. Relies on MPI's C
// interface, the agreement and the product's paths.
#include "communicatorcontext.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include <mpi.h>

#include "agreement.h"

namespace distmatrix {

namespace communicatorcontext {

namespace {

// The attribute that holds a communicator's context, and the one on MPI_COMM_SELF whose deletion at
// the start of MPI_Finalize releases every context still held, while MPI still works.
std::once_flag keyvalsMade;
int contextKeyval = MPI_KEYVAL_INVALID;
int finalizeKeyval = MPI_KEYVAL_INVALID;
// The communicators that hold a context, in the order they got it (the same on every process).
std::mutex listLock;
std::vector<MPI_Comm> cachedCommunicators;

// Delete callback of a communicator's context: runs in MPI_Comm_free, which every process of the
// communicator calls, so the collective frees inside it pair up.
int releaseContext(MPI_Comm comm, int /*keyval*/, void* value, void* /*extra*/) {
    const std::unique_ptr<Context> context(static_cast<Context*>(value));
    releaseProduct(*context);
    if (context->privateComm != MPI_COMM_NULL) {
        MPI_Comm_free(&context->privateComm);
    }
    const std::lock_guard<std::mutex> guard(listLock);
    cachedCommunicators.erase(
        std::remove(cachedCommunicators.begin(), cachedCommunicators.end(), comm),
        cachedCommunicators.end());
    return MPI_SUCCESS;
}

// Delete callback of MPI_COMM_SELF's attribute, at the start of MPI_Finalize: the contexts of the
// communicators that are still alive (MPI_COMM_WORLD among them) go first, in the same order on
// every process.
int releaseAllContexts(MPI_Comm /*comm*/, int /*keyval*/, void* /*value*/, void* /*extra*/) {
    for (;;) {
        MPI_Comm next = MPI_COMM_NULL;
        {
            const std::lock_guard<std::mutex> guard(listLock);
            // MPI_COMM_SELF's own context goes in this same pass over its attributes.
            const auto found = std::find_if(cachedCommunicators.begin(), cachedCommunicators.end(),
                                            [](MPI_Comm c) { return c != MPI_COMM_SELF; });
            if (found == cachedCommunicators.end()) {
                break;
            }
            next = *found;
        }
        // Its delete callback takes it off the list.
        if (MPI_Comm_delete_attr(next, contextKeyval) != MPI_SUCCESS) {
            const std::lock_guard<std::mutex> guard(listLock);
            cachedCommunicators.erase(
                std::remove(cachedCommunicators.begin(), cachedCommunicators.end(), next),
                cachedCommunicators.end());
        }
    }
    MPI_Comm_free_keyval(&contextKeyval);
    return MPI_SUCCESS;
}

void makeKeyvals() {
    agreement::checkMpi(
        MPI_Comm_create_keyval(MPI_COMM_NULL_COPY_FN, releaseContext, &contextKeyval, nullptr),
        "MPI_Comm_create_keyval");
    agreement::checkMpi(
        MPI_Comm_create_keyval(MPI_COMM_NULL_COPY_FN, releaseAllContexts, &finalizeKeyval, nullptr),
        "MPI_Comm_create_keyval");
    agreement::checkMpi(MPI_Comm_set_attr(MPI_COMM_SELF, finalizeKeyval, nullptr),
                        "MPI_Comm_set_attr");
}

}  // namespace

void reserveProduct(Context& context, int size) {
    node::reserveSetUp(context.node, size);
    windowsum::reserveSetUp(context.sums, size);
    rowsplit::reserveSetUp(context.rows, size);
}

void releaseProduct(Context& context) {
    windowsum::release(context.sums);
    rowsplit::release(context.rows);
    node::release(context.node);
    context.node = node::Context();
    context.sums = windowsum::Window();
    context.rows = rowsplit::Window();
    context.reductionReady = false;
}

Context& of(MPI_Comm comm, const char* operation) {
    std::call_once(keyvalsMade, makeKeyvals);
    void* value = nullptr;
    int found = 0;
    agreement::checkMpi(MPI_Comm_get_attr(comm, contextKeyval, &value, &found),
                        "MPI_Comm_get_attr");
    if (found) {
        return *static_cast<Context*>(value);
    }

    // The first call on comm: every process makes its context, and all agree, on the duplicate,
    // that all did. A process whose MPI_Comm_dup fails has nothing to agree on: it throws alone.
    std::unique_ptr<Context> context;
    bool made = true;
    try {
        context = std::make_unique<Context>();
        const std::lock_guard<std::mutex> guard(listLock);
        cachedCommunicators.reserve(cachedCommunicators.size() + 1);
    } catch (...) {
        made = false;
    }
    MPI_Comm duplicate = MPI_COMM_NULL;
    agreement::checkMpi(MPI_Comm_dup(comm, &duplicate), "MPI_Comm_dup");
    agreement::Collective setup(operation, duplicate);
    if (!made) {
        setup.run([] { throw std::bad_alloc(); });
    }
    try {
        setup.settle();
    } catch (...) {
        // No process keeps a context.
        MPI_Comm_free(&duplicate);
        throw;
    }
    // Caching the attribute is local and fails only where MPI itself is broken.
    agreement::checkMpi(MPI_Comm_set_attr(comm, contextKeyval, context.get()), "MPI_Comm_set_attr");
    context->privateComm = duplicate;
    {
        const std::lock_guard<std::mutex> guard(listLock);
        cachedCommunicators.push_back(comm);
    }
    return *context.release();
}

}  // namespace communicatorcontext

}  // namespace distmatrix
