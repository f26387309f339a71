#pragma once

// The mpi4py communicators that the module's functions take, and the agreement on failures that
// one process meets alone, in the module's own steps, before a collective of the library.

#include <string>

#include <mpi.h>

#include <pybind11/pybind11.h>

namespace distmatrix::python {

/// Imports mpi4py's C interface (which initialises MPI, as importing mpi4py.MPI does) and makes
/// the attribute key under which the module keeps its duplicate of each communicator. Called once,
/// when the module is imported, with the GIL held.
void setUpCommunicators();

/// The MPI handle of comm, an mpi4py communicator. Local: no communication. Throws TypeError when
/// comm is not one, and ValueError when it is MPI.COMM_NULL (what a freed communicator holds) or an
/// intercommunicator, naming operation. Needs the GIL.
MPI_Comm communicatorOf(pybind11::handle comm, const char* operation);

/// Whether comm, an mpi4py communicator, still holds handle: false once it has been freed. Needs
/// the GIL.
bool stillHolds(pybind11::handle comm, MPI_Comm handle);

/// A failure of this process alone, caught before a collective, as the Python exception that it
/// raises.
struct LocalFailure {
    enum class Kind { None, Type, Value, Memory };
    Kind kind = Kind::None;
    std::string message;
};

/// Collective on comm, without the GIL: one MPI_Allreduce of one int on the module's duplicate of
/// comm and, when some process failed, a broadcast of the first failing rank's failure. Then every
/// process throws that failure's exception, as "operation: rank R: message"; returns when none
/// failed.
void agreeOnLocalFailures(MPI_Comm comm, const char* operation, const LocalFailure& failure);

}  // namespace distmatrix::python
