// mpi4py's communicators in C++, and the one collective of the module's own: the agreement on a
// failure that one process meets while it converts its arguments. mpi4py's C interface lives in
// static pointers of its header, so every use of it stays in this file.

#include "communicators.h"

#include <new>
#include <stdexcept>
#include <string>

#include "errors.h"

#include <mpi4py/mpi4py.h>

namespace py = pybind11;

namespace distmatrix::python {

namespace {

// The attribute key of the module's duplicate of a communicator: the agreement runs on that
// duplicate, never on the caller's handle, so that the caller's own collectives on the communicator
// never meet it. The duplicate is freed with the communicator.
int duplicateKey = MPI_KEYVAL_INVALID;

int freeDuplicate(MPI_Comm /*comm*/, int /*key*/, void* value, void* /*state*/) {
    auto* duplicate = static_cast<MPI_Comm*>(value);
    const int status = MPI_Comm_free(duplicate);
    delete duplicate;
    return status;
}

// The module's duplicate of comm, made by the first agreement on it. Collective on comm then.
MPI_Comm duplicateOf(MPI_Comm comm) {
    void* value = nullptr;
    int found = 0;
    MPI_Comm_get_attr(comm, duplicateKey, &value, &found);
    if (found != 0) {
        return *static_cast<MPI_Comm*>(value);
    }
    auto* duplicate = new MPI_Comm(MPI_COMM_NULL);
    if (MPI_Comm_dup(comm, duplicate) != MPI_SUCCESS) {
        delete duplicate;
        throw std::runtime_error("MPI_Comm_dup failed");
    }
    MPI_Comm_set_attr(comm, duplicateKey, duplicate);
    return *duplicate;
}

[[noreturn]] void raise(LocalFailure::Kind kind, const std::string& message) {
    switch (kind) {
        case LocalFailure::Kind::Type:
            throw py::type_error(message);
        case LocalFailure::Kind::Memory:
            throw MemoryFailure(message);
        case LocalFailure::Kind::Value:
        case LocalFailure::Kind::None:
            break;
    }
    throw py::value_error(message);
}

}  // namespace

void setUpCommunicators() {
    if (import_mpi4py() < 0) {
        throw py::error_already_set();
    }
    if (MPI_Comm_create_keyval(MPI_COMM_NULL_COPY_FN, freeDuplicate, &duplicateKey, nullptr) !=
        MPI_SUCCESS) {
        throw std::runtime_error("distmatrix: MPI_Comm_create_keyval failed");
    }
}

MPI_Comm communicatorOf(py::handle comm, const char* operation) {
    if (PyObject_TypeCheck(comm.ptr(), &PyMPIComm_Type) == 0) {
        throw py::type_error(std::string(operation) +
                             ": comm must be an mpi4py communicator (mpi4py.MPI.Comm), not " +
                             std::string(py::str(py::type::handle_of(comm).attr("__name__"))));
    }
    MPI_Comm* handle = PyMPIComm_Get(comm.ptr());
    if (handle == nullptr) {
        throw py::error_already_set();
    }
    if (*handle == MPI_COMM_NULL) {
        throw py::value_error(std::string(operation) +
                              ": the communicator is MPI.COMM_NULL or has been freed");
    }
    int inter = 0;
    MPI_Comm_test_inter(*handle, &inter);
    if (inter != 0) {
        throw py::value_error(std::string(operation) +
                              ": an intercommunicator was given; only intracommunicators are "
                              "accepted");
    }
    return *handle;
}

bool stillHolds(py::handle comm, MPI_Comm handle) {
    MPI_Comm* held = PyMPIComm_Get(comm.ptr());
    return held != nullptr && *held == handle;
}

void agreeOnLocalFailures(MPI_Comm comm, const char* operation, const LocalFailure& failure) {
    const MPI_Comm duplicate = duplicateOf(comm);
    int rank = 0;
    int size = 0;
    MPI_Comm_rank(duplicate, &rank);
    MPI_Comm_size(duplicate, &size);
    const int mine = failure.kind == LocalFailure::Kind::None ? size : rank;
    int first = size;
    MPI_Allreduce(&mine, &first, 1, MPI_INT, MPI_MIN, duplicate);
    if (first == size) {
        return;
    }
    // The first failing rank tells the others what failed: its kind, then its message.
    int header[2] = {static_cast<int>(failure.kind), static_cast<int>(failure.message.size())};
    MPI_Bcast(header, 2, MPI_INT, first, duplicate);
    std::string message = rank == first ? failure.message : std::string(header[1], '\0');
    MPI_Bcast(message.data(), header[1], MPI_CHAR, first, duplicate);
    raise(static_cast<LocalFailure::Kind>(header[0]),
          std::string(operation) + ": rank " + std::to_string(first) + ": " + message);
}

}  // namespace distmatrix::python
